// File and directory work: whole-file reads and writes, copies, trees, zip extraction, and the
// masking of credentials in URIs before they are logged.
#include "global.h"
#include "stopsignals.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>
#include <QTime>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unzip.h>

namespace
{

constexpr int kCopyRetryPauseMs = 2000;
constexpr int kCopyAttempts = 3;
constexpr int kCountLogEvery = 10;
constexpr int kZipNameRoom = 256; // name buffer; names of 256 bytes or more are refused
constexpr size_t kZipChunk = 64 * 1024;
// An archive's declared sizes are not trusted: what an extraction writes is bounded by this
// and by the free space of its target when it starts (a zip bomb stops, it does not fill
// the disk).
constexpr quint64 kZipTotalLimit = quint64(16) * 1024 * 1024 * 1024;
constexpr int kApplicationEventType = 192;

// Every kCountLogEvery items of a copy with a time limit: logs the stage's time so far and
// tells whether the limit has passed.
bool copyTimeUp(int handled, int limitMs)
{
    if (limitMs <= 0 || handled % kCountLogEvery != 0)
        return false;
    int elapsed = g_stageClock.elapsed();
    ZUVO_LOG_INFO(QString("Count  =%1 Time elapsed = %2, TimeOut = %3")
                      .arg(kCountLogEvery)
                      .arg(elapsed)
                      .arg(limitMs));
    return elapsed > limitMs;
}

// Trees are removed by descriptor: every sub-directory is opened below its parent's
// descriptor with O_NOFOLLOW, so one renamed away and replaced by a link between a listing
// and its removal goes as the link, and no path is walked again. Nothing is chmod-ed: an
// unlink needs write access to the directory only. The walk stays on the mount of the
// directory it starts from: a file system mounted below (a bind mount of someone's data) is
// left whole.
struct Mount {
    quint64 device = 0;
    quint64 id = 0; // 0 where the kernel does not tell; the device then decides alone
    bool directory = false;
};

bool mountAt(int dirFd, const char* name, Mount& mount)
{
    struct statx stx;
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH),
                STATX_TYPE | STATX_MNT_ID, &stx) != 0)
        return false;
    mount.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    mount.id = (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0;
    mount.directory = S_ISDIR(stx.stx_mode);
    return true;
}

// False at the first entry that could not go; a mount passed over is no failure, it is told
// in kept.
bool removeEntriesAt(int dirFd, bool withHidden, const Mount& top, const QByteArray& where,
                     bool& kept);

