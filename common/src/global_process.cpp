// Runners of outside programs: through libc's system, or directly with an argument list.
#include "global.h"

#include "childreaper.h"
#include "clock.h"
#include "stopsignals.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

constexpr int kStartLimitMs = 30000;
constexpr int kShellLimitMs = 30000;
// What the shell reports for a command it cannot run; the argument-list form answers the same.
constexpr int kCannotExecuteStatus = 127 << 8;

int decodeSystemStatus(int status)
{
    if ((status & 0x7f) == 0)
        return (status >> 8) & 0xff;
    if ((status & 0x7f) == 0x7f)
        return 1;
    return status & 0x7f;
}

void logSystemStatus(int status)
{
    ZUVO_LOG_INFO(QString("System command completed with return code (%1)").arg(status));
    ZUVO_LOG_INFO(QString("The operation return code is : (%1)").arg(decodeSystemStatus(status)));
}

// A group asked to end gets this long before it is killed, and a killed child this long to be
// reaped.
constexpr int kTermGraceMs = 2000;
constexpr int kKillReapLimitMs = 5000;
constexpr int kMaxPollMs = 50;
// What a host tool run with an argument list may take; a hung mount or esxcli would otherwise
// stop its caller for good.
constexpr qint64 kHostToolLimitMs = 300000;

// A child in a process group of its own (ownGroup), so that ending it at its limit ends what
// it started too.
class GroupedProcess : public QProcess
{
public:
    explicit GroupedProcess(bool ownGroup) : m_ownGroup(ownGroup) {}
    bool ownGroup() const { return m_ownGroup; }

protected:
    void setupChildProcess() override
    {
        if (m_ownGroup)
            ::setpgid(0, 0);
        // The agent ignores SIGPIPE while it records stop signals; the child's own stays at its
        // default.
        ::signal(SIGPIPE, SIG_DFL);
    }

private:
    bool m_ownGroup;
};

// A child still running when its runner gives up is killed and reaped, so no process outlives
// the call; a child of its own group takes the group with it. One the kernel holds past SIGKILL
// (a read of a hung mount) is kept, with its process object, and reaped by a later run: waiting
// on would hold the caller past its own limit.
void killAndReap(std::unique_ptr<GroupedProcess>& process)
{
    if (process->state() == QProcess::NotRunning)
        return;
    const pid_t group = pid_t(process->processId());
    if (!process->ownGroup() || group <= 0) {
        process->kill();
    } else {
        ::kill(-group, SIGTERM);
        process->waitForFinished(kTermGraceMs);
        ::kill(-group, SIGKILL);
    }
    if (!process->waitForFinished(kKillReapLimitMs) && process->state() != QProcess::NotRunning)
        CChildReaper::keepProcess(process.release(), kKillReapLimitMs);
}

// Ends the child's whole group and reaps the child; one the kernel holds past SIGKILL is reaped
// later, and reads as killed. The group is killed after the grace even when the child ended in
// it: a member that ignores SIGTERM would run on.
void endGroup(pid_t pid, int& status)
{
    ::kill(-pid, SIGTERM);
    QElapsedTimer grace;
    grace.start();
    const bool reaped =
        CGlobal::waitForChild(pid, status, [&] { return grace.elapsed() >= kTermGraceMs; });
    while (reaped && ::kill(-pid, 0) == 0 && grace.elapsed() < kTermGraceMs)
        CGlobal::sleepMs(kMaxPollMs);
    ::kill(-pid, SIGKILL);
    if (!reaped && !CChildReaper::reapKilled(pid, status, kKillReapLimitMs))
        status = SIGKILL;
}

// What a child may leave in memory per output channel; a runaway tool's rest is dropped.
constexpr qint64 kCapturedOutputLimit = 4 * 1024 * 1024;
constexpr int kCaptureSliceMs = 20;

// One output channel kept up to the limit; what comes after is read and dropped.
struct CappedOutput {
    QByteArray kept;
    qint64 dropped = 0;

    void take(const QByteArray& bytes)
    {
        const qint64 room = kCapturedOutputLimit - kept.size();
        if (room >= bytes.size()) {
            kept += bytes;
            return;
        }
        if (room > 0)
            kept += bytes.left(int(room));
        dropped += bytes.size() - qMax<qint64>(room, 0);
    }
    void warnIfCut(const QString& program, const char* channel) const
    {
        if (dropped > 0)
            ZUVO_LOG_WARN(QString("Output of %1 on %2 passed %3 bytes; %4 bytes were dropped")
                              .arg(program, QLatin1String(channel))
                              .arg(kCapturedOutputLimit)
                              .arg(dropped));
    }
};

