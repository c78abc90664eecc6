/*
 * Catches four stop signals while a Window is open, keeps the first for signal and sleepMs to
 * poll, and hands them on to the process group of the child a Run covers. Windows nest through a
 * shared depth: the outermost installs the handlers, and its end restores them and can raise the
 * kept signal again. A Run takes effect only inside an open window, and one group is tracked at a
 * time.
 */
#include "stopsignals.h"

#include "clock.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int kStopSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};
constexpr size_t kCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);
constexpr int kSleepSliceMs = 100;

// Written by the handler and read by the main thread: plain flags of the signal-safe kind.
volatile sig_atomic_t g_depth = 0;
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_group = 0;
volatile sig_atomic_t g_handedOnAlive = 0;
struct sigaction g_previous[kCount];
bool g_installed[kCount] = {};
bool g_pipeIgnored = false;
bool g_serviceProcess = false;

// Whether the child has ended (a zombie not yet reaped, or reaped already), without reaping it.
bool leaderEnded(pid_t leader)
{
    // waitid also returns 0 for a child still running, leaving si_pid at 0; hence the zeroed info
    // and the pid test.
    siginfo_t info = {};
    const int rc = ::waitid(P_PID, id_t(leader), &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
    return (rc == 0 && info.si_pid == leader) || (rc < 0 && errno == ECHILD);
}

extern "C" void recordStopSignal(int sig)
{
    const int saved = errno;
    if (g_signal == 0)
        g_signal = sig;
    const pid_t group = pid_t(g_group);
    if (group > 0 && !leaderEnded(group)) {
        g_handedOnAlive = 1;
        ::kill(-group, sig);
    }
    errno = saved;
}

void installHandlers()
{
    struct sigaction action = {};
    action.sa_handler = recordStopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kStopSignals)
        sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kCount; ++i) {
        struct sigaction current = {};
        // A signal already ignored, such as SIGHUP under nohup, stays ignored and is left out of
        // the restore.
        g_installed[i] = ::sigaction(kStopSignals[i], nullptr, &current) == 0 &&
                         current.sa_handler != SIG_IGN &&
                         ::sigaction(kStopSignals[i], &action, &g_previous[i]) == 0;
    }
    // For the rest of the process: a console line after the outcome must not end it either.
    // Children get SIGPIPE back at its default from their runners.
    if (!g_pipeIgnored) {
        g_pipeIgnored = true;
        ::signal(SIGPIPE, SIG_IGN);
    }
}

void restoreHandlers()
{
    for (size_t i = 0; i < kCount; ++i) {
        if (g_installed[i])
            ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
}

} // namespace

CStopSignals::Window::~Window()
{
    if (!m_open)
        return;
    if (--g_depth == 0) {
        // The handlers go back first, so the raised signal meets the earlier disposition, which by
        // default ends the process.
        restoreHandlers();
        g_group = 0;
        const int sig = g_signal;
        g_signal = 0;
        if (m_reraise && sig != 0)
            ::raise(sig);
    }
}

void CStopSignals::Window::open(bool reraise)
{
    if (m_open || g_serviceProcess)
        return;
    m_open = true;
    m_reraise = reraise;
    if (g_depth++ == 0) {
        g_signal = 0;
        g_handedOnAlive = 0;
        installHandlers();
    }
}

CStopSignals::Run::Run(pid_t leader)
{
    // With 0, kill would signal the caller's own group.
    if (g_depth == 0 || leader <= 0)
        return;
    m_active = true;
    // The order matters: the flag is cleared before the group is set, and the signal is read after
    // it. A signal arriving from then on is forwarded by the handler, an earlier one by the code
    // below.
    g_handedOnAlive = 0;
    g_group = leader;
    const int sig = g_signal;
    if (sig != 0) {
        g_handedOnAlive = 1;
        ::kill(-leader, sig);
    }
}

CStopSignals::Run::~Run()
{
    if (m_active)
        g_group = 0;
}

// False when the leader had already ended as the signal came.
bool CStopSignals::Run::stopped() const
{
    return m_active && g_handedOnAlive != 0;
}

int CStopSignals::signal()
{
    return g_depth > 0 ? int(g_signal) : 0;
}

bool CStopSignals::sleepMs(int ms)
{
    const qint64 deadline = CClock::monotonicMs() + qMax(ms, 0);
    for (;;) {
        if (signal() != 0)
            return false;
        const qint64 left = deadline - CClock::monotonicMs();
        if (left <= 0)
            return true;
        // Slices bound the delay until a signal is noticed: 250 ms are slept as 100, 100 and about
        // 50.
        CClock::sleepMs(int(qMin<qint64>(left, kSleepSliceMs)));
    }
}

QString CStopSignals::signalText(int sig)
{
    return QStringLiteral("signal %1").arg(sig);
}

void CStopSignals::setServiceProcess(bool service)
{
    g_serviceProcess = service;
}

bool CStopSignals::isServiceProcess()
{
    return g_serviceProcess;
}
