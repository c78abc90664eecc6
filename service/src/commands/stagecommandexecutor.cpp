// The staging sequence of STAGE. Every outcome is recorded through setStageResult; an inserted
// image is ejected on every path after a successful mount.
#include "stagecommandexecutor.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "isomounter.h"
#include "kvrconsolerules.h"
#include "kvrinterface.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "secretmask.h"
#include "securityutility.h"
#include "stagerules.h"
#include "stagingpathrules.h"
#include "stopsignals.h"
#include "wzkormadapter.h"
#include "wztoolssysteminventoryns.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

namespace
{

// The mount and the dismount must name the same medium, so both take it from here.
const QString kMediaType = QStringLiteral("DVD");
const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");
// The 120 is fixed text. The time limit itself is applied through CStageRules, so the two have to
// be kept in step.
const QString kTimeOutLine =
    QStringLiteral("TimeOut occured; total time elapsed = %1 minutes, staging allowed time = "
                   "120 minutes");

QString tool(const char* property)
{
    return QLatin1String(property);
}

} // namespace

// Offline no image is mounted; this path takes the place of the mount paths that the mounter would
// return.
const QString CStageCommandExecutor::kOfflineMountPath = QStringLiteral("/mnt/boot");
const QString CStageCommandExecutor::kUpdateManagerTempDir = QStringLiteral("/tmp/WZKORM");

// What one run of the sequence carries from step to step.
struct CStageCommandExecutor::Run {
    // Holds what execute returns. The steps set it when they record an outcome, and a false return
    // from a step means that the sequence ends.
    int result = 0;
    QString uri;
    QString maskedUri;
    std::unique_ptr<CIsoMounter> mounter;
    QStringList mountPaths;
    QString baselineDir;
    // Judged once after the clear (or made when missing) and used as judged.
    QString stagingDir;
    // Stays closed when the directory did not exist after the clear; judgeStagingDirectory then
    // creates it. Once open, it is what each later recheck compares the path with.
    CDirectoryDescriptor staging;
    // The directory that component packages are taken from: the image itself, or the staging
    // directory when everything was copied there first.
    QString updateManagerDir;
    bool newLayout = false;
    // True only when the component list could be read from the baseline database; selected is
    // empty otherwise.
    bool selfDiscovery = false;
    QStringList selected;
    QStringList programs;
    QStringList restTools;
    QStringList data;
    // The staged update manager may run the log collection at the end.
    bool stagedTool = false;
    bool directDeploy = false;
    // Set by the component copy when there is nothing to stage, which ends the sequence with
    // Success.
    bool noComponents = false;
    HIntentList components;
    // Empty when the version could not be read, although the settings then hold "Unknown".
    QString baselineVersion;
    QDateTime start;
    // From "Staging" to the outcome a stop signal is recorded; the stage stops at its next step.
    CStopSignals::Window stopWindow;
};

CStageCommandExecutor::CStageCommandExecutor(bool serviceMode, bool quiet, CKVRAdapter* kvrAdapter,
                                             MetadataInterface* metadata,
                                             CommandExecutorPtr clearStagingExecutor,
                                             QSharedPointer<CSecurityUtility> securityUtility,
                                             bool offlineEnvironment, bool vexaQueuedMode)
    : CCommandExecutor(serviceMode, quiet, metadata), m_kvrAdapter(kvrAdapter),
      m_offlineEnvironment(offlineEnvironment), m_vexaQueuedMode(vexaQueuedMode),
      m_clearStagingExecutor(clearStagingExecutor), m_securityUtility(securityUtility)
{
}

CStageCommandExecutor::~CStageCommandExecutor() = default;

// The prefix follows the layout, which gives korm_bin_x64 for the new one and wzkorm_bin_x64 for
// the old. stageFromBaseline looks for the same two names before anything is copied, so both
// places have to change together. The last entry is a pattern, not a file name.
QStringList CStageCommandExecutor::programFiles(bool newLayout)
{
    const QString prefix = newLayout ? QStringLiteral("korm_") : QStringLiteral("wzkorm_");
    return {QStringLiteral("gatherlogs.sh"),           QStringLiteral("wzoncfg"),
            prefix + QStringLiteral("bin_x64"),        QStringLiteral("libwzoncfg64.so"),
            prefix + QStringLiteral("drop_table_x64"), prefix + QStringLiteral("migration_x64"),
            prefix + QStringLiteral("service_x64"),    QStringLiteral("*korm*_b*.txt")};
}

QStringList CStageCommandExecutor::restToolFiles(bool newLayout)
{
    // The old layout has no such files, so its copy gets an empty list.
    if (!newLayout)
        return {};
    return {QStringLiteral("vexarest_nexo.so"), QStringLiteral("vexarest"),
            QStringLiteral("vexarest.conf"), QStringLiteral("redfish.conf")};
}

// Counted in the space check with the programs, but copied only after the update manager's
// signature and version have been accepted.
QStringList CStageCommandExecutor::dataFiles()
{
    return {QStringLiteral("Pruna_cn.qm"), QStringLiteral("Pruna_en.qm"),
            QStringLiteral("Pruna_ja.qm"), QStringLiteral("masterdependency.xml"),
            QStringLiteral("platformdependency.xml")};
}

QStringList CStageCommandExecutor::signatureFiles()
{
    return {QStringLiteral("korm_linux64.hash"), QStringLiteral("korm_linux64.compsig"),
            QStringLiteral("korm_aggr_linux64.hash"), QStringLiteral("korm_aggr_linux64.compsig")};
}

