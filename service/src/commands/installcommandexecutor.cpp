// The gate and the sequence of DEPLOY and DEPLOYREBOOT up to the update manager's run.
#include "installcommandexecutor.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "installrules.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "requestgatelock.h"
#include "securityutility.h"
#include "stagingpathrules.h"
#include "stopsignals.h"
#include "wzkormadapter.h"
#include "wztoolssysteminventoryns.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{
// Local time on a 24-hour clock without separators, so 14:07:09 ends the text with 140709.
const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");

QString name(const char* property)
{
    return QLatin1String(property);
}

bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}
} // namespace

const QString CInstallCommandExecutor::kInstallingBackup =
    QStringLiteral("../config/backup_cfg_installing.dat");
const QString CInstallCommandExecutor::kResultsFileName = QStringLiteral("zuvo_deploy_results.txt");

// The raw pointers are only stored and the destructor deletes none of them, so the metadata, the
// adapter and the interface must outlive this executor. A null configurationBackup is accepted:
// execute() then skips the settings backup.
CInstallCommandExecutor::CInstallCommandExecutor(
    bool serviceMode, bool quiet, MetadataInterface* metadata, CKVRAdapter* kvrAdapter,
    CKVRInterface* kvrInterface, CommandExecutorPtr stageExecutor,
    CommandExecutorPtr rebootExecutor, CommandExecutorPtr registerExecutor,
    CommandExecutorPtr verifyExecutor, QSharedPointer<CSecurityUtility> securityUtility,
    bool deployWithReboot, bool offlineEnvironment,
    QSharedPointer<CConfigurationBackup> configurationBackup)
    : CCommandExecutor(serviceMode, quiet, metadata), m_metadataCopy(metadata),
      m_kvrAdapter(kvrAdapter), m_kvrInterface(kvrInterface), m_stageExecutor(stageExecutor),
      m_rebootExecutor(rebootExecutor), m_registerExecutor(registerExecutor),
      m_verifyExecutor(verifyExecutor), m_securityUtility(securityUtility),
      m_deployWithReboot(deployWithReboot), m_offlineEnvironment(offlineEnvironment),
      m_backup(configurationBackup)
{
}

CInstallCommandExecutor::~CInstallCommandExecutor() = default;

// The checks run in a fixed order and the first refusal ends them: mode against environment,
// request state, a running update manager, then the permitted sub-operation. It is more than a
// query, since it can write the Verify setting and the state's message. execute() therefore calls
// it with the request gate held.
bool CInstallCommandExecutor::isCommandAllowed()
{
    const QString operationMode = m_metadata->getString(NS_SETTINGS, name("OperationMode"));
    // The match is exact, so any other spelling or an empty value counts as online. Mode and
    // environment must agree: offline with offline or online with online goes on, and the two
    // mixed cases are refused below.
    const bool offlineMode = operationMode == QLatin1String("Offline");
    if (m_offlineEnvironment) {
        if (!offlineMode) {
            printMessage(QStringLiteral("Mode is recognised as Online but Environment is Offline. "
                                        "Command will not proceed"),
                         true, true, Error, 0);
            return false;
        }
        ZUVO_LOG_INFO(QStringLiteral("Deploy Command, Mode is recognised as Offline"));
        if (m_metadata->setString(NS_ZUVO, name("Verify"), QStringLiteral("noVerify")) == 0)
            ZUVO_LOG_INFO(QStringLiteral("successfully set verify field to noverify\n"));
    } else if (offlineMode) {
        printMessage(QStringLiteral("Mode is recognised as Offline, but the Environment is "
                                    "Online. Command will not proceed"),
                     true, true, Error, 0);
        return false;
    }

    const QString state = m_metadata->getString(NS_SETTINGS, name("RequestStatus"));
    if (!CInstallRules::isStateDeployable(state, m_deployWithReboot)) {
        printMessage(
            QStringLiteral("Current deploy status is %1. Deployment not allowed").arg(state), true,
            true, Information, 0);
        return false;
    }
    if (CGlobal::isKormServiceRunning()) {
        printMessage(QStringLiteral("An instance of KORM is already running. Deployment not "
                                    "allowed"),
                     true, true, Information, 0);
        return false;
    }
    const QString mode = m_metadata->getString(NS_ZUVO, name("Mode"));
    const QString allowed = m_metadata->getString(NS_SETTINGS, name("UpdateSubOperationAllowed"));
    const int refusal = CInstallRules::subOperationRefusal(mode, allowed);
    if (refusal != 0) {
        // The state just read is written back unchanged. Only the message changes, so the request
        // stays where it was and a later deploy can still pick it up.
        setStateAndMessage(state, refusal);
        return false;
    }
    return true;
}

