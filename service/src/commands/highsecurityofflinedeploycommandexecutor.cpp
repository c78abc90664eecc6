/*
 * Finds installset.json on a mounted medium, reads from it which packages are meant for this
 * agent, and copies those from the boot medium into the staging directory. execute() runs the
 * steps in a fixed order, and a failure in any step up to and including the copy ends the run.
 * readInstallSet() has no result of its own: an empty list is how execute() learns that nothing
 * usable was read. After the copy the entries are taken in file order, and each one whose file
 * arrived is logged with its parameters and followed by its waiting time.
 */
#include "highsecurityofflinedeploycommandexecutor.h"

#include "clock.h"
#include "global.h"
#include "hintent.h"
#include "isomounter.h"
#include "logger.h"
#include "metadatainterface.h"

#include <QDir>
#include <QFileInfo>

#include <exception>

namespace
{
const QString kBoot = QStringLiteral("/mnt/boot");

bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The names are the copy's name filters and are joined to the staging directory: a folder, a
// parent step or a wildcard would reach other files.
bool isPlainFileName(const QString& name)
{
    // Example: "fw-1.2.bin" passes, while "sub/fw.bin" and "fw*.bin" are refused. The loop below
    // also refuses control characters, among them line feed, tab and NUL.
    static const QString kSpecial = QStringLiteral("/\\*?[]");
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name)
        if (kSpecial.contains(c) || c.unicode() < 0x20)
            return false;
    return true;
}

} // namespace

const QString CHighSecurityOfflineDeployCommandExecutor::kInstallSetFile =
    QStringLiteral("installset.json");
const QString CHighSecurityOfflineDeployCommandExecutor::kStagingDirectory =
    QStringLiteral("/var/tmp/zuvo/stagingdirectory");

CHighSecurityOfflineDeployCommandExecutor::CHighSecurityOfflineDeployCommandExecutor(
    bool serviceMode, bool quiet, MetadataInterface* metadata, bool offlineMode)
    : CCommandExecutor(serviceMode, quiet, metadata), m_offlineMode(offlineMode)
{
}

CHighSecurityOfflineDeployCommandExecutor::~CHighSecurityOfflineDeployCommandExecutor() = default;

bool CHighSecurityOfflineDeployCommandExecutor::isCommandAllowed()
{
    if (!m_offlineMode)
        ZUVO_LOG_INFO(
            QStringLiteral("This command is not supported; it is supported only in offline mode"));
    return m_offlineMode;
}

QString CHighSecurityOfflineDeployCommandExecutor::packageDirectory()
{
    const QString packages = kBoot + QStringLiteral("/packages");
    // The first folder wins whenever it exists as a directory. The second is returned without a
    // check, so callers cannot take the result as proof that the folder is there.
    return QFileInfo(packages).isDir() ? packages : kBoot + QStringLiteral("/wz/swpackages");
}

int CHighSecurityOfflineDeployCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    QString mountPath;
    // Two different outcomes: false means the mount points could not be examined, true with an
    // empty path means that none of them holds the install set.
    if (!CIsoMounter::listUsbMountPoints(mountPath, {kInstallSetFile})) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to detect floppy mount location"));
        return 1;
    }
    if (mountPath.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Could not find the %1 file in all available mount paths")
                           .arg(kInstallSetFile));
        return 1;
    }
    ZUVO_LOG(CLogger::Info, QStringLiteral("Floppy mounted at %1").arg(mountPath), 7);

    const QString path = QDir(mountPath).filePath(kInstallSetFile);
    QList<CInstallSetEntry> entries;
    readInstallSet(path, entries);
    if (entries.isEmpty()) {
        // The file is read a second time only to tell the two causes apart: readable text means
        // that it held no usable entry or did not parse, otherwise the file itself could not be
        // read.
        QString text;
        if (CGlobal::readTextFile(text, path))
            ZUVO_LOG_ERROR(QStringLiteral("No component found in installset.json or error while "
                                          "parsing file; file content: %1")
                               .arg(text));
        else
            ZUVO_LOG_ERROR(QStringLiteral("Could not read the file %1").arg(path));
        return 1;
    }

    // These names become the filters of the copy, so files in the package folder that the install
    // set does not mention are not asked for.
    QStringList names;
    for (const CInstallSetEntry& e : entries)
        names << e.fileName;
    // Under /var/tmp another user may have made the path first.
    if (!m_metadata || !m_metadata->prepareStagingDirectory(kStagingDirectory))
        return 1;
    if (!CGlobal::copyDirectory(packageDirectory(), kStagingDirectory, names, false, false, false,
                                {}, kCopyLimitMs)) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to copy folder"));
        return 1;
    }

    for (const CInstallSetEntry& e : entries) {
        // A missing file costs only its own entry: its waiting time is skipped with it, and the
        // entries after it are still handled.
        if (!QFileInfo::exists(QDir(kStagingDirectory).filePath(e.fileName))) {
            ZUVO_LOG_ERROR(QStringLiteral("Component %1 do not exist in the staging directory")
                               .arg(e.fileName));
            continue;
        }
        deployComponent(kStagingDirectory, e.fileName,
                        e.executionParameters.split(QLatin1Char(' ')));
        // The limit keeps the conversion to milliseconds inside an int. INT_MAX / 1000 is 2147483,
        // and 2147483 seconds still fit as 2147483000; one second more would overflow, so it
        // becomes INT_MAX, about 24.8 days. Zero and negative times mean no wait.
        if (e.waitTimeSeconds > 0)
            CClock::sleepWithEventsMs(
                e.waitTimeSeconds > INT_MAX / 1000 ? INT_MAX : e.waitTimeSeconds * 1000);
    }
    return 1;
}

