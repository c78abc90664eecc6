/*
 * Polls for an exclusive flock on a file in the agent's temporary directory and parks the
 * descriptor in a process-wide variable. Closing that descriptor is what unlocks, so the static
 * release needs no reference to the guard that took it.
 */
#include "requestgatelock.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "logger.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

// One per process: the state write that releases it lies deep in the run.
int g_gateFd = -1;

} // namespace

CRequestGateLock::CRequestGateLock()
{
    // A nested guard leaves m_taken false; a second flock through a fresh descriptor would
    // conflict with this process's own lock.
    if (g_gateFd >= 0)
        return;
    const QByteArray path = QFile::encodeName(ZUVO_TEMP_DIR + QStringLiteral("/requestgate.lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to create %1 file").arg(QFile::decodeName(path)));
        return;
    }
    const qint64 deadline = CClock::deadlineMs(kWaitLimitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            g_gateFd = fd;
            m_taken = true;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || CClock::monotonicMs() >= deadline)
            break;
        CClock::sleepMs(kPollMs);
    }
    // Without the lock the gate guards nothing: the caller refuses the run.
    ZUVO_LOG_ERROR(QStringLiteral("The request status gate could not be locked"));
    ::close(fd);
}

CRequestGateLock::~CRequestGateLock()
{
    if (m_taken)
        release();
}

bool CRequestGateLock::held() const
{
    return g_gateFd >= 0;
}

void CRequestGateLock::release()
{
    if (g_gateFd < 0)
        return;
    ::close(g_gateFd);
    // Without this reset, a guard ending after an early release would close the same number again,
    // perhaps a descriptor opened since.
    g_gateFd = -1;
}
