// The service tick's decisions over virtual time: the first tick, the polling period, the
// 10-minute period of a pending scheduled deploy, the self-update hold with its resync, its
// completion and its expiry; and that a tick survives any of its steps throwing.
#include "automodetick.h"

#include "clock.h"
#include "cryptotestsupport.h"

#include <deque>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace
{

// One tick: the virtual time that passes before it, the answers of the self-update test in
// order (the last repeats), what the tick ran and whether it holds afterwards.
struct Tick {
    qint64 advanceMs;
    std::vector<bool> selfUpdate;
    const char* ran;
    bool holding;
};

struct Case {
    const char* name;
    int interval;
    bool schedulePending;
    std::vector<Tick> ticks;
};

// Fake steps: each records its name; the one named in `throwing` throws after recording.
struct Harness {
    QStringList ran;
    std::deque<bool> selfUpdate;
    bool lastSelfUpdate = false;
    int interval = 60;
    bool pending = false;
    QString throwing;

    void hit(const QString& name)
    {
        ran << name;
        if (name == throwing)
            throw std::runtime_error("boom");
    }

    CAutomodeTick::Steps steps()
    {
        CAutomodeTick::Steps s;
        s.reloadCredentials = [this] { hit("reload"); };
        s.initialiseDatabase = [this] { hit("records"); };
        s.pollingIntervalMinutes = [this] {
            hit("interval");
            return interval;
        };
        s.isSelfUpdateInProgress = [this] {
            hit("selfupdate");
            if (!selfUpdate.empty()) {
                lastSelfUpdate = selfUpdate.front();
                selfUpdate.pop_front();
            }
            return lastSelfUpdate;
        };
        s.resync = [this] { hit("resync"); };
        s.isSchedulePending = [this] {
            hit("schedule");
            return pending;
        };
        s.printSystemDetails = [this] { hit("details"); };
        s.runAutomodeStep = [this] { hit("step"); };
        return s;
    }

    // The work of a tick, without the reads every tick makes.
    QString work() const
    {
        QStringList out;
        for (const QString& name : ran)
            if (name == "details" || name == "step" || name == "resync")
                out << name;
        return out.join(',');
    }
};

} // namespace

TEST(AutomodeTick, DecidesWhenTheStepRunsAndHoldsDuringASelfUpdate)
{
    const qint64 hour = 3600000;
    const Case cases[] = {
        // The first tick runs at once; the period counts from there and is compared with the
        // elapsed time stored at the end of the previous tick.
        {"period of 60 minutes",
         60,
         false,
         {{0, {false}, "details,step", false},
          {5000, {false}, "", false},
          {hour - 5001, {false}, "", false},
          {5000, {false}, "step", false},
          {5000, {false}, "", false}}},
        {"one millisecond short",
         60,
         false,
         {{0, {false}, "details,step", false},
          {hour - 2, {false}, "", false},
          {5000, {false}, "", false},
          {5000, {false}, "step", false}}},
        {"1440 minutes is in range and reached",
         1440,
         false,
         {{0, {false}, "details,step", false},
          {119999, {false}, "", false},
          {5000, {false}, "", false},
          {24 * hour - 125000, {false}, "", false},
          {5000, {false}, "step", false}}},
        {"15 minutes with a schedule pending: 10-minute period",
         15,
         true,
         {{0, {false}, "details,step", false},
          {599999, {false}, "", false},
          {5000, {false}, "step", false}}},
        {"14 minutes with a schedule pending: its own period",
         14,
         true,
         {{0, {false}, "details,step", false},
          {599999, {false}, "", false},
          {5000, {false}, "", false},
          {239999, {false}, "", false},
          {5000, {false}, "step", false}}},
        {"missing interval falls back to 2 minutes",
         -3276890,
         false,
         {{0, {false}, "details,step", false},
          {119999, {false}, "", false},
          {5000, {false}, "step", false}}},
        {"interval above 1440 falls back to 2 minutes",
         1441,
         false,
         {{0, {false}, "details,step", false},
          {119999, {false}, "", false},
          {5000, {false}, "step", false}}},
        // A hold from the first tick: skipped, then a resync every 30 s while it lasts.
        {"hold with resyncs",
         60,
         false,
         {{0, {true}, "", true},
          {29999, {true}, "", true},
          {5000, {true, true}, "resync", true},
          {5000, {true}, "", true},
          {25000, {true}, "", true},
          {5000, {true, true}, "resync", true}}},
        {"resync sees the completion: the step runs in that tick",
         60,
         false,
         {{0, {true}, "", true},
          {29999, {true}, "", true},
          {5000, {true, false}, "resync,step", false},
          {5000, {false}, "", false}}},
        {"completion seen at the top of a tick: the full period follows",
         60,
         false,
         {{0, {true}, "", true},
          {5000, {false}, "", false},
          {hour - 5000, {false}, "", false},
          {5000, {false}, "step", false}}},
        {"hold older than its limit: cleared for one tick, begun afresh on the next",
         60,
         false,
         {{0, {true}, "", true},
          {CAutomodeTick::kHoldLimitMs + 1, {true}, "", false},
          {5000, {true}, "", true},
          {5000, {true}, "", true}}},
        {"self-update beginning later holds a due step",
         2,
         false,
         {{0, {false}, "details,step", false},
          {119999, {false}, "", false},
          {5000, {true}, "", true},
          {5000, {true}, "", true}}},
    };
    for (const Case& c : cases) {
        CVirtualClock clock;
        Harness h;
        h.interval = c.interval;
        h.pending = c.schedulePending;
        CAutomodeTick tick(h.steps());
        int n = 0;
        for (const Tick& t : c.ticks) {
            clock.advance(t.advanceMs);
            h.ran.clear();
            h.selfUpdate.assign(t.selfUpdate.begin(), t.selfUpdate.end());
            tick.run();
            EXPECT_EQ(h.work(), QString(t.ran)) << c.name << ", tick " << n;
            EXPECT_EQ(tick.holding(), t.holding) << c.name << ", tick " << n;
            EXPECT_GT(tick.pollElapsedMs(), 0) << c.name << ", tick " << n;
            ++n;
        }
    }
}

