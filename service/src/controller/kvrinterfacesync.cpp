// Console-page vocabularies and checks, and the gates of taking a console request over into
// the agent's settings. The console's texts are compared ignoring letter case.
#include "kvrconsolerules.h"

#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"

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

const QStringList kBoolMembers = {QStringLiteral("ForceInstall"), QStringLiteral("Downgrade"),
                                  QStringLiteral("Rewrite")};
const QStringList kInstallTypes = {QStringLiteral("FirmwareOnly"),
                                   QStringLiteral("FirmwareAndOSDrivers"),
                                   QStringLiteral("FirmwareOnlyOffline")};
const QStringList kFreeMembers = {
    QStringLiteral("ApplianceUri"),       QStringLiteral("BaselineUri"),
    QStringLiteral("BaselineUriTimestamp"), QStringLiteral("InstallSchedule"),
    QStringLiteral("EnableVexaQueuedUpdates"), QStringLiteral("Modified"),
    QStringLiteral("Name"),               QStringLiteral("Type"),
    QStringLiteral("@odata.type")};
const QStringList kFreeInstallStateMembers = {
    QStringLiteral("MessageID"), QStringLiteral("AdditionalMessageIDs"),
    QStringLiteral("InstalledStateTimestamp"), QStringLiteral("UpdateSubOperationAllowed"),
    QStringLiteral("InstallOrStageOccurredViaMode")};

// The InstallState child passes when every member does; the first one that does not is logged.
bool acceptsInstallState(const CHIntent& child)
{
    for (const QString& n : child.getMemberNames()) {
        ZUVO_LOG_INFO(QStringLiteral("installStateMember=%1\n").arg(n));
        bool accepted = false;
        if (same(n, QStringLiteral("State"))) {
            bool ok = false;
            const QString state = child.getString(n, ok);
            ZUVO_LOG_INFO(QStringLiteral("osSettingsStateStr=%1, ok=%2\n").arg(state).arg(ok ? 1 : 0));
            accepted = ok && CKVRConsoleRules::isInstallStateName(state);
        } else {
            accepted = oneOf(n, kFreeInstallStateMembers);
        }
        if (!accepted) {
            ZUVO_LOG_ERROR(
                QStringLiteral("ZUVO cannot understand member %1 in InstallState on wzserversettings\n")
                    .arg(n));
            return false;
        }
    }
    return true;
}

bool acceptsMember(const CHIntent& page, const QString& m)
{
    if (oneOf(m, kBoolMembers))
        return page.getMemberType(m) == HMemberType::Bool;
    if (same(m, QStringLiteral("InstallState"))) {
        bool ok = false;
        HSharedPtr child = page.getHIntent(m, ok);
        return ok && child && acceptsInstallState(*child);
    }
    if (same(m, QStringLiteral("InstallType"))) {
        bool ok = false;
        const QString type = page.getString(m, ok);
        ZUVO_LOG_INFO(QStringLiteral("installType=%1, ok=%2\n").arg(type).arg(ok ? 1 : 0));
        return ok && oneOf(type, kInstallTypes);
    }
    return oneOf(m, kFreeMembers);
}
} // namespace

const QStringList& CKVRConsoleRules::installStateNames()
{
    static const QStringList names = {
        QStringLiteral("Uninitialized"), QStringLiteral("NotFound"),
        QStringLiteral("Pending"),       QStringLiteral("Staging"),
        QStringLiteral("Staged"),        QStringLiteral("StageFailed"),
        QStringLiteral("Installing"),    QStringLiteral("InstalledPendingReboot"),
        QStringLiteral("InstallFailed"), QStringLiteral("Activating"),
        QStringLiteral("Activated"),     QStringLiteral("ActivationFailed"),
        QStringLiteral("ScheduleFailed"), QStringLiteral("Scheduled")};
    return names;
}

bool CKVRConsoleRules::isInstallStateName(const QString& name)
{
    return oneOf(name, installStateNames());
}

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

QString CKVRConsoleRules::scheduleStatusText(int code)
{
    static const char* const texts[] = {"Idle",    "Waiting", "Missed",      "Waiting",
                                        "Waiting", "Waiting", "In Progress", "Completed"};
    return QString::fromLatin1(code >= 1 && code <= 8 ? texts[code - 1] : texts[0]);
}

