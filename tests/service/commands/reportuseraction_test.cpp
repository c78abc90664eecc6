// "User Action Needed" over seeded local copies: one row per rule of the request states, and
// the failure rule with the agent's and the update manager's registries.
#include "report.h"

#include "global.h"
#include "reporttestsupport.h"

using namespace reporttest;

namespace
{

// Checks the text that collectTaskStatus leaves under "User Action Needed" for seeded settings,
// tool data and process table. The first test walks kRows, writes each row into the local copies
// and compares the whole text; the second covers the failed states, where the text is looked up in
// message registries. Both read the result through action(), which builds a new report on each
// call. The copies must be seeded before that call, because the report takes its input from them.
const char* const kStaging = "/opt/zuvo/tmp/stagingdirectory";

const char* const T1 = "Mode is recognised as Offline, but the Environment is Online. \"stage\", "
                       "\"deploy\" and \"deployreboot\" commands are not allowed.";
const char* const T2 = "If the mode is one of the auto modes, wait for the service to start the "
                       "operation / If the mode is onDemand, execute any command to update the "
                       "status";
// The two blanks after "Corlane," belong to the text and are compared like the rest.
const char* const T3 = "To perform firmware update, in Corlane,  import the server, create, and "
                       "apply a server profile with baseline. In Ferrow, connect the server to "
                       "FRW and trigger an Update Firmware action. In Vexa Sondrel Pack, import "
                       "the server and perform Firmware Update.";
const char* const T4 = "Currently ZUVO Service is not running, ZUVO service must be running at the "
                       "scheduled time for deployment to happen.";
// Expected for a console requestor, where only AutoDeployReboot satisfies the schedule; the next
// text, for the administrator, also accepts AutoDeploy.
const char* const T5 = "Current mode is not supported for schedule, please make sure that mode is "
                       "changed to AutoDeployReboot before schedule time.";
const char* const T6 = "Current mode is not supported for schedule, please make sure that mode is "
                       "changed to AutoDeploy/AutoDeployReboot before schedule time.";
const char* const T7 =
    "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the components";
const char* const T8 = "An instance of KORM is found to be running. Stage/Deploy operation cannot "
                       "be performed when KORM is running.";
// A real answer, unlike the empty string that some rows expect.
const char* const T9 = "None";
const char* const T10 = "The update state is waiting for a user triggered action. Provide further "
                        "instructions from Management Appliance to allow the update to proceed.";
const char* const T11 = "Staging is in progress and will take several minutes to complete";
const char* const T12 = "The current mode of ZUVO is not sufficient to proceed with update. "
                        "Upgrade the ZUVO mode to proceed.";
// Differs from T7 in leaving out "stage", since it is expected once the components are already
// staged.
const char* const T13 = "Execute \"deploy\" or \"deployreboot\" command to deploy the components";
const char* const T14 = "Deploy is in progress, user needs to wait for the operation to complete";
const char* const T15 = "Execute \"activate\" or \"deployreboot\" command to reboot the system to "
                        "activate the components";
const char* const T16 =
    "Verification is automatic, user needs to wait until the state moves to Activated";
const char* const T17 = "Execute verify command after the system gets rebooted";
const char* const T18 =
    "None. Activation is complete and node is updated with the current baseline";

// One case: the inputs that select a rule and the text it must give. The strings are written into
// the local copies as they stand, so their letter case is part of the case.
struct Row {
    // Printed when the row fails, as the loop shares one assertion among the rows.
    const char* name;
    const char* status;
    const char* mode;
    const char* requestor;
    // Written to UpdateSubOperationAllowed. With mode AutoDeploy and state Staged, "Stage" leads
    // to T10, as it does not cover the deployment.
    const char* subOperation;
    bool waiting;        // a schedule in "Waiting", ahead of the controller's time
    bool serviceRunning; // the service's process in the process table
    bool kormRunning;    // the id of KormRunningInstanceFound among the additional ids
    const char* operationMode;
    // Passed to collectTaskStatus. When set, the Offline mode no longer hides the state: the same
    // offline settings give T11 for Staging instead of T1.
    bool tarpon;
    const char* expected;
};

// Several rows pin which rule wins. An offline mode beats the idle state, a waiting schedule beats
// the plain Pending rules, and a running KORM beats the check of the sub-operation. Letter case
// matters for the state, where "idle" gives an empty text, but not for the mode or the
// sub-operation: "autostage" and "AutoStage" are both recognised. For example, Pending with
// AutoDeploy gives T9 while a schedule waits and the service runs, but T10 without a schedule when
// "Deploy" is the allowed sub-operation.
const Row kRows[] = {
    {"offline outside tarpon", "Idle", "onDemand", "WZCorlane", "Ignore", false, false, false,
     "Offline", false, T1},
    {"offline in tarpon", "Staging", "onDemand", "WZCorlane", "Ignore", false, false, false,
     "Offline", true, T11},
    {"idle console", "Idle", "onDemand", "WZCorlane", "Ignore", false, false, false, "Online",
     false, T2},
    {"idle sondrel", "Idle", "onDemand", "vexa sondrel pack", "Ignore", false, false, false,
     "Online", false, T2},
    {"idle administrator", "Idle", "onDemand", "OS Administrator", "Ignore", false, false, false,
     "Online", false, T3},
    {"idle in another case", "idle", "onDemand", "WZCorlane", "Ignore", false, false, false,
     "Online", false, ""},
    {"waiting, service stopped", "Pending", "AutoDeploy", "WZCorlane", "Ignore", true, false, false,
     "Online", false, T4},
    {"waiting, console, autostage", "Scheduled", "AutoStage", "WZCorlane", "Ignore", true, true,
     false, "Online", false, T5},
    {"waiting, administrator, ondemand", "Pending", "onDemand", "OS Administrator", "Ignore", true,
     true, false, "Online", false, T6},
    {"waiting, autodeploy", "Pending", "autodeploy", "WZCorlane", "Ignore", true, true, false,
     "Online", false, T9},
    {"pending on demand", "Pending", "onDemand", "WZCorlane", "Deploy", false, false, false,
     "Online", false, T7},
    {"pending, korm running", "Pending", "autostage", "WZCorlane", "Ignore", false, false, true,
     "Online", false, T8},
    {"pending, ignore", "Pending", "autostage", "WZCorlane", "Ignore", false, false, false,
     "Online", false, T9},
    {"pending, deploy allowed", "Pending", "autodeploy", "WZCorlane", "Deploy", false, false, false,
     "Online", false, T10},
    {"staging", "Staging", "AutoStage", "WZCorlane", "Ignore", false, false, false, "Online", false,
     T11},
    {"staged on demand", "Staged", "onDemand", "WZCorlane", "Ignore", false, false, false, "Online",
     false, T13},
    {"staged autostage, deploy", "Staged", "autostage", "WZCorlane", "deploy", false, false, false,
     "Online", false, T12},
    {"staged autostage, ignore", "Staged", "AutoStage", "WZCorlane", "Ignore", false, false, false,
     "Online", false, T13},
    {"staged autodeploy, stage", "Staged", "AutoDeploy", "WZCorlane", "Stage", false, false, false,
     "Online", false, T10},
    {"staged autodeploy, korm", "Staged", "AutoDeploy", "WZCorlane", "StageDeploy", false, false,
     true, "Online", false, T8},
    {"installing", "Installing", "onDemand", "WZCorlane", "Ignore", false, false, false, "Online",
     false, T14},
    {"pending reboot, on demand", "InstalledPendingReboot", "onDemand", "WZCorlane", "Ignore",
     false, false, false, "Online", false, T15},
    {"pending reboot, autostage", "InstalledPendingReboot", "AutoStage", "WZCorlane", "Reboot",
     false, false, false, "Online", false, T12},
    {"pending reboot, autodeployreboot, ignore", "InstalledPendingReboot", "autodeployreboot",
     "WZCorlane", "ignore", false, false, false, "Online", false, T9},
    {"pending reboot, autodeployreboot, stage", "InstalledPendingReboot", "AutoDeployReboot",
     "WZCorlane", "Stage", false, false, false, "Online", false, T10},
    {"activating, auto verify", "Activating", "onDemand", "WZCorlane", "Ignore", false, false,
     false, "Online", false, T16},
    {"activating, auto mode", "Activating", "AutoDeploy", "WZCorlane", "Ignore", false, false,
     false, "Online", false, T9},
    {"activated", "Activated", "AutoDeploy", "WZCorlane", "Ignore", false, false, false, "Online",
     false, T18},
    {"unknown state", "Unheard", "AutoDeploy", "WZCorlane", "Ignore", false, false, false, "Online",
     false, ""},
};

// Shared set-up for both tests. The local copies live on disk rather than in the fixture object,
// so each step seeds what it depends on.
class ReportUserActionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        START_KVR(sim);
        ASSERT_EQ(agent.facade.initNamespaces(false), 0);
        // The failure test later writes the update manager's registry into this directory.
        QDir().mkpath(kStaging);
    }
    // The text, or "<none>" when the report keeps no value.
    std::string action(bool tarpon = false)
    {
        // A new report for each call, so a text kept from an earlier case cannot pass for the
        // current one.
        CReport r(&agent.facade, QString(), false);
        r.collectTaskStatus(tarpon);
        // Keeps a missing value apart from an empty one, which getString alone would not show in
        // the returned text.
        if (!r.fields()->hasMember("User Action Needed"))
            return "<none>";
        bool ok = false;
        return r.fields()->getString("User Action Needed", ok).toStdString();
    }
    // Seeds the settings for a failed state. Members not named here come from the class fixture,
    // not from the previous call, because seed() starts from the fixture each time.
    void settings(const char* status, const Json::Value& ids, const char* messageId = "None")
    {
        Json::Value s(Json::objectValue);
        s["RequestStatus"] = status;
        s["AdditionalMessageIDs"] = ids;
        s["MessageID"] = messageId;
        seed("CZUVOSettingsData", s);
    }

    VexaSim sim;
    Agent agent;
};

} // namespace