TEST(AutomodeTick, PeriodOfAnInterval)
{
    EXPECT_EQ(CAutomodeTick::periodMs(60, false), 3600000);
    EXPECT_EQ(CAutomodeTick::periodMs(60, true), 600000);
    EXPECT_EQ(CAutomodeTick::periodMs(15, true), 600000);
    EXPECT_EQ(CAutomodeTick::periodMs(14, true), 840000);
    EXPECT_EQ(CAutomodeTick::periodMs(1440, false), 86400000);
}

// Every step may throw: the error is logged and the tick goes on with what follows it, so the
// loop never ends on it.
TEST(AutomodeTick, SurvivesEachOfItsStepsThrowing)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const struct {
        const char* throwing;
        bool selfUpdate;
        // Work of the first tick, and of a tick one period later.
        const char* first;
        const char* later;
    } cases[] = {
        {"reload", false, "details,step", "step"},
        {"records", false, "details,step", "step"},
        // The fallback of 2 minutes: the later tick (60 minutes on) is due either way.
        {"interval", false, "details,step", "step"},
        {"selfupdate", false, "details,step", "step"},
        {"schedule", false, "details,step", "step"},
        // The details and the step of the first tick share a handler.
        {"details", false, "details", "step"},
        {"step", false, "details,step", "step"},
        {"resync", true, "", "resync"},
    };
    for (const auto& c : cases) {
        CVirtualClock clock;
        Harness h;
        h.throwing = c.throwing;
        h.lastSelfUpdate = c.selfUpdate;
        CAutomodeTick tick(h.steps());
        const int before =
            cryptotest::squeezed(cryptotest::logText()).count("Applicationerror:boom");
        tick.run();
        EXPECT_EQ(h.work(), QString(c.first)) << c.throwing;
        clock.advance(3600000);
        h.ran.clear();
        tick.run();
        clock.advance(5000);
        h.ran.clear();
        tick.run();
        EXPECT_EQ(h.work(), QString(c.later)) << c.throwing;
        EXPECT_GT(cryptotest::squeezed(cryptotest::logText()).count("Applicationerror:boom"),
                  before)
            << c.throwing;
    }
}

TEST(AutomodeTick, LogsTheDecisionsInItsOwnWords)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    CVirtualClock clock;
    Harness h;
    h.interval = 15;
    h.pending = true;
    CAutomodeTick tick(h.steps());
    tick.run();
    clock.advance(600000);
    tick.run();
    clock.advance(5000);
    tick.run();
    const QString log = cryptotest::squeezed(cryptotest::logText());
    for (const char* text :
         {"Running automode on service start", "PollingIntervalInMinutes=15 minutes",
          "Polling interval is 15 and there is a schedule deploy pending, sync will happen in "
          "every 10 minutes.",
          "Polling interval reached", "Running automode"})
        EXPECT_TRUE(log.contains(cryptotest::squeezed(text))) << text;

    // A hold: the skip on the first tick, the wait entry on a resync, the completion entry.
    cryptotest::startLogging();
    CVirtualClock later;
    Harness held;
    CAutomodeTick hold(held.steps());
    const auto holdTick = [&](qint64 advanceMs, std::deque<bool> answers) {
        later.advance(advanceMs);
        held.selfUpdate = answers;
        hold.run();
    };
    holdTick(0, {true});
    holdTick(30000, {true});
    holdTick(5000, {true, true});
    holdTick(30000, {true});
    holdTick(5000, {true, false});
    const QString holdLog = cryptotest::squeezed(cryptotest::logText());
    for (const char* text :
         {"Self update is in progress; skipping automode execution",
          "Self update is in progress; waiting for completion before resuming normal auto mode "
          "execution.",
          "Self update process is completed and ZUVO Service is going to resume the normal mode "
          "of operation"})
        EXPECT_TRUE(holdLog.contains(cryptotest::squeezed(text))) << text;
}
