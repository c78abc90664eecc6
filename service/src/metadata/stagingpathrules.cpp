// CStagingPathRules: the staging directory's path rules.
#include "stagingpathrules.h"

#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Trees the agent never stages in, empties or runs from.
const char* const kDenied[] = {"/bin",  "/boot", "/dev", "/etc", "/lib",         "/lib64",
                               "/proc", "/sbin", "/sys", "/usr", "/vmfs/devices"};
const QString kAgentTree = QStringLiteral("/opt/zuvo");
const QString kAgentTemp = QStringLiteral("/opt/zuvo/tmp");
const QString kDatastores = QStringLiteral("/vmfs/volumes");

bool within(const QString& path, const QString& tree)
{
    return path == tree || path.startsWith(tree + QLatin1Char('/'));
}

bool hasControlCharacter(const QString& path)
{
    for (const QChar c : path) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return true;
    }
    return false;
}

// The deny list on one form of the path (absolute, no "." or ".." parts).
QString refusalOfPlace(const QString& path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return QStringLiteral("it is the root directory");
    if (parts.size() == 1)
        return QStringLiteral("it is a top-level directory");
    for (const char* tree : kDenied) {
        if (within(path, QLatin1String(tree)))
            return QStringLiteral("it lies in %1").arg(QLatin1String(tree));
    }
    if (within(path, kAgentTree) && !path.startsWith(kAgentTemp + QLatin1Char('/')))
        return QStringLiteral("it lies in %1 outside %2").arg(kAgentTree, kAgentTemp);
    // Emptying a datastore's root would remove everything on it.
    if (within(path, kDatastores) && parts.size() <= 3)
        return QStringLiteral("it is %1 or a datastore's root").arg(kDatastores);
    return QString();
}

// A directory on the way to the staging directory: whoever may change it may swap what lies
// below for a link. Writable by others only when the sticky bit keeps their hands off root's
// entries.
QString refusalOfAncestor(const QString& directory, const struct stat& st)
{
    if (st.st_uid != 0)
        return QStringLiteral("%1 on it is not owned by root").arg(directory);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return QStringLiteral("%1 on it is writable by group or others").arg(directory);
    return QString();
}

constexpr int kLinkLimit = 40; // the kernel's own bound on links in one lookup
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t kMadeMode = 0700;

QString joined(const QString& directory, const QString& name)
{
    return (directory.endsWith(QLatin1Char('/')) ? directory : directory + QLatin1Char('/')) + name;
}

QString parentOf(const QString& directory)
{
    const int slash = directory.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : directory.left(slash);
}

QString linkTarget(int directoryFd, const QByteArray& name)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(directoryFd, name.constData(), target, sizeof target);
    return n <= 0 || n >= ssize_t(sizeof target) ? QString()
                                                 : QString::fromLocal8Bit(target, int(n));
}

