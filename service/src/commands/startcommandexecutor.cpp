/*
 * Starts the agent's service and reports the state found after a wait. execute first asks the
 * adapter whether the controller's firmware passes; only then do the deploy status and the mode
 * get a say, since the result is kept in a member that isCommandAllowed reads. It then queries the
 * service manager, requests a start if the service is not running, waits and queries again. That
 * second answer decides the exit code, the console text and the audit record.
 */
#include "startcommandexecutor.h"

#include "clock.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "metadatainterface.h"

#include <stdexcept>

namespace
{
constexpr int kRequestWaitMs = 20000;
constexpr int kEventSliceMs = 100;
constexpr int kAuditType = 7;
} // namespace

CStartCommandExecutor::CStartCommandExecutor(bool serviceMode, bool quiet,
                                             CWZToolsServiceManagerSharedPtr manager,
                                             MetadataInterface* metadata, CKVRAdapter* adapter,
                                             bool inProgressOverride)
    : CCommandExecutor(serviceMode, quiet, metadata), m_manager(manager), m_adapter(adapter),
      m_inProgressOverride(inProgressOverride)
{
    // execute uses the manager without a null check, so a missing one is refused at construction.
    if (!m_manager) {
        m_manager.reset();
        throw std::runtime_error("Uninitialized pointer of type CWZToolsServiceManagerSharedPtr");
    }
}

CStartCommandExecutor::~CStartCommandExecutor() = default;

// Goes by the suffix, so any other state ending in "ing" also counts as in progress. Pending and
// Activating share that ending and have to be excluded by name.
bool CStartCommandExecutor::isInProgressState(const QString& requestStatus)
{
    return requestStatus.endsWith(QLatin1String("ing"), Qt::CaseInsensitive) &&
           requestStatus.compare(QLatin1String("Pending"), Qt::CaseInsensitive) != 0 &&
           requestStatus.compare(QLatin1String("Activating"), Qt::CaseInsensitive) != 0;
}

// Static and guarded against a null logger, so it can be called without an executor and before
// logging is set up; the record is then dropped.
void CStartCommandExecutor::auditServiceChange(const QString& text)
{
    if (g_logger)
        g_logger->auditLog(text, 0, QString(), false, 3, 1);
}

bool CStartCommandExecutor::isCommandAllowed()
{
    // The flag is set by execute and starts as false, so calling this method on a fresh object
    // returns true without reading the status.
    if (!m_controllerChecks)
        return true;
    const QString status =
        m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    const bool selfUpdate =
        m_metadata->getBool(QStringLiteral("WZZUVO"), QStringLiteral("IsSelfUpdate"));
    if (!isInProgressState(status))
        return true;
    // During a self-update the service may be started although the status is Installing; a Staging
    // status gets no such exception.
    if (status.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0 && selfUpdate)
        return true;
    if (m_inProgressOverride)
        return true;
    printMessage(
        QStringLiteral("Current deploy status is %1. start command is not allowed").arg(status));
    return false;
}

int CStartCommandExecutor::execute()
{
    // A null adapter or a nonzero firmware result turns off both the status gate and the mode
    // check, and the start then depends on the service manager alone.
    m_controllerChecks = m_adapter && m_adapter->checkMinimumFirmware(QString()) == 0;
    if (!isCommandAllowed())
        return 1;
    QString mode;
    if (m_controllerChecks)
        mode = m_metadata->getString(QStringLiteral("WZZUVO"), QStringLiteral("Mode"));
    // Containment in any case is enough, so a longer mode text with "auto" in it passes. An empty
    // mode is refused.
    if (m_controllerChecks && !mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)) {
        printMessage(QStringLiteral("This operation is not allowed as the mode is onDemand"));
        return 1;
    }
    switch (m_manager->isServiceRequestPending()) {
    case CWZToolsServiceManager::ServiceNotRunning: {
        if (m_manager->startService() != 0) {
            printMessage(QStringLiteral("Failed to start ZUVO Service"), true, true, Error,
                         kAuditType);
            auditServiceChange(QStringLiteral("ZUVO failed to start its service"));
            return 1;
        }
        // A successful startService only means that the request was taken. The wait of 20,000 ms
        // gives the service time to change state before the second query judges it.
        CClock::sleepWithEventsMs(kRequestWaitMs, kEventSliceMs);
        QString console;
        QString audit;
        int result = 0;
        switch (m_manager->isServiceRequestPending()) {
        case CWZToolsServiceManager::ServiceRunning:
            console = audit = QStringLiteral("ZUVO Service started successfully");
            break;
        // A service still starting after the wait counts as success with exit code 0; the text
        // asks the user to look again later.
        case CWZToolsServiceManager::ServiceStartPending:
            console = audit = QStringLiteral("ZUVO Service accepted the start request "
                                             "successfully\nCheck the service status after some "
                                             "time");
            break;
        default:
            // Console and audit wording differ for a failure, while the two cases above share one
            // text.
            console = QStringLiteral("Failed to start ZUVO Service");
            audit = QStringLiteral("ZUVO failed to start its service");
            result = 1;
            break;
        }
        printMessage(console, true, true, Information, kAuditType);
        auditServiceChange(audit);
        return result;
    }
    case CWZToolsServiceManager::ServiceRunning:
        printMessage(QStringLiteral("ZUVO Service is already running"));
        return 0;
    case CWZToolsServiceManager::ServiceNotRegistered:
        printMessage(QStringLiteral("Failed to get details of ZUVO Service; ZUVO may not be "
                                    "registered as a service"));
        return 1;
    default:
        return 1;
    }
}
