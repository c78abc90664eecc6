/*
 * Turns numeric message codes into their names and builds the full dotted message id from them.
 * The code and name pairs are spread once, on first use, into an array with one row per code in
 * the range, so a lookup is a range check and one index instead of a search. messageIdName reads
 * that array, and fullMessageId puts an upper-case prefix and the version in front of the name it
 * returns. The array does not change after it is built.
 */
#include "global.h"

#include <array>

namespace
{

struct MessageIdName {
    int code;
    const char* name;
};

// The order of the pairs is free, since each row's place comes from its code. Every code here must
// lie between kFirstMessageIdCode and kLastMessageIdCode, because the fill loop does not check it.
// The strings become part of the full message id, so correcting a spelling here changes the ids
// that are produced.
constexpr MessageIdName kNames[] = {
    {ComponentFailedToDeploy, "ComponentFailedToDeploy"},
    {WZKORMUnSupportedOSError, "WZKORMUnSupportedOSError"},
    {StateChangedInServerSettings, "StateChangedInServerSettings"},
    {Success, "Success"},
    {ClearStagingFailed, "ClearStagingFailed"},
    {InvalidBaselineUri, "InvalidBaselineUri"},
    {InvalidBaselineUriDetail, "InvalidBaselineUriDetail"},
    {InsufficientDiskSpace, "InsufficientDiskSpace"},
    {InsufficientDiskSpaceDetail, "InsufficientDiskSpaceDetail"},
    {VirtualMediaMountingFailed, "VirtualMediaMountingFailed"},
    {VirtualMediaBusy, "VirtualMediaBusy"},
    {BaselineUriIsNotAnTRV, "BaselineUriIsNotAnTRV"},
    {BaselineUriIsNotAnTRVDetail, "BaselineUriIsNotAnTRVDetail"},
    {FileCopyError, "FileCopyError"},
    {WZKORMExecutionError, "WZKORMExecutionError"},
    {WZKORMInventoryFailed, "WZKORMInventoryFailed"},
    {WZKORMDeploymentFailed, "WZKORMDeploymentFailed"},
    {WZKORMVersionMismatch, "WZKORMVersionMismatch"},
    {KormRunningInstanceFound, "KormRunningInstanceFound"},
    {StagingDirectoryValidationFailed, "StagingDirectoryValidationFailed"},
    {StagingDirectoryValidationFailedDetail, "StagingDirectoryValidationFailedDetail"},
    {StagingDirectoryCreationFailed, "StagingDirectoryCreationFailed"},
    {StagingDirectoryCreationFailedDetail, "StagingDirectoryCreationFailedDetail"},
    {StagingTimeOutOccurred, "StagingTimeOutOccurred"},
    {RebootError, "RebootError"},
    {RecoveryStageFailed, "RecoveryStageFailed"},
    {RecoveryDeployFailed, "RecoveryDeployFailed"},
    {UnknownDataInWZServerSettings, "UnknownDataInWZServerSettings"},
    {ScheduleMissed, "ScheduleMissed"},
    {UnsupportedModeForSchedule, "UnsupportedModeForSchedule"},
    {InvalidScheduleTime, "InvalidScheduleTime"},
    {StagedInOnDemandMode, "StagedInOnDemandMode"},
    {StagedInAutoMode, "StagedInAutoMode"},
    {DeployedInOnDemandMode, "DeployedInOnDemandMode"},
    {DeployedInAutoMode, "DeployedInAutoMode"},
    {RetryStageAtScheduleTime, "RetryStageAtScheduleTime"},
    {KORMSecurityVerficationFailed, "KORMSecurityVerficationFailed"},
    {ActivationFailed, "ActivationFailed"},
    {ActivationFailedDetail, "ActivationFailedDetail"},
    {ActivationFailedDueToMissingFiles, "ActivationFailedDueToMissingFiles"},
    {KORMDebrandedVersion, "KORMDebrandedVersion"},
    {KORMPreviousVersion, "KORMPreviousVersion"},
    {InstallFailedDueToMissingFiles, "InstallFailedDueToMissingFiles"},
    {CompSecurityVerficationFailed, "CompSecurityVerficationFailed"},
    {RebootDetectionFailed, "RebootDetectionFailed"},
    {WaitingForUpdateManagerInstruction, "WaitingForUpdateManagerInstruction"},
    {HigherZUVOModeIsNeeded, "HigherZUVOModeIsNeeded"},
    {VexaQueuedUpdatePending, "VexaQueuedUpdatePending"},
    {VexaQueuedUpdateRebootRequired, "VexaQueuedUpdateRebootRequired"},
    {VexaQueuedUpdateInProgress, "VexaQueuedUpdateInProgress"},
    {VexaQueuedUpdateCompleted, "VexaQueuedUpdateCompleted"},
    {LegacyAndVexaQueuedUpdatesRequested, "LegacyAndVexaQueuedUpdatesRequested"},
    {VexaQueuedUpdateDisabled, "VexaQueuedUpdateDisabled"},
    {KORMExecutionError, "KORMExecutionError"},
    {KORMInventoryFailed, "KORMInventoryFailed"},
    {KORMDeploymentFailed, "KORMDeploymentFailed"},
    {StagedInOnDemandVexaQueuedMode, "StagedInOnDemandVexaQueuedMode"},
    {StagedInAutoVexaQueuedMode, "StagedInAutoVexaQueuedMode"},
    {DeployedInOnDemandVexaQueuedMode, "DeployedInOnDemandVexaQueuedMode"},
    {DeployedInAutoVexaQueuedMode, "DeployedInAutoVexaQueuedMode"},
    {KORMVersionMismatchInHighSecurityMode, "KORMVersionMismatchInHighSecurityMode"},
    {SystemNotInMaintenanceMode, "SystemNotInMaintenanceMode"},
    {FailedDependencyComponent, "FailedDependencyComponent"},
    {RebootCouldNotBeHonored, "RebootCouldNotBeHonored"},
    {PendingRequestAccepted, "PendingRequestAccepted"},
    {VirtualMediaMountSuccesfull, "VirtualMediaMountSuccesfull"},
    {VirtualMediaMountRetry, "VirtualMediaMountRetry"},
    {CopyingRequiredFiles, "CopyingRequiredFiles"},
    {LaunchKORMStaging, "LaunchKORMStaging"},
    {LaunchKORMInstall, "LaunchKORMInstall"},
    {LaunchKORMVerify, "LaunchKORMVerify"},
    {StageComponent, "StageComponent"},
    {VerifyStagedFiles, "VerifyStagedFiles"},
    {RebootingSystem, "RebootingSystem"},
    {ComponentUptoDate, "ComponentUptoDate"},
};

// Both ends of the range count, hence the + 1: the first code takes row 0 and the last row 119.
constexpr int kTableSize = kLastMessageIdCode - kFirstMessageIdCode + 1; // 120 rows

// Rows indexed by code minus the first code; a row without a name stays null.
const std::array<const char*, kTableSize>& nameTable()
{
    // A function-local static is initialised once even when several threads make the first call
    // together; later calls return the same array.
    static const std::array<const char*, kTableSize> table = [] {
        // The empty braces set all rows to null. Without them the gaps would hold indeterminate
        // pointers, and the null test in messageIdName could not detect them.
        std::array<const char*, kTableSize> t{};
        // If two pairs carried the same code, the later one would silently win.
        for (const MessageIdName& n : kNames)
            t[size_t(n.code - kFirstMessageIdCode)] = n.name;
        return t;
    }();
    return table;
}

} // namespace

// Gives a null QString both for a code outside the range and for one inside it that has no name,
// so a caller cannot tell the two apart.
QString CGlobal::messageIdName(int code)
{
    // Must come before the subtraction below: a code under the first one would give a negative
    // difference, which size_t turns into a huge index, and the array's operator[] does not check
    // bounds.
    if (code < kFirstMessageIdCode || code > kLastMessageIdCode)
        return QString();
    const char* name = nameTable()[size_t(code - kFirstMessageIdCode)];
    return name ? QString::fromLatin1(name) : QString();
}

// Replaces whatever result held before.
void CGlobal::fullMessageId(int code, QString& result)
{
    // The flag is read on every call, so the prefix, ZUVO or WZZUVO, follows its current value.
    const QString prefix =
        g_supportedPlatform ? QStringLiteral("zuvo").toUpper() : QStringLiteral("wzzuvo").toUpper();
    // With g_supportedPlatform true, the code Success gives "ZUVO.", the version, then ".Success".
    // A code without a name still gives prefix and version, and the id then ends in a dot.
    result = prefix + QLatin1Char('.') + ZUVO_VERSION + QLatin1Char('.') + messageIdName(code);
}