// The gate returns only true or false, so the running-instance check is made again here to pick
// the code. With no instance running, any refusal gives 15. With one running, its message id is
// returned once it has been stored, or 1 when storing it failed.
int CInstallCommandExecutor::notAllowedResult()
{
    if (!CGlobal::isKormServiceRunning())
        return 15;
    QList<int> ids{KormRunningInstanceFound};
    return setAdditionalMessage(ids) == 0 ? int(KormRunningInstanceFound) : 1;
}

// Exits taken before the staged tree's layout is known pass false for newLayout. The outcome of
// the log gathering does not alter the result.
int CInstallCommandExecutor::finish(int result, bool newLayout)
{
    saveLogs(m_metadata, newLayout);
    return result;
}

// The order is gate, reboot-only shortcut, optional stage, judging of the staging directory,
// self-update branch, "Installing", checks of the staged files, removal of old reports, settings
// backup and the run. Up to "Installing" an exit can leave the request staged. After it, an exit
// has to record an outcome, which is why the later checks go through helpers that write
// "InstallFailed".
int CInstallCommandExecutor::execute()
{
    // From the gate's read to the next state written, no other run reads the gate.
    CRequestGateLock gate;
    if (!gate.held()) {
        printMessage(QStringLiteral("The request status could not be locked; another deploy may "
                                    "be running. Deployment not allowed"),
                     true, true, Error, 0);
        return 1;
    }
    if (!isCommandAllowed())
        return notAllowedResult();

    // Read before the stage, because runStage() decides from the state and message ids that the
    // previous command left.
    const QString state = m_metadata->getString(NS_SETTINGS, name("RequestStatus"));
    const QStringList additionalIds = MetadataInterface::getMessageIDs(
        m_metadata->getHIntentList(NS_SETTINGS, name("AdditionalMessageIDs")));

    // The updates are already installed and only the reboot is outstanding, so nothing is staged
    // or run again. This comes before the signal window is declared, and the reboot executor's
    // result is the command's result.
    if (same(state, "InstalledPendingReboot"))
        return finish(m_rebootExecutor->execute(), false);

    // From the state a deploy writes ("Staging" when it stages first, then "Installing") to its
    // outcome, a stop signal is recorded and the deploy stops at its next step.
    CStopSignals::Window window;
    // The window is passed in, not created by runStage(), so that once opened for a stage it stays
    // open for the deploy that follows.
    const int stageResult = runStage(state, additionalIds, window);
    // No state is written here; the request keeps what the stage executor recorded.
    if (!CInstallRules::isStageResultUsable(stageResult)) {
        printMessage(QStringLiteral("Staging failed; could not proceed to deploy"), true, true,
                     Error, 0);
        return finish(stageResult, false);
    }
    // Judged once the stage has made or filled it, and used as judged to the end.
    m_stagingPath =
        CStagingPathRules::normalised(m_metadata->getString(NS_ZUVO, name("StagingDirectory")));
    // A directory that cannot be opened is not refused yet. The self-update branch and the normal
    // deploy each report it at their own point, from m_staging and m_stagingRefusal. The
    // descriptor is kept as a member so that later rechecks compare the path with the directory
    // opened here.
    m_staging = CStagingPathRules::open(m_stagingPath, m_stagingRefusal);
    const QString& stagingDir = m_stagingPath;

    {
        CWZToolsSystemInventoryNS inventory;
        m_metadata->getSystemInventory(inventory);
        const QString start = CClock::nowUtc().toLocalTime().toString(kTimeFormat);
        ZUVO_LOG_INFO(QStringLiteral("Deploy Start time - %1").arg(start));
        // One field is changed in the inventory read from the metadata and the whole is written
        // back. A failed write is logged and does not stop the deploy.
        inventory.setString(name("DeployStartTime"), start);
        if (writeInventory(*m_metadata, inventory) != 0)
            ZUVO_LOG_ERROR(QStringLiteral("Updating inventory results to systeminventory failed"));
    }

    // Read afresh because the stage may have moved the request on. A usable stage result alone is
    // not enough: unless the state is now staged or scheduled, the stage's own result is the
    // answer.
    const QString staged = m_metadata->getString(NS_SETTINGS, name("RequestStatus"));
    if (!same(staged, "Staged") && !same(staged, "Scheduled"))
        return finish(stageResult, false);
    // Staged, and stopped before the deploy began: the request stays staged.
    if (CStopSignals::signal() != 0) {
        printMessage(QStringLiteral("Deployment was stopped by %1 before it started")
                         .arg(CStopSignals::signalText(CStopSignals::signal())),
                     true, true, Error, 0);
        return finish(1, false);
    }

    const QString allowed = m_metadata->getString(NS_SETTINGS, name("UpdateSubOperationAllowed"));
    if (!CInstallRules::isDeployAllowed(allowed)) {
        ZUVO_LOG_INFO(
            QStringLiteral("Deploy is not performed since the updatesuboperationallowed is %1")
                .arg(allowed));
        // The staged state is kept and only the message says what the request waits for. This exit
        // does not go through finish(), so no logs are gathered.
        setStateAndMessage(staged, WaitingForUpdateManagerInstruction);
        return stageResult;
    }

    if (!m_serviceMode && m_metadata->isSchedulePending())
        printMessage(QStringLiteral("There is a schedule deploy pending. Schedule deploy will be "
                                    "ignored and OnDemand deploy will start."),
                     true, true, Information, 0);

    if (m_metadata->getBool(NS_ZUVO, name("IsSelfUpdate"))) {
        // 33 is the local code for a package name or signature that was turned down. It is
        // translated below into the recorded message id, or into the write's error when the state
        // could not be saved. Other results pass through unchanged.
        int result = checkSelfUpdate(stagingDir);
        if (result == 33) {
            const int write =
                setStateAndMessage(QStringLiteral("InstallFailed"), CompSecurityVerficationFailed);
            if (write == 0) {
                printMessage(QStringLiteral("Signature verification of components failed; "
                                            "Staging Failed"),
                             true, true, Error, 0);
                result = CompSecurityVerficationFailed;
            } else {
                result = write;
            }
        }
        // saveLogs() returns early for a self-update, so this only hands the result back.
        return finish(result, false);
    }

    // When the request was already staged, runStage() returned without opening the window, so it
    // is opened here. It has to precede the "Installing" write, or a signal right after that write
    // could end the process with the state left there.
    window.open();
    const int installing = setStateAndMessage(QStringLiteral("Installing"), Success);
    if (installing != 0)
        return finish(installing, false);

    printMessage(QStringLiteral("Deploying using baseline %1")
                     .arg(m_metadata->getString(NS_SETTINGS, name("UriBaselineVersion"))),
                 true, true, Information, 0);

    // From here the layout decides which deployment failure id is recorded, where the install
    // details are looked for and how the logs are gathered.
    const bool newLayout = CWZKORMAdapter::isWZKORMBuild800OrLater(stagingDir);

    if (!m_staging.isOpen())
        return finish(refuseStagingDirectory(stagingRefusal()), newLayout);

    CWZKORMAdapter adapter(stagingDir, stagingDir, *m_metadata, m_offlineEnvironment, newLayout);

    if (!checkDirectDeploy(adapter)) {
        const int write =
            setStateAndMessage(QStringLiteral("InstallFailed"), InstallFailedDueToMissingFiles);
        // A failed state write takes precedence over the failure it was to record: its code is
        // returned and the console text is left out, so the console does not announce an outcome
        // that was not saved. The other failure writers here follow the same rule.
        if (write != 0)
            return finish(write, newLayout);
        printMessage(QStringLiteral("Deployment failed due to missing KORM files/components in "
                                    "the staging directory"),
                     true, true, Error, 0);
        return finish(InstallFailedDueToMissingFiles, newLayout);
    }

    // The state is already "Installing", so a stop is now recorded as a failed deploy, unlike the
    // earlier check that leaves the request staged.
    if (CStopSignals::signal() != 0)
        return finish(stoppedBeforeRun(this, newLayout), newLayout);
    // The version check below executes the staged tool, so the directory and the tool's files are
    // verified before it and not only before the installation.
    if (const int refused = checkBeforeUpdateManagerRun())
        return finish(refused, newLayout);
    const int version = adapter.checkWZKORMVersion();
    if (version != 0)
        return finish(checkUpdateManagerVersion(version), newLayout);

    // Reports are read after the run, so one left by an earlier run could be taken for this one's.
    // Failing to remove the execution details is only logged, while failing to remove the install
    // details ends the deploy.
    if (adapter.removeExecutionDetailsFiles() != 0)
        ZUVO_LOG_INFO(QStringLiteral("Failed to remove KORM_Execution_Details.xml from path %1\n")
                          .arg(QStringLiteral("/var/log/korm")));

    if (CWZKORMAdapter::removeInstallDetailsFile(newLayout) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to remove %1\n")
                           .arg(CWZKORMAdapter::getInstallDetailsPath(newLayout)));
        // Reason 1 is not the component-failure reason, so setDeployFailed() attaches the errors
        // it reads from the execution details.
        return finish(setDeployFailed(this, newLayout, 1, {}), newLayout);
    }

    removeBaselineDbFiles(stagingDir, adapter);

    if (m_backup) {
        // The constant begins with "../config", so the file lands beside the temporary directory
        // and not in it. With a temporary directory of /x/temp, cleanPath() turns
        // /x/temp/../config into /x/config before the directory is tested or made.
        const QString backupPath = ZUVO_TEMP_DIR + QLatin1Char('/') + kInstallingBackup;
        // A fresh installation has no configuration directory: without it the settings were
        // never saved, and a deploy that lost them had nothing to restore from.
        const QString backupDir = QDir::cleanPath(QFileInfo(backupPath).absolutePath());
        if (!QFileInfo(backupDir).isDir() && QDir().mkpath(backupDir))
            QFile::setPermissions(backupDir,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const CommandExecutorPtr backup =
            m_backup->backupConfiguration(m_serviceMode, false, backupPath, m_metadata, false);
        // The backup's result is not consulted, so the deploy goes on whether or not the settings
        // were saved.
        if (backup)
            backup->execute();
    }

    // Asked again because the version check and the backup have run since the last look. This is
    // the last point in execute() where a stop prevents the installation from starting.
    if (CStopSignals::signal() != 0)
        return finish(stoppedBeforeRun(this, newLayout), newLayout);
    return finish(runInstall(adapter, newLayout), newLayout);
}

