// EXPORTCONFIG and the configuration backups: the settings in the settings-file layout (one name
// line "[<OPTION>]" and one value line per entry, fixed order), most of them listed on the
// console, and in self-update runs the system inventory beside the staged components.
#pragma once

#include "commandexecutor.h"

#include <QList>
#include <QString>

class CExportConfigCommandExecutor : public CCommandExecutor
{
public:
    static const QString kInventoryFileName;

    // isBackup: made by the factory's backupConfiguration (no ISSELFUPDATE entry unless
    // forceSelfUpdateContent); forceSelfUpdateContent: the migration's and installation's
    // backups, which always carry the self-update content.
    CExportConfigCommandExecutor(bool serviceMode, bool quiet, bool isBackup,
                                 MetadataInterface* metadata, const QList<HSharedPtr>& parameters,
                                 bool forceSelfUpdateContent);

    int execute() override;
    bool isCommandAllowed() override;

    // "<program dir>/KelvaneToolsConfiguration_dd-MM-yyyy_hh-mm-ss.dat".
    static QString defaultFileName();
    QString getInstallationOptions();
    QString getOptionalComponents();
    void exportRebootOptions(QString& fileText, QString& listing);
    int exportSystemInventory();

    // Whether a value survives the reader's line rules unchanged: no CR, LF or NUL, no blank at
    // either end, not read as a comment or a name line. An empty value is a (skipped) line.
    static bool isWritableValue(const QString& value);

private:
    QString settingsFilePath() const;
    QString listText(const QString& property, const QList<QPair<QString, QString>>& words);
    void appendEntry(QString& fileText, const QString& option, const QString& value);
    void appendListed(QString& fileText, QString& listing, const QString& option,
                      const QString& label, const QString& value);

    bool m_isBackup;
    bool m_forceSelfUpdateContent;
    MetadataInterface* m_metadata;
    QList<HSharedPtr> m_parameters;
    // Options left out of this run's file (value not writable or unreadable): not listed either.
    QStringList m_skipped;
};
