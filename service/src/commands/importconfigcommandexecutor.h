// IMPORTCONFIG and the program's restores of saved settings: a settings file in the layout the
// export writes, read and checked whole, then applied through a SET executor in import mode;
// in full restores and self-updates also the system inventory the export left beside the
// staged components.
//
// The reader is shared with IMPORTCONFIGFROMTRV. A file that does not read cleanly applies
// nothing, and a SET that fails after a write has both namespaces written back as they were.
#pragma once

#include "commandexecutor.h"
#include "optionrules.h"

#include <QList>
#include <QString>

class CWZToolsSystemInventoryNS;

class CImportConfigCommandExecutor : public CCommandExecutor
{
public:
    // Reading bounds: an export is a few KiB; anything far larger is not a settings file.
    static constexpr qint64 kMaxFileBytes = 64 * 1024;
    static constexpr int kMaxLineBytes = 8 * 1024;
    // The parameter record the program's own restores add: they may carry a self-update's
    // ISSELFUPDATE "true", which an operator's file may not.
    static const QString kProgramRestore;

    CImportConfigCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                                 const QList<HSharedPtr>& parameters,
                                 CommandExecutorPtr setExecutor, bool importEverything,
                                 bool tarponMode);

    int execute() override;
    bool isCommandAllowed() override;

    // The state rule on plain values (case-insensitive).
    static bool isStateAllowed(const QString& requestStatus, bool selfUpdate, bool tarponMode,
                               const QString& operationMode);

    // --- the settings-file reader ---
    // True when the whole file was read and accepted; records holds the accepted options in
    // file order (emptied first). The value check's own message goes to the console unless
    // quiet; every other message of the reader is logged only.
    static bool parseConfigFile(const QString& path, QList<HSharedPtr>& records, bool quiet);
    // The same for the file's bytes (path only names the file in the log).
    static bool parseConfigData(const QByteArray& data, const QString& path,
                                QList<HSharedPtr>& records, bool quiet);
    static bool lookupOptionIndex(const QString& word, int& index);
    static bool validateParameter(int index, QString& value, bool quiet);

    // Runs set over the records. When it fails and a namespace changed, both are written back
    // as they were read before; SET's result either way.
    static int applyThroughSet(CCommandExecutor& set, MetadataInterface* metadata,
                               const QList<HSharedPtr>& records);

    int importSystemInventory(CWZToolsSystemInventoryNS& inventory);

private:
    // Whether this is an operator's import of a file of their own.
    bool isOperatorRun();
    // Whether the program restores its own backup (the restore marker among the parameters).
    bool isProgramRestore() const;
    void dropSelfUpdateFlag(QList<HSharedPtr>& records);
    void restoreInventory();

    QList<HSharedPtr> m_parameters;
    CommandExecutorPtr m_setExecutor;
    bool m_importEverything;
    bool m_tarponMode;
};