// Without a need to stage it returns Success, which the caller treats like a stage that went well.
// The need is judged from the state and from whether an earlier stage left the retry message.
int CInstallCommandExecutor::runStage(const QString& state, const QStringList& additionalIds,
                                      CStopSignals::Window& window)
{
    QString retry;
    // The stored ids are full message ids in text form, so the numeric constant is converted to
    // that form before the lists are compared.
    CGlobal::fullMessageId(RetryStageAtScheduleTime, retry);
    if (!CInstallRules::needsStage(state, additionalIds, retry))
        return Success;
    // A stop signal in the stage stops the deploy too.
    window.open();
    setGranularStatus(PendingRequestAccepted, QString(), false);
    const int result = m_stageExecutor->execute();
    ZUVO_LOG_INFO(QStringLiteral("In CInstallCommandExecutor::execute(); After stage retCode=%1")
                      .arg(result));
    return result;
}

// Only "Pending" starts the handover. exitForSelfUpdate() changes the status to "InProgress", so a
// second deploy command arriving meanwhile returns 0 here and changes nothing.
int CInstallCommandExecutor::checkSelfUpdate(const QString& stagingDir)
{
    if (!same(m_metadata->getString(NS_ZUVO, name("SelfUpdateStatus")), "Pending")) {
        ZUVO_LOG_INFO(QStringLiteral("Self-update is in progress; doing nothing"));
        return 0;
    }
    return exitForSelfUpdate(stagingDir);
}