bool removeEntryAt(int parentFd, const QByteArray& name, bool withHidden, const Mount& top,
                   const QByteArray& where, bool& kept)
{
    int fd = ::openat(parentFd, name.constData(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return (errno == ENOTDIR || errno == ELOOP) &&
               ::unlinkat(parentFd, name.constData(), 0) == 0;
    bool keptBelow = false;
    const bool emptied = removeEntriesAt(fd, withHidden, top, where + '/' + name, keptBelow);
    ::close(fd);
    if (emptied && keptBelow)
        kept = true;
    return emptied && (keptBelow || ::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0);
}

bool onOtherMount(int dirFd, const QByteArray& name, const Mount& top)
{
    Mount mount;
    if (!mountAt(dirFd, name.constData(), mount))
        return false;
    // The mount's own number where the kernel gives it: an overlay's files carry the device of
    // the layer below, its directories the overlay's.
    if (top.id && mount.id)
        return mount.id != top.id;
    return mount.directory && mount.device != top.device;
}

bool removeEntriesAt(int dirFd, bool withHidden, const Mount& top, const QByteArray& where,
                     bool& kept)
{
    int listFd = ::dup(dirFd);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    // The copy shares the position of the descriptor it was made from: a second walk of the
    // same directory (the content-only fallback) starts from the top again.
    ::rewinddir(dir);
    QList<QByteArray> names;
    while (struct dirent* entry = ::readdir(dir)) {
        QByteArray name(entry->d_name);
        if (name == "." || name == ".." || (!withHidden && name.startsWith('.')))
            continue;
        names.append(name);
    }
    ::closedir(dir);
    for (const QByteArray& name : names) {
        if (onOtherMount(dirFd, name, top)) {
            ZUVO_LOG_WARN(QString("%1 lies on another mount; it is left alone")
                              .arg(QString::fromLocal8Bit(where + '/' + name)));
            kept = true;
        } else if (!removeEntryAt(dirFd, name, withHidden, top, where, kept)) {
            return false;
        }
    }
    return true;
}

// The directory at path opened without following a link, with its parent: what a removal
// by descriptor starts from.
struct OpenedDirectory {
    int parentFd = -1;
    int fd = -1;
    QByteArray name;
    QByteArray path;
    Mount mount;
    explicit OpenedDirectory(const QString& given)
    {
        const QFileInfo info(QDir::cleanPath(QFileInfo(given).absoluteFilePath()));
        name = QFile::encodeName(info.fileName());
        path = QFile::encodeName(info.filePath());
        if (name.isEmpty())
            return;
        parentFd =
            ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd >= 0)
            fd = ::openat(parentFd, name.constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && !mountAt(fd, "", mount)) {
            ::close(fd);
            fd = -1;
        }
    }
    ~OpenedDirectory()
    {
        if (fd >= 0)
            ::close(fd);
        if (parentFd >= 0)
            ::close(parentFd);
    }
    OpenedDirectory(const OpenedDirectory&) = delete;
    OpenedDirectory& operator=(const OpenedDirectory&) = delete;
    bool removeEntries(bool withHidden) const
    {
        bool kept = false;
        return fd >= 0 && removeEntriesAt(fd, withHidden, mount, path, kept) && !kept;
    }
    bool removeWith(bool withHidden) const
    {
        return removeEntries(withHidden) &&
               ::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0;
    }
};

bool isSymLink(const QString& path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A zip entry name is accepted when it is relative and never climbs above the destination.
// "a..b.txt" is an ordinary name; only whole ".." components count.
bool isSafeEntryName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return false;
    int depth = 0;
    for (const QString& part : name.split(QLatin1Char('/'))) {
        if (part == QLatin1String(".."))
            --depth;
        else if (!part.isEmpty() && part != QLatin1String("."))
            ++depth;
        if (depth < 0)
            return false;
    }
    return true;
}

// True when no existing component from below root down to path is a symbolic link, so
// nothing written at path can land outside root through a link already in the tree.
bool staysBelow(const QString& root, const QString& path)
{
    QString cleanRoot = QDir::cleanPath(root);
    QString rest = path.mid(cleanRoot.size());
    QString current = cleanRoot;
    for (const QString& part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + part;
        if (isSymLink(current))
            return false;
    }
    return true;
}

// What an extraction created, so that a stopped one can take it back: files in the order
// written, then the directories that did not exist before, deepest first.
struct ExtractionRecord {
    QStringList files;
    QStringList directories;

    // Every missing directory up to the first that exists (the destination's own parents
    // are created along with it).
    void noteDirectories(const QString& directory)
    {
        QStringList missing;
        for (QString d = QDir::cleanPath(directory); d.size() > 1 && !QFileInfo::exists(d);
             d = QFileInfo(d).path())
            missing.prepend(d);
        directories += missing;
    }
    void undo() const
    {
        for (int i = files.size() - 1; i >= 0; --i)
            QFile::remove(files.at(i));
        for (int i = directories.size() - 1; i >= 0; --i)
            QDir().rmdir(directories.at(i));
    }
};

// Free bytes of the file system that holds path (or its nearest existing parent).
quint64 freeSpaceFor(const QString& path)
{
    QString probe = path;
    while (!QFileInfo::exists(probe) && probe.size() > 1)
        probe = QFileInfo(probe).path();
    struct statvfs vfs;
    if (::statvfs(QFile::encodeName(probe).constData(), &vfs) != 0)
        return 0;
    return quint64(vfs.f_bavail) * quint64(vfs.f_frsize);
}

} // namespace

bool CGlobal::readTextFile(QString& text, const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    text = stream.readAll();
    return true;
}

bool CGlobal::writeTextFile(const QString& text, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    file.write(text.toUtf8());
    file.close();
    return true;
}

bool CGlobal::writePrivateFileAtomically(const QByteArray& data, const QString& path)
{
    const QFileInfo info(path);
    const QByteArray dir = QFile::encodeName(info.absolutePath());
    QByteArray tmpl = dir + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    const char* p = data.constData();
    qint64 left = data.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= n;
        }
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok &&
         ::rename(tmpl.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) == 0;
    if (!ok) {
        ::unlink(tmpl.constData());
        return false;
    }
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

