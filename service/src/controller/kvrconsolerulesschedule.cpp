// The deploy schedule machine: what the console's page says now decides the schedule-deploy
// state; the machine keeps no clock of its own.
#include "kvrconsolerules.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "messageidcode.h"
#include "operatingsystemsettingsnames.h"
#include "wztoolssettingsnames.h"

namespace
{
bool same(const QString& a, const QString& b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

bool sameAny(const QString& a, std::initializer_list<QString> names)
{
    for (const QString& n : names)
        if (same(a, n))
            return true;
    return false;
}

bool hasFullId(const QStringList& ids, int code)
{
    QString full;
    // ids holds full message ids, so the code is expanded to that form before the comparison.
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
    // Integer division cuts towards zero: 59 s late gives -59 / 60 = 0 and has not passed, 60 s
    // late gives -1 and has.
    return seconds / 60 < 0;
}
} // namespace

// First match wins and the state text selects the group of rules; via, ids and option only choose
// within it. The callbacks may be empty: a missing clock reads as an empty time, a missing
// selfUpdate as false.
int CKVRConsoleRules::scheduleTransition(const ScheduleInputs& in)
{
    const QString& s = in.state;
    const QString& opt = in.option;
    const bool stagedAuto = same(in.via, CGlobal::messageIdName(StagedInAutoMode));
    const bool deployedAuto = same(in.via, CGlobal::messageIdName(DeployedInAutoMode));
    const bool alongWithDeploy = same(opt, ConsoleNames::kStageAlongWithDeploy);

    if (same(s, ConsoleNames::kPending))
        return alongWithDeploy ? 4 : 2;
    if (sameAny(s, {ConsoleNames::kStaging, ConsoleNames::kStaged})) {
        if (!stagedAuto)
            return alongWithDeploy ? 4 : 6;
        // The controller's time is read before the option decides.
        const QString now = in.now ? in.now() : QString();
        if (alongWithDeploy)
            return 7;
        // With a deploy time of 10:00:00 the retry option gives 6 at 10:00:59 and 7 from 10:01:00
        // on. An unreadable controller time counts as not passed, so it gives 6.
        if (same(opt, ConsoleNames::kStageImmediatelyAndRetryAtDeployTime) &&
            deployTimePassed(in.when, now))
            return 7;
        return 6;
    }
    if (same(s, ConsoleNames::kStageFailed)) {
        if (!stagedAuto)
            return kScheduleUnchanged;
        return same(opt, ConsoleNames::kStageImmediately) ? 3 : 8;
    }
    if (same(s, ConsoleNames::kScheduled)) {
        // A missed schedule outranks a retry when both ids are present.
        if (hasFullId(in.ids, ScheduleMissed))
            return 3;
        if (hasFullId(in.ids, RetryStageAtScheduleTime))
            return 5;
        return 6;
    }
    if (same(s, ConsoleNames::kInstalling)) {
        // deployedAuto is tested first, so selfUpdate is called only when the mode does not
        // already decide.
        if (deployedAuto || (in.selfUpdate && in.selfUpdate()))
            return 7;
        return kScheduleUnchanged;
    }
    // "ActivateFailed" is the agent's own request state; the console writes "ActivationFailed",
    // which falls to the last rule.
    if (sameAny(s, {ConsoleNames::kInstallFailed, ConsoleNames::kInstalledPendingReboot,
                    ConsoleNames::kActivating, ConsoleNames::kActivated,
                    SettingsNames::kActivateFailed})) {
        // The same test as for Installing, but for these later states the answer is 8 instead of
        // 7.
        if (deployedAuto || (in.selfUpdate && in.selfUpdate()))
            return 8;
        if (hasFullId(in.ids, ScheduleMissed))
            return 3;
        if (hasFullId(in.ids, RetryStageAtScheduleTime))
            return 5;
        return alongWithDeploy ? 4 : 6;
    }
    if (same(s, ConsoleNames::kScheduleFailed))
        return 3;
    // Reached by an empty or unrecognised state text.
    return 1;
}

void CKVRConsoleRules::fillScheduleObject(CHIntent& schedule, const QString& dateTime,
                                          const QString& option, int state)
{
    schedule.setString(SettingsNames::kScheduleDateTime, dateTime);
    schedule.setString(SettingsNames::kScheduleOptions, option);
    // Type and delayed time are written as empty texts, so values from an earlier schedule do not
    // linger in the object.
    schedule.setString(SettingsNames::kScheduleType, QString());
    schedule.setLongLong(SettingsNames::kRecurrence, 1);
    schedule.setString(SettingsNames::kScheduledDelayedDateTime, QString());
    schedule.setString(SettingsNames::kScheduleStatus, scheduleStatusText(state));
}
