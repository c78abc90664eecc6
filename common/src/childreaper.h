// A child killed with SIGKILL ends at once, unless the kernel holds it: a read from a mount
// whose server took the request and never answers cannot be interrupted. Such a child is waited
// for a bounded time, then kept and reaped by a later call without waiting, so its caller is not
// held past its own limit.
#pragma once

#include <QtGlobal>

class QProcess;

class CChildReaper
{
public:
    // After SIGKILL: waits up to limitMs for the child. False when it has not ended (logged as
    // an error; it is then kept to be reaped later); status is then untouched.
    static bool reapKilled(qint64 pid, int& status, int limitMs);
    // Takes a process object whose child did not end within its bound after SIGKILL (logged as
    // for reapKilled): destroying it would wait for the child again.
    static void keepProcess(QProcess* process, int limitMs);
    // Reaps the kept children that have ended since, without waiting; the number still kept.
    static int reapKept();
};
