// The host-tool run of a queued item, kept where a later process finds it: the run's process
// group, the start time of its leader and the item's link, in a private file of the agent's
// temporary directory, from the tool's start until it is reaped. Host tools run in a group of
// their own, so a service killed under an install leaves them running; the service started
// again asks this record, not the process list (whose stand-in lists no package), whether the
// item's tool still runs before it fails the item or starts the next one.
#pragma once

#include <QString>
#include <QtGlobal>

class CToolRunRecord
{
public:
    struct Entry {
        QString link;
        qint64 group = 0;
        // /proc/<pid>/stat field 22 of the leader at its start (clock ticks since boot).
        qint64 leaderStart = 0;
        // Wall clock, ms since the epoch, and the run's own limit (below 1: none).
        qint64 startedMs = 0;
        qint64 limitMs = 0;
    };
    enum class State { None, Alive, Gone, PastLimit };

    // While one lives, every host-tool run of this process is recorded under the link.
    class Scope
    {
    public:
        explicit Scope(const QString& link);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // CHostProcess at a child's start (recorded under a scope) and after its reap.
    static void runStarted(qint64 leader, int limitMs);
    static void runReaped();

    // The kept record; false when there is none or it does not read.
    static bool read(Entry& entry);
    // What the kept record says now (None without one); entry gets the record.
    static State look(Entry& entry);
    // The rule: kill(-group, 0)'s result and errno, the leader's start time now (0: no such
    // process), the clock. An error other than ESRCH counts as alive; a leader whose start time
    // differs is another process that took the pid; past the limit from the run's start the
    // run has outlived its own bound.
    static State judge(const Entry& entry, int killResult, int killErrno, qint64 leaderStartNow,
                       qint64 nowMs);
    // Ends the recorded group as a runner at its limit does (TERM, 2 s, KILL) and removes the
    // record.
    static void endRun(const Entry& entry);
    static void remove();

    static QString path();
    // Field 22 of /proc/<pid>/stat; 0 when there is no such process.
    static qint64 processStartTime(qint64 pid);
};
