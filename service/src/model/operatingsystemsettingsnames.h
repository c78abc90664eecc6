// The console's baseline-settings page ("WzServerSettings"): the members the agent reads and
// writes, the install-state words and the console's option words. The console defines the page,
// so only the words it shares with the agent's settings page are checked against a schema.
#pragma once

#include "globalconstants.h"

#include <QString>

namespace ConsoleNames
{
// The names are inline variables, so all units including this header share one object of each,
// constructed before the globals such a unit defines below the include.
inline const QString kNamespace = NS_WZ_SERVER_SETTINGS;

// Members at the top level of the page. InstallState and InstallSchedule hold members of their
// own, named in the groups below.
inline const QString kInstallState = QStringLiteral("InstallState");
inline const QString kInstallType = QStringLiteral("InstallType");
inline const QString kForceInstall = QStringLiteral("ForceInstall");
// Ignoring case, Downgrade and Rewrite are also words that COptionRules::parseInstallationOptions
// accepts in a FORCE list; here each names a separate member.
inline const QString kDowngrade = QStringLiteral("Downgrade");
inline const QString kRewrite = QStringLiteral("Rewrite");
inline const QString kInstallSchedule = QStringLiteral("InstallSchedule");
inline const QString kBaselineUri = QStringLiteral("BaselineUri");
// Equals the option word ENABLEVEXAQUEUEDUPDATES only when case is ignored. Keys of
// COptionRules::OptionTable are upper case and matched exactly, so this name must be upper-cased
// before a lookup there.
inline const QString kEnableVexaQueuedUpdates = QStringLiteral("EnableVexaQueuedUpdates");
inline const QString kWaitTimeInSeconds = QStringLiteral("WaitTimeInSeconds");

// Members of InstallState.
inline const QString kState = QStringLiteral("State");
inline const QString kMessageId = QStringLiteral("MessageID");
inline const QString kAdditionalMessageIds = QStringLiteral("AdditionalMessageIDs");
inline const QString kMessageArgs = QStringLiteral("MessageArgs");
inline const QString kInstalledStateTimestamp = QStringLiteral("InstalledStateTimestamp");
inline const QString kUpdateSubOperationAllowed = QStringLiteral("UpdateSubOperationAllowed");
// Upper-casing this name does not give the option word INSTALLSTAGEOCCURREDMODE, so the two need
// an explicit mapping.
inline const QString kInstallOrStageOccurredViaMode =
    QStringLiteral("InstallOrStageOccurredViaMode");

// Members of InstallSchedule.
inline const QString kDateTime = QStringLiteral("DateTime");
inline const QString kScheduleOptions = QStringLiteral("ScheduleOptions");
// Words of ScheduleOptions.
inline const QString kStageAlongWithDeploy = QStringLiteral("StageAlongWithDeploy");
// This word is the beginning of StageImmediatelyAndRetryAtDeployTime, so compare whole words: a
// prefix test would take the retry option for this one.
inline const QString kStageImmediately = QStringLiteral("StageImmediately");
inline const QString kStageImmediatelyAndRetryAtDeployTime =
    QStringLiteral("StageImmediatelyAndRetryAtDeployTime");

// Install-state words.
inline const QString kUninitialized = QStringLiteral("Uninitialized");
// Also occurs inside InstalledPendingReboot; a substring search for Pending would match both
// states.
inline const QString kPending = QStringLiteral("Pending");
inline const QString kStaging = QStringLiteral("Staging");
inline const QString kStaged = QStringLiteral("Staged");
inline const QString kStageFailed = QStringLiteral("StageFailed");
inline const QString kScheduled = QStringLiteral("Scheduled");
inline const QString kScheduleFailed = QStringLiteral("ScheduleFailed");
inline const QString kInstalling = QStringLiteral("Installing");
inline const QString kInstallFailed = QStringLiteral("InstallFailed");
inline const QString kInstalledPendingReboot = QStringLiteral("InstalledPendingReboot");
inline const QString kActivating = QStringLiteral("Activating");
inline const QString kActivated = QStringLiteral("Activated");
inline const QString kActivationFailed = QStringLiteral("ActivationFailed");
inline const QString kNotFound = QStringLiteral("NotFound");

// Install types.
inline const QString kFirmwareOnly = QStringLiteral("FirmwareOnly");
inline const QString kFirmwareAndOSDrivers = QStringLiteral("FirmwareAndOSDrivers");
// Starts with the whole of FirmwareOnly, so install types must be compared in full as well.
inline const QString kFirmwareOnlyOffline = QStringLiteral("FirmwareOnlyOffline");
} // namespace ConsoleNames
