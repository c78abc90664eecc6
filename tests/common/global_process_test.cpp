// Runners of outside programs: status decoding and its log lines, output capture, time limits
// that kill and reap the child, environments, detached starts.
#include "hosttestsupport.h"
#include "stopsignals.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zuvotest;
using hosttest::HostTest;
using hosttest::logged;
using hosttest::logMessages;

namespace
{

QString fileLink(const QString& path)
{
    return QFileInfo(path).symLinkTarget();
}

// Parent id of a process, from /proc.
qint64 parentOf(qint64 pid)
{
    QByteArray stat = readFile(QString("/proc/%1/stat").arg(pid));
    int close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : -1;
}

} // namespace

using ProcessRunners = HostTest;

TEST_F(ProcessRunners, SystemCommandDecodesStatusAndLogsBoth)
{
    struct Row {
        const char* command;
        int raw;
        int decoded;
    } rows[] = {
        {"exit 0", 0, 0},         {"exit 3", 768, 3},
        {"exit 255", 65280, 255}, {"kill -TERM $$", 15, 15}, // ended by a signal: its number
        {"kill -KILL $$", 9, 9},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CGlobal::runSystemCommand(row.command, true), row.decoded) << row.command;
        QStringList info = logMessages("[INFO]");
        ASSERT_GE(info.size(), 2) << row.command;
        EXPECT_EQ(info[info.size() - 2],
                  QString("System command completed with return code (%1)").arg(row.raw))
            << row.command;
        EXPECT_EQ(info.last(), QString("The operation return code is : (%1)").arg(row.decoded))
            << row.command;
    }
}

TEST_F(ProcessRunners, SystemCommandWithoutLogFlagLogsNothing)
{
    int before = logMessages().size();
    EXPECT_EQ(CGlobal::runSystemCommand("exit 4", false), 4);
    EXPECT_EQ(CGlobal::runSystemCommand("sh", {"-c", "exit 5"}, false), 5);
    EXPECT_EQ(logMessages().size(), before);
}

TEST_F(ProcessRunners, ArgumentListFormPassesTextUninterpreted)
{
    // Caller text reaches the program as one argument: no shell ever sees it.
    const QString text = "a b; touch /opt/zuvo/tmp/injected $(id) `id` & >x";
    EXPECT_EQ(
        CGlobal::runSystemCommand("sh", {"-c", "[ \"$1\" = \"$2\" ]", "sh", text, text}, true), 0);
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/tmp/injected"));
    EXPECT_TRUE(logged("[INFO]", "System command completed with return code (0)"));

    EXPECT_EQ(CGlobal::runSystemCommand("sh", {"-c", "kill -TERM $$"}, true), 15);
    EXPECT_TRUE(logged("[INFO]", "System command completed with return code (15)"));
    // A program that cannot run answers as the shell would for it.
    EXPECT_EQ(CGlobal::runSystemCommand("/opt/zuvo/no-such-program", {}, true), 127);
}

TEST_F(ProcessRunners, ArgumentListFormSendsBothStreamsToTheOutputFile)
{
    const QString file = "/opt/zuvo/tmp/both.txt";
    writeFile(file, "older and longer content\n");
    EXPECT_EQ(
        CGlobal::runSystemCommand("sh", {"-c", "echo out; echo err >&2; exit 2"}, false, file), 2);
    EXPECT_EQ(readFile(file), QByteArray("out\nerr\n"));
    // Without a file both go nowhere, and standard input is empty.
    EXPECT_EQ(CGlobal::runSystemCommand("sh", {"-c", "read x"}, false), 1);
}

TEST_F(ProcessRunners, ShellCommandNeedsExitZeroAndOutput)
{
    struct Row {
        const char* command;
        bool ok;
        QByteArray output;
        int loggedCode; // -1: no failure entry
    } rows[] = {
        {"echo '  hello  '", true, "hello", -1},
        {"printf ' \\n\\n \\t\\n'", false, "", 0}, // blanks only: a failure with code 0
        {"echo partial; exit 2", false, "partial", 2},
    };
    for (const Row& row : rows) {
        QByteArray out = "caller";
        EXPECT_EQ(CGlobal::runShellCommand(row.command, out), row.ok) << row.command;
        EXPECT_EQ(out, row.output) << row.command;
        QString failure = QString("The command %1 failed with return code (%2)")
                              .arg(row.command)
                              .arg(row.loggedCode);
        EXPECT_EQ(logged("[ERROR]", failure), row.loggedCode >= 0) << row.command;
    }
}

