// The agent's settings page ("Settings"): property names and the state words the code spells.
#pragma once

#include "globalconstants.h"

#include <QString>

namespace SettingsNames
{
// Being inline, each constant here is one object shared by all units that include the header.
inline const QString kNamespace = NS_SETTINGS;

// CWZToolsSettingsNS spells this property, UriBaseline and OperationMode as its own literals, so a
// rename must be made there as well.
inline const QString kRequestStatus = QStringLiteral("RequestStatus");
inline const QString kMessageId = QStringLiteral("MessageID");
// This name, MessageID and InstallOrStageOccurredViaMode also occur as members of CVZInstallState;
// there, this one holds a list of records.
inline const QString kAdditionalMessageIds = QStringLiteral("AdditionalMessageIDs");
inline const QString kInstallOrStageOccurredViaMode =
    QStringLiteral("InstallOrStageOccurredViaMode");
inline const QString kUriBaseline = QStringLiteral("UriBaseline");
inline const QString kUriBaselineVersion = QStringLiteral("UriBaselineVersion");
inline const QString kIgnoreWarnings = QStringLiteral("IgnoreWarnings");
inline const QString kOperationMode = QStringLiteral("OperationMode");
// CVZData declares a member of the same name for the console's own switch; the two values are
// separate.
inline const QString kEnableVexaQueuedUpdates = QStringLiteral("EnableVexaQueuedUpdates");
inline const QString kWaitTimeInSeconds = QStringLiteral("WaitTimeInSeconds");
inline const QString kUpdateSubOperationAllowed = QStringLiteral("UpdateSubOperationAllowed");
inline const QString kInstallationOptions = QStringLiteral("InstallationOptions");
inline const QString kSchedule = QStringLiteral("Schedule");
// Members of Schedule.
inline const QString kScheduleDateTime = QStringLiteral("DateTime");
// The date, options, type and delayed date have the same names in CVZInstallSchedule, which has no
// counterpart for ScheduleStatus and Recurrence.
inline const QString kScheduleOptions = QStringLiteral("ScheduleOptions");
inline const QString kScheduleStatus = QStringLiteral("ScheduleStatus");
inline const QString kScheduleType = QStringLiteral("ScheduleType");
inline const QString kRecurrence = QStringLiteral("Recurrence");
// Written by the agent, though the schema does not list it.
inline const QString kScheduledDelayedDateTime = QStringLiteral("ScheduledDelayedDateTime");
// Members of InstallationOptions.
inline const QString kOptionDowngrade = QStringLiteral("Downgrade");
// These names are bare because they are looked up inside the InstallationOptions sub-record, not
// at the top level of the page.
inline const QString kOptionFirmwareOnly = QStringLiteral("FirmwareOnly");
inline const QString kOptionRewrite = QStringLiteral("Rewrite");
inline const QString kOptionSoftwareOnly = QStringLiteral("SoftwareOnly");

// Values of RequestStatus.
inline const QString kIdle = QStringLiteral("Idle");
// When a settings page is validated, Idle is accepted by itself, whereas this word and the other
// states pass only if g_installStates contains them.
inline const QString kStageFailed = QStringLiteral("StageFailed");
inline const QString kInstallFailed = QStringLiteral("InstallFailed");
inline const QString kActivateFailed = QStringLiteral("ActivateFailed");
// CVZTaskSettingsNS accepts the same word as a task's TaskState, with exact case.
inline const QString kActivated = QStringLiteral("Activated");
// Values of OperationMode.
inline const QString kOnline = QStringLiteral("Online");
// Online and Offline are the only two words that CWZToolsSettingsNS accepts for OperationMode.
inline const QString kOffline = QStringLiteral("Offline");
// Value of UpdateSubOperationAllowed.
inline const QString kIgnore = QStringLiteral("Ignore");
// UriBaseline when no baseline is set.
inline const QString kNoBaseline = QStringLiteral("None");
} // namespace SettingsNames