bool CKVRConsoleRules::rejectsConsolePage(const CHIntent& page)
{
    for (const QString& m : page.getMemberNames()) {
        ZUVO_LOG_INFO(QStringLiteral("member=%1\n").arg(m));
        if (!acceptsMember(page, m)) {
            ZUVO_LOG_ERROR(QStringLiteral("ZUVO cannot understand member %1 on wzserversettings\n").arg(m));
            return true;
        }
    }
    return false;
}

bool CKVRConsoleRules::installStateOf(const CHIntent& page, QString& state)
{
    bool ok = false;
    HSharedPtr child = page.getHIntent(QStringLiteral("InstallState"), ok);
    if (!ok || !child)
        return false;
    state = child->getString(QStringLiteral("State"), ok);
    return ok;
}

bool CKVRConsoleRules::installStateGate(const CHIntent& page, const CHIntent& consolePage)
{
    bool ok = false;
    HSharedPtr child = page.getHIntent(QStringLiteral("InstallState"), ok);
    if (!ok || !child)
        return false;
    const QString state = child->getString(QStringLiteral("State"), ok);
    ZUVO_LOG_INFO(QStringLiteral("stateStr=%1\n").arg(state));
    if (!ok)
        return false;
    if (!same(state, QStringLiteral("Pending")))
        return !same(state, QStringLiteral("Uninitialized"));
    // A console page without a readable state is not "Pending": the new state waits.
    QString old;
    installStateOf(consolePage, old);
    ZUVO_LOG_INFO(QStringLiteral("oldStateStr=%1\n").arg(old));
    return same(old, QStringLiteral("Pending"));
}

int CKVRConsoleRules::compareInstallStates(const CHIntent& page, const CHIntent& consolePage,
                                           bool queuedUpdatePending)
{
    if (queuedUpdatePending)
        return 0;
    QString state;
    if (!installStateOf(page, state))
        return -1;
    bool ok = false;
    HSharedPtr child = consolePage.getHIntent(QStringLiteral("InstallState"), ok);
    if (!ok || !child)
        return -1;
    const QString old = child->getString(QStringLiteral("State"), ok);
    return QString::compare(state, old, Qt::CaseInsensitive);
}

void CKVRConsoleRules::installTypeFlags(const CHIntent& consolePage, bool downgradeRewrite,
                                        CHIntent& target)
{
    bool ok = false;
    const QString type = consolePage.getString(QStringLiteral("InstallType"), ok);
    bool force = consolePage.getBool(QStringLiteral("ForceInstall"), ok);
    if (!ok)
        force = false;
    bool downgrade = false;
    bool rewrite = false;
    if (downgradeRewrite) {
        downgrade = consolePage.getBool(QStringLiteral("Downgrade"), ok) && ok;
        rewrite = consolePage.getBool(QStringLiteral("Rewrite"), ok) && ok;
    }
    bool fRewrite = false, fDowngrade = false, fFirmware = false, fSoftware = false;
    const bool firmwareOnly =
        same(type, QStringLiteral("FirmwareOnly")) || same(type, QStringLiteral("FirmwareOnlyOffline"));
    if (downgradeRewrite) {
        fDowngrade = downgrade;
        fRewrite = rewrite;
        fFirmware = firmwareOnly;
    } else if (force) {
        if (firmwareOnly) {
            fRewrite = fDowngrade = fFirmware = true;
        } else if (same(type, QStringLiteral("FirmwareAndOSDrivers"))) {
            fRewrite = fDowngrade = fFirmware = fSoftware = true;
        }
    } else {
        fFirmware = firmwareOnly;
    }
    target.setBool(QStringLiteral("Rewrite"), fRewrite);
    target.setBool(QStringLiteral("Downgrade"), fDowngrade);
    target.setBool(QStringLiteral("FirmwareOnly"), fFirmware);
    target.setBool(QStringLiteral("SoftwareOnly"), fSoftware);
}

