/*
 * Takes the agent's service off the host and, if asked, its provider registration off the
 * controller. execute() stops the service, waits, uninstalls it, and reports the outcome on the
 * console and in the audit. The provider part follows whatever the service part returned, and a
 * successful removal there replaces an earlier failure with 0. Lock files come last and are
 * reached only when provider removal was requested as well.
 */
#include "deregistercommandexecutor.h"

#include "clock.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "logger.h"
#include "metadatainterface.h"
#include "startcommandexecutor.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr int kAuditType = 7;
// The host's daemon control takes its time to let the service go.
constexpr int kStopWaitMs = 60000;
} // namespace

// The size 3 is repeated in the header's declaration, so a new name needs both changed;
// removeLockFiles() walks the array itself.
const char* const CDeregisterCommandExecutor::kLockFiles[3] = {"service.lock", "ondemand.lock",
                                                               "vexarest.lock"};

CDeregisterCommandExecutor::CDeregisterCommandExecutor(
    bool serviceMode, bool quiet, CWZToolsServiceManagerSharedPtr serviceManager,
    CommandExecutorPtr stopExecutor, CKVRAdapter* adapter, MetadataInterface* metadata,
    bool removeProvider, bool removeLockFiles)
    : CCommandExecutor(serviceMode, quiet, metadata), m_serviceManager(serviceManager),
      m_stopExecutor(stopExecutor), m_kvrAdapter(adapter), m_removeProvider(removeProvider),
      m_removeLockFiles(removeLockFiles)
{
    if (!m_serviceManager) {
        m_stopExecutor.reset();
        throw std::runtime_error("Uninitialized pointer of type CWZToolsServiceManagerSharedPtr");
    }
}

CDeregisterCommandExecutor::~CDeregisterCommandExecutor() = default;

bool CDeregisterCommandExecutor::isCommandAllowed()
{
    return true;
}

void CDeregisterCommandExecutor::removeLockFiles(const QString& programDirectory)
{
    // The lock files lie one level above the program: for /opt/zuvo/bin the first path tried is
    // /opt/zuvo/service.lock.
    QDir dir(QDir(programDirectory).absolutePath());
    if (!dir.cdUp()) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to access folder  %1")
                          .arg(QDir(programDirectory).absolutePath()));
        return;
    }
    for (const char* name : kLockFiles) {
        const QString path = dir.absoluteFilePath(QString::fromLatin1(name));
        const QByteArray native = QFile::encodeName(path);
        struct stat st {
        };
        // lstat describes a symbolic link itself rather than its target, which is what lets the
        // regular-file test below turn links away. A file that is not there is the ordinary case
        // and is passed over without a log line.
        if (::lstat(native.constData(), &st) != 0)
            continue;
        // A link or anything else in place of a lock file is not ours to remove.
        if (!S_ISREG(st.st_mode)) {
            ZUVO_LOG_INFO(QStringLiteral("Not deleting %1: not a regular file").arg(path));
            continue;
        }
        if (::unlink(native.constData()) == 0)
            ZUVO_LOG_INFO(QStringLiteral("Deleted %1").arg(path));
        else
            ZUVO_LOG_INFO(QStringLiteral("Failed to delete %1").arg(path));
    }
}

int CDeregisterCommandExecutor::execute()
{
    isCommandAllowed();
    int result = 0;
    QString console;
    QString audit;
    bool stopFailed = false;
    if (m_serviceManager->isServiceRequestPending() == CWZToolsServiceManager::ServiceRunning) {
        result = m_serviceManager->stopService();
        stopFailed = result != 0;
    } else {
        printMessage(QStringLiteral("ZUVO is not running as a service"));
    }
    // After a failed stop the uninstall is not tried, and result keeps the code from
    // stopService().
    if (stopFailed) {
        console = QStringLiteral("Failed to stop service. Service deregistration failed");
        audit = QStringLiteral("ZUVO failed to stop its service. Service deregistration failed");
    } else {
        // The full 60 seconds pass before the uninstall even when the service was not running, so
        // callers must expect this command to block for at least that long.
        CClock::sleepMs(kStopWaitMs);
        result = m_serviceManager->uninstallService();
        if (result != 0) {
            console = QStringLiteral("Service deregistration failed");
            audit = QStringLiteral("ZUVO service deregistration failed");
        } else {
            console = QStringLiteral("Service deregistration successful");
            audit = QStringLiteral("ZUVO service deregistration successful");
        }
    }
    printMessage(console, true, true, Information, kAuditType);
    CStartCommandExecutor::auditServiceChange(audit);

    // Returning here also skips the lock files, whatever m_removeLockFiles says.
    if (!m_removeProvider)
        return result;
    QString etag;
    if (m_kvrAdapter && m_kvrAdapter->isNamespacePagePresent(etag)) {
        // The etag comes from the page check just above, so the two calls must stay in this order.
        // Example: stopService() gave 5 and the uninstall was skipped; if the provider is then
        // removed, the command returns 0, otherwise it still returns 5.
        if (m_kvrAdapter->deregisterProvider(etag) != 0) {
            printMessage(QStringLiteral("Failed to remove the ZUVO KVR Provider"), true, true,
                         Error);
        } else {
            printMessage(QStringLiteral("Successfully removed ZUVO KVR Provider"));
            for (const char* ns : {"WZZUVO", "Settings", "SystemInventory"})
                m_metadata->resetNamespace(QString::fromLatin1(ns));
            // The installer relies on 0 once the provider is gone.
            result = 0;
        }
    }
    if (m_removeLockFiles)
        removeLockFiles(g_appDir.absolutePath());
    return result;
}
