// CReport: the "User Action Needed" text, from the request state, the mode, the requestor,
// the console's instruction and the last operation's message ids.
#include "report.h"

#include "global.h"
#include "messageidcode.h"
#include "metadatainterface.h"

namespace
{

const QString kTools = QStringLiteral("CZUVOData");
const QString kSettings = QStringLiteral("CZUVOSettingsData");

const char* const kOfflineInOnline =
    "Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" and "
    "\"deployreboot\" commands are not allowed.";
const char* const kIdleConsole =
    "If the mode is one of the auto modes, wait for the service to start the operation / If the "
    "mode is onDemand, execute any command to update the status";
const char* const kIdleOther =
    "To perform firmware update, in Corlane,  import the server, create, and apply a server "
    "profile with baseline. In Ferrow, connect the server to FRW and trigger an Update Firmware "
    "action. In Vexa Sondrel Pack, import the server and perform Firmware Update.";
const char* const kServiceNotRunning =
    "Currently ZUVO Service is not running, ZUVO service must be running at the scheduled time "
    "for deployment to happen.";
const char* const kScheduleNeedsDeployReboot =
    "Current mode is not supported for schedule, please make sure that mode is changed to "
    "AutoDeployReboot before schedule time.";
const char* const kScheduleNeedsDeploy =
    "Current mode is not supported for schedule, please make sure that mode is changed to "
    "AutoDeploy/AutoDeployReboot before schedule time.";
const char* const kStageOrDeploy = "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to "
                                   "stage or deploy the components";
const char* const kKormRunning = "An instance of KORM is found to be running. Stage/Deploy "
                                 "operation cannot be performed when KORM is running.";
const char* const kNone = "None";
const char* const kWaitingForConsole =
    "The update state is waiting for a user triggered action. Provide further instructions from "
    "Management Appliance to allow the update to proceed.";
const char* const kStaging = "Staging is in progress and will take several minutes to complete";
const char* const kHigherMode = "The current mode of ZUVO is not sufficient to proceed with "
                                "update. Upgrade the ZUVO mode to proceed.";
const char* const kDeploy =
    "Execute \"deploy\" or \"deployreboot\" command to deploy the components";
const char* const kInstalling =
    "Deploy is in progress, user needs to wait for the operation to complete";
const char* const kActivate = "Execute \"activate\" or \"deployreboot\" command to reboot the "
                              "system to activate the components";
const char* const kAutoVerify =
    "Verification is automatic, user needs to wait until the state moves to Activated";
const char* const kVerify = "Execute verify command after the system gets rebooted";
const char* const kActivated =
    "None. Activation is complete and node is updated with the current baseline";

// Compares the whole text; use it where "autodeploy" must not match "autodeployreboot".
bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Finds the word anywhere in the text, so "auto" matches AutoStage, AutoDeploy and
// AutoDeployReboot alike.
bool has(const QString& a, const char* b)
{
    return a.contains(QLatin1String(b), Qt::CaseInsensitive);
}

} // namespace

