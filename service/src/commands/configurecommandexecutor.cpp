// CConfigureCommandExecutor: the preconditions, the order of the tasks and the staging run.
#include "configurecommandexecutor.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "isomounter.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"

#include <QDir>
#include <QFileInfo>

namespace
{
// The insertion check, the mount and the eject all pass this name, so they act on the same virtual
// drive.
const QString kFloppy = QStringLiteral("Floppy");
// Handed to each mount point search; an empty path afterwards is taken to mean that no mounted
// medium holds these files.
const QStringList kMarkers{QStringLiteral("biosActuatorZIP.sig"),
                           QStringLiteral("localStorageActuatorZIP.sig")};
const QString kStagingFailed = QStringLiteral(
    "Staging for configuration operation failed. The discovered floppy path is incorrect");

QString text(const HSharedPtr& record, const QString& name)
{
    bool ok = false;
    return record ? record->getString(name, ok) : QString();
}

// Null in gives null out, so calls can be nested: a task without Properties yields a null
// BaselineSettings instead of a crash.
HSharedPtr child(const HSharedPtr& record, const QString& name)
{
    bool ok = false;
    return record ? record->getHIntent(name, ok) : HSharedPtr();
}
} // namespace

CConfigureCommandExecutor::CConfigureCommandExecutor(
    bool serviceMode, bool quiet, const QList<HSharedPtr>& parameters, MetadataInterface* metadata,
    CKVRInterface* kvrInterface, CKVRAdapter* adapter, bool tarponMode, bool serverSettings)
    : CCommandExecutor(serviceMode, quiet, metadata), m_kvrInterface(kvrInterface),
      m_adapter(adapter), m_tarponMode(tarponMode), m_serverSettings(serverSettings),
      m_parameters(parameters)
{
}

CConfigureCommandExecutor::~CConfigureCommandExecutor() = default;

void CConfigureCommandExecutor::setChildLimits(int gpgMs, int pythonMs)
{
    m_gpgLimitMs = gpgMs;
    m_pythonLimitMs = pythonMs;
}

QString CConfigureCommandExecutor::signatureDirectory()
{
    return QStringLiteral("/opt/zuvo/signature_files/");
}

QString CConfigureCommandExecutor::workDirectory()
{
    return ZUVO_TEMP_DIR + QLatin1Char('/') + STAGING_DIRECTORY_NAME +
           QStringLiteral("/configure/");
}

QString CConfigureCommandExecutor::childLogFile(const QString& type)
{
    return ZUVO_TEMP_DIR + QStringLiteral("/configure_") + type + QStringLiteral(".log");
}

QString CConfigureCommandExecutor::taskPageName() const
{
    return m_serverSettings ? NS_VZ_TASK_SETTINGS : NS_TASK_SETTINGS;
}

// Reads the page anew at each call. The etag is dropped because nothing is written back here.
HIntentList CConfigureCommandExecutor::readTaskList()
{
    QString etag;
    return m_kvrInterface->getHIntentList(taskPageName(), QStringLiteral("TaskSettings"), etag);
}

// Besides deciding, this sets the flags that execute() works from, so it has to run first. The
// flags are only switched on here, never off.
bool CConfigureCommandExecutor::isCommandAllowed()
{
    if (!m_tarponMode) {
        printMessage(
            QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue"));
        return false;
    }
    for (const HSharedPtr& p : m_parameters) {
        // Substrings are enough, so a value of "bios,localstorage" sets both flags. STAGE is
        // looked for in the parameter's name, the other two in its value.
        const QString value = text(p, QStringLiteral("parameter_value"));
        const QString name = text(p, QStringLiteral("parameter_name"));
        if (value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive))
            m_localStorage = true;
        if (value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive))
            m_bios = true;
        if (name.contains(QLatin1String("STAGE"), Qt::CaseInsensitive))
            m_stage = true;
    }
    if (m_bios || m_localStorage || m_stage)
        return true;
    ZUVO_LOG_INFO(
        QStringLiteral("None of the flags are set. Configure operation will not do anything."));
    return false;
}

int CConfigureCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // Staging takes precedence: with STAGE given, BIOS and LOCALSTORAGE tasks are not processed in
    // this run.
    if (m_stage)
        return stage();

    // Kept in the member because processTask() is given only a position; the list must not change
    // until the loop below has ended.
    m_tasks = readTaskList();
    // Order -> (type, position); a repeated Order keeps the later task.
    QMap<qint32, QPair<QString, int>> tasksToProcess;
    for (int i = 0; i < m_tasks.size(); ++i) {
        const HSharedPtr baseline = child(child(m_tasks.at(i), QStringLiteral("Properties")),
                                          QStringLiteral("BaselineSettings"));
        if (!baseline)
            continue;
        bool typeOk = false;
        bool orderOk = false;
        const QString type = baseline->getString(QStringLiteral("Type"), typeOk);
        // The map sorts by this number, so the tasks run in ascending Order whatever their place
        // on the page. BIOS at position 0 with Order 2 and STORAGE at position 1 with Order 1 run
        // as STORAGE, then BIOS.
        const qint32 order = qint32(baseline->getLongLong(QStringLiteral("Order"), orderOk));
        if (!typeOk || !orderOk)
            continue;
        tasksToProcess.insert(order, qMakePair(type, i));
        ZUVO_LOG_INFO(QStringLiteral("Inserted into tasksToProcess %1, %2").arg(type).arg(i));
    }
    // No task with both a Type and an Order is a failure, unlike tasks that are present but not
    // selected, which end in 0.
    if (tasksToProcess.isEmpty())
        return 1;
    for (auto it = tasksToProcess.cbegin(); it != tasksToProcess.cend(); ++it) {
        const QString& type = it.value().first;
        // The page calls the type STORAGE, while the flag comes from the word LOCALSTORAGE on the
        // command line.
        const bool selected =
            (type.compare(QLatin1String("BIOS"), Qt::CaseInsensitive) == 0 && m_bios) ||
            (type.compare(QLatin1String("STORAGE"), Qt::CaseInsensitive) == 0 && m_localStorage);
        // A task that was not asked for counts as done. The first failing one ends the run with
        // its own code, and the later ones are not started.
        const int r = selected ? processTask(it.value().second) : 0;
        if (r != 0)
            return r;
    }
    return 0;
}

// --- staging run ---

int CConfigureCommandExecutor::stage()
{
    QString floppyPath;
    // Two answers come back: the path of a medium with the marker files, and whether there are USB
    // mounts at all. True with an empty path means something else occupies the mount.
    const bool usbMounts = CIsoMounter::listUsbMountPoints(floppyPath, kMarkers);
    // Whatever happens after an insertion of this run, the floppy is ejected again.
    const auto finish = [this](int result) {
        // A floppy that was already there when the run began is left in place. After an insertion,
        // a failed eject turns even a successful copy into 1.
        if (!m_floppyInserted)
            return result;
        if (dismountFloppy() == 0) {
            ZUVO_LOG_INFO(QStringLiteral("Floppy dismounted successfully"));
            return result;
        }
        ZUVO_LOG_INFO(QStringLiteral("Dismounting the Floppy failed."));
        return 1;
    };

    // Only entered when no suitable medium is mounted; otherwise the path found above is used
    // directly and nothing is inserted.
    if (floppyPath.isEmpty()) {
        if (usbMounts) {
            ZUVO_LOG_INFO(QStringLiteral("Required files are not available at mounted location."));
            QString etag;
            // Only 1 means inserted. Any other answer skips the eject and goes straight on to the
            // mount.
            if (m_adapter->isVirtualMediaInserted(kFloppy, etag) == 1) {
                ZUVO_LOG_INFO(QStringLiteral("ZUVO will dismount the existing image."));
                if (dismountFloppy() != 0) {
                    ZUVO_LOG_ERROR(QStringLiteral("Dismounting the existing path failed. Cannot "
                                                  "continue with configure."));
                    ZUVO_LOG_ERROR(kStagingFailed);
                    // Leaves without finish(): the eject has just failed, and this run has not
                    // inserted anything yet.
                    return 1;
                }
                CClock::sleepMs(kAfterEjectWaitMs);
                ZUVO_LOG_INFO(QStringLiteral("Floppy dismounted successfully"));
            } else {
                ZUVO_LOG_INFO(QStringLiteral(
                    "Vexa Virtual Media USB/Floppy is not mounted, dismount not required."));
            }
        }
        ZUVO_LOG_INFO(
            QStringLiteral("ZUVO will mount the correct image available in TaskSettings."));
        // An empty path can also follow a successful insertion of an image without the marker
        // files, so the error leaves through finish(), which ejects it.
        floppyPath = mountAndFindFloppyPath();
        if (floppyPath.isEmpty()) {
            ZUVO_LOG_ERROR(kStagingFailed);
            return finish(1);
        }
    }
    ZUVO_LOG_INFO(QStringLiteral("Floppy location = %1").arg(floppyPath));

    if (!CGlobal::makePath(QDir::root(), signatureDirectory())) {
        ZUVO_LOG_ERROR(QStringLiteral(
            "The creation of the signature folder failed. Cannot continue with configure."));
        return finish(1);
    }
    int result = 0;
    if (copySignatureFiles(floppyPath)) {
        ZUVO_LOG_INFO(QStringLiteral("The contents of the floppy image have been copied from %1 to "
                                     "/opt/zuvo/signature_files")
                          .arg(floppyPath));
    } else {
        ZUVO_LOG_ERROR(QStringLiteral("The copy of signature files from [%1] failed. Signature "
                                      "verification will fail during configure.")
                           .arg(floppyPath));
        // Recorded instead of returned, so that success and failure share the one exit that ejects
        // the floppy.
        result = 1;
    }
    return finish(result);
}

