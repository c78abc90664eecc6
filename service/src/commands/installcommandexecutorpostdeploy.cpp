// After the update manager's deploy run: the results into the system inventory, the request
// state by the deploy-result code, the results file, and the verify or reboot that follows.
#include "installcommandexecutor.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "installrules.h"
#include "kvrinterface.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "report.h"
#include "stopsignals.h"
#include "wzkormadapter.h"
#include "wztoolssysteminventoryns.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace
{
// Turns the end of an update manager run into stored results, a request state and a return value.
// postDeploy drives it: it restores the configuration backup, has updateDeployResults take the
// report into the system inventory, and lets the returned code choose between pending reboot,
// activation and failure. The steps share one message string, which show() prints and empties in
// between. Order matters, since updateActivationResults reads back the inventory that
// updateDeployResults stored. In an offline environment each path ends with a wait, so that a
// client can read the inventory.
const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");
const char kOfflineActivated[] =
    "Deploy finished, putting the F/W deployment status to ACTIVATED since Mode is Offline";

QString name(const char* property)
{
    return QLatin1String(property);
}

// Prints a step's line for the user, then empties it.
void show(CCommandExecutor* reporter, QString& message)
{
    // The text of inventoryNotPublished() serves as a marker: it goes through
    // tellInventoryNotPublished() instead of being printed as an ordinary line. An empty message
    // prints nothing, which is how a step says that it has nothing to report.
    if (message == CCommandExecutor::inventoryNotPublished())
        reporter->tellInventoryNotPublished();
    else if (!message.isEmpty())
        reporter->printMessage(message, true, true, CCommandExecutor::Information, 0);
    // The caller hands the same string to the next step, so a line left in it would be printed
    // again if that step sets none.
    message.clear();
}
} // namespace

QString CInstallCommandExecutor::resultsFilePath()
{
    return ZUVO_TEMP_DIR + QStringLiteral("/logs/") + kResultsFileName;
}