// Directory, package name and signature are checked in that order, and the self-update status
// changes only after all three pass. The process is not ended here: 0 goes back through execute()
// to the caller.
int CInstallCommandExecutor::exitForSelfUpdate(const QString& stagingDir)
{
    const QString refusal = stagingRefusal();
    if (!refusal.isEmpty())
        return refuseStagingDirectory(refusal);
    // The package name came from the staged baseline: a plain file name or nothing.
    const QString file = m_metadata->getString(NS_ZUVO, name("ZUVOCompName"));
    // The name is joined to the staging directory, so "../x.rpm" would lead out of it. "." and
    // ".." hold no slash and need their own tests, and an empty name would stand for the directory
    // itself.
    if (file.isEmpty() || file.contains(QLatin1Char('/')) || file == QLatin1String(".") ||
        file == QLatin1String("..")) {
        ZUVO_LOG_ERROR(QStringLiteral("The agent's package name %1 is not a file name").arg(file));
        return 33;
    }
    const QString path = QDir(stagingDir).filePath(file);
    // A null security utility counts as a failed signature, so an unchecked package is not
    // accepted.
    if (!m_securityUtility || m_securityUtility->rpmChecksig(path) != 0)
        return 33;
    CGlobal::resetSelfUpdateCheck();
    m_metadata->setString(NS_ZUVO, name("SelfUpdateStatus"), QStringLiteral("InProgress"));
    printMessage(QStringLiteral("Another version of ZUVO is about to get deployed. ZUVO will now "
                                "exit for self-update. Use status command after sometime to know "
                                "the deployment status"),
                 true, true, Information, 0);
    return 0;
}

