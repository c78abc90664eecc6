/*
 * Brings the agent up as a host service. The run first probes the controller, then lets the stored
 * request state refuse it, then installs the service, starts it or leaves it alone according to
 * the Mode and the two constructor flags. The probe's result is kept in a member that the
 * permission check reads, so execute has to set it before it asks. With the controller out of
 * reach, neither the state nor the Mode is read and the service counts as wanted.
 */
#include "registercommandexecutor.h"

#include "clock.h"
#include "global.h"
#include "logger.h"
#include "metadatainterface.h"
#include "startcommandexecutor.h"

#include <QDir>
#include <stdexcept>

namespace
{
constexpr int kRefused = 15;
constexpr int kAuditType = 7;
constexpr int kInstallWaitMs = 5000;
} // namespace

CRegisterCommandExecutor::CRegisterCommandExecutor(bool serviceMode, bool quiet,
                                                   CWZToolsServiceManagerSharedPtr serviceManager,
                                                   CommandExecutorPtr startExecutor,
                                                   const QString& applicationFilePath,
                                                   MetadataInterface* metadata, bool skipModeCheck,
                                                   bool installOnly)
    : CCommandExecutor(serviceMode, quiet, metadata), m_serviceManager(serviceManager),
      m_startExecutor(startExecutor), m_applicationFilePath(applicationFilePath),
      m_skipModeCheck(skipModeCheck), m_installOnly(installOnly)
{
    // Checked here because execute dereferences the manager without a test; a missing start
    // executor is accepted and shows up later as result 1.
    if (!m_serviceManager) {
        m_startExecutor.reset();
        throw std::runtime_error("Uninitialized pointer of type CWZToolsServiceManagerSharedPtr");
    }
}

CRegisterCommandExecutor::~CRegisterCommandExecutor() = default;

bool CRegisterCommandExecutor::isAllowedState(const QString& requestStatus, bool isSelfUpdate)
{
    const auto is = [&](const char* word) {
        return requestStatus.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    };
    // Must come before the general rule, which refuses "Installing" for its ending. A self-update
    // may register the agent again while its own deploy is still in that state.
    if (isSelfUpdate && is("Installing"))
        return true;
    // "Pending" ends in "ing" too but is allowed, so it needs its own test ahead of the suffix
    // rule.
    if (is("Pending"))
        return true;
    // States that end in "ing" count as work in progress: "Staging" is refused, while "Staged",
    // "StageFailed" and an empty state pass.
    return !requestStatus.endsWith(QLatin1String("ing"), Qt::CaseInsensitive);
}

bool CRegisterCommandExecutor::isAutomaticMode(const QString& mode)
{
    return mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
}

bool CRegisterCommandExecutor::isCommandAllowed()
{
    // Without a reachable controller the stored state is not looked at.
    if (!m_isVexaAccessible)
        return true;
    const QString status =
        m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    const bool selfUpdate =
        m_metadata->getBool(QStringLiteral("WZZUVO"), QStringLiteral("IsSelfUpdate"));
    if (isAllowedState(status, selfUpdate))
        return true;
    printMessage(
        QStringLiteral("Current deploy status is %1. Register command is not allowed").arg(status));
    return false;
}

int CRegisterCommandExecutor::execute()
{
    // This has to precede isCommandAllowed: the member starts as false, and with false the check
    // returns true without reading the state.
    m_isVexaAccessible = m_metadata->checkMinimumFirmware() == 0;
    if (!isCommandAllowed())
        return kRefused;
    ZUVO_LOG_INFO(QStringLiteral("Vexa Accessibility = %1").arg(m_isVexaAccessible ? 1 : 0));

    QString mode;
    if (m_isVexaAccessible)
        mode = m_metadata->getString(QStringLiteral("WZZUVO"), QStringLiteral("Mode"));

    int result = 0;
    // Callers rely on 0 here: on demand the service is simply not wanted.
    const bool serviceWanted = m_skipModeCheck || !m_isVexaAccessible || isAutomaticMode(mode);
    if (serviceWanted) {
        bool start = false;
        const int status = m_serviceManager->isServiceRequestPending();
        if (status == CWZToolsServiceManager::ServiceRunning ||
            status == CWZToolsServiceManager::ServiceNotRunning) {
            // Result stays 0 here, so with install-only set an already registered service is
            // reported as a success and is not started.
            printMessage(QStringLiteral("Service already registered"));
            start = !m_installOnly;
        } else {
            result = m_serviceManager->installService(m_applicationFilePath);
            // The wait follows a failed installation as well; only the start below depends on the
            // result.
            CClock::sleepWithEventsMs(kInstallWaitMs);
            ZUVO_LOG_INFO(QStringLiteral("installService status is = %1").arg(result));
            start = !m_installOnly && result == 0;
        }
        if (start) {
            // The start's result replaces the installation's, which was 0 on this path.
            result = m_startExecutor ? m_startExecutor->execute() : 1;
            ZUVO_LOG_INFO(QStringLiteral("start command retCode is = %1").arg(result));
        }
    }

    if (result != 0) {
        printMessage(QStringLiteral("Registration failed"), true, true, Error, kAuditType);
        CStartCommandExecutor::auditServiceChange(
            QStringLiteral("ZUVO service registration failed"));
    } else {
        printMessage(QStringLiteral("Registration successful"), true, true, Information,
                     kAuditType);
        CStartCommandExecutor::auditServiceChange(
            QStringLiteral("ZUVO service is registered successfully"));
    }

    if (m_isVexaAccessible) {
        // Not reported: the staging step checks the directory again before it uses it.
        const QString staging =
            m_metadata->getString(QStringLiteral("WZZUVO"), QStringLiteral("StagingDirectory"));
        // An empty setting is skipped because QDir takes an empty path as the working directory.
        if (!staging.isEmpty() && !QDir(staging).exists())
            CGlobal::makePath(QDir(staging), staging);
    }
    return result;
}
