/*
 * Picks up an installation that is still open. execute() first completes the initialisation if
 * asked, then lets the update mode and the stored request state decide: a queued update goes to
 * its own executor, Installing leads to a wait for the running update manager, and a staged
 * request with a self-update in progress has that closed and, in on-demand mode, the deploy
 * started again. The wait polls the process id kept in the metadata and then hands over to
 * CInstallCommandExecutor::postDeploy. The staging directory is opened once, held in m_staging and
 * checked again before later uses.
 */
#include "installfinishcommandexecutor.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "installcommandexecutor.h"
#include "kvradapter.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "wzkormadapter.h"
#include "wztoolssysteminventoryns.h"

#include <QDir>
#include <QFileInfo>

namespace
{
// A hung ps must not hold the wait; the tool answers in well under a second.
constexpr int kProcessListLimitMs = 60000;
constexpr int kEventSliceMs = 1000;

QString name(const char* property)
{
    return QLatin1String(property);
}

// Modes and states are compared without regard to case, so a stored installing matches Installing.
bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

QString member(const HSharedPtr& record, const char* property)
{
    bool ok = false;
    return record->getString(name(property), ok);
}
} // namespace

const QString CInstallFinishCommandExecutor::kBackupConfigFile =
    QStringLiteral("/usr/local/zuvo/zuvo_cfg_bkp.dat");
const QString CInstallFinishCommandExecutor::kUserConfigFile =
    QStringLiteral("/usr/local/zuvo/zuvo_cfg.dat");
// Its presence marks an initialisation that is not yet complete; it is deleted only after both
// imports have succeeded.
const QString CInstallFinishCommandExecutor::kRecoveryFile =
    QStringLiteral("/usr/local/zuvo/zuvo_recovery.dat");
// Only the lock removal uses this fixed path; the other steps take the directory from the
// StagingDirectory setting.
const QString CInstallFinishCommandExecutor::kOldStagingDirectory =
    QStringLiteral("/opt/wz/wzzuvo/stagingdirectory");
// Compared whole and with regard to case against the last part of a path, so a longer name that
// merely contains one of these does not match.
const QStringList CInstallFinishCommandExecutor::kUpdateManagerNames = {
    QStringLiteral("korm_bin_x64"),     QStringLiteral("wzkorm_bin_x64"),
    QStringLiteral("korm_service_x64"), QStringLiteral("wzkorm_service_x64"),
    QStringLiteral("korm_service_x86"), QStringLiteral("wzkorm_service_x86"),
};

// The executors, the services object and the KVR adapter may be null: their uses are tested first,
// and a missing one skips its step or counts as a failure. The metadata and the KVR interface are
// needed.
CInstallFinishCommandExecutor::CInstallFinishCommandExecutor(
    bool serviceMode, bool quiet, MetadataInterface* metadata, CKVRAdapter* kvrAdapter,
    CKVRInterface* kvrInterface, CommandExecutorPtr rebootExecutor,
    CommandExecutorPtr registerExecutor, CommandExecutorPtr verifyExecutor,
    CommandExecutorPtr registerProviderExecutor, CommandExecutorPtr installExecutor,
    const QString& returnCode, bool initialiseAfterInstallation, bool deployWithReboot,
    bool offlineEnvironment, QSharedPointer<CConfigurationBackup> applicationServices)
    : CCommandExecutor(serviceMode, quiet, metadata), m_metadataCopy(metadata),
      m_kvrAdapter(kvrAdapter), m_kvrInterface(kvrInterface), m_rebootExecutor(rebootExecutor),
      m_registerProviderExecutor(registerProviderExecutor), m_verifyExecutor(verifyExecutor),
      m_registerExecutor(registerExecutor), m_installExecutor(installExecutor),
      m_returnCode(returnCode), m_initialiseAfterInstallation(initialiseAfterInstallation),
      m_deployWithReboot(deployWithReboot), m_offlineEnvironment(offlineEnvironment),
      m_services(applicationServices)
{
}

