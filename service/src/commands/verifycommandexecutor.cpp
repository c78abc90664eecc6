/*
 * Settles whether a deployed update counts as activated, normally after a reboot, and records the
 * outcome in RequestStatus. execute() passes the gate under a run lock, marks the Verify field as
 * "verifying", then takes the forced path, verifies directly, or first compares the recorded boot
 * time with the current one. verificationRun() checks the staging directory, components, files and
 * signatures in turn, and the first failure ends it as ActivateFailed. The staging handle it opens
 * stays in the object, because later steps recheck it before they use the directory. Each path
 * must replace the "verifying" mark, since the next run's gate reads it.
 */
#include "verifycommandexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "messageidcode.h"
#include "securityutility.h"
#include "stopsignals.h"
#include "wzkormadapter.h"
#include "wztoolssysteminventoryns.h"

#include <QFile>
#include <QScopeGuard>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace
{
constexpr int kAuditType = 7;
constexpr int kNotAllowed = 15;
constexpr qint64 kBootSlackSeconds = 5;
// Used both to write LastBootUptime and to read it back, so a change here makes values already
// stored unreadable.
const char kTimeFormat[] = "yyyyMMddhhmmss";
const QString kVerify = QStringLiteral("Verify");
const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kActivated = QStringLiteral("Activated");
const QString kActivateFailed = QStringLiteral("ActivateFailed");

bool equals(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// An invalid time sorts before any real one. Half of the minimum leaves room for the caller to
// subtract the slack without overflow.
qint64 secondsOrEarliest(const QDateTime& time)
{
    return time.isValid() ? time.toSecsSinceEpoch() : std::numeric_limits<qint64>::min() / 2;
}
} // namespace

// The null test in the initialiser only lets construction reach the body, which then throws. The
// deregister executor and the security utility may be null: the first makes deregistering return
// 1, the second makes the signature check fail.
CVerifyCommandExecutor::CVerifyCommandExecutor(bool serviceMode, bool quiet,
                                               MetadataInterface* metadata,
                                               CommandExecutorPtr deregisterExecutor,
                                               CWZToolsServiceManagerSharedPtr serviceManager,
                                               QSharedPointer<CSecurityUtility> securityUtility,
                                               bool skipRebootDetection, bool forceFlag,
                                               RunMayLive runMayLive)
    : CCommandExecutor(serviceMode, quiet, metadata),
      m_facade(metadata ? *metadata : MetadataInterface(nullptr, nullptr)),
      m_deregisterExecutor(deregisterExecutor), m_serviceManager(serviceManager),
      m_securityUtility(securityUtility), m_runMayLive(std::move(runMayLive)),
      m_skipRebootDetection(skipRebootDetection), m_forceflag(forceFlag)
{
    if (!metadata || !m_serviceManager || !m_runMayLive)
        throw std::runtime_error("Uninitialized pointer of the verify command's helpers");
}

// Covers a caller that ran the gate without execute(), as the gate leaves the lock held even when
// it refuses.
CVerifyCommandExecutor::~CVerifyCommandExecutor()
{
    releaseRunLock();
}

// A difference of up to 5 seconds either way counts as the same boot. With 12:00:00 recorded, a
// boot time of 12:00:04 gives NoReboot, 12:00:06 RebootDetected and 11:59:54 DetectionFailed. A
// missing record with a readable boot time counts as a reboot; a valid record with an unreadable
// boot time gives DetectionFailed; two invalid times compare equal and give NoReboot.
CVerifyCommandExecutor::RebootFinding
CVerifyCommandExecutor::compareBootTimes(const QDateTime& recorded, const QDateTime& bootTime)
{
    const qint64 last = secondsOrEarliest(recorded);
    const qint64 now = secondsOrEarliest(bootTime);
    if (last + kBootSlackSeconds < now)
        return RebootDetected;
    if (now < last - kBootSlackSeconds)
        return DetectionFailed;
    return NoReboot;
}

CVerifyCommandExecutor::RunLock CVerifyCommandExecutor::takeRunLock()
{
    // Needed for a repeated call: flock() ties the lock to one open of the file, so a second open
    // in this same process would find it busy.
    if (m_runLockFd >= 0)
        return RunLock::Taken;
    const QByteArray path = QFile::encodeName(ZUVO_TEMP_DIR + QStringLiteral("/verify.lock"));
    // O_NOFOLLOW refuses a symbolic link under this name. O_CLOEXEC keeps the descriptor out of
    // programs started later, which would otherwise hold the lock after this run has ended.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to create %1 file").arg(QFile::decodeName(path)));
        return RunLock::Unavailable;
    }
    int rc = 0;
    // LOCK_NB returns at once instead of waiting for the other run; only an interrupted call is
    // repeated.
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        m_runLockFd = fd;
        return RunLock::Taken;
    }
    // errno is read before close(), which may overwrite it. Busy means another holder has the
    // lock; Unavailable means the lock could not be tried or failed for another reason.
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? RunLock::Busy : RunLock::Unavailable;
}

