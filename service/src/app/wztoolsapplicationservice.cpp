// The service routine: signals, pid file, the polling loop and the orderly stop.
#include "wztoolsapplication.h"

#include "global.h"
#include "kvradapter.h"
#include "logger.h"

#include <exception>
#include <unistd.h>

namespace
{

// The stop steps' controller calls (black-box entries, the ServiceState write) end within this:
// a healthy controller answers them in well under a second, one that has gone would otherwise
// hold each call over the channel's reopen attempts, for minutes in all.
constexpr int kStopControllerBudgetMs = 15000;

void auditEntry(const QString& text)
{
    if (g_logger)
        g_logger->auditLog(text, 0, QString(), false, 3, 1);
}

void logAndAudit(const QString& text)
{
    ZUVO_LOG_INFO(text);
    auditEntry(text);
}

void logApplicationError(const std::exception& e)
{
    ZUVO_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromUtf8(e.what())));
}

void logUnknownError()
{
    ZUVO_LOG_INFO(QStringLiteral("Unknown application error\n"));
}

template <typename Call> void guarded(Call call)
{
    try {
        call();
    } catch (const std::exception& e) {
        logApplicationError(e);
    } catch (...) {
        logUnknownError();
    }
}

// The start replaced the file with this pid; a file naming another process belongs to a later
// service and stays.
void deletePidFileOfThisProcess()
{
    int pid = 0;
    if (CGlobal::readLinuxServicePidFromFile(pid) && pid != int(::getpid())) {
        ZUVO_LOG_INFO(
            QStringLiteral("The pid file names process %1, not this one; it stays\n").arg(pid));
        return;
    }
    deleteLinuxServicePidFile();
}

} // namespace

// The tick catches what its steps throw; whatever still leaves the loop (a wait pass) ends it
// like a stop signal, so the host never sees a running service that does not poll.
QString CWZTOOLSApplication::runPollingLoop(const std::function<void()>& tick,
                                            const std::function<void()>& wait)
{
    try {
        while (!isStopRequested()) {
            tick();
            wait();
        }
        // The stop signal is recorded here: the handler itself only sets the flag.
        return QStringLiteral("In killSignalHandler(); received kill signal\n");
    } catch (const std::exception& e) {
        logApplicationError(e);
    } catch (...) {
        logUnknownError();
    }
    return QStringLiteral("Service stopping: the polling loop ended on an application error\n");
}

void startOnLinuxAsService()
{
    ZUVO_LOG_INFO(QStringLiteral("ZUVO: startOnLinuxAsService\n"));
    auto* app = qobject_cast<CWZTOOLSApplication*>(QCoreApplication::instance());
    if (!app) {
        ZUVO_LOG_ERROR(QStringLiteral("startOnLinuxAsService:pWZToolsApplication is NULL\n"));
        return;
    }
    if (closeStandardFds() == 0) {
        ZUVO_LOG_ERROR(QStringLiteral(
            "startOnLinuxAsService:not able to close all the standard file descriptors\n"));
        return;
    }
    CWZTOOLSApplication::installSignalHandlers();

    try {
        logAndAudit(QStringLiteral("Service started\n"));
        if (!CGlobal::writeLinuxServicePidToFile()) {
            ZUVO_LOG_ERROR(
                QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file\n"));
            return;
        }
        ZUVO_LOG_INFO(QStringLiteral("Starting polling loop\n"));
    } catch (const std::exception& e) {
        logApplicationError(e);
        return;
    } catch (...) {
        logUnknownError();
        return;
    }

    const QString stopReason = CWZTOOLSApplication::runPollingLoop(
        [app] { app->runAutomodeTick(); }, [app] { app->waitPollingInterval(); });

    CKVRAdapter::giveUpOnControllerAfter(kStopControllerBudgetMs);
    // Each stop step is tried whatever the one before did.
    guarded([&stopReason] {
        logAndAudit(stopReason);
        logAndAudit(QStringLiteral("Service stopped\n"));
    });
    guarded([] { deletePidFileOfThisProcess(); });
    guarded([app] { app->setServiceState(QStringLiteral("Stopped")); });
    guarded([] {
        if (g_logger)
            g_logger->flushAuditLog();
    });
}
