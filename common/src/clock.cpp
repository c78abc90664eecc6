/*
 * Sends each wait and clock reading through one replaceable source of three functions. A call
 * first copies the source under a mutex and then runs the copy unlocked, so a long sleep blocks no
 * other thread and a callback may itself use the clock. The virtual clock installs lambdas over
 * its own counters and puts the previous source back on destruction, so nested ones must end in
 * reverse order.
 */
#include "clock.h"

#include <QCoreApplication>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace
{

std::mutex g_mutex;

// Callers hold g_mutex, since the reference returned is to the shared source itself.
CClock::Source& current()
{
    static CClock::Source source = CClock::systemSource();
    return source;
}

CClock::Source snapshot()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    return current();
}

void systemSleep(int ms)
{
    if (ms <= 0)
        return;
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second.
    timespec request{ms / 1000, (ms % 1000) * 1000000L};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

qint64 systemMonotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

CClock::Source CClock::systemSource()
{
    return Source{&systemSleep, &systemMonotonic, [] { return QDateTime::currentDateTimeUtc(); }};
}

void CClock::sleepMs(int ms)
{
    snapshot().sleep(ms);
}

qint64 CClock::monotonicMs()
{
    return snapshot().monotonicUs() / 1000;
}

qint64 CClock::deadlineMs(qint64 ms)
{
    // From 10400 us, 5 ms gives 16399 / 1000 = 16, reached after 5600 us; without the 999 it would
    // be 15, after only 4600 us.
    return (snapshot().monotonicUs() + ms * 1000 + 999) / 1000;
}

QDateTime CClock::nowUtc()
{
    return snapshot().nowUtc();
}

void CClock::sleepWithEventsMs(int ms, int sliceMs)
{
    const qint64 deadline = deadlineMs(ms);
    for (;;) {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
        const qint64 left = deadline - monotonicMs();
        if (left <= 0)
            break;
        // With 250 ms left and slices of 100, the sleeps are 100, 100 and 50; a slice of zero or
        // less counts as 1, so the loop cannot spin.
        sleepMs(int(qMin<qint64>(left, qMax(1, sliceMs))));
    }
}

CClock::Source CClock::setSource(const Source& source)
{
    const Source system = systemSource();
    std::lock_guard<std::mutex> guard(g_mutex);
    const Source previous = current();
    current() = Source{source.sleep ? source.sleep : system.sleep,
                       source.monotonicUs ? source.monotonicUs : system.monotonicUs,
                       source.nowUtc ? source.nowUtc : system.nowUtc};
    return previous;
}

void CClock::resetSource()
{
    setSource(systemSource());
}

CVirtualClock::CVirtualClock(const QDateTime& startUtc) : m_start(startUtc)
{
    m_previous =
        CClock::setSource(CClock::Source{[this](int ms) {
                                             // Zero and negative sleeps are counted too, but move
                                             // no time.
                                             ++m_sleeps;
                                             if (ms > 0) {
                                                 m_slept += ms;
                                                 advance(ms);
                                             }
                                             if (onSleep)
                                                 onSleep(ms);
                                         },
                                         [this] { return m_elapsed.load() * 1000; },
                                         [this] { return m_start.addMSecs(m_elapsed.load()); }});
}

CVirtualClock::~CVirtualClock()
{
    CClock::setSource(m_previous);
}

void CVirtualClock::advance(qint64 ms)
{
    m_elapsed += ms;
}

qint64 CVirtualClock::elapsedMs() const
{
    return m_elapsed;
}

int CVirtualClock::sleeps() const
{
    return m_sleeps;
}

qint64 CVirtualClock::sleptMs() const
{
    return m_slept;
}
