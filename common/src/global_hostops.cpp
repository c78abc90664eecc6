// Host operations of the commands: virtual media, the self-update check, the package manager,
// the update manager's build markers and temp directory, free space and console input.
#include "global.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

bool g_selfUpdateDecided = false;
bool g_selfUpdateAvailable = false;

namespace
{

const QString kMediaMountPoint = QStringLiteral("/media/wzzuvovmediaiso");
// A baseline image is only read from: no set-user-id program or device node on it takes effect.
const QString kBaselineMountOptions = QStringLiteral("ro,nosuid,nodev");
constexpr int kToolLimitMs = 60000;
constexpr quint64 kDfBlockBytes = 1024;
constexpr int kKormDebrandedFromBuild = 800;
// A console line longer than this is not typed by a person; reading stops there.
constexpr int kConsoleLineLimit = 65536;
constexpr int kDelete = 127;

// Echo and line editing off for as long as it lives, when standard input is a terminal.
class RawConsole
{
public:
    RawConsole() : m_terminal(tcgetattr(STDIN_FILENO, &m_saved) == 0)
    {
        if (m_terminal) {
            struct termios raw = m_saved;
            raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
    }
    ~RawConsole()
    {
        if (m_terminal)
            tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    RawConsole(const RawConsole&) = delete;
    RawConsole& operator=(const RawConsole&) = delete;

private:
    struct termios m_saved;
    bool m_terminal;
};

// Caller text given to a host tool as one argument: a leading "-" would make it an option, so
// such a path is passed in its absolute form, which names the same file.
QString pathArgument(const QString& path)
{
    return path.startsWith(QLatin1Char('-')) ? QFileInfo(path).absoluteFilePath() : path;
}

int mountAtMediaPoint(const QStringList& arguments, const QString& logFormat)
{
    if (!QDir().mkpath(kMediaMountPoint)) {
        ZUVO_LOG_INFO(QString("Creating path [%1] failed").arg(kMediaMountPoint));
        return 1;
    }
    const QString command = QStringLiteral("mount ") + arguments.join(QLatin1Char(' '));
    ZUVO_LOG_INFO(logFormat.arg(command));
    int status = CGlobal::runSystemCommand(QStringLiteral("mount"), arguments, true);
    if (status == 0)
        return 0;
    ZUVO_LOG_INFO(QString("Mount command failed with status [%1]").arg(status));
    // Only the mount point itself goes: "/media" and other parents stay.
    if (!QDir().rmdir(kMediaMountPoint))
        ZUVO_LOG_INFO(QString("Removing path [%1] failed").arg(kMediaMountPoint));
    return 1;
}

} // namespace

bool CGlobal::cleanKormTempDirectory(bool useTempPath)
{
    QString baseText;
    if (useTempPath)
        getTempPath(baseText);
    else
        getSystemTempPath(baseText);
    QDir base(baseText);
    if (base.entryList({QStringLiteral("WZKORM")}, QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
        return true;
    const QString path = base.absoluteFilePath(QStringLiteral("WZKORM"));
    // "/tmp" is writable by everyone: what another user put there under this name is theirs.
    bool refused = false;
    if (removeRootDirectory(path, refused))
        return true;
    if (refused)
        ZUVO_LOG_WARN(QString("%1 is not a directory owned by root; it is left alone").arg(path));
    return false;
}

int CGlobal::mountVirtualMedia(const QString& device)
{
    return mountAtMediaPoint(
        {QStringLiteral("-o"), kBaselineMountOptions, pathArgument(device), kMediaMountPoint},
        QStringLiteral("Mounting virtual media using command [%1]"));
}

int CGlobal::mountIsoImage(const QString& image)
{
    return mountAtMediaPoint({QStringLiteral("-o"), QStringLiteral("loop,") + kBaselineMountOptions,
                              pathArgument(image), kMediaMountPoint},
                             QStringLiteral("Mounting ISO using command [%1]"));
}

bool CGlobal::unmountVirtualMedia(const QString& mountPoint)
{
    const QStringList arguments = {pathArgument(mountPoint)};
    ZUVO_LOG_INFO(QString("Unmounting virtual media using command [%1]")
                      .arg(QStringLiteral("umount ") + arguments.join(QLatin1Char(' '))));
    int status = runSystemCommand(QStringLiteral("umount"), arguments, true);
    ZUVO_LOG_INFO(QString("Unmount command returned %1").arg(status));
    if (status != 0)
        return false;
    if (QDir().rmdir(kMediaMountPoint))
        return true;
    ZUVO_LOG_INFO(QString("Removing path [%1] failed").arg(kMediaMountPoint));
    return false;
}

bool CGlobal::isSelfUpdateAvailable(const QString& packagePath)
{
    if (g_selfUpdateDecided)
        return g_selfUpdateAvailable;

    // zuvo-<version>-<build>.linux<anything>
    const QString name = lastPathComponent(packagePath);
    QString versionText;
    int start = name.indexOf(QLatin1String("zuvo-"));
    if (start >= 0) {
        start += 5;
        int end = name.indexOf(QLatin1String(".linux"), start);
        if (end >= 0)
            versionText = name.mid(start, end - start);
    }
    int packageBuild = versionText.section(QLatin1Char('-'), 1, 1).toInt();
    ZUVO_LOG_INFO(QString("Component version is %1 and available Build is %2")
                      .arg(versionText)
                      .arg(packageBuild));

    const QString command = QStringLiteral("rpm -q --qf '%{VERSION}\n%{RELEASE}\n' zuvo");
    QByteArray output;
    int installedBuild = 0;
    if (runShellCommand(command, output)) {
        const QStringList lines = QString::fromLocal8Bit(output).split(QLatin1Char('\n'));
        QString installedVersion = lines.value(0);
        if (lines.size() >= 2)
            installedBuild = lines[1].section(QLatin1Char('.'), 0, 0).trimmed().toInt();
        ZUVO_LOG_INFO(QString("Current Component version is %1 and current Build is %2")
                          .arg(installedVersion)
                          .arg(installedBuild));
    } else {
        ZUVO_LOG_ERROR(QString("Failed to run the command %1").arg(command));
    }

    if (packageBuild > 0 && installedBuild > 0 && !versionText.isEmpty()) {
        g_selfUpdateAvailable = packageBuild > installedBuild && isCurrentVersion(versionText);
        g_selfUpdateDecided = true;
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Could not detect the component build numbers"));
    }
    return g_selfUpdateAvailable;
}

void CGlobal::resetSelfUpdateCheck()
{
    g_selfUpdateDecided = false;
    g_selfUpdateAvailable = false;
}

bool CGlobal::isRpm412OrLater()
{
    QByteArray output;
    if (!runShellCommand(QStringLiteral("rpm -q --qf '%{VERSION}' rpm"), output))
        return false;
    const QStringList parts = QString::fromLocal8Bit(output).split(QLatin1Char('.'));
    if (parts.size() < 2)
        return false;
    int major = parts[0].toInt();
    int minor = parts[1].toInt();
    ZUVO_LOG_INFO(QString("rpm major version: %1.").arg(major));
    ZUVO_LOG_INFO(QString("rpm minor version: %1.").arg(minor));
    return major > 4 || (major == 4 && minor > 11);
}

int CGlobal::readKORMVersion(const QString& stagingDir, QStringList& versions)
{
    const QStringList files =
        QDir(stagingDir).entryList({QStringLiteral("*korm???_b*.txt")}, QDir::Files);
    ZUVO_LOG_INFO(QString("Staging directory: %1 and fileList is [%2]")
                      .arg(stagingDir, files.join(QStringLiteral("||"))));
    ZUVO_LOG_INFO(QString("Number of build files available are: %1 ").arg(files.size()));
    QStringList collected;
    for (const QString& file : files) {
        if (!file.contains(QLatin1Char('_'))) {
            ZUVO_LOG_ERROR(
                QString(
                    "The KORM build filename is not correctly formatted at stagingDirectory=[%1].")
                    .arg(stagingDir));
            continue;
        }
        // Case-sensitive: a marker named in capitals yields no build.
        const QStringList pieces =
            file.section(QLatin1Char('_'), 0, 0).split(QLatin1String("korm"));
        if (pieces.size() > 1)
            collected.append(pieces[1]);
    }
    versions = collected;
    int result = KORMPreviousVersion;
    for (const QString& v : collected) {
        ZUVO_LOG_INFO(QString("Version value is: %1 ").arg(v));
        if (v.toInt() >= kKormDebrandedFromBuild) {
            result = KORMDebrandedVersion;
            break;
        }
    }
    ZUVO_LOG_INFO(QString("RetCode from readKORMVersion is: %1 ").arg(result));
    return result;
}

bool CGlobal::getFreeDiskSpace(const QString& path, quint64& freeBytes)
{
    // df itself, not a shell pipeline: the path is one argument that nothing interprets.
    const QStringList arguments = {QStringLiteral("-P"), pathArgument(path)};
    QByteArray output;
    QByteArray error;
    int exitCode = -1;
    bool ran = runProcessWithExitCode(QString(), QStringLiteral("df"), arguments, output, error,
                                      exitCode, kToolLimitMs);
    // Second line, fourth field: the free 1024-byte blocks of the file system holding path.
    const QStringList lines = QString::fromLocal8Bit(output).split(QLatin1Char('\n'));
    const QStringList fields = lines.value(1).simplified().split(QLatin1Char(' '));
    if (!ran || exitCode != 0 || fields.size() < 4) {
        ZUVO_LOG_ERROR(QString("The command %1 failed with return code (%2)")
                           .arg(QStringLiteral("df ") + arguments.join(QLatin1Char(' ')))
                           .arg(ran ? exitCode : -1));
        return false;
    }
    quint64 bytes = fields[3].toULongLong() * kDfBlockBytes;
    freeBytes = bytes;
    ZUVO_LOG_INFO(QString("space available in bytes  is %1").arg(bytes));
    return true;
}

int CGlobal::readConsoleChar()
{
    RawConsole raw;
    return std::getc(stdin);
}

QString CGlobal::readConsoleLine(const QString& prompt, bool echo)
{
    printToConsole(prompt, true);
    std::fflush(stdout);
    // Echo and line editing stay off for the whole line, not only while each character is
    // read: a key that arrives between two reads would otherwise be echoed by the terminal.
    QByteArray bytes;
    {
        RawConsole raw;
        while (bytes.size() < kConsoleLineLimit) {
            int c = std::getc(stdin);
            // End of input (standard input closed, or not a terminal and used up) ends the line.
            if (c == EOF || c == '\n')
                break;
            if (c == kDelete) {
                if (!bytes.isEmpty()) {
                    bytes.chop(1);
                    if (echo)
                        std::fputs("\b \b", stdout);
                }
            } else {
                bytes.append(char(c));
                if (echo)
                    std::putchar(c);
            }
            if (echo)
                std::fflush(stdout);
        }
    }
    std::putchar('\n');
    std::fflush(stdout);
    const QString line = QString::fromUtf8(bytes.constData());
    // The line may be a password: no copy of it is left behind here.
    bytes.fill('\0');
    return line;
}

QString CGlobal::readPassword(const QString& prompt)
{
    return readConsoleLine(prompt.isEmpty() ? QStringLiteral("Password: ") : prompt, false)
        .trimmed();
}

bool CGlobal::stripMarkers(QString& text, const QString& startMarker, const QString& endMarker)
{
    int start = startMarker.isEmpty() ? -1 : text.indexOf(startMarker);
    int end = endMarker.isEmpty() ? -1 : text.lastIndexOf(endMarker);
    // Both positions are taken first; the later one goes first so the other stays valid.
    if (start >= 0 && end >= 0 && end < start) {
        text.remove(start, startMarker.size());
        text.remove(end, endMarker.size());
    } else {
        if (end >= 0)
            text.remove(end, endMarker.size());
        if (start >= 0)
            text.remove(start, startMarker.size());
    }
    text = text.trimmed();
    return !text.isEmpty();
}

QString CGlobal::stripMarkersCopy(QString text, const QString& startMarker,
                                  const QString& endMarker)
{
    stripMarkers(text, startMarker, endMarker);
    return text;
}

void CGlobal::logHexDump(const unsigned char* buffer, int length)
{
    QString text;
    for (int i = 0; buffer && i < length; ++i)
        text += QString::number(buffer[i], 16) + QLatin1Char(' ');
    ZUVO_LOG_INFO(text);
}

// Version check of the start-up group, kept beside the self-update check that needs it.
bool CGlobal::isCurrentVersion(const QString& version)
{
    const QStringList sections = version.split(QLatin1Char('.'));
    int major = sections.value(0).toInt();
    int minor = sections.value(1).toInt();
    int sub = sections.value(2).section(QLatin1Char('-'), 0, 0).toInt();
    return major == 4 && minor == 6 && sub == 0;
}