QStringList CKVRConsoleRules::messageIds(const HIntentList& messages)
{
    QStringList ids;
    for (const HSharedPtr& m : messages) {
        if (!m)
            continue;
        bool ok = false;
        const QString id = m->getString(QStringLiteral("MessageID"), ok);
        if (ok && !id.isEmpty())
            ids.append(id);
    }
    return ids;
}

bool CKVRConsoleRules::isConsoleRequestor(const QString& requestor)
{
    return same(requestor, QStringLiteral("WZCorlane")) || same(requestor, QStringLiteral("WZE Corlane"));
}

CKVRConsoleRules::TakeOver CKVRConsoleRules::takeOverDecision(const TakeOverInputs& in,
                                                              bool& writeQueuedFlag)
{
    writeQueuedFlag = false;
    const QString& v = in.consoleState;
    if (same(v, QStringLiteral("Uninitialized")))
        return ScheduleOnly;
    bool takeOver = true;
    if (same(in.installType, QStringLiteral("FirmwareOnlyOffline")) && !in.tarpon) {
        ZUVO_LOG_ERROR(QStringLiteral(
            "Not syncing the values from VZ, as Environment is Online but the request is Offline"));
        takeOver = false;
    }
    if (in.stateChange && same(in.agentState, v)) {
        ZUVO_LOG_INFO(QStringLiteral("Not syncing the values from VZ, as the State in ZUVO Settings "
                                     "and VZ namespace are same."));
        takeOver = false;
    }
    if (in.stateChange || in.redfish) {
        if (in.queuedFlagPresent && !in.queuedFlag) {
            ZUVO_LOG_INFO(QStringLiteral("Not syncing the values from VZ, as enable vexa queued update "
                                         "value is false in Brenmoor Mode in VZ namespace."));
            return ScheduleOnly;
        }
        if (!takeOver || !in.queuedFlagPresent)
            return ScheduleOnly;
        writeQueuedFlag = true;
    } else if (!takeOver || !in.installTypeRead) {
        // Without the queued-updates read, the install type's read is the one that must hold.
        return ScheduleOnly;
    }
    if (same(v, QStringLiteral("Pending"))
        || (in.stateChange && !same(v, QStringLiteral("Uninitialized")) && !same(v, QStringLiteral("Idle"))))
        return TakeOverRequest;
    ZUVO_LOG_WARN(QStringLiteral("Could not sync the values as OS Settings State is: %1").arg(v));
    return ScheduleOnly;
}

QString CKVRConsoleRules::baselineUriForRequest(const QString& consoleUri, bool present)
{
    if (!present || consoleUri.isEmpty() || same(consoleUri, QStringLiteral("null")))
        return QStringLiteral("None");
    return consoleUri;
}

// --- CKVRInterface: the console page's checks and the console-to-agent synchronisation ---

namespace
{
#define ZUVO_LOG_AUDIT(message) ZUVO_LOG(CLogger::Info, (message), 7)

const QString kBaselineSettingsLink =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");

void logFailure(int rc, const char* text)
{
    if (rc != 0)
        ZUVO_LOG_ERROR(QString::fromLatin1(text).arg(rc));
}
} // namespace

bool CKVRInterface::readVZBaselineSettings()
{
    return CKVRConsoleRules::rejectsConsolePage(m_vzsettingsns);
}

bool CKVRInterface::getInstallState(const CHIntent& page, const CHIntent& consolePage)
{
    return CKVRConsoleRules::installStateGate(page, consolePage);
}

int CKVRInterface::isVZStatePending(const CHIntent& page, const CHIntent& consolePage)
{
    return CKVRConsoleRules::compareInstallStates(page, consolePage, isQueuedUpdatePending());
}

bool CKVRInterface::getDowngradeRewrite()
{
    QString etag;
    if (getCorlaneSettings(NS_WZ_SERVER_SETTINGS, QStringLiteral("Downgrade"), etag)
        && getCorlaneSettings(NS_WZ_SERVER_SETTINGS, QStringLiteral("Rewrite"), etag))
        return true;
    ZUVO_LOG_DEBUG(QStringLiteral("Downgrade or Rewrite or both parameters are not members of VZ"));
    return false;
}

int CKVRInterface::getInstallTypeFlags(const CHIntent& consolePage, CHIntent& target)
{
    CKVRConsoleRules::installTypeFlags(consolePage, getDowngradeRewrite(), target);
    return 0;
}