// Chooses between three ways: queued mode only clears, a refused command only reports, and
// otherwise the sequence prepare, mount, stage and dismount runs. The audit log is flushed in each
// of them before the result is returned.
int CStageCommandExecutor::execute()
{
    Run run;
    // A failed clear is printed but does not change the result: queued mode returns 1 either way.
    if (m_vexaQueuedMode) {
        if (m_clearStagingExecutor->execute() != 0)
            printMessage(QStringLiteral("Failed to clear staging directory"), true, true, Error, 0);
        printMessage(QStringLiteral("Vexa queued updates mode is enabled, staging operation is not "
                                    "required"),
                     true, true, Information, 0);
        run.result = 1;
    } else if (!isCommandAllowed()) {
        // A running update manager service is told apart from other refusals. Its message id is
        // returned only if the message could be stored, otherwise 1; a refusal without that
        // service gives 15.
        if (CGlobal::isKormServiceRunning()) {
            QList<int> ids{KormRunningInstanceFound};
            run.result = setAdditionalMessage(ids) == 0 ? int(KormRunningInstanceFound) : 1;
        } else {
            run.result = 15;
        }
    } else {
        // stageFromBaseline has many early returns but no return value, so each of them leads to
        // dismount. After a failed mount dismount is skipped, while collectLogs runs after a
        // failed prepare as well.
        if (prepare(run) && mountBaseline(run)) {
            stageFromBaseline(run);
            dismount(run);
        }
        collectLogs(run);
    }
    if (g_logger)
        g_logger->flushAuditLog();
    return run.result;
}

// Brings the metadata and the staging directory into a known state, then announces "Staging" and
// checks the URI. Each false return has set run.result first, so execute can pass it on.
bool CStageCommandExecutor::prepare(Run& run)
{
    if (!m_serviceMode && m_metadata->isSchedulePending())
        printMessage(QStringLiteral("There is a schedule deploy pending. Schedule deploy will be "
                                    "ignored and OnDemand stage will start"),
                     true, true, Information, 0);

    ZUVO_LOG_INFO(QStringLiteral(
        "Clearing existing system inventory and deploy results in ZUVO namespace\n"));
    // Refused, the previous stage's inventory stays on the page until the next pull.
    if (m_metadata->clearSystemInventory() != 0)
        tellInventoryNotPublished();
    ZUVO_LOG_INFO(
        QStringLiteral("Clearing previous Additional Message ID's from ZUVO Settings \n"));
    m_metadata->syncRequestorToVZ(false);
    m_metadata->setString(NS_ZUVO, tool("LastBootUptime"), QStringLiteral("None"));

    HSharedPtr reboot = m_metadata->getHIntent(NS_SETTINGS, tool("RebootOptions"));
    bool ok = false;
    const QString action = reboot ? reboot->getString(tool("Action"), ok) : QString();
    // An action that the rules do not keep, as may happen when none is stored, is replaced by
    // IfNeeded with a delay of 60 seconds and a standard message. A missing record is created, so
    // later readers find all three values.
    if (!CStageRules::isRebootActionKept(action)) {
        if (!reboot)
            reboot = HSharedPtr(new CHIntent());
        reboot->setString(tool("Action"), QStringLiteral("IfNeeded"));
        reboot->setLongLong(tool("DelaySeconds"), 60);
        reboot->setString(tool("RebootMessage"), QStringLiteral("Rebooting this server"));
        m_metadata->setHIntent(NS_SETTINGS, tool("RebootOptions"), reboot);
    }

    const QString requestor = m_metadata->getString(NS_ZUVO, tool("OperationRequestor"));
    // The settings are taken over only for a console requestor. This has to come before
    // UriBaseline is read below, so that the stage works with the values of the current request.
    if (CKVRConsoleRules::isConsoleRequestor(requestor) &&
        m_metadata->readVZBaselineSettings() != 0) {
        run.result = setStageResult(QStringLiteral("StageFailed"),
                                    QStringLiteral("ZUVO could not understand request received "
                                                   "from WZE Corlane. Staging failed"),
                                    UnknownDataInWZServerSettings, false, CStageRules::kNoDetail,
                                    {}, QString());
        return false;
    }

    // Clearing comes before the directory is opened and judged, because the clear may change what
    // is there. A failure ends the stage so that old packages do not mix with new ones.
    if (m_clearStagingExecutor->execute() != 0) {
        run.result =
            setStageResult(QStringLiteral("StageFailed"),
                           QStringLiteral("Could not clear the staging directory. "
                                          "Staging failed"),
                           ClearStagingFailed, false, CStageRules::kNoDetail, {}, QString());
        return false;
    }
    run.stagingDir =
        CStagingPathRules::normalised(m_metadata->getString(NS_ZUVO, tool("StagingDirectory")));
    QString refusal;
    run.staging = CStagingPathRules::open(run.stagingDir, refusal);
    // Only a refusal ends the stage here. A directory that does not exist gives a closed
    // descriptor without a refusal, and it is created later, just before the first file is
    // written.
    if (!refusal.isEmpty()) {
        refuseStagingDirectory(run, refusal);
        return false;
    }

    const QString debugLogDir = ZUVO_TEMP_DIR + QStringLiteral("/korm");
    ZUVO_LOG(CLogger::Info, QStringLiteral("KORM debugLogDir is %1").arg(debugLogDir), 7);
    if (QFileInfo(debugLogDir).isDir()) {
        ZUVO_LOG_INFO(QStringLiteral("Removing KORM debugLogDir before the update"));
        // Leftover debug logs are no obstacle to a stage, so a failed removal is only logged.
        if (CGlobal::removeDirectory(debugLogDir))
            ZUVO_LOG_INFO(QStringLiteral("Successfully removed KORM debug log dir folder"));
        else
            ZUVO_LOG_WARN(QStringLiteral("Failed to remove KORM debug log dir folder"));
    }
    if (!CGlobal::cleanKormTempDirectory(false))
        ZUVO_LOG_INFO(QStringLiteral("Failed to remove WZKORM directory."));

    // The time budget starts here. copyFailed and stageRun measure against this clock, so the
    // mount attempts and their pauses count towards the allowed time.
    g_stageClock.restart();
    run.start = CClock::nowUtc().toLocalTime();
    QList<int> ids{Success};
    QList<QStringList> args;
    // Opened before the state is written, so that there is no moment in which "Staging" is stored
    // but a stop signal goes unnoticed.
    run.stopWindow.open();
    const int written =
        setStateAndMessage(QStringLiteral("Staging"), Success, ids, false, args, QString());
    // The state could not be set, so no StageFailed is recorded either; the code of the write
    // itself becomes the result.
    if (written != 0) {
        if (written == StateChangedInServerSettings)
            printMessage(QStringLiteral("Operation request was changed unexpectedly while "
                                        "processing previous request. stage failed"),
                         true, true, Information, 0);
        else
            ZUVO_LOG_ERROR(QStringLiteral("Failed to update OS Settings name space"));
        run.result = written;
        return false;
    }

    printMessage(QStringLiteral("Staging in progress..."), true, true, Information, 0);
    run.uri = m_metadata->getString(NS_SETTINGS, tool("UriBaseline"));
    // A console may have written user info that no word-wise mask ends where it ends (a
    // blank inside a token): known as a secret before the URI reaches any log line.
    CLogger::addSecret(CSecretMask::uriSecret(run.uri));
    // From here on the masked copy serves messages and logs, and the original is used only for the
    // checks and the mount.
    run.maskedUri = run.uri;
    CGlobal::maskUriCredentials(run.maskedUri);
    if (!CStageRules::isBaselineUri(run.uri)) {
        run.result = setStageResult(QStringLiteral("StageFailed"),
                                    QStringLiteral("Invalid baselineuri provided. Staging failed"),
                                    InvalidBaselineUri, false, InvalidBaselineUriDetail,
                                    {run.maskedUri}, QString());
        return false;
    }
    return true;
}

