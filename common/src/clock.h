// The one seam for waiting and for the time: every wait of the agent and every reading of the
// clock that a decision depends on goes through CClock, so a test can replace both with virtual
// time (CVirtualClock) and a 30 s retry costs no real time.
#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <atomic>
#include <functional>

class CClock
{
public:
    struct Source {
        std::function<void(int ms)> sleep;
        // Microseconds, so that a deadline can be rounded up from the true start of its wait.
        std::function<qint64()> monotonicUs;
        std::function<QDateTime()> nowUtc;
    };

    // Waits ms milliseconds (nothing for ms <= 0); a wait cut short by a signal is resumed.
    static void sleepMs(int ms);
    // Milliseconds of a clock that never goes back, for durations and deadlines.
    static qint64 monotonicMs();
    // The first monotonicMs() reading at which ms milliseconds from now have surely passed: a
    // wait that ends at it is never short, whatever fraction of a millisecond it began in.
    static qint64 deadlineMs(qint64 ms);
    // The wall clock in UTC, for times that are shown or stored.
    static QDateTime nowUtc();
    // Waits ms milliseconds in slices of at most sliceMs, handing the application its pending
    // events (signals, timers, replies) before, between and after them: a long wait keeps the
    // program answering.
    static void sleepWithEventsMs(int ms, int sliceMs = 100);

    // Replaces the source (an empty member keeps the system's); returns the one it replaces.
    static Source setSource(const Source& source);
    static void resetSource();

    // The system's own functions.
    static Source systemSource();
};

// Virtual time for tests: a sleep returns at once and moves both clocks forward by its
// length. The previous source comes back when the object goes.
class CVirtualClock
{
public:
    explicit CVirtualClock(const QDateTime& startUtc = QDateTime(QDate(2026, 1, 1), QTime(0, 0),
                                                                 Qt::UTC));
    ~CVirtualClock();
    CVirtualClock(const CVirtualClock&) = delete;
    CVirtualClock& operator=(const CVirtualClock&) = delete;

    void advance(qint64 ms);
    qint64 elapsedMs() const;
    // Number and total length of the sleeps taken.
    int sleeps() const;
    qint64 sleptMs() const;
    // Runs after each sleep has moved the time (a test changes the peer between attempts).
    std::function<void(int ms)> onSleep;

private:
    CClock::Source m_previous;
    QDateTime m_start;
    // Threads sharing the adapter sleep through the same clock.
    std::atomic<qint64> m_elapsed{0};
    std::atomic<int> m_sleeps{0};
    std::atomic<qint64> m_slept{0};
};