int CKVRInterface::syncRequestorToVZ(bool console)
{
    QString etag;
    CWZToolsSettingsNS settings;
    int rc = m_kvradapter->getSettingsPage(settings, etag);
    // A page that could not be read is not written back: the PUT would replace the
    // controller's page with a stale or empty one.
    if (rc == 0) {
        m_settingsns = settings;
        m_settingsns.removeMember(QStringLiteral("AdditionalMessageIDs"));
        rc = m_kvradapter->putSettingsPage(m_settingsns, etag);
    }
    bool ok = false;
    const QString requestor = m_toolsns.getString(QStringLiteral("OperationRequestor"), ok);
    if (!console || !ok || !CKVRConsoleRules::isConsoleRequestor(requestor))
        return rc;
    HSharedPtr page;
    QString consoleEtag;
    rc = m_kvradapter->getJsonResource(kBaselineSettingsLink, page, consoleEtag);
    if (rc != 0 || !page)
        return rc != 0 ? rc : 1;
    HSharedPtr installState = page->getHIntent(QStringLiteral("InstallState"), ok);
    // Without an InstallState of the console's own there is nothing to clear, and none is
    // made up.
    if (!ok || !installState)
        return rc;
    installState->removeMember(QStringLiteral("AdditionalMessageIDs"));
    page->setHIntent(QStringLiteral("InstallState"), installState, true);
    return m_kvradapter->putResource(*page, kBaselineSettingsLink, consoleEtag);
}

QStringList CKVRInterface::getMessageIds(const HIntentList& messages)
{
    return CKVRConsoleRules::messageIds(messages);
}

QString CKVRInterface::getScheduleStatusText()
{
    return CKVRConsoleRules::scheduleStatusText(m_scheduledeploystate);
}

