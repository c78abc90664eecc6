// The deploy schedule machine: what the console's page says now decides the schedule-deploy
// state; the machine keeps no clock of its own.
#include "kvrconsolerules.h"

#include "global.h"
#include "globalconstants.h"
#include "kvrinterface.h"
#include "logger.h"
#include "messageidcode.h"

namespace
{
bool same(const QString& a, const QString& b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

bool sameAny(const QString& a, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (same(a, QLatin1String(n)))
            return true;
    return false;
}

bool hasFullId(const QStringList& ids, int code)
{
    QString full;
    CGlobal::fullMessageId(code, full);
    return ids.contains(full, Qt::CaseInsensitive);
}

// A deploy time 60 s or more in the past; unreadable times count as now.
bool deployTimePassed(const QDateTime& when, const QString& nowText)
{
    const QDateTime now = QDateTime::fromString(nowText, Qt::ISODate);
    qint64 seconds = 0;
    if (now.isValid() && when.isValid())
        seconds = now.secsTo(when);
    return seconds / 60 < 0;
}
} // namespace

int CKVRConsoleRules::scheduleTransition(const ScheduleInputs& in)
{
    const QString& s = in.state;
    const QString& opt = in.option;
    const bool stagedAuto = same(in.via, CGlobal::messageIdName(StagedInAutoMode));
    const bool deployedAuto = same(in.via, CGlobal::messageIdName(DeployedInAutoMode));
    const bool alongWithDeploy = same(opt, QStringLiteral("StageAlongWithDeploy"));

    if (same(s, QStringLiteral("Pending")))
        return alongWithDeploy ? 4 : 2;
    if (sameAny(s, {"Staging", "Staged"})) {
        if (!stagedAuto)
            return alongWithDeploy ? 4 : 6;
        // The controller's time is read before the option decides.
        const QString now = in.now ? in.now() : QString();
        if (alongWithDeploy)
            return 7;
        if (same(opt, QStringLiteral("StageImmediatelyAndRetryAtDeployTime"))
            && deployTimePassed(in.when, now))
            return 7;
        return 6;
    }
    if (same(s, QStringLiteral("StageFailed"))) {
        if (!stagedAuto)
            return kScheduleUnchanged;
        return same(opt, QStringLiteral("StageImmediately")) ? 3 : 8;
    }
    if (same(s, QStringLiteral("Scheduled"))) {
        if (hasFullId(in.ids, ScheduleMissed))
            return 3;
        if (hasFullId(in.ids, RetryStageAtScheduleTime))
            return 5;
        return 6;
    }
    if (same(s, QStringLiteral("Installing"))) {
        if (deployedAuto || (in.selfUpdate && in.selfUpdate()))
            return 7;
        return kScheduleUnchanged;
    }
    // "ActivateFailed" is the agent's own request state; the console writes "ActivationFailed",
    // which falls to the last rule.
    if (sameAny(s, {"InstallFailed", "InstalledPendingReboot", "Activating", "Activated",
                    "ActivateFailed"})) {
        if (deployedAuto || (in.selfUpdate && in.selfUpdate()))
            return 8;
        if (hasFullId(in.ids, ScheduleMissed))
            return 3;
        if (hasFullId(in.ids, RetryStageAtScheduleTime))
            return 5;
        return alongWithDeploy ? 4 : 6;
    }
    if (same(s, QStringLiteral("ScheduleFailed")))
        return 3;
    return 1;
}

void CKVRConsoleRules::fillScheduleObject(CHIntent& schedule, const QString& dateTime,
                                          const QString& option, int state)
{
    schedule.setString(QStringLiteral("DateTime"), dateTime);
    schedule.setString(QStringLiteral("ScheduleOptions"), option);
    schedule.setString(QStringLiteral("ScheduleType"), QString());
    schedule.setLongLong(QStringLiteral("Recurrence"), 1);
    schedule.setString(QStringLiteral("ScheduledDelayedDateTime"), QString());
    schedule.setString(QStringLiteral("ScheduleStatus"), scheduleStatusText(state));
}

// --- CKVRInterface: the schedule state and its evaluation from the console page ---

int CKVRInterface::setScheduleStatus(int code, QString& etag)
{
    m_scheduledeploystate = code;
    const QString text = CKVRConsoleRules::scheduleStatusText(code);
    HSharedPtr schedule = getHIntent(NS_SETTINGS, QStringLiteral("Schedule"), etag);
    if (!schedule) {
        ZUVO_LOG_INFO(QStringLiteral("Schedule is null in ZUVO settings unable to set status = %1.").arg(text));
        return 1;
    }
    schedule->setString(QStringLiteral("ScheduleStatus"), text);
    const int rc = setHIntent(NS_SETTINGS, QStringLiteral("Schedule"), schedule, etag);
    ZUVO_LOG(CLogger::Info, QStringLiteral("Schedule status set = %1. retCode=%2").arg(text).arg(rc), 7);
    return rc;
}

void CKVRInterface::syncScheduleFromVZ(const QString& state, const CHIntent& consolePage,
                                       const HSharedPtr& schedule, QString& etag)
{
    CKVRConsoleRules::ScheduleInputs in;
    in.state = state;
    bool ok = false;
    if (HSharedPtr installState = consolePage.getHIntent(QStringLiteral("InstallState"), ok)) {
        in.via = installState->getString(QStringLiteral("InstallOrStageOccurredViaMode"), ok);
        in.ids = CKVRConsoleRules::messageIds(
            installState->getHIntentList(QStringLiteral("AdditionalMessageIDs"), ok));
    }
    QString dateTime, option;
    HSharedPtr request = consolePage.getHIntent(QStringLiteral("InstallSchedule"), ok);
    if (!ok || !request || !request->hasMember(QStringLiteral("DateTime"))) {
        m_scheduledeploystate = 1;
        ZUVO_LOG_INFO(QStringLiteral("Schedule State reset to  Idle"));
    } else {
        dateTime = request->getString(QStringLiteral("DateTime"), ok);
        option = request->getString(QStringLiteral("ScheduleOptions"), ok);
        ZUVO_LOG_INFO(QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                          .arg(dateTime, option));
        in.option = option;
        in.when = QDateTime::fromString(dateTime, Qt::ISODate);
        in.now = [&] {
            QString timeEtag;
            return getCurrentVexaDateTime(timeEtag);
        };
        in.selfUpdate = [&] {
            QString selfEtag;
            return getBool(QStringLiteral("WZZUVO"), QStringLiteral("IsSelfUpdate"), selfEtag);
        };
        const int next = CKVRConsoleRules::scheduleTransition(in);
        if (next != CKVRConsoleRules::kScheduleUnchanged)
            setScheduleStatus(next, etag);
    }
    if (schedule)
        CKVRConsoleRules::fillScheduleObject(*schedule, dateTime, option, m_scheduledeploystate);
}