CInstallFinishCommandExecutor::~CInstallFinishCommandExecutor() = default;

bool CInstallFinishCommandExecutor::isCommandAllowed()
{
    return true;
}

// Returns 0 if the request state leaves nothing to finish, and the outcome of the deploy after a
// wait. The self-update path returns 1 whether or not the deploy was started again, because that
// deploy records its own result.
int CInstallFinishCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    if (m_initialiseAfterInstallation && !initialiseAfterInstallation())
        return 1;

    const int updateMode = m_metadata->checkUpdateMode();
    ZUVO_LOG_INFO(QStringLiteral("update mode is detected as : %1").arg(updateMode));
    // A queued update takes precedence over whatever the request state says. Without the services
    // object its executor cannot be made and the result is 1.
    if (updateMode == VexaQueuedUpdateInProgress)
        return m_services
                   ? m_services->createQueuedUpdateExecutor(true, m_metadata, m_kvrAdapter,
                                                            m_kvrInterface, m_offlineEnvironment,
                                                            m_returnCode)
                   : 1;

    // Read before syncFromKVR, so this value is the one from before the sync, while the mode
    // further down is read after it.
    const QString via = m_metadata->getString(NS_SETTINGS, name("InstallOrStageOccurredViaMode"));
    const QString state = m_metadata->getString(NS_SETTINGS, name("RequestStatus"));
    if (same(state, "Installing")) {
        m_metadata->syncFromKVR(true, true, true, true);
        return waitForDeployment();
    }
    if (!same(state, "Staged") && !same(state, "Scheduled"))
        return 0;
    // A staged or scheduled request is picked up only if a self-update interrupted it; otherwise
    // nothing is changed.
    if (!same(m_metadata->getString(NS_ZUVO, name("SelfUpdateStatus")), "InProgress"))
        return 1;

    m_metadata->syncFromKVR(true, true, true, true);
    // Sets SelfUpdateStatus to Completed before the deploy starts again. A further run of this
    // command then stops at the InProgress check above instead of starting the deploy once more.
    updateSelfUpdateResult();
    const QString mode = m_metadata->getString(NS_ZUVO, name("Mode"));
    // Either sign is enough: the mode is ondemand now, or the stored value says that the request
    // came from an on-demand deploy.
    if (same(mode, "ondemand") || same(via, "DeployedInOnDemandVexaQueuedMode") ||
        same(via, "DeployedInOnDemandMode")) {
        // The deploy the self-update cut short starts again; its outcome is its own.
        if (m_installExecutor)
            m_installExecutor->execute();
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Mode is not ondemand; so exiting"));
    }
    return 1;
}