int CGlobal::readFileToBuffer(const QString& path, char*& buffer, long& length)
{
    FILE* file = std::fopen(path.toLatin1().constData(), "rb");
    if (!file) {
        ZUVO_LOG_ERROR(QString("Could not open the file %1").arg(path));
        return 1;
    }
    char* block = nullptr;
    auto fail = [&](const QString& message, bool info = false) {
        if (info)
            ZUVO_LOG_INFO(message);
        else
            ZUVO_LOG_ERROR(message);
        std::free(block);
        std::fclose(file);
        return 1;
    };
    if (std::fseek(file, 0, SEEK_END) != 0)
        return fail(QStringLiteral("Failed during fseek to the end of the file"));
    long size = std::ftell(file);
    if (size <= 0)
        return fail(QStringLiteral("Failed during ftell while determining the length of the file"));
    block = static_cast<char*>(std::calloc(size_t(size) + 1, 1));
    if (!block)
        return fail(QStringLiteral("Error in allocating memory"));
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return fail(QStringLiteral("Failed during fseek to the start of the file"));
    size_t got = std::fread(block, 1, size_t(size), file);
    length = long(got);
    if (got < size_t(size))
        return fail(QString("Length of the file read is : %1").arg(qulonglong(got)), true);
    std::fclose(file);
    buffer = block;
    return 0;
}

bool CGlobal::deleteFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    return QFile::remove(path);
}

bool CGlobal::copyFileWithRetry(const QString& source, const QString& target, bool removeTarget)
{
    if (!QFile::exists(source))
        return false;
    if (removeTarget)
        QFile::remove(target);
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
        if (QFile::copy(source, target))
            return true;
        if (attempt < kCopyAttempts)
            sleepMs(kCopyRetryPauseMs);
    }
    return false;
}

QString CGlobal::lastPathComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

void CGlobal::sumFileSizes(const QString& dir, const QStringList& filters, qint64& total)
{
    QDir directory(dir);
    if (!directory.exists())
        return;
    const QFileInfoList entries = directory.entryInfoList(filters, QDir::Files | QDir::Dirs);
    for (const QFileInfo& entry : entries)
        total += entry.size();
    const QStringList subDirs = directory.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& sub : subDirs)
        sumFileSizes(directory.absoluteFilePath(sub), filters, total);
}

bool CGlobal::makePath(const QDir& dir, const QString& path)
{
    // Relative paths are taken below the directory object; the process's current directory is
    // neither used nor changed, so other threads resolving relative paths are not disturbed.
    const QString target = QDir::cleanPath(dir.absoluteFilePath(path));
    QDir().mkpath(target);
    return QFileInfo(target).isDir();
}

bool CGlobal::removeDirectory(const QString& path)
{
    return OpenedDirectory(path).removeWith(false);
}

bool CGlobal::removeRootDirectory(const QString& path, bool& refused)
{
    OpenedDirectory directory(path);
    struct stat st;
    refused = directory.fd < 0 ? errno == ELOOP || errno == ENOTDIR
                               : ::fstat(directory.fd, &st) != 0 || st.st_uid != 0;
    return !refused && directory.removeWith(false);
}

bool CGlobal::emptyDirectoryAt(int fd, const QString& path)
{
    Mount mount;
    if (fd < 0 || !mountAt(fd, "", mount))
        return false;
    ZUVO_LOG_INFO(QString("Directory: %1 exists. Emptying it.").arg(path));
    bool kept = false;
    return removeEntriesAt(fd, true, mount, QFile::encodeName(path), kept) && !kept;
}

bool CGlobal::recreateDirectory(const QString& path)
{
    QDir directory(path);
    if (!directory.exists())
        return false;
    ZUVO_LOG_INFO(QString("Directory: %1 exists. Deleting it.").arg(path));
    const OpenedDirectory opened(path);
    bool result = opened.removeWith(true);
    // The contents only (a mount point, a directory its parent keeps), opened as above: a
    // link named as the directory is not followed.
    if (!result)
        result = opened.removeEntries(false);
    if (!QDir(path).exists()) {
        ZUVO_LOG_INFO(QString("Directory: %1 does not exists. Recreating it.").arg(path));
        QDir base(g_tempDir);
        if (!makePath(base, path))
            ZUVO_LOG_INFO(QString("Unable to create Directory path: %1 .").arg(path));
    }
    return result;
}