// Waits for the child to finish within finishMs while draining its output in slices, so that
// neither channel grows past its limit in memory. False when the time is up, or as soon as
// stopped (when given) says so.
bool waitCapturing(QProcess& process, int finishMs, CappedOutput& out, CappedOutput& err,
                   const std::function<bool()>& stopped = {})
{
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = finishMs < 0 ? kCaptureSliceMs : finishMs - clock.elapsed();
        if (left <= 0 || (stopped && stopped()))
            return false;
        // A child that closed its output but runs on makes the read return at once.
        if (!process.waitForReadyRead(int(qMin<qint64>(left, kCaptureSliceMs))))
            process.waitForFinished(int(qMin<qint64>(left, kCaptureSliceMs)));
        out.take(process.readAllStandardOutput());
        err.take(process.readAllStandardError());
    }
    out.take(process.readAllStandardOutput());
    err.take(process.readAllStandardError());
    return true;
}

struct DirectRun {
    QProcess::ProcessChannelMode channels = QProcess::SeparateChannels;
    bool setEnvironment = false;
    QProcessEnvironment environment;
    bool writeInput = false;
    QString input;
    bool logTimeout = false;
    bool ownGroup = false;
    // Only for a child in a group of its own.
    bool forwardStopSignals = false;
    CGlobal::KormRunEnd* end = nullptr;
};

// The child started within the start limit, its input written; null when it did not start.
std::unique_ptr<GroupedProcess> startChild(const QString& workDir, const QString& program,
                                           const QStringList& arguments, const DirectRun& how)
{
    std::unique_ptr<GroupedProcess> process(new GroupedProcess(how.ownGroup));
    process->setProcessChannelMode(how.channels);
    if (how.setEnvironment)
        process->setProcessEnvironment(how.environment);
    if (!workDir.isEmpty())
        process->setWorkingDirectory(workDir);
    process->start(program, arguments, QIODevice::ReadWrite);
    if (!process->waitForStarted(kStartLimitMs)) {
        killAndReap(process);
        return nullptr;
    }
    if (how.writeInput) {
        process->write(how.input.toUtf8());
        process->write("\n");
        // A tool that reads to the end of its input would otherwise wait until its limit.
        process->closeWriteChannel();
    }
    return process;
}

// The outputs and the exit code of a child that ended by itself in time.
bool takeOutcome(GroupedProcess& process, const QString& program, CappedOutput& out,
                 CappedOutput& err, QByteArray* output, QByteArray* error, int* exitCode,
                 CGlobal::KormRunEnd& end)
{
    out.warnIfCut(program, "standard output");
    err.warnIfCut(program, "standard error");
    if (output)
        *output = out.kept.trimmed();
    if (error)
        *error = err.kept.trimmed();
    if (exitCode) {
        // A crashed child's "exit code" is the signal's number, no outcome: it did not run to
        // its end.
        if (process.exitStatus() != QProcess::NormalExit) {
            ZUVO_LOG_ERROR(
                QString("%1 was ended by signal %2").arg(program).arg(process.exitCode()));
            end.kind = CGlobal::KormRunEnd::Signal;
            end.signal = process.exitCode();
            return false;
        }
        *exitCode = process.exitCode();
    }
    end.kind = CGlobal::KormRunEnd::Itself;
    return true;
}

