// Console synchronisation, publication, requestor and update mode through CKVRInterface,
// against the stand-in's pages: what the controller holds afterwards.
#include "kvrinterface.h"

#include "kvradapter.h"
#include "kvrtestsupport.h"
#include "messagearguments.h"

#include <gtest/gtest.h>

using namespace kvrtest;
using servicetest::countInLog;

namespace
{

// The tests match logged request lines against this path by prefix, so its letter case and closing
// slash have to agree with what the adapter sends.
const QString kBaseline =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");

void registerAgent(CKVRAdapter& adapter)
{
    CWZToolsNS root;
    root = *dataRecord(QStringLiteral("ZUVO_Ryn10.json"));
    CWZToolsSettingsNS settings;
    settings = *dataRecord(QStringLiteral("ZUVOSettings_Ryn10.json"));
    CWZToolsSystemInventoryNS inventory;
    ASSERT_EQ(adapter.registerWithController(root, settings, inventory, false), 0);
}

// Builds the console's page with both message members empty, so that anything found there later
// was published by the agent. BaselineUri is the text null, not a JSON null. Both placeholders are
// filled by one arg call, so the first value cannot be mistaken for a place to put the second.
QString consolePage(const char* state, const char* installType)
{
    return QStringLiteral(
               "{\"InstallState\":{\"State\":\"%1\",\"MessageID\":\"\",\"AdditionalMessageIDs\":[],"
               "\"InstalledStateTimestamp\":\"\"},"
               "\"EnableVexaQueuedUpdates\":true,\"BaselineUri\":\"null\",\"InstallType\":\"%2\","
               "\"ForceInstall\":false}")
        .arg(QLatin1String(state), QLatin1String(installType));
}

// The agent's pages as a console's request in the given state leaves them.
void consoleRequestIn(CKVRInterface& kvr, const char* status, const char* messageId)
{
    QString etag;
    // The console page has to be available before the requestor is set, since a console request
    // without its page is handed back to the administrator, as a later test shows. A failed ASSERT
    // leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(kvr.getCorlaneSettingsPage());
    ASSERT_EQ(kvr.setString("WZZUVO", "OperationRequestor", "WZE Corlane", etag), 0);
    ASSERT_EQ(kvr.setString("Settings", "RequestStatus", status, etag), 0);
    ASSERT_EQ(kvr.setString("Settings", "MessageID", messageId, etag), 0);
}

} // namespace

TEST(KVRConsoleSync, NewConsoleRequestReachesTheAgentSettings)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(sim.control("rest.put " + kConsolePageRules + kBaseline + " " +
                          consolePage("Pending", "FirmwareOnly")),
              "ok");
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface kvr(adapter, false, false);
    QString etag;
    ASSERT_TRUE(kvr.getCorlaneSettingsPage());

    // The request travels from the cached console page into the agent's settings. The checks read
    // the controller and not the cache, so they prove that the values were also sent.
    EXPECT_EQ(kvr.syncVZToTools(etag, false), 0);
    const Json::Value s = resource(sim, kSettings);
    EXPECT_EQ(s["RequestStatus"].asString(), "Pending");
    // The console's text null for the baseline address arrives as None.
    EXPECT_EQ(s["UriBaseline"].asString(), "None");
    EXPECT_TRUE(s["IgnoreWarnings"].asBool());
    EXPECT_EQ(s["MessageID"].asString(), "");
    EXPECT_EQ(s["UriBaselineVersion"].asString(), "");
    EXPECT_EQ(s["OperationMode"].asString(), "Online");
    // The single InstallType text is spread over separate flags: FirmwareOnly switches on the flag
    // of that name and leaves Rewrite off.
    EXPECT_TRUE(s["InstallationOptions"]["FirmwareOnly"].asBool());
    EXPECT_FALSE(s["InstallationOptions"]["Rewrite"].asBool());
    // The console page has no InstallSchedule, and the agent's schedule still gets defined values:
    // Idle with a recurrence of 1.
    EXPECT_EQ(s["Schedule"]["ScheduleStatus"].asString(), "Idle");
    EXPECT_EQ(s["Schedule"]["Recurrence"].asInt(), 1);
    EXPECT_EQ(countInLog("Successfully set the requestStatus in ZUVO settings to Pending"), 1);
    EXPECT_EQ(countInLog("Vexa Interface : Set the Operation mode to Online"), 1);
}

