/*
 * Runs a log-gathering script, finds the archive's name in what the script prints, and renames
 * that archive with the caller's prefix. The script comes from the tool directory when it exists
 * there and is preferred, else from the application's own directory; the folder of the chosen
 * script is also the working directory in which the archive is renamed. On request the archive is
 * then copied to the logs directory, which is pruned afterwards. A missing script, a failed run or
 * output without a usable name ends with false before archivePath is written.
 */
#include "kormloggather.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "messageidcode.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace
{
// 300000 ms are five minutes.
constexpr int kGatherFinishMs = 300000;
const QString kScript = QStringLiteral("gatherlogs.sh");
} // namespace

// Rests on one equality: the version code read from the directory must be KORMDebrandedVersion.
// The versions list only serves the call and is not looked at.
bool CKORMLogGather::isBuild800OrLater(const QString& directory)
{
    QStringList versions;
    return CGlobal::readKORMVersion(directory, versions) == KORMDebrandedVersion;
}

bool CKORMLogGather::gatherlogs(const QString& prefix, bool preferToolScript, bool moveToLogs,
                                const QString& toolDirectory, QString& archivePath, bool agentLogs,
                                bool passDebugLogDir)
{
    const QString toolScript = toolDirectory + QLatin1Char('/') + kScript;
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString appScript = appDir + QLatin1Char('/') + kScript;
    const bool toolExists = QFileInfo(toolScript).isFile();
    const bool appExists = QFileInfo(appScript).isFile();
    ZUVO_LOG_INFO(QStringLiteral("file exists %1\n").arg(toolExists ? 1 : 0));
    ZUVO_LOG_INFO(QStringLiteral("app file exists %1").arg(appExists ? 1 : 0));

    QString program, workDir;
    // A tool script that exists but is not preferred is no fallback: without the application's
    // script the gathering ends with false.
    if (toolExists && preferToolScript) {
        program = toolScript;
        workDir = QDir(toolDirectory).absolutePath();
    } else if (appExists) {
        program = appScript;
        workDir = QDir(appDir).absolutePath();
    } else {
        ZUVO_LOG_WARN(QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist \n"));
        return false;
    }

    QStringList args;
    if (passDebugLogDir) {
        // canonicalPath is empty for a directory that does not exist; the tool directory then
        // takes its place. A base of "/tmp/x" gives "/tmp/x/korm".
        QString base = QDir(ZUVO_TEMP_DIR).canonicalPath();
        if (base.isEmpty()) {
            ZUVO_LOG_INFO(
                QStringLiteral("TEMP path is empty passing %1 as debuglogdir to gatherlog")
                    .arg(toolDirectory));
            base = toolDirectory;
        }
        const QString debugDir = base + QStringLiteral("/korm");
        ZUVO_LOG_INFO(QStringLiteral("Path for korm debug log directory: %1").arg(debugDir));
        args << QStringLiteral("--debuglogdir") << debugDir;
    }
    if (agentLogs)
        args << QStringLiteral("-zuvologs");
    ZUVO_LOG_INFO(QStringLiteral("In gatherlogs(); programName=%1 argList=%2")
                      .arg(program, args.join(QLatin1Char(' '))));

    QByteArray output, error;
    int exitCode = 0;
    // exitCode is not judged here: after a true result only the output decides.
    if (!CGlobal::runProcessWithExitCode(workDir, program, args, output, error, exitCode,
                                         kGatherFinishMs)) {
        ZUVO_LOG_WARN(QStringLiteral("Error while running gatherlogs process"));
        return false;
    }
    // The dot does not match a line end, so a match stays within one line. "Created
    // KORM_ZUVO_Logs_1.zip" captures "KORM_ZUVO_Logs_1.zip".
    static const QRegularExpression archiveName(QStringLiteral(
        "(WZKORM_Logs_.+zip|WZKORM_Logs_.+tar.gz|KORM_ZUVO_Logs_.+zip|KORM_ZUVO_Logs_.+tar.gz)"));
    const QRegularExpressionMatch m = archiveName.match(QString::fromUtf8(output));
    if (!m.hasMatch()) {
        ZUVO_LOG_WARN(QStringLiteral("Error while locating logs file \n"));
        return false;
    }
    const QString name = m.captured(1);
    // The script's output names a file of its working directory, never a path elsewhere.
    if (name.contains(QLatin1Char('/'))) {
        ZUVO_LOG_WARN(QStringLiteral("Error while locating logs file \n"));
        return false;
    }
    const QString renamed = prefix + QLatin1Char('_') + name;
    QFile::rename(workDir + QLatin1Char('/') + name, workDir + QLatin1Char('/') + renamed);
    archivePath = workDir + QLatin1Char('/') + renamed;
    ZUVO_LOG_INFO(QStringLiteral("Logs file name: %1").arg(archivePath));

    // A failed copy is logged but does not change the result, and archivePath goes on naming the
    // file in the working directory.
    if (moveToLogs) {
        const QString logsDir = g_tempDir.absoluteFilePath(QStringLiteral("logs"));
        // The directory has to exist first; when mkpath fails, the copy is not tried.
        const bool copied =
            QDir().mkpath(logsDir) &&
            CGlobal::copyDirectory(workDir, logsDir,
                                   {prefix + QStringLiteral("_*KORM_ZUVO_Logs_*.tar.gz")}, false,
                                   false, true, QStringList(), 0);
        if (copied)
            ZUVO_LOG_INFO(
                QStringLiteral("Gatherlogs copied to %1 directory successfully\n").arg(logsDir));
        else
            ZUVO_LOG_ERROR(QStringLiteral("Gatherlogs copy failed\n"));
        pruneArchives(logsDir);
    }
    return true;
}

void CKORMLogGather::pruneArchives(const QString& logsDirectory)
{
    // QDir::Time lists the newest first, and archives of different prefixes are counted together.
    // With 8 archives and 6 to keep, indexes 6 and 7 are removed; with 6 or fewer the loop does
    // not run.
    const QFileInfoList archives =
        QDir(logsDirectory)
            .entryInfoList({QStringLiteral("*_*KORM_ZUVO_Logs_*.zip"),
                            QStringLiteral("*_*KORM_ZUVO_Logs_*.tar.gz")},
                           QDir::Files, QDir::Time);
    for (int i = kKeptArchives; i < archives.size(); ++i)
        QFile::remove(archives[i].absoluteFilePath());
}
