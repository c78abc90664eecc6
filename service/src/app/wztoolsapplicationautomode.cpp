// One automode step of the service: log renewal, component-log trim, recovery of an interrupted
// initialisation, provider migration, service state, the pull of the controller's pages, the
// repair of a request left "Staging" or "Installing" and what the decided update mode asks for.
#include "wztoolsapplication.h"

#include "command.h"
#include "commandexecutorfactory.h"
#include "global.h"
#include "logger.h"

#include <QFileInfo>
#include <exception>

namespace
{

const QString kComponentLog = QStringLiteral("/var/dlv/Component.log");
const QString kRecoveryFile = QStringLiteral("/usr/local/zuvo/zuvo_recovery.dat");
constexpr qint64 kComponentLogLimit = 1048575;
const QString kAdministrator = QStringLiteral("OS Administrator");

// Update-mode codes of the decision.
enum UpdateMode : int {
    // The values are compared with the result of metadata.checkUpdateMode(), so they must stay
    // equal to the codes it returns.
    Undetermined = 1,
    NoUpdateRequested = 84,
    LegacyRequest = 85,
    QueuedPending = 86,
    QueuedRebootRequired = 87,
    QueuedInProgress = 88,
    QueuedCompleted = 89,
};

bool same(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The audit entry needs the global logger and is left out while there is none.
void logAndAudit(const QString& text)
{
    ZUVO_LOG_INFO(text);
    if (g_logger)
        g_logger->auditLog(text, 0, QString(), false, 3, 1);
}

} // namespace

// Runs the parts of a step in a fixed order: housekeeping, recovery, migration, pull, repair,
// decision, action. A failed initialisation recovery skips everything from the migration on, but
// the audit log is still flushed. An exception leaves the step at once, without that flush.
void CWZTOOLSApplication::runAutomodeStep()
{
    // Starting the logger again rotates a full log file.
    CGlobal::deleteGlobalLogger();
    CGlobal::initGlobalLogger(QStringLiteral("zuvoservice"));

    const QFileInfo componentLog(kComponentLog);
    // The file is removed whole, not shortened. The limit is one byte below 1 MiB, so a file of
    // exactly 1048576 bytes already goes.
    if (componentLog.exists() && componentLog.size() > kComponentLogLimit)
        QFile::remove(kComponentLog);

    bool proceed = true;
    // While this file exists, each step comes back here. If another command is doing the
    // initialisation, the step leaves it alone; otherwise it tries the recovery itself and goes on
    // in the same step when that returns 0.
    if (QFileInfo::exists(kRecoveryFile)) {
        if (CGlobal::isUpgradeInProgress()) {
            ZUVO_LOG_INFO(
                QStringLiteral("ZUVO initialization is being done by an onDemand command"));
            proceed = false;
        } else if (recoverInitialisation() != 0) {
            proceed = false;
        }
    }

    if (proceed) {
        // The result is not tested, since 1 also stands for the ordinary case that nothing was
        // migrated.
        migrateProvider(true);

        // Read after the migration, so that a Mode changed by it already counts in this step.
        const QString mode = metadata.getString(NS_ZUVO, QStringLiteral("Mode"));
        // "Disabled" is only the state that gets recorded: the step still goes on to the pull, the
        // repair and the update decision.
        setServiceState(same(mode, QStringLiteral("ondemand")) ? QStringLiteral("Disabled")
                                                               : QStringLiteral("Running"));
        if (same(metadata.getString(NS_ZUVO, QStringLiteral("OperationRequestor")), kAdministrator))
            metadata.updateStagingPathValidity();

        metadata.syncFromKVR(true, true, true, true);
        // After the pull: the controller's copy of the request state is the one repaired.
        m_requestRecovery.step();

        // Decided after the pull and the repair, so that the code rests on the request state they
        // leave behind.
        const int code = metadata.checkUpdateMode();
        logAndAudit(QStringLiteral("Mode of update is detected as %1.").arg(code));
        if (m_tarponMode)
            metadata.readVZTaskSettings();
        automodeUpdateAction(code);
    }

    if (g_logger)
        g_logger->flushAuditLog();
}

// Turns the code into an action. Only 86, 87 and 88 lead to performAutoDeploy(), whose result is
// not used, so a refused deployment does not end the step. A code outside the enum does nothing.
void CWZTOOLSApplication::automodeUpdateAction(int code)
{
    switch (code) {
    case Undetermined:
        ZUVO_LOG_ERROR(QStringLiteral("Not able to determine the update mode"));
        break;
    case NoUpdateRequested:
        // With a baseline set the service does nothing either: a new baseline is taken up
        // through a pending request or an on-demand command.
        metadata.syncVZToTools(true);
        ZUVO_LOG_INFO(QStringLiteral("No action needed, firmware deployment request is empty and "
                                     "Vexa queue is empty."));
        break;
    case LegacyRequest:
        ZUVO_LOG_INFO(QStringLiteral(
            "A legacy update is initiated on a VORodu system. Skipping the request"));
        break;
    case QueuedPending:
        metadata.syncVZToTools(true);
        // The status of an administrator's request is reset before performAutoDeploy() reads
        // RequestStatus. That is no obstacle there, because the state check does not apply to this
        // requestor.
        if (same(metadata.getString(NS_ZUVO, QStringLiteral("OperationRequestor")), kAdministrator))
            metadata.resetRequestStatus();
        performAutoDeploy();
        break;
    // Both codes take the same path and, unlike a pending queue, leave the request status as it
    // is. If an upgrade is still running, performAutoDeploy() returns without starting a second
    // one.
    case QueuedRebootRequired:
    case QueuedInProgress:
        metadata.syncVZToTools(true);
        performAutoDeploy();
        break;
    case QueuedCompleted:
        metadata.syncVZToTools(true);
        ZUVO_LOG_INFO(
            QStringLiteral("No action needed, Vexa queued firmware/software update is completed."));
        metadata.setString(NS_ZUVO, QStringLiteral("LastBootUptime"), QStringLiteral("None"));
        resetRebootOptions();
        break;
    default:
        break;
    }
}

// After a finished queued update the reboot options go back to their defaults, unless the
// console chose one of the two plain ones.
void CWZTOOLSApplication::resetRebootOptions()
{
    const QString name = QStringLiteral("RebootOptions");
    // A missing property or an empty object ends the reset here, so the options are never created
    // by it.
    if (!metadata.hasProperty(NS_SETTINGS, name))
        return;
    const HSharedPtr options = metadata.getHIntent(NS_SETTINGS, name);
    if (!options)
        return;
    bool ok = false;
    const QString action = options->getString(QStringLiteral("Action"), ok);
    // Compared with exact letter case; an action in any other spelling is replaced by the
    // defaults.
    if (action == QLatin1String("IfNeeded") || action == QLatin1String("No"))
        return;
    options->setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    options->setLongLong(QStringLiteral("DelaySeconds"), 60);
    options->setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    // Three fields were changed and the others stay as they were read; the object is then stored
    // back as a whole.
    metadata.setHIntent(NS_SETTINGS, name, options);
}

// Decides whether the service may deploy by itself, testing the running upgrade first, then Mode,
// then the request. For example, "ondemand" lacks "auto" and gives 1, "autostage" gives 0 with a
// hint in the log, and "autodeploy" goes on to the request check.
int CWZTOOLSApplication::performAutoDeploy()
{
    if (CGlobal::isUpgradeInProgress())
        return 0;
    const QString mode = metadata.getString(NS_ZUVO, QStringLiteral("Mode"));
    if (!mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)) {
        ZUVO_LOG_ERROR(QStringLiteral("Mode is not auto mode, exiting"));
        return 1;
    }
    if (same(mode, QStringLiteral("autostage"))) {
        ZUVO_LOG_INFO(QStringLiteral("auto mode is %1 : nothing to be done").arg(mode));
        ZUVO_LOG_INFO(QStringLiteral(
            "Execute deploy or deployreboot command to deploy the components in the task queue or "
            "change the auto mode to autodeploy or autodeployreboot."));
        return 0;
    }
    int index = 0;
    // Request states in which a deployment may start when the requestor is not the administrator.
    QStringList accepted{QStringLiteral("Staged"), QStringLiteral("Installing"),
                         QStringLiteral("Scheduled")};
    if (same(mode, QStringLiteral("autodeploy"))) {
        index = CCommand::Deploy;
    } else if (same(mode, QStringLiteral("autodeployreboot"))) {
        index = CCommand::DeployReboot;
        // With "InstalledPendingReboot" and a requestor other than the administrator,
        // "autodeployreboot" goes on while "autodeploy" returns 1.
        accepted << QStringLiteral("InstalledPendingReboot");
    } else {
        // Reached by a Mode that contains "auto" but is none of the three known words, such as
        // "autoupdate".
        ZUVO_LOG_ERROR(QStringLiteral("Unknown Auto mode : %1").arg(mode));
        return 1;
    }

