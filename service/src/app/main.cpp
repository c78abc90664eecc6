// The program's entry point: refusals, process-wide start-up state, the hand-over to the
// service routine or the on-demand runner, and the shutdown in a fixed order.
#include "auditlog.h"
#include "global.h"
#include "logger.h"
#include "migrationsequence.h"
#include "recordclasses.h"
#include "secretmask.h"
#include "securityutilitylinux.h"
#include "startuperrorreport.h"
#include "stopsignals.h"
#include "wztoolsapplication.h"

#include <QDir>
#include <QElapsedTimer>
#include <QString>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

namespace
{

const QString kUnknownError = QStringLiteral("Unknown application error");
constexpr qint64 kUpgradeWaitLimitMs = 1199999;
constexpr int kUpgradePollMs = 10000;
// A service ends within a minute of SIGTERM.
constexpr int kServiceStopLimitMs = 60000;

// The audit trail goes to the controller's black-box log; the logger makes the writer on first
// use.
void installAuditWriter()
{
    CLogger::setAuditWriterFactory([] { return std::make_unique<CAuditLog>(); });
}

// Anyone may create files in /tmp: only a regular file of root's counts as the installer's.
bool installerLockPresent()
{
    QString dir;
    CGlobal::getTempPath(dir);
    const QByteArray path = (dir + QStringLiteral("/installer.lock")).toLocal8Bit();
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

int readFlag(const char* name)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).toInt(&ok, 10);
    return ok ? value : 0;
}

// An exception that ended the run: logged, exit code 1, the audit log flushed at shutdown.
void caught(const QString& text, int& exitCode, bool& endedByError)
{
    ZUVO_LOG_ERROR(QStringLiteral("Caught runtime error: %1").arg(text));
    exitCode = 1;
    endedByError = true;
}

bool contains(const QString& text, const char* flag)
{
    return text.contains(QLatin1String(flag), Qt::CaseInsensitive);
}

// The arguments as given, for the whole run: the application object and the runner read them
// later, while the vector the process started with is what other users read as
// /proc/<pid>/cmdline.
char** keptArguments(int argc, char** argv)
{
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    texts.assign(argv, argv + argc);
    for (std::string& text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers.data();
}

} // namespace