TEST(KVRConsoleSync, OfflineRequestOutsideTarponIsRefused)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(sim.control("rest.put " + kConsolePageRules + kBaseline + " " +
                          consolePage("Pending", "FirmwareOnlyOffline")),
              "ok");
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface kvr(adapter, false, false);
    QString etag;
    ASSERT_TRUE(kvr.getCorlaneSettingsPage());
    // Remembered before the sync, because the refusal must leave whatever registration put there.
    const std::string before = resource(sim, kSettings)["RequestStatus"].asString();

    // The return code is left unchecked; the log line and the stored settings show the outcome.
    // The Offline ending of the install type is what sets this page apart from the accepted one in
    // the previous test.
    kvr.syncVZToTools(etag, false);
    EXPECT_EQ(
        countInLog(
            "Not syncing the values from VZ, as Environment is Online but the request is Offline"),
        1);
    const Json::Value s = resource(sim, kSettings);
    EXPECT_EQ(s["RequestStatus"].asString(), before);
    EXPECT_EQ(s["Schedule"]["ScheduleStatus"].asString(), "Idle")
        << "the schedule is still brought up to date";
}

TEST(KVRConsolePublication, ConsoleStateChangedWhileStaging)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(sim.control("rest.put " + kConsolePageRules + kBaseline + " " +
                          consolePage("Pending", "FirmwareOnly")),
              "ok");
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface kvr(adapter, false, false);
    QString etag;
    ASSERT_TRUE(kvr.getCorlaneSettingsPage());
    ASSERT_EQ(kvr.setString("WZZUVO", "OperationRequestor", "WZCorlane", etag), 0);
    // The agent must already be at work, since the failed state is derived from the phase it is
    // in: Staging leads to StageFailed.
    ASSERT_EQ(kvr.setString("Settings", "RequestStatus", "Staging", etag), 0);

    // The console takes its request back.
    ASSERT_EQ(sim.control("rest.put " + kConsolePageRules + kBaseline + " " +
                          consolePage("Uninitialized", "FirmwareOnly")),
              "ok");
    // The code 17 reports the mismatch to the caller. The agent's own settings are still updated:
    // the request is marked failed and the allowed sub-operation becomes Ignore.
    EXPECT_EQ(kvr.syncToolsToVZ(etag, false, false), 17);
    const Json::Value s = resource(sim, kSettings);
    EXPECT_EQ(s["RequestStatus"].asString(), "StageFailed");
    EXPECT_EQ(s["UpdateSubOperationAllowed"].asString(), "Ignore");
    EXPECT_EQ(countInLog("State mismatch in VZ detected"), 1);
    EXPECT_EQ(countInLog("Successfully set the requestStatus in ZUVO settings to StageFailed"), 1);
    EXPECT_EQ(resource(sim, kBaseline)["InstallState"]["State"].asString(), "Uninitialized")
        << "an uninitialized console page is not overwritten";
}

TEST(KVRConsoleRequestor, UnavailableConsolePageHandsBackToTheAdministrator)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface kvr(adapter, false, false);
    QString etag;
    // The console is made the requestor first, otherwise finding the administrator at the end
    // would prove nothing. No console page was put on the controller, so the load that follows
    // fails.
    ASSERT_EQ(kvr.setString("WZZUVO", "OperationRequestor", "WZCorlane", etag), 0);
    EXPECT_FALSE(kvr.getCorlaneSettingsPage());
    // Handing back is a normal outcome with a return code of 0, and the new requestor is written
    // to the controller's root page.
    EXPECT_EQ(kvr.checkOperationRequestor(etag), 0);
    EXPECT_EQ(resource(sim, kRoot)["OperationRequestor"].asString(), "OS Administrator");
}

