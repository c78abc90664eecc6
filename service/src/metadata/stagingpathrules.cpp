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
    // The last component only: datastore names under /vmfs/volumes are links themselves.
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