// Fills run.mountPaths, either with the fixed offline path or with what the mounter returns. False
// means that the failure is recorded and there is nothing to eject.
bool CStageCommandExecutor::mountBaseline(Run& run)
{
    run.mounter.reset(new CIsoMounter(m_kvrAdapter));
    const int retryCount =
        CStageRules::clampRetryCount(m_metadata->getInt(NS_SETTINGS, tool("StageRetryCount")));
    const int delaySeconds = CStageRules::clampRetryDelaySeconds(
        m_metadata->getInt(NS_SETTINGS, tool("StageRetryDelay")));

    int last = 0;
    if (m_offlineEnvironment) {
        ZUVO_LOG_INFO(QStringLiteral("Staging operation being performed in Offline Mode. Mounting "
                                     "of ISO will be skipped"));
        run.mountPaths = QStringList{kOfflineMountPath};
    } else {
        // With a retry count of 2 and no success there are three mounts and two pauses: attempts 1
        // and 2 each use up a retry, and attempt 3 finds none left and ends the loop.
        int attempt = 1;
        int retriesLeft = retryCount;
        const QString imageName = CGlobal::lastPathComponent(run.maskedUri);
        while (true) {
            // A stop signal ends the attempts; the mount counts as failed.
            if (CStopSignals::signal() != 0) {
                last = 1;
                break;
            }
            printMessage(QStringLiteral("Mounting Baseline URI %1...").arg(run.maskedUri), true,
                         true, Information, 0);
            ZUVO_LOG(CLogger::Info,
                     QStringLiteral("Baseline URI [%1] mount attempt %2 retry count %3\n")
                         .arg(imageName)
                         .arg(attempt)
                         .arg(retriesLeft),
                     7);
            // Paths left by a failed attempt would otherwise be searched for packages after a
            // later one succeeds.
            run.mountPaths.clear();
            last = run.mounter->mount(run.uri, run.mountPaths, kMediaType);
            if (last == 0)
                break;
            if (last == CIsoMounter::kBusy)
                printMessage(QStringLiteral("Vexa Virtual Media is busy"), true, true, Information,
                             0);
            // Tested after the mount, so a count of 0 still gets one attempt and no pause follows
            // the last failure.
            if (retriesLeft <= 0)
                break;
            setGranularStatus(VirtualMediaMountRetry, QString(), false);
            printMessage(QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry "
                                        "%2 out of total %3 retries.")
                             .arg(delaySeconds)
                             .arg(attempt)
                             .arg(retryCount),
                         true, true, Information, 0);
            // The signal test at the top of the loop comes straight after this pause, so a stop
            // received meanwhile prevents another mount.
            CStopSignals::sleepMs(delaySeconds * 1000);
            ++attempt;
            --retriesLeft;
        }
    }
    if (last != 0) {
        // Busy media gets its own message id; every other cause, a stop signal included, is
        // reported as a failed mount.
        run.result = setStageResult(
            QStringLiteral("StageFailed"), QStringLiteral("ISO Mounting failed; Staging Failed"),
            last == CIsoMounter::kBusy ? VirtualMediaBusy : VirtualMediaMountingFailed, false,
            CStageRules::kNoDetail, {}, QString());
        return false;
    }
    setGranularStatus(VirtualMediaMountSuccesfull, QString(), false);
    if (m_offlineEnvironment)
        ZUVO_LOG(CLogger::Info, QStringLiteral("ISO already mounted in Offline Mode."), 7);
    else
        ZUVO_LOG(
            CLogger::Info,
            QStringLiteral("Mounting ISO successful; mounted at %1\n").arg(run.mountPaths.value(0)),
            7);
    return true;
}