TEST(KVRUpdateMode, QueuedUpdatesFromTheControllersQueue)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(sim.control("taskqueue.set Completed InProgress Pending"), "ok");
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface kvr(adapter, false, false);
    QString etag;
    ASSERT_EQ(kvr.setBool("Settings", "EnableVexaQueuedUpdates", true, etag), 0);

    // Mode 88 needs both the flag in the settings and entries in the controller's queue. The steps
    // below take away one condition at a time, and each gives 84.
    EXPECT_EQ(kvr.checkUpdateMode(), 88);
    EXPECT_EQ(kvr.getUpdateModeCode(), 88);
    EXPECT_TRUE(kvr.isQueuedUpdatePending());
    EXPECT_EQ(countInLog("This system generation is Ryn10 or Higher."), 1);
    // Logged once although three calls came before, so asking for the mode code or the pending
    // state does not log the queue again.
    EXPECT_EQ(countInLog("Vexa Task Queue contains 3 number of entries."), 1);

    // The three tasks are still queued, so the change from 88 to 84 comes from the flag alone.
    ASSERT_EQ(kvr.setBool("Settings", "EnableVexaQueuedUpdates", false, etag), 0);
    EXPECT_EQ(kvr.checkUpdateMode(), 84);
    EXPECT_EQ(countInLog("Vexa queued update flag is : 0 in brenmoor mode."), 1);

    ASSERT_EQ(kvr.setBool("Settings", "EnableVexaQueuedUpdates", true, etag), 0);
    ASSERT_EQ(sim.control("taskqueue.set"), "ok");
    // With an empty queue there are no entries to fetch, so the expanded read must not be sent.
    // The count is taken after the earlier checks, which may have sent such reads.
    const int expandedBefore = servicetest::restRequests().filter("$expand=.").size();
    EXPECT_EQ(kvr.checkUpdateMode(), 84);
    EXPECT_EQ(servicetest::restRequests().filter("$expand=.").size(), expandedBefore);
    EXPECT_FALSE(kvr.hasVexaTaskQueueEntries());

    // The third constructor argument is false here, in contrast to the other adapters. The mode is
    // then 85 whatever the settings and the queue hold, and it is found without a single request.
    CKVRAdapter legacy(QString(), false, false);
    CKVRInterface old(legacy, false, false);
    const int before = kvrtest::requestCount();
    EXPECT_EQ(old.checkUpdateMode(), 85);
    EXPECT_EQ(kvrtest::requestCount(), before);
}

TEST(KVRSchedule, ConsoleScheduleBecomesTheAgentsSchedule)
{
    VexaSim sim;
    START_KVR(sim);
    // This page leaves out ForceInstall, BaselineUri and the message members, and the sync still
    // has to succeed.
    ASSERT_EQ(
        sim.control("rest.put " + kConsolePageRules + kBaseline +
                    " {\"InstallState\":{\"State\":\"Pending\"},\"EnableVexaQueuedUpdates\":true,"
                    "\"InstallType\":\"FirmwareOnly\",\"InstallSchedule\":{\"DateTime\":\"2030-01-"
                    "01T10:00:00Z\","
                    "\"ScheduleOptions\":\"StageAlongWithDeploy\"}}"),
        "ok");
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface kvr(adapter, false, false);
    QString etag;
    ASSERT_TRUE(kvr.getCorlaneSettingsPage());

    EXPECT_EQ(kvr.syncVZToTools(etag, false), 0);
    // Code 4 is kept by the interface and stored on the controller as the text Waiting. Code 5 has
    // the same text, as the log line in the next test shows, so the code cannot be recovered from
    // the page.
    EXPECT_EQ(kvr.getScheduleStatus(), 4);
    const Json::Value schedule = resource(sim, kSettings)["Schedule"];
    EXPECT_EQ(schedule["DateTime"].asString(), "2030-01-01T10:00:00Z");
    EXPECT_EQ(schedule["ScheduleOptions"].asString(), "StageAlongWithDeploy");
    EXPECT_EQ(schedule["ScheduleStatus"].asString(), "Waiting");
    EXPECT_EQ(countInLog("Schedule info available with Datetime=2030-01-01T10:00:00Z and "
                         "ScheduleOption=StageAlongWithDeploy."),
              1);
}

TEST(KVRSchedule, StatusWithoutScheduleObjectKeepsTheCode)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface kvr(adapter, false, false);
    QString etag;
    // This part runs when the settings page has a schedule object, and shows code 7 being stored
    // as In Progress. The case without one follows below and does not depend on it.
    if (kvr.getHIntent("Settings", "Schedule", etag)) {
        // The defaults carry a schedule: the status goes into it.
        EXPECT_EQ(kvr.setScheduleStatus(7, etag), 0);
        EXPECT_EQ(resource(sim, kSettings)["Schedule"]["ScheduleStatus"].asString(), "In Progress");
    }
    // A second interface starts with an empty cache. The first one already holds the settings page
    // with its schedule and could miss the removal made below.
    CKVRInterface bare(adapter, false, false);
    Json::Value page = resource(sim, kSettings);
    page.removeMember("Schedule");
    Json::StreamWriterBuilder b;
    // An empty indentation writes the JSON without line breaks, so the page fits into one control
    // command.
    b["indentation"] = "";
    ASSERT_EQ(sim.control("rest.put " + kSettings + " " +
                          QString::fromStdString(Json::writeString(b, page))),
              "ok");
    // The return code 1 says that the text could not be stored, yet the code is remembered: the
    // next read gives 5. Callers can go on using the status within this object although the
    // controller does not show it.
    EXPECT_EQ(bare.setScheduleStatus(5, etag), 1);
    EXPECT_EQ(bare.getScheduleStatus(), 5);
    EXPECT_EQ(countInLog("Schedule is null in ZUVO settings unable to set status = Waiting."), 1);
}

