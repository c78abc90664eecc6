// The update manager KORM as the stage, deploy and verify commands drive it: its two tool
// layouts, the encrypted input file, the runs under a time limit with the progress watcher,
// the checks before a run, the log gathering and the readers of its XML reports. One object
// per command, used on the command's thread.
#pragma once

#include "global.h"
#include "hintent.h"

#include <QDateTime>
#include <QStringList>

#include <memory>

class CWZKORMMetadata;
class MetadataInterface;

class CWZKORMAdapter
{
public:
    // Run results of runWZKORM and validateCommandResponse.
    enum RunResult : int {
        RunFailed = 1,
        RunSuccess = 2,
        RunSuccessRebootRequired = 3,
        RunUpToDate = 4,
        RunGeneralFailure = 5,
        RunBadParameter = 6,
        RunComponentFailed = 7,
    };
    static constexpr int kDeployLimitOfflineMs = 3600000;
    static constexpr int kDeployLimitMs = 21600000;
    static constexpr int kVerifyLimitMs = 3600000;
    static constexpr int kVersionLimitMs = 300000;
    // How long a run waits for its progress watcher after the tool.
    static constexpr int kWatcherGraceMs = 30000;
    // The online deploy's limit, kDeployLimitMs unless a test program of the build set another:
    // the seam of a run at its limit, which the agent itself never sets.
    static int deployLimitMs();
    static void setDeployLimitMs(int limitMs);

    CWZKORMAdapter(const QString& updateManagerDir, const QString& sourceDir,
                   CWZKORMMetadata* metadata, bool offlineMode, bool newToolLayout);
    // Over the command's metadata facade, through a bridge the adapter owns.
    CWZKORMAdapter(const QString& updateManagerDir, const QString& sourceDir,
                   MetadataInterface& metadata, bool offlineMode, bool newToolLayout);
    ~CWZKORMAdapter();

    // --- runs ---
    int stage(HIntentList& components, bool& ownComponentFound, QString& ownComponentFile,
              int limitMs);
    int install();
    int verify(HIntentList& components);
    // How the last run of the tool ended (NotStarted before any).
    const CGlobal::KormRunEnd& lastRunEnd() const { return m_lastRunEnd; }
    bool hasFailedDependencies() const { return m_hasFailedDependencies; }
    HIntentList getFailedDependencyComponents() const { return m_failedDependencies; }

    int validateCommandResponse(int exitCode);
    QString convertToKVRNodeStatus(int nodeCode);
    int filterVerifyComponents(bool& needsInstallEmpty);
    static QString getLogDirectory(bool newToolLayout);
    static QString getInstallDetailsPath(bool newToolLayout);
    static int removeInstallDetailsFile(bool newToolLayout);
    bool getDatabaseDirectory(QString& directory);
    // Refuses a directory that is a link or not owned by root; never follows a link.
    bool removeDatabaseWorkFiles(const QString& directory);

    // Steps of a run, in the order a run calls them.
    void addTpmBypass(QStringList& arguments, QString& inputText);
    // Empty when a value would break the file's lines (CR, LF or NUL): the run does not start.
    QString prepareInputFileContents(const QString& operation);
    int encryptInputFile(const QString& contents, const QString& path, QString& key);
    void buildArguments(QStringList& arguments, const QString& path, const QString& operation);
    int runWZKORM(const QStringList& arguments, int limitMs, const QString& input,
                  const QString& toolRoot);

    // --- checks ---
    int checkWZKORMVersion();
    bool isVersionAllowedInSecurityState();
    static bool isWZKORMBuild800OrLater(const QString& directory);
    int compareWZKORMFiles();
    bool findBundleXml(const QString& directory, QString& path);
    int checkBundleXml(const QString& directory);
    int readBaselineVersion(QString& version);
    QString toolVersion() const { return m_toolVersion; }

    // --- log gathering (forwarded to CKORMLogGather) ---
    static bool gatherlogs(const QString& prefix, bool preferToolScript, bool moveToLogs,
                           const QString& updateManagerDir, QString& archivePath, bool agentLogs,
                           bool passDebugLogDir);

    // --- combined report and staged inventory ---
    int parseCombinedReport(HIntentList& components, bool& ownComponentFound,
                            QString& ownComponentFile, bool& needsInstallEmpty, bool verifyMode);
    void skipOwnComponent(HIntentList& components);
    int getInventoryResults(CHIntent& inventory);
    bool buildComponentInventory(const HIntentList& components, HIntentList& out,
                                 int& softwareAndDriverCount, int& firmwareCount,
                                 bool& rebootRequired);
    int compareComponents(const CHIntent& inventory, const QStringList& exclusions);
    QStringList needsInstallNames() const { return m_needsInstallNames; }

    // --- deployment and activation results ---
    int updateDeployResults(CHIntent& inventory);
    // The same on the install details as read from the file at path (null: not readable).
    int updateDeployResults(const HSharedPtr& details, const QString& path, CHIntent& inventory);
    void rebuildInventoryFromResults(const HIntentList& results, CHIntent& inventory);
    int mergeDeployResults(const HIntentList& results, CHIntent& inventory);
    int updateActivationResults(CHIntent& inventory, bool markAll);

    // --- execution details ---
    QString readExecutionDetailsErrors();
    // The same on the details as read from the file at path (null: not readable).
    static QString readExecutionDetailsErrors(const HSharedPtr& details, const QString& path);
    int removeExecutionDetailsFiles();

    // The SATA storage-driver packages a verify run keeps reporting as needing installation.
    static const QStringList& sataDriverPackages();

private:
    // Values of the reports as the generic XML form reads them: a missing text is empty, a
    // missing flag false, a single element a list of one.
    static QString reportText(const HSharedPtr& record, const char* name);
    static bool reportFlag(const HSharedPtr& record, const char* name);
    static HSharedPtr reportChild(const HSharedPtr& record, const char* name);
    static HIntentList reportChildren(const HSharedPtr& record, const char* name);
    // Exit codes 0, 1 and 3: the tool ran through, its combined report is read.
    static bool isCompletedRun(int result);

    QString toolDirectory() const;
    QString executablePath() const;
    QString traceTime() const;
    void trace(const char* operation) const;
    // Removes the old combined reports before a verify run.
    void removeOldCombinedReports();
    // The run's three steps after the TPM rule: contents, encrypted file, arguments; false when
    // the run must not start.
    bool prepareRun(const QString& operation, const QString& fileName, QStringList& arguments,
                    QString& inputText, QString& key);

    QString m_sourceDir;
    QString m_updateManagerDir;
    QString m_toolVersion;
    QStringList m_needsInstallNames;
    CWZKORMMetadata* m_metadata;
    std::unique_ptr<CWZKORMMetadata> m_ownedMetadata;
    QTime m_traceTime;
    HIntentList m_needsInstall;
    HIntentList m_failedDependencies;
    HIntentList m_signatureFailures;
    bool m_hasFailedDependencies = false;
    bool m_hasOmittedComponents = false;
    bool m_offlineMode;
    bool m_newToolLayout;
    QStringList m_requiredFiles;
    // Secrets of the current run that the tool might echo; masked in the output line.
    QStringList m_secrets;
    CGlobal::KormRunEnd m_lastRunEnd;
};
