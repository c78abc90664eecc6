#include "kormtool.h"

#include "sandboxtest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zuvotest
{

namespace
{

QString standIn(const QString& name)
{
    return QStringLiteral(ZUVO_BUILD_DIR) + QStringLiteral("/sim/korm/") + name;
}

// QFile::copy refuses to overwrite, so an earlier copy goes first; this lets a directory be laid
// out again.
bool place(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadGroup | QFile::ExeGroup);
}

} // namespace

bool KormTool::layout(const QString& dir, bool newLayout, const QStringList& omit)
{
    const QString x64 = dir + QStringLiteral("/x64");
    const QString rest = x64 + QStringLiteral("/rest");
    if (!QDir().mkpath(rest))
        return false;
    const QString exe =
        newLayout ? QStringLiteral("korm_bin_x64") : QStringLiteral("wzkorm_bin_x64");
    const QString service =
        newLayout ? QStringLiteral("korm_service_x64") : QStringLiteral("wzkorm_service_x64");
    bool ok = true;
    // The call stands before "&& ok" so that a file is still placed after an earlier one failed.
    if (!omit.contains(exe))
        ok = place(standIn(QStringLiteral("korm")), x64 + QLatin1Char('/') + exe) && ok;
    if (!omit.contains(QStringLiteral("gatherlogs.sh")))
        ok = place(standIn(QStringLiteral("gatherlogs.sh")),
                   dir + QStringLiteral("/gatherlogs.sh")) &&
             ok;
    QStringList plain = {x64 + "/wzoncfg", x64 + "/libwzoncfg64.so", x64 + "/" + service};
    if (newLayout)
        plain << rest + "/vexarest" << rest + "/vexarest_nexo.so" << rest + "/redfish.conf";
    plain << dir + (newLayout ? QStringLiteral("/korm812_b1.txt")
                              : QStringLiteral("/korm760_b1.txt"));
    for (const QString& path : plain) {
        // Names are compared without their directory. An omitted file is skipped, not deleted, so
        // one from an earlier layout in the same directory stays.
        if (omit.contains(QFileInfo(path).fileName()))
            continue;
        writeFile(path, QByteArray("stand-in\n"));
        // writeFile reports no failure, so the file's presence is checked here.
        ok = QFile::exists(path) && ok;
    }
    return ok;
}

void KormTool::setState(const QString& name, const QByteArray& content)
{
    setSimState(QStringLiteral("korm"), name, content);
}

void KormTool::clearState(const QString& name)
{
    QFile::remove(simDir() + QStringLiteral("/state/korm/") + name);
}

QStringList KormTool::log()
{
    return simCalls(QStringLiteral("korm"));
}

QStringList KormTool::values(const QString& name)
{
    // For the name "args", a line "args: -v" gives "-v"; repeated lines each give a value, in log
    // order.
    QStringList out;
    const QString prefix = name + QStringLiteral(": ");
    for (const QString& line : log())
        if (line.startsWith(prefix))
            out << line.mid(prefix.size());
    return out;
}

} // namespace zuvotest