// Finds the package directory, decides from the layout how the components will be chosen, checks
// the image, and then stages the update manager, the components and the final run. Each step
// records its own failure, so a plain return is enough to stop.
void CStageCommandExecutor::stageFromBaseline(Run& run)
{
    for (const QString& path : run.mountPaths) {
        for (const QString& candidate :
             {path + QStringLiteral("/packages"), path + QStringLiteral("/wz/swpackages")}) {
            // The first existing directory wins, since the test fails once baselineDir is filled.
            // On each mount path "packages" is tried before "wz/swpackages".
            if (run.baselineDir.isEmpty() && QFileInfo(candidate).isDir())
                run.baselineDir = candidate;
        }
    }
    // No package directory on any mount path: nothing on the image can be staged, and no path
    // is built from the empty text.
    if (run.baselineDir.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("No package directory found on the mounted image"));
        run.result = setStageResult(
            QStringLiteral("StageFailed"),
            QStringLiteral("Mounted ISO is not an TRV image\nStaging Failed"),
            BaselineUriIsNotAnTRV, false, BaselineUriIsNotAnTRVDetail, {run.maskedUri}, QString());
        return;
    }

    const QString x64 = run.baselineDir + QStringLiteral("/x64");
    run.newLayout = CWZKORMAdapter::isWZKORMBuild800OrLater(run.baselineDir);

    const QString dbSource = run.baselineDir + QStringLiteral("/db");
    const QString dbTarget = run.stagingDir + QStringLiteral("/db");
    // Only the old layout on a mounted image needs its database copied to the staging directory.
    // The other cases work straight from the image and choose components through the update
    // manager.
    if (QFileInfo(dbSource).isDir() && !run.newLayout && !m_offlineEnvironment) {
        // The clear leaves no staging directory where there was none.
        if (!judgeStagingDirectory(run))
            return;
        CGlobal::makePath(QDir(g_tempDir), dbTarget);
        if (!CGlobal::copyDirectory(dbSource, dbTarget, {QStringLiteral("BaselineDB.pdb")}, false,
                                    true, false, {}, CStageRules::kCopyLimitMs))
            ZUVO_LOG_ERROR(
                QStringLiteral("Copying BaselineDB.pdb file to staging directory failed."));
        const QString copied = dbTarget + QStringLiteral("/BaselineDB.pdb");
        // The file itself is the test, not the return value of the copy. Without it, or if it
        // cannot be read, selfDiscovery stays false and all components are copied.
        if (QFileInfo(copied).isFile()) {
            if (selectComponentsFromBaselineDb(run.selected, copied, run.baselineDir) == 0)
                run.selfDiscovery = true;
            else
                ZUVO_LOG_INFO(QStringLiteral("Unable to read self discovery components from "
                                             "BaselineDB.pdb, all components will be "
                                             "downloaded."));
        }
    }
    // A read that failed may have left part of a list behind, and a partial list would hide
    // components from the copy.
    if (!run.selfDiscovery)
        run.selected.clear();

    // For an old layout online without self discovery the packages are copied first, so the
    // staging directory is the source. In the other cases they stay on the image until the report
    // names those needed.
    run.updateManagerDir = (run.selfDiscovery || run.newLayout || m_offlineEnvironment)
                               ? run.baselineDir
                               : run.stagingDir;
    CWZKORMAdapter korm(run.stagingDir, run.updateManagerDir, *m_metadata, m_offlineEnvironment,
                        run.newLayout);
    ZUVO_LOG_INFO(QStringLiteral("wzkormPath=%1").arg(run.baselineDir));

    // An image without a usable bundle file is rejected before the update manager is staged from
    // it.
    if (korm.checkBundleXml(run.baselineDir) != 0) {
        run.result = setStageResult(
            QStringLiteral("StageFailed"),
            QStringLiteral("Mounted ISO is not an TRV image\nStaging Failed"),
            BaselineUriIsNotAnTRV, false, BaselineUriIsNotAnTRVDetail, {run.maskedUri}, QString());
        return;
    }
    const QString program =
        run.newLayout ? QStringLiteral("korm_bin_x64") : QStringLiteral("wzkorm_bin_x64");
    // Checked on the image, so the stage ends with a clear message instead of a copy error.
    if (!QFileInfo(x64 + QLatin1Char('/') + program).isFile()) {
        run.result =
            setStageResult(QStringLiteral("StageFailed"),
                           QStringLiteral("Mounted TRV does not contain KORM; Staging "
                                          "Failed"),
                           WZKORMExecutionError, false, CStageRules::kNoDetail, {}, QString());
        return;
    }
    // The last judgement before the update manager is copied. If the database step has already
    // opened the directory this is a recheck, otherwise the directory is created now.
    if (!judgeStagingDirectory(run))
        return;

    if (!stageUpdateManager(run, korm))
        return;
    if (!stageBaselineComponents(run))
        return;
    stageRun(run, korm);
}

// Copies the programs, verifies their signatures and only then runs the program to ask for its
// version; the data files follow last. Reversing this would run a program that nobody has
// verified. False means that the failure is recorded and stagedTool is false.
bool CStageCommandExecutor::stageUpdateManager(Run& run, CWZKORMAdapter& korm)
{
    run.programs = programFiles(run.newLayout);
    run.restTools = restToolFiles(run.newLayout);
    run.data = dataFiles();
    const QString catalogue = run.baselineDir + QStringLiteral("/assets/KORMRegistryEN.json");
    // The registry file is optional: a missing one is passed over and a failed copy is only
    // logged.
    if (QFileInfo(catalogue).isFile() &&
        !CGlobal::copyFileWithRetry(catalogue,
                                    run.stagingDir + QStringLiteral("/KORMRegistryEN.json"), false))
        ZUVO_LOG_INFO(QStringLiteral("Failed to copy KORMRegistryEN.json to staging directory"));

    quint64 required = 0;
    // Programs and data are measured together although they are copied in two steps, so the second
    // copy does not find out late that space is short. required comes back for the message.
    run.stagedTool = checkDiskSpaceForUpdateManager(run.baselineDir, run.programs + run.data,
                                                    run.stagingDir, required);
    if (!run.stagedTool) {
        run.result = setStageResult(QStringLiteral("StageFailed"),
                                    QStringLiteral("Insufficient available disk space to copy KORM "
                                                   "files; Staging Failed"),
                                    InsufficientDiskSpace, false, InsufficientDiskSpaceDetail,
                                    {run.stagingDir, QString::number(required)}, QString());
        return false;
    }

    // Shared by both copy steps. It resets stagedTool so that collectLogs does not use an
    // incomplete set, and returns false so that callers can return its result directly.
    const auto copyFailed = [&]() {
        run.stagedTool = false;
        const qint64 elapsed = g_stageClock.elapsed();
        // The same failed copy is reported as a copy error or as a time-out, depending only on the
        // time used so far.
        if (CStageRules::copyFailureId(elapsed) == FileCopyError) {
            run.result =
                setStageResult(QStringLiteral("StageFailed"),
                               QStringLiteral("KORM could not be copied to staging "
                                              "directory; Staging Failed"),
                               FileCopyError, false, CStageRules::kNoDetail, {}, QString());
        } else {
            ZUVO_LOG_ERROR(kTimeOutLine.arg(CStageRules::elapsedMinutes(elapsed)));
            run.result = setStageResult(QStringLiteral("StageFailed"),
                                        QStringLiteral("KORM could not be copied to staging "
                                                       "directory in the alloted time for Staging; "
                                                       "Staging Failed"),
                                        StagingTimeOutOccurred, false, CStageRules::kNoDetail, {},
                                        QString());
        }
        return false;
    };

    if (copyUpdateManagerFiles(run.baselineDir, run.stagingDir, run.newLayout, run.programs,
                               run.restTools) != 0)
        return copyFailed();

    if (m_securityUtility->verifyUpdateManagerFiles(run.stagingDir) != 0) {
        run.stagedTool = false;
        run.result = setStageResult(QStringLiteral("StageFailed"),
                                    QStringLiteral("Signature verification of KORM files failed; "
                                                   "Staging Failed"),
                                    KORMSecurityVerficationFailed, false, CStageRules::kNoDetail,
                                    {}, QString());
        // The directory is cleared only if the failure was recorded under its own code. If
        // setStageResult gives back another code, that becomes the result and the files stay.
        if (run.result == KORMSecurityVerficationFailed)
            clearAfterFailure("Successfully cleared staging directory after KORM signature verify "
                              "failure\n");
        return false;
    }

    // Repeated directly before the program is started from the directory, because the path may
    // have changed since it was judged.
    if (!isStillJudged(run)) {
        run.stagedTool = false;
        return false;
    }
    const int version = korm.checkWZKORMVersion();
    if (version != 0) {
        run.stagedTool = false;
        QString message;
        if (version == WZKORMVersionMismatch)
            message = QStringLiteral("Version of KORM in the baseline ISO is lower than 7.4; "
                                     "Staging Failed");
        else if (version == KORMVersionMismatchInHighSecurityMode)
            message = QStringLiteral("Version of KORM in the baseline ISO is lower than 8.1.0; in "
                                     "higher security modes, the minimum required version of KORM "
                                     "is 8.1.0; Staging Failed");
        else
            message = QStringLiteral("Unable to execute KORM to verify KORM version; Staging "
                                     "Failed");
        // The code from the check doubles as message id and result, so a new code needs only a
        // text above.
        run.result = setStageResult(QStringLiteral("StageFailed"), message, version, false,
                                    CStageRules::kNoDetail, {}, QString());
        return false;
    }

    if (copyRemainingUpdateManagerFiles(run.baselineDir, run.stagingDir, run.newLayout, run.data) !=
        0)
        return copyFailed();
    return true;
}