// The result is the error of a failed write of the final state, or else what the reboot, the
// verification or the failure report gives. The backup, the run end and the three executors may be
// null and are tested before use; the reporter, the metadata and the KVR interface are used
// without a test.
int CInstallCommandExecutor::postDeploy(CCommandExecutor* reporter, MetadataInterface* metadata,
                                        CKVRAdapter* kvrAdapter, CKVRInterface* kvrInterface,
                                        bool offlineEnvironment, bool serviceMode,
                                        bool deployWithReboot, CommandExecutorPtr registerExecutor,
                                        CommandExecutorPtr rebootExecutor,
                                        CommandExecutorPtr verifyExecutor,
                                        const QSharedPointer<CConfigurationBackup>& backup,
                                        const CGlobal::KormRunEnd* runEnd)
{
    // The restore comes first, so that the settings used further down, such as StagingDirectory
    // and Mode, are read after it.
    if (backup)
        backup->restoreInstallingBackup(serviceMode, metadata, kvrAdapter, kvrInterface,
                                        offlineEnvironment);

    // Online this does nothing, which is why the early return after a failed
    // InstalledPendingReboot write can leave the call out.
    auto wait = [&] {
        if (offlineEnvironment)
            waitForInventoryRead(kvrInterface);
    };

    const QString stagingDir = metadata->getString(NS_ZUVO, name("StagingDirectory"));
    QString message;
    QStringList failed;
    // The code decides the path taken below, while the failed component names are used only where
    // the deploy is recorded as failed.
    const int code = updateDeployResults(stagingDir, offlineEnvironment, metadata, message, failed);
    show(reporter, message);

    // A report written before the run was cut short is no outcome of the whole run.
    if (runEnd && runEnd->kind != CGlobal::KormRunEnd::Itself &&
        (runEnd->kind != CGlobal::KormRunEnd::NotStarted || runEnd->signal != 0)) {
        // NotStarted leads here only together with a signal; with signal 0 it falls through and is
        // judged by the code below. The report has still been evaluated above, but in this branch
        // its code can no longer lead to Activated or to a reboot.
        const bool newLayout = CWZKORMAdapter::isWZKORMBuild800OrLater(stagingDir);
        int result = 0;
        if (runEnd->kind == CGlobal::KormRunEnd::TimeLimit)
            result = reportUpdateManagerTimeout(reporter, newLayout);
        else if (runEnd->kind == CGlobal::KormRunEnd::NotStarted)
            result = stoppedBeforeRun(reporter, newLayout);
        else
            result = setDeployFailed(
                reporter, newLayout, code, failed,
                QStringLiteral("KORM was ended by signal %1; it did not run to its end")
                    .arg(runEnd->signal));
        wait();
        return result;
    }

    // Offline, the activation results are written at once and the state goes straight to
    // Activated. Online, the state becomes InstalledPendingReboot and activation is left for
    // later. Both ways save the boot time before a reboot can start.
    if (code == CWZKORMAdapter::RunSuccessRebootRequired) {
        int write = 0;
        if (offlineEnvironment) {
            ZUVO_LOG_INFO(QLatin1String(kOfflineActivated));
            updateActivationResults(stagingDir, metadata, message);
            show(reporter, message);
            saveLastBootUptime(metadata);
            write = reporter->setStateAndMessage(QStringLiteral("Activated"), Success);
            if (write != 0) {
                wait();
                return write;
            }
        } else {
            saveLastBootUptime(metadata);
            const QString allowed =
                metadata->getString(NS_SETTINGS, name("UpdateSubOperationAllowed"));
            const QString mode = metadata->getString(NS_ZUVO, name("Mode"));
            // The message stored with the pending state depends on the mode and on
            // UpdateSubOperationAllowed, so the rules are asked before the state is written.
            const int id = CInstallRules::pendingRebootMessageId(mode, allowed);
            if (id == HigherZUVOModeIsNeeded)
                ZUVO_LOG_INFO(QStringLiteral("Higher ZUVO mode is needed to perform reboot"));
            write = reporter->setStateAndMessage(QStringLiteral("InstalledPendingReboot"), id);
            if (write != 0)
                return write;
        }
        reporter->printMessage(QStringLiteral("Deployment successful"), true, true,
                               CCommandExecutor::Information, 0);
        reporter->printMessage(QStringLiteral("Reboot required"), true, true,
                               CCommandExecutor::Information, 0);
        // The results are written before the reboot below, as nothing after that call can be
        // relied on to run.
        printDeployResults(metadata, message);
        show(reporter, message);
        registerForAutoVerify(metadata, message, registerExecutor, kvrInterface);
        show(reporter, message);
        // Registering for auto verification does not affect the result: from here on only a stop
        // signal or the reboot executor can change it from Success.
        int result = Success;
        // The signal matters only where a reboot was due. Without deployWithReboot or without a
        // reboot executor there is nothing to hold back, and the result stays Success.
        if (deployWithReboot && rebootExecutor && CStopSignals::signal() != 0) {
            // The operator stopped the command after the update manager had ended.
            reporter->printMessage(QStringLiteral("The reboot was not started: the deploy was "
                                                  "stopped by %1")
                                       .arg(CStopSignals::signalText(CStopSignals::signal())),
                                   true, true, CCommandExecutor::Error, 0);
            result = 1;
        } else if (deployWithReboot && rebootExecutor) {
            result = rebootExecutor->execute();
        }
        wait();
        return result;
    }

    // RunUpToDate is handled as a success, so a run that found everything current goes through the
    // same activation steps.
    if (code == CWZKORMAdapter::RunSuccess || code == CWZKORMAdapter::RunUpToDate) {
        if (offlineEnvironment) {
            ZUVO_LOG_INFO(QLatin1String(kOfflineActivated));
            updateActivationResults(stagingDir, metadata, message);
            show(reporter, message);
            const int write = reporter->setStateAndMessage(QStringLiteral("Activated"), Success);
            wait();
            return write;
        }
        // Activating is an intermediate state online: the verification below replaces it with
        // Activated or ActivateFailed.
        reporter->setStateAndMessage(QStringLiteral("Activating"), Success);
        ZUVO_LOG_INFO(QStringLiteral("reboot not required"));
        ZUVO_LOG_INFO(QStringLiteral("verifying before moving the state to activated"));
        reporter->printMessage(QStringLiteral("Deployment successful"), true, true,
                               CCommandExecutor::Information, 0);
        printDeployResults(metadata, message);
        show(reporter, message);
        // A missing verify executor counts as a failed verification, so an unverified deploy does
        // not reach Activated.
        const int verified = verifyExecutor ? verifyExecutor->execute() : 1;
        if (verified == Success) {
            const int write = reporter->setStateAndMessage(QStringLiteral("Activated"), Success);
            return write != 0 ? write : int(Success);
        }
        // The verifier's own code is stored with the state, while the caller gets ActivationFailed
        // whatever that code was, or the write error if the state could not be stored.
        const int write = reporter->setStateAndMessage(QStringLiteral("ActivateFailed"), verified);
        return write != 0 ? write : int(ActivationFailed);
    }

    // All remaining codes end here, among them RunFailed, which updateDeployResults also returns
    // for a report older than the deploy.
    const bool newLayout = CWZKORMAdapter::isWZKORMBuild800OrLater(stagingDir);
    ZUVO_LOG_INFO(QStringLiteral("Failed Components are ") + failed.join(QLatin1Char(',')));
    const int result = setDeployFailed(reporter, newLayout, code, failed);
    wait();
    return result;
}

