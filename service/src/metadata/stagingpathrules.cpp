// CStagingPathRules: the staging directory's path rules.
#include "stagingpathrules.h"

#include <QStringList>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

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

// Every existing directory the path passes through, links followed: a link counts only in a
// directory that passes, and what it leads to is checked from the root again.
QString refusalOfAncestors(const QString& path)
{
    QStringList pending = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!pending.isEmpty())
        pending.removeLast(); // the directory itself has rules of its own
    QString current = QStringLiteral("/");
    struct stat st;
    if (::lstat("/", &st) != 0)
        return QStringLiteral("/ on it is not a directory");
    QString refusal = refusalOfAncestor(current, st);
    while (refusal.isEmpty() && !pending.isEmpty()) {
        const QString next =
            (current.endsWith(QLatin1Char('/')) ? current : current + QLatin1Char('/')) +
            pending.takeFirst();
        const QByteArray native = next.toLocal8Bit();
        // The rest is made below directories that passed; below a file nothing can be made.
        if (::lstat(native.constData(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)))
            return QString();
        if (S_ISDIR(st.st_mode)) {
            current = next;
            refusal = refusalOfAncestor(current, st);
            continue;
        }
        char resolved[PATH_MAX];
        if (::realpath(native.constData(), resolved) == nullptr)
            return QStringLiteral("a link on it leads nowhere");
        pending =
            QString::fromLocal8Bit(resolved).split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
        current = QStringLiteral("/");
    }
    return refusal;
}

} // namespace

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

QString CStagingPathRules::refusal(const QString& path)
{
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
    const QString ancestor = refusalOfAncestors(path);
    if (!ancestor.isEmpty())
        return printable(ancestor);
    // Datastore names under /vmfs/volumes are links themselves: only the last component has to
    // be no link.
    const QByteArray native = path.toLocal8Bit();
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return QString();
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a link");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory");
    if (st.st_uid != 0)
        return QStringLiteral("it is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("it is writable by group or others");
    return QString();
}