TEST_F(ProcessRunners, RunProcessCapturesTrimmedOutputInTheWorkingDirectory)
{
    QByteArray out;
    ASSERT_TRUE(CGlobal::runProcess("/opt/zuvo", "sh", {"-c", "printf '\\n  %s  \\n' \"$PWD\""},
                                    out, 10000));
    EXPECT_EQ(out, QByteArray("/opt/zuvo"));

    QByteArray kept = "kept";
    EXPECT_FALSE(CGlobal::runProcess("", "/opt/zuvo/no-such-program", {}, kept, 10000));
    EXPECT_EQ(kept, QByteArray("kept"));
}

TEST_F(ProcessRunners, ExitCodeAndSeparateStreams)
{
    QByteArray out, err;
    int code = -7;
    ASSERT_TRUE(CGlobal::runProcessWithExitCode("", "sh", {"-c", "echo o; echo e >&2; exit 6"}, out,
                                                err, code, 10000));
    EXPECT_EQ(out, QByteArray("o"));
    EXPECT_EQ(err, QByteArray("e"));
    EXPECT_EQ(code, 6);

    // A child ended by a signal did not run to its end: no exit code is an outcome of it. The
    // child restores the signal's default action (a test runner may ignore SIGQUIT).
    const QString ending = "import os, signal, sys\n"
                           "number = getattr(signal, 'SIG' + sys.argv[1])\n"
                           "signal.signal(number, signal.SIG_DFL)\n"
                           "os.kill(os.getpid(), number)\n";
    for (const char* sig : {"HUP", "QUIT", "TERM"}) {
        code = -7;
        EXPECT_FALSE(CGlobal::runProcessWithExitCode("", "python3", {"-c", ending, sig}, out, err,
                                                     code, 10000))
            << sig;
        EXPECT_EQ(code, -7) << sig;
        EXPECT_FALSE(CGlobal::runKormProcess("", "python3", {"-c", ending, sig}, "key", out, err,
                                             code, 10000, "", true))
            << sig;
        EXPECT_EQ(code, -7) << sig;
    }
    EXPECT_TRUE(logged("[ERROR]", "python3 was ended by signal 1"));

    QByteArray merged, mergedErr = "x";
    ASSERT_TRUE(CGlobal::runProcessMerged("", "sh", {"-c", "echo o; echo e >&2"}, merged, mergedErr,
                                          10000));
    EXPECT_EQ(merged, QByteArray("o\ne"));
    EXPECT_EQ(mergedErr, QByteArray());
}

// A runaway tool's output is kept up to 4 MiB per channel; the rest is read, dropped and
// reported, on every runner that captures.
TEST_F(ProcessRunners, CapturedOutputIsCappedAndTheRestDropped)
{
    const qint64 limit = 4 * 1024 * 1024;
    QByteArray out, err;
    int code = -7;
    ASSERT_TRUE(CGlobal::runProcessWithExitCode(
        "", "sh", {"-c", "head -c 10000000 /dev/zero; head -c 6000000 /dev/zero >&2; exit 3"}, out,
        err, code, 60000));
    EXPECT_EQ(out.size(), limit);
    EXPECT_EQ(err.size(), limit);
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(logged("[WARN]", QString("Output of sh on standard output passed %1 bytes; %2 "
                                         "bytes were dropped")
                                     .arg(limit)
                                     .arg(10000000 - limit)))
        << logMessages().join("\n").toStdString();
    EXPECT_TRUE(logged("[WARN]", QString("Output of sh on standard error passed %1 bytes; %2 "
                                         "bytes were dropped")
                                     .arg(limit)
                                     .arg(6000000 - limit)));

    QByteArray shell;
    ASSERT_TRUE(CGlobal::runShellCommand("head -c 5000000 /dev/zero", shell));
    EXPECT_EQ(shell.size(), limit);
    // Output under the limit is whole.
    ASSERT_TRUE(CGlobal::runProcess("", "sh", {"-c", "head -c 3000000 /dev/zero"}, out, 60000));
    EXPECT_EQ(out.size(), 3000000);
}

