/*
 * Decides whether the agent's service may be stopped, asks the service manager to stop it, waits
 * for the outcome and records it. execute() first settles whether the controller checks apply,
 * because isCommandAllowed() reads that flag and lets every stop through while it is false. After
 * the gate, the state reported by the service manager picks the path. The endings that return 0 go
 * through finish(), which writes ServiceState; a refusal or a failure returns without touching it.
 */
#include "stopcommandexecutor.h"

#include "clock.h"
#include "kvradapter.h"
#include "logger.h"
#include "metadatainterface.h"
#include "startcommandexecutor.h"

#include <memory>
#include <stdexcept>

namespace
{
constexpr int kRefused = 15;
constexpr int kAuditType = 7;
constexpr int kQueuedUpdateInProgress = 88;
constexpr int kLegacyRequest = 85;

bool isOnDemand(const QString& mode)
{
    // A substring match, so a longer mode text that contains the word counts as on demand too.
    return mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive);
}
} // namespace

// The adapter may be null: the gate then allows the stop, and execute() sends the request without
// the REST lock.
CStopCommandExecutor::CStopCommandExecutor(bool serviceMode, bool quiet,
                                           CWZToolsServiceManagerSharedPtr manager,
                                           CKVRAdapter* adapter, MetadataInterface* metadata)
    : CCommandExecutor(serviceMode, quiet, metadata), m_manager(manager), m_adapter(adapter)
{
    if (!m_manager) {
        m_manager.reset();
        throw std::runtime_error("Uninitialized pointer of type CWZToolsServiceManagerSharedPtr");
    }
}

CStopCommandExecutor::~CStopCommandExecutor() = default;

bool CStopCommandExecutor::isCommandAllowed()
{
    QString etag;
    if (!m_controllerChecks || !m_adapter || !m_adapter->isNamespacePagePresent(etag))
        return true;
    const QString status =
        m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    const int updateMode = m_metadata->getUpdateModeCode();
    const QString requestor =
        m_metadata->getString(QStringLiteral("WZZUVO"), QStringLiteral("OperationRequestor"));
    const bool selfUpdate =
        m_metadata->getBool(QStringLiteral("WZZUVO"), QStringLiteral("IsSelfUpdate"));
    // This refusal rests on the update mode and the requestor alone, whatever RequestStatus says.
    // A self-update passes at once, without the notice about a scheduled deploy further down.
    if (updateMode == kQueuedUpdateInProgress &&
        requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0) {
        if (selfUpdate)
            return true;
        printMessage(QStringLiteral("Stop command is not allowed when Vexa queued update is in "
                                    "progress"));
        return false;
    }
    if (CStartCommandExecutor::isInProgressState(status)) {
        const bool selfInstall =
            status.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0 && selfUpdate;
        const bool legacyOrQueued =
            updateMode == kLegacyRequest || updateMode == kQueuedUpdateInProgress;
        // An in-progress status refuses the stop only with mode 85 or 88, and even then not for a
        // self-update whose status is Installing. With mode 85 and no self-update execute()
        // returns 15; with a mode other than these two the stop goes on.
        if (!selfInstall && legacyOrQueued) {
            printMessage(QStringLiteral("Current deploy status is %1. stop command is not allowed")
                             .arg(status));
            return false;
        }
    }
    // Only a notice: a scheduled deploy does not refuse the stop.
    if (status.compare(QLatin1String("Scheduled"), Qt::CaseInsensitive) == 0)
        printMessage(QStringLiteral("A deploy request has been Scheduled at %1. Scheduled deploy "
                                    "request will not be processed when the service is stopped.")
                         .arg(m_metadata->getScheduledDateTime()));
    printMessage(QStringLiteral("ZUVO Service accepted the stop request successfully"));
    return true;
}

int CStopCommandExecutor::execute()
{
    // Must be set before the gate runs, which skips its checks while this is false.
    m_controllerChecks = m_adapter && m_adapter->checkMinimumFirmware(QString()) == 0;
    const QString mode = m_metadata->getString(QStringLiteral("WZZUVO"), QStringLiteral("Mode"));
    if (!isCommandAllowed())
        return kRefused;
    switch (m_manager->isServiceRequestPending()) {
    case CWZToolsServiceManager::ServiceRunning: {
        {
            // The request reaches the daemon control between two REST operations of the
            // service, never in the middle of one; a lock that cannot be taken does not stop it.
            std::unique_ptr<CKVRAdapter::RestLock> lock;
            if (m_adapter)
                lock.reset(new CKVRAdapter::RestLock(*m_adapter));
            printMessage(QStringLiteral("ZUVO Service is running; stopping it"));
            m_manager->stopService();
        }
        // The inner block has ended, so the REST lock is already released and is not held through
        // this 20 second wait.
        CClock::sleepWithEventsMs(kRequestWaitMs);
        int state = m_manager->isServiceRequestPending();
        if (state == CWZToolsServiceManager::ServiceStopPending) {
            const qint64 started = CClock::monotonicMs();
            printMessage(QStringLiteral("Waiting for ZUVO Service to stop"));
            // Each round sleeps before it asks, and the limit is tested after the answer. With
            // instant queries, round 29 ends at 290000 ms and goes on, round 30 ends at 300000 ms,
            // above 299999, and leaves the loop.
            do {
                CClock::sleepMs(kPollMs);
                state = m_manager->isServiceRequestPending();
            } while (state == CWZToolsServiceManager::ServiceStopPending &&
                     CClock::monotonicMs() - started <= kPendingLimitMs);
            // A stop still pending at the limit counts as accepted: the state is recorded and the
            // result is 0.
            if (state == CWZToolsServiceManager::ServiceStopPending) {
                printMessage(QStringLiteral("ZUVO Service is performing an operation, Check the "
                                            "service status after the operation is completed"));
                return finish(mode);
            }
        }
        if (state == CWZToolsServiceManager::ServiceNotRunning) {
            printMessage(QStringLiteral("ZUVO Service stopped successfully"));
            return finish(mode);
        }
        printMessage(QStringLiteral("ZUVO Service could not be stopped"));
        return 1;
    }
    // Nothing to stop, yet finish() still runs, so ServiceState is brought into line with the
    // service.
    case CWZToolsServiceManager::ServiceNotRunning:
        printMessage(QStringLiteral("ZUVO is not running as a service"));
        return finish(mode);
    case CWZToolsServiceManager::ServiceNotRegistered:
        ZUVO_LOG_WARN(QStringLiteral("Failed to get details of ZUVO Service; ZUVO may not be "
                                     "registered as a service\n"));
        [[fallthrough]];
    default:
        if (isOnDemand(mode))
            printMessage(QStringLiteral("This operation is not allowed as the mode is onDemand"));
        return 1;
    }
}

int CStopCommandExecutor::finish(const QString& mode)
{
    // The result of this write is not looked at, so a failed write still ends in 0.
    m_metadata->setString(QStringLiteral("WZZUVO"), QStringLiteral("ServiceState"),
                          isOnDemand(mode) ? QStringLiteral("Disabled")
                                           : QStringLiteral("Stopped"));
    const QString text = QStringLiteral("ZUVO Service stopped successfully");
    ZUVO_LOG(CLogger::Info, text, kAuditType);
    CStartCommandExecutor::auditServiceChange(text);
    return 0;
}
