// The schedule executor as the factory builds it for its internal index, over the controller
// stand-in's DateTime and the console's server settings: the other executors of the row are
// recording ones, the stage and the deploy scripted so their runs are counted.
#include "command.h"
#include "commandexecutorfactory.h"
#include "kvrtestsupport.h"
#include "messageidcode.h"
#include "metadata/metadatatestsupport.h"
#include "recordingmakers.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace metadatatest;
using servicetest::countInLog;

namespace
{

// Stands in for a real step: execute() touches no device and returns the result chosen at
// construction, while runs tells the test whether the schedule executor really called it.
class ScriptedStep : public CCommandExecutor
{
public:
    explicit ScriptedStep(int result) : CCommandExecutor(false, false, nullptr), result(result) {}
    // The comma operator counts the run first and then yields result, so a step scripted to fail
    // would still be counted.
    int execute() override { return ++runs, result; }
    int result;
    int runs = 0;
};

// Converting to UTC makes the text end in "Z", so the controller's time and the scheduled times
// share one zone whatever the host's setting. Qt::ISODate also drops milliseconds, leaving whole
// seconds.
QString iso(const QDateTime& t)
{
    return t.toUTC().toString(Qt::ISODate);
}

} // namespace

TEST(ScheduleThroughTheFactory, StatesMoveWithTheControllersTime)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(kvrtest::emptyTaskQueue(sim), "ok");
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);

    factorytest::Recorder recorder;
    CCommandExecutorMakers makers = recorder.makers();
    // Puts the real schedule maker back among the recording ones; it is the executor under test.
    makers.schedule = CCommandExecutorMakers::defaults().schedule;
    // Both stay null until the factory calls their makers. The lambdas capture them by reference
    // and store a new step at each call, so they point at the steps of the latest executor and its
    // counts start from 0.
    QSharedPointer<ScriptedStep> stage, deploy;
    makers.stage = [&](auto...) -> CommandExecutorPtr {
        stage = QSharedPointer<ScriptedStep>::create(Success);
        return stage;
    };
    makers.install = [&](auto...) -> CommandExecutorPtr {
        deploy = QSharedPointer<ScriptedStep>::create(Success);
        return deploy;
    };
    CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, true, false, true,
                                    false, makers);

    // Read once and used for both the controller's clock and the table, so each row's distance
    // comes from its offset: now.addSecs(-15 * 60) is 900 seconds before the time the controller
    // is given.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ASSERT_EQ(sim.control("rest.put /redfish/v1/managers/1/datetime {\"@odata.id\":\"/redfish/v1/"
                          "Managers/1/DateTime/\",\"DateTime\":\"" +
                          iso(now) + "\"}"),
              "ok");

    // Each row gives the starting mode, state and schedule, then the expected outcome. The two
    // past rows pin the edge of the grace period: 15 minutes late still deploys and moves state 4
    // to 8, while 16 minutes late returns 1, moves to 3 and deploys nothing.
    const struct {
        const char* name;
        const char* mode;
        int state;
        const char* option;
        QString dateTime;
        int result;
        int stateAfter;
        bool deploys;
        const char* requestStatus; // after; null: unchanged
        const char* messageId;
        // An id that must appear in AdditionalMessageIDs; null leaves the list unchecked for that
        // row.
        const char* additional;
        const char* logged;
    } rows[] = {
        {"30 min ahead", "autodeploy", 2, "StageAlongWithDeploy", iso(now.addSecs(30 * 60)), 1, 4,
         false, nullptr, nullptr, nullptr, "Waiting .... 30 minutes left for schedule time."},
        {"15 min past", "autodeploy", 4, "StageAlongWithDeploy", iso(now.addSecs(-15 * 60)),
         Success, 8, true, nullptr, nullptr, nullptr,
         "Schedule time arrived with -15 minutes difference in scheduled time."},
        {"16 min past", "autodeployreboot", 4, "StageAlongWithDeploy", iso(now.addSecs(-16 * 60)),
         1, 3, false, "ScheduleFailed", "ScheduleMissed", "ZUVO.4.6.0.ScheduleMissed",
         "Scheduled time passed by 16 minutes."},
        {"stage-only mode", "autostage", 4, "StageAlongWithDeploy", iso(now.addSecs(30 * 60)), 0, 4,
         false, nullptr, nullptr, "ZUVO.4.6.0.UnsupportedModeForSchedule",
         "Cannot process schedule request at this moment as the current mode is not supported for "
         "schedule."},
        {"bad DateTime", "autodeploy", 6, "StageImmediately", "tomorrow at noon", 1, 3, false,
         "ScheduleFailed", "InvalidScheduleTime", "ZUVO.4.6.0.InvalidScheduleTime",
         "Schedule time is not valid, can not accept the request."},
    };
    // Rows share one agent and factory, so whatever a row depends on is set again at its start. A
    // failed ASSERT ends the whole test, whereas a failed EXPECT lets the later rows run.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The console asked for the schedule; its request is still the pending one (the local
        // copy of its server settings, as the service's pull leaves it).
        {
            // Reads the page, changes only State and writes it back, so the other members of
            // InstallState and of the page survive.
            const QString path = CHIntent::metadataFilePath("CVZData");
            QJsonObject page = QJsonDocument::fromJson(zuvotest::readFile(path)).object();
            QJsonObject state = page.value("InstallState").toObject();
            state.insert("State", "Pending");
            page.insert("InstallState", state);
            zuvotest::writeFile(path, QJsonDocument(page).toJson());
        }
        ASSERT_EQ(agent.facade.setString("WZZUVO", "Mode", row.mode), 0);
        // The missed and bad-DateTime rows leave ScheduleFailed and their own MessageID behind;
        // without this reset, a following row that expects "unchanged" would compare against
        // those.
        ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Staged"), 0);
        ASSERT_EQ(agent.facade.setString("Settings", "MessageID", "Success"), 0);
        HSharedPtr schedule = agent.facade.getHIntent("Settings", "Schedule");
        ASSERT_TRUE(schedule);
        schedule->setString("DateTime", row.dateTime);
        schedule->setString("ScheduleOptions", row.option);
        ASSERT_EQ(agent.facade.setHIntent("Settings", "Schedule", schedule), 0);
        agent.facade.setScheduleStatus(row.state);
        // The same log serves the whole test, so the count is taken before the run and the check
        // below asks for exactly one more line.
        const int logged = countInLog(row.logged);

        CommandExecutorPtr executor;
        ASSERT_TRUE(factory.create(CCommand::ScheduledDeploy, {}, executor, false));
        ASSERT_TRUE(executor);
        EXPECT_EQ(executor->execute(), row.result);
        EXPECT_EQ(agent.facade.getScheduleState(), row.stateAfter);
        // Relies on create() having called both makers, since the pointers are dereferenced even
        // in rows where nothing should deploy.
        EXPECT_EQ(deploy->runs, row.deploys ? 1 : 0);
        // Holds in every row, including the one that deploys with StageAlongWithDeploy: the
        // schedule executor must not run the stage step itself.
        EXPECT_EQ(stage->runs, 0);
        EXPECT_EQ(countInLog(row.logged), logged + 1);
        EXPECT_EQ(agent.facade.getString("Settings", "RequestStatus"),
                  row.requestStatus ? row.requestStatus : "Staged");
        EXPECT_EQ(agent.facade.getString("Settings", "MessageID"),
                  row.messageId ? row.messageId : "Success");
        const QStringList ids = MetadataInterface::getMessageIDs(
            agent.facade.getHIntentList("Settings", "AdditionalMessageIDs"));
        if (row.additional) {
            EXPECT_TRUE(ids.contains(row.additional)) << ids.join(' ').toStdString();
        }
        // The status text is checked against the numeric state only for 3 and 4; the row ending in
        // 8 checks the number alone.
        if (row.stateAfter == 3) {
            EXPECT_EQ(agent.facade.getScheduleStatusText(), "Missed");
        } else if (row.stateAfter == 4) {
            EXPECT_EQ(agent.facade.getScheduleStatusText(), "Waiting");
        }
    }
}