TEST_F(ProcessRunners, FinishLimitKillsAndReapsTheChild)
{
    const QString pidFile = "/opt/zuvo/tmp/child.pid";
    QByteArray out = "o", err = "e";
    int code = -7;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(CGlobal::runProcessWithExitCode(
        "", "sh", {"-c", "echo $$ > /opt/zuvo/tmp/child.pid; exec sleep 10"}, out, err, code,
        1000));
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(logged("[INFO]", "Timeout occurred = 1000"));
    EXPECT_EQ(out, QByteArray("o"));
    EXPECT_EQ(code, -7);
    qint64 pid = readFile(pidFile).trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    // Gone, not a zombie: the runner waited for it.
    EXPECT_FALSE(QFileInfo::exists(QString("/proc/%1").arg(pid)));
    EXPECT_FALSE(CGlobal::isProcessAlive(pid));

    // The plain runner gives up the same way, without the entry.
    int before = logMessages().size();
    EXPECT_FALSE(CGlobal::runProcess("", "sleep", {"10"}, out, 300));
    EXPECT_EQ(logMessages().size(), before);
}

TEST_F(ProcessRunners, KormProcessGetsInputAndItsRootVariable)
{
    qunsetenv("KORM_ROOT");
    qunsetenv("WZKORM_ROOT");
    struct Row {
        const char* root;
        bool generation;
        QByteArray expected;
    } rows[] = {
        {"", false, "in put|unset|unset"},
        {"", true, "in put|unset|unset"},
        {"/opt/korm", false, "in put|/opt/korm|unset"},
        {"/opt/korm", true, "in put|unset|/opt/korm"},
    };
    const QString script = "read -r line; echo \"$line|${WZKORM_ROOT-unset}|${KORM_ROOT-unset}\"";
    for (const Row& row : rows) {
        QByteArray out, err;
        int code = -1;
        ASSERT_TRUE(CGlobal::runKormProcess("", "sh", {"-c", script}, "in put", out, err, code,
                                            10000, row.root, row.generation))
            << row.root;
        EXPECT_EQ(out, row.expected) << row.root << row.generation;
        EXPECT_EQ(code, 0);
    }
}