int main(int argc, char** argv)
{
    // Root's files and folders, and those of the programs it runs, are never writable by
    // others, whatever umask the shell or the host's service start left: an update-manager
    // folder others can write in a staging directory they may enter lets them swap its
    // programs between the check of their hashes and their run.
    ::umask(::umask(0) | S_IWGRP | S_IWOTH);
    // Before any child starts or library loads: the command line keeps no secret.
    char** const given = argv;
    argv = keptArguments(argc, given);
    CSecretMask::hideSecretsInArgv(argc, given);

    CWZTOOLSApplication::keepOutOfCoreDumps();
    openlog("zuvo", LOG_PID, LOG_DAEMON);
    // Before anything is logged: no log, syslog or audit text shows a password of the command
    // line, wherever it is quoted.
    CSecretMask::registerSecrets(argc, argv);

    CGlobal::detectSupportedPlatform();
    if (!g_supportedPlatform) {
        CGlobal::printToConsole(
            QStringLiteral("ZUVO is not supported on pre-Ryn10(Ryn9/Ryn8) systems."), true);
        exit(1);
    }

    // The application object keeps the count by reference and the entries for its lifetime.
    static char programEntry[] = "zuvo ";
    static char serviceEntry[] = "/svc";
    static char* serviceArgv[] = {programEntry, serviceEntry, nullptr};
    const bool noArgument = argc < 2;
    QString arguments = noArgument ? QString() : QString::fromLocal8Bit(argv[1]);
    int appArgc = argc;
    char** appArgv = argv;
    if (arguments.isEmpty()) {
        arguments = QStringLiteral("/svc");
        appArgc = 2;
        appArgv = serviceArgv;
    }

    setenv("LANG", "en_US.utf8", 1);

    registerRecordClasses();
    installStartupErrorReporter();
    installAuditWriter();

    g_serviceMode = contains(arguments, "/svc");
    // The installation makes the log directory; a host that lost it still gets its log.
    QDir().mkpath(ZUVO_TEMP_DIR);
    CGlobal::initLogging(g_serviceMode ? QStringLiteral("zuvoservice") : QStringLiteral("zuvo"));

    const bool miniIsoMode = readFlag("VUVURIRARURE") == 1;
    const bool tarponMode = !miniIsoMode && readFlag("TARPON") == 1;
    if (miniIsoMode)
        ZUVO_LOG(CLogger::Info, QStringLiteral("VUVURIRARURE flag is enabled"), 7);

    int exitCode = 0;
    bool endedByError = false;
    std::unique_ptr<CWZTOOLSApplication> app;
    std::unique_ptr<CMigrationSequence> migration;

    // From here on every exception ends the run as a caught runtime error: exit code 1, never
    // an abort.
    try {
        app.reset(new CWZTOOLSApplication(appArgc, appArgv, tarponMode, g_supportedPlatform,
                                          miniIsoMode));
        // The trust anchors of staged content; without the bundle every check fails.
        CSecurityUtilityLinux::registerTrustAnchors(QCoreApplication::applicationDirPath() +
                                                    QStringLiteral("/../data"));

        QString product;
        QString version;
        if (CGlobal::getEsxiVersion(product, version) && version == QLatin1String("7.0.0"))
            g_isEsxi700 = true;

        if (noArgument && !g_isEsxi700 && app->getStoredMode())
            g_serviceMode = false;
        CStopSignals::setServiceProcess(g_serviceMode);

        if (CGlobal::loadOpenSslLibrary() != 0) {
            const QString text = QStringLiteral("Error While loading OpenSSL library");
            ZUVO_LOG_ERROR(text);
            CGlobal::printToConsole(text, true);
            g_gatherLogsAtExit = true;
            exitCode = 1;
            endedByError = true;
        } else {
            if (contains(arguments, "/waitforupgrade")) {
                QElapsedTimer timer;
                timer.start();
                while (timer.elapsed() <= kUpgradeWaitLimitMs && CGlobal::isUpgradeInProgress())
                    CGlobal::sleepMs(kUpgradePollMs);
                exit(1);
            }

            if (g_serviceMode) {
                CGlobal::isAnotherInstanceRunning(false);
                // One service per host: a second would poll the same pages and local copies,
                // wherever its program lies, so the lock is in the agent's temp directory. It
                // lasts until the process ends; on-demand runs do not take it. A start while
                // the last service is stopping (it marks the lock file when its stop signal
                // comes) waits for it as long as a stop may take; beside a running service it
                // is refused within seconds; a lock that cannot be had keeps the service from
                // running unguarded.
                const ServiceLock lock = takeServiceLock(g_tempDir, kServiceStopLimitMs);
                if (lock == ServiceLock::Held) {
                    CGlobal::printToConsole(QStringLiteral("ZUVO Service is already running"),
                                            true);
                    exit(1);
                }
                if (lock == ServiceLock::Unopened) {
                    CGlobal::printToConsole(
                        QStringLiteral("ZUVO Service not started: the lock file %1 cannot be "
                                       "opened")
                            .arg(g_tempDir.absoluteFilePath(QStringLiteral("service.lock"))),
                        true);
                    exit(1);
                }
            } else {
                if (installerLockPresent() && !contains(arguments, "-installer") &&
                    !contains(arguments, "-migratedb")) {
                    ZUVO_LOG_INFO(QStringLiteral(
                        "ZUVO installation is in progress, please retry the command later\n"));
                    CGlobal::printToConsole(
                        QStringLiteral(
                            "ZUVO installation is in progress, please retry the command later."),
                        true);
                    exit(1);
                }
                CGlobal::isAnotherInstanceRunning(true);
            }

            ZUVO_LOG_INFO(QStringLiteral("Arguments=%1").arg(CSecretMask::maskArgument(arguments)));

            migration.reset(new CMigrationSequence());
            if (contains(arguments, "-migratedb")) {
                migration->migrateFromPreviousInstallation();
                exit(1);
            }
            migration->migrateCurrentDatabase();

            if (g_serviceMode) {
                startOnLinuxAsService();
                exitCode = 0;
            } else {
                int result = 1;
                try {
                    result = app->runOnDemandCommand();
                } catch (const std::exception& e) {
                    const QString text = QString::fromUtf8(e.what());
                    ZUVO_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(text));
                    CGlobal::printToConsole(text, true);
                    endedByError = true;
                } catch (...) {
                    ZUVO_LOG_ERROR(kUnknownError + QStringLiteral("\n"));
                    CGlobal::printToConsole(kUnknownError, true);
                    endedByError = true;
                }
                exitCode = (result == 0 || result == 34) && !endedByError ? 0 : 1;
                CGlobal::releaseOnDemandLock(true);
            }
        }
    } catch (const std::exception& e) {
        caught(QString::fromUtf8(e.what()), exitCode, endedByError);
    } catch (...) {
        caught(kUnknownError, exitCode, endedByError);
    }

    try {
        migration.reset();
        if (g_gatherLogsAtExit && app)
            CGlobal::reportStartupError(QCoreApplication::applicationDirPath(), tarponMode,
                                        g_supportedPlatform, miniIsoMode);
    } catch (const std::exception& e) {
        caught(QString::fromUtf8(e.what()), exitCode, endedByError);
    } catch (...) {
        caught(kUnknownError, exitCode, endedByError);
    }
    if (endedByError && g_logger)
        g_logger->flushAuditLog();
    CGlobal::closeLogging();
    CSecurityUtilityLinux::unregisterTrustAnchors();
    app.reset();
    return exitCode;
}
