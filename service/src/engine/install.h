// Installs one component file on the hypervisor host: unpacks it, recognises a software bundle,
// a firmware package in hypervisor-component form or a firmware executable, installs it with
// esxcli or runs it, tries once more on a dependency or unknown error, and hands back a result,
// a message id and the installation's log. Also the version check that decides a downgrade and
// the shared component log the firmware packages write.
//
// Every program runs with an argument list (no shell), with a time limit; nothing changes the
// agent's own working directory.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

class CEsxcliOutputParser;

class CInstall
{
public:
    // Installs and package runs; the queued executor sets the item's own time-out.
    static constexpr int kDefaultTimeLimitMs = 3600000;
    // Queries, validations and removals.
    static constexpr int kToolTimeLimitMs = 300000;

    CInstall();
    virtual ~CInstall();
    CInstall(const CInstall&) = delete;
    CInstall& operator=(const CInstall&) = delete;

    // Installs component (a file name in location). Results: 96 for a refused name, a failed
    // unpacking or a failed installation; else the package's exit status, or 0 for a bundle.
    int deploy(const QString& location, const QString& component, const QStringList& parameters,
               QString& logText, QString& messageId, qint64 size);

    // Unpacks up to three zip levels until an installable file is found; component and
    // location then name it.
    bool findBundleZip(QString& component, QString& location);
    int deployEsxcliComponent(const QString& location, const QString& component,
                              QStringList parameters, int& rc, QString& messageId);
    int deployFirmwareComponent(const QString& location, const QString& component,
                                QStringList parameters, int& rc, QString& messageId, qint64 size);
    int deploySoftwareComponent(const QString& location, const QString& component,
                                QStringList parameters, int& rc, QString& messageId,
                                QString& consoleText);
    // Removes an installed component; the outcome is only logged.
    void uninstallComponent(const QString& name, const QString& logPath, int majorVersion);
    // 0, 1 and 2 as they are (success, reboot required, up to date), -1 for any failure.
    static int mapReturnCode(int rc);
    // A name the location can hold as a plain entry: not empty, ".", "..", no "/", "\" or NUL,
    // and an unpack folder name that is neither empty, "." nor "..".
    static bool isPlainComponentName(const QString& component);

    void setTimeLimit(int limitMs) { m_timeLimitMs = limitMs; }
    int timeLimit() const { return m_timeLimitMs; }

    // --- versions (installversion.cpp) ---
    // The installed component's display version and name; both empty when it is not installed.
    QString getInstalledVersion(const QString& component, QString& installedName);
    // True when the installed version is higher than the one in the component's file name.
    bool isDowngrade(const QString& component, QString& installedName);
    // The same on the query's version and name as read from esxcli's answer.
    bool isDowngrade(const QString& component, const QString& installedText,
                     const QString& installedName);
    // Fills one slot (0 installed, 1 new); false when the text's first word or field is empty.
    bool parseVersion(const QString& text, int slot);
    // 1 when the installed slot is higher, -1 when the new one is, 0 when equal.
    int compareVersions() const;
    static int compareVersionField(const QString& installedText, int installedValue,
                                   bool installedTextual, const QString& newText, int newValue,
                                   bool newTextual);
    // The leading digits and the rest.
    static QStringList splitVersionSegment(const QString& text);

    // --- the shared component log (installlog.cpp) ---
    // Appends the section header; 0, or 1 when the directory or the file cannot be prepared.
    static int createComponentLog(const QString& component);
    // The last section with its header, or the no-log text; control characters removed.
    static QString readComponentLog();
    // "localhost/<name up to .zip>.log" in the agent's temporary directory; 0 when written.
    static int writeComponentLog(const QString& component, const QString& text);

private:
    static constexpr int kVersionFields = 5;

    // The hypervisor's major version; 0 when it cannot be read.
    static int hypervisorMajorVersion();

    // Field by field, slot 0 (installed) before slot 1 (new).
    QString m_versionText[kVersionFields][2];
    int m_versionValue[kVersionFields][2] = {};
    bool m_versionTextual[kVersionFields][2] = {};

    std::unique_ptr<CEsxcliOutputParser> m_parser;
    int m_timeLimitMs = kDefaultTimeLimitMs;
};