int CKVRInterface::syncVZToTools(QString& etag, bool stateChange)
{
    int result = 1;
    bool ok = false;
    HSharedPtr installState;
    if (m_vzpageavailable) {
        installState = m_vzsettingsns.getHIntent(QStringLiteral("InstallState"), ok);
        if (!ok || !installState) {
            installState.reset();
            ZUVO_LOG_WARN(QStringLiteral("Could not get Install state from VZ namespace"));
        }
    }
    if (installState) {
        const QString v = installState->getString(QStringLiteral("State"), ok);
        CKVRConsoleRules::TakeOverInputs in;
        in.stateChange = stateChange;
        in.redfish = m_kvradapter->isRedfish();
        in.tarpon = m_istarpon;
        in.consoleState = v;
        in.agentState = getString(NS_SETTINGS, QStringLiteral("RequestStatus"), etag);
        in.installType = m_vzsettingsns.getString(QStringLiteral("InstallType"), in.installTypeRead);
        in.queuedFlag = m_vzsettingsns.getBool(QStringLiteral("EnableVexaQueuedUpdates"), in.queuedFlagPresent);
        bool writeQueuedFlag = false;
        const CKVRConsoleRules::TakeOver decision = CKVRConsoleRules::takeOverDecision(in, writeQueuedFlag);
        if (writeQueuedFlag)
            setBool(NS_SETTINGS, QStringLiteral("EnableVexaQueuedUpdates"), in.queuedFlag, etag);
        if (decision == CKVRConsoleRules::TakeOverRequest) {
            int rc = setString(NS_SETTINGS, QStringLiteral("RequestStatus"), v, etag);
            if (rc == 0)
                ZUVO_LOG_AUDIT(QStringLiteral("Successfully set the requestStatus in ZUVO settings to %1").arg(v));
            else
                logFailure(rc, "Setting requestStatus in ZUVO settings failed and retCode = %1");
            logFailure(setBool(NS_SETTINGS, QStringLiteral("IgnoreWarnings"), true, etag),
                       "Setting ignoreWarnings in ZUVO settings failed and retCode = %1");
            bool listOk = false;
            if (!stateChange) {
                bool present = false;
                const QString uri = m_vzsettingsns.getString(QStringLiteral("BaselineUri"), present);
                logFailure(setString(NS_SETTINGS, QStringLiteral("UriBaseline"),
                                     CKVRConsoleRules::baselineUriForRequest(uri, present), etag),
                           "Setting UriBaseline in wzzuvo settings failed and retCode = %1");
                logFailure(setString(NS_SETTINGS, QStringLiteral("UriBaselineVersion"), QString(), etag),
                           "Resetting UriBaselineVersion in ZUVO settings failed and retCode = %1");
                logFailure(setString(NS_SETTINGS, QStringLiteral("MessageID"), QString(), etag),
                           "Resetting MessageID in ZUVO settings failed and retCode = %1");
                setHIntentList(NS_SETTINGS, QStringLiteral("AdditionalMessageIDs"),
                               installState->getHIntentList(QStringLiteral("AdditionalMessageIDs"), listOk), etag);
                setString(NS_SETTINGS, QStringLiteral("InstallOrStageOccurredViaMode"), QString(), etag);
            } else {
                logFailure(setString(NS_SETTINGS, QStringLiteral("UriBaseline"), QStringLiteral("None"), etag),
                           "Clearing UriBaseline in ZUVO settings failed and retCode = %1");
                logFailure(setString(NS_SETTINGS, QStringLiteral("UriBaselineVersion"), QString(), etag),
                           "Clearing UriBaselineVersion in ZUVO settings failed and retCode = %1");
                logFailure(setString(NS_SETTINGS, QStringLiteral("MessageID"),
                                     installState->getString(QStringLiteral("MessageID"), ok), etag),
                           "Syncing MessageID to ZUVO settings failed and retCode = %1");
                logFailure(setHIntentList(NS_SETTINGS, QStringLiteral("AdditionalMessageIDs"),
                                          m_vzsettingsns.getHIntentList(QStringLiteral("AdditionalMessageIDs"), listOk),
                                          etag),
                           "Syncing Additional MessageIDs to ZUVO settings failed and retCode = %1");
            }
            HSharedPtr options(new CHIntent());
            getInstallTypeFlags(m_vzsettingsns, *options);
            logFailure(setHIntent(NS_SETTINGS, QStringLiteral("InstallationOptions"), options, etag),
                       "Setting InstallationOptions in ZUVO settings failed and retCode = %1");
            if (m_istarpon) {
                bool present = false;
                const qlonglong wait = m_vzsettingsns.getLongLong(QStringLiteral("WaitTimeInSeconds"), present);
                if (present) {
                    if (setInt(NS_SETTINGS, QStringLiteral("WaitTimeInSeconds"), int(wait), etag) != 0)
                        ZUVO_LOG_ERROR(QStringLiteral("Failed to set WAITTIMEINSECONDS in ZUVO settings"));
                } else {
                    setInt(NS_SETTINGS, QStringLiteral("WaitTimeInSeconds"), 0, etag);
                }
            }
            if (in.installType.compare(QStringLiteral("FirmwareOnlyOffline"), Qt::CaseInsensitive) == 0) {
                logFailure(setString(NS_SETTINGS, QStringLiteral("OperationMode"), QStringLiteral("Offline"), etag),
                           "Setting OperationMode to offline in ZUVO settings failed and retCode = %1");
                ZUVO_LOG_AUDIT(QStringLiteral("Vexa Interface : Set the Operation mode to Offline"));
            } else {
                logFailure(setString(NS_SETTINGS, QStringLiteral("OperationMode"), QStringLiteral("Online"), etag),
                           "Setting OperationMode to online in ZUVO settings failed and retCode = %1");
                ZUVO_LOG_AUDIT(QStringLiteral("Vexa Interface : Set the Operation mode to Online"));
            }
        }
        HSharedPtr schedule(new CHIntent());
        syncScheduleFromVZ(v, m_vzsettingsns, schedule, etag);
        result = setHIntent(NS_SETTINGS, QStringLiteral("Schedule"), schedule, etag);
        const QString sub = installState->getString(QStringLiteral("UpdateSubOperationAllowed"), ok);
        if (ok && !sub.isEmpty())
            result = setString(NS_SETTINGS, QStringLiteral("UpdateSubOperationAllowed"), sub, etag);
    }
    if (g_logger)
        g_logger->flushAuditLog();
    return result;
}