TEST(KVRLogUpload, ChunksGoThroughTheAdaptersBlobCommands)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CKVRInterface kvr(adapter, false, false);
    QByteArray data(40000, 'z');
    // The bytes repeat every 253 positions, a length that no power of two is a multiple of. Chunks
    // of such a size that were swapped or repeated would therefore give different bytes when
    // joined.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i % 253);
    QDir().mkpath("/var/tmp/stage");
    zuvotest::writeFile("/var/tmp/stage/logs.zip", data);

    // The 40000 bytes are spread over three blobs whose keys are numbered from 0, so joining
    // chunks 0, 1 and 2 in that order must give the file again.
    EXPECT_EQ(kvr.writeLogChunks(3, "/var/tmp/stage", "/var/tmp/stage/logs.zip", QStringList()), 0);
    QByteArray joined;
    for (int i = 0; i < 3; ++i) {
        QString response, etag;
        // The previous chunk's output is removed, so that a read that wrote nothing could not pass
        // off old bytes as the new chunk.
        QFile::remove("/var/tmp/back");
        ASSERT_EQ(
            adapter.performOperation(
                "wzgooey",
                QString("--read --key FWU_WZKORMDETAILLOG_CHUNK%1 --namespace tmp -f /var/tmp/back")
                    .arg(i),
                response, etag, CHIntent()),
            0);
        joined += zuvotest::readFile("/var/tmp/back");
    }
    EXPECT_EQ(joined, data);
    // The intermediate file in the stage directory must be gone once the upload is done.
    EXPECT_FALSE(QFile::exists("/var/tmp/stage/temp.txt"));

    // Reverting sets the stored chunk count to 0, and that count is what the test reads back.
    kvr.revertLogChunks();
    QString response, etag;
    ASSERT_EQ(adapter.performOperation(
                  "wzgooey",
                  "--read --key FWU_WZKORMDETAILLOG_NCHUNKS --namespace tmp -f /var/tmp/back",
                  response, etag, CHIntent()),
              0);
    EXPECT_EQ(zuvotest::readFile("/var/tmp/back"), QByteArray("0"));
}

TEST(KVRConsolePublication, NewMessageFillsTheTenSlotsAndIsPublished)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(sim.control("rest.put " + kConsolePageRules + kBaseline + " " +
                          consolePage("Staging", "FirmwareOnly")),
              "ok");
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface kvr(adapter, false, false);
    // The agent is put in Staging like the console page, so that the publication is not stopped by
    // a state mismatch.
    ASSERT_NO_FATAL_FAILURE(consoleRequestIn(kvr, "Staging", "ZUVO.4.6.0.Success"));

    EXPECT_EQ(kvr.syncMessagesToVZ("ZUVO.4.6.0.FileCopyError", "a,,b", true), 0);
    const Json::Value list = resource(sim, kSettings)["AdditionalMessageIDs"];
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0]["MessageID"].asString(), "ZUVO.4.6.0.FileCopyError");
    // Splitting a,,b keeps the empty middle part, which gives three arguments and leaves the last
    // one in its position.
    ASSERT_EQ(list[0]["MessageArgs"].size(), 3u);
    EXPECT_EQ(list[0]["MessageArgs"][1].asString(), "");
    EXPECT_EQ(list[9]["MessageID"].asString(), "");
    // Published whole to the console page, which keeps its other members.
    const Json::Value console = resource(sim, kBaseline);
    EXPECT_EQ(console["InstallState"]["State"].asString(), "Staging");
    // The new message goes into the additional list and does not replace the main one: MessageID
    // comes from the agent's settings, where the helper put ZUVO.4.6.0.Success.
    EXPECT_EQ(console["InstallState"]["MessageID"].asString(), "ZUVO.4.6.0.Success");
    EXPECT_EQ(console["InstallState"]["AdditionalMessageIDs"].size(), 10u);
    EXPECT_EQ(console["InstallType"].asString(), "FirmwareOnly");
    EXPECT_EQ(countInLog("Additional Messsage id is = ZUVO.4.6.0.FileCopyError"), 1);
}

