#include "metadatafilecache.h"

#include <QFile>

#include <sys/stat.h>
#include <time.h>

namespace
{

CMetadataFileCache::FileStatus statusOf(const struct stat& st)
{
    CMetadataFileCache::FileStatus s;
    s.device = qulonglong(st.st_dev);
    s.inode = qulonglong(st.st_ino);
    s.size = qlonglong(st.st_size);
    s.mtimeNs = qlonglong(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctimeNs = qlonglong(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return s;
}

// The file's times come from the kernel's wall clock, so this is read from the same clock and
// not through the program's clock seam: a virtual time would make a file just written look old.
qlonglong wallClockNs()
{
    struct timespec ts {
    };
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qlonglong(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace

bool CMetadataFileCache::FileStatus::operator==(const FileStatus& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
}

CMetadataFileCache& CMetadataFileCache::instance()
{
    // Never destroyed: a thread may still load while the process exits.
    static auto* cache = new CMetadataFileCache();
    return *cache;
}

bool CMetadataFileCache::isSettled(const FileStatus& status, qlonglong readAtNs)
{
    // A change time in the future (the clock set back) is never trusted.
    return readAtNs - status.ctimeNs >= kSettledNs;
}

HSharedPtr CMetadataFileCache::load(const QString& path, bool& hasText, const Parser& parse)
{
    hasText = false;
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_entries.constFind(path);
        if (it != m_entries.constEnd() && it->settled && it->status == statusOf(st)) {
            hasText = true;
            return it->record ? HSharedPtr(it->record->clone()) : HSharedPtr();
        }
    }

    // Taken before the file is read: a change after this moment has a later change time.
    const qlonglong readAt = wallClockNs();
    QFile file(path);
    struct stat opened {
    };
    bool haveStatus = false;
    QByteArray text;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // The status of what is read, not of whatever the path names by now.
        haveStatus = ::fstat(file.handle(), &opened) == 0;
        text = file.readAll();
        file.close();
    }
    HSharedPtr record;
    if (!text.isEmpty()) {
        hasText = true;
        try {
            record = parse(text);
        } catch (...) {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_entries.remove(path);
            throw;
        }
    } else {
        haveStatus = false;
    }

    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!haveStatus) {
        m_entries.remove(path);
        return record;
    }
    Entry& entry = m_entries[path];
    entry.status = statusOf(opened);
    entry.settled = isSettled(entry.status, readAt);
    entry.record = record ? HSharedPtr(record->clone()) : HSharedPtr();
    return record;
}