    CCommandExecutorFactory factory(&metadata, &kvrAdapter, &kvrInterface, true, m_tarponMode,
                                    false, true);
    const QString state = metadata.getString(NS_SETTINGS, QStringLiteral("RequestStatus"));
    const QString requestor = metadata.getString(NS_ZUVO, QStringLiteral("OperationRequestor"));
    // The administrator passes whatever the state is. For any other requestor the state must be in
    // the list, in any letter case, so an empty state is refused.
    if (!same(requestor, kAdministrator) && !accepted.contains(state, Qt::CaseInsensitive)) {
        ZUVO_LOG_INFO(
            QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting "
                           "deployment")
                .arg(requestor, state));
        return 1;
    }
    CommandExecutorPtr executor;
    // Both the factory's result and the pointer are tested, so execute() is not called on an empty
    // executor.
    if (!factory.create(index, HIntentList(), executor, false) || !executor)
        return 1;
    ZUVO_LOG_INFO(QStringLiteral("Performing deployment\n"));
    return executor->execute();
}

// Called by the step when the recovery file exists; a result other than 0 makes the step skip its
// remaining work. Exceptions are not caught here and reach the tick.
int CWZTOOLSApplication::recoverInitialisation()
{
    ZUVO_LOG_INFO(QStringLiteral("In CWZTOOLSApplication::recoverInitialisation()"));
    CCommandExecutorFactory factory(&metadata, &kvrAdapter, &kvrInterface, true, m_tarponMode,
                                    false, false);
    CommandExecutorPtr executor;
    if (!factory.create(CCommand::DeployFinish, HIntentList(), executor, false) || !executor)
        return 1;
    ZUVO_LOG_INFO(QStringLiteral("Performing recovery of initialisation"));
    return executor->execute();
}

// m_requestRecovery calls this through the lambda given to it in the constructor. Exceptions
// derived from std::exception are logged and become the result 1, so the step can still go on to
// checkUpdateMode().
int CWZTOOLSApplication::recoverInterruptedRequest()
{
    // A failure here must not cost the step its update action.
    try {
        CCommandExecutorFactory factory(&metadata, &kvrAdapter, &kvrInterface, true, m_tarponMode,
                                        false, false);
        CommandExecutorPtr executor;
        if (!factory.create(CCommand::Recovery, HIntentList(), executor, false) || !executor)
            return 1;
        return executor->execute();
    } catch (const std::exception& e) {
        ZUVO_LOG_ERROR(QStringLiteral("Recovery of an interrupted request failed: %1")
                           .arg(QString::fromUtf8(e.what())));
    }
    return 1;
}