TEST_F(ReportUserActionTest, TextByStateModeAndRequestor)
{
    QString korm;
    // The id is taken from the agent's own table, so the rows need only a flag and not the full
    // string.
    CGlobal::fullMessageId(50, korm);
    for (const Row& r : kRows) {
        Json::Value tools(Json::objectValue);
        tools["Mode"] = r.mode;
        tools["OperationRequestor"] = r.requestor;
        // Held the same for the whole table; it is what makes Activating on demand expect T16. The
        // other value is tried after the loop.
        tools["Verify"] = "autoVerify";
        seed("CZUVOData", tools);
        Json::Value s(Json::objectValue);
        s["RequestStatus"] = r.status;
        s["UpdateSubOperationAllowed"] = r.subOperation;
        s["OperationMode"] = r.operationMode;
        // Starts as an empty array; for a KORM row, indexing element 0 creates the entry.
        s["AdditionalMessageIDs"] = Json::Value(Json::arrayValue);
        if (r.kormRunning)
            s["AdditionalMessageIDs"][0]["MessageID"] = korm.toStdString();
        // The date lies far ahead so that the schedule is still to come whenever the test runs.
        s["Schedule"] = json(R"({"DateTime":"2099-01-01T00:00:00Z","ScheduleStatus":"Waiting"})");
        // Only the date is cleared and ScheduleStatus stays "Waiting", so these rows also show
        // that the status without a date does not count as a waiting schedule.
        if (!r.waiting)
            s["Schedule"]["DateTime"] = "";
        seed("CZUVOSettingsData", s);
        // Set for each row, as the simulated process table would otherwise carry over from the row
        // before. A stopped service is a table holding init alone.
        zuvotest::setSimState("ps", "processes",
                              r.serviceRunning ? "1 /sbin/init\n42 /opt/zuvo/bin/zuvo /svc\n"
                                               : "1 /sbin/init\n");
        // A non-fatal check, so one wrong row does not hide the results of the others.
        EXPECT_EQ(action(r.tarpon), r.expected) << r.name;
    }

    // The counterpart of the automatic verification row: the same state and mode, but with
    // noAutoVerify the user has to run the command.
    seed("CZUVOData", json(R"({"Mode":"onDemand","Verify":"noAutoVerify"})"));
    seed("CZUVOSettingsData", json(R"({"RequestStatus":"Activating"})"));
    EXPECT_EQ(action(), T17);
}