// How an update-manager run ended: by itself, by a signal of its own, at its limit, or stopped
// because the agent got a stop signal (handed on to the run's group; the agent lives on).
TEST_F(ProcessRunners, KormRunTellsHowItEndedAndHandsOnTheAgentsStopSignals)
{
    using End = CGlobal::KormRunEnd;
    const QString pidFile = "/opt/zuvo/tmp/korm.pid";
    const QString script = "echo $$ > /opt/zuvo/tmp/korm.pid; " // its group's id
                           "trap '' TERM; sleep 30 & wait; sleep 30";
    const struct {
        const char* name;
        QString command;
        int limitMs;
        int agentSignal; // sent to the agent once the child runs
        bool ran;
        End::Kind kind;
        int signal;
    } rows[] = {
        {"exit", "exit 3", 10000, 0, true, End::Itself, 0},
        {"own signal", "kill -SEGV $$", 10000, 0, false, End::Signal, SIGSEGV},
        {"limit", "sleep 30", 500, 0, false, End::TimeLimit, 0},
        {"Ctrl-C", script, 60000, SIGINT, false, End::Signal, SIGINT},
        {"hang-up", script, 60000, SIGHUP, false, End::Signal, SIGHUP},
        {"terminate", script, 60000, SIGTERM, false, End::Signal, SIGTERM},
        {"Ctrl-\\", script, 60000, SIGQUIT, false, End::Signal, SIGQUIT},
        // A tool that takes the key and exits 0 did not run to its end.
        {"takes Ctrl-C", "echo $$ > /opt/zuvo/tmp/korm.pid; trap 'exit 0' INT; sleep 30 & wait",
         60000, SIGINT, false, End::Signal, SIGINT},
    };
    for (const auto& row : rows) {
        QFile::remove(pidFile);
        // As a terminal's shell starts its job: the test runner may have the signal ignored,
        // and an ignored signal stays ignored.
        struct sigaction previous = {};
        if (row.agentSignal != 0) {
            struct sigaction byDefault = {};
            byDefault.sa_handler = SIG_DFL;
            sigaction(row.agentSignal, &byDefault, &previous);
        }
        // As a deploy runs it: from the state it wrote, the key is the command's to end on.
        CStopSignals::Window command;
        command.open();
        std::thread stopper;
        if (row.agentSignal != 0)
            stopper = std::thread([&] {
                if (waitFor([&] { return readFile(pidFile).trimmed().toLongLong() > 0; },
                            std::chrono::milliseconds(10000)))
                    ::kill(::getpid(), row.agentSignal);
            });
        QByteArray out, err;
        int code = -7;
        End end;
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(CGlobal::runKormProcess("", "sh", {"-c", row.command}, "key", out, err, code,
                                          row.limitMs, "", true, &end),
                  row.ran)
            << row.name;
        if (stopper.joinable())
            stopper.join();
        if (row.agentSignal != 0)
            sigaction(row.agentSignal, &previous, nullptr);
        EXPECT_EQ(end.kind, row.kind) << row.name;
        EXPECT_EQ(end.signal, row.signal) << row.name;
        // A child that ignores SIGTERM is killed after the grace.
        EXPECT_LT(timer.elapsed(), 15000) << row.name;
        const qint64 group = readFile(pidFile).trimmed().toLongLong();
        if (group > 0) {
            EXPECT_TRUE(waitFor([&] { return ::kill(pid_t(-group), 0) != 0; }))
                << row.name << ": its group lives on";
        }
    }
    EXPECT_TRUE(logged("[ERROR]", "The agent received signal 2 while sh ran; sh was stopped"));
}

// The service has its own stop, which never ends a running install; a key the agent was started
// to ignore (nohup) stays ignored. Either way the run ends by itself.
TEST_F(ProcessRunners, KormRunLeavesTheServicesStopAndAnIgnoredKeyToTheAgent)
{
    using End = CGlobal::KormRunEnd;
    const QString pidFile = "/opt/zuvo/tmp/korm.pid";
    static volatile sig_atomic_t serviceStop = 0;
    const struct {
        const char* name;
        bool service;
        int signal;
    } rows[] = {{"the service's SIGTERM", true, SIGTERM}, {"a hang-up under nohup", false, SIGHUP}};
    for (const auto& row : rows) {
        QFile::remove(pidFile);
        serviceStop = 0;
        struct sigaction previous = {};
        struct sigaction mine = {};
        if (row.service)
            mine.sa_handler = [](int) { serviceStop = 1; };
        else
            mine.sa_handler = SIG_IGN;
        sigaction(row.signal, &mine, &previous);
        CStopSignals::setServiceProcess(row.service);
        std::thread stopper([&] {
            if (waitFor([&] { return readFile(pidFile).trimmed().toLongLong() > 0; },
                        std::chrono::milliseconds(10000)))
                ::kill(::getpid(), row.signal);
        });
        QByteArray out, err;
        int code = -7;
        End end;
        EXPECT_TRUE(CGlobal::runKormProcess("", "sh",
                                            {"-c", "echo $$ > " + pidFile + "; sleep 1; exit 4"},
                                            "key", out, err, code, 30000, "", true, &end))
            << row.name;
        stopper.join();
        CStopSignals::setServiceProcess(false);
        EXPECT_EQ(end.kind, End::Itself) << row.name;
        EXPECT_EQ(code, 4) << row.name;
        struct sigaction after = {};
        sigaction(row.signal, &previous, &after);
        EXPECT_EQ(after.sa_handler, mine.sa_handler) << row.name << ": left as it was";
        EXPECT_EQ(serviceStop, row.service ? 1 : 0) << row.name;
    }
}

