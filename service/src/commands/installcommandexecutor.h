// DEPLOY and DEPLOYREBOOT: stages first when the request is pending, runs the update manager
// over the staged baseline, turns its reports into the request state, the deploy results and
// the results file, then verifies at once or reboots. The deploy finish reuses the post-deploy
// routine and the two failure writers.
//
// The gate and the deploy's sequence are in installcommandexecutor.cpp, the post-deploy
// routine in installcommandexecutorpostdeploy.cpp; the decisions themselves are CInstallRules.
#pragma once

#include "commandexecutor.h"
#include "configurationbackup.h"
#include "global.h"
#include "stagingpathrules.h"
#include "stopsignals.h"

#include <QSharedPointer>
#include <QStringList>

class CKVRAdapter;
class CKVRInterface;
class CSecurityUtility;
class CWZKORMAdapter;

class CInstallCommandExecutor : public CCommandExecutor
{
public:
    // Relative to the agent's temporary directory; the program finds it as
    // "<program dir>/../config/..." when it runs from "/opt/zuvo/bin".
    static const QString kInstallingBackup;
    static const QString kResultsFileName;

    CInstallCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                            CKVRAdapter* kvrAdapter, CKVRInterface* kvrInterface,
                            CommandExecutorPtr stageExecutor, CommandExecutorPtr rebootExecutor,
                            CommandExecutorPtr registerExecutor, CommandExecutorPtr verifyExecutor,
                            QSharedPointer<CSecurityUtility> securityUtility, bool deployWithReboot,
                            bool offlineEnvironment,
                            QSharedPointer<CConfigurationBackup> configurationBackup);
    ~CInstallCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    int notAllowedResult();
    // Opens the window before a stage it runs.
    int runStage(const QString& state, const QStringList& additionalIds,
                 CStopSignals::Window& window);
    int checkSelfUpdate(const QString& stagingDir);
    int exitForSelfUpdate(const QString& stagingDir);
    int checkUpdateManagerVersion(int adapterResult);
    bool checkDirectDeploy(CWZKORMAdapter& adapter);
    void removeBaselineDbFiles(const QString& stagingDir, CWZKORMAdapter& adapter);
    int runInstall(CWZKORMAdapter& adapter, bool newLayout);
    void saveLogs(MetadataInterface* metadata, bool newLayout);

    QSharedPointer<CConfigurationBackup> configurationBackup() const { return m_backup; }

    // --- post-deploy (static: they use only their arguments) ---
    // backup restores the installing backup (null: nothing to restore). runEnd is how the
    // update manager's run ended, when this process ran it (null: only its reports tell); a run
    // ended by a signal or its time limit is a failed deploy whatever its report says.
    static int postDeploy(CCommandExecutor* reporter, MetadataInterface* metadata,
                          CKVRAdapter* kvrAdapter, CKVRInterface* kvrInterface,
                          bool offlineEnvironment, bool serviceMode, bool deployWithReboot,
                          CommandExecutorPtr registerExecutor, CommandExecutorPtr rebootExecutor,
                          CommandExecutorPtr verifyExecutor,
                          const QSharedPointer<CConfigurationBackup>& backup,
                          const CGlobal::KormRunEnd* runEnd = nullptr);
    static int updateDeployResults(const QString& stagingDir, bool offlineEnvironment,
                                   MetadataInterface* metadata, QString& message,
                                   QStringList& failedComponents);
    static int updateActivationResults(const QString& stagingDir, MetadataInterface* metadata,
                                       QString& message);
    static void saveLastBootUptime(MetadataInterface* metadata);
    static void printDeployResults(MetadataInterface* metadata, QString& message);
    static void registerForAutoVerify(MetadataInterface* metadata, QString& message,
                                      CommandExecutorPtr registerExecutor,
                                      CKVRInterface* kvrInterface);
    static void waitForInventoryRead(CKVRInterface* kvrInterface);
    static QString resultsFilePath();

    // "InstallFailed" with 103 (new layout) or 48; reason 7 carries the failed components, any
    // other reason the update manager's execution-details errors. They act on the executor
    // given, so the deploy finish calls them on itself.
    // cause, when given, is printed after the write, before "Deployment Failed".
    static int setDeployFailed(CCommandExecutor* reporter, bool newLayout, int reason,
                               const QStringList& failedComponents,
                               const QString& cause = QString());
    // "InstallFailed" for a deploy a stop signal ended before the update manager started.
    static int stoppedBeforeRun(CCommandExecutor* reporter, bool newLayout);
    // The update manager still ran at its time limit.
    static int reportUpdateManagerTimeout(CCommandExecutor* reporter, bool newLayout);

private:
    // Saves the logs and hands the result through.
    int finish(int result, bool newLayout);
    // Empty while the staging directory is the one judged and passes the rules; else why not.
    QString stagingRefusal() const;
    // "InstallFailed" with StagingDirectoryValidationFailed and its detail; the write's result
    // or the id.
    int refuseStagingDirectory(const QString& refusal);
    // Right before each update-manager run: the directory judged again, then the tool's files
    // against their signed hash list; 0 when it may run, else the recorded outcome.
    int checkBeforeUpdateManagerRun();

    MetadataInterface* m_metadataCopy;
    CKVRAdapter* m_kvrAdapter;
    CKVRInterface* m_kvrInterface;
    CommandExecutorPtr m_stageExecutor;
    CommandExecutorPtr m_rebootExecutor;
    CommandExecutorPtr m_registerExecutor;
    CommandExecutorPtr m_verifyExecutor;
    QSharedPointer<CSecurityUtility> m_securityUtility;
    bool m_deployWithReboot;
    bool m_offlineEnvironment;
    QSharedPointer<CConfigurationBackup> m_backup;
    QString m_stagingPath;
    CDirectoryDescriptor m_staging;
    // Why the staging directory could not be opened; empty when it was missing.
    QString m_stagingRefusal;
};
