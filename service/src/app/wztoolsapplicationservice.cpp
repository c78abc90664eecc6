// The service routine: signals, pid file, the polling loop and the orderly stop.
#include "wztoolsapplication.h"

#include "global.h"
#include "logger.h"

namespace
{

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

} // namespace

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
        while (!CWZTOOLSApplication::isStopRequested()) {
            app->runAutomodeTick();
            app->waitPollingInterval();
        }
        // The stop signal is recorded here: the handler itself only sets the flag.
        logAndAudit(QStringLiteral("In killSignalHandler(); received kill signal\n"));
        logAndAudit(QStringLiteral("Service stopped\n"));
        deleteLinuxServicePidFile();
        app->setServiceState(QStringLiteral("Stopped"));
        if (g_logger)
            g_logger->flushAuditLog();
    } catch (const std::exception& e) {
        ZUVO_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        ZUVO_LOG_INFO(QStringLiteral("Unknown application error\n"));
    }
}