bool CGlobal::copyDirectory(const QString& source, const QString& target,
                            const QStringList& filters, bool recursive, bool ownerExecute,
                            bool removeSource, const QStringList& exclusions, int limitMs)
{
    QDir sourceDir(source);
    if (!sourceDir.exists())
        return false;
    QDir targetDir(target);
    if (!targetDir.exists() && !QDir().mkdir(target))
        return false;

    const QStringList files = sourceDir.entryList(filters, QDir::Files);
    if (files.isEmpty() && !recursive)
        return true;

    int handled = 0;
    for (const QString& name : files) {
        // A stop signal of the run cuts the copying short: the run is ending.
        if (CStopSignals::signal() != 0) {
            ZUVO_LOG_ERROR(QString("Copying %1 was stopped by %2")
                               .arg(source, CStopSignals::signalText(CStopSignals::signal())));
            return false;
        }
        if (!exclusions.isEmpty() && exclusions.contains(name, Qt::CaseInsensitive)) {
            ZUVO_LOG_INFO(QString("File %1 present in exclusion List. Not copying it").arg(name));
        } else {
            const QString from = source + QLatin1Char('/') + name;
            const QString to = target + QLatin1Char('/') + name;
            ZUVO_LOG_INFO(QString("copying file: %1").arg(from));
            bool copied = false;
            for (int attempt = 0; attempt < kCopyAttempts && !copied; ++attempt) {
                copied = QFile::copy(from, to);
                if (!copied)
                    ZUVO_LOG_INFO(
                        QString("File : %1 copy failed. Retrying the operation").arg(source));
            }
            if (!copied)
                return false;
            ZUVO_LOG_INFO(QStringLiteral("file succesfully copied"));
            if (removeSource)
                deleteFile(from);
            if (ownerExecute) {
                QFile copy(to);
                copy.setPermissions(copy.permissions() | QFileDevice::ExeOwner);
            }
        }
        ++handled;
        if (copyTimeUp(handled, limitMs))
            return true;
    }
    if (!recursive)
        return true;

    const QStringList subDirs = sourceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    int handledDirs = 0;
    bool last = true;
    for (const QString& name : subDirs) {
        last = copyDirectory(source + QLatin1Char('/') + name, target + QLatin1Char('/') + name,
                             filters, true, ownerExecute, removeSource, QStringList(), 0);
        if (!last)
            return false;
        ++handledDirs;
        if (copyTimeUp(handledDirs, limitMs))
            return last;
    }
    return true;
}

// A URI with user info, for any scheme: "://", a ":" and an "@" after it; the user info then
// runs to the last "@", as operators type passwords unencoded, so "/", "?", "#", "@" and line
// breaks may all belong to it. User info without ":" (a token) is secret too, but is told from
// an "@" in the path only within the authority: before the first "/", "?" or "#". Blanks and
// control characters belong to either: a typed token is not ended by them. The user info
// starts at the first "://" whatever stands before it, as the command line's hiding takes it:
// a scheme ended by a blank or a tab is no reason to show it.
const QRegularExpression& credentialUri()
{
    static const QRegularExpression pattern(QStringLiteral(
        "((?:[A-Za-z][A-Za-z0-9+.-]*)?)://(?:([\\s\\S]*:[\\s\\S]*)|([^/?#]+))@"));
    return pattern;
}

void CGlobal::maskUriCredentials(QString& uri)
{
    QRegularExpressionMatch match = credentialUri().match(uri);
    if (!match.hasMatch())
        return;
    uri = uri.left(match.capturedStart(0)) + match.captured(1) + QStringLiteral("://") +
          PASSWORD_MASK + uri.mid(match.capturedEnd(0));
    ZUVO_LOG_INFO(QString("the masked uri is : %1").arg(uri));
}

QString CGlobal::uriPassword(const QString& uri)
{
    const QRegularExpressionMatch match = credentialUri().match(uri);
    if (!match.hasMatch())
        return QString();
    if (match.capturedLength(3) > 0)
        return match.captured(3);
    const QString info = match.captured(2);
    return info.mid(info.indexOf(QLatin1Char(':')) + 1);
}