// Closing the descriptor drops the lock. The file itself stays: if it were removed, one run could
// hold the old file while another locked a new one of the same name.
void CVerifyCommandExecutor::releaseRunLock()
{
    if (m_runLockFd < 0)
        return;
    ::close(m_runLockFd);
    m_runLockFd = -1;
}

void CVerifyCommandExecutor::flushAudit()
{
    if (g_logger)
        g_logger->flushAuditLog();
}

// Leaves the lock held on return, so that an allowed run keeps it from this decision to its end.
// The finished verification is tested before the lock result, so a "noVerify" request gets that
// message even while another run is busy.
bool CVerifyCommandExecutor::isCommandAllowed()
{
    // Taken before the mark is read: the mark is written only under it.
    const RunLock lock = takeRunLock();
    const QString status = m_facade.getString(NS_SETTINGS, kRequestStatus);
    // The state test keeps the value read before the pull.
    m_facade.syncFromKVRToDB(true, true);
    const QString verify = m_facade.getString(NS_ZUVO, kVerify);
    ZUVO_LOG_INFO(QStringLiteral("auto verify value is : %1 \n").arg(verify));
    if (equals(verify, "noVerify")) {
        printMessage(
            QStringLiteral("Verify command is not allowed as verification is already performed"));
        return false;
    }
    if (lock == RunLock::Busy || equals(verify, "verifying")) {
        // A mark is overridden only when this run holds the lock and the callback says no run may
        // live. A busy lock refuses even without a mark; an unavailable lock refuses only when the
        // mark is there.
        if (lock != RunLock::Taken || m_runMayLive()) {
            printMessage(
                QStringLiteral("Verify command is not allowed when verification is in progress"));
            return false;
        }
        // A killed run leaves its mark for good: nothing else would ever take the request up.
        ZUVO_LOG_INFO(QStringLiteral("The verification mark was left by a run that has ended; "
                                     "verification starts again"));
    }
    // Other states have nothing waiting for activation. "Activated" is let through so that
    // execute() can still remove an on-demand service.
    if (equals(status, "InstalledPendingReboot") || equals(status, "Activating") ||
        equals(status, "Activated"))
        return true;
    printMessage(
        QStringLiteral("Current deploy status is %1. Verify command is not allowed").arg(status));
    return false;
}

