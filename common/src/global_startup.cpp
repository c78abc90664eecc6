// Start-up, paths and platform hooks: the version check against the agent's own version, the
// version directory and the database, the TARPON start-up error report, the controller PCI and
// VIB probes, the lock files and the hooks that do (almost) nothing on this platform.
#include "clock.h"
#include "dbconnectionpool.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "peervalues.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int g_serviceLockFd = -1;
int g_onDemandLockFd = -1;

namespace
{

const QString kVersionDirectoryVersion = QStringLiteral("4.6.0.");
const QString kDatabaseDir = QStringLiteral("/opt/zuvo/vital");
const QString kDatabaseFile = QStringLiteral("/opt/zuvo/vital/zuvo.pdb");
const QString kServicePidFile = QStringLiteral("/var/run/vorodu/daemon-zuvo-zuvo.pid");
constexpr int kProbeLimitMs = 30000;
// esxcli answers slowly on a busy host.
constexpr int kVibQueryLimitMs = 120000;

CGlobal::StartupErrorReporter& startupErrorReporter()
{
    static CGlobal::StartupErrorReporter reporter;
    return reporter;
}

// major.minor.sub with an optional "-build" on sub; a missing or non-numeric field is 0.
void parseVersion(const QString& version, int& major, int& minor, int& sub)
{
    const QStringList s = version.split(QLatin1Char('.'));
    major = s.value(0).toInt();
    minor = s.value(1).toInt();
    sub = s.value(2).section(QLatin1Char('-'), 0, 0).toInt();
}

} // namespace

// --- versions and directories ---

bool CGlobal::isNewerThanCurrentVersion(const QString& version)
{
    int major = 0, minor = 0, sub = 0;
    parseVersion(version, major, minor, sub);
    ZUVO_LOG_INFO(
        QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(sub));
    return major > 4 || (major == 4 && minor > 6) || (major == 4 && minor == 6 && sub > 0);
}

int CGlobal::createVersionDirectory()
{
    QString name = kVersionDirectoryVersion;
    name.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString parent =
        QCoreApplication::applicationDirPath() + QStringLiteral("/") + QStringLiteral("../");
    const QString path = QDir(parent).absoluteFilePath(name);
    if (QDir().mkpath(path)) {
        ZUVO_LOG_INFO(QStringLiteral("Dir created"));
        return 0;
    }
    ZUVO_LOG_INFO(QStringLiteral("Dir not created"));
    return 1;
}

int CGlobal::initDatabase()
{
    // SQLite creates the file, not its directory; a fresh host has neither.
    QDir().mkpath(kDatabaseDir);
    CDBConnectionPool::instance().setDatabasePath(kDatabaseFile);
    CHIntent::createTablesForAllClasses();
    if (g_logger)
        g_logger->addChannel(g_tempDir.absoluteFilePath(QStringLiteral("database.log")),
                             QStringLiteral("Database Log"));
    return 0;
}

// --- TARPON start-up error report ---

void CGlobal::setStartupErrorReporter(StartupErrorReporter reporter)
{
    startupErrorReporter() = std::move(reporter);
}

void CGlobal::reportStartupError(const QString& appDir, bool tarpon, bool redfish, bool miniImage)
{
    if (!tarpon)
        return;
    const StartupErrorReporter& reporter = startupErrorReporter();
    if (reporter)
        reporter(appDir, redfish, miniImage, g_tempDir.absoluteFilePath(STAGING_DIRECTORY_NAME));
}

// --- platform probes ---

void CGlobal::detectSupportedPlatform()
{
    g_supportedPlatform = false;
    // The device table is read and matched here rather than piped through grep by a shell.
    QByteArray table;
    if (!runProcess(QString(), QStringLiteral("lspci"), {QStringLiteral("-p")}, table,
                    kProbeLimitMs))
        return;
    static const QRegularExpression pattern(QString::fromLatin1(peer::kControllerPciIdPattern));
    const QStringList lines = QString::fromLatin1(table).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (pattern.match(line).hasMatch()) {
            g_supportedPlatform = true;
            return;
        }
    }
}

bool CGlobal::isVexaVibInstalled()
{
    // No shell: under a POSIX sh the bash redirection "&>" would background the query and
    // always report success. The output is discarded by the runner.
    return runSystemCommand(QStringLiteral("esxcli"),
                            {QStringLiteral("software"), QStringLiteral("vib"),
                             QStringLiteral("get"), QStringLiteral("-n"), QStringLiteral("vexa")},
                            true) == 0;
}

bool CGlobal::isUpgradeInProgress()
{
    return false;
}

bool CGlobal::isAnotherInstanceRunning(int mode)
{
    Q_UNUSED(mode);
    return false;
}

int CGlobal::releaseOnDemandLock(int mode)
{
    Q_UNUSED(mode);
    return 0;
}

int CGlobal::reservedHookA()
{
    return 0;
}

int CGlobal::reservedHookB()
{
    return 0;
}

int CGlobal::reservedHookC()
{
    return 1;
}

// --- free functions ---

bool lockFileForConcurrency(int mode)
{
    return lockFileForConcurrency(mode, g_appDir);
}

