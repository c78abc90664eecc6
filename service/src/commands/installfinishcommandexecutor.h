// DEPLOYFINISH: finishes what an earlier agent process left open. After the agent's own package
// was installed it initialises the new installation from the files the installation left in
// "/usr/local/zuvo/", records the self-update's outcome and, on demand, deploys again; while a
// deploy is "Installing" it waits for the update manager whose process id is in WZKORMPID and
// then runs the deploy's post-deploy step on itself.
#pragma once

#include "commandexecutor.h"
#include "configurationbackup.h"
#include "stagingpathrules.h"

#include <QByteArray>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CKVRAdapter;
class CKVRInterface;
class CWZToolsSystemInventoryNS;

class CInstallFinishCommandExecutor : public CCommandExecutor
{
public:
    static const QString kBackupConfigFile;
    static const QString kUserConfigFile;
    static const QString kRecoveryFile;
    static const QString kOldStagingDirectory;
    // The process names the update manager runs under, both layouts.
    static const QStringList kUpdateManagerNames;
    static constexpr int kPollMs = 10000;
    static constexpr qint64 kLimitMs = 21600000;
    static constexpr qint64 kOfflineLimitMs = 3600000;

    // applicationServices: the settings imports, the internal SET and the queued update of the
    // application layer (null: imports fail, nothing else runs).
    CInstallFinishCommandExecutor(
        bool serviceMode, bool quiet, MetadataInterface* metadata, CKVRAdapter* kvrAdapter,
        CKVRInterface* kvrInterface, CommandExecutorPtr rebootExecutor,
        CommandExecutorPtr registerExecutor, CommandExecutorPtr verifyExecutor,
        CommandExecutorPtr registerProviderExecutor, CommandExecutorPtr installExecutor,
        const QString& returnCode, bool initialiseAfterInstallation, bool deployWithReboot,
        bool offlineEnvironment, QSharedPointer<CConfigurationBackup> applicationServices);
    ~CInstallFinishCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    bool initialiseAfterInstallation();
    int waitForDeployment();
    // The outcome of a deploy whose update manager has ended, from its reports, recorded with
    // the chain of a finished deploy (restore of the installing backup, results, verify or
    // reboot).
    int recordReportedOutcome();
    void removeStagingDirectoryLock();
    void updateSelfUpdateResult();
    void updateZUVOStatus(CWZToolsSystemInventoryNS& inventory, bool success);

    // What the process id names now.
    enum class Probe { Gone, UpdateManager, OtherProgram };
    Probe probeUpdateManager(qint64 pid);
    // Whether the plain process list shows the id under one of the update manager's names.
    static bool isListedAsUpdateManager(const QByteArray& processList, qint64 pid);
    // Whether the output holds a line of the plain list's form ("PID ... CMD" or a process).
    static bool isProcessList(const QByteArray& processList);

private:
    // The staging directory opened through the rules; true while it is the one judged. The
    // finish waits and records without it; only its own uses of the directory need it.
    bool isStagingJudged();

    MetadataInterface* m_metadataCopy;
    CKVRAdapter* m_kvrAdapter;
    CKVRInterface* m_kvrInterface;
    CommandExecutorPtr m_rebootExecutor;
    CommandExecutorPtr m_registerProviderExecutor;
    CommandExecutorPtr m_verifyExecutor;
    CommandExecutorPtr m_registerExecutor;
    CommandExecutorPtr m_installExecutor;
    QString m_returnCode;
    bool m_initialiseAfterInstallation;
    bool m_deployWithReboot;
    bool m_offlineEnvironment;
    QSharedPointer<CConfigurationBackup> m_services;
    bool m_unreadableListLogged = false;
    QString m_stagingPath;
    CDirectoryDescriptor m_staging;
};