// The staging directory itself: whoever else may change it may change what is staged.
QString refusalOfLast(const struct stat& st)
{
    if (st.st_uid != 0)
        return QStringLiteral("it is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("it is writable by group or others");
    return QString();
}

// The path walked from "/" one component at a time by descriptor, links followed as the kernel
// follows them, so what is judged is what was opened: every directory on the way must pass
// refusalOfAncestor, and in a directory others can write only a link of root's counts (its
// owner may repoint it at will). The last component must be a directory, no link, root's and
// closed. A missing component ends the walk, or with `make` is made below the directory that
// passed, mode 0700, and then judged as what is there: a name someone else took first (their
// directory, their link) is refused like any other. The last directory is handed out in
// `opened` when it exists.
QString walk(const QString& path, CDirectoryDescriptor& opened, bool make = false)
{
    QStringList pending = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    CDirectoryDescriptor current(::open("/", kDirectoryFlags));
    QString currentText = QStringLiteral("/");
    struct stat st;
    if (current.fd() < 0 || ::fstat(current.fd(), &st) != 0)
        return QStringLiteral("/ on it is not a directory");
    QString refusal = refusalOfAncestor(currentText, st);
    int links = 0;
    while (refusal.isEmpty() && !pending.isEmpty()) {
        const QString name = pending.takeFirst();
        const bool last = pending.isEmpty();
        const struct stat directory = st;
        if (name == QLatin1String(".") || name == QLatin1String("..")) {
            // Only in a link's target: ".." is the parent of the link's directory.
            if (name == QLatin1String("..")) {
                current.reset(::openat(current.fd(), "..", kDirectoryFlags));
                currentText = parentOf(currentText);
            }
            if (current.fd() < 0 || ::fstat(current.fd(), &st) != 0)
                return QStringLiteral("a link on it leads nowhere");
            refusal = last ? refusalOfLast(st) : refusalOfAncestor(currentText, st);
            continue;
        }
        const QByteArray native = name.toLocal8Bit();
        const QString text = joined(currentText, name);
        if (::fstatat(current.fd(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!make || errno != ENOENT)
                return QString();
            if (::mkdirat(current.fd(), native.constData(), kMadeMode) != 0 && errno != EEXIST)
                return QStringLiteral("%1 could not be created: %2")
                    .arg(text, QString::fromLocal8Bit(std::strerror(errno)));
            if (::fstatat(current.fd(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return QStringLiteral("%1 vanished as it was created").arg(text);
        }
        if (S_ISLNK(st.st_mode)) {
            if (last)
                return QStringLiteral("it is a link");
            if ((directory.st_mode & (S_IWGRP | S_IWOTH)) && st.st_uid != 0)
                return QStringLiteral("%1 on it is a link not owned by root in a directory "
                                      "others can write")
                    .arg(text);
            const QString target = linkTarget(current.fd(), native);
            if (target.isEmpty() || ++links > kLinkLimit)
                return QStringLiteral("a link on it leads nowhere");
            pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            if (target.startsWith(QLatin1Char('/'))) {
                current.reset(::open("/", kDirectoryFlags));
                currentText = QStringLiteral("/");
            }
            st = directory;
            if (current.fd() < 0 || ::fstat(current.fd(), &st) != 0)
                return QStringLiteral("a link on it leads nowhere");
            continue;
        }
        // Below a file nothing can be made.
        if (!S_ISDIR(st.st_mode)) {
            if (last)
                return QStringLiteral("it is not a directory");
            return make ? QStringLiteral("%1 on it is not a directory").arg(text) : QString();
        }
        current.reset(::openat(current.fd(), native.constData(), kDirectoryFlags));
        if (current.fd() < 0 || ::fstat(current.fd(), &st) != 0)
            return QStringLiteral("%1 on it could not be opened").arg(text);
        currentText = text;
        refusal = last ? refusalOfLast(st) : refusalOfAncestor(currentText, st);
    }
    if (refusal.isEmpty() && pending.isEmpty())
        opened.reset(current.release());
    return refusal;
}

} // namespace

std::function<void(const QString&)> CStagingPathRules::s_beforeOpen;
std::function<void(const QString&)> CStagingPathRules::s_afterOpen;

CDirectoryDescriptor::~CDirectoryDescriptor()
{
    reset(-1);
}

CDirectoryDescriptor::CDirectoryDescriptor(CDirectoryDescriptor&& other) noexcept
    : m_fd(other.release())
{
}

CDirectoryDescriptor& CDirectoryDescriptor::operator=(CDirectoryDescriptor&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

void CDirectoryDescriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int CDirectoryDescriptor::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

QString CStagingPathRules::printable(const QString& path)
{
    QString out = path;
    for (QChar& c : out) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char('?');
    }
    return out;
}

QString CStagingPathRules::refusalOfText(const QString& path)
{
    if (path.isEmpty())
        return QStringLiteral("it is empty");
    if (hasControlCharacter(path))
        return QStringLiteral("it holds a control character");
    if (!path.startsWith(QLatin1Char('/')))
        return QStringLiteral("it is not an absolute path");
    for (const QString& part : path.split(QLatin1Char('/'))) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("it has a \".\" or \"..\" part");
    }
    return refusalOfPlace(path);
}

QString CStagingPathRules::resolvedForm(const QString& path)
{
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList rest;
    while (true) {
        const QString prefix = QLatin1Char('/') + parts.join(QLatin1Char('/'));
        const QByteArray native = prefix.toLocal8Bit();
        struct stat st;
        if (::lstat(native.constData(), &st) == 0) {
            char resolved[PATH_MAX];
            // A link that leads nowhere: whatever is created through it lands elsewhere.
            if (::realpath(native.constData(), resolved) == nullptr)
                return QString();
            QString out = QString::fromLocal8Bit(resolved);
            for (const QString& part : rest)
                out += (out.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + part;
            return out;
        }
        if (parts.isEmpty())
            return QString();
        rest.prepend(parts.takeLast());
    }
}

QString CStagingPathRules::normalised(const QString& path)
{
    QString out;
    out.reserve(path.size());
    for (const QChar c : path) {
        if (c != QLatin1Char('/') || !out.endsWith(QLatin1Char('/')))
            out += c;
    }
    if (out.size() > 1 && out.endsWith(QLatin1Char('/')))
        out.chop(1);
    return out;
}

QString CStagingPathRules::refusal(const QString& given)
{
    // "/x/" would be looked up through a link at x: only one spelling is judged.
    const QString path = normalised(given);
    const QString textual = refusalOfText(path);
    if (!textual.isEmpty())
        return textual;
    const QString resolved = resolvedForm(path);
    if (resolved.isEmpty())
        return QStringLiteral("a link on it leads nowhere");
    if (resolved != path) {
        const QString place = refusalOfPlace(resolved);
        if (!place.isEmpty())
            return QStringLiteral("it leads to %1, %2").arg(printable(resolved), place);
    }
    CDirectoryDescriptor opened;
    return printable(walk(path, opened));
}

CDirectoryDescriptor CStagingPathRules::openOrMake(const QString& path, QString& refusal, bool make)
{
    CDirectoryDescriptor opened;
    refusal = CStagingPathRules::refusal(path);
    if (!refusal.isEmpty())
        return opened;
    if (s_beforeOpen)
        s_beforeOpen(path);
    refusal = printable(walk(normalised(path), opened, make));
    if (make && refusal.isEmpty() && !opened.isOpen())
        refusal = QStringLiteral("it could not be created");
    if (opened.isOpen() && s_afterOpen)
        s_afterOpen(path);
    return opened;
}

CDirectoryDescriptor CStagingPathRules::open(const QString& path, QString& refusal)
{
    return openOrMake(path, refusal, false);
}

CDirectoryDescriptor CStagingPathRules::make(const QString& path, QString& refusal)
{
    return openOrMake(path, refusal, true);
}

QString CStagingPathRules::recheck(const CDirectoryDescriptor& judged, const QString& path)
{
    QString refusal;
    const CDirectoryDescriptor now = open(path, refusal);
    if (!refusal.isEmpty())
        return refusal;
    struct stat was, is;
    if (!now.isOpen())
        return QStringLiteral("it no longer exists");
    if (!judged.isOpen() || ::fstat(judged.fd(), &was) != 0 || ::fstat(now.fd(), &is) != 0 ||
        was.st_dev != is.st_dev || was.st_ino != is.st_ino)
        return QStringLiteral("it is no longer the directory that was checked");
    return QString();
}

void CStagingPathRules::setBeforeOpen(std::function<void(const QString&)> hook)
{
    s_beforeOpen = std::move(hook);
}

void CStagingPathRules::setAfterOpen(std::function<void(const QString&)> hook)
{
    s_afterOpen = std::move(hook);
}