// Fills a local copy of the system inventory from the report, adds the deploy's timing and writes
// the copy back. The returned code is the adapter's, or RunFailed for a stale report. Trouble with
// publishing the inventory goes only into the message and does not change the code.
int CInstallCommandExecutor::updateDeployResults(const QString& stagingDir, bool offlineEnvironment,
                                                 MetadataInterface* metadata, QString& message,
                                                 QStringList& failedComponents)
{
    const bool newLayout = CWZKORMAdapter::isWZKORMBuild800OrLater(stagingDir);
    CWZKORMAdapter adapter(stagingDir, stagingDir, *metadata, offlineEnvironment, newLayout);

    CWZToolsSystemInventoryNS inventory;
    // A failed read does not stop the work: the report is still evaluated for its code, but
    // nothing is written back, since that would replace the stored inventory with an incomplete
    // one.
    const bool read = metadata->getSystemInventory(inventory) == 0;

    bool ok = false;
    // The stored text carries no time zone and is parsed as local time, so the end time is
    // converted to local time before it is stored in the same format.
    const QDateTime start =
        QDateTime::fromString(inventory.getString(name("DeployStartTime"), ok), kTimeFormat);
    const QDateTime end = CClock::nowUtc().toLocalTime();
    // Whole seconds with the rest dropped: a start at 12:00:00 and an end at 12:01:30.700 give
    // 90700 / 1000 = 90. A missing or unreadable start gives 0.
    const qint64 seconds = start.isValid() ? start.msecsTo(end) / 1000 : 0;
    inventory.setLongLong(name("TotalDeployTimeInSecs"), seconds);
    inventory.setString(name("DeployEndTime"), end.toString(kTimeFormat));
    ZUVO_LOG_INFO(QStringLiteral("Deploy End time - %1").arg(end.toString(kTimeFormat)));
    ZUVO_LOG(CLogger::Info, QStringLiteral("Total Deploy time - %1").arg(seconds), 7);

    // A report from before this deploy (left by an earlier one the self-update cut short) is
    // not this deploy's outcome.
    const QFileInfo report(CWZKORMAdapter::getInstallDetailsPath(newLayout));
    // This value stands unless the adapter supplies another, so a skipped report makes the deploy
    // count as failed.
    int code = CWZKORMAdapter::RunFailed;
    // Both times are compared in whole seconds because the stored start has nothing finer: with a
    // start at 12:00:00, a report written at 12:00:00.400 is still read, one from 11:59:59 is not.
    // Without a valid start the age cannot be judged, and the adapter reads the report. It is also
    // called when the report is missing.
    if (report.exists() && start.isValid() &&
        report.lastModified().toSecsSinceEpoch() < start.toSecsSinceEpoch()) {
        ZUVO_LOG_INFO(QStringLiteral("The report %1 is older than this deploy; not read\n")
                          .arg(report.filePath()));
    } else {
        code = adapter.updateDeployResults(inventory);
    }
    ZUVO_LOG_INFO(QStringLiteral("Return code from KORM %1\n").arg(code));

    // The member only carries the names from the adapter to this method. It is taken out before
    // the write below, so that it does not end up in the stored inventory.
    if (inventory.hasMember(name("FailedComponents"))) {
        failedComponents = inventory.getStringList(name("FailedComponents"), ok);
        inventory.removeMember(name("FailedComponents"));
    }

    if (read) {
        // On RunFailed the whole copy is dropped, the timing included, and the stored inventory
        // stays as it was.
        if (code == CWZKORMAdapter::RunFailed) {
            message = QStringLiteral("Failed to update deploy results");
            ZUVO_LOG_ERROR(
                QStringLiteral("Failed to update the System Inventory name space after deploy\n"));
        } else if (metadata->setSystemInventory(inventory) != 0) {
            message = inventoryNotPublished();
            ZUVO_LOG_ERROR(QStringLiteral(
                "Failed to update the deployment result in System Inventory namespace\n"));
        }
    }
    if (g_logger)
        g_logger->flushAuditLog();
    return code;
}

