// The deploy schedule machine's rule table, and the schedule object the agent publishes.
#include "kvrconsolerules.h"

#include "global.h"
#include "messageidcode.h"

#include <gtest/gtest.h>

namespace
{

// Drives the deploy schedule rules with plain values and checks the numeric code they return, then
// how that code appears as text in the published object. The inputs are the install state, the
// mode name in via, the message ids, the schedule option and the deploy time. Clock and
// self-update state are handed in as callables, so a test can fix their answers and count the
// clock reads. Times are offsets from one constant instant, which makes the limits exact. fullId()
// supplies the long form of a message id, since the rules do not accept the short name in the id
// list.
QString fullId(int code)
{
    QString id;
    CGlobal::fullMessageId(code, id);
    return id;
}

const QString kNow = QStringLiteral("2026-12-21T12:00:00Z");
// Positive values lie in the past, negative ones in the future: 60 gives 11:59:00 and -600 gives
// 12:10:00 on the same day.
QDateTime secondsBeforeNow(int s)
{
    return QDateTime::fromString(kNow, Qt::ISODate).addSecs(-s);
}

} // namespace

// One row per rule, with rows on both sides of a limit. The mode in via picks the branch: Staged
// with the same option gives 4 when via is empty and 7 when it names the automatic stage.
TEST(DeploySchedule, RuleTable)
{
    // Result that tells the caller to keep its present schedule code, as opposed to 1, which is a
    // code of its own.
    const int kSame = CKVRConsoleRules::kScheduleUnchanged;
    struct Case {
        const char* name;
        QString state, via;
        QStringList ids;
        QString option;
        QDateTime when;
        bool self;
        int expected;
        // True for the rows that are staged in auto mode, whatever their option, and false for the
        // rest.
        bool readsNow;
    };
    // via holds the short message name, while ids holds full ids from fullId(); mixing the two
    // forms makes a rule miss, as the ScheduleMissed row shows.
    const QString staged = CGlobal::messageIdName(StagedInAutoMode);
    const QString deployed = CGlobal::messageIdName(DeployedInAutoMode);
    const QString retryOpt = QStringLiteral("StageImmediatelyAndRetryAtDeployTime");
    const QString along = QStringLiteral("StageAlongWithDeploy");
    // A default QDateTime is invalid and stands for a deploy time that is absent or could not be
    // read.
    const QDateTime none;
    // With the retry option the deploy starts a full minute after its time: 59 seconds past still
    // gives 6, 60 gives 7. A future or invalid time also gives 6. An id is found anywhere in the
    // list, even after an empty entry. ScheduleFailed gives 3 although the row also offers an
    // automatic mode, a retry id and a self update.
    const Case cases[] = {
        {"pending, any case, along with deploy", "pending", "", {}, along, none, false, 4, false},
        {"pending otherwise", "Pending", "", {}, retryOpt, none, false, 2, false},
        {"staged by hand, along", "Staged", "", {}, along, none, false, 4, false},
        {"staging by hand otherwise", "Staging", "", {}, retryOpt, none, false, 6, false},
        {"staged in auto mode, along", "Staged", staged, {}, along, none, false, 7, true},
        {"staged in auto, retry, 30 s past",
         "Staged",
         staged,
         {},
         retryOpt,
         secondsBeforeNow(30),
         false,
         6,
         true},
        {"staged in auto, retry, 59 s past",
         "Staged",
         staged.toLower(),
         {},
         retryOpt,
         secondsBeforeNow(59),
         false,
         6,
         true},
        {"staged in auto, retry, 60 s past",
         "Staged",
         staged,
         {},
         retryOpt,
         secondsBeforeNow(60),
         false,
         7,
         true},
        {"staged in auto, retry, 90 s past",
         "Staged",
         staged,
         {},
         retryOpt,
         secondsBeforeNow(90),
         false,
         7,
         true},
        {"staged in auto, retry, time in the future",
         "Staged",
         staged,
         {},
         retryOpt,
         secondsBeforeNow(-600),
         false,
         6,
         true},
        {"staged in auto, retry, unreadable deploy time",
         "Staged",
         staged,
         {},
         retryOpt,
         none,
         false,
         6,
         true},
        {"staged in auto, stage immediately",
         "Staged",
         staged,
         {},
         "StageImmediately",
         secondsBeforeNow(90),
         false,
         6,
         true},
        {"stage failed by hand stays",
         "StageFailed",
         deployed,
         {},
         along,
         none,
         false,
         kSame,
         false},
        {"stage failed in auto, immediately",
         "StageFailed",
         staged,
         {},
         "StageImmediately",
         none,
         false,
         3,
         false},
        {"stage failed in auto otherwise", "StageFailed", staged, {}, along, none, false, 8, false},
        {"scheduled, missed",
         "Scheduled",
         "",
         {fullId(ScheduleMissed)},
         along,
         none,
         false,
         3,
         false},
        {"scheduled, retry",
         "Scheduled",
         "",
         {fullId(RetryStageAtScheduleTime)},
         along,
         none,
         false,
         5,
         false},
        {"scheduled, short name is not the id",
         "Scheduled",
         "",
         {"ScheduleMissed"},
         along,
         none,
         false,
         6,
         false},
        {"installing in auto", "Installing", deployed, {}, "", none, false, 7, false},
        {"installing, self update", "Installing", "", {}, "", none, true, 7, false},
        {"installing otherwise stays", "Installing", "", {}, "", none, false, kSame, false},
        {"activated in auto", "Activated", deployed, {}, "", none, false, 8, false},
        {"install failed, self update", "InstallFailed", "", {}, "", none, true, 8, false},
        {"activated, missed", "Activated", "", {fullId(ScheduleMissed)}, "", none, false, 3, false},
        {"activated, retry",
         "Activated",
         "",
         {"", fullId(RetryStageAtScheduleTime)},
         "",
         none,
         false,
         5,
         false},
        {"pending reboot, along", "InstalledPendingReboot", "", {}, along, none, false, 4, false},
        {"activating otherwise", "Activating", "", {}, retryOpt, none, false, 6, false},
        {"agent's ActivateFailed has a rule",
         "ActivateFailed",
         "",
         {},
         along,
         none,
         false,
         4,
         false},
        {"console's ActivationFailed has none",
         "ActivationFailed",
         "",
         {},
         along,
         none,
         false,
         1,
         false},
        {"schedule failed",
         "ScheduleFailed",
         deployed,
         {fullId(RetryStageAtScheduleTime)},
         along,
         none,
         true,
         3,
         false},
        {"idle", "Idle", "", {}, along, none, false, 1, false},
        {"empty state", "", "", {}, along, none, false, 1, false},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so each row counts its own reads; the lambdas capture by
        // reference and are used only within the same pass.
        int nowReads = 0;
        int selfReads = 0;
        CKVRConsoleRules::ScheduleInputs in;
        in.state = c.state;
        in.via = c.via;
        in.ids = c.ids;
        in.option = c.option;
        in.when = c.when;
        in.now = [&] {
            ++nowReads;
            return kNow;
        };
        in.selfUpdate = [&] {
            ++selfReads;
            return c.self;
        };
        EXPECT_EQ(CKVRConsoleRules::scheduleTransition(in), c.expected) << c.name;
        // Exactly one read where the rule needs the time and none elsewhere, so an extra query to
        // the controller fails the row.
        EXPECT_EQ(nowReads, c.readsNow ? 1 : 0)
            << c.name << ": the controller time is read only where a rule needs it";
    }
}

