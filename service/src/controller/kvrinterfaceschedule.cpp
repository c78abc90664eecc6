// CKVRInterface: the schedule state and its evaluation from the console page.
// The rules it runs are CKVRConsoleRules.
#include "kvrinterface.h"

#include "global.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrconsolerules.h"
#include "logger.h"
#include "messageidcode.h"
#include "operatingsystemsettingsnames.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

// The code is kept in m_scheduledeploystate before the stored schedule is looked up, so the member
// holds the new state even when there is no schedule object and the method returns 1.
int CKVRInterface::setScheduleStatus(int code, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    m_scheduledeploystate = code;
    const QString text = CKVRConsoleRules::scheduleStatusText(code);
    HSharedPtr schedule = getHIntent(NS_SETTINGS, SettingsNames::kSchedule, etag);
    if (!schedule) {
        ZUVO_LOG_INFO(QStringLiteral("Schedule is null in ZUVO settings unable to set status = %1.")
                          .arg(text));
        return 1;
    }
    // Only the status changes in the object just fetched, so its date and option go back with it
    // as they were read.
    schedule->setString(SettingsNames::kScheduleStatus, text);
    const int rc = sentOutcome(
        [&] { return setHIntent(NS_SETTINGS, SettingsNames::kSchedule, schedule, etag); });
    ZUVO_LOG(CLogger::Info,
             QStringLiteral("Schedule status set = %1. retCode=%2").arg(text).arg(rc), 7);
    return rc;
}

// Works out the schedule state from the console page and then fills the caller's object with it.
// The object may be null, in which case only the state is brought up to date.
void CKVRInterface::syncScheduleFromVZ(const QString& state, const CHIntent& consolePage,
                                       const HSharedPtr& schedule, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    CKVRConsoleRules::ScheduleInputs in;
    in.state = state;
    bool ok = false;
    if (HSharedPtr installState = consolePage.getHIntent(ConsoleNames::kInstallState, ok)) {
        in.via = installState->getString(ConsoleNames::kInstallOrStageOccurredViaMode, ok);
        in.ids = CKVRConsoleRules::messageIds(
            installState->getHIntentList(ConsoleNames::kAdditionalMessageIds, ok));
    }
    QString dateTime, option;
    HSharedPtr request = consolePage.getHIntent(ConsoleNames::kInstallSchedule, ok);
    // A schedule object without a date counts as no schedule. The state then becomes 1 in memory
    // alone, without a call to setScheduleStatus, and date and option stay empty for the object
    // filled at the end.
    if (!ok || !request || !request->hasMember(ConsoleNames::kDateTime)) {
        m_scheduledeploystate = 1;
        ZUVO_LOG_INFO(QStringLiteral("Schedule State reset to  Idle"));
    } else {
        dateTime = request->getString(ConsoleNames::kDateTime, ok);
        option = request->getString(ConsoleNames::kScheduleOptions, ok);
        ZUVO_LOG_INFO(
            QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                .arg(dateTime, option));
        in.option = option;
        in.when = QDateTime::fromString(dateTime, Qt::ISODate);
        // The clock and the self-update flag are handed over as functions, so they are read only
        // if the transition asks for them. Each uses an etag of its own and leaves the caller's
        // alone.
        in.now = [&] {
            QString timeEtag;
            return getCurrentVexaDateTime(timeEtag);
        };
        in.selfUpdate = [&] {
            QString selfEtag;
            return getBool(ZuvoNames::kNamespace, ZuvoNames::kIsSelfUpdate, selfEtag);
        };
        const int next = CKVRConsoleRules::scheduleTransition(in);
        if (next != CKVRConsoleRules::kScheduleUnchanged)
            setScheduleStatus(next, etag);
    }
    // This has to come after the transition, because setScheduleStatus may just have changed
    // m_scheduledeploystate.
    if (schedule)
        CKVRConsoleRules::fillScheduleObject(*schedule, dateTime, option, m_scheduledeploystate);
}