// Imports the backup configuration, then the user's, and removes the recovery marker last. It
// returns true only if no import failed and the marker was there and could be deleted.
bool CInstallFinishCommandExecutor::initialiseAfterInstallation()
{
    ZUVO_LOG_INFO(QStringLiteral("Performing the initialization related to installation"));
    if (m_registerProviderExecutor)
        m_registerProviderExecutor->execute();

    // Without the services object an import counts as failed, which keeps the file in place.
    auto import = [this](const QString& path) {
        return m_services ? m_services->importSettingsFromBackup(m_serviceMode, m_metadata,
                                                                 m_kvrAdapter, m_kvrInterface,
                                                                 m_offlineEnvironment, path, false)
                          : 1;
    };

    // A file that is not there leaves its result at 0, so only an import that was tried can hold
    // up the initialisation.
    int backupResult = 0;
    if (QFileInfo::exists(kBackupConfigFile)) {
        ZUVO_LOG_INFO(QStringLiteral("Importing backup config"));
        backupResult = import(kBackupConfigFile);
    }

    if (m_kvrAdapter && m_kvrAdapter->isRedfish() && !m_offlineEnvironment) {
        // Read after the backup import, so that restored values count here, and before the user's
        // file is imported.
        const QString mode = m_metadata->getString(NS_ZUVO, name("Mode"));
        const QString serviceState = m_metadata->getString(NS_ZUVO, name("ServiceState"));
        const QString text = QStringLiteral("Current Mode is %1 current service state  is %2 \n")
                                 .arg(mode, serviceState);
        ZUVO_LOG_INFO(text);
        if (g_logger)
            g_logger->auditLog(text, 0, QString(), false, 3, 1);
        if (same(mode, "autostage") && same(serviceState, "Disabled") && m_services)
            m_services->createSetModeCommand(m_metadata, m_kvrAdapter, m_kvrInterface,
                                             m_offlineEnvironment, true);
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Mode is offline or system is not Ryn10 or above \n"));
    }

    int userResult = 0;
    if (QFileInfo::exists(kUserConfigFile)) {
        ZUVO_LOG_INFO(QStringLiteral("Importing user config"));
        userResult = import(kUserConfigFile);
    }

    // A file whose import failed stays, and so does the marker: the initialisation can be
    // completed later.
    if (backupResult == 0) {
        // The two files are settled separately. With a backup result of 0 and a user result of 1,
        // the backup file goes, the user's file stays and false is returned. With 1 and 0 only the
        // user's file goes. A later run then imports just the file that is left.
        if (CGlobal::deleteFile(kBackupConfigFile))
            ZUVO_LOG_INFO(QStringLiteral("Backup config file successfully deleted after import"));
        if (userResult != 0)
            return false;
    }
    if (userResult == 0 && CGlobal::deleteFile(kUserConfigFile))
        ZUVO_LOG_INFO(QStringLiteral("User config file successfully deleted after import"));
    if (backupResult != 0 || userResult != 0)
        return false;

    // A missing marker gives false, just as one that cannot be deleted does, and execute() then
    // ends with 1.
    if (!QFileInfo::exists(kRecoveryFile))
        return false;
    ZUVO_LOG_INFO(QStringLiteral("Recovery file exists, removing it"));
    if (!CGlobal::deleteFile(kRecoveryFile))
        return false;
    ZUVO_LOG_INFO(QStringLiteral("Recovery file successfully deleted after initialisation"));
    return true;
}

// Looks for the line whose first field is the pid and then for a known name in its other fields.
// For pid 4321 the line "4321 ? 00:00:07 korm_bin_x64" matches. A line for 14321 does not, since
// the whole field is compared.
bool CInstallFinishCommandExecutor::isListedAsUpdateManager(const QByteArray& processList,
                                                            qint64 pid)
{
    const QString id = QString::number(pid);
    for (const QString& line : QString::fromLocal8Bit(processList).split(QLatin1Char('\n'))) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.isEmpty() || fields.first() != id)
            continue;
        // The program's name, whole or as a path, is one of the later fields.
        for (int i = 1; i < fields.size(); ++i) {
            // Takes the text after the last slash, or the whole field if it has none:
            // /opt/a/korm_bin_x64 gives korm_bin_x64.
            const QString program = fields[i].section(QLatin1Char('/'), -1);
            if (kUpdateManagerNames.contains(program))
                return true;
        }
    }
    return false;
}

// Asks first whether the pid is alive at all, which spares the process list once it has gone, and
// only then whose pid it is.
CInstallFinishCommandExecutor::Probe CInstallFinishCommandExecutor::probeUpdateManager(qint64 pid)
{
    if (!CGlobal::isProcessAlive(pid))
        return Probe::Gone;
    // A process id is reused once its process has gone: only the update manager's names count.
    QByteArray output;
    // Exit success alone is not enough. If the output were no list, the pid would be missing from
    // it and would pass for another program, which would end the wait early.
    if (CGlobal::runProcess(QString(), QStringLiteral("ps"), QStringList(), output,
                            kProcessListLimitMs) &&
        isProcessList(output))
        return isListedAsUpdateManager(output, pid) ? Probe::UpdateManager : Probe::OtherProgram;
    // Said once: every poll until the limit may meet the same list.
    if (!m_unreadableListLogged) {
        m_unreadableListLogged = true;
        ZUVO_LOG_INFO(QStringLiteral("The process list could not be read; taking KORM pid %1 as "
                                     "the running KORM")
                          .arg(pid));
    }
    // In doubt the process is taken as still running. The caller's limit bounds that wait, whereas
    // a wrong answer the other way would have the report read while the run may still be writing
    // it.
    return Probe::UpdateManager;
}