// The deploy time is an hour past, which would give 7 with a readable clock. An empty time text
// must not count as due, so the result is the waiting code 6.
TEST(DeploySchedule, UnreadableControllerTimeFallsToOtherwise)
{
    CKVRConsoleRules::ScheduleInputs in;
    in.state = QStringLiteral("Staged");
    in.via = CGlobal::messageIdName(StagedInAutoMode);
    in.option = QStringLiteral("StageImmediatelyAndRetryAtDeployTime");
    in.when = secondsBeforeNow(3600);
    in.now = [] { return QString(); };
    EXPECT_EQ(CKVRConsoleRules::scheduleTransition(in), 6);
}

// Checks the members written for an empty schedule and then a second fill of the same object.
TEST(DeploySchedule, ScheduleObjectCarriesTheStateText)
{
    CHIntent schedule;
    CKVRConsoleRules::fillScheduleObject(schedule, QString(), QString(), 1);
    bool ok = false;
    EXPECT_EQ(schedule.getString("DateTime", ok), "");
    // Tells an empty member from a missing one: DateTime must be present even when there is no
    // time to publish.
    EXPECT_TRUE(ok);
    EXPECT_EQ(schedule.getString("ScheduleOptions", ok), "");
    EXPECT_EQ(schedule.getString("ScheduleType", ok), "");
    EXPECT_EQ(schedule.getString("ScheduledDelayedDateTime", ok), "");
    // The stored type is checked apart from the value, so Recurrence has to be an integer member
    // and not a text that reads as 1.
    EXPECT_EQ(schedule.getMemberType("Recurrence"), QMetaType::LongLong);
    EXPECT_EQ(schedule.getLongLong("Recurrence", ok), 1);
    EXPECT_EQ(schedule.getString("ScheduleStatus", ok), "Idle");

    // Filling again replaces the earlier values: the empty DateTime becomes kNow, and code 7 turns
    // Idle into In Progress.
    CKVRConsoleRules::fillScheduleObject(schedule, kNow, "StageImmediately", 7);
    EXPECT_EQ(schedule.getString("DateTime", ok), kNow);
    EXPECT_EQ(schedule.getString("ScheduleStatus", ok), "In Progress");
}

// The text is coarser than the name: 2, 4, 5 and 6 all read "Waiting" but keep separate names.
// Codes outside 1 to 8, here 0, 9 and -1, fall back to Idle in both.
TEST(DeploySchedule, StatusTextsAndNames)
{
    const struct {
        int code;
        const char* text;
        const char* name;
    } cases[] = {{1, "Idle", "Idle"},
                 {2, "Waiting", "Pending"},
                 {3, "Missed", "CouldNotHonor"},
                 {4, "Waiting", "WaitingForStageAndDeploy"},
                 {5, "Waiting", "WaitingForRetryStageAndDeploy"},
                 {6, "Waiting", "WaitingForDeploy"},
                 {7, "In Progress", "ScheduleDeployInProgress"},
                 {8, "Completed", "Completed"},
                 {0, "Idle", "Idle"},
                 {9, "Idle", "Idle"},
                 {-1, "Idle", "Idle"}};
    for (const auto& c : cases) {
        EXPECT_EQ(CKVRConsoleRules::scheduleStatusText(c.code), c.text) << c.code;
        EXPECT_EQ(CKVRConsoleRules::scheduleStateName(c.code), c.name) << c.code;
    }
}