TEST(KVRConsolePublication, WholePageWriteCarriesTheETagAndReadsAgainOnce)
{
    struct Case {
        const char* name;
        int refusals; // 412 answers to the console page's PUT
        int rc;
        int puts;
    };
    // One refusal means that the first PUT gets 412, the page is read again and the second PUT
    // succeeds: two PUTs and a result of 0. With two refusals the second PUT fails as well, and
    // the call gives up with 17 instead of trying a third time.
    for (const Case& c : {Case{"changed once", 1, 0, 2}, Case{"kept changing", 2, 17, 2}}) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case, so that neither the faults nor the page contents carry
        // over.
        VexaSim sim;
        START_KVR(sim);
        ASSERT_EQ(sim.control("rest.put " + kConsolePageRules + kBaseline + " " +
                              consolePage("Staging", "FirmwareOnly")),
                  "ok");
        CKVRAdapter adapter(QString(), false, true);
        registerAgent(adapter);
        CKVRInterface kvr(adapter, false, false);
        ASSERT_NO_FATAL_FAILURE(consoleRequestIn(kvr, "Staging", "ZUVO.4.6.0.Success"));
        ASSERT_EQ(sim.control(QString("rest.fault PUT %1 412 %2").arg(kBaseline).arg(c.refusals)),
                  "ok");
        // The position in the log is kept because request i after it is looked up again as entry
        // from + i to inspect its headers.
        const int from = servicetest::restLog().size();

        EXPECT_EQ(kvr.syncDeployResultToVZ(kvr.getPageObject("WzServerSettings"), true, true),
                  c.rc);
        const QStringList seen = requestsFrom(from);
        int puts = 0;
        for (int i = 0; i < seen.size(); ++i) {
            if (!seen[i].startsWith("PUT " + kBaseline))
                continue;
            ++puts;
            EXPECT_TRUE(
                servicetest::headerNames(servicetest::restLog()[from + i]).contains("If-Match"));
            // Each PUT follows a fresh read of the page.
            ASSERT_GT(i, 0);
            EXPECT_TRUE(seen[i - 1].startsWith("GET " + kBaseline))
                << seen.join('\n').toStdString();
        }
        EXPECT_EQ(puts, c.puts) << "one reread and reapply, then the failure";
        // The page started with an empty MessageID, so after two refusals it must still be empty,
        // which shows that no part of the write got through.
        EXPECT_EQ(resource(sim, kBaseline)["InstallState"]["MessageID"].asString(),
                  c.rc == 0 ? "ZUVO.4.6.0.Success" : "");
    }
}

// A deploy whose components' dependencies failed is published to the console with the
// failed-dependency message and the file names as its one argument, as the message declares.
TEST(KVRConsolePublication, FailedDependenciesGoOutAsTheMessagesOneArgument)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(sim.control("rest.put " + kConsolePageRules + kBaseline + " " +
                          consolePage("Installing", "FirmwareOnly")),
              "ok");
    // The names of the failed components come from the local inventory file, so it has to exist
    // before the deploy result is published. The component list itself is empty.
    zuvotest::writeFile(QStringLiteral("/opt/zuvo/vital/CSystemInventory.json"),
                        R"({"ComponentInventory":[],"FailedDependencyComponents":[
                            {"ComponentFileName":"a.zip"},{"ComponentFileName":"b.zip"}]})");
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface kvr(adapter, false, false);
    // The agent's settings claim an activated, successful request. The failed dependencies must
    // outweigh that, so the console gets InstallFailed and the dependency message instead.
    ASSERT_NO_FATAL_FAILURE(consoleRequestIn(kvr, "Activated", "Success"));

    EXPECT_EQ(kvr.syncDeployResultToVZ(kvr.getPageObject("WzServerSettings"), true, true), 0);
    const Json::Value state = resource(sim, kBaseline)["InstallState"];
    EXPECT_EQ(state["State"].asString(), "InstallFailed");
    EXPECT_EQ(state["MessageID"].asString(), "FailedDependencyComponent");
    const Json::Value list = state["AdditionalMessageIDs"];
    ASSERT_GE(list.size(), 1u) << state.toStyledString();
    // The dependency message is expected at the end of the list, after whatever else was
    // published. The size check above keeps this unsigned index from wrapping around on an empty
    // list.
    const Json::Value last = list[list.size() - 1];
    EXPECT_EQ(last["MessageID"].asString(), "FailedDependencyComponent");
    ASSERT_EQ(last["MessageArgs"].size(), 1u) << state.toStyledString();
    // Both file names form one text joined by a comma. Splitting it at the comma, as is done for
    // other messages, would give two arguments where the message takes one.
    EXPECT_EQ(last["MessageArgs"][0].asString(), "a.zip,b.zip");
    EXPECT_EQ(zuvotest::argumentMisfits(sim.control("rest.get " + kBaseline).toUtf8()),
              QStringList());
}