// Copies components before the analysis where the layout needs it. True means that stageRun may go
// on, also when nothing was copied because the report has to name the components first; false
// means that the outcome is settled.
bool CStageCommandExecutor::stageBaselineComponents(Run& run)
{
    run.directDeploy = m_metadata->getBool(NS_SETTINGS, tool("DirectDeploy"));
    const bool oldOnline = !m_offlineEnvironment && !run.newLayout;
    // Direct deploy always copies. Otherwise only the old layout online does: everything without
    // self discovery, or the selected packages with it. Self discovery with an empty selection
    // copies nothing here.
    if (!run.directDeploy && !(oldOnline && (!run.selfDiscovery || !run.selected.isEmpty())))
        return true;

    const int staged =
        stageComponents(run.baselineDir, run.stagingDir, run.components, run.selected,
                        run.directDeploy, run.newLayout, run.noComponents);
    int verified = 0;
    if (staged == Success && !run.noComponents && !run.newLayout && !m_offlineEnvironment)
        verified = m_securityUtility->verifyStagedComponents(run.stagingDir);

    // Done after the verification, which still needs the files, but before the outcome is looked
    // at, so the selected packages are removed after a failed verification too.
    if (!run.selected.isEmpty())
        removeSelectedPackages(run.stagingDir, run.selected);

    // False is not a failure here: with nothing to stage, the analysis would have no work.
    if (run.noComponents) {
        run.result = Success;
        return false;
    }
    run.stagedTool = staged == Success && verified == 0;
    if (run.stagedTool)
        return true;
    // The stager has recorded its own failure (space, copy, time-out); only a failed
    // verification is a signature failure.
    run.result = staged != Success ? staged : recordComponentVerificationFailure(true);
    return false;
}

// Removes the catalogue, the database copy and the selected packages with their configuration
// folders. A file that cannot be deleted is logged and does not stop the rest.
void CStageCommandExecutor::removeSelectedPackages(const QString& stagingDir,
                                                   const QStringList& selected)
{
    const QDir staging(stagingDir);
    const QStringList catalogues = staging.entryList({QStringLiteral("bp*.xml")}, QDir::Files);
    if (!catalogues.isEmpty() && !CGlobal::deleteFile(staging.filePath(catalogues.first())))
        ZUVO_LOG_ERROR(QStringLiteral("Failed to delete %1.").arg(QStringLiteral("bp*.xml")));
    const QString db = staging.filePath(QStringLiteral("db"));
    if (QFileInfo(db).isDir() && !CGlobal::removeDirectory(db))
        ZUVO_LOG_ERROR(QStringLiteral("Failed to delete %1.").arg(db));
    for (const QString& name : selected) {
        // The selection holds only plain names; one that is not would reach outside staging.
        if (!CStageRules::isPlainName(name))
            continue;
        if (!CGlobal::deleteFile(staging.filePath(name)))
            ZUVO_LOG_ERROR(QStringLiteral("Failed to delete %1.").arg(name));
        const QString conf = staging.filePath(CStageRules::selfDiscoveryConfFolder(name));
        // isDir follows links, so the link test is needed to keep a removal from going through a
        // link to a directory elsewhere.
        if (QFileInfo(conf).isDir() && !QFileInfo(conf).isSymLink() &&
            !CGlobal::removeDirectory(conf))
            ZUVO_LOG_ERROR(QStringLiteral("Failed to delete %1.").arg(conf));
    }
}

