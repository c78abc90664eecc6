#include "hostprocess.h"

#include "childreaper.h"
#include "global.h"
#include "logger.h"
#include "stopsignals.h"
#include "toolrunrecord.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

// A group asked to end gets this long before it is killed, and a killed child this long to be
// reaped.
constexpr int kTermGraceMs = 2000;
constexpr int kKillReapLimitMs = 5000;
constexpr int kCannotExecuteStatus = 127 << 8;

int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    return 1;
}

// Waits for the child up to limitMs (below 0: no limit), or until stopped says so; true when
// it was reaped.
bool waitForChild(
    pid_t pid, int& status, int limitMs,
    const std::function<bool()>& stopped = [] { return false; })
{
    QElapsedTimer clock;
    clock.start();
    return CGlobal::waitForChild(
        pid, status, [&] { return (limitMs >= 0 && clock.elapsed() >= limitMs) || stopped(); });
}

// Ends the child's whole group: what it started goes with it. A child the kernel holds past
// SIGKILL (a hung mount) is reaped later; the caller goes on at the bound. True when reaped.
bool endGroup(pid_t pid, int& status)
{
    ::kill(-pid, SIGTERM);
    const bool reaped = waitForChild(pid, status, kTermGraceMs);
    ::kill(-pid, SIGKILL);
    return reaped || CChildReaper::reapKilled(pid, status, kKillReapLimitMs);
}

// The child's end, its limit or the agent's stop; the group ended in the last two cases. The
// run is recorded from here until the reap when a record scope asks for it.
void waitForRun(const QString& program, pid_t pid, int limitMs, int& status,
                CHostProcess::Result& result)
{
    CToolRunRecord::runStarted(pid, limitMs);
    CStopSignals::Run run(pid);
    bool reaped = waitForChild(pid, status, limitMs, [&run] { return run.stopped(); });
    if (run.stopped()) {
        result.stopSignal = CStopSignals::signal();
        ZUVO_LOG_ERROR(QString("The agent received %1 while %2 ran; %2 was stopped")
                           .arg(CStopSignals::signalText(result.stopSignal), program));
        // The child may have ended of the signal at once and left what it started running.
        if (reaped)
            CGlobal::endProcessGroup(pid);
        else
            reaped = endGroup(pid, status);
    } else if (!reaped) {
        ZUVO_LOG_INFO(QString("Timeout occurred = %1 \n").arg(limitMs));
        reaped = endGroup(pid, status);
        result.timedOut = true;
    } else if (status == -1) {
        // -1 is no wait status: decoded, it would read as an exit with 1.
        const int error = errno;
        result.waitFailed = true;
        ZUVO_LOG_ERROR(QString("Waiting for %1 failed: %2; it did not run to its end")
                           .arg(program, QString::fromLocal8Bit(strerror(error))));
    }
    // A child the kernel still holds keeps its record: its group is not gone.
    if (reaped)
        CToolRunRecord::runReaped();
}

// The child's output file (/dev/null without one), close-on-exec in the agent; -1 with errno.
int openOutput(const QString& outputFile, CHostProcess::OutputMode mode)
{
    if (outputFile.isEmpty())
        return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const QByteArray path = QFile::encodeName(QFileInfo(outputFile).absoluteFilePath());
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                      (mode == CHostProcess::AppendOutput ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.constData(), flags, 0600);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

CHostProcess::Result CHostProcess::run(const QString& program, const QStringList& arguments,
                                       const QString& outputFile, OutputMode mode,
                                       const QString& workDir, int limitMs)
{
    CChildReaper::reapKept();
    Result result;
    std::vector<QByteArray> argBytes;
    argBytes.push_back(QFile::encodeName(program));
    for (const QString& a : arguments)
        argBytes.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The output file is opened here, before the child changes its directory: the child's
    // output is a log of the agent's, the owner's alone, also one an older run left readable.
    const int outFd = openOutput(outputFile, mode);
    if (outFd < 0) {
        ZUVO_LOG_ERROR(QString("Unable to open the output file %1 : %2")
                           .arg(outputFile, QString::fromLocal8Bit(strerror(errno))));
        return result;
    }
    const QByteArray dirBytes = QFile::encodeName(workDir);
    // The agent's stop signals go to the child's group while it lives; one that came first
    // keeps it from starting.
    CStopSignals::Window window;
    window.open(true);
    if (CStopSignals::signal() != 0) {
        ::close(outFd);
        result.stopSignal = CStopSignals::signal();
        ZUVO_LOG_ERROR(QString("%1 was not started: the agent received %2")
                           .arg(program, CStopSignals::signalText(result.stopSignal)));
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!workDir.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, dirBytes.constData());

    // A group of its own, so a time-out can end everything the child started; signals the
    // agent handles or ignores are back to their defaults in the child.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t pid = -1;
    int status = kCannotExecuteStatus;
    const int rc = posix_spawnp(&pid, argBytes.front().constData(), &actions, &attributes,
                                argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outFd);
    result.started = rc == 0;
    if (rc != 0) {
        ZUVO_LOG_ERROR(
            QString("Unable to start %1 : %2").arg(program, QString::fromLocal8Bit(strerror(rc))));
    } else {
        waitForRun(program, pid, limitMs, status, result);
    }
    ZUVO_LOG_INFO(QString("System command completed with return code (%1)").arg(status));
    result.status = result.waitFailed ? 1 : decodeStatus(status);
    if (!result.waitFailed && WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        ZUVO_LOG_ERROR(QString("%1 was ended by signal %2").arg(program).arg(result.signal));
    }
    ZUVO_LOG_INFO(QString("The operation return code is : (%1)").arg(result.status));
    return result;
}

QString CHostProcess::commandText(const QString& program, const QStringList& arguments,
                                  const QString& redirection, const QString& outputFile)
{
    QStringList words{program};
    words << arguments;
    if (!redirection.isEmpty())
        words << redirection.section(QLatin1Char(' '), 0, 0) << outputFile
              << redirection.section(QLatin1Char(' '), 1);
    while (!words.isEmpty() && words.last().isEmpty())
        words.removeLast();
    return words.join(QLatin1Char(' '));
}