bool lockFileForConcurrency(int mode, const QDir& dir)
{
    const bool onDemand = mode == 1;
    ZUVO_LOG_INFO(QStringLiteral("In lockFileForConcurrency\n"));
    QString lockFile;
    if (!dir.exists())
        ZUVO_LOG_ERROR(QStringLiteral("Unable to get temp path"));
    else
        lockFile = dir.absoluteFilePath(onDemand ? QStringLiteral("ondemand.lock")
                                                 : QStringLiteral("service.lock"));
    ZUVO_LOG_INFO(QStringLiteral("lockFile = [%1]").arg(lockFile));
    if (onDemand)
        ZUVO_LOG_INFO(QStringLiteral("Inside the Ondemand lock attempt"));

    // Root opens this file in the program directory: a symbolic link put there is not followed.
    int& held = onDemand ? g_onDemandLockFd : g_serviceLockFd;
    int fd = -1;
    if (!lockFile.isEmpty()) {
        const QByteArray path = QFile::encodeName(lockFile);
        // A repeated call reuses the descriptor it already holds on this file: a second one
        // would leak, and closing either would drop the process's lock on the file.
        struct stat heldStat {
        };
        struct stat pathStat {
        };
        if (held >= 0 && ::fstat(held, &heldStat) == 0 &&
            ::lstat(path.constData(), &pathStat) == 0 && heldStat.st_dev == pathStat.st_dev &&
            heldStat.st_ino == pathStat.st_ino) {
            fd = held;
        } else {
            do {
                fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0700);
            } while (fd < 0 && errno == EINTR);
        }
    }
    if (held >= 0 && held != fd)
        ::close(held);
    held = fd;
    if (fd < 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to create %1 file").arg(lockFile));
        return true;
    }

    struct flock lock {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        ZUVO_LOG_ERROR(onDemand
                           ? QStringLiteral("Could not lock ondemand lock file=%1").arg(lockFile)
                           : QStringLiteral("Could not lock service lock file=%1").arg(lockFile));
        return true;
    }
    // The descriptor stays open: closing any descriptor of the file would drop the lock.
    ZUVO_LOG_INFO(onDemand ? QStringLiteral("Locked the on demand file lock=%1").arg(lockFile)
                           : QStringLiteral("Locked the service file lock=%1").arg(lockFile));
    return false;
}

namespace
{

constexpr char kStoppingMark[] = "stopping ";
// The holder's mark, made before any signal can come: the handler only writes it.
char g_stoppingText[32] = {};
size_t g_stoppingLength = 0;

bool isMarkedStopping(int fd)
{
    char text[sizeof g_stoppingText] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    return n >= ssize_t(sizeof kStoppingMark - 1) &&
           std::strncmp(text, kStoppingMark, sizeof kStoppingMark - 1) == 0;
}

// The lock is this process's now: a mark left by a holder that died stopping goes, and the
// mark this process would write is made ready.
ServiceLock tookServiceLock(int fd)
{
    if (::ftruncate(fd, 0) != 0)
        ZUVO_LOG_WARN(QStringLiteral("The service lock file could not be cleared"));
    const int n = std::snprintf(g_stoppingText, sizeof g_stoppingText, "%s%lld\n", kStoppingMark,
                                static_cast<long long>(::getpid()));
    g_stoppingLength = n > 0 ? size_t(n) : 0;
    return ServiceLock::Taken;
}

} // namespace

void markServiceLockStopping()
{
    const int saved = errno;
    const int fd = g_serviceLockFd;
    if (fd >= 0 && g_stoppingLength > 0)
        (void)!::pwrite(fd, g_stoppingText, g_stoppingLength, 0);
    errno = saved;
}

ServiceLock takeServiceLock(const QDir& dir, int limitMs)
{
    const qint64 start = CClock::monotonicMs();
    bool refused = lockFileForConcurrency(0, dir);
    if (g_serviceLockFd < 0)
        return ServiceLock::Unopened;
    if (!refused)
        return tookServiceLock(g_serviceLockFd);
    ZUVO_LOG_INFO(QStringLiteral("The service lock is held; waiting up to %1 s for the running "
                                 "service to say that it is stopping")
                      .arg((kServiceStopMarkGraceMs + 999) / 1000));
    struct flock lock {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool stopping = false;
    while (true) {
        const qint64 waited = CClock::monotonicMs() - start;
        // Asked at every round: a start beside the same stopping service that took the lock
        // first has cleared the mark, and this one is then beside a running service.
        const bool marked = isMarkedStopping(g_serviceLockFd);
        if (marked && !stopping)
            ZUVO_LOG_INFO(QStringLiteral("The running service is stopping; waiting up to %1 s "
                                         "for the service lock")
                              .arg((limitMs + 999) / 1000));
        stopping = marked;
        if (waited >= (stopping ? limitMs : kServiceStopMarkGraceMs))
            break;
        CClock::sleepMs(kServiceLockPollMs);
        if (fcntl(g_serviceLockFd, F_SETLK, &lock) == 0) {
            ZUVO_LOG_INFO(QStringLiteral("Locked the service file lock=%1")
                              .arg(dir.absoluteFilePath(QStringLiteral("service.lock"))));
            return tookServiceLock(g_serviceLockFd);
        }
    }
    if (!stopping)
        ZUVO_LOG_INFO(QStringLiteral("The service holding the lock is not stopping"));
    return ServiceLock::Held;
}

int closeStandardFds()
{
    ZUVO_LOG_INFO(QStringLiteral("WZTools: closeStandardFds\n"));
    return 1;
}

void deleteLinuxServicePidFile()
{
    ZUVO_LOG_INFO(QStringLiteral("WZTools: deleteLinuxServicePidFile\n"));
    QFile::remove(kServicePidFile);
}