// Gets the list of applicable components, from the update manager or from the direct deploy copy,
// reduces it to usable names, brings the staging directory in line with it and records the
// outcome. A failed analysis returns before the inventory is written.
void CStageCommandExecutor::stageRun(Run& run, CWZKORMAdapter& korm)
{
    printMessage(QStringLiteral("Analyzing applicable components..."), true, true, Information, 0);
    if (korm.readBaselineVersion(run.baselineVersion) == 0) {
        m_metadata->setString(NS_SETTINGS, tool("UriBaselineVersion"), run.baselineVersion);
    } else {
        // A version that cannot be read does not stop the stage. The settings get "Unknown", while
        // the empty text goes to the inventory page.
        run.baselineVersion.clear();
        m_metadata->setString(NS_SETTINGS, tool("UriBaselineVersion"), QStringLiteral("Unknown"));
    }

    if (QFileInfo(run.stagingDir + QStringLiteral("/db/BaselineDB.pdb")).isFile()) {
        QString workDir;
        if (!korm.getDatabaseDirectory(workDir) || !korm.removeDatabaseWorkFiles(workDir))
            ZUVO_LOG_INFO(QStringLiteral("Unable to remove .pdb-wal and .pdb-shm files\n"));
    }

    // What is left of the budget after mounting and copying; it is also passed to the update
    // manager as its own limit.
    const qint64 remaining = CStageRules::remainingMs(g_stageClock.elapsed());
    ZUVO_LOG_INFO(QStringLiteral("Remaining time = %1").arg(remaining));
    bool selfUpdate = false;
    bool ownPackageFound = true;
    QString ownPackage;
    int code = StagingTimeOutOccurred;
    // With too little time left the program is not started, and the time-out code leads to the
    // time-out message below.
    if (!CStageRules::stageRunMayStart(remaining)) {
        code = StagingTimeOutOccurred;
    } else if (!run.directDeploy) {
        // The copies since the last check took time, so the path is compared again before the
        // program runs. A refusal has already recorded its result.
        if (!isStillJudged(run))
            return;
        setGranularStatus(LaunchKORMStaging, QString(), false);
        code = korm.stage(run.components, selfUpdate, ownPackage, int(remaining));
        ZUVO_LOG_INFO(QStringLiteral("selfupdateflag=%1 zuvocomponentname=%2")
                          .arg(selfUpdate)
                          .arg(ownPackage));
        m_hasFailedDependencies = korm.hasFailedDependencies();
        if (m_hasFailedDependencies)
            m_failedDependencyComponents = korm.getFailedDependencyComponents();
    } else {
        // Direct deploy runs no analysis, so the self update flag and package name come from the
        // stored settings. The fixed code then passes through the same success test as a real run.
        selfUpdate = m_metadata->getBool(NS_ZUVO, tool("IsSelfUpdate"));
        ownPackage = m_metadata->getString(NS_ZUVO, tool("ZUVOCompName"));
        ZUVO_LOG_INFO(
            QStringLiteral("ISSELFUPDATE=%1 ZUVOCOMPNAME=%2").arg(selfUpdate).arg(ownPackage));
        code = 2;
    }
    ZUVO_LOG(CLogger::Info, QStringLiteral("stage() returned retCode=%1").arg(code), 7);
    // The name is used for files in the staging directory, so one that is not plain is dropped;
    // the stage goes on without it.
    if (!ownPackage.isEmpty() && !CStageRules::isPlainName(ownPackage)) {
        ZUVO_LOG_ERROR(QStringLiteral("Ignoring the agent package name %1: not a plain file name")
                           .arg(CStagingPathRules::printable(ownPackage)));
        ownPackage.clear();
    }

    const auto inventoryFailed = [&](const QString& message, const QString& errors) {
        run.result = setStageResult(QStringLiteral("StageFailed"), message,
                                    run.newLayout ? KORMInventoryFailed : WZKORMInventoryFailed,
                                    false, CStageRules::kNoDetail, {}, errors);
    };
    if (!CStageRules::isStageRunSuccess(code)) {
        const qint64 elapsed = g_stageClock.elapsed();
        // A run that failed after the budget was used up is reported as a time-out even if its
        // code says something else, and so is a time-out code that came early.
        if (!CStageRules::isPastBudget(elapsed) && code != StagingTimeOutOccurred) {
            inventoryFailed(QStringLiteral("KORM Inventory could not be completed "
                                           "successfully; Staging Failed"),
                            korm.readExecutionDetailsErrors());
        } else {
            ZUVO_LOG_ERROR(kTimeOutLine.arg(CStageRules::elapsedMinutes(elapsed)));
            run.result = setStageResult(QStringLiteral("StageFailed"),
                                        QStringLiteral("KORM Inventory could not be completed "
                                                       "successfully because of time out occured; "
                                                       "Staging Failed"),
                                        StagingTimeOutOccurred, false, CStageRules::kNoDetail, {},
                                        QString());
        }
        return;
    }

    // Names from the report become paths and filters below: only plain ones stay.
    HIntentList usable;
    for (const HSharedPtr& record : run.components) {
        // componentFile logs each name it refuses, so the filtering leaves a trace even when
        // enough components remain.
        if (!componentFile(record).isEmpty())
            usable.append(record);
    }
    // A report whose every component was refused says nothing about what is up to date.
    // The update manager did complete its inventory: the agent refused the names.
    if (usable.isEmpty() && !run.components.isEmpty()) {
        QStringList refused;
        for (const HSharedPtr& record : run.components) {
            bool ok = false;
            const QString name =
                record ? record->getString(QStringLiteral("filename"), ok) : QString();
            refused << CStagingPathRules::printable(ok ? name : QString());
        }
        inventoryFailed(QStringLiteral("None of the %1 components of the report can be staged; "
                                       "refused file names: %2; Staging Failed")
                            .arg(run.components.size())
                            .arg(refused.join(QStringLiteral(", "))),
                        QString());
        return;
    }
    run.components = usable;

    // Being up to date is a success: the state goes straight to Activated, because there is
    // nothing to deploy. It is also used when the list becomes empty later.
    const auto nothingApplicable = [&]() {
        ZUVO_LOG_INFO(QStringLiteral("Components are not applicable/up to date; moving the deploy "
                                     "status to activated\n"));
        printMessage(QStringLiteral("No applicable components found"), true, true, Information, 0);
        run.result = setStageResult(QStringLiteral("Activated"),
                                    QStringLiteral("Moving the firmware Install state to activated "
                                                   "as the server is up-to-date"),
                                    Success, true, CStageRules::kNoDetail, {}, QString());
    };

    bool staged = false;
    // The branches differ in where the files are now. Direct deploy and the full copy already have
    // them in the staging directory; the last branch still has to fetch them from the image.
    if (run.components.isEmpty()) {
        nothingApplicable();
    } else if (run.directDeploy) {
        if (selfUpdate)
            keepHigherZuvoComponent(selfUpdate, ownPackage, run.components, run.stagingDir,
                                    ownPackageFound);
        // Tested again because keepHigherZuvoComponent is given the list to work on and may leave
        // nothing in it.
        if (run.components.isEmpty())
            nothingApplicable();
        else
            staged = true;
    } else if (!m_offlineEnvironment && !run.newLayout && !run.selfDiscovery) {
        // The old layout copied every package beforehand, so those that the report does not name
        // are removed now. Extra files left behind do not fail the stage.
        if (deleteUnneededComponents(run.stagingDir, run.components) != 0)
            ZUVO_LOG_INFO(QStringLiteral("Failed to delete inapplicable components"));
        if (selfUpdate)
            keepHigherZuvoComponent(selfUpdate, ownPackage, run.components, run.stagingDir,
                                    ownPackageFound);
        if (run.components.isEmpty())
            nothingApplicable();
        else
            staged = true;
    } else {
        // In this branch updateManagerDir is the image directory, so only the components named in
        // the report are copied.
        const int copied = copyComponents(run.components, run.stagingDir, run.updateManagerDir,
                                          ownPackage, selfUpdate, ownPackageFound);
        // Looked at before the return code: an empty list means up to date, whatever the copy
        // returned.
        if (run.components.isEmpty())
            nothingApplicable();
        else if (copied != 0)
            run.result =
                setStageResult(QStringLiteral("StageFailed"),
                               QStringLiteral("Components could not be copied to staging "
                                              "directory/swpackages; Staging Failed"),
                               FileCopyError, false, CStageRules::kNoDetail, {}, QString());
        else
            staged = true;
    }

    if (staged)
        recordStaged(run, selfUpdate, ownPackage, ownPackageFound);
    // Runs after success, after a failed copy and when nothing was applicable, so the page is
    // filled in for each of them.
    recordInventory(run, korm);
}