TEST_F(ReportUserActionTest, FailureRuleReadsBothRegistries)
{
    seed("CZUVOData", json(R"({"StagingDirectory":"/opt/zuvo/tmp/stagingdirectory"})"));
    // The key is the last part of the message id: "KORM.1.0.DeploymentFailed" finds
    // "DeploymentFailed". It is the only entry, which the unknown id further down relies on.
    zuvotest::writeFile(QString(kStaging) + "/KORMRegistryEN.json", R"({"Messages":{
        "DeploymentFailed":{"Message":"Component %1 failed with %2. ",
                            "Resolution":"Check the component log."}}})");
    QString success;
    CGlobal::fullMessageId(34, success);
    QString failedDependency;
    CGlobal::fullMessageId(111, failedDependency);
    QString diskSpace;
    CGlobal::fullMessageId(39, diskSpace);

    // The update manager's id: its registry in the staging directory, arguments filled.
    settings("InstallFailed", json(R"([{"MessageID":"KORM.1.0.DeploymentFailed",
                                        "MessageArgs":["nic.fwpkg","%2"]},{"MessageID":""}])"));
    // The first argument replaces %1. The second argument is itself the text "%2", so that mark
    // must survive in the result. The entry with an empty id is passed over, and message and
    // resolution come out as one text with a single blank between them.
    EXPECT_EQ(action(), "Component nic.fwpkg failed with %2. Check the component log.");

    // The last examined id that is not a success or the failed-dependency note.
    Json::Value ids(Json::arrayValue);
    // Four entries, of which the second must win: it comes after the KORM one, the third is the
    // failed-dependency note, and the fourth has no id.
    ids[0]["MessageID"] = "KORM.1.0.DeploymentFailed";
    ids[1]["MessageID"] = diskSpace.toStdString();
    ids[1]["MessageArgs"][0] = "/opt/zuvo/tmp/stagingdirectory";
    ids[2]["MessageID"] = failedDependency.toStdString();
    ids[2]["MessageArgs"][0] = "a.vib,b.vib";
    ids[3]["MessageID"] = "";
    settings("StageFailed", ids);
    const std::string own = action();
    // The wording belongs to the agent's registry, so only the filled-in argument is checked. The
    // path is an argument of the disk space entry alone, which shows that this entry was chosen.
    EXPECT_NE(own.find("/opt/zuvo/tmp/stagingdirectory"), std::string::npos) << own;
    EXPECT_EQ(own.find("%1"), std::string::npos) << own;

    // Only a success: the settings' MessageID from the agent's registry, resolution alone.
    ids = Json::Value(Json::arrayValue);
    // The array was emptied first; otherwise the earlier failures would still be found and the
    // fallback would not be reached.
    ids[0]["MessageID"] = success.toStdString();
    // A bare name here, without the prefix and version that the KORM ids carry.
    settings("StageFailed", ids, "InvalidBaselineUri");
    const std::string fallback = action();
    EXPECT_FALSE(fallback.empty());
    EXPECT_NE(fallback, "None.");
    EXPECT_NE(fallback, "None");

    // No text found: no value at all.
    settings("ActivateFailed", json(R"([{"MessageID":"KORM.1.0.Unknown"}])"));
    EXPECT_EQ(action(), "<none>");
    // No additional ids at all, and a name the fallback cannot find; the value must be left out
    // rather than set to an empty text.
    settings("ScheduleFailed", Json::Value(Json::arrayValue), "NoSuchName");
    EXPECT_EQ(action(), "<none>");
}