bool CInstallFinishCommandExecutor::isProcessList(const QByteArray& processList)
{
    for (const QString& line : QString::fromLocal8Bit(processList).split(QLatin1Char('\n'))) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool ok = false;
        // One line with two fields or more that starts with PID or a number is enough. An error
        // text such as "ps: not found" starts with neither and empty output has no fields, so both
        // are refused. The comma expression runs the conversion and then yields its ok flag.
        if (fields.size() >= 2 &&
            (fields.first() == QLatin1String("PID") || (fields.first().toLongLong(&ok), ok)))
            return true;
    }
    return false;
}

// The first call opens the directory and keeps it open in m_staging; later calls check that the
// path still passes for the one opened. A call after a failed opening tries again from the start.
// Callers must use m_stagingPath only after this has returned true.
bool CInstallFinishCommandExecutor::isStagingJudged()
{
    QString refusal;
    if (!m_staging.isOpen()) {
        // The setting is read only while nothing is open, so a later change to it cannot swap the
        // path that belongs to the open directory.
        m_stagingPath =
            CStagingPathRules::normalised(m_metadata->getString(NS_ZUVO, name("StagingDirectory")));
        m_staging = CStagingPathRules::open(m_stagingPath, refusal);
    } else {
        refusal = CStagingPathRules::recheck(m_staging, m_stagingPath);
    }
    if (!refusal.isEmpty())
        ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 cannot be used: %2; it is left alone")
                           .arg(CStagingPathRules::printable(m_stagingPath), refusal));
    return m_staging.isOpen() && refusal.isEmpty();
}

// Waits for the recorded update manager process to end or the limit to pass, records the outcome,
// and then clears the pid and the self-update flag. The result is 1 for an invalid pid, otherwise
// that of the timeout report or of postDeploy.
int CInstallFinishCommandExecutor::waitForDeployment()
{
    // Kept in a local because the flag is cleared before the log gathering at the end asks for it.
    const bool selfUpdate = m_metadata->getBool(NS_ZUVO, name("IsSelfUpdate"));
    const qint64 pid = m_metadata->getInt(NS_ZUVO, name("WZKORMPID"));
    const bool judged = isStagingJudged();
    // A refused directory is not looked into, so the layout is then taken as the old one; the wait
    // itself goes on.
    const bool newLayout = judged && CWZKORMAdapter::isWZKORMBuild800OrLater(m_stagingPath);
    const qint64 limit = m_offlineEnvironment ? kOfflineLimitMs : kLimitMs;

    int result = 1;
    // Zero is also what this method stores when it is done, so a second run without a new deploy
    // ends here.
    if (pid < 1) {
        printMessage(QStringLiteral("Invalid KORM pid found"), true, true, Error, 0);
    } else {
        Probe probe = probeUpdateManager(pid);
        // The id going to another program means that the update manager ended, at the start as
        // at any later poll: its report decides.
        if (probe == Probe::OtherProgram)
            ZUVO_LOG_INFO(QStringLiteral("KORM pid %1 belongs to another program").arg(pid));
        // The monotonic clock keeps the limit right even if the system time is changed during the
        // deploy.
        const qint64 start = CClock::monotonicMs();
        ZUVO_LOG_INFO(QStringLiteral("Check for KORM PID %1").arg(pid));
        // Remembers whether the progress line was begun, since probe changes in the loop and the
        // line must be closed only if it was opened.
        const bool running = probe == Probe::UpdateManager;
        if (running)
            printMessage(QStringLiteral("Deployment in progress..."), true, false, Information, 0);
        // If the first probe already says Gone or OtherProgram, the loop is skipped and the report
        // is evaluated at once.
        while (probe == Probe::UpdateManager && CClock::monotonicMs() - start < limit) {
            ZUVO_LOG_INFO(QStringLiteral("Waiting for KORM to exit"));
            CClock::sleepWithEventsMs(kPollMs, kEventSliceMs);
            printMessage(QStringLiteral("."), true, false, Information, 0);
            probe = probeUpdateManager(pid);
        }
        // The dots leave the line open.
        if (running && !m_serviceMode && !m_quiet)
            CGlobal::printToConsole(QString(), true);
        if (CClock::monotonicMs() - start >= limit) {
            result = CInstallCommandExecutor::reportUpdateManagerTimeout(this, newLayout);
        } else {
            ZUVO_LOG_INFO(QStringLiteral("KORM process finished"));
            // Done once the process has finished and before its outcome is recorded; after a
            // timeout the lock is left in place.
            removeStagingDirectoryLock();
            result = recordReportedOutcome();
        }
    }

    // Cleared on the invalid pid and timeout paths too, so that a later run does not poll an id
    // the system may have given to another process.
    m_metadata->setBool(NS_ZUVO, name("IsSelfUpdate"), false);
    m_metadata->setInt(NS_ZUVO, name("WZKORMPID"), 0);
    const bool saveLogs = m_metadata->getBool(NS_SETTINGS, name("SaveLogs"));
    // The deploy itself gathers the logs only when it was no self-update; the staged script
    // runs as root, so only from the directory judged.
    if (selfUpdate && saveLogs) {
        QString archive;
        // The directory is checked anew because the wait may have been long. If the first check
        // refused it, the second is not made and false is passed on.
        CWZKORMAdapter::gatherlogs(QStringLiteral("Deploy"), judged && isStagingJudged(), true,
                                   m_stagingPath, archive, false, newLayout);
    }
    return result;
}

