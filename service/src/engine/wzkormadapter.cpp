/*
 * Sets up the adapter for one of the two tool layouts, translates the tool's exit and node codes,
 * filters what a verify run still wants installed, and clears database work files. The layout flag
 * given to the constructor decides the required files and the executable's name; the static path
 * helpers take the same flag as an argument, so callers must pass a matching one. Clearing work
 * files opens the start directory once, checks that descriptor and then walks down relative to
 * open descriptors instead of by path. Log gathering and the build check are handed on to
 * CKORMLogGather.
 */
#include "wzkormadapter.h"

#include "global.h"
#include "kormloggather.h"
#include "logger.h"
#include "wzkormmetadatabridge.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString kDatabaseDirectory = QStringLiteral("/tmp/WZKORM/");

// A directory the agent may walk as root in a world-writable tree: a real directory (not a
// link) owned by root.
bool isTrustedDirectory(int fd)
{
    // Asks the open descriptor and not the path, so the answer holds for the very directory that
    // is walked afterwards, even if the path is renamed meanwhile.
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

// Matches by ending and with case, so "a.pdb-wal" is a work file while the database "a.pdb" itself
// is left alone.
bool matchesWorkFile(const QString& name)
{
    return name.endsWith(QLatin1String(".pdb-wal")) || name.endsWith(QLatin1String(".pdb-shm"));
}

// Walks the directory open at fd: work files first, then every sub-directory, never through a
// link. Each removal's or walk's outcome replaces the result.
bool removeWorkFilesAt(int fd, int depth)
{
    // Stays false when there is nothing to remove, so false does not by itself mean that a removal
    // failed.
    bool result = false;
    // On success the stream takes over fd and closedir closes it. On failure fd still belongs to
    // this function, hence the explicit close.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    // Names are collected before anything is unlinked, because readdir need not give a consistent
    // listing while entries are being removed.
    QStringList files;
    QStringList subdirs;
    while (struct dirent* e = readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        struct stat st;
        // Without following links, a link shows up as a link: it is neither a regular file nor a
        // directory and drops out of both lists. An entry that vanished since readdir is skipped.
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && matchesWorkFile(name))
            files << name;
        else if (S_ISDIR(st.st_mode))
            subdirs << name;
    }
    // Directory order is arbitrary. Sorting fixes the order of the steps, and with it which step
    // decides the result.
    files.sort();
    subdirs.sort();
    for (const QString& name : files)
        result = unlinkat(dirfd(dir), QFile::encodeName(name).constData(), 0) == 0;
    // The depth bound keeps a pathological tree from exhausting descriptors.
    for (const QString& name : subdirs) {
        // The start directory has depth 0, so directories down to depth 64 are walked. Each level
        // keeps its descriptor open during the recursion, which makes at most 65 at once.
        if (depth >= 64) {
            result = false;
            continue;
        }
        // Links are refused here again, since the entry may have been replaced after it was
        // listed.
        const int sub = openat(dirfd(dir), QFile::encodeName(name).constData(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The call takes over sub and closes it on each of its paths, so nothing is closed here.
        result = sub >= 0 && removeWorkFilesAt(sub, depth + 1);
    }
    closedir(dir);
    return result;
}

} // namespace

// metadata is kept as a plain pointer and not deleted here, so the caller keeps it alive as long
// as the adapter. Only the other constructor gives the adapter a metadata object of its own.
CWZKORMAdapter::CWZKORMAdapter(const QString& updateManagerDir, const QString& sourceDir,
                               CWZKORMMetadata* metadata, bool offlineMode, bool newToolLayout)
    : m_sourceDir(sourceDir), m_updateManagerDir(updateManagerDir), m_metadata(metadata),
      m_offlineMode(offlineMode), m_newToolLayout(newToolLayout)
{
    if (m_newToolLayout)
        m_requiredFiles =
            QStringList{"wzoncfg",       "korm_bin_x64", "libwzoncfg64.so",  "korm_service_x64",
                        "gatherlogs.sh", "vexarest",     "vexarest_nexo.so", "redfish.conf"};
    else
        m_requiredFiles = QStringList{"wzoncfg", "wzkorm_bin_x64", "libwzoncfg64.so",
                                      "wzkorm_service_x64", "gatherlogs.sh"};
}

CWZKORMAdapter::CWZKORMAdapter(const QString& updateManagerDir, const QString& sourceDir,
                               MetadataInterface& metadata, bool offlineMode, bool newToolLayout)
    : CWZKORMAdapter(updateManagerDir, sourceDir, static_cast<CWZKORMMetadata*>(nullptr),
                     offlineMode, newToolLayout)
{
    // The delegated constructor has left m_metadata null. From here it points into
    // m_ownedMetadata, which frees the bridge, so m_metadata itself must never be deleted.
    m_ownedMetadata.reset(new CWZKORMMetadataBridge(metadata));
    m_metadata = m_ownedMetadata.get();
}

CWZKORMAdapter::~CWZKORMAdapter()
{
    // Taken by reference, as a copy would detach on writing and leave the text in the list as it
    // was.
    for (QString& s : m_secrets)
        s.fill(QLatin1Char('0'));
}

QString CWZKORMAdapter::toolDirectory() const
{
    // A relative update manager directory is resolved against the process's current directory at
    // each call.
    return QDir(m_updateManagerDir + QStringLiteral("/x64")).absolutePath();
}

QString CWZKORMAdapter::executablePath() const
{
    return toolDirectory() + QLatin1Char('/') +
           (m_newToolLayout ? QStringLiteral("korm_bin_x64") : QStringLiteral("wzkorm_bin_x64"));
}

QString CWZKORMAdapter::traceTime() const
{
    // The trace time is never set, so the text is empty; kept for the log lines' shape.
    return m_traceTime.toString(QStringLiteral("H:m:s"));
}

void CWZKORMAdapter::trace(const char* operation) const
{
    ZUVO_LOG_INFO(
        QStringLiteral("In CWZKORMAdapter::%1():%2\n").arg(QLatin1String(operation), traceTime()));
}

// Translates the tool's exit code into a RunResult. A process exit status has eight bits, so a
// negative code arrives as 256 plus its value: -3 comes back as 253, and both forms lead to
// RunComponentFailed. Codes outside the table, such as 2, are RunFailed.
int CWZKORMAdapter::validateCommandResponse(int exitCode)
{
    trace("validateCommandResponse");
    switch (exitCode) {
    case 0:
        return RunSuccess;
    case 1:
        return RunSuccessRebootRequired;
    case 3:
        return RunUpToDate;
    case -1:
    case 255:
        return RunGeneralFailure;
    case -2:
    case 254:
        return RunBadParameter;
    case -3:
    case 253:
        return RunComponentFailed;
    default:
        return RunFailed;
    }
}

// Expects a RunResult, not an exit code, and the two overlap: exit code 3 means up to date, but
// the RunResult 3 means success with a reboot.
bool CWZKORMAdapter::isCompletedRun(int result)
{
    return result == RunSuccess || result == RunSuccessRebootRequired || result == RunUpToDate;
}

// Takes the raw code of a node, not a RunResult. It also knows -4 (252), which
// validateCommandResponse counts among the general RunFailed cases.
QString CWZKORMAdapter::convertToKVRNodeStatus(int nodeCode)
{
    trace("convertToKVRNodeStatus");
    switch (nodeCode) {
    case 0:
        return QStringLiteral("Success");
    case 1:
        return QStringLiteral("SuccessRebootRequired");
    case 3:
        return QStringLiteral("UptoDate");
    case -1:
    case 255:
        return QStringLiteral("GeneralFailure");
    case -2:
    case 254:
        return QStringLiteral("BadParameter");
    case -3:
    case 253:
        return QStringLiteral("FailedToRunComponent");
    case -4:
    case 252:
        return QStringLiteral("CommandFailed");
    default:
        return QStringLiteral("Unknown");
    }
}

const QStringList& CWZKORMAdapter::sataDriverPackages()
{
    // The project's own names for the maker's twelve SATA storage-driver packages.
    static const QStringList names = {
        "kelvane-sata-ahci-esx7-1.0.0.zip",    "kelvane-sata-ahci-esx8-1.0.0.zip",
        "kelvane-sata-raid-esx7-1.0.0.zip",    "kelvane-sata-raid-esx8-1.0.0.zip",
        "kelvane-sata-ahci-esx7-1.1.0.zip",    "kelvane-sata-ahci-esx8-1.1.0.zip",
        "kelvane-sata-raid-esx7-1.1.0.zip",    "kelvane-sata-raid-esx8-1.1.0.zip",
        "kelvane-sata-swraid-esx7-2.0.0.zip",  "kelvane-sata-swraid-esx8-2.0.0.zip",
        "kelvane-sata-chipset-esx7-3.0.0.zip", "kelvane-sata-chipset-esx8-3.0.0.zip",
    };
    return names;
}

// Works on m_needsInstall and reports through needsInstallEmpty and m_needsInstallNames; the
// return value is 1 in every case. With one listed SATA package as the sole entry the flag becomes
// true. With that package and "a.zip", the flag is untouched and "a.zip" is added to the names.
int CWZKORMAdapter::filterVerifyComponents(bool& needsInstallEmpty)
{
    const QStringList& sata = sataDriverPackages();
    for (const HSharedPtr& record : m_needsInstall) {
        bool ok = false;
        const QString name = record->getString(QStringLiteral("filename"), ok);
        if (m_needsInstall.size() == 1 && sata.contains(name)) {
            ZUVO_LOG_INFO(QStringLiteral("SATA drivers are present "));
            // The flag is only ever raised here, so the caller has to set it to false beforehand.
            needsInstallEmpty = true;
        } else if (m_needsInstall.size() > 1 && !sata.contains(name)) {
            // Names are appended and not cleared first, so a second call on the same object would
            // list them twice.
            m_needsInstallNames << name;
            ZUVO_LOG_INFO(QStringLiteral("names of needs_install field components %1").arg(name));
        }
    }
    return 1;
}

QString CWZKORMAdapter::getLogDirectory(bool newToolLayout)
{
    return newToolLayout ? QStringLiteral("/var/log/korm/localhost")
                         : QStringLiteral("/var/wz/log/localhost");
}

QString CWZKORMAdapter::getInstallDetailsPath(bool newToolLayout)
{
    return QDir(getLogDirectory(newToolLayout)).absolutePath() + QLatin1Char('/') +
           (newToolLayout ? QStringLiteral("KORM_InstallDetails.xml")
                          : QStringLiteral("WZKORM_InstallDetails.xml"));
}

int CWZKORMAdapter::removeInstallDetailsFile(bool newToolLayout)
{
    // Turns the helper's true into 0 and its false into 1, as the result here is an error code.
    return CGlobal::deleteFile(getInstallDetailsPath(newToolLayout)) ? 0 : 1;
}

bool CWZKORMAdapter::getDatabaseDirectory(QString& directory)
{
    // The text ends with "/", which removeDatabaseWorkFiles strips before it opens the directory.
    directory = kDatabaseDirectory;
    return true;
}

bool CWZKORMAdapter::removeDatabaseWorkFiles(const QString& directory)
{
    // A trailing "/" would make open resolve a link named by the last component.
    QString path = directory;
    // "/tmp/WZKORM/" becomes "/tmp/WZKORM". The size test keeps "/" itself from being cut to an
    // empty path.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Both codes can mean a link or something that is not a directory, which is worth a
        // warning. Other failures, such as a directory that does not exist, return false silently.
        if (errno == ELOOP || errno == ENOTDIR)
            ZUVO_LOG_WARN(
                QStringLiteral("%1 is not a directory owned by root; its work files are left")
                    .arg(directory));
        return false;
    }
    if (!isTrustedDirectory(fd)) {
        ZUVO_LOG_WARN(QStringLiteral("%1 is not a directory owned by root; its work files are left")
                          .arg(directory));
        ::close(fd);
        return false;
    }
    // Ownership of fd passes to the walk, which closes it in every case; closing it here as well
    // could hit a descriptor opened since.
    return removeWorkFilesAt(fd, 0);
}

bool CWZKORMAdapter::isWZKORMBuild800OrLater(const QString& directory)
{
    return CKORMLogGather::isBuild800OrLater(directory);
}

// The four flags are passed on by position, and swapped ones would still compile, so their order
// must be kept in step with CKORMLogGather. archivePath is an output that goes straight through to
// the caller's variable.
bool CWZKORMAdapter::gatherlogs(const QString& prefix, bool preferToolScript, bool moveToLogs,
                                const QString& updateManagerDir, QString& archivePath,
                                bool agentLogs, bool passDebugLogDir)
{
    return CKORMLogGather::gatherlogs(prefix, preferToolScript, moveToLogs, updateManagerDir,
                                      archivePath, agentLogs, passDebugLogDir);
}