// The first rule that fits sets the text, so the order of the tests is part of the result.
// m_requeststatus and m_fields must be filled beforehand. The request state is compared with its
// letter case, while modes, requestors and sub-operations are compared without it.
bool CReport::describeOperationStatus(bool tarponMode, QString& text)
{
    const QString& status = m_requeststatus;
    const QString mode = m_metadata->getString(kTools, QStringLiteral("Mode"));
    const QString requestor = m_metadata->getString(kTools, QStringLiteral("OperationRequestor"));
    const QString subOperation = m_metadata->getString(QStringLiteral("Settings"),
                                                       QStringLiteral("UpdateSubOperationAllowed"));
    const HIntentList messages =
        m_metadata->getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"));
    const QStringList ids = MetadataInterface::getMessageIDs(messages);
    const QString operationMode = m_metadata->getString(kSettings, QStringLiteral("OperationMode"));
    QString kormRunningId;
    CGlobal::fullMessageId(KormRunningInstanceFound, kormRunningId);
    // The note about a running KORM instance comes from the message ids stored with the last
    // operation, not from a look at the running processes.
    const bool kormRunning = ids.contains(kormRunningId, Qt::CaseInsensitive);
    bool ok = false;
    // Taken from the summary's own field and matched as part of the text, so further words around
    // "Waiting" do no harm.
    const bool waiting =
        has(m_fields->getString(QStringLiteral("Scheduled Status"), ok), "Waiting");
    // For the cases in which nothing is asked of the user: the KORM note if its id was recorded,
    // otherwise "None".
    const auto runningCheck = [&]() {
        return QString::fromLatin1(kormRunning ? kKormRunning : kNone);
    };
    // Returns false so that a branch can fill the text and report "text found" in one return
    // statement.
    const auto set = [&](const QString& value) {
        text = value;
        return false;
    };
    const auto fixed = [&](const char* value) { return set(QString::fromLatin1(value)); };

    // Stands ahead of the state tests and therefore hides the text of every state, failures
    // included, unless tarponMode is set.
    if (!tarponMode && same(operationMode, "Offline"))
        return fixed(kOfflineInOnline);
    if (status == QLatin1String("Idle")) {
        const QString again = m_metadata->getString(kTools, QStringLiteral("OperationRequestor"));
        return fixed(same(again, "WZCorlane") || same(again, "Vexa Sondrel Pack") ? kIdleConsole
                                                                                  : kIdleOther);
    }
    if (status == QLatin1String("Pending") || status == QLatin1String("Scheduled")) {
        if (waiting) {
            // A waiting schedule needs the service first and a fitting mode second, and the first
            // obstacle found is the one shown. With the service running and mode AutoStage,
            // WZCorlane is told to use AutoDeployReboot, while other requestors may choose
            // AutoDeploy as well.
            if (!CGlobal::isServiceRunning())
                return fixed(kServiceNotRunning);
            if (!same(mode, "autodeploy") && !same(mode, "autodeployreboot"))
                return fixed(same(requestor, "WZCorlane") ? kScheduleNeedsDeployReboot
                                                          : kScheduleNeedsDeploy);
            return set(runningCheck());
        }
        // OnDemand goes first, as there the user has to run the command whatever the console
        // allows. Next, a sub-operation with "ignore" or "stage" means nothing is held back. An
        // auto mode without either is waiting for the console: AutoDeploy with an empty
        // sub-operation gives kWaitingForConsole.
        if (same(mode, "ondemand"))
            return fixed(kStageOrDeploy);
        if (has(subOperation, "ignore") || has(subOperation, "stage"))
            return set(runningCheck());
        if (has(mode, "auto"))
            return fixed(kWaitingForConsole);
        return set(runningCheck());
    }
    if (status == QLatin1String("Staging"))
        return fixed(kStaging);
    if (status == QLatin1String("Staged")) {
        if (same(mode, "ondemand"))
            return fixed(kDeploy);
        // Has to come before the general "auto" test, which would match AutoStage too. This mode
        // stops after staging: if the console already allows the deploy, the mode is what holds it
        // back; otherwise the user is told to deploy by command.
        if (same(mode, "autostage"))
            return fixed(has(subOperation, "deploy") ? kHigherMode : kDeploy);
        if (has(subOperation, "ignore") || has(subOperation, "deploy"))
            return set(runningCheck());
        if (has(mode, "auto"))
            return fixed(kWaitingForConsole);
        return set(runningCheck());
    }
    if (status == QLatin1String("Installing"))
        return fixed(kInstalling);
    if (status == QLatin1String("InstalledPendingReboot")) {
        // These three modes do not reboot by themselves. AutoDeploy with "reboot" allowed gives
        // kHigherMode, whereas OnDemand with the same permission gives kActivate, because it is
        // not an auto mode.
        if (same(mode, "ondemand") || same(mode, "autostage") || same(mode, "autodeploy"))
            return fixed(has(subOperation, "reboot") && has(mode, "auto") ? kHigherMode
                                                                          : kActivate);
        if (has(subOperation, "ignore") || has(subOperation, "reboot"))
            return fixed(kNone);
        // AutoDeployReboot without the reboot permission is held up by the console. A mode not
        // known here ends with "None".
        return fixed(same(mode, "autodeployreboot") ? kWaitingForConsole : kNone);
    }
    if (status == QLatin1String("Activating")) {
        if (!same(mode, "ondemand"))
            return fixed(kNone);
        return fixed(same(m_metadata->getString(kTools, QStringLiteral("Verify")), "autoVerify")
                         ? kAutoVerify
                         : kVerify);
    }
    if (status == QLatin1String("Activated"))
        return fixed(kActivated);
    // A state not named in this method returns false and leaves text as the caller passed it in.
    // Just the four failure states go on to the message lookup.
    if (status != QLatin1String("StageFailed") && status != QLatin1String("InstallFailed") &&
        status != QLatin1String("ActivateFailed") && status != QLatin1String("ScheduleFailed"))
        return false;

    // The failure rule: the last of the first n records that is neither a success nor the
    // failed-dependency note names the failure.
    const QString success = CGlobal::messageIdName(Success);
    const QString failedDependency = CGlobal::messageIdName(FailedDependencyComponent);
    HSharedPtr chosen;
    QString chosenName;
    bool chosenOwn = false;
    // The loop stops at the shorter of the two lists, so neither index can overrun. There is no
    // break on a match, since a later failure replaces an earlier one: for Success, failure A,
    // failure B, FailedDependencyComponent the choice is B.
    for (int i = 0; i < ids.size() && i < messages.size(); ++i) {
        const HSharedPtr record = messages.at(i);
        const QString id = record ? record->getString(QStringLiteral("MessageID"), ok) : QString();
        bool own = false;
        const QString name = messageName(id, own);
        if (name == success || name == failedDependency)
            continue;
        chosen = record;
        chosenName = name;
        chosenOwn = own;
    }
    if (chosen) {
        // A message that is not the agent's own is looked up with the staging flag set. If no text
        // is found, true tells the caller that the failure has no description.
        const QString message = lookupMessage(chosenName, true, !chosenOwn);
        if (message.isEmpty())
            return true;
        return set(
            fillPlaceholders(message, chosen->getStringList(QStringLiteral("MessageArgs"), ok)));
    }
    // Reached when the records hold nothing but successes and dependency notes, or when there are
    // none. The single message id from the settings then stands in, and its text is used without
    // filling in arguments.
    const QString fallback =
        lookupMessage(m_metadata->getString(kSettings, QStringLiteral("MessageID")), false, false);
    if (fallback.isEmpty())
        return true;
    return set(fallback);
}