// The first task with a non-empty SourceUri decides, whatever its Type or Order.
QString CConfigureCommandExecutor::getFloppyImageUri()
{
    for (const HSharedPtr& task : readTaskList()) {
        const QString uri = text(
            child(child(task, QStringLiteral("Properties")), QStringLiteral("BaselineSettings")),
            QStringLiteral("SourceUri"));
        if (uri.isEmpty())
            continue;
        // Masking changes its argument in place, so it works on a copy: the log gets the masked
        // text, and the caller gets the full URI needed for the mount.
        QString masked = uri;
        CGlobal::maskUriCredentials(masked);
        ZUVO_LOG_INFO(QStringLiteral("Floppy URI found = [%1]").arg(masked));
        return uri;
    }
    ZUVO_LOG_ERROR(QStringLiteral("Floppy URI not found in TaskSettings."));
    return QString();
}

int CConfigureCommandExecutor::mountFloppyImage()
{
    const QString uri = getFloppyImageUri();
    if (uri.isEmpty())
        return 1;
    const bool web = uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                     uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    // The URI has to end in .img in either letter case, so one with a query such as ".img?x=1" is
    // turned down. The result is 1 without an attempt or a log line from here.
    if (!web || !uri.endsWith(QLatin1String(".img"), Qt::CaseInsensitive))
        return 1;
    QString masked = uri;
    CGlobal::maskUriCredentials(masked);

    CIsoMounter mounter(m_adapter);
    int result = 1;
    // Every failure is retried, a busy drive included. The wait falls only between attempts, so
    // three attempts would mean two waits.
    for (int n = 1; n <= kMountAttempts; ++n) {
        ZUVO_LOG_INFO(QStringLiteral("Floppy URI [%1] mount attempt %2 retry count %3\n")
                          .arg(masked)
                          .arg(n)
                          .arg(kMountAttempts));
        QStringList paths;
        result = mounter.mount(uri, paths, kFloppy);
        if (result == 0) {
            ZUVO_LOG_INFO(QStringLiteral("Successfully mounted the floppy drive."));
            // Set only after a successful mount; this is what makes finish() in stage() eject the
            // floppy.
            m_floppyInserted = true;
            return 0;
        }
        if (result == CIsoMounter::kBusy)
            ZUVO_LOG_INFO(QStringLiteral("Vexa Virtual Media is busy."));
        if (n < kMountAttempts) {
            ZUVO_LOG_INFO(
                QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry "
                               "%2 out of total %3 retries.")
                    .arg(kMountRetryWaitMs / 1000)
                    .arg(n + 1)
                    .arg(kMountAttempts));
            CClock::sleepMs(kMountRetryWaitMs);
        }
    }
    // The code of the last attempt; mountAndFindFloppyPath() only tests whether it is 0.
    return result;
}

QString CConfigureCommandExecutor::mountAndFindFloppyPath()
{
    QString path;
    // The mount points are searched again because the medium appears only after the insertion. A
    // failed mount and an image without the markers both give an empty path.
    if (mountFloppyImage() == 0)
        CIsoMounter::listUsbMountPoints(path, kMarkers);
    return path;
}

// Used for an image found in the drive as well as for this run's own. The flag is cleared only on
// success, so it still tells of an insertion when the eject fails.
int CConfigureCommandExecutor::dismountFloppy()
{
    CIsoMounter mounter(m_adapter);
    const int result = mounter.dismount(kFloppy);
    if (result == 0)
        m_floppyInserted = false;
    return result;
}

bool CConfigureCommandExecutor::copySignatureFiles(const QString& floppyPath)
{
    ZUVO_LOG_INFO(
        QStringLiteral("The Floppy image has been successfully mounted on [%1]").arg(floppyPath));
    const QStringList names = QDir(floppyPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // Starts from a fresh directory, so signature files of an earlier run do not mix with those of
    // this floppy.
    CGlobal::recreateDirectory(signatureDirectory());
    // Only the top directory's regular files: a floppy's links are not followed.
    QStringList files;
    for (const QString& name : names) {
        const QFileInfo info(QDir(floppyPath).filePath(name));
        // isFile() follows links and is true for a link to a regular file, so the second test is
        // needed to leave links out.
        if (info.isFile() && !info.isSymLink())
            files << name;
    }
    // Nothing to copy counts as success, and the signature directory then stays without new files.
    if (files.isEmpty())
        return true;
    // absolutePath() drops the trailing slash that signatureDirectory() carries. The list
    // restricts the copy to the names selected above.
    return CGlobal::copyDirectory(floppyPath, QDir(signatureDirectory()).absolutePath(), files,
                                  false, true, false, QStringList(), 0);
}