int CVerifyCommandExecutor::execute()
{
    // The gate takes the run lock; every ending lets it go.
    const auto release = qScopeGuard([this] { releaseRunLock(); });
    if (!isCommandAllowed()) {
        flushAudit();
        return kNotAllowed;
    }
    // Kept in the object because the later rechecks of the open handle are made against this same
    // path.
    m_stagingDirectory = CStagingPathRules::normalised(
        m_facade.getString(NS_ZUVO, QStringLiteral("StagingDirectory")));
    // Read again after the gate's pull, so it can differ from the value the gate judged.
    const QString status = m_facade.getString(NS_SETTINGS, kRequestStatus);
    const int service = m_serviceManager->isServiceRequestPending();
    const QString mode = m_facade.getString(NS_ZUVO, QStringLiteral("Mode"));
    // Only an on-demand service that is registered, running or not, is removed; for other states
    // there is nothing to deregister.
    const bool removeService = mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive) &&
                               (service == CWZToolsServiceManager::ServiceRunning ||
                                service == CWZToolsServiceManager::ServiceNotRunning);
    const auto deregister = [&]() {
        printMessage(QStringLiteral("Stopping and deregistering the service used for "
                                    "autoverification"));
        return m_deregisterExecutor ? m_deregisterExecutor->execute() : 1;
    };

    // Returns before the mark is written, so Verify and LastBootUptime stay as they are. When a
    // service is removed, the deregister result becomes the command's result.
    if (equals(status, "Activated")) {
        // Nothing left to verify: a fixed success, not the service manager's state code.
        const int result = removeService ? deregister() : int(Success);
        flushAudit();
        return result;
    }

    // Must be read before the mark overwrites it: forcedPath() and noRebootEnding() put this value
    // back so that the request can be taken up again.
    QString keptVerify = m_facade.getString(NS_ZUVO, kVerify);
    // The ended run's mark hides the value before it: the field's default is kept instead, so
    // a run without a reboot does not put the mark back.
    if (equals(keptVerify, "verifying"))
        keptVerify = QStringLiteral("autoVerify");
    // From the mark to "Activated" or "ActivateFailed" a stop signal is recorded; the
    // verification then stops at its next step.
    CStopSignals::Window window;
    window.open();
    if (m_facade.setString(NS_ZUVO, kVerify, QStringLiteral("verifying")) == 0)
        ZUVO_LOG_INFO(QStringLiteral("successfully set verify field to verifying"));
    else
        ZUVO_LOG_INFO(QStringLiteral("Failed to set verify field to verifying"));
    // The result is dropped here: a failed deregistration does not hold up the verification.
    if (removeService)
        deregister();

    int result = 0;
    bool verified = false;
    bool newLayout = false;
    QDateTime bootTime;
    if (m_skipRebootDetection)
        ZUVO_LOG_INFO(QStringLiteral("Verifying before moving the state to activated"));
    // The force flag wins over the skip flag. It leaves verified false, because forcedPath()
    // writes the Verify field itself and the boot time record is not touched.
    if (m_forceflag) {
        result = forcedPath(keptVerify);
    } else if (m_skipRebootDetection) {
        result = verificationRun(newLayout);
        verified = true;
    } else {
        ZUVO_LOG(CLogger::Info, QStringLiteral("In else case of m_forceflag"), kAuditType);
        const QString last = m_facade.getString(NS_ZUVO, QStringLiteral("LastBootUptime"));
        ZUVO_LOG_INFO(QStringLiteral("In verify; last boot uptime detected as %1\n").arg(last));
        // An unset or malformed record gives an invalid time, which compareBootTimes() treats as
        // the earliest, so any readable boot time then counts as a reboot.
        const QDateTime recorded = QDateTime::fromString(last, QLatin1String(kTimeFormat));
        if (!CGlobal::getHostBootTime(bootTime))
            bootTime = QDateTime();
        ZUVO_LOG_INFO(QStringLiteral("In verify; current boot uptime detected as %1\n")
                          .arg(bootTime.toString(QLatin1String(kTimeFormat))));
        const RebootFinding finding = compareBootTimes(recorded, bootTime);
        if (finding == RebootDetected) {
            ZUVO_LOG(CLogger::Info,
                     QStringLiteral("Current boot uptime is more than last boot uptime; Reboot "
                                    "detected"),
                     kAuditType);
            result = verificationRun(newLayout);
            verified = true;
        } else {
            result = noRebootEnding(finding, keptVerify);
        }
    }

    // True for a failed verification as well: once verificationRun() has given a result, the field
    // becomes "noVerify" and the gate refuses a further Verify. Only the no-reboot ending and a
    // failed forced run keep the earlier value.
    if (verified) {
        if (m_facade.setString(NS_ZUVO, kVerify, QStringLiteral("noVerify")) == 0)
            ZUVO_LOG_INFO(QStringLiteral("successfully set verify field to noverify\n"));
        // The deploy's own verification did not look at the boot time: empty.
        const QString boot =
            m_skipRebootDetection ? QString() : bootTime.toString(QLatin1String(kTimeFormat));
        m_facade.setString(NS_ZUVO, QStringLiteral("LastBootUptime"), boot);
    }

    // Only verificationRun() opens the staging handle, so the recheck guards a directory that may
    // have changed since it was judged.
    if (m_facade.getBool(NS_SETTINGS, QStringLiteral("SaveLogs"))) {
        // The staged script runs as root: only from the directory judged, while it still is.
        const bool judged = m_staging.isOpen() &&
                            CStagingPathRules::recheck(m_staging, m_stagingDirectory).isEmpty();
        QString archive;
        CWZKORMAdapter::gatherlogs(QStringLiteral("Verify"), judged, true, m_stagingDirectory,
                                   archive, false, newLayout);
    }
    // Cleared last, because verificationRun() reads this name to leave the component out of its
    // comparison.
    m_facade.setString(NS_ZUVO, QStringLiteral("ZUVOCompName"), QString());
    flushAudit();
    return result;
}