void CStageCommandExecutor::recordStaged(Run& run, bool selfUpdate, const QString& ownPackage,
                                         bool ownPackageFound)
{
    // With self discovery the packages reached the staging directory only in stageRun, so they are
    // verified here. The full copy was verified in stageBaselineComponents.
    if (!m_offlineEnvironment && !run.newLayout && run.selfDiscovery &&
        m_securityUtility->verifyStagedComponents(run.stagingDir) != 0) {
        run.result = recordComponentVerificationFailure(true);
        return;
    }
    const QString text = QStringLiteral("Staged %1 components to [%2]")
                             .arg(run.components.size())
                             .arg(run.stagingDir);
    ZUVO_LOG(CLogger::Info, text, 7);
    // In direct deploy the flag was read from this same setting and must not be overwritten.
    if (!m_metadata->getBool(NS_SETTINGS, tool("DirectDeploy")))
        m_metadata->setBool(NS_ZUVO, tool("IsSelfUpdate"), selfUpdate);
    // SelfUpdateStatus becomes Pending only when the agent's own package was really found; the
    // flag alone is not enough.
    if (selfUpdate && ownPackageFound) {
        m_metadata->setString(NS_ZUVO, tool("ZUVOCompName"), ownPackage);
        m_metadata->setString(NS_ZUVO, tool("SelfUpdateStatus"), QStringLiteral("Pending"));
    }
    const QString mode = m_metadata->getString(NS_ZUVO, tool("Mode"));
    const QString allowed = m_metadata->getString(NS_SETTINGS, tool("UpdateSubOperationAllowed"));
    // The stage succeeded, but autostage does not go on to the Deploy that was asked for. The
    // state is therefore still Staged, with a message id that asks for a higher mode.
    if (mode.compare(QLatin1String("autostage"), Qt::CaseInsensitive) == 0 &&
        allowed.contains(QLatin1String("Deploy"), Qt::CaseInsensitive)) {
        ZUVO_LOG_INFO(QStringLiteral("Higher ZUVO mode is needed to proceed to deployment"));
        run.result = setStageResult(QStringLiteral("Staged"), text, HigherZUVOModeIsNeeded, false,
                                    CStageRules::kNoDetail, {}, QString());
    } else {
        run.result = setStageResult(QStringLiteral("Staged"), text, Success, false,
                                    CStageRules::kNoDetail, {}, QString());
    }
}

// Adds times and versions to the inventory of the update manager and publishes it. It runs after
// the stage result is recorded and can still replace a success with a signature failure.
void CStageCommandExecutor::recordInventory(Run& run, CWZKORMAdapter& korm)
{
    CWZToolsSystemInventoryNS page;
    // Kept until the page is complete; the values added below reach the metadata only if this read
    // gave 0.
    const int read = korm.getInventoryResults(page);
    const QDateTime end = CClock::nowUtc().toLocalTime();
    const qint64 seconds = run.start.secsTo(end);
    page.setLongLong(tool("TotalStageTimeInSecs"), seconds);
    page.setString(tool("StageStartTime"), run.start.toString(kTimeFormat));
    page.setString(tool("StageEndTime"), end.toString(kTimeFormat));
    page.setString(tool("BundleVersion"), run.baselineVersion);
    int generation = 0;
    float version = 0;
    // A firmware version that cannot be read leaves the property empty instead of showing zeros.
    page.setString(tool("VexaVersion"),
                   m_metadata->getFirmwareVersion(generation, version, false) == 0
                       ? CStageRules::vexaVersionText(generation, version)
                       : QString());
    QString product;
    QString osVersion;
    CGlobal::getEsxiVersion(product, osVersion);
    page.setString(tool("OSVersion"), product + QLatin1Char(' ') + osVersion);
    ZUVO_LOG(CLogger::Info, QStringLiteral("Total stage time - %1").arg(seconds), 7);

    if (read == 0) {
        ZUVO_LOG_INFO(QStringLiteral("Updating inventory results to systeminventory"));
        if (writeInventory(*m_metadata, page) != 0)
            ZUVO_LOG_ERROR(QStringLiteral("Updating inventory results to systeminventory failed"));
    } else if (read == CompSecurityVerficationFailed) {
        ZUVO_LOG_ERROR(QStringLiteral("Inventory Results reported signature verification "
                                      "failures, Staging will fail"));
        // Passing false only records the state. Message, clearing and result follow here without
        // depending on whether that write worked.
        recordComponentVerificationFailure(false);
        printMessage(QStringLiteral("Signature verification of components failed; Staging Failed"),
                     true, true, Information, 0);
        // The components stay unusable after a failed signature, so they are removed even if the
        // stage was already reported as Staged.
        clearAfterFailure(
            "Successfully cleared staging directory after component signature verify failure\n");
        run.result = CompSecurityVerficationFailed;
    } else {
        // Other read errors are only logged: the page is not written and the recorded stage result
        // stands.
        ZUVO_LOG_INFO(QStringLiteral("Reading inventory results from KORM failed"));
    }
}

