// The window in which an on-demand run records its stop keys: each key recorded once and handed
// on to a tool's group only while the tool's leader lives, a key the agent was started to ignore
// and the service's own stop left alone, a sleep cut short, SIGPIPE ignored.
#include "stopsignals.h"

#include "hosttestsupport.h"

#include <QElapsedTimer>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using hosttest::HostTest;

namespace
{

pid_t spawnGroup(const char* script)
{
    return pid_t(zuvotest::spawnGroup(QString::fromLatin1(script)));
}

bool isZombie(pid_t pid)
{
    return zuvotest::readFile(QString("/proc/%1/stat").arg(pid)).contains(") Z ");
}

sighandler_t disposition(int sig)
{
    struct sigaction current = {};
    sigaction(sig, nullptr, &current);
    return current.sa_handler;
}

// As a terminal's shell starts a job: the keys at their default, whatever the test runner set.
struct KeysAtDefault {
    KeysAtDefault()
    {
        for (int sig : kKeys)
            ::signal(sig, SIG_DFL);
    }
    static constexpr int kKeys[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};
};

} // namespace

using StopSignals = HostTest;

TEST_F(StopSignals, AKeyIsRecordedOnceAndHandedOnOnlyWhileTheLeaderLives)
{
    const KeysAtDefault keys;
    for (int sig : KeysAtDefault::kKeys) {
        for (const bool leaderAlive : {true, false}) {
            SCOPED_TRACE(QString("signal %1, leader %2")
                             .arg(sig)
                             .arg(leaderAlive ? "alive" : "ended")
                             .toStdString());
            const pid_t leader = spawnGroup(leaderAlive ? "sleep 30" : "exit 0");
            ASSERT_GT(leader, 0);
            if (!leaderAlive) {
                ASSERT_TRUE(zuvotest::waitFor([&] { return isZombie(leader); }));
            }
            int status = 0;
            {
                CStopSignals::Window window;
                window.open();
                EXPECT_NE(disposition(sig), SIG_DFL) << "taken in the window";
                CStopSignals::Run run(leader);
                ASSERT_EQ(::kill(::getpid(), sig), 0);
                EXPECT_EQ(run.stopped(), leaderAlive);
                ASSERT_EQ(::waitpid(leader, &status, 0), leader);
                // A second, other key keeps the first.
                ASSERT_EQ(::kill(::getpid(), sig == SIGINT ? SIGTERM : SIGINT), 0);
                EXPECT_EQ(CStopSignals::signal(), sig);
            }
            EXPECT_EQ(CStopSignals::signal(), 0) << "the window is closed";
            EXPECT_EQ(disposition(sig), SIG_DFL) << "given back";
            if (leaderAlive) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
        }
    }
}

// A key recorded before the tool had its group reaches the group once it has one; windows nest,
// and the key lasts until the outermost closes.
TEST_F(StopSignals, AnEarlierKeyReachesTheNextGroupAndLastsUntilTheOutermostWindow)
{
    const KeysAtDefault keys;
    CStopSignals::Window outer;
    outer.open();
    ASSERT_EQ(::kill(::getpid(), SIGQUIT), 0);
    {
        CStopSignals::Window inner;
        inner.open();
        const pid_t leader = spawnGroup("sleep 30");
        ASSERT_GT(leader, 0);
        CStopSignals::Run run(leader);
        EXPECT_TRUE(run.stopped());
        int status = 0;
        ASSERT_EQ(::waitpid(leader, &status, 0), leader);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
    }
    EXPECT_EQ(CStopSignals::signal(), SIGQUIT);
    EXPECT_FALSE(CStopSignals::sleepMs(10000)) << "a sleep after the key does not begin";
}

// nohup: an ignored hang-up stays ignored. The service keeps its own stop: nothing is taken.
TEST_F(StopSignals, LeavesAnIgnoredKeyAndTheServicesOwnStopAlone)
{
    const KeysAtDefault keys;
    ::signal(SIGHUP, SIG_IGN);
    {
        CStopSignals::Window window;
        window.open();
        EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        EXPECT_EQ(CStopSignals::signal(), 0);
    }
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);

    static volatile sig_atomic_t serviceStop = 0;
    ::signal(SIGTERM, [](int) { serviceStop = 1; });
    CStopSignals::setServiceProcess(true);
    {
        CStopSignals::Window window;
        window.open();
        EXPECT_FALSE(window.isOpen());
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        EXPECT_EQ(CStopSignals::signal(), 0);
    }
    CStopSignals::setServiceProcess(false);
    EXPECT_EQ(serviceStop, 1) << "the service's own handler took it";
    ::signal(SIGTERM, SIG_DFL);
}

// A wait of the run ends at the key; a console whose reader is gone fails a write instead of
// ending the agent.
TEST_F(StopSignals, ASleepEndsAtTheKeyAndAWriteToAGoneReaderFails)
{
    const KeysAtDefault keys;
    CStopSignals::Window window;
    window.open();
    EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);

    EXPECT_TRUE(CStopSignals::sleepMs(10)) << "without a key a sleep runs out";
    std::thread key([] {
        ::usleep(200000);
        ::kill(::getpid(), SIGINT);
    });
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(CStopSignals::sleepMs(30000));
    key.join();
    EXPECT_LT(clock.elapsed(), 5000);
}

// A runner's own window, outside any run that wrote a working state, ends the agent on the key
// once it closes, as without a window; a command's window leaves the ending to the command.
TEST_F(StopSignals, ARunnersOwnWindowEndsTheAgentOnTheKeyOnceItCloses)
{
    for (const bool runnersOwn : {true, false}) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int sig : KeysAtDefault::kKeys)
                ::signal(sig, SIG_DFL);
            {
                CStopSignals::Window window;
                window.open(runnersOwn);
                ::kill(::getpid(), SIGINT);
            }
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (runnersOwn) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}