// Sets the deploy to activated without looking at the boot time, the staged files or their
// signatures. Both writes must succeed; if the first fails, the second is not tried and the result
// is ActivationFailed.
int CVerifyCommandExecutor::forcedPath(const QString& keptVerify)
{
    int result = ActivationFailed;
    if (m_facade.setString(NS_SETTINGS, kRequestStatus, kActivated) == 0 &&
        setStateAndMessage(kActivated, Success) == 0) {
        printMessage(QStringLiteral("Force Verification successful"));
        result = Success;
    } else {
        printMessage(QStringLiteral("Verification failed"));
    }
    // A verification that reached its result is done; a failed one may be tried again.
    const QString verify = result == Success ? QStringLiteral("noVerify") : keptVerify;
    if (m_facade.setString(NS_ZUVO, kVerify, verify) == 0)
        ZUVO_LOG_INFO(QStringLiteral("successfully set verify field to %1").arg(verify));
    return result;
}

// RequestStatus is left alone here, so the deploy stays pending and Verify can be run again after
// a reboot. A boot time earlier than the record also stores a MessageID and returns its own code
// instead of kNoRebootResult.
int CVerifyCommandExecutor::noRebootEnding(RebootFinding finding, const QString& keptVerify)
{
    int result = kNoRebootResult;
    if (finding == DetectionFailed) {
        ZUVO_LOG(CLogger::Info,
                 QStringLiteral("Current boot uptime is less than last boot uptime; Reboot "
                                "detection failed"),
                 kAuditType);
        m_facade.setString(NS_SETTINGS, QStringLiteral("MessageID"),
                           CGlobal::messageIdName(RebootDetectionFailed));
        m_facade.syncToolsToVZ(true, false);
        result = RebootDetectionFailed;
    } else {
        ZUVO_LOG(CLogger::Info, QStringLiteral("Server Reboot didn't happen so not verifying"),
                 kAuditType);
    }
    ZUVO_LOG_INFO(QStringLiteral("Could not detect reboot\n"));
    printMessage(QStringLiteral("Requires reboot to activate some of the components. Use "
                                "-activate command to reboot"));
    // If this write fails the field still reads "verifying", and the next run's gate has to settle
    // whether that mark is stale.
    if (m_facade.setString(NS_ZUVO, kVerify, keptVerify) == 0)
        ZUVO_LOG_INFO(QStringLiteral("successfully reset the verify field to %1").arg(keptVerify));
    else
        ZUVO_LOG_INFO(QStringLiteral("Failed to reset the verify field to %1").arg(keptVerify));
    return result;
}

