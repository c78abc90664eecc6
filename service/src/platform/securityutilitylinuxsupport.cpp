/*
 * Gives the verifier its contact with the host: it starts tools and keeps their output, puts
 * bundled anchors on disk where another program can open them, and renders file names as sha512sum
 * prints them.
 */
#include "securityutilitylinuxsupport.h"

#include "global.h"
#include "globalconstants.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace securityutil
{

ToolRun runTool(const QString& workDir, const QString& program, const QStringList& arguments)
{
    ToolRun run;
    run.found = !QStandardPaths::findExecutable(program).isEmpty();
    if (!run.found)
        return run;
    run.ran = CGlobal::runProcessWithExitCode(workDir, program, arguments, run.out, run.err,
                                              run.exitCode, kEndLimitMs);
    return run;
}

QString commandText(const QString& program, const QStringList& arguments)
{
    return (QStringList{program} + arguments).join(QLatin1Char(' '));
}

namespace
{
QString privateDirectory()
{
    // A default QDir path is ".", so that value counts as unset just like an empty one.
    QString dir = g_tempDir.path();
    if (dir.isEmpty() || dir == QLatin1String("."))
        dir = ZUVO_TEMP_DIR;
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}
} // namespace

TrustCopy::TrustCopy(const QString& name)
    : resource(QStringLiteral(":/") + name),
      file(privateDirectory() + QStringLiteral("/.trust-XXXXXX"))
{
    QFile source(resource);
    if (!source.open(QIODevice::ReadOnly) || !file.open())
        return;
    const QByteArray content = source.readAll();
    // The flush matters because a tool opening path() sees only what has left this object's write
    // buffer.
    copied = file.write(content) == content.size() && file.flush();
}

QString sha512sumName(const QString& name)
{
    if (!name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char('\n')) &&
        !name.contains(QLatin1Char('\r')))
        return name;
    // Backslashes are doubled first; done last, the ones added for line breaks would be doubled
    // too.
    QString escaped = name;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    escaped.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    return QLatin1Char('\\') + escaped;
}

} // namespace securityutil