// Works on an inventory read afresh, so the deploy results must have been stored before.
// postDeploy looks at the message and not at the return value.
int CInstallCommandExecutor::updateActivationResults(const QString& stagingDir,
                                                     MetadataInterface* metadata, QString& message)
{
    CWZKORMAdapter adapter(stagingDir, stagingDir, *metadata, false, false);
    CWZToolsSystemInventoryNS inventory;
    if (metadata->getSystemInventory(inventory) != 0) {
        message = QStringLiteral("Failed to update activation results");
        ZUVO_LOG_ERROR(QStringLiteral("Failed to read the System Inventory name space\n"));
        return 1;
    }
    int result = adapter.updateActivationResults(inventory, false);
    if (result == 0) {
        result = metadata->setSystemInventory(inventory);
        if (result != 0) {
            message = inventoryNotPublished();
            ZUVO_LOG_ERROR(QStringLiteral(
                "Failed to update the System Inventory name space after activation\n"));
        }
    }
    return result;
}

// Has to run before a reboot is started, so that the saved value is the boot time of the system
// the deploy ran on.
void CInstallCommandExecutor::saveLastBootUptime(MetadataInterface* metadata)
{
    QDateTime boot;
    CGlobal::getHostBootTime(boot);
    const QString text = boot.toString(kTimeFormat);
    ZUVO_LOG_INFO(QStringLiteral("Last boot uptime detected as %1. Saving it in KVR\n").arg(text));
    metadata->setString(NS_ZUVO, name("LastBootUptime"), text);
}

void CInstallCommandExecutor::printDeployResults(MetadataInterface* metadata, QString& message)
{
    const QString path = resultsFilePath();
    // mkpath creates missing parent directories too and succeeds if the directory is already
    // there.
    QDir().mkpath(QFileInfo(path).path());
    {
        // The inner block ends the report object's life before the file is looked for below.
        CReport report(metadata, path, true);
        report.printStatus(false);
    }
    // The path is named only if the file is there, so the user is not sent to a file that could
    // not be written.
    message =
        QFileInfo::exists(path)
            ? QStringLiteral("For more details use zuvo -status command or review %1").arg(path)
            : QStringLiteral("For more details use zuvo -status command");
}

// If the rules say no, the message stays as the caller passed it, which is empty. Otherwise it is
// set before the executor runs and remains even if the registration fails; only a success is
// logged.
void CInstallCommandExecutor::registerForAutoVerify(MetadataInterface* metadata, QString& message,
                                                    CommandExecutorPtr registerExecutor,
                                                    CKVRInterface* kvrInterface)
{
    QString etag;
    const QString verify = kvrInterface->getString(NS_ZUVO, name("Verify"), etag);
    ZUVO_LOG_INFO(QStringLiteral("auto verify is :%1 \n").arg(verify));
    const QString mode = metadata->getString(NS_ZUVO, name("Mode"));
    // The state is taken from the metadata at this moment, so the call belongs after the state
    // change it should take into account.
    const QString state = metadata->getString(NS_SETTINGS, name("RequestStatus"));
    ZUVO_LOG_INFO(QStringLiteral("status is :%1 \n").arg(state));
    if (!CInstallRules::registersForAutoVerify(mode, verify, state))
        return;
    message = QStringLiteral("Registering ZUVO service for autoVerification");
    if (registerExecutor && registerExecutor->execute() == 0)
        ZUVO_LOG_INFO(QStringLiteral("Successfully installed the service"));
}

void CInstallCommandExecutor::waitForInventoryRead(CKVRInterface* kvrInterface)
{
    QString etag;
    int seconds = kvrInterface->getInt(NS_SETTINGS, name("WaitTimeInSeconds"), etag);
    // The console's value: no wait for it outlasts the update manager's own deploy limit.
    constexpr int kCapSeconds = CWZKORMAdapter::kDeployLimitMs / 1000;
    // Only values above the cap are changed. Zero or a negative value passes through and means no
    // wait at all.
    if (seconds > kCapSeconds) {
        ZUVO_LOG_INFO(QStringLiteral("WaitTimeInSeconds %1 is above the deploy limit; waiting %2 "
                                     "seconds")
                          .arg(seconds)
                          .arg(kCapSeconds));
        seconds = kCapSeconds;
    }
    ZUVO_LOG_INFO(
        QStringLiteral("Waiting for %1 seconds for the client to read system inventory results")
            .arg(seconds));
    // The cap keeps seconds * 1000 at or below kDeployLimitMs. sleepMs returns false when a stop
    // signal ended the sleep; the caller then simply returns its result sooner.
    if (seconds > 0 && !CStopSignals::sleepMs(seconds * 1000))
        ZUVO_LOG_INFO(QStringLiteral("The wait was cut short by %1")
                          .arg(CStopSignals::signalText(CStopSignals::signal())));
}