// Start limit, finish limit, then the outputs; the caller's variables are written only after a
// finish in time.
bool runDirect(const QString& workDir, const QString& program, const QStringList& arguments,
               const DirectRun& how, int finishMs, QByteArray* output, QByteArray* error,
               int* exitCode)
{
    CChildReaper::reapKept();
    CGlobal::KormRunEnd ignored;
    CGlobal::KormRunEnd& end = how.end ? *how.end : ignored;
    end = CGlobal::KormRunEnd();
    // A child of its own group gets the agent's stop signals; one that came before it would
    // start keeps it from starting.
    const bool handsOn = how.forwardStopSignals && how.ownGroup;
    CStopSignals::Window window;
    if (handsOn) {
        window.open(true);
        if (CStopSignals::signal() != 0) {
            ZUVO_LOG_ERROR(QString("%1 was not started: the agent received %2")
                               .arg(program, CStopSignals::signalText(CStopSignals::signal())));
            end.signal = CStopSignals::signal();
            return false;
        }
    }
    std::unique_ptr<GroupedProcess> process = startChild(workDir, program, arguments, how);
    if (!process)
        return false;
    const pid_t child = pid_t(process->processId());
    std::optional<CStopSignals::Run> run;
    if (handsOn)
        run.emplace(child);
    CappedOutput out;
    CappedOutput err;
    const bool ended =
        waitCapturing(*process, finishMs, out, err, [&run] { return run && run->stopped(); });
    const bool stopped = run && run->stopped();
    if (!ended) {
        if (!stopped) {
            if (how.logTimeout)
                ZUVO_LOG_INFO(QString("Timeout occurred = %1 \n").arg(finishMs));
            end.kind = CGlobal::KormRunEnd::TimeLimit;
        }
        // After a handed-on signal the child gets the same stop as at its limit.
        killAndReap(process);
    }
    // The child may have ended at once and left what it started running.
    if (handsOn && CStopSignals::signal() != 0)
        CGlobal::endProcessGroup(child);
    if (stopped) {
        ZUVO_LOG_ERROR(QString("The agent received %1 while %2 ran; %2 was stopped")
                           .arg(CStopSignals::signalText(CStopSignals::signal()), program));
        end.kind = CGlobal::KormRunEnd::Signal;
        end.signal = CStopSignals::signal();
        return false;
    }
    if (!ended)
        return false;
    return takeOutcome(*process, program, out, err, output, error, exitCode, end);
}

// Shell-quotes a path unless it is made only of characters no shell interprets, so ordinary
// paths keep their plain form in the command text.
QString shellQuotedPath(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+:@%,=-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

int CGlobal::runSystemCommand(const QString& command, bool log)
{
    int status = std::system(command.toLatin1().constData());
    if (log)
        logSystemStatus(status);
    return decodeSystemStatus(status);
}

int CGlobal::runSystemCommand(const QString& program, const QStringList& arguments, bool log,
                              const QString& outputFile)
{
    CChildReaper::reapKept();
    QByteArray programBytes = QFile::encodeName(program);
    std::vector<QByteArray> argBytes;
    argBytes.reserve(size_t(arguments.size()) + 1);
    argBytes.push_back(programBytes);
    for (const QString& a : arguments)
        argBytes.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    QByteArray outPath =
        outputFile.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(outputFile);
    int outFlags = O_WRONLY | (outputFile.isEmpty() ? 0 : O_CREAT | O_TRUNC | O_NOFOLLOW);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), outFlags, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    // A group of its own, so that the limit ends what the tool started too; SIGPIPE at its
    // default, whatever the agent ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t pid = -1;
    int status = kCannotExecuteStatus;
    int rc =
        posix_spawnp(&pid, programBytes.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    const qint64 deadline = CClock::monotonicMs() + kHostToolLimitMs;
    if (rc == 0 && !CGlobal::waitForChild(
                       pid, status, [deadline] { return CClock::monotonicMs() >= deadline; })) {
        ZUVO_LOG_INFO(QString("Timeout occurred = %1 \n").arg(kHostToolLimitMs));
        endGroup(pid, status);
    }
    if (log)
        logSystemStatus(status);
    return decodeSystemStatus(status);
}

bool CGlobal::runCommandToFile(QString& command, QByteArray& output, const QString& filePath,
                               const QStringList& unused, bool remove)
{
    Q_UNUSED(unused);
    bool removable = remove && !filePath.endsWith(QLatin1String("/dev/null"));
    if (removable && QFile::exists(filePath))
        QFile::remove(filePath);
    command += QStringLiteral(" > ") + shellQuotedPath(filePath);
    int ignored = std::system(command.toUtf8().constData());
    Q_UNUSED(ignored);
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ZUVO_LOG_ERROR(QStringLiteral("Could not open the file : ") + filePath);
        return false;
    }
    output = file.readAll();
    file.close();
    if (removable)
        QFile::remove(filePath);
    return true;
}

bool CGlobal::runShellCommand(const QString& command, QByteArray& output)
{
    ZUVO_LOG_DEBUG(QString("exec command: %1").arg(command));
    std::unique_ptr<GroupedProcess> process(new GroupedProcess(false));
    process->start(QStringLiteral("sh"), {QStringLiteral("-c"), command}, QIODevice::ReadWrite);
    CappedOutput out;
    CappedOutput err;
    if (!process->waitForStarted(kStartLimitMs) ||
        !waitCapturing(*process, kShellLimitMs, out, err)) {
        killAndReap(process);
        return false;
    }
    out.warnIfCut(QStringLiteral("sh"), "standard output");
    output = out.kept.trimmed();
    int exitCode = process->exitCode();
    // A child ended by a signal has not succeeded, whatever it printed.
    bool ok = process->exitStatus() == QProcess::NormalExit && exitCode == 0 && !output.isEmpty();
    if (!ok) {
        ZUVO_LOG_ERROR(
            QString("The command %1 failed with return code (%2)").arg(command).arg(exitCode));
        return false;
    }
    return true;
}

