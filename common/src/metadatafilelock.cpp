#include "metadatafilelock.h"

#include "clock.h"
#include "hintent.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// flock has no timed form, and the other threads' mutex is polled the same way, through the
// clock seam: a test of the bound does not wait it out.
constexpr int kPollStepMs = 10;

} // namespace

// One per class file for the life of the process. depth and fd belong to the thread that holds
// mutex: only the outermost lock of a thread opens and flocks the lock file.
struct CMetadataFileLock::State {
    std::recursive_mutex mutex;
    int depth = 0;
    int fd = -1;
};

namespace
{

CMetadataFileLock::State* stateFor(const QString& className)
{
    static std::mutex mapMutex;
    // Never destroyed: a thread may still write while the process exits.
    static auto* states = new std::map<QString, std::unique_ptr<CMetadataFileLock::State>>();
    const std::lock_guard<std::mutex> guard(mapMutex);
    std::unique_ptr<CMetadataFileLock::State>& state = (*states)[className];
    if (!state)
        state.reset(new CMetadataFileLock::State());
    return state.get();
}

// The folder holds secrets: a missing one is created for the owner only.
void ensureDirectory(const QString& dir)
{
    if (QFileInfo(dir).isDir())
        return;
    QDir().mkpath(QFileInfo(dir).absolutePath());
    ::mkdir(QFile::encodeName(dir).constData(), 0700);
}

int openLockFile(const QString& path, const QString& file)
{
    ensureDirectory(QFileInfo(path).absolutePath());
    const QByteArray p = QFile::encodeName(path);
    // No link following: a link planted at the lock's name must not make root create or
    // truncate a file elsewhere.
    const int fd = ::open(p.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Could not open the lock file %1 (%2): %3 was not changed")
                           .arg(path, QString::fromLocal8Bit(std::strerror(errno)), file));
        return -1;
    }
    struct stat st {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ZUVO_LOG_ERROR(QStringLiteral("The lock file %1 is not a regular file: %2 was not changed")
                           .arg(path, file));
        ::close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != 0600)
        ::fchmod(fd, 0600);
    return fd;
}

} // namespace

QString CMetadataFileLock::lockFilePath(const QString& className)
{
    return CHIntent::metadataFilePath(className) + QStringLiteral(".lock");
}

CMetadataFileLock::CMetadataFileLock(const QString& className, int waitMs)
{
    const qint64 deadline = CClock::deadlineMs(waitMs);
    State* state = stateFor(className);
    const QString path = lockFilePath(className);
    const QString file = CHIntent::metadataFilePath(className);
    bool haveMutex = false;
    bool locked = false;
    int fd = -1;
    for (;;) {
        if (!haveMutex)
            haveMutex = state->mutex.try_lock();
        if (haveMutex && state->depth > 0) {
            // This thread holds the lock already.
            locked = true;
            break;
        }
        if (haveMutex) {
            if (fd < 0)
                fd = openLockFile(path, file);
            if (fd < 0) {
                state->mutex.unlock();
                return;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                state->fd = fd;
                locked = true;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                break;
        }
        if (CClock::monotonicMs() >= deadline)
            break;
        CClock::sleepMs(kPollStepMs);
    }
    if (!locked) {
        if (fd >= 0)
            ::close(fd);
        if (haveMutex)
            state->mutex.unlock();
        ZUVO_LOG_ERROR(QStringLiteral("Could not lock %1 within %2 ms: %3 was not changed")
                           .arg(path)
                           .arg(waitMs)
                           .arg(file));
        return;
    }
    ++state->depth;
    m_state = state;
}

CMetadataFileLock::~CMetadataFileLock()
{
    if (!m_state)
        return;
    if (--m_state->depth == 0) {
        // Closing the only descriptor of the open file releases the flock.
        ::close(m_state->fd);
        m_state->fd = -1;
    }
    m_state->mutex.unlock();
}

HSharedPtr loadMetadataRecord(const QString& className, bool& hasText)
{
    hasText = false;
    try {
        return CHIntent::loadFromMetadataFile(className, hasText);
    } catch (const std::exception&) {
        // Only a file with text reaches the reader.
        hasText = true;
        return HSharedPtr();
    }
}

bool preserveUnreadableMetadataFile(const QString& className)
{
    bool hasText = false;
    if (loadMetadataRecord(className, hasText) || !hasText)
        return true;
    return moveMetadataFileAside(className, QStringLiteral("could not be read"));
}

namespace
{

// The copies kept of one class file: the first broken one and the newest after it.
constexpr int kKeptCopies = 5;

// n of the copies "<file>.<n>.corrupt" beside the file, in ascending order (the oldest first).
QList<int> numberedCopies(const QString& path)
{
    const QFileInfo info(path);
    const QString prefix = info.fileName() + QLatin1Char('.');
    const QString suffix = QStringLiteral(".corrupt");
    QList<int> numbers;
    for (const QString& name : info.dir().entryList({prefix + QStringLiteral("*") + suffix},
                                                    QDir::Files | QDir::Hidden | QDir::System)) {
        bool ok = false;
        const int n =
            name.mid(prefix.size(), name.size() - prefix.size() - suffix.size()).toInt(&ok);
        if (ok && n >= 2)
            numbers << n;
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

QString numberedCopy(const QString& path, int n)
{
    return path + (n == 1 ? QStringLiteral(".corrupt") : QStringLiteral(".%1.corrupt").arg(n));
}

// The file renamed (or linked) to the copy of number n or the next free one after it, never over
// a copy: that number, or 0 with errno set.
int renameToFreeCopy(const QString& path, int n, bool link)
{
    const QByteArray from = QFile::encodeName(path);
    for (int attempt = 0; attempt < 100; ++attempt, ++n) {
        const QByteArray to = QFile::encodeName(numberedCopy(path, n));
        if ((link ? ::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 0)
                  : ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(),
                                RENAME_NOREPLACE)) == 0)
            return n;
        if (errno != EEXIST)
            break;
    }
    return 0;
}

} // namespace

bool moveMetadataFileAside(const QString& className, const QString& reason, bool keptInPlace)
{
    const QString path = CHIntent::metadataFilePath(className);
    QList<int> numbers = numberedCopies(path);
    const QFileInfo first(numberedCopy(path, 1));
    const bool hasFirst = first.exists() || first.isSymLink();
    // The first broken copy keeps its name; later ones are numbered after the newest, and a
    // copy is never replaced: what broke first is often what explains the rest.
    const int wanted = numbers.isEmpty() ? (hasFirst ? 2 : 1) : numbers.last() + 1;
    const int n = renameToFreeCopy(path, wanted, keptInPlace);
    const int error = errno;
    const QString kept = numberedCopy(path, n == 0 ? wanted : n);
    if (n == 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Could not move the unreadable file %1 to %2: %3")
                           .arg(path, kept, QString::fromLocal8Bit(std::strerror(error))));
        return false;
    }
    const int fd = ::open(QFile::encodeName(kept).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    ZUVO_LOG_ERROR(QStringLiteral("The file %1 %2; it was moved to %3").arg(path, reason, kept));
    // Beyond the bound the oldest numbered copy goes.
    if (n != 1)
        numbers << n;
    for (int excess = int(hasFirst || n == 1) + numbers.size() - kKeptCopies; excess > 0; --excess)
        ::unlink(QFile::encodeName(numberedCopy(path, numbers.takeFirst())).constData());
    return true;
}