// Returns 0 when the update manager may run; any other value is the final result, with the failure
// already recorded or the recording itself failed. It is called anew before each use of the update
// manager because the directory can change between the steps.
int CVerifyCommandExecutor::checkBeforeUpdateManagerRun()
{
    QString refusal = m_stagingRefusal;
    // An open handle is judged afresh. Without one, the refusal from opening stands, and an empty
    // refusal means the directory is missing.
    if (m_staging.isOpen())
        refusal = CStagingPathRules::recheck(m_staging, m_stagingDirectory);
    else if (refusal.isEmpty())
        refusal = QStringLiteral("it does not exist");
    if (!refusal.isEmpty()) {
        const QString shown = CStagingPathRules::printable(m_stagingDirectory);
        ZUVO_LOG_ERROR(
            QStringLiteral("Staging directory %1 cannot be used: %2").arg(shown, refusal));
        QList<int> ids{StagingDirectoryValidationFailedDetail};
        QList<QStringList> arguments{QStringList{shown}};
        const int rc = setStateAndMessage(kActivateFailed, StagingDirectoryValidationFailed, ids,
                                          false, arguments, QString());
        // A failure to record the state outranks the reason being recorded. The other failure
        // endings of the verification keep this order too, and print their message only after the
        // state is stored.
        if (rc != 0)
            return rc;
        printMessage(QStringLiteral("Staging directory validation failed: %1; Verification failed")
                         .arg(refusal));
        return StagingDirectoryValidationFailed;
    }
    // A missing security utility counts as a failed signature check, never as a pass.
    if (m_securityUtility && m_securityUtility->verifyUpdateManagerFiles(m_stagingDirectory) == 0)
        return 0;
    const int rc = setStateAndMessage(kActivateFailed, KORMSecurityVerficationFailed);
    if (rc != 0)
        return rc;
    printMessage(
        QStringLiteral("Signature verification of KORM files failed; Verification failed"));
    return KORMSecurityVerficationFailed;
}