// Appends to entries without clearing it, so the caller passes an empty list. Unreadable text, a
// parse error or a missing Sequence leaves it unchanged, while an unsuitable item is skipped and
// the rest are kept.
void CHighSecurityOfflineDeployCommandExecutor::readInstallSet(const QString& path,
                                                               QList<CInstallSetEntry>& entries)
{
    QString text;
    if (!CGlobal::readTextFile(text, path))
        return;
    HSharedPtr root;
    try {
        root = CHIntent::fromJson(text);
    } catch (const std::exception&) {
        // The reader refuses a number inside an array: an install set it cannot parse.
        return;
    }
    if (!root)
        return;
    bool ok = false;
    const HIntentList sequence = root->getHIntentList(QStringLiteral("Sequence"), ok);
    if (!ok)
        return;
    for (const HSharedPtr& item : sequence) {
        if (!item)
            continue;
        bool hasCommand = false;
        bool hasBy = false;
        const QStringList by = item->getStringList(QStringLiteral("UpdatableBy"), hasBy);
        const QString command = item->getString(QStringLiteral("Command"), hasCommand);
        // UpdatableBy must name exactly one updater, so an item listing RuntimeAgent together with
        // another is skipped. The size test has to stand before first(), which needs a list that
        // is not empty.
        if (!hasCommand || by.size() != 1 || !same(by.first(), "RuntimeAgent") ||
            !same(command, "ApplyUpdate"))
            continue;
        bool hasFile = false;
        bool hasParameters = false;
        CInstallSetEntry entry;
        entry.fileName = item->getString(QStringLiteral("Filename"), hasFile);
        entry.executionParameters =
            item->getString(QStringLiteral("ExecutionParameters"), hasParameters);
        if (!hasFile || !hasParameters)
            continue;
        // Checked here so that a bad name gets neither into the copy's filters nor into a path
        // under the staging directory.
        if (!isPlainFileName(entry.fileName)) {
            ZUVO_LOG_ERROR(QStringLiteral("Component %1 is not a plain file name; skipped")
                               .arg(entry.fileName));
            continue;
        }
        bool hasWait = false;
        const QString wait = item->getString(QStringLiteral("WaitTimeSeconds"), hasWait);
        bool number = false;
        // The wait may be given as text: " 30 " yields 30, and text that is not a number leaves
        // number false, which ends as 0 below.
        int seconds = hasWait ? wait.trimmed().toInt(&number, 10) : 0;
        if (!hasWait) {
            // A JSON number rather than a text.
            const qlonglong value = item->getLongLong(QStringLiteral("WaitTimeSeconds"), hasWait);
            // The range is tested on the 64-bit value, before it is narrowed. For 5000000000 the
            // cast on the next line yields a meaningless int, but number is false by then and the
            // entry gets 0.
            number = hasWait && value >= INT_MIN && value <= INT_MAX;
            seconds = int(value);
        }
        entry.waitTimeSeconds = number ? seconds : 0;
        entries << entry;
    }
}

void CHighSecurityOfflineDeployCommandExecutor::deployComponent(const QString& stagingDir,
                                                                const QString& fileName,
                                                                const QStringList& parameters)
{
    Q_UNUSED(stagingDir);
    ZUVO_LOG(CLogger::Info,
             QStringLiteral("Deploying component (%1) with parameters (%2)")
                 .arg(fileName, parameters.join(QLatin1Char(' '))),
             7);
}
