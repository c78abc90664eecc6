// Console-page vocabularies and checks, and the gates of taking a console request over into
// the agent's settings. The console's texts are compared ignoring letter case.
#include "kvrconsolerules.h"

#include "globalconstants.h"
#include "logger.h"
#include "operatingsystemsettingsnames.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

namespace
{
bool same(const QString& a, const QString& b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

bool oneOf(const QString& text, const QStringList& names)
{
    return names.contains(text, Qt::CaseInsensitive);
}

// Members checked by JSON type: a text such as "true" in one of them makes the whole page
// rejected.
const QStringList kBoolMembers = {ConsoleNames::kForceInstall, ConsoleNames::kDowngrade,
                                  ConsoleNames::kRewrite};
const QStringList kInstallTypes = {ConsoleNames::kFirmwareOnly, ConsoleNames::kFirmwareAndOSDrivers,
                                   ConsoleNames::kFirmwareOnlyOffline};
// Members accepted by name alone; their values are not looked at here. A new console member must
// be added to one of these lists, or pages that carry it are refused.
const QStringList kFreeMembers = {QStringLiteral("ApplianceUri"),
                                  ConsoleNames::kBaselineUri,
                                  QStringLiteral("BaselineUriTimestamp"),
                                  ConsoleNames::kInstallSchedule,
                                  ConsoleNames::kEnableVexaQueuedUpdates,
                                  QStringLiteral("Modified"),
                                  QStringLiteral("Name"),
                                  QStringLiteral("Type"),
                                  QStringLiteral("@odata.type")};
const QStringList kFreeInstallStateMembers = {
    ConsoleNames::kMessageId, ConsoleNames::kAdditionalMessageIds,
    ConsoleNames::kInstalledStateTimestamp, ConsoleNames::kUpdateSubOperationAllowed,
    ConsoleNames::kInstallOrStageOccurredViaMode};

// The InstallState child passes when every member does; the first one that does not is logged.
bool acceptsInstallState(const CHIntent& child)
{
    for (const QString& n : child.getMemberNames()) {
        ZUVO_LOG_INFO(QStringLiteral("installStateMember=%1\n").arg(n));
        bool accepted = false;
        // The state must be readable as text and be one of installStateNames; other members of the
        // child are judged by name only.
        if (same(n, ConsoleNames::kState)) {
            bool ok = false;
            const QString state = child.getString(n, ok);
            ZUVO_LOG_INFO(
                QStringLiteral("osSettingsStateStr=%1, ok=%2\n").arg(state).arg(ok ? 1 : 0));
            accepted = ok && CKVRConsoleRules::isInstallStateName(state);
        } else {
            accepted = oneOf(n, kFreeInstallStateMembers);
        }
        if (!accepted) {
            ZUVO_LOG_ERROR(
                QStringLiteral(
                    "ZUVO cannot understand member %1 in InstallState on wzserversettings\n")
                    .arg(n));
            return false;
        }
    }
    return true;
}

// Picks the check by member name: type for the flags, a nested walk for the install state, a fixed
// vocabulary for the install type. Whatever matches none of these must be in kFreeMembers.
bool acceptsMember(const CHIntent& page, const QString& m)
{
    if (oneOf(m, kBoolMembers))
        return page.getMemberType(m) == HMemberType::Bool;
    if (same(m, ConsoleNames::kInstallState)) {
        bool ok = false;
        HSharedPtr child = page.getHIntent(m, ok);
        return ok && child && acceptsInstallState(*child);
    }
    if (same(m, ConsoleNames::kInstallType)) {
        bool ok = false;
        const QString type = page.getString(m, ok);
        ZUVO_LOG_INFO(QStringLiteral("installType=%1, ok=%2\n").arg(type).arg(ok ? 1 : 0));
        return ok && oneOf(type, kInstallTypes);
    }
    return oneOf(m, kFreeMembers);
}
} // namespace

// The vocabulary that isInstallStateName checks against. The list is built on the first call and
// shared afterwards, so the returned reference stays valid for the life of the program.
const QStringList& CKVRConsoleRules::installStateNames()
{
    static const QStringList names = {
        ConsoleNames::kUninitialized,  ConsoleNames::kNotFound,
        ConsoleNames::kPending,        ConsoleNames::kStaging,
        ConsoleNames::kStaged,         ConsoleNames::kStageFailed,
        ConsoleNames::kInstalling,     ConsoleNames::kInstalledPendingReboot,
        ConsoleNames::kInstallFailed,  ConsoleNames::kActivating,
        SettingsNames::kActivated,     ConsoleNames::kActivationFailed,
        ConsoleNames::kScheduleFailed, ConsoleNames::kScheduled};
    return names;
}

bool CKVRConsoleRules::isInstallStateName(const QString& name)
{
    return oneOf(name, installStateNames());
}

// Codes run from 1 to 8 and map to index code - 1: 3 gives names[2], "CouldNotHonor". Anything
// outside, such as 0 or 9, gives "Idle". Keep the order in step with scheduleStatusText, which
// uses the same codes.
QString CKVRConsoleRules::scheduleStateName(int code)
{
    static const char* const names[] = {"Idle",
                                        "Pending",
                                        "CouldNotHonor",
                                        "WaitingForStageAndDeploy",
                                        "WaitingForRetryStageAndDeploy",
                                        "WaitingForDeploy",
                                        "ScheduleDeployInProgress",
                                        "Completed"};
    return QString::fromLatin1(code >= 1 && code <= 8 ? names[code - 1] : names[0]);
}

// The shorter wording for the same codes as scheduleStateName; several codes share a text. Code 3
// gives "Missed", while 2, 4, 5 and 6 all give "Waiting".
QString CKVRConsoleRules::scheduleStatusText(int code)
{
    static const char* const texts[] = {"Idle",    "Waiting", "Missed",      "Waiting",
                                        "Waiting", "Waiting", "In Progress", "Completed"};
    return QString::fromLatin1(code >= 1 && code <= 8 ? texts[code - 1] : texts[0]);
}

// True means the page must not be used. One member that is not understood is enough, and the check
// stops there, so the log names just the first offender. A page without members passes.
bool CKVRConsoleRules::rejectsConsolePage(const CHIntent& page)
{
    for (const QString& m : page.getMemberNames()) {
        ZUVO_LOG_INFO(QStringLiteral("member=%1\n").arg(m));
        if (!acceptsMember(page, m)) {
            ZUVO_LOG_ERROR(
                QStringLiteral("ZUVO cannot understand member %1 on wzserversettings\n").arg(m));
            return true;
        }
    }
    return false;
}

// Returns false when the child or its state cannot be read. Without the child, state keeps the
// caller's value, so pass in an empty string if it is used regardless of the result.
bool CKVRConsoleRules::installStateOf(const CHIntent& page, QString& state)
{
    bool ok = false;
    HSharedPtr child = page.getHIntent(ConsoleNames::kInstallState, ok);
    if (!ok || !child)
        return false;
    state = child->getString(ConsoleNames::kState, ok);
    return ok;
}

// Decides whether the page's state may go ahead. No readable state or "Uninitialized" closes the
// gate, "Pending" opens it only if the console page is "Pending" too, and any other state opens it
// without looking at the console page.
bool CKVRConsoleRules::installStateGate(const CHIntent& page, const CHIntent& consolePage)
{
    bool ok = false;
    HSharedPtr child = page.getHIntent(ConsoleNames::kInstallState, ok);
    if (!ok || !child)
        return false;
    const QString state = child->getString(ConsoleNames::kState, ok);
    ZUVO_LOG_INFO(QStringLiteral("stateStr=%1\n").arg(state));
    if (!ok)
        return false;
    if (!same(state, ConsoleNames::kPending))
        return !same(state, ConsoleNames::kUninitialized);
    // A console page without a readable state is not "Pending": the new state waits.
    QString old;
    installStateOf(consolePage, old);
    ZUVO_LOG_INFO(QStringLiteral("oldStateStr=%1\n").arg(old));
    return same(old, ConsoleNames::kPending);
}

// Returns 0 for equal states, otherwise a non-zero value. A pending queued update reports 0 before
// either page is read, and a missing state on the page or a missing child on the console page
// gives -1.
int CKVRConsoleRules::compareInstallStates(const CHIntent& page, const CHIntent& consolePage,
                                           bool queuedUpdatePending)
{
    if (queuedUpdatePending)
        return 0;
    QString state;
    if (!installStateOf(page, state))
        return -1;
    bool ok = false;
    HSharedPtr child = consolePage.getHIntent(ConsoleNames::kInstallState, ok);
    if (!ok || !child)
        return -1;
    const QString old = child->getString(ConsoleNames::kState, ok);
    return QString::compare(state, old, Qt::CaseInsensitive);
}

// Translates the console's install type and force flag into the agent's four option flags. Example
// without downgradeRewrite: force with kFirmwareOnly sets rewrite, downgrade and firmware-only,
// while force with kFirmwareAndOSDrivers sets all four.
void CKVRConsoleRules::installTypeFlags(const CHIntent& consolePage, bool downgradeRewrite,
                                        CHIntent& target)
{
    bool ok = false;
    const QString type = consolePage.getString(ConsoleNames::kInstallType, ok);
    bool force = consolePage.getBool(ConsoleNames::kForceInstall, ok);
    if (!ok)
        force = false;
    bool downgrade = false;
    bool rewrite = false;
    if (downgradeRewrite) {
        // The getter must stand left of ok, since it is the call that sets ok; swapped, the test
        // would use the result of an earlier read.
        downgrade = consolePage.getBool(ConsoleNames::kDowngrade, ok) && ok;
        rewrite = consolePage.getBool(ConsoleNames::kRewrite, ok) && ok;
    }
    bool fRewrite = false, fDowngrade = false, fFirmware = false, fSoftware = false;
    const bool firmwareOnly =
        same(type, ConsoleNames::kFirmwareOnly) || same(type, ConsoleNames::kFirmwareOnlyOffline);
    // With downgradeRewrite the console's separate flags are taken as they are and force has no
    // effect; the software flag stays false.
    if (downgradeRewrite) {
        fDowngrade = downgrade;
        fRewrite = rewrite;
        fFirmware = firmwareOnly;
    } else if (force) {
        if (firmwareOnly) {
            fRewrite = fDowngrade = fFirmware = true;
        } else if (same(type, ConsoleNames::kFirmwareAndOSDrivers)) {
            fRewrite = fDowngrade = fFirmware = fSoftware = true;
        }
    } else {
        fFirmware = firmwareOnly;
    }
    // All four are written on every call, false ones included, so a flag left in target by an
    // earlier request cannot survive.
    target.setBool(SettingsNames::kOptionRewrite, fRewrite);
    target.setBool(SettingsNames::kOptionDowngrade, fDowngrade);
    target.setBool(SettingsNames::kOptionFirmwareOnly, fFirmware);
    target.setBool(SettingsNames::kOptionSoftwareOnly, fSoftware);
}

// Collects the ids in list order and keeps duplicates. Null entries and missing or empty ids are
// dropped, so the result can be shorter than the input.
QStringList CKVRConsoleRules::messageIds(const HIntentList& messages)
{
    QStringList ids;
    for (const HSharedPtr& m : messages) {
        if (!m)
            continue;
        bool ok = false;
        const QString id = m->getString(ConsoleNames::kMessageId, ok);
        if (ok && !id.isEmpty())
            ids.append(id);
    }
    return ids;
}

bool CKVRConsoleRules::isConsoleRequestor(const QString& requestor)
{
    return same(requestor, ZuvoNames::kRequestorConsole) ||
           same(requestor, QStringLiteral("WZE Corlane"));
}

// Chooses between taking the console's request over and handling just its schedule. Each gate that
// fails ends in ScheduleOnly; only a request that passes them all and is in a suitable state gives
// TakeOverRequest.
CKVRConsoleRules::TakeOver CKVRConsoleRules::takeOverDecision(const TakeOverInputs& in,
                                                              bool& writeQueuedFlag)
{
    writeQueuedFlag = false;
    const QString& v = in.consoleState;
    if (same(v, ConsoleNames::kUninitialized))
        return ScheduleOnly;
    // The next two checks note their refusal here instead of returning, so each reason that
    // applies is logged before the queued-updates gate is evaluated.
    bool takeOver = true;
    // An offline install type is refused unless in.tarpon is set.
    if (same(in.installType, ConsoleNames::kFirmwareOnlyOffline) && !in.tarpon) {
        ZUVO_LOG_ERROR(QStringLiteral(
            "Not syncing the values from VZ, as Environment is Online but the request is Offline"));
        takeOver = false;
    }
    // On a state change, equal states on both sides mean there is nothing new to copy.
    if (in.stateChange && same(in.agentState, v)) {
        ZUVO_LOG_INFO(
            QStringLiteral("Not syncing the values from VZ, as the State in ZUVO Settings "
                           "and VZ namespace are same."));
        takeOver = false;
    }
    // On these two paths the queued-updates flag must be present and true. Present but false is
    // logged as the reason; absent ends in ScheduleOnly without a message of its own.
    if (in.stateChange || in.redfish) {
        if (in.queuedFlagPresent && !in.queuedFlag) {
            ZUVO_LOG_INFO(
                QStringLiteral("Not syncing the values from VZ, as enable vexa queued update "
                               "value is false in Brenmoor Mode in VZ namespace."));
            return ScheduleOnly;
        }
        if (!takeOver || !in.queuedFlagPresent)
            return ScheduleOnly;
        // Set before the state check below, so the caller can get true together with ScheduleOnly,
        // for example on a redfish request without a state change whose state is not "Pending".
        // The flag and the return value must be handled separately.
        writeQueuedFlag = true;
    } else if (!takeOver || !in.installTypeRead) {
        // Without the queued-updates read, the install type's read is the one that must hold.
        return ScheduleOnly;
    }
    // "Pending" qualifies on every path. Other states qualify only on a state change, and then not
    // when idle: with earlier gates passed, kStaged is taken over if in.stateChange is set and
    // otherwise ends in the warning below.
    if (same(v, ConsoleNames::kPending) ||
        (in.stateChange && !same(v, ConsoleNames::kUninitialized) &&
         !same(v, SettingsNames::kIdle)))
        return TakeOverRequest;
    ZUVO_LOG_WARN(QStringLiteral("Could not sync the values as OS Settings State is: %1").arg(v));
    return ScheduleOnly;
}

// Maps every form of "no baseline" to kNoBaseline: member absent, empty text, or the word "null"
// in any letter case. Other texts are returned unchanged and are not checked for being a valid
// URI.
QString CKVRConsoleRules::baselineUriForRequest(const QString& consoleUri, bool present)
{
    if (!present || consoleUri.isEmpty() || same(consoleUri, QStringLiteral("null")))
        return SettingsNames::kNoBaseline;
    return consoleUri;
}