// Passes no run end, because only a pid was watched and nothing is known of how the process ended:
// the report alone decides.
int CInstallFinishCommandExecutor::recordReportedOutcome()
{
    return CInstallCommandExecutor::postDeploy(
        this, m_metadata, m_kvrAdapter, m_kvrInterface, m_offlineEnvironment, m_serviceMode,
        m_deployWithReboot, m_registerExecutor, m_rebootExecutor, m_verifyExecutor, m_services);
}

// Files with the immutable attribute cannot be changed, renamed or deleted, not even by root;
// chattr -R -i takes it off the whole tree. A failure is only logged and the outcome is still
// recorded.
void CInstallFinishCommandExecutor::removeStagingDirectoryLock()
{
    if (!QFileInfo(kOldStagingDirectory).isDir()) {
        ZUVO_LOG_INFO(QStringLiteral("Old staging directory is not present"));
        return;
    }
    const QStringList arguments{QStringLiteral("-R"), QStringLiteral("-i"), kOldStagingDirectory};
    ZUVO_LOG_INFO(
        QStringLiteral(
            "Removing the lock created on wzzuvo staging directory using chattr -R -i  %1")
            .arg(kOldStagingDirectory));
    if (CGlobal::runSystemCommand(QStringLiteral("chattr"), arguments, true) == 0)
        ZUVO_LOG_INFO(QStringLiteral("wzzuvo staging directory lock successfully removed"));
    else
        ZUVO_LOG_INFO(QStringLiteral("Could not remove wzzuvo staging directory lock"));
}