int CInstallCommandExecutor::checkUpdateManagerVersion(int adapterResult)
{
    QString text;
    switch (adapterResult) {
    case WZKORMExecutionError:
    case KORMExecutionError:
        text = QStringLiteral("Unable to execute KORM to verify KORM version; Deploy Failed");
        break;
    case WZKORMVersionMismatch:
        text = QStringLiteral("Version of KORM in the baseline ISO is lower than 7.4; Deploy "
                              "Failed");
        break;
    case KORMVersionMismatchInHighSecurityMode:
        text = QStringLiteral("Version of KORM in the baseline ISO is lower than 8.1.0; in higher "
                              "security modes, the minimum required version of KORM is 8.1.0; "
                              "Deploy Failed");
        break;
    default:
        return 1;
    }
    // The adapter's code serves three purposes: it selects the text, is stored as the state's
    // message id and is returned as the command's result.
    const int write = setStateAndMessage(QStringLiteral("InstallFailed"), adapterResult);
    if (write != 0)
        return write;
    printMessage(text, true, true, Error, 0);
    return adapterResult;
}

// The tool's own files must match in either case. A direct deploy needs nothing more, while
// otherwise the staged components must also match the inventory. Without a readable inventory
// there is nothing to compare with, and the answer is false.
bool CInstallCommandExecutor::checkDirectDeploy(CWZKORMAdapter& adapter)
{
    setGranularStatus(VerifyStagedFiles, QString(), false);
    const bool toolFiles = adapter.compareWZKORMFiles() == 0;
    if (m_metadata->getBool(NS_SETTINGS, name("DirectDeploy")))
        return toolFiles;
    CWZToolsSystemInventoryNS inventory;
    if (m_metadata->getSystemInventory(inventory) != 0)
        return false;
    QStringList exclusions;
    // After a completed self-update the agent's own package is left out of the comparison, so its
    // staged copy cannot fail the deploy.
    if (same(m_metadata->getString(NS_ZUVO, name("SelfUpdateStatus")), "Completed"))
        exclusions << m_metadata->getString(NS_ZUVO, name("ZUVOCompName"));
    // The component comparison stands first and so runs even when the tool's files have already
    // failed; both must succeed.
    return adapter.compareComponents(inventory, exclusions) == 0 && toolFiles;
}

