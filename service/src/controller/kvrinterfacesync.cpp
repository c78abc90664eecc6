// CKVRInterface: the console page's checks and the console-to-agent synchronisation.
// The rules it runs are CKVRConsoleRules.
#include "kvrinterface.h"

#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrconsolerules.h"
#include "logger.h"
#include "operatingsystemsettingsnames.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

namespace
{
#define ZUVO_LOG_AUDIT(message) ZUVO_LOG(CLogger::Info, (message), 7)

// The text must contain %1, which takes the code. A code of 0 logs nothing, and since nothing is
// returned the caller simply carries on with its next step.
void logFailure(int rc, const char* text)
{
    if (rc != 0)
        ZUVO_LOG_ERROR(QString::fromLatin1(text).arg(rc));
}
} // namespace

// Nothing is fetched here: the rule is applied to the console page already cached in
// m_vzsettingsns, and true means that the page is rejected.
bool CKVRInterface::readVZBaselineSettings()
{
    Guard guard(m_kvradapter->processMutex());
    return CKVRConsoleRules::rejectsConsolePage(m_vzsettingsns);
}

// True lets a publication go ahead. The publishing methods pass the freshly read page first and
// the cached one second, and the two must not be swapped.
bool CKVRInterface::getInstallState(const CHIntent& page, const CHIntent& consolePage)
{
    Guard guard(m_kvradapter->processMutex());
    return CKVRConsoleRules::installStateGate(page, consolePage);
}

// 0 means that the two pages agree; syncToolsToVZ treats any other value as a change made on the
// console's side. A pending queued update is passed along because it is part of the comparison.
int CKVRInterface::isVZStatePending(const CHIntent& page, const CHIntent& consolePage)
{
    Guard guard(m_kvradapter->processMutex());
    return CKVRConsoleRules::compareInstallStates(page, consolePage, isQueuedUpdatePending());
}

// Both settings have to come back true. The second is not read when the first is false.
bool CKVRInterface::getDowngradeRewrite()
{
    Guard guard(m_kvradapter->processMutex());
    QString etag;
    if (getCorlaneSettings(NS_WZ_SERVER_SETTINGS, ConsoleNames::kDowngrade, etag) &&
        getCorlaneSettings(NS_WZ_SERVER_SETTINGS, ConsoleNames::kRewrite, etag))
        return true;
    ZUVO_LOG_DEBUG(QStringLiteral("Downgrade or Rewrite or both parameters are not members of VZ"));
    return false;
}

// The flags are delivered in target. The return value is 0 in every case and says nothing about
// them.
int CKVRInterface::getInstallTypeFlags(const CHIntent& consolePage, CHIntent& target)
{
    Guard guard(m_kvradapter->processMutex());
    CKVRConsoleRules::installTypeFlags(consolePage, getDowngradeRewrite(), target);
    return 0;
}

// Works in two steps: the agent's progress ids, then the message ids in the console's
// InstallState. The second step runs only if the caller asks for it and the console is the
// requestor, and its code then replaces that of the first.
int CKVRInterface::syncRequestorToVZ(bool console)
{
    Guard guard(m_kvradapter->processMutex());
    QString etag;
    // Only the progress ids are cleared, by a PATCH of that member: a whole page would carry
    // the page as read over a console's change made since. Cleared, not left out: the next
    // granular status is a PATCH of the member, which a controller refuses for a page without
    // it. A page without the member has nothing to clear.
    int rc = refresh(NS_SETTINGS, etag, true);
    bool present = false;
    const HIntentList progress =
        m_settingsns.getHIntentList(SettingsNames::kAdditionalMessageIds, present);
    // A list that is already empty is not written again, which saves a request.
    if (rc == 0 && present && !progress.isEmpty())
        rc = setHIntentList(NS_SETTINGS, SettingsNames::kAdditionalMessageIds, HIntentList(), etag);
    bool ok = false;
    // Taken from the cached tools page; only the settings page was refreshed above.
    const QString requestor = m_toolsns.getString(ZuvoNames::kOperationRequestor, ok);
    if (!console || !ok || !CKVRConsoleRules::isConsoleRequestor(requestor))
        return rc;
    return rewriteConsolePage([](CHIntent& page) {
        bool present = false;
        HSharedPtr installState = page.getHIntent(ConsoleNames::kInstallState, present);
        // Without an InstallState of the console's own there is nothing to clear, and none is
        // made up.
        if (!present || !installState)
            return false;
        // Only the message ids go; the state, message id and timestamp of the InstallState stay
        // for the console to read.
        installState->removeMember(ConsoleNames::kAdditionalMessageIds);
        page.setHIntent(ConsoleNames::kInstallState, installState, true);
        return true;
    });
}

