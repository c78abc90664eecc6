// A child held in the kernel past SIGKILL (a read of a hung mount) does not hold the host-tool
// runner past its limit: the run ends at the grace and the reap's bound, reads as killed, and
// the child is reaped by a later run once the kernel lets it go.
#include "childreaper.h"

#include "clock.h"
#include "hangingmount.h"
#include "hosttestsupport.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <thread>

using hosttest::HostTest;
using hosttest::logMessages;

namespace
{

bool held(qint64 pid)
{
    return QFileInfo::exists(QString("/proc/%1").arg(pid)) &&
           !zuvotest::readFile(QString("/proc/%1/stat").arg(pid)).contains(") Z ");
}

} // namespace

using ChildReaper = HostTest;

TEST_F(ChildReaper, HostToolHeldPastSigkillEndsTheRunAndIsReapedLater)
{
    HangingMount mount("/var/tmp/hung");
    if (!mount.mounted())
        GTEST_SKIP() << "FUSE is not usable here: " << mount.error().toStdString();
    const QString pidFile = "/opt/zuvo/tmp/reader.pid";
    CVirtualClock virtualClock;
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread runner([&] {
        rc = CGlobal::runSystemCommand(
            "sh", {"-c", "echo $$ > " + pidFile + "; exec cat " + mount.filePath()}, true);
        done = true;
    });
    ASSERT_TRUE(zuvotest::waitFor([&] { return mount.readsTaken() >= 1; }));
    // The host tool's limit passes on the clock seam while the run waits; TERM's grace and the
    // reap's bound are real time.
    QElapsedTimer clock;
    clock.start();
    const bool ended = zuvotest::waitFor(
        [&] {
            virtualClock.advance(301000);
            return done.load();
        },
        std::chrono::seconds(15));
    if (!ended)
        mount.abort(); // lets the runner go, so the test can end
    runner.join();
    ASSERT_TRUE(ended) << "the run waited for the held child";
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_EQ(rc, SIGKILL) << "a killed run, no exit code";
    const qint64 pid = zuvotest::readFile(pidFile).trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(logMessages("[ERROR]").contains(
        QString("Process %1 did not end within 5000 ms of SIGKILL; it is held in the kernel and "
                "is reaped later")
            .arg(pid)))
        << logMessages("[ERROR]").join('\n');
    EXPECT_TRUE(held(pid));
    EXPECT_EQ(CChildReaper::reapKept(), 1);

    mount.abort();
    EXPECT_TRUE(zuvotest::waitFor([&] { return !held(pid); }));
    // The next run reaps it, of itself.
    EXPECT_EQ(CGlobal::runSystemCommand("true", {}, false), 0);
    EXPECT_FALSE(QFileInfo::exists(QString("/proc/%1").arg(pid))) << "reaped";
    EXPECT_EQ(CChildReaper::reapKept(), 0);
}

// At its limit a host tool's whole group ends: a member that ignores SIGTERM is killed after the
// grace, also when the tool itself ended of the TERM.
TEST_F(ChildReaper, HostToolAtItsLimitTakesAMemberThatIgnoresSigtermWithIt)
{
    const QString memberFile = "/opt/zuvo/tmp/member.pid";
    CVirtualClock virtualClock;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        CGlobal::runSystemCommand("sh",
                                  {"-c", "sh -c 'trap \"\" TERM; echo $$ > " + memberFile +
                                             "; exec sleep 600' & exec sleep 600"},
                                  true);
        done = true;
    });
    ASSERT_TRUE(zuvotest::waitFor(
        [&] { return zuvotest::readFile(memberFile).trimmed().toLongLong() > 0; }));
    const qint64 member = zuvotest::readFile(memberFile).trimmed().toLongLong();
    const bool ended = zuvotest::waitFor(
        [&] {
            virtualClock.advance(301000);
            return done.load();
        },
        std::chrono::seconds(15));
    if (!ended)
        ::kill(pid_t(member), SIGKILL);
    runner.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(zuvotest::waitFor([&] { return !held(member); }, std::chrono::seconds(5)))
        << "the member runs on";
}
