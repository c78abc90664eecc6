/*
 * Keeps killed children that did not end in time, so that callers need not block on them and they
 * can still be reaped. reapKilled files a bare pid and keepProcess a QProcess, in two lists under
 * one mutex. No thread runs here: a held child is collected only when a later reapKilled or
 * reapKept call polls the lists.
 */
#include "childreaper.h"

#include "global.h"
#include "logger.h"

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sys/wait.h>
#include <vector>

namespace
{

std::mutex g_keptLock;
std::vector<pid_t> g_kept;
struct KeptProcess {
    QProcess* process;
    // Stored because processId() returns 0 once the process has ended, when the last log line
    // still needs it.
    qint64 pid;
};
std::vector<KeptProcess> g_keptProcesses;

void logHeld(qint64 pid, int limitMs)
{
    ZUVO_LOG_ERROR(QStringLiteral("Process %1 did not end within %2 ms of SIGKILL; it is held in "
                                  "the kernel and is reaped later")
                       .arg(pid)
                       .arg(limitMs));
}

} // namespace

bool CChildReaper::reapKilled(qint64 pid, int& status, int limitMs)
{
    // Runs before the guard below is taken: reapKept locks g_keptLock itself, and std::mutex is
    // not recursive.
    reapKept();
    QElapsedTimer clock;
    clock.start();
    // A copy, so that the caller's status stays unchanged when the wait fails.
    int reaped = status;
    if (CGlobal::waitForChild(pid, reaped, [&] { return clock.elapsed() >= limitMs; })) {
        status = reaped;
        return true;
    }
    logHeld(pid, limitMs);
    const std::lock_guard<std::mutex> guard(g_keptLock);
    g_kept.push_back(pid_t(pid));
    return false;
}

// Takes ownership: reapKept deletes the process later, so the caller must not. Destroying a
// QProcess that still runs would block.
void CChildReaper::keepProcess(QProcess* process, int limitMs)
{
    const qint64 pid = process->processId();
    logHeld(pid, limitMs);
    const std::lock_guard<std::mutex> guard(g_keptLock);
    g_keptProcesses.push_back({process, pid});
}

int CChildReaper::reapKept()
{
    const std::lock_guard<std::mutex> guard(g_keptLock);
    g_kept.erase(std::remove_if(g_kept.begin(), g_kept.end(),
                                [](pid_t pid) {
                                    int status = 0;
                                    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
                                    if (waited == pid) {
                                        ZUVO_LOG_INFO(QStringLiteral("Process %1 ended and is "
                                                                     "reaped")
                                                          .arg(pid));
                                        return true;
                                    }
                                    // 0 means still running, so the pid stays. An error such as
                                    // ECHILD leaves nothing to wait for and drops it; EINTR keeps
                                    // it for the next sweep.
                                    return waited < 0 && errno != EINTR;
                                }),
                 g_kept.end());
    g_keptProcesses.erase(std::remove_if(g_keptProcesses.begin(), g_keptProcesses.end(),
                                         [](const KeptProcess& kept) {
                                             QProcess* process = kept.process;
                                             // The state is tested first because waitForFinished
                                             // returns false for a process that has already
                                             // finished.
                                             if (process->state() != QProcess::NotRunning &&
                                                 !process->waitForFinished(0))
                                                 return false;
                                             ZUVO_LOG_INFO(QStringLiteral("Process %1 ended and "
                                                                          "is reaped")
                                                               .arg(kept.pid));
                                             delete process;
                                             return true;
                                         }),
                          g_keptProcesses.end());
    return int(g_kept.size() + g_keptProcesses.size());
}
