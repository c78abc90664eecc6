// Host programs run without a shell: the output file replaced or appended, the child's own
// working directory, and a time limit that ends the child's whole process group.
#include "hostprocess.h"

#include "childreaper.h"
#include "cryptotestsupport.h"
#include "hangingmount.h"
#include "stopsignals.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace
{
const QString kOut = "/opt/zuvo/tmp/run.log";

bool alive(qint64 pid)
{
    return QFileInfo::exists(QString("/proc/%1").arg(pid)) &&
           !zuvotest::readFile(QString("/proc/%1/stat").arg(pid)).contains(") Z ");
}
} // namespace

TEST(HostProcess, OutputWorkingDirectoryAndStatus)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir().mkpath("/var/tmp/work");
    zuvotest::writeFile(kOut, "old\n");
    const QString cwd = QDir::currentPath();
    CHostProcess::Result r =
        CHostProcess::run("sh", {"-c", "pwd; echo err >&2; exit 3", "$(touch /tmp/pwned)"}, kOut,
                          CHostProcess::ReplaceOutput, "/var/tmp/work", 10000);
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.ranToEnd());
    EXPECT_EQ(zuvotest::readFile(kOut), QByteArray("/var/tmp/work\nerr\n"));
    EXPECT_EQ(QDir::currentPath(), cwd) << "the agent's directory is not changed";

    r = CHostProcess::run("sh", {"-c", "echo more; kill -USR2 $$"}, kOut,
                          CHostProcess::AppendOutput, QString(), 10000);
    EXPECT_EQ(r.status, SIGUSR2);
    EXPECT_EQ(r.signal, SIGUSR2);
    EXPECT_FALSE(r.ranToEnd()) << "a signal's number is no outcome";
    EXPECT_EQ(zuvotest::readFile(kOut), QByteArray("/var/tmp/work\nerr\nmore\n"));
    EXPECT_FALSE(QFileInfo::exists("/tmp/pwned"));

    r = CHostProcess::run("/nonexistent/program", {}, kOut, CHostProcess::ReplaceOutput, QString(),
                          1000);
    EXPECT_EQ(r.status, 127);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ranToEnd());
    // A working directory that is missing: the program does not run.
    r = CHostProcess::run("true", {}, QString(), CHostProcess::ReplaceOutput, "/var/tmp/missing",
                          1000);
    EXPECT_EQ(r.status, 127);
    EXPECT_FALSE(r.ranToEnd());
}

// The child's output is a log of the agent's: the owner's alone whether the file is new, left
// readable by an older run and replaced, or appended to; a link in its place is not written
// through, and the program does not run.
TEST(HostProcess, OutputFilesAreTheOwnersAloneAndNoLinkIsFollowed)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const auto mode = [](const QString& file) {
        struct stat st;
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    const struct {
        const char* name;
        const char* before; // nullptr: no file yet
        CHostProcess::OutputMode mode;
        QByteArray after;
    } cases[] = {
        {"new", nullptr, CHostProcess::ReplaceOutput, "out\n"},
        {"left readable, replaced", "old\n", CHostProcess::ReplaceOutput, "out\n"},
        {"left readable, appended to", "old\n", CHostProcess::AppendOutput, "old\nout\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(kOut);
        if (c.before) {
            zuvotest::writeFile(kOut, c.before);
            ASSERT_EQ(::chmod(QFile::encodeName(kOut).constData(), 0644), 0);
        }
        const CHostProcess::Result r =
            CHostProcess::run("sh", {"-c", "echo out"}, kOut, c.mode, QString(), 10000);
        EXPECT_TRUE(r.ranToEnd());
        EXPECT_EQ(zuvotest::readFile(kOut), c.after);
        EXPECT_EQ(mode(kOut), 0600u);
    }

    const QString elsewhere = "/var/tmp/elsewhere.log";
    zuvotest::writeFile(elsewhere, "theirs\n");
    QFile::remove(kOut);
    ASSERT_TRUE(QFile::link(elsewhere, kOut));
    const CHostProcess::Result r =
        CHostProcess::run("sh", {"-c", "echo out; touch /var/tmp/ran"}, kOut,
                          CHostProcess::AppendOutput, QString(), 10000);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(zuvotest::readFile(elsewhere), "theirs\n");
    EXPECT_FALSE(QFileInfo::exists("/var/tmp/ran"));
}

TEST(HostProcess, TimeLimitEndsTheWholeGroup)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // The child starts a grandchild and waits; the grandchild ignores the polite signal.
    const QString pids = "/opt/zuvo/tmp/pids";
    const CHostProcess::Result r = CHostProcess::run(
        "bash", {"-c", "(trap '' TERM; sleep 1000) & echo $$ $! > " + pids + "; wait"}, QString(),
        CHostProcess::ReplaceOutput, QString(), 500);
    EXPECT_TRUE(r.timedOut);
    const QStringList ids =
        QString::fromUtf8(zuvotest::readFile(pids)).split(' ', Qt::SkipEmptyParts);
    ASSERT_EQ(ids.size(), 2);
    for (const QString& id : ids)
        EXPECT_TRUE(zuvotest::waitFor([&] { return !alive(id.trimmed().toLongLong()); }))
            << id.toStdString();
    EXPECT_GE(cryptotest::logPos("Timeout occurred = 500"), 0);
}

