// The service tick's decisions: whether the automode step is due (first tick, polling period,
// the 10-minute period of a pending scheduled deploy) and the hold while the agent updates
// itself. The reads and the work are the caller's steps, so the decisions can be tested as a
// table over virtual time.
//
// The stopwatches run on the clock seam's monotonic clock: a change of the time of day moves
// nothing, and the longest period (1440 minutes) is reached.
#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

class CAutomodeTick
{
public:
    // What one tick reads and runs. Any of them may throw: the tick logs it as an application
    // error and goes on.
    struct Steps {
        std::function<void()> reloadCredentials;
        std::function<void()> initialiseDatabase;
        std::function<int()> pollingIntervalMinutes;
        std::function<bool()> isSelfUpdateInProgress;
        // Pulls the tool page so that the next self-update test sees the controller's state.
        std::function<void()> resync;
        std::function<bool()> isSchedulePending;
        std::function<void()> printSystemDetails;
        std::function<void()> runAutomodeStep;
    };

    static constexpr int kMinIntervalMinutes = 2;
    static constexpr int kMaxIntervalMinutes = 1440;
    // An interval outside the range the options allow (a missing member reads -3276890).
    static constexpr int kFallbackIntervalMinutes = 2;
    static constexpr int kScheduleThresholdMinutes = 14;
    static constexpr qint64 kSchedulePeriodMs = 600000;
    static constexpr qint64 kHoldLimitMs = 21599999;
    static constexpr qint64 kResyncMs = 30000;

    explicit CAutomodeTick(const Steps& steps);

    // One tick; never throws.
    void run();

    // The period in milliseconds for an interval as the tick uses it.
    static qint64 periodMs(int intervalMinutes, bool schedulePending);

    bool holding() const { return m_selfUpdateHold; }
    // Elapsed polling time stored at the end of the last tick, plus 1; 0 before the first.
    qint64 pollElapsedMs() const { return m_pollElapsedMs; }

private:
    class Stopwatch
    {
    public:
        void restart();
        // 0 when never started.
        qint64 elapsed() const;

    private:
        qint64 m_startMs = -1;
    };

    // Runs the call; an exception is logged as the tick's handlers log it. False when it threw.
    static bool guarded(const std::function<void()>& call);
    void holdBookkeeping(int& interval);
    void firstTick(int interval);
    void check(int interval);

    Steps m_steps;
    Stopwatch m_pollTimer;
    Stopwatch m_holdTimer;
    qint64 m_pollElapsedMs = 0;
    bool m_selfUpdateHold = false;
};
