// What the on-demand runner does around a command besides parsing and running it: the
// migration of an offline agent started without arguments, the recovery check and the
// preparation of the controller state before the command, and the mini image's offline mark
// after it.
#include "wztoolsapplication.h"

#include "command.h"
#include "commandexecutorfactory.h"
#include "global.h"
#include "interruptedrequestrecovery.h"
#include "logger.h"
#include "requestgatelock.h"

#include <QFileInfo>

namespace
{

const QString kRecoveryFile = QStringLiteral("/usr/local/zuvo/zuvo_recovery.dat");
const QString kAdministrator = QStringLiteral("OS Administrator");
// The runner's own result for a request it does not run.
constexpr int kNotRun = 28;

bool same(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isDeployWord(int index)
{
    return index == CCommand::Stage || index == CCommand::Deploy || index == CCommand::DeployReboot;
}

void printAndLog(const QString& text)
{
    CGlobal::printToConsole(text, true);
    ZUVO_LOG_INFO(text);
}

} // namespace

void CWZTOOLSApplication::migrateOnStoredOnDemandStart(const QStringList& arguments)
{
    if (!arguments.contains(QStringLiteral("/svc"), Qt::CaseInsensitive) || m_tarponMode)
        return;
    if (same(metadata.getOperationMode(), QStringLiteral("Offline")))
        migrateProvider(false);
}

bool CWZTOOLSApplication::prepareCommand(int index, const QStringList& arguments, int& result)
{
    switch (preparationOf(index, arguments)) {
    case Preparation::None:
        return true;
    case Preparation::RecoveryCheck:
        return checkRecovery(result);
    case Preparation::Full:
        break;
    }
    return checkRecovery(result) && prepareControllerState(index, result);
}

bool CWZTOOLSApplication::checkRecovery(int& result)
{
    if (!QFileInfo::exists(kRecoveryFile))
        return true;
    if (CGlobal::isServiceRunning()) {
        CGlobal::printToConsole(
            QStringLiteral("ZUVO initialization is in progress, please retry the command later."),
            true);
        result = 1;
        return false;
    }
    if (recoverInitialisation() != 0) {
        result = 1;
        return false;
    }
    return true;
}

bool CWZTOOLSApplication::prepareControllerState(int index, int& result)
{
    // A deploy in progress owns its settings backup: its own restore after the update manager
    // consumes it, and a command run beside it must not take that away. The stored request
    // state does not tell: a killed deploy leaves "Installing" for good, and its backup with it.
    // Only a live update manager or another on-demand agent can still be that deploy. The
    // process list is read only when there is a backup to keep.
    const bool deploying =
        installingBackupExists() &&
        (CGlobal::isUpdateManagerAlive() || CInterruptedRequestRecovery::onDemandProcessAlive());
    if (!deploying)
        restoreInstallingBackup(false, &metadata, &kvrAdapter, &kvrInterface, m_tarponMode);
    migrateProvider(false);
    metadata.syncFromKVR(true, true, true, true);

    if (m_supportedPlatform && !m_tarponMode && !m_miniIsoMode) {
        const QString mode = metadata.getString(NS_ZUVO, QStringLiteral("Mode"));
        const QString state = metadata.getString(NS_ZUVO, QStringLiteral("ServiceState"));
        ZUVO_LOG_INFO(
            QStringLiteral("current Mode is %1 current ServiceState  is %2 \n").arg(mode, state));
        // An automatic Mode with the service disabled goes back to automatic staging, except
        // for the commands that change the Mode or the service themselves.
        if (mode.contains(QLatin1String("auto"), Qt::CaseInsensitive) &&
            same(state, QStringLiteral("Disabled")) && index != CCommand::Set &&
            index != CCommand::Stop && index != CCommand::Start)
            createSetModeCommand(&metadata, &kvrAdapter, &kvrInterface, m_tarponMode, false);
    }

    printSystemDetails();

    bool run = true;
    const int code = metadata.checkUpdateMode();
    ZUVO_LOG_INFO(QStringLiteral("Mode of update is detected as %1.").arg(code));
    switch (code) {
    case 86:
    case 87:
    case 88: {
        metadata.syncVZToTools(true);
        const QString requestor = metadata.getString(NS_ZUVO, QStringLiteral("OperationRequestor"));
        if (code == 86 && same(requestor, kAdministrator))
            metadata.resetRequestStatus();
        break;
    }
    case 89:
        metadata.syncVZToTools(true);
        break;
    case 85:
        if (isDeployWord(index)) {
            ZUVO_LOG_INFO(QStringLiteral(
                "A legacy update is initiated on a VORodu system. Skipping the request"));
            CGlobal::printToConsole(QStringLiteral("Firmware update request is not supported"),
                                    true);
            result = kNotRun;
            run = false;
        } else {
            metadata.syncVZToTools(false);
        }
        break;
    case 84: {
        // No queued update: the deploy words have nothing to work on unless a baseline is set,
        // which they stage or deploy.
        const QString baseline = metadata.getString(NS_SETTINGS, QStringLiteral("UriBaseline"));
        const bool noBaseline =
            baseline.trimmed().isEmpty() || same(baseline.trimmed(), QStringLiteral("None"));
        if (isDeployWord(index) && noBaseline) {
            printAndLog(QStringLiteral("No action needed, firmware deployment request and Vexa "
                                       "task queue both are empty."));
            result = kNotRun;
            run = false;
        } else {
            metadata.syncVZToTools(true);
        }
        break;
    }
    default:
        break;
    }

    if (m_tarponMode)
        metadata.readVZTaskSettings();
    if (run && isDeployWord(index))
        recoverBeforeDeployWord();
    return run;
}

void CWZTOOLSApplication::recoverBeforeDeployWord()
{
    // With no service (Mode "ondemand") nothing else repairs a request a killed stage or deploy
    // left: the next stage or deploy takes the service's look, under the request gate, when no
    // other on-demand run may still be working on it.
    if (!same(metadata.getString(NS_ZUVO, QStringLiteral("Mode")), QStringLiteral("ondemand")))
        return;
    const QString state = metadata.getString(NS_SETTINGS, QStringLiteral("RequestStatus"));
    if (!same(state, QStringLiteral("Staging")) && !same(state, QStringLiteral("Installing")))
        return;
    CRequestGateLock gate;
    if (!gate.held() || CInterruptedRequestRecovery::onDemandProcessAlive())
        return;
    CCommandExecutorFactory factory(&metadata, &kvrAdapter, &kvrInterface, false, m_tarponMode,
                                    false, false);
    CommandExecutorPtr executor;
    if (!factory.create(CCommand::Recovery, HIntentList(), executor, false) || !executor)
        return;
    ZUVO_LOG_INFO(QStringLiteral("Recovery of an interrupted request returned %1\n")
                      .arg(executor->execute()));
}

void CWZTOOLSApplication::finishMiniImageCommand(int index)
{
    if (!m_miniIsoMode || index == CCommand::Deregister)
        return;
    ZUVO_LOG(
        CLogger::Info,
        QStringLiteral("Setting operation mode to offline after command completion in MINI ISO"),
        7);
    metadata.setString(NS_SETTINGS, QStringLiteral("OperationMode"), QStringLiteral("Offline"));
}
