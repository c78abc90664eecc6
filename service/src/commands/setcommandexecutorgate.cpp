// CSetCommandExecutor: which option may change in which request state, and the Mode transitions.
#include "setcommandexecutor.h"

#include "logger.h"
#include "metadatainterface.h"
#include "optionrules.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

#include <QDir>

namespace
{

// Matches the whole text without regard to case, so a stored "PENDING" and the literal "Pending"
// count as the same state.
bool is(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

bool isAny(const QString& a, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (is(a, w))
            return true;
    return false;
}

// True for Pending, Staging and Installing alike. Callers that want to let waiting work through
// therefore test Pending first; an empty status does not match and counts as no operation running.
bool endsInIng(const QString& state)
{
    return state.endsWith(QLatin1String("ing"), Qt::CaseInsensitive);
}

} // namespace

// Decides from its three arguments alone. The first test that applies gives the answer, so the
// order matters: the Idle test, for example, stands before the per-mode lists, which do not name
// Idle.
bool CSetCommandExecutor::modeChangeRule(const QString& current, const QString& status,
                                         const QString& requested)
{
    // The mode already stored is accepted in every state; setMode works out whether anything is
    // left to do.
    if (current.compare(requested, Qt::CaseInsensitive) == 0)
        return true;
    if (is(current, "ondemand"))
        return is(status, "Pending") || !endsInIng(status);
    if (is(status, "Idle"))
        return true;
    // Leaving autostage for ondemand is refused only during Staging, while the two deploying modes
    // are accepted in every state.
    if (is(current, "autostage")) {
        if (is(requested, "ondemand"))
            return !is(status, "Staging");
        if (isAny(requested, {"autodeploy", "autodeployreboot"}))
            return true;
        return false;
    }
    // Only the listed states pass: with StageFailed the change is accepted, with Staged or
    // Installing it is not.
    if (is(current, "autodeploy") &&
        isAny(requested, {"ondemand", "autostage", "autodeployreboot"}))
        return isAny(status, {"Pending", "StageFailed", "InstallFailed", "InstalledPendingReboot",
                              "Activated", "ActivateFailed", "Scheduled", "ScheduleFailed"});
    // The same list without InstalledPendingReboot. In that state autodeployreboot cannot become
    // autodeploy, although the opposite change is accepted.
    if (is(current, "autodeployreboot") &&
        isAny(requested, {"ondemand", "autostage", "autodeploy"}))
        return isAny(status, {"Pending", "StageFailed", "InstallFailed", "Activated",
                              "ActivateFailed", "Scheduled", "ScheduleFailed"});
    return false;
}

bool CSetCommandExecutor::isModeChangeAllowed(const QString& requested)
{
    const QString current = storedString(NS_ZUVO, QStringLiteral("Mode"));
    const bool selfUpdate = m_metadata->getBool(NS_ZUVO, ZuvoNames::kIsSelfUpdate);
    const QString status = storedString(NS_SETTINGS, SettingsNames::kRequestStatus);
    if (modeChangeRule(current, status, requested))
        return true;
    // Reached only when the rule above has refused. A self update that is Installing may still
    // change the mode, whatever the two modes are.
    if (selfUpdate && is(status, "Installing"))
        return true;
    printWarning(QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state")
                     .arg(current, requested, status));
    return false;
}

// Answers from the request state, the requestor and the self update flag. Only Mode and
// BaselineUri look at the value here; ranges and formats are left to the setters.
bool CSetCommandExecutor::isOptionChangeAllowed(int index, const QString& value)
{
    const QString status = storedString(NS_SETTINGS, SettingsNames::kRequestStatus);
    const QString requestor = storedString(NS_ZUVO, ZuvoNames::kOperationRequestor);
    // Prints the reason and yields false, so a case can refuse in one return statement. Cases that
    // return false without it leave the console silent.
    const auto refuse = [this](const QString& text) {
        printError(text);
        return false;
    };

    switch (index) {
    case COptionRules::PollingIntervalInMinutes:
    case COptionRules::IgnoreWarnings:
    case COptionRules::Action:
    case COptionRules::RebootMessage:
    case COptionRules::RebootDelay:
    case COptionRules::SaveLogs:
    case COptionRules::TpmBypassFlag:
    case COptionRules::RebootAllowed:
    case COptionRules::VexaUserName:
    case COptionRules::VexaPassword:
    case COptionRules::DirectDeploy:
    case COptionRules::UpdateSubOperationAllowed:
        return true;
    case COptionRules::Mode:
        return isModeChangeAllowed(value);
    case COptionRules::StagingDirectory:
        // The same test as for ondemand in modeChangeRule: Pending and resting states pass,
        // Staging and Installing do not, because the staging directory is in use then.
        if (is(status, "Pending") || !endsInIng(status))
            return true;
        return refuse(QStringLiteral("Failed to set StagingDirectory: Current deploy status is %1. "
                                     "Staging directory cannot be changed in this state.")
                          .arg(status));
    case COptionRules::Force:
        if (is(status, "Staging"))
            return refuse(
                QStringLiteral("Failed to set ForceOptions: ForceOptions cannot be set in the %1 "
                               "state")
                    .arg(status));
        return true;
    case COptionRules::OptionalComponents:
        if (is(status, "Staging"))
            return refuse(QStringLiteral("Failed to set OptionalComponents: OptionalComponents "
                                         "cannot be set in the %1 state")
                              .arg(status));
        return true;
    case COptionRules::StageRetryCount:
        return !is(status, "Staging");
    case COptionRules::OperationRequestor:
    case COptionRules::IsSelfUpdate:
    case COptionRules::SelfUpdateStatus:
    case COptionRules::ZuvoCompName:
    case COptionRules::WzKormPid:
    case COptionRules::RequestStatus:
    case COptionRules::BaselineVersion:
    case COptionRules::Verify:
        // The options grouped here are accepted only when this executor runs for a self update;
        // otherwise they are refused without a message.
        return m_selfUpdate;
    case COptionRules::InstallStageOccurredMode:
        if (isAny(status, {"Staging", "Installing"})) {
            ZUVO_LOG_INFO(QStringLiteral("Failed to set StageDeployOccuredViaMode \n"));
            return false;
        }
        return true;
    case COptionRules::BaselineUri: {
        // "None" passes this test even while the task queue has entries, but it still has to pass
        // the state and requestor tests below.
        if (m_metadata->hasVexaTaskQueueEntries() && !is(value, "None"))
            return refuse(QStringLiteral("Set baselineuri can be set only when Vexa task queue is "
                                         "empty"));
        if (is(status, "Staging"))
            return refuse(QStringLiteral("Failed to set Baseline URI: Baseline URI cannot be set "
                                         "in the %1 state")
                              .arg(status));
        if (m_selfUpdate)
            return true;
        const QString again = storedString(NS_ZUVO, ZuvoNames::kOperationRequestor);
        if (isAny(again, {"OS Administrator", "Vexa Sondrel Pack"}))
            return true;
        return refuse(QStringLiteral(
            "Failed to set Baseline URI: Server is under Corlane control, Baseline URI cannot "
            "be changed. Contact your Corlane administrator to change baseline"));
    }
    case COptionRules::EnableVexaQueuedUpdates:
        // An OS Administrator with status Staged gets through here. In Pending the same requestor
        // falls past the Corlane test and is refused with the text that names the state.
        if (is(requestor, "OS Administrator") &&
            !isAny(status, {"Pending", "Staging", "Installing"}))
            return true;
        if (isAny(requestor, {"WZCorlane", "WZE Corlane"}))
            return refuse(QStringLiteral("Setting enable Vexa queued update flag is not allowed "
                                         "when system is under %1 control. Contact your Corlane "
                                         "administrator to change the flag")
                              .arg(requestor));
        return refuse(
            QStringLiteral("Setting enable Vexa queued update flag is not allowed in state %1")
                .arg(status));
    default:
        // 0, VEXACERTIFICATE and everything above the table, negative indexes included.
        return false;
    }
}

// Tells whether setting the value would change nothing. Each option has its own idea of equality,
// and an option without a case is reported as not stored, so it is treated as a change.
bool CSetCommandExecutor::isAlreadyStored(int index, const QString& value)
{
    switch (index) {
    case COptionRules::EnableVexaQueuedUpdates:
        // Any text other than "true" is compared as false, so a stored false matches "FALSE".
        return m_metadata->getBool(NS_SETTINGS, SettingsNames::kEnableVexaQueuedUpdates) ==
               is(value, "true");
    case COptionRules::BaselineUri:
        // Compared exactly, upper and lower case included, unlike Mode below.
        return storedString(NS_SETTINGS, SettingsNames::kUriBaseline) == value;
    case COptionRules::StagingDirectory:
        // Both sides are cleaned first, so "/data/stage/" and "/data/stage" are the same
        // directory.
        return QDir::cleanPath(storedString(NS_ZUVO, ZuvoNames::kStagingDirectory)) ==
               QDir::cleanPath(value);
    case COptionRules::Mode:
        return storedString(NS_ZUVO, QStringLiteral("Mode")).compare(value, Qt::CaseInsensitive) ==
               0;
    default:
        return false;
    }
}