// With SIGCHLD ignored the kernel reaps the child itself and the wait fails: that run has no
// status, and an exit code of 0 or 1 (a firmware package's "reset required") must not be read
// from it.
TEST(HostProcess, AFailedWaitDidNotRunToItsEnd)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
    const CHostProcess::Result r = CHostProcess::run("sh", {"-c", "exit 0"}, QString(),
                                                     CHostProcess::ReplaceOutput, QString(), 10000);
    ::sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.waitFailed);
    EXPECT_FALSE(r.ranToEnd());
    EXPECT_GE(cryptotest::logPos("Waiting for sh failed: No child processes"), 0);
}

// A child held in the kernel past SIGKILL (a read of a hung mount) does not hold its runner: the
// run ends at the limit, the grace and the bound of the reap, the failure logged, and the child
// is reaped by a later run once the kernel lets it go.
TEST(HostProcess, AChildHeldPastSigkillIsReapedLater)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    HangingMount mount("/var/tmp/hung");
    if (!mount.mounted())
        GTEST_SKIP() << "FUSE is not usable here: " << mount.error().toStdString();
    const QString pidFile = "/opt/zuvo/tmp/reader.pid";
    std::atomic<bool> done{false};
    CHostProcess::Result r;
    QElapsedTimer clock;
    clock.start();
    std::thread runner([&] {
        r = CHostProcess::run("sh",
                              {"-c", "echo $$ > " + pidFile + "; exec cat " + mount.filePath()},
                              QString(), CHostProcess::ReplaceOutput, QString(), 500);
        done = true;
    });
    // Limit, TERM's grace and the reap's bound: well under 15 s.
    const bool ended = zuvotest::waitFor([&] { return done.load(); }, std::chrono::seconds(15));
    const qint64 elapsed = clock.elapsed();
    if (!ended)
        mount.abort(); // lets the runner go, so the test can end
    runner.join();
    ASSERT_TRUE(ended) << "the run waited for the held child";
    EXPECT_LT(elapsed, 15000);
    EXPECT_GE(mount.readsTaken(), 1);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ranToEnd());
    const qint64 pid = zuvotest::readFile(pidFile).trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    EXPECT_GE(
        cryptotest::logPos(QString("Process %1 did not end within 5000 ms of SIGKILL").arg(pid)),
        0);
    EXPECT_TRUE(QFileInfo::exists(QString("/proc/%1").arg(pid))) << "still held";

    mount.abort();
    EXPECT_TRUE(zuvotest::waitFor([&] { return !alive(pid); }));
    // The next run reaps it without waiting, of itself.
    EXPECT_TRUE(
        CHostProcess::run("true", {}, QString(), CHostProcess::ReplaceOutput, QString(), 10000)
            .ranToEnd());
    EXPECT_FALSE(QFileInfo::exists(QString("/proc/%1").arg(pid))) << "reaped";
    EXPECT_EQ(CChildReaper::reapKept(), 0);
}

// The update-manager runner's forwarding: a stop key of the on-demand agent ends the tool's
// whole group (it did not run to its end), and one that came first keeps the next tool from
// starting.
TEST(HostProcess, AStopKeyEndsTheToolsGroupAndOneBeforeKeepsTheNextFromStarting)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    ::signal(SIGINT, SIG_DFL);
    const QString pidFile = "/opt/zuvo/tmp/tool.pid";
    QFile::remove(pidFile);
    CStopSignals::Window window;
    window.open();
    std::thread key([&] {
        if (zuvotest::waitFor(
                [&] { return zuvotest::readFile(pidFile).trimmed().toLongLong() > 0; }))
            ::kill(::getpid(), SIGINT);
    });
    QElapsedTimer clock;
    clock.start();
    const CHostProcess::Result stopped =
        CHostProcess::run("sh", {"-c", "echo $$ > " + pidFile + "; sleep 60 & sleep 60; wait"},
                          QString(), CHostProcess::ReplaceOutput, QString(), 120000);
    key.join();
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(stopped.stopSignal, SIGINT);
    EXPECT_FALSE(stopped.ranToEnd());
    const qint64 group = zuvotest::readFile(pidFile).trimmed().toLongLong();
    ASSERT_GT(group, 0);
    EXPECT_TRUE(zuvotest::waitFor([&] { return ::kill(pid_t(-group), 0) != 0; }))
        << "its group lives on";

    const CHostProcess::Result next =
        CHostProcess::run("true", {}, QString(), CHostProcess::ReplaceOutput, QString(), 10000);
    EXPECT_FALSE(next.started);
    EXPECT_EQ(next.stopSignal, SIGINT);
    EXPECT_FALSE(next.ranToEnd());
}
