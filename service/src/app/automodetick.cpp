/*
 * Performs one tick of the service's automatic mode: refresh credentials and database, read the
 * polling interval, update the self-update hold, then run the automode step if it is due. The
 * first tick runs the step at once unless held; later ones compare the time recorded at the end of
 * the previous tick with the period. Steps run under guarded, so an exception is logged and the
 * tick carries on. State kept between ticks is the hold flag, its timer and the poll timer with
 * its last reading.
 */
#include "automodetick.h"

#include "clock.h"
#include "logger.h"

#include <exception>

void CAutomodeTick::Stopwatch::restart()
{
    m_startMs = CClock::monotonicMs();
}

qint64 CAutomodeTick::Stopwatch::elapsed() const
{
    // A negative start means the stopwatch has not been started, which reads as no time elapsed.
    return m_startMs < 0 ? 0 : CClock::monotonicMs() - m_startMs;
}

CAutomodeTick::CAutomodeTick(const Steps& steps) : m_steps(steps) {}

bool CAutomodeTick::guarded(const std::function<void()>& call)
{
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        ZUVO_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        ZUVO_LOG_INFO(QStringLiteral("Unknown application error\n"));
    }
    return false;
}

// A pending schedule shortens only intervals above the threshold. Otherwise minutes are converted
// directly, 15 giving 900000 ms; the 64-bit cast comes before the multiplication so that it cannot
// overflow int.
qint64 CAutomodeTick::periodMs(int intervalMinutes, bool schedulePending)
{
    if (intervalMinutes > kScheduleThresholdMinutes && schedulePending)
        return kSchedulePeriodMs;
    return qint64(intervalMinutes) * 60000;
}

void CAutomodeTick::run()
{
    // The credential hand-over and the record check must not stop the loop: a failure here is
    // logged and the tick goes on with its own decisions.
    guarded(m_steps.reloadCredentials);
    guarded(m_steps.initialiseDatabase);

    int interval = kFallbackIntervalMinutes;
    // If the interval cannot be read, the hold state is left as it was for this tick.
    if (guarded([&] { interval = m_steps.pollingIntervalMinutes(); })) {
        if (interval < kMinIntervalMinutes || interval > kMaxIntervalMinutes)
            interval = kFallbackIntervalMinutes;
        guarded([&] { holdBookkeeping(interval); });
    } else {
        interval = kFallbackIntervalMinutes;
    }

    if (m_pollElapsedMs == 0)
        firstTick(interval);
    else
        check(interval);

    // The added 1 keeps the value above 0, which run takes as the mark of the very first tick.
    m_pollElapsedMs = m_pollTimer.elapsed() + 1;
}

// Starts, keeps or ends the hold that suppresses the automode step during a self-update. It may
// change interval for the current tick.
void CAutomodeTick::holdBookkeeping(int& interval)
{
    const bool selfUpdate = m_steps.isSelfUpdateInProgress();
    if (!m_selfUpdateHold) {
        if (selfUpdate) {
            m_holdTimer.restart();
            m_selfUpdateHold = true;
        }
        return;
    }
    if (!selfUpdate) {
        m_selfUpdateHold = false;
        return;
    }
    if (m_holdTimer.elapsed() > kHoldLimitMs) {
        // For this tick only: a self-update still in progress starts a fresh hold next time.
        m_selfUpdateHold = false;
        return;
    }
    // Resync waits until enough poll time has passed; until then the hold simply stays on.
    if (m_pollElapsedMs < kResyncMs)
        return;
    m_steps.resync();
    if (m_steps.isSelfUpdateInProgress()) {
        ZUVO_LOG_INFO(QStringLiteral("Self update is in progress; waiting for completion before "
                                     "resuming normal auto mode execution.\n"));
        m_pollTimer.restart();
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Self update process is completed and ZUVO Service is going "
                                     "to resume the normal mode of operation"));
        m_selfUpdateHold = false;
        // Due at once in this tick.
        interval = 0;
    }
}

void CAutomodeTick::firstTick(int interval)
{
    guarded([&] {
        if (m_selfUpdateHold) {
            ZUVO_LOG_INFO(
                QStringLiteral("Self update is in progress; skipping automode execution\n"));
        } else {
            ZUVO_LOG_INFO(QStringLiteral("Running automode on service start\n"));
            m_steps.printSystemDetails();
            m_steps.runAutomodeStep();
        }
    });
    // Outside the guarded block, so the timer starts even when the first run is skipped or throws.
    ZUVO_LOG_INFO(QStringLiteral("PollingIntervalInMinutes=%1 minutes\n").arg(interval));
    m_pollTimer.restart();
}

void CAutomodeTick::check(int interval)
{
    bool pending = false;
    // If the query throws, pending stays false and the plain interval applies.
    guarded([&] { pending = m_steps.isSchedulePending(); });
    if (interval > kScheduleThresholdMinutes && pending)
        ZUVO_LOG_INFO(QStringLiteral("Polling interval is %1 and there is a schedule deploy "
                                     "pending, sync will happen in every 10 minutes.")
                          .arg(interval));
    if (m_pollElapsedMs < periodMs(interval, pending))
        return;
    guarded([&] {
        ZUVO_LOG_INFO(QStringLiteral("Polling interval reached\n"));
        if (!m_selfUpdateHold) {
            ZUVO_LOG_INFO(QStringLiteral("Running automode\n"));
            m_steps.runAutomodeStep();
        }
    });
    // Restarted after a held or failed run too, so the next attempt waits a full period instead of
    // coming on the next tick.
    m_pollTimer.restart();
}