// Records the agent's own update in the inventory and closes the self-update, then deletes the
// package from the staging directory. In queued mode the inventory and IsSelfUpdate are left
// alone, but the status is still set and the package still removed.
void CInstallFinishCommandExecutor::updateSelfUpdateResult()
{
    const bool queued = m_metadata->checkUpdateMode() == VexaQueuedUpdateInProgress;
    if (queued) {
        ZUVO_LOG_INFO(
            QStringLiteral("ZUVO is in brenmoor mode, not setting self-update flag to false"));
    } else {
        CWZToolsSystemInventoryNS inventory;
        if (m_metadata->getSystemInventory(inventory) != 0) {
            ZUVO_LOG_ERROR(QStringLiteral("Failed to read the System Inventory name space"));
        } else {
            bool ok = false;
            // Only 1 counts as success. A code of 0 counts as failed, and so does an empty or
            // non-numeric one, for which toInt sets ok to false.
            const int code = m_returnCode.toInt(&ok, 10);
            if (ok && code == 1) {
                m_metadata->setBool(NS_ZUVO, name("IsSelfUpdate"), false);
                m_metadata->setString(NS_ZUVO, name("SelfUpdateStatus"),
                                      QStringLiteral("Completed"));
                updateZUVOStatus(inventory, true);
            } else {
                updateZUVOStatus(inventory, false);
                ZUVO_LOG_INFO(QStringLiteral("ZUVO installation failed"));
            }
            // Written after success and failure alike, so that the stored record carries either
            // result.
            if (writeInventory(*m_metadata, inventory) != 0)
                ZUVO_LOG_ERROR(QStringLiteral(
                    "Failed to update the ZUVO deployment result in System Inventory namespace"));
        }
    }

    // Set after a failed update as well: Completed means that the attempt is over, not that it
    // worked.
    m_metadata->setString(NS_ZUVO, name("SelfUpdateStatus"), QStringLiteral("Completed"));
    if (!queued)
        m_metadata->setBool(NS_ZUVO, name("IsSelfUpdate"), false);
    // The package name came from the staged baseline: only a plain file name is removed.
    const QString file = m_metadata->getString(NS_ZUVO, name("ZUVOCompName"));
    // QDir::filePath returns an absolute name unchanged and keeps any parent steps in a relative
    // one, so a name with a slash could point outside the staging directory. The names . and ..
    // stand for directories and an empty one for none.
    if (file.isEmpty() || file.contains(QLatin1Char('/')) || file == QLatin1String(".") ||
        file == QLatin1String("..")) {
        ZUVO_LOG_INFO(QStringLiteral("The agent's package name %1 is not a file name").arg(file));
        return;
    }
    // Checked again right before the deletion; if the directory is refused, the package stays
    // where it is.
    if (isStagingJudged())
        CGlobal::deleteFile(QDir(m_stagingPath).filePath(file));
}

// Changes the records through their shared pointers and leaves storing the inventory to the
// caller. A record matches if its file name contains the package name, so a folder in front of it
// does not matter: agent/a.rpm matches a.rpm.
void CInstallFinishCommandExecutor::updateZUVOStatus(CWZToolsSystemInventoryNS& inventory,
                                                     bool success)
{
    ZUVO_LOG_INFO(QStringLiteral("In CInstallFinishCommandExecutor::updateZUVOStatus()"));
    bool ok = false;
    const HIntentList records = inventory.getHIntentList(name("ComponentInventory"), ok);
    if (records.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Component inventory is empty"));
        return;
    }
    const QString package = m_metadata->getString(NS_ZUVO, name("ZUVOCompName"));
    HIntentList updated;
    for (const HSharedPtr& record : records) {
        // An empty name is in every file name: it names no entry.
        if (!package.isEmpty() && member(record, "ComponentFileName").contains(package)) {
            if (success) {
                const QString installed = member(record, "InstalledVersion");
                // The old version must be saved before InstalledVersion is overwritten: with 1.2
                // installed and 1.3 in the baseline, the record ends with 1.2 as previous and 1.3
                // as installed. An empty old version becomes NotInstalled.
                record->setString(name("PreviousInstalledVersion"),
                                  installed.isEmpty() ? QStringLiteral("NotInstalled") : installed);
                record->setString(name("InstalledVersion"), member(record, "VersionInBaseline"));
                record->setString(name("DeploymentResult"), QStringLiteral("Success"));
            } else {
                record->setString(name("InstalledVersion"), QString());
                record->setString(name("DeploymentResult"), QStringLiteral("Failed"));
            }
        }
        // Records that do not match are kept too, in their old order, because the list set below
        // is built from this one alone.
        updated << record;
    }
    inventory.setHIntentList(name("ComponentInventory"), updated, true);
}