int CGlobal::extractZip(const QString& archive, const QString& destination)
{
    unzFile zip = unzOpen64(archive.toUtf8().constData());
    if (!zip) {
        ZUVO_LOG_ERROR(QString("Unable to open the zip file %1").arg(archive));
        return 1;
    }
    const QString root = QDir::cleanPath(QDir(destination).absolutePath());
    const quint64 room = qMin(kZipTotalLimit, freeSpaceFor(root));
    quint64 extracted = 0;
    ExtractionRecord record;
    QByteArray chunk(int(kZipChunk), Qt::Uninitialized);
    char name[kZipNameRoom + 1];
    int result = 1;
    // An archive without entries has nothing to open: that is a failure too.
    bool hasEntries = unzGoToFirstFile(zip) == UNZ_OK;
    while (hasEntries) {
        if (unzOpenCurrentFile(zip) != UNZ_OK)
            break;
        unz_file_info64 info;
        std::memset(name, 0, sizeof(name));
        if (unzGetCurrentFileInfo64(zip, &info, name, kZipNameRoom, nullptr, 0, nullptr, 0) !=
                UNZ_OK ||
            info.size_filename >= uLong(kZipNameRoom)) {
            unzCloseCurrentFile(zip);
            break;
        }
        const QString entry = QString::fromUtf8(name);
        const quint64 size = info.uncompressed_size;
        if (!isSafeEntryName(entry)) {
            unzCloseCurrentFile(zip);
            break;
        }
        const QString path = QDir::cleanPath(root + QLatin1Char('/') + entry);
        if (!staysBelow(root, path)) {
            unzCloseCurrentFile(zip);
            break;
        }

        if (entry.endsWith(QLatin1Char('/'))) {
            record.noteDirectories(path);
            if (!makePath(QDir(root), entry.left(entry.size() - 1))) {
                ZUVO_LOG_ERROR(QString("Failed to create sub directory [%1] inside %2")
                                   .arg(entry, destination));
                unzCloseCurrentFile(zip);
                break;
            }
            unzCloseCurrentFile(zip);
            int next = unzGoToNextFile(zip);
            if (next == UNZ_END_OF_LIST_OF_FILE)
                result = 0;
            if (next != UNZ_OK)
                break;
            continue;
        }

        const QString parent = QFileInfo(path).path();
        record.noteDirectories(parent);
        if (!QFileInfo(parent).isDir() && !makePath(QDir(root), parent)) {
            ZUVO_LOG_ERROR(QString("Failed to create directory with absolute path %1").arg(parent));
            unzCloseCurrentFile(zip);
            break;
        }
        // O_NOFOLLOW: a link planted at the file's own name is not written through.
        int fd = ::open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            ZUVO_LOG_ERROR(QString("Failed to open %1 for writing").arg(path));
            unzCloseCurrentFile(zip);
            break;
        }
        record.files.append(path);
        // Streams in bounded chunks: the declared size comes from the archive and is not
        // trusted for an allocation.
        quint64 readTotal = 0;
        quint64 written = 0;
        bool readFailed = false;
        bool writeFailed = false;
        bool overLimit = false;
        while (true) {
            int got = unzReadCurrentFile(zip, chunk.data(), unsigned(chunk.size()));
            if (got < 0) {
                readFailed = true;
                break;
            }
            if (got == 0)
                break;
            if (extracted + quint64(got) > room) {
                overLimit = true;
                break;
            }
            extracted += quint64(got);
            readTotal += quint64(got);
            ssize_t off = 0;
            while (off < got) {
                ssize_t w = ::write(fd, chunk.constData() + off, size_t(got - off));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    writeFailed = true;
                    break;
                }
                off += w;
                written += quint64(w);
            }
            if (writeFailed)
                break;
        }
        bool closed = ::close(fd) == 0;
        // The CRC is checked when the entry is closed.
        bool crcOk = unzCloseCurrentFile(zip) == UNZ_OK;
        if (overLimit) {
            ZUVO_LOG_ERROR(QString("Extraction of %1 stopped at %2: more than the %3 bytes "
                                   "available in %4; the extracted files are removed")
                               .arg(archive, entry)
                               .arg(room)
                               .arg(destination));
            record.undo();
            break;
        }
        if (writeFailed || !closed) {
            ZUVO_LOG_ERROR(QString("Only %1 bytes are written to %2 whereas actual file size is %3")
                               .arg(written)
                               .arg(entry)
                               .arg(size));
            break;
        }
        // A short or corrupt entry is a failed extraction, not a file padded with zeros.
        if (readFailed || readTotal != size || !crcOk) {
            ZUVO_LOG_ERROR(QString("Only %1 bytes are read from %2 whereas actual file size is %3")
                               .arg(readTotal)
                               .arg(entry)
                               .arg(size));
            break;
        }
        int next = unzGoToNextFile(zip);
        if (next == UNZ_END_OF_LIST_OF_FILE)
            result = 0;
        if (next != UNZ_OK)
            break;
    }
    unzClose(zip);
    return result;
}

void CGlobal::printTimestamped(const QString& text)
{
    printToConsole(QTime::currentTime().toString(QStringLiteral("hh:mm:ss:zzz")) +
                       QStringLiteral("::") + text,
                   true);
}

void CGlobal::postApplicationEvent()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QCoreApplication::postEvent(app, new QEvent(QEvent::Type(kApplicationEventType)),
                                    Qt::NormalEventPriority);
}