// newLayout is also an output: execute() hands it on to the log gathering, and it stays false when
// the directory is refused before the layout is known.
int CVerifyCommandExecutor::verificationRun(bool& newLayout)
{
    // Judged once; a directory the rules refuse fails the activation and says why.
    m_staging = CStagingPathRules::open(m_stagingDirectory, m_stagingRefusal);
    if (!m_stagingRefusal.isEmpty())
        return checkBeforeUpdateManagerRun();
    const bool stagingExists = m_staging.isOpen();
    newLayout = CWZKORMAdapter::isWZKORMBuild800OrLater(m_stagingDirectory);
    CWZKORMAdapter adapter(m_stagingDirectory, m_stagingDirectory, m_facade, false, newLayout);

    bool componentsMissing = true;
    CHIntent inventory;
    // componentsMissing starts as true, so an inventory that cannot be read fails the activation
    // instead of skipping the comparison.
    if (m_facade.getSystemInventory(inventory) == 0) {
        QStringList exclusions;
        // After a completed self-update, the component named in ZUVOCompName is excluded from the
        // comparison.
        if (equals(m_facade.getString(NS_ZUVO, QStringLiteral("SelfUpdateStatus")), "Completed"))
            exclusions << m_facade.getString(NS_ZUVO, QStringLiteral("ZUVOCompName"));
        componentsMissing = adapter.compareComponents(inventory, exclusions) != 0;
    }
    setGranularStatus(VerifyStagedFiles, QString(), true);
    // With no staging directory the comparison is skipped and the files count as missing.
    const bool filesMissing = !stagingExists || adapter.compareWZKORMFiles() != 0;
    // Tested before the missing-files ending, so a run cut short by a signal is reported as
    // stopped and not as missing files.
    if (CStopSignals::signal() != 0)
        return stoppedVerification();
    // Without its files the update manager is not run at all.
    int version = 1;
    // version starts at 1, a failure, and only a version check that returns 0 clears it. With
    // files missing it stays 1 and the test below ends the run.
    if (!filesMissing) {
        if (const int refused = checkBeforeUpdateManagerRun())
            return refused;
        version = adapter.checkWZKORMVersion();
    }

    if (version != 0 || componentsMissing || filesMissing) {
        ZUVO_LOG_WARN(QStringLiteral("Activation failed due to missing KORM files\n"));
        const int rc = setStateAndMessage(kActivateFailed, ActivationFailedDueToMissingFiles);
        return rc != 0 ? rc : int(ActivationFailedDueToMissingFiles);
    }
    ZUVO_LOG_INFO(QStringLiteral("Required KORM files and components are present\n"));

    if (newLayout) {
        // The directory and signatures are checked a second time, since the version check ran
        // after the first. An older layout skips this whole block and is activated on the checks
        // above alone.
        if (const int refused = checkBeforeUpdateManagerRun())
            return refused;
        setGranularStatus(LaunchKORMVerify, QString(), true);
        HIntentList components;
        if (adapter.verify(components) != 0) {
            // A signal can also make the pass return non-zero, so it is ruled out before
            // components are blamed.
            if (CStopSignals::signal() != 0)
                return stoppedVerification();
            // The file names of the components the pass still finds to install.
            const QStringList names = adapter.needsInstallNames();
            ZUVO_LOG_WARN(QStringLiteral("Activation failed because some installed component "
                                         "versions have not been effected \n"));
            QList<int> ids{ActivationFailedDetail};
            QList<QStringList> arguments{QStringList{names.join(QLatin1Char(','))}};
            const int rc = setStateAndMessage(kActivateFailed, ActivationFailed, ids, false,
                                              arguments, QString());
            if (rc != 0)
                return rc;
            printMessage(QStringLiteral("Verification failed"));
            return ActivationFailed;
        }
    }
    return activate(adapter);
}

// The stop is stored as a failed activation. execute() then still sets "noVerify", so the mark
// does not outlive the run.
int CVerifyCommandExecutor::stoppedVerification()
{
    const int rc = setStateAndMessage(kActivateFailed, ActivationFailed);
    if (rc != 0)
        return rc;
    printMessage(QStringLiteral("Verification was stopped by %1; Verification failed")
                     .arg(CStopSignals::signalText(CStopSignals::signal())));
    return ActivationFailed;
}

// Reached only after the checks have passed. The status is written before the inventory work, and
// an inventory that cannot be read or written is only logged; the result depends on
// setStateAndMessage() alone.
int CVerifyCommandExecutor::activate(CWZKORMAdapter& adapter)
{
    if (m_facade.setString(NS_SETTINGS, kRequestStatus, kActivated) == 0)
        ZUVO_LOG(CLogger::Info, QStringLiteral("State successfully set to %1").arg(kActivated),
                 kAuditType);
    CHIntent inventory;
    if (m_facade.getSystemInventory(inventory) != 0) {
        printMessage(QStringLiteral("Failed to update activation results"));
        ZUVO_LOG_ERROR(QStringLiteral("Failed to read the System Inventory name space\n"));
    } else if (adapter.updateActivationResults(inventory, true) == 0) {
        CWZToolsSystemInventoryNS page;
        page = inventory;
        if (writeInventory(m_facade, page) != 0)
            ZUVO_LOG_ERROR(QStringLiteral("Failed to update the System Inventory name space after "
                                          "activation\n"));
    }
    const int rc = setStateAndMessage(kActivated, Success);
    if (rc != 0)
        return rc;
    printMessage(QStringLiteral("Verification successful"));
    return Success;
}