TEST_F(ProcessRunners, TerminalRunSetsTerm)
{
    qputenv("TERM", "dumb");
    ASSERT_TRUE(CGlobal::runProcessWithTerminal(
        "", "sh", {"-c", "echo \"$TERM\" > /opt/zuvo/tmp/term"}, 10000));
    EXPECT_EQ(readFile("/opt/zuvo/tmp/term"), QByteArray("vt100\n"));
}

TEST_F(ProcessRunners, CommandToFileReadsTheRedirectedOutput)
{
    QString command = "echo hello";
    QByteArray out;
    ASSERT_TRUE(CGlobal::runCommandToFile(command, out, "/opt/zuvo/tmp/out.txt", {}, true));
    EXPECT_EQ(out, QByteArray("hello\n")); // untrimmed
    EXPECT_EQ(command, QString("echo hello > /opt/zuvo/tmp/out.txt"));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/tmp/out.txt"));

    // A path the shell would split or interpret is quoted, so the output lands there.
    ASSERT_TRUE(QDir::setCurrent("/opt/zuvo/tmp"));
    for (const QString odd : {"/opt/zuvo/tmp/a b;touch injected", "/opt/zuvo/tmp/it's"}) {
        QString quoted = "echo q";
        ASSERT_TRUE(CGlobal::runCommandToFile(quoted, out, odd, {}, false)) << odd;
        EXPECT_EQ(out, QByteArray("q\n"));
        EXPECT_TRUE(QFileInfo::exists(odd));
    }
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/tmp/injected"));

    QString toNull = "echo gone";
    out = "x";
    ASSERT_TRUE(CGlobal::runCommandToFile(toNull, out, "/dev/null", {}, true));
    EXPECT_EQ(out, QByteArray());
    EXPECT_TRUE(QFileInfo::exists("/dev/null"));

    QString missing = "echo x";
    EXPECT_FALSE(CGlobal::runCommandToFile(missing, out, "/opt/zuvo/nodir/out.txt", {}, true));
    EXPECT_TRUE(logged("[ERROR]", "Could not open the file : /opt/zuvo/nodir/out.txt"));
}

TEST_F(ProcessRunners, DetachedProcessRunsInItsOwnSessionWithOutputDiscarded)
{
    qint64 pid = -1;
    ASSERT_TRUE(CGlobal::startDetachedProcess("/opt/zuvo", "sleep", {"30"}, pid));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(CGlobal::isProcessAlive(pid));
    EXPECT_NE(getsid(pid_t(pid)), getsid(0));
    EXPECT_NE(parentOf(pid), qint64(getpid()));
    EXPECT_EQ(fileLink(QString("/proc/%1/fd/1").arg(pid)), QString("/dev/null"));
    EXPECT_EQ(fileLink(QString("/proc/%1/fd/2").arg(pid)), QString("/dev/null"));
    EXPECT_EQ(fileLink(QString("/proc/%1/cwd").arg(pid)), QString("/opt/zuvo"));
    ::kill(pid_t(pid), SIGKILL);

    EXPECT_FALSE(CGlobal::startDetachedProcess("", "/opt/zuvo/no-such-program", {}, pid));
}

TEST_F(ProcessRunners, ProcessAliveProbe)
{
    EXPECT_TRUE(CGlobal::isProcessAlive(getpid()));
    EXPECT_TRUE(CGlobal::isProcessAlive(1));
    // 0 and negative ids name process groups, not a process.
    EXPECT_FALSE(CGlobal::isProcessAlive(0));
    EXPECT_FALSE(CGlobal::isProcessAlive(-1));
    EXPECT_FALSE(CGlobal::isProcessAlive(qint64(1) << 40));

    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(CGlobal::isProcessAlive(child));
}

TEST_F(ProcessRunners, SleepSplitsSecondsAndNanoseconds)
{
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(CGlobal::sleepMs(1250), 0);
    qint64 elapsed = timer.elapsed();
    EXPECT_GE(elapsed, 1250);
    EXPECT_LT(elapsed, 2500);
    EXPECT_EQ(CGlobal::sleepMs(0), 0);
}