QStringList CKVRInterface::getMessageIds(const HIntentList& messages)
{
    Guard guard(m_kvradapter->processMutex());
    return CKVRConsoleRules::messageIds(messages);
}

// Gives the text of the state held in memory. It can be ahead of the stored schedule, for example
// after setScheduleStatus found no schedule object.
QString CKVRInterface::getScheduleStatusText()
{
    Guard guard(m_kvradapter->processMutex());
    return CKVRConsoleRules::scheduleStatusText(m_scheduledeploystate);
}

// Copies a console request into the agent's settings. takeOverDecision says whether the request
// itself is taken over, while the schedule and the allowed sub-operation are copied whenever the
// console page has an InstallState. Failed writes of the request's members do not stop the rest,
// and the return value comes from the last schedule or sub-operation write, or is 1 when there was
// no InstallState.
int CKVRInterface::syncVZToTools(QString& etag, bool stateChange)
{
    Guard guard(m_kvradapter->processMutex());
    int result = 1;
    bool ok = false;
    HSharedPtr installState;
    if (m_vzpageavailable) {
        installState = m_vzsettingsns.getHIntent(ConsoleNames::kInstallState, ok);
        if (!ok || !installState) {
            installState.reset();
            ZUVO_LOG_WARN(QStringLiteral("Could not get Install state from VZ namespace"));
        }
    }
    if (installState) {
        const QString v = installState->getString(ConsoleNames::kState, ok);
        CKVRConsoleRules::TakeOverInputs in;
        in.stateChange = stateChange;
        in.redfish = m_kvradapter->isRedfish();
        in.tarpon = m_istarpon;
        in.consoleState = v;
        in.agentState = getString(NS_SETTINGS, SettingsNames::kRequestStatus, etag);
        in.installType = m_vzsettingsns.getString(ConsoleNames::kInstallType, in.installTypeRead);
        // The presence flag is kept beside the value so that the rule can tell a console that set
        // false from one that has no such member.
        in.queuedFlag =
            m_vzsettingsns.getBool(ConsoleNames::kEnableVexaQueuedUpdates, in.queuedFlagPresent);
        bool writeQueuedFlag = false;
        const CKVRConsoleRules::TakeOver decision =
            CKVRConsoleRules::takeOverDecision(in, writeQueuedFlag);
        // The rule sets this flag apart from its decision, so the queued-update setting can be
        // copied even when the request is not taken over.
        if (writeQueuedFlag)
            setBool(NS_SETTINGS, SettingsNames::kEnableVexaQueuedUpdates, in.queuedFlag, etag);
        if (decision == CKVRConsoleRules::TakeOverRequest) {
            int rc = setString(NS_SETTINGS, SettingsNames::kRequestStatus, v, etag);
            if (rc == 0)
                ZUVO_LOG_AUDIT(
                    QStringLiteral("Successfully set the requestStatus in ZUVO settings to %1")
                        .arg(v));
            else
                logFailure(rc, "Setting requestStatus in ZUVO settings failed and retCode = %1");
            logFailure(setBool(NS_SETTINGS, SettingsNames::kIgnoreWarnings, true, etag),
                       "Setting ignoreWarnings in ZUVO settings failed and retCode = %1");
            bool listOk = false;
            // Without a state change the request starts afresh: the baseline comes from the
            // console, and message id, baseline version and install mode are emptied. With one,
            // the baseline is cleared and the console's message id is kept, so the agent shows the
            // state the console reported.
            if (!stateChange) {
                bool present = false;
                const QString uri = m_vzsettingsns.getString(ConsoleNames::kBaselineUri, present);
                // The presence flag goes along with the text, because an absent URI and an empty
                // one look the same in the string alone.
                logFailure(setString(NS_SETTINGS, SettingsNames::kUriBaseline,
                                     CKVRConsoleRules::baselineUriForRequest(uri, present), etag),
                           "Setting UriBaseline in wzzuvo settings failed and retCode = %1");
                logFailure(
                    setString(NS_SETTINGS, SettingsNames::kUriBaselineVersion, QString(), etag),
                    "Resetting UriBaselineVersion in ZUVO settings failed and retCode = %1");
                logFailure(setString(NS_SETTINGS, SettingsNames::kMessageId, QString(), etag),
                           "Resetting MessageID in ZUVO settings failed and retCode = %1");
                setHIntentList(
                    NS_SETTINGS, SettingsNames::kAdditionalMessageIds,
                    installState->getHIntentList(ConsoleNames::kAdditionalMessageIds, listOk),
                    etag);
                setString(NS_SETTINGS, SettingsNames::kInstallOrStageOccurredViaMode, QString(),
                          etag);
            } else {
                logFailure(setString(NS_SETTINGS, SettingsNames::kUriBaseline,
                                     SettingsNames::kNoBaseline, etag),
                           "Clearing UriBaseline in ZUVO settings failed and retCode = %1");
                logFailure(
                    setString(NS_SETTINGS, SettingsNames::kUriBaselineVersion, QString(), etag),
                    "Clearing UriBaselineVersion in ZUVO settings failed and retCode = %1");
                logFailure(setString(NS_SETTINGS, SettingsNames::kMessageId,
                                     installState->getString(ConsoleNames::kMessageId, ok), etag),
                           "Syncing MessageID to ZUVO settings failed and retCode = %1");
                logFailure(
                    setHIntentList(
                        NS_SETTINGS, SettingsNames::kAdditionalMessageIds,
                        m_vzsettingsns.getHIntentList(ConsoleNames::kAdditionalMessageIds, listOk),
                        etag),
                    "Syncing Additional MessageIDs to ZUVO settings failed and retCode = %1");
            }
            // A new object, so it carries only the flags worked out from this console page.
            HSharedPtr options(new CHIntent());
            getInstallTypeFlags(m_vzsettingsns, *options);
            logFailure(setHIntent(NS_SETTINGS, SettingsNames::kInstallationOptions, options, etag),
                       "Setting InstallationOptions in ZUVO settings failed and retCode = %1");
            if (m_istarpon) {
                bool present = false;
                const qlonglong wait =
                    m_vzsettingsns.getLongLong(ConsoleNames::kWaitTimeInSeconds, present);
                if (present) {
                    if (setInt(NS_SETTINGS, SettingsNames::kWaitTimeInSeconds, int(wait), etag) !=
                        0)
                        ZUVO_LOG_ERROR(
                            QStringLiteral("Failed to set WAITTIMEINSECONDS in ZUVO settings"));
                } else {
                    // Without a wait time from the console 0 is written, so that the value of an
                    // earlier request does not stay in force.
                    setInt(NS_SETTINGS, SettingsNames::kWaitTimeInSeconds, 0, etag);
                }
            }
            // Only kFirmwareOnlyOffline, in any letter case, selects offline mode. Every other
            // type writes online explicitly, which undoes the offline mode of an earlier request.
            if (in.installType.compare(ConsoleNames::kFirmwareOnlyOffline, Qt::CaseInsensitive) ==
                0) {
                logFailure(
                    setString(NS_SETTINGS, SettingsNames::kOperationMode, SettingsNames::kOffline,
                              etag),
                    "Setting OperationMode to offline in ZUVO settings failed and retCode = %1");
                ZUVO_LOG_AUDIT(
                    QStringLiteral("Vexa Interface : Set the Operation mode to Offline"));
            } else {
                logFailure(
                    setString(NS_SETTINGS, SettingsNames::kOperationMode, SettingsNames::kOnline,
                              etag),
                    "Setting OperationMode to online in ZUVO settings failed and retCode = %1");
                ZUVO_LOG_AUDIT(QStringLiteral("Vexa Interface : Set the Operation mode to Online"));
            }
        }
        // Filled by syncScheduleFromVZ, which may already have written a status of its own. This
        // write comes later and carries the same m_scheduledeploystate, so the stored schedule
        // ends up matching the state in memory.
        HSharedPtr schedule(new CHIntent());
        syncScheduleFromVZ(v, m_vzsettingsns, schedule, etag);
        result = setHIntent(NS_SETTINGS, SettingsNames::kSchedule, schedule, etag);
        const QString sub = installState->getString(ConsoleNames::kUpdateSubOperationAllowed, ok);
        // A missing or empty value leaves the agent's setting alone, and result keeps the code of
        // the schedule write. Otherwise the code of this write takes its place.
        if (ok && !sub.isEmpty())
            result = setString(NS_SETTINGS, SettingsNames::kUpdateSubOperationAllowed, sub, etag);
    }
    // Runs on every path, also when there was nothing to copy. The logger pointer may be null and
    // is checked first.
    if (g_logger)
        g_logger->flushAuditLog();
    return result;
}