void CInstallCommandExecutor::removeBaselineDbFiles(const QString& stagingDir,
                                                    CWZKORMAdapter& adapter)
{
    // The database work files are touched only when the staged baseline brings its own database.
    // The removal needs the directory found by the call before it, and a failure of either is only
    // logged.
    if (!QFileInfo::exists(QDir(stagingDir).filePath(QStringLiteral("db/BaselineDB.pdb"))))
        return;
    QString directory;
    if (!adapter.getDatabaseDirectory(directory) || !adapter.removeDatabaseWorkFiles(directory))
        ZUVO_LOG_INFO(QStringLiteral("Unable to remove .db and .shm files\n"));
}

int CInstallCommandExecutor::runInstall(CWZKORMAdapter& adapter, bool newLayout)
{
    Q_UNUSED(newLayout);
    // The version check and the settings backup have run since the last verification, so directory
    // and files are judged once more right before the start. A refusal has already recorded its
    // outcome and skips postDeploy().
    if (const int refused = checkBeforeUpdateManagerRun())
        return refused;
    ZUVO_LOG_INFO(QStringLiteral("Calling install() in wzkorm adapter\n"));
    setGranularStatus(LaunchKORMInstall, QString(), false);
    // The return code is only logged. postDeploy() works out the outcome from how the run ended
    // and from the reports.
    const int result = adapter.install();
    ZUVO_LOG(CLogger::Info, QStringLiteral("install() returned retCode=%1\n").arg(result), 7);
    // The run's end decides before its report: a killed run may have left a good one.
    const CGlobal::KormRunEnd end = adapter.lastRunEnd();
    return postDeploy(this, m_metadata, m_kvrAdapter, m_kvrInterface, m_offlineEnvironment,
                      m_serviceMode, m_deployWithReboot, m_registerExecutor, m_rebootExecutor,
                      m_verifyExecutor, m_backup, &end);
}

// Logs are gathered only online, outside a self-update and with SaveLogs set.
void CInstallCommandExecutor::saveLogs(MetadataInterface* metadata, bool newLayout)
{
    if (m_offlineEnvironment || metadata->getBool(NS_ZUVO, name("IsSelfUpdate")) ||
        !metadata->getBool(NS_SETTINGS, name("SaveLogs")))
        return;
    // The staged script runs as root: only from the directory judged, while it still is.
    const bool judged = m_staging.isOpen() && stagingRefusal().isEmpty();
    QString archive;
    // Gathering still happens when the directory was not judged good, with the flag telling the
    // adapter so. That is the case on the reboot-only path, where the directory was never opened.
    CWZKORMAdapter::gatherlogs(QStringLiteral("Deploy"), judged, true,
                               metadata->getString(NS_ZUVO, name("StagingDirectory")), archive,
                               false, newLayout);
}

// Callers take an empty text as permission, so a closed descriptor must yield some text. A refusal
// noted at opening is returned as it is, and a missing directory, which leaves none, becomes "it
// does not exist".
QString CInstallCommandExecutor::stagingRefusal() const
{
    if (m_staging.isOpen())
        return CStagingPathRules::recheck(m_staging, m_stagingPath);
    return m_stagingRefusal.isEmpty() ? QStringLiteral("it does not exist") : m_stagingRefusal;
}

int CInstallCommandExecutor::refuseStagingDirectory(const QString& refusal)
{
    const QString shown = CStagingPathRules::printable(m_stagingPath);
    ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 cannot be used: %2").arg(shown, refusal));
    // The detail id and the argument list run in parallel: one id, and one list holding the path
    // as its argument. The printable form of the path is used for both log and message.
    QList<int> ids{StagingDirectoryValidationFailedDetail};
    QList<QStringList> arguments{QStringList{shown}};
    const int write =
        setStateAndMessage(QStringLiteral("InstallFailed"), StagingDirectoryValidationFailed, ids,
                           false, arguments, QString());
    if (write != 0)
        return write;
    // Missing as the deploy found it: the words operators know.
    const bool missing = !m_staging.isOpen() && m_stagingRefusal.isEmpty();
    printMessage(
        missing
            ? QStringLiteral("Staging directory does not exists; deploy failed")
            : QStringLiteral("Staging directory validation failed: %1; deploy failed").arg(refusal),
        true, true, Error, 0);
    return StagingDirectoryValidationFailed;
}