bool CGlobal::runProcess(const QString& workDir, const QString& program,
                         const QStringList& arguments, QByteArray& output, int finishMs)
{
    return runDirect(workDir, program, arguments, DirectRun(), finishMs, &output, nullptr, nullptr);
}

bool CGlobal::runProcessWithTerminal(const QString& workDir, const QString& program,
                                     const QStringList& arguments, int finishMs)
{
    DirectRun how;
    how.setEnvironment = true;
    how.environment = QProcessEnvironment::systemEnvironment();
    how.environment.insert(QStringLiteral("TERM"), QStringLiteral("vt100"));
    return runDirect(workDir, program, arguments, how, finishMs, nullptr, nullptr, nullptr);
}

bool CGlobal::runProcessMerged(const QString& workDir, const QString& program,
                               const QStringList& arguments, QByteArray& output, QByteArray& error,
                               int finishMs)
{
    DirectRun how;
    how.channels = QProcess::MergedChannels;
    return runDirect(workDir, program, arguments, how, finishMs, &output, &error, nullptr);
}

bool CGlobal::runProcessWithExitCode(const QString& workDir, const QString& program,
                                     const QStringList& arguments, QByteArray& output,
                                     QByteArray& error, int& exitCode, int finishMs)
{
    DirectRun how;
    how.logTimeout = true;
    return runDirect(workDir, program, arguments, how, finishMs, &output, &error, &exitCode);
}

bool CGlobal::runKormProcess(const QString& workDir, const QString& program,
                             const QStringList& arguments, const QString& input, QByteArray& output,
                             QByteArray& error, int& exitCode, int finishMs,
                             const QString& kormRoot, bool generation, KormRunEnd* end)
{
    DirectRun how;
    how.logTimeout = true;
    how.writeInput = true;
    how.input = input;
    how.ownGroup = true;
    // The service has its own stop, which never ends a running install.
    how.forwardStopSignals = !CStopSignals::isServiceProcess();
    how.end = end;
    if (!kormRoot.isEmpty()) {
        how.setEnvironment = true;
        how.environment = QProcessEnvironment::systemEnvironment();
        how.environment.insert(
            generation ? QStringLiteral("KORM_ROOT") : QStringLiteral("WZKORM_ROOT"), kormRoot);
    }
    return runDirect(workDir, program, arguments, how, finishMs, &output, &error, &exitCode);
}

bool CGlobal::startDetachedProcess(const QString& workDir, const QString& program,
                                   const QStringList& arguments, qint64& pid)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 started = 0;
    if (!process.startDetached(&started))
        return false;
    pid = started;
    return true;
}

void CGlobal::endProcessGroup(qint64 group)
{
    if (group <= 1 || group > INT_MAX || ::kill(pid_t(-group), SIGTERM) != 0)
        return;
    QElapsedTimer grace;
    grace.start();
    while (::kill(pid_t(-group), 0) == 0 && grace.elapsed() < kTermGraceMs)
        CGlobal::sleepMs(kMaxPollMs);
    ::kill(pid_t(-group), SIGKILL);
}

bool CGlobal::isProcessAlive(qint64 pid)
{
    // kill(0, 0) and kill(-1, 0) probe groups, not a process: no such id is alive.
    if (pid <= 0 || pid > INT_MAX)
        return false;
    if (::kill(pid_t(pid), 0) == 0)
        return true;
    return errno != ESRCH;
}

bool CGlobal::waitForChild(qint64 pid, int& status, const std::function<bool()>& expired)
{
    int pollMs = 1;
    for (;;) {
        const pid_t waited = ::waitpid(pid_t(pid), &status, WNOHANG);
        if (waited == pid_t(pid))
            return true;
        if (waited < 0 && errno != EINTR) {
            status = -1;
            return true;
        }
        if (expired())
            return false;
        sleepMs(pollMs);
        pollMs = qMin(pollMs * 2, kMaxPollMs);
    }
}

int CGlobal::sleepMs(int ms)
{
    struct timespec request;
    request.tv_sec = ms / 1000;
    request.tv_nsec = long(ms % 1000) * 1000000L;
    return nanosleep(&request, nullptr);
}
