// The sleep and clock seam: the system source waits for real, the virtual clock moves time
// without waiting and gives the previous source back.
#include "clock.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

TEST(Clock, SystemSourceWaitsAndVirtualClockDoesNot)
{
    const qint64 start = CClock::monotonicMs();
    CClock::sleepMs(30);
    EXPECT_GE(CClock::monotonicMs() - start, 30);
    EXPECT_LE(qAbs(CClock::nowUtc().secsTo(QDateTime::currentDateTimeUtc())), 2);

    const QDateTime origin(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
    {
        CVirtualClock clock(origin);
        int seen = 0;
        clock.onSleep = [&](int ms) { seen += ms; };
        const qint64 real = QDateTime::currentMSecsSinceEpoch();
        CClock::sleepMs(30000);
        CClock::sleepMs(0);
        EXPECT_LT(QDateTime::currentMSecsSinceEpoch() - real, 1000);
        EXPECT_EQ(clock.sleeps(), 2);
        EXPECT_EQ(clock.sleptMs(), 30000);
        EXPECT_EQ(seen, 30000);
        EXPECT_EQ(CClock::monotonicMs(), 30000);
        EXPECT_EQ(CClock::nowUtc(), origin.addSecs(30));
        clock.advance(500);
        EXPECT_EQ(CClock::nowUtc(), origin.addMSecs(30500));
        {
            CVirtualClock inner(origin);
            CClock::sleepMs(10);
            EXPECT_EQ(clock.sleeps(), 2) << "the inner clock takes the sleeps while it lives";
        }
        CClock::sleepMs(10);
        EXPECT_EQ(clock.sleeps(), 3);
    }
    const qint64 again = CClock::monotonicMs();
    CClock::sleepMs(20);
    EXPECT_GE(CClock::monotonicMs() - again, 20) << "the system source is back";
}

// A wait with events is cut in slices on the seam, delivers what was queued before it ends, and
// takes no slice for a wait of nothing.
TEST(Clock, WaitWithEventsSlicesTheWaitAndDeliversQueuedEvents)
{
    int argc = 1;
    char name[] = "clock_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    CVirtualClock clock;
    bool delivered = false;
    QTimer::singleShot(0, [&] { delivered = true; });
    CClock::sleepWithEventsMs(2500, 1000);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(clock.sleeps(), 3);
    EXPECT_EQ(clock.sleptMs(), 2500);
    CClock::sleepWithEventsMs(0);
    EXPECT_EQ(clock.sleeps(), 3);
}

// A wait that starts inside a millisecond ends no earlier than its full length: the deadline is
// rounded up from the start's true reading, the reading it is compared with rounded down.
TEST(Clock, DeadlineIsNeverShortOfItsLength)
{
    struct Case {
        qint64 startUs;
        qint64 waitMs;
    };
    const Case cases[] = {{0, 300}, {150, 300}, {999, 300}, {1000, 300}, {2500999, 1}, {42, 0}};
    for (const Case& c : cases) {
        std::atomic<qint64> nowUs{c.startUs};
        const CClock::Source previous =
            CClock::setSource(CClock::Source{nullptr, [&] { return nowUs.load(); }, nullptr});
        const qint64 deadline = CClock::deadlineMs(c.waitMs);
        // The first microsecond at which the deadline counts as reached.
        while (CClock::monotonicMs() < deadline)
            ++nowUs;
        EXPECT_GE(nowUs - c.startUs, c.waitMs * 1000) << "start " << c.startUs << " us";
        EXPECT_LT(nowUs - c.startUs, c.waitMs * 1000 + 1000) << "start " << c.startUs << " us";
        CClock::setSource(previous);
    }
}