// Called before the version check and again before the installation, as both start the staged
// tool. A null security utility is treated as a failed verification.
int CInstallCommandExecutor::checkBeforeUpdateManagerRun()
{
    const QString refusal = stagingRefusal();
    if (!refusal.isEmpty())
        return refuseStagingDirectory(refusal);
    // The update manager runs as STAGE checked it: its files against the signed hash list.
    if (m_securityUtility && m_securityUtility->verifyUpdateManagerFiles(m_stagingPath) == 0)
        return 0;
    const int write =
        setStateAndMessage(QStringLiteral("InstallFailed"), KORMSecurityVerficationFailed);
    if (write != 0)
        return write;
    printMessage(QStringLiteral("Signature verification of KORM files failed; Deploy Failed"), true,
                 true, Error, 0);
    return KORMSecurityVerficationFailed;
}

namespace
{
// "InstallFailed" with the layout's deploy failure, then the lines, once the write went through.
int recordDeployFailure(CCommandExecutor* reporter, bool newLayout, const QStringList& lines)
{
    // With the header's ids, a new layout gives 103 and an older one 48. The same number is stored
    // and returned.
    const int id = newLayout ? KORMDeploymentFailed : WZKORMDeploymentFailed;
    const int write = reporter->setStateAndMessage(QStringLiteral("InstallFailed"), id);
    if (write != 0)
        return write;
    for (const QString& line : lines)
        reporter->printMessage(line, true, true, CCommandExecutor::Error, 0);
    return id;
}
} // namespace

// Call it only after a signal was recorded, since the text names that signal.
int CInstallCommandExecutor::stoppedBeforeRun(CCommandExecutor* reporter, bool newLayout)
{
    return recordDeployFailure(
        reporter, newLayout,
        {QStringLiteral("Deployment was stopped by %1 before KORM started; Deployment Failed")
             .arg(CStopSignals::signalText(CStopSignals::signal()))});
}

int CInstallCommandExecutor::setDeployFailed(CCommandExecutor* reporter, bool newLayout, int reason,
                                             const QStringList& failedComponents,
                                             const QString& cause)
{
    const int id = newLayout ? KORMDeploymentFailed : WZKORMDeploymentFailed;
    int write = 0;
    // Component names are stored only for this reason, joined by commas: A and B become "A,B".
    // Every other reason takes the branch that reads the report's errors.
    if (reason == CWZKORMAdapter::RunComponentFailed) {
        QList<int> ids{ComponentFailedToDeploy};
        // The message's one argument even when no name is known: a console fills the text's
        // placeholder from it.
        QList<QStringList> arguments{QStringList{failedComponents.join(QLatin1Char(','))}};
        write = reporter->setStateAndMessage(QStringLiteral("InstallFailed"), id, ids, false,
                                             arguments, QString());
    } else {
        // The errors are read from the report the update manager left in its log directory.
        CWZKORMAdapter reader(QString(), QString(), static_cast<CWZKORMMetadata*>(nullptr), false,
                              newLayout);
        // Both lists stay empty, as the error text travels in the last argument of the state
        // write.
        QList<int> ids;
        QList<QStringList> arguments;
        write = reporter->setStateAndMessage(QStringLiteral("InstallFailed"), id, ids, false,
                                             arguments, reader.readExecutionDetailsErrors());
    }
    if (write != 0)
        return write;
    // The outcome is recorded before the console hears of it.
    if (!cause.isEmpty())
        reporter->printMessage(cause, true, true, Error, 0);
    reporter->printMessage(QStringLiteral("Deployment Failed"), true, true, Error, 0);
    return id;
}

// Unlike setDeployFailed(), this records the failure id alone and does not read the execution
// details, since the update manager is still running.
int CInstallCommandExecutor::reportUpdateManagerTimeout(CCommandExecutor* reporter, bool newLayout)
{
    return recordDeployFailure(
        reporter, newLayout,
        {QStringLiteral("KORM process is still running after 6 hour; timeout happened"),
         QStringLiteral("Deployment Failed")});
}