// With clearOnWrite false it records the state and returns the code of that write. With true it
// also prints the failure, clears the staging directory and returns the signature failure code.
int CStageCommandExecutor::recordComponentVerificationFailure(bool clearOnWrite)
{
    QList<int> ids;
    QList<QStringList> args;
    const int written = setStateAndMessage(
        QStringLiteral("StageFailed"), CompSecurityVerficationFailed, ids, false, args, QString());
    if (!clearOnWrite)
        return written;
    // The state was not accepted, so nothing is printed or cleared, and the caller gets the code
    // of the write as its result.
    if (written != 0)
        return written;
    printMessage(QStringLiteral("Signature verification of components failed; Staging Failed"),
                 true, true, Information, 0);
    clearAfterFailure(
        "Successfully cleared staging directory after component signature verify failure\n");
    return CompSecurityVerficationFailed;
}

void CStageCommandExecutor::clearAfterFailure(const char* success)
{
    // Either outcome is only logged, so a failed clear does not hide the failure that led to it.
    if (m_clearStagingExecutor->execute() == 0)
        ZUVO_LOG_INFO(QString::fromLatin1(success));
    else
        ZUVO_LOG_INFO(
            QStringLiteral("Could not clear the staging directory after stage failure\n"));
}

// Online it ejects the image, and a failure to do so leaves the stage result as it is. Offline
// there is nothing to eject, and the method collects logs after a failed stage instead.
void CStageCommandExecutor::dismount(Run& run)
{
    if (!m_offlineEnvironment) {
        ZUVO_LOG_INFO(QStringLiteral("Dismounting ISO\n"));
        if (run.mounter->dismount(kMediaType) != 0)
            ZUVO_LOG_INFO(QStringLiteral("Dismounting ISO failed\n"));
        return;
    }
    // Both 0 and Success stand for a good outcome, so logs are gathered only for other codes.
    if (run.result == 0 || run.result == Success)
        return;
    if (m_metadata->gatherOfflineLogs(run.stagingDir, QStringLiteral("Stage")) == 0)
        printMessage(QStringLiteral("Successful collection of gatherlogs during offline mode"),
                     true, true, Information, 0);
    else
        ZUVO_LOG_ERROR(QStringLiteral("Collection of gatherlogs during offline mode failed"));
}

// Runs at the end of each stage attempt, but does something only when SaveLogs is set.
void CStageCommandExecutor::collectLogs(Run& run)
{
    const QString staging = m_metadata->getString(NS_ZUVO, tool("StagingDirectory"));
    if (!m_metadata->getBool(NS_SETTINGS, tool("SaveLogs")))
        return;
    // The staged script runs as root: only from the directory judged, while it still is.
    const bool staged = run.stagedTool && run.staging.isOpen() &&
                        CStagingPathRules::recheck(run.staging, run.stagingDir).isEmpty();
    QString archive;
    // run.newLayout describes the script in the staging directory. When that script is not used,
    // the value says nothing and true is passed instead.
    CWZKORMAdapter::gatherlogs(QStringLiteral("Stage"), staged, true, staging, archive, false,
                               staged ? run.newLayout : true);
}

// To be called before files are written to the staging directory. An open descriptor is compared
// with the path again; a closed one means that the directory did not exist, and it is created now.
// On false the failure is already recorded.
bool CStageCommandExecutor::judgeStagingDirectory(Run& run)
{
    if (run.staging.isOpen())
        return isStillJudged(run);
    QString refusal;
    run.staging = CStagingPathRules::make(run.stagingDir, refusal);
    if (run.staging.isOpen())
        return true;
    ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 could not be created: %2")
                       .arg(CStagingPathRules::printable(run.stagingDir), refusal));
    run.result =
        setStageResult(QStringLiteral("StageFailed"),
                       QStringLiteral("Staging directory creation failed; stage failed"),
                       StagingDirectoryCreationFailed, false, StagingDirectoryCreationFailedDetail,
                       {CStagingPathRules::printable(run.stagingDir)}, QString());
    return false;
}

// Checks that the path still leads to the directory that was opened. It records the failure
// itself, so callers only have to return.
bool CStageCommandExecutor::isStillJudged(Run& run)
{
    const QString refusal = CStagingPathRules::recheck(run.staging, run.stagingDir);
    if (refusal.isEmpty())
        return true;
    refuseStagingDirectory(run, refusal);
    return false;
}

void CStageCommandExecutor::refuseStagingDirectory(Run& run, const QString& refusal)
{
    // The path comes from the settings, so logs and message arguments get its printable form.
    const QString shown = CStagingPathRules::printable(run.stagingDir);
    ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 cannot be used: %2").arg(shown, refusal));
    run.result = setStageResult(
        QStringLiteral("StageFailed"),
        QStringLiteral("Staging directory validation failed: %1; Staging Failed").arg(refusal),
        StagingDirectoryValidationFailed, false, StagingDirectoryValidationFailedDetail, {shown},
        QString());
}

// Gives the file name of a record, or an empty text when it cannot be used: no record, no name, or
// a name that is not plain. Callers treat the empty text as "leave this one out".
QString CStageCommandExecutor::componentFile(const HSharedPtr& record)
{
    if (!record)
        return QString();
    bool ok = false;
    const QString name = record->getString(QStringLiteral("filename"), ok);
    if (!ok || name.isEmpty())
        return QString();
    // The name is joined to directory paths later, so only a plain file name may pass. Unlike an
    // absent name, a refused one is logged.
    if (!CStageRules::isPlainName(name)) {
        ZUVO_LOG_ERROR(QStringLiteral("Skipping component %1: not a plain file name")
                           .arg(CStagingPathRules::printable(name)));
        return QString();
    }
    return name;
}
