// The recover executor as the service's first step would run it, in a program of its own: the
// agent's start-up up to the command, the pull of the controller's pages, then the factory's
// internal row for recovery, whose result is printed as "recover result: N". The agent has no
// command word for it and reads no switch that would run it; the interrupted-deploy tests run this
// program instead.
#include "auditlog.h"
#include "command.h"
#include "commandexecutorfactory.h"
#include "global.h"
#include "logger.h"
#include "migrationsequence.h"
#include "recordclasses.h"
#include "securityutilitylinux.h"
#include "wztoolsapplication.h"

#include <QDir>

#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv)
{
    CGlobal::detectSupportedPlatform();
    registerRecordClasses();
    CLogger::setAuditWriterFactory([] { return std::make_unique<CAuditLog>(); });
    QDir().mkpath(ZUVO_TEMP_DIR);
    CGlobal::initLogging(QStringLiteral("zuvoservice"));
    int result = -1;
    try {
        CWZTOOLSApplication app(argc, argv, false, g_supportedPlatform, false);
        CSecurityUtilityLinux::registerTrustAnchors(QCoreApplication::applicationDirPath() +
                                                    QStringLiteral("/../data"));
        if (CGlobal::loadOpenSslLibrary() != 0) {
            std::fprintf(stderr, "cannot load the crypto library\n");
            return 2;
        }
        CMigrationSequence migration;
        migration.migrateCurrentDatabase();
        // As the service's step: the controller's copy of the request state is the one repaired
        // (a killed run may have written it there and not yet in the local copy).
        app.metadata.syncFromKVR(true, true, true, true);
        CCommandExecutorFactory factory(&app.metadata, &app.kvrAdapter, &app.kvrInterface, true,
                                        false, false, false);
        CommandExecutorPtr executor;
        if (!factory.create(CCommand::Recovery, HIntentList(), executor, false) || !executor) {
            std::fprintf(stderr, "no recover executor\n");
            return 2;
        }
        result = executor->execute();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recover driver: %s\n", e.what());
        return 2;
    }
    if (g_logger)
        g_logger->flushAuditLog();
    CGlobal::closeLogging();
    CSecurityUtilityLinux::unregisterTrustAnchors();
    std::printf("recover result: %d\n", result);
    return 0;
}
