// Namespace publication and the pull against the controller stand-in: first start from the
// defaults files, republication of the local copies, a local change that the controller's
// older page must not overwrite, failed reads, and the whole-namespace writes.
#include "metadatainterface.h"

#include "clock.h"
#include "kvrconsolerules.h"
#include "metadatatestsupport.h"

#include "metadatafilelock.h"

#include <QFileInfo>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace metadatatest;
using servicetest::agentLog;
using servicetest::countInLog;

namespace
{

const QString kBin = QStringLiteral("/opt/zuvo/bin/../data/");

// The bodies of the PUTs to a path from request `from` on.
QList<Json::Value> putBodies(int from, const QString& path)
{
    QList<Json::Value> out;
    const QStringList lines = requestsFrom(from);
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i) == "PUT " + path + " 200")
            out << parse(bodyOfRequest(from + i));
    }
    return out;
}

int positionInLog(const QString& text)
{
    return agentLog().indexOf(cryptotest::squeezed(text));
}

// The console's change of a page: the whole page with one member changed.
void consoleSets(VexaSim& sim, const QString& path, const char* name, const Json::Value& value)
{
    Json::Value page = resource(sim, path);
    page[name] = value;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    ASSERT_EQ(
        sim.control("rest.put " + path + " " + QString::fromStdString(Json::writeString(b, page))),
        "ok");
}

} // namespace

TEST(MetadataFacadeSync, FirstStartPublishesTheDefaultsAndKeepsTheControllersPages)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    const int from = requestCount();
    EXPECT_EQ(agent.facade.initNamespaces(false), 0);

    const int tools = positionInLog("wzzuvoschemafile: " + kBin + "ZUVO_Ryn10.json");
    const int settings =
        positionInLog("wzzuvosettingsschemafiles: " + kBin + "ZUVOSettings_Ryn10.json");
    EXPECT_GE(tools, 0);
    EXPECT_GT(settings, tools);
    EXPECT_EQ(registrations(from), 1);

    const Json::Value root = local("CZUVOData");
    EXPECT_EQ(root["Mode"], resource(sim, kRoot)["Mode"]);
    EXPECT_EQ(root["StagingDirectory"], resource(sim, kRoot)["StagingDirectory"]);
    EXPECT_EQ(root["etag"].asString(), etagOf(agent.adapter, QString()).toStdString());
    EXPECT_TRUE(root["isWriteSynced"].asBool());
    const Json::Value page = local("CZUVOSettingsData");
    EXPECT_EQ(page["UriBaseline"], resource(sim, kSettings)["UriBaseline"]);
    EXPECT_EQ(page["etag"].asString(), etagOf(agent.adapter, "settings").toStdString());
    EXPECT_TRUE(page["isWriteSynced"].asBool());
    EXPECT_TRUE(local("CSystemInventory").isObject());
    // Both flags clear: the inventory is still read, and its result returned.
    EXPECT_EQ(agent.facade.syncFromKVRToDB(false, false), 0);
}

class RegistrationOverHeldPages : public ::testing::TestWithParam<bool>
{
};

// A forced registration makes a page the controller does not hold from its local copy, without
// the copy's bookkeeping; a page it holds (or whose read failed) is not replaced, so a console's
// change on it stays.
TEST_P(RegistrationOverHeldPages, PublishesALocalCopyOnlyWhereNoPageIsHeld)
{
    const bool heldPageUnread = GetParam();
    VexaSim sim;
    START_KVR(sim);
    const CVirtualClock clock;
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.json.setString("CZUVOData", "Mode", "AutoDeploy", "", false), 0);
    ASSERT_EQ(
        agent.json.setString("CZUVOSettingsData", "UriBaseline", "http://h/local.iso", "", false),
        0);
    ASSERT_EQ(sim.control("rest.delete " + kRoot), "ok");
    consoleSets(sim, kSettings, "UriBaseline", "http://h/console.iso");
    // A read that failed may have missed the console's page: it is not replaced either.
    if (heldPageUnread) {
        ASSERT_EQ(sim.control("rest.fault GET " + kSettings + " 500 3"), "ok");
    }
    const Json::Value before = local("CZUVOData");

    const int from = requestCount();
    EXPECT_EQ(agent.facade.initNamespaces(true), 0);
    EXPECT_EQ(registrations(from), 1);
    EXPECT_EQ(countInLog("wzzuvoschemafile"), 1) << "the defaults are read on the first start only";
    const QList<Json::Value> bodies = putBodies(from, kRoot);
    ASSERT_EQ(bodies.size(), 1);
    for (const char* member : {"etag", "isWriteSynced", "membersAhead"})
        EXPECT_FALSE(bodies.first().isMember(member)) << member;
    // The local records have no type; the defaults' type is kept.
    EXPECT_TRUE(bodies.first()["@odata.type"].asString().rfind("#ZUVO", 0) == 0);
    EXPECT_EQ(resource(sim, kRoot)["Mode"].asString(), "AutoDeploy");
    EXPECT_TRUE(putBodies(from, kSettings).isEmpty());
    EXPECT_EQ(resource(sim, kSettings)["UriBaseline"].asString(), "http://h/console.iso");
    EXPECT_EQ(local("CZUVOData"), before) << "nothing is read back";
}

INSTANTIATE_TEST_SUITE_P(MetadataFacadeSync, RegistrationOverHeldPages, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "HeldPageUnread" : "HeldPageRead");
                         });

// A progress message keeps its arguments in the local copy: republished (here after the
// controller lost the pages), the settings page tells it as the progress write did.
TEST(MetadataFacadeSync, ProgressMessagesAreRepublishedWithTheirArguments)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    const struct {
        const char* id;
        const char* arguments;
        bool split;
        const char* told;
    } rows[] = {
        {"ZUVO.4.6.0.StageComponent", "a.scexe,b.scexe", false,
         R"({"MessageID":"ZUVO.4.6.0.StageComponent","MessageArgs":["a.scexe,b.scexe"]})"},
        {"KORM.Stage.ComponentDeploymentInProgress", "fw.zip,BIOS", true,
         R"({"MessageID":"KORM.Stage.ComponentDeploymentInProgress","MessageArgs":["fw.zip","BIOS"]})"},
        {"ZUVO.4.6.0.LaunchKORMStaging", "", false,
         R"({"MessageID":"ZUVO.4.6.0.LaunchKORMStaging"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        agent.facade.addAdditionalMessageID(row.id, row.arguments, row.split);
        ASSERT_EQ(resource(sim, kSettings)["AdditionalMessageIDs"][0], parse(row.told));
        ASSERT_EQ(sim.control("kvr.forget"), "ok");
        const int from = requestCount();
        ASSERT_EQ(agent.facade.initNamespaces(true), 0);
        const QList<Json::Value> bodies = putBodies(from, kSettings);
        ASSERT_EQ(bodies.size(), 1);
        EXPECT_EQ(bodies.first()["AdditionalMessageIDs"][0], parse(row.told));
    }
}

TEST(MetadataFacadeSync, MissingToolDefaultsStillTakeTheControllersPages)
{
    VexaSim sim;
    START_KVR(sim);
    {
        Agent other;
        ASSERT_EQ(other.facade.initNamespaces(false), 0);
    }
    ASSERT_TRUE(QFile::remove(CHIntent::metadataFilePath("CZUVOData")));
    ASSERT_TRUE(QFile::remove(CHIntent::metadataFilePath("CZUVOSettingsData")));
    ASSERT_TRUE(QFile::remove(kDataDir + "/ZUVO_Ryn10.json"));
    const int before = countInLog("wzzuvosettingsschemafiles");
    Agent agent;
    const int from = requestCount();
    EXPECT_EQ(agent.facade.initNamespaces(false), 1);
    EXPECT_EQ(countInLog("Failed to read initial values from " + kBin + "ZUVO_Ryn10.json"), 1);
    EXPECT_EQ(countInLog("wzzuvosettingsschemafiles"), before);
    EXPECT_EQ(registrations(from), 0);
    EXPECT_EQ(local("CZUVOData")["etag"].asString(),
              etagOf(agent.adapter, QString()).toStdString());
    EXPECT_EQ(local("CZUVOSettingsData")["etag"].asString(),
              etagOf(agent.adapter, "settings").toStdString());
}

TEST(MetadataFacadeSync, PullRepublishesALocalChangeInsteadOfOverwritingIt)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.json.setString("CZUVOData", "Mode", "AutoDeploy", "", false), 0);
    ASSERT_EQ(agent.json.setBool("CZUVOData", "isWriteSynced", false, "", false), 0);

    int from = requestCount();
    EXPECT_EQ(agent.facade.syncFromKVR(true, false, false, false), 0);
    EXPECT_EQ(registrations(from), 0) << "the record ahead goes out as its page alone";
    EXPECT_TRUE(putBodies(from, kSettings).isEmpty());
    const QList<Json::Value> bodies = putBodies(from, kRoot);
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies.first()["Mode"].asString(), "AutoDeploy");
    for (const char* member : {"etag", "isWriteSynced", "membersAhead"})
        EXPECT_FALSE(bodies.first().isMember(member)) << member;
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Sync of WZTOOLS NS is successful"), 1);
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Sync of WZTOOLS SETTINGS NS is successful"), 1);
    EXPECT_EQ(resource(sim, kRoot)["Mode"].asString(), "AutoDeploy");
    Json::Value root = local("CZUVOData");
    EXPECT_EQ(root["Mode"].asString(), "AutoDeploy");
    EXPECT_TRUE(root["isWriteSynced"].asBool());
    EXPECT_EQ(root["etag"].asString(), etagOf(agent.adapter, QString()).toStdString());

    // The republication fails: the local change waits for the next pull.
    ASSERT_EQ(agent.json.setString("CZUVOData", "Mode", "autostage", "", false), 0);
    ASSERT_EQ(agent.json.setBool("CZUVOData", "isWriteSynced", false, "", false), 0);
    ASSERT_EQ(sim.control("rest.fault PUT " + kRoot + " 500 3"), "ok");
    agent.facade.syncFromKVRToDB(true, false);
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Unable to publish the local WZTOOLS NS"), 1);
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Sync of WZTOOLS NS is successful"), 1);
    root = local("CZUVOData");
    EXPECT_EQ(root["Mode"].asString(), "autostage");
    EXPECT_FALSE(root["isWriteSynced"].asBool());
    EXPECT_EQ(resource(sim, kRoot)["Mode"].asString(), "AutoDeploy");
}

TEST(MetadataFacadeSync, FailedReadsWriteNothing)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.json.setString("CVZData", "BaselineUri", "http://h/b.iso", "", false), 0);
    // A local change the cached page does not have; the cache must not replace it.
    ASSERT_EQ(agent.json.setString("CZUVOData", "Mode", "AutoDeploy", "", false), 0);
    ASSERT_EQ(sim.control("rest.fault GET " + kRoot + " 500 3"), "ok");
    const Json::Value consoleBefore = local("CVZData");

    const int from = requestCount();
    agent.facade.syncFromKVRToDB(true, true);
    EXPECT_EQ(registrations(from), 0) << "nothing is republished over a page not read";
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Unable to read WZTOOLS NS, sync operation failed"),
              1);
    // A failed read says nothing about which side is ahead: the flag stays.
    const Json::Value root = local("CZUVOData");
    EXPECT_EQ(root["Mode"].asString(), "AutoDeploy");
    EXPECT_TRUE(root["isWriteSynced"].asBool());
    // No console page on the stand-in.
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Unable to read VZ NS, sync operation failed"), 1);
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Sync of VZ NS is successful"), 0);
    EXPECT_EQ(local("CVZData"), consoleBefore);
    EXPECT_EQ(consoleBefore["BaselineUri"].asString(), "http://h/b.iso");
}

namespace
{

struct BrokenRecord {
    const char* name;
    const char* className;
    const char* text;
    bool pagesLost; // the controller lost the pages; else it holds them
};

class BrokenLocalRecord : public ::testing::TestWithParam<BrokenRecord>
{
};

} // namespace

// A local record that cannot stand as its page is kept aside when the namespaces are
// published, and the provider stays. A page the controller holds is kept and the local copy
// takes it. Pages it lost are made again: for a tool copy set aside, on demand and with the
// local settings as they are (its Mode is unknown); for a settings copy, from the defaults.
TEST_P(BrokenLocalRecord, IsKeptAsideWhenTheNamespacesArePublished)
{
    const BrokenRecord& row = GetParam();
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.json.setInt("CZUVOSettingsData", "StageRetryCount", 7, "", false), 0);
    const QString path = CHIntent::metadataFilePath(row.className);
    zuvotest::writeFile(path, row.text);
    if (row.pagesLost) {
        ASSERT_EQ(sim.control("kvr.forget"), "ok");
    }

    const int from = requestCount();
    EXPECT_EQ(agent.facade.initNamespaces(true), 0);
    EXPECT_EQ(registrations(from), 1);
    EXPECT_EQ(countRequests(from, "DELETE", "/redfish/v1/Providers/"), 0);
    EXPECT_EQ(zuvotest::readFile(path + ".corrupt"), QByteArray(row.text));
    const bool tools = QByteArray(row.className) == "CZUVOData";
    const bool onDemand = tools && row.pagesLost;
    const Json::Value root = resource(sim, kRoot);
    const Json::Value settings = resource(sim, kSettings);
    EXPECT_EQ(root["Mode"].asString(), onDemand ? "ondemand" : "autostage");
    EXPECT_EQ(settings["RequestStatus"].asString(), "Idle");
    EXPECT_EQ(settings["StageRetryCount"].asInt(), onDemand ? 7 : 2);
    EXPECT_EQ(local("CZUVOData")["Mode"], root["Mode"]);
    EXPECT_EQ(local("CZUVOSettingsData")["RequestStatus"], settings["RequestStatus"]);
    EXPECT_TRUE(local(row.className)["isWriteSynced"].asBool());
    EXPECT_EQ(agent.json.takeToolsRecordReplaced(), onDemand) << "the runner tells it";
    EXPECT_FALSE(agent.json.takeToolsRecordReplaced()) << "once";
}

INSTANTIATE_TEST_SUITE_P(
    MetadataFacadeSync, BrokenLocalRecord,
    ::testing::Values(
        BrokenRecord{"Tools", "CZUVOData", R"({"Mode":5,"PollingIntervalInMinutes":"x"})", false},
        BrokenRecord{"ToolsPagesLost", "CZUVOData", R"({"Mode":5,"PollingIntervalInMinutes":"x"})",
                     true},
        BrokenRecord{"UnreadableToolsPagesLost", "CZUVOData", R"({"Mode":"ondem)", true},
        BrokenRecord{"Settings", "CZUVOSettingsData", R"({"RequestStatus":"Idle"})", false},
        BrokenRecord{"SettingsPagesLost", "CZUVOSettingsData", R"({"RequestStatus":"Idle"})",
                     true}),
    [](const ::testing::TestParamInfo<BrokenRecord>& info) {
        return std::string(info.param.name);
    });

// A copy another writer puts right while the publication waits for the class's lock is judged
// as it is then: nothing is moved aside, and no set-aside is logged.
TEST(MetadataFacadeSync, ACopyRewrittenBeforeItsLockIsTakenIsJudgedAsWritten)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    const QString path = CHIntent::metadataFilePath("CZUVOData");
    const QByteArray valid = zuvotest::readFile(path);
    zuvotest::writeFile(path, R"({"Mode":5,"PollingIntervalInMinutes":"x"})");

    // The other writer holds the lock until the publication waits for it, then writes.
    std::atomic<bool> held{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
    std::thread writer([&] {
        {
            const CMetadataFileLock lock(QStringLiteral("CZUVOData"));
            held = lock.isLocked();
            zuvotest::waitFor([&] { return waiting.load(); }, std::chrono::milliseconds(10000));
            zuvotest::writeFile(path, valid);
        }
        released = true;
    });
    ASSERT_TRUE(zuvotest::waitFor([&] { return held.load(); }));
    CVirtualClock clock;
    clock.onSleep = [&](int) {
        waiting = true;
        zuvotest::waitFor([&] { return released.load(); }, std::chrono::milliseconds(10000));
    };
    EXPECT_EQ(agent.facade.initNamespaces(true), 0);
    writer.join();

    EXPECT_FALSE(QFileInfo::exists(path + ".corrupt"));
    EXPECT_EQ(countInLog("does not pass its page's checks"), 0);
    EXPECT_EQ(local("CZUVOData")["Mode"].asString(), "autostage");
}

// The console's page is the console's own: a local copy marked out of step takes it all the
// same, and the success line is written only when it did.
TEST(MetadataFacadeSync, ConsolePageIsTakenWhateverTheLocalFlag)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.json.setBool("CVZData", "isWriteSynced", false, "", false), 0);
    ASSERT_EQ(
        sim.control("rest.put " + kConsolePageRules +
                    "/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/ "
                    "{\"BaselineUri\":\"http://h/console.iso\",\"InstallType\":\"All\","
                    "\"EnableVexaQueuedUpdates\":true,\"InstallState\":{\"State\":\"Idle\"}}"),
        "ok");
    for (int pull = 1; pull <= 2; ++pull) {
        agent.facade.syncFromKVRToDB(false, true);
        EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Sync of VZ NS is successful"), pull);
    }
    const Json::Value console = local("CVZData");
    EXPECT_EQ(console["BaselineUri"].asString(), "http://h/console.iso");
    EXPECT_TRUE(console["isWriteSynced"].asBool());
    EXPECT_FALSE(console["etag"].asString().empty());
}

TEST(MetadataFacadeSync, WholeToolPageWrite)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    CWZToolsNS page = agent.facade.readToolsFromDB();
    ASSERT_TRUE(page.hasMember("etag"));
    page.setString("Mode", "AutoDeploy");

    ASSERT_EQ(sim.control("rest.fault PUT " + kRoot + " 500 3"), "ok");
    EXPECT_EQ(agent.facade.setTools(page, {"Mode"}), 0);
    EXPECT_FALSE(page.hasMember("etag"));
    EXPECT_FALSE(page.hasMember("isWriteSynced"));
    EXPECT_EQ(countInLog("Unable to set WZ Tools in KVR"), 1);
    Json::Value root = local("CZUVOData");
    EXPECT_EQ(root["Mode"].asString(), "AutoDeploy");
    EXPECT_FALSE(root["isWriteSynced"].asBool());
    EXPECT_NE(resource(sim, kRoot)["Mode"].asString(), "AutoDeploy");

    EXPECT_EQ(agent.facade.setTools(page, {"Mode"}), 0);
    EXPECT_EQ(resource(sim, kRoot)["Mode"].asString(), "AutoDeploy");
    root = local("CZUVOData");
    EXPECT_TRUE(root["isWriteSynced"].asBool());
    EXPECT_EQ(root["etag"].asString(), etagOf(agent.adapter, QString()).toStdString());
}

TEST(MetadataFacadeSync, ConsoleMirrorAndResets)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    agent.json.setScheduleStatus(6);
    const Json::Value tools = local("CZUVOData");
    const Json::Value settings = local("CZUVOSettingsData");

    // No console page: the controller side fails and nothing local changes.
    EXPECT_NE(agent.facade.syncVZToTools(true), 0);
    EXPECT_EQ(countInLog("Unable to sync VZ to WZ Tools in KVR"), 1);
    EXPECT_EQ(local("CZUVOData"), tools);
    EXPECT_EQ(local("CZUVOSettingsData"), settings);
    EXPECT_EQ(agent.facade.getScheduleState(), 6);

    ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Staging"), 0);
    ASSERT_EQ(agent.facade.setString("Settings", "UriBaseline", "http://h/b.iso"), 0);
    EXPECT_EQ(agent.facade.resetRequestStatus(), 0);
    for (const Json::Value& page : {resource(sim, kSettings), local("CZUVOSettingsData")}) {
        EXPECT_EQ(page["RequestStatus"].asString(), "Idle");
        EXPECT_EQ(page["UriBaseline"].asString(), "None");
    }

    EXPECT_EQ(agent.facade.clearSystemInventory(), 0);
    EXPECT_EQ(countInLog("Unable to clear System Inventory in KVR"), 0);
    Json::Value cleared = local("CSystemInventory");
    EXPECT_TRUE(cleared["isWriteSynced"].asBool());
    EXPECT_EQ(cleared["ComponentCount"].asInt(), 0) << "the record's defaults";
}

namespace
{

struct ResetRow {
    const char* name;
    int refusedPatches; // three tries of each member, in the reset's order
};

class RequestStatusReset : public ::testing::TestWithParam<ResetRow>
{
};

} // namespace

// A request reset the controller took in part leaves the members it refused ahead: the next
// pull publishes them instead of taking the old request back, and keeps a console's change of
// another member.
TEST_P(RequestStatusReset, ReachesThePageWhereverTheControllerRefusedIt)
{
    const ResetRow& row = GetParam();
    VexaSim sim;
    START_KVR(sim);
    const CVirtualClock clock;
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    consoleSets(sim, kSettings, "RequestStatus", "Pending");
    consoleSets(sim, kSettings, "MessageID", "ConsoleMessage");
    consoleSets(sim, kSettings, "UriBaseline", "http://depot.example/request.iso");
    consoleSets(sim, kSettings, "UriBaselineVersion", "1.0");
    agent.facade.syncFromKVRToDB(true, false);
    if (row.refusedPatches > 0) {
        ASSERT_EQ(sim.control(
                      QString("rest.fault PATCH %1 500 %2").arg(kSettings).arg(row.refusedPatches)),
                  "ok");
    }

    agent.facade.resetRequestStatus();
    ASSERT_EQ(sim.control("rest.fault clear"), "ok");
    consoleSets(sim, kSettings, "StageRetryCount", 7);
    agent.facade.syncFromKVRToDB(true, false);

    for (const Json::Value& page : {resource(sim, kSettings), local("CZUVOSettingsData")}) {
        EXPECT_EQ(page["RequestStatus"].asString(), "Idle");
        EXPECT_EQ(page["MessageID"].asString(), "");
        EXPECT_EQ(page["UriBaseline"].asString(), "None");
        EXPECT_EQ(page["UriBaselineVersion"].asString(), "");
        EXPECT_EQ(page["StageRetryCount"].asInt(), 7);
    }
    EXPECT_TRUE(local("CZUVOSettingsData")["isWriteSynced"].asBool());
}

INSTANTIATE_TEST_SUITE_P(MetadataFacadeSync, RequestStatusReset,
                         ::testing::Values(ResetRow{"Taken", 0}, ResetRow{"StateRefused", 3},
                                           ResetRow{"StateAndMessageRefused", 6},
                                           ResetRow{"AllRefused", 15}),
                         [](const ::testing::TestParamInfo<ResetRow>& info) {
                             return std::string(info.param.name);
                         });

namespace
{

enum class Process { ReadBefore, New };
enum class Ahead { None, Tools, Settings, Both };
enum class Read { Good, Failed, Invalid };

const char* const kAheadBaseline = "http://depot.example/ahead.iso";

// One page of the pull: the agent's change held locally, the console's change on the
// controller, and the console's change that makes the page fail its checks.
struct PageOfPull {
    const char* name;
    QString path;
    QString className;
    const char* localMember;
    Json::Value localValue;
    const char* consoleMember;
    Json::Value consoleValue;
    const char* invalidMember;
    Json::Value invalidValue;
};

const PageOfPull& toolPage()
{
    static const PageOfPull page{"tools",
                                 kRoot,
                                 "CZUVOData",
                                 "PollingIntervalInMinutes",
                                 40,
                                 "PollingIntervalInMinutes",
                                 30,
                                 "PollingIntervalInMinutes",
                                 0};
    return page;
}

const PageOfPull& settingsPage()
{
    static const PageOfPull page{
        "settings",        kSettings, "CZUVOSettingsData", "UriBaseline", kAheadBaseline,
        "StageRetryCount", 7,         "RequestStatus",     "NoSuchState"};
    return page;
}

// A console writes the staging directory as it likes; the pull keeps it in the one spelling
// the staging rules judge and every use takes.
TEST(MetadataFacadeSync, PullTakesTheStagingDirectoryInOneSpelling)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    for (const char* written : {"/var/tmp/zs/", "/var/tmp//zs", "//var/tmp/zs//"}) {
        consoleSets(sim, kRoot, "StagingDirectory", written);
        agent.facade.syncFromKVRToDB(true, false);
        EXPECT_EQ(local("CZUVOData")["StagingDirectory"].asString(), "/var/tmp/zs") << written;
    }
}

class PullRule : public ::testing::TestWithParam<std::tuple<Process, Ahead, Read, Read>>
{
};

std::string pullRuleName(const ::testing::TestParamInfo<PullRule::ParamType>& info)
{
    static const char* const processes[] = {"ReadBefore", "New"};
    static const char* const aheads[] = {"NoneAhead", "ToolsAhead", "SettingsAhead", "BothAhead"};
    static const char* const reads[] = {"Good", "Failed", "Invalid"};
    return std::string(processes[int(std::get<0>(info.param))]) + "_" +
           aheads[int(std::get<1>(info.param))] + "_Tools" + reads[int(std::get<2>(info.param))] +
           "_Settings" + reads[int(std::get<3>(info.param))];
}

} // namespace

// A local change is never lost: after the pull it is on the controller, or still ahead. A
// console's change is lost only on a member the agent changed and had not published yet; a
// member the agent refuses goes back to the local value, the page's other members stay.
TEST_P(PullRule, NeitherSideLosesAChange)
{
    const auto [process, ahead, toolsRead, settingsRead] = GetParam();
    VexaSim sim;
    START_KVR(sim);
    const CVirtualClock clock;
    Agent before;
    ASSERT_EQ(before.facade.initNamespaces(false), 0);
    // Its cache holds both pages.
    before.facade.syncFromKVRToDB(true, false);

    const bool toolsAhead = ahead == Ahead::Tools || ahead == Ahead::Both;
    const bool settingsAhead = ahead == Ahead::Settings || ahead == Ahead::Both;
    // The two ways a record gets ahead: a whole page, a property the controller refused.
    if (toolsAhead) {
        CWZToolsNS page = before.facade.readToolsFromDB();
        page.setLongLong("PollingIntervalInMinutes", 40);
        ASSERT_EQ(sim.control("rest.fault PUT " + kRoot + " 500 3"), "ok");
        before.facade.setTools(page, {"PollingIntervalInMinutes"});
        ASSERT_FALSE(local("CZUVOData")["isWriteSynced"].asBool());
    }
    if (settingsAhead) {
        ASSERT_EQ(sim.control("rest.fault PATCH " + kSettings + " 500 3"), "ok");
        before.facade.setString("Settings", "UriBaseline", kAheadBaseline);
        ASSERT_FALSE(local("CZUVOSettingsData")["isWriteSynced"].asBool());
    }

    const std::pair<const PageOfPull*, Read> pages[] = {{&toolPage(), toolsRead},
                                                        {&settingsPage(), settingsRead}};
    for (const auto& [page, read] : pages) {
        if (read == Read::Invalid) {
            consoleSets(sim, page->path, page->invalidMember, page->invalidValue);
        } else {
            consoleSets(sim, page->path, page->consoleMember, page->consoleValue);
        }
        if (read == Read::Failed) {
            ASSERT_EQ(sim.control("rest.fault GET " + page->path + " 500 3"), "ok");
        }
    }

    std::unique_ptr<Agent> fresh;
    if (process == Process::New)
        fresh.reset(new Agent);
    Agent& agent = process == Process::New ? *fresh : before;
    const int from = requestCount();
    agent.facade.syncFromKVRToDB(true, false);
    EXPECT_EQ(registrations(from), 0) << "a pull registers nothing while the pages are there";

    const bool aheadOf[] = {toolsAhead, settingsAhead};
    for (int i = 0; i < 2; ++i) {
        const PageOfPull& page = *pages[i].first;
        const Read read = pages[i].second;
        SCOPED_TRACE(page.name);
        const bool published = read != Read::Failed && (aheadOf[i] || read == Read::Invalid);
        const Json::Value onController = resource(sim, page.path);
        const Json::Value copy = local(page.className);
        EXPECT_EQ(onController[page.localMember] == page.localValue, aheadOf[i] && published);
        EXPECT_EQ(copy[page.localMember] == page.localValue, aheadOf[i]);
        EXPECT_EQ(copy["isWriteSynced"].asBool(), !aheadOf[i] || published);
        // The console's change of the member the agent has ahead goes; of another, it stays.
        const bool sameMember = std::string(page.consoleMember) == page.localMember;
        if (read != Read::Invalid) {
            EXPECT_EQ(onController[page.consoleMember] == page.consoleValue,
                      !(published && sameMember));
            EXPECT_EQ(copy[page.consoleMember] == page.consoleValue,
                      read == Read::Good && !(aheadOf[i] && sameMember));
        } else {
            EXPECT_NE(onController[page.invalidMember], page.invalidValue);
        }
        EXPECT_NE(copy[page.invalidMember], page.invalidValue);
    }
}

INSTANTIATE_TEST_SUITE_P(
    MetadataFacadeSync, PullRule,
    ::testing::Combine(::testing::Values(Process::ReadBefore, Process::New),
                       ::testing::Values(Ahead::None, Ahead::Tools, Ahead::Settings, Ahead::Both),
                       ::testing::Values(Read::Good, Read::Failed, Read::Invalid),
                       ::testing::Values(Read::Good, Read::Failed, Read::Invalid)),
    pullRuleName);

namespace
{

enum class AgentStart { InStep, LocalAhead };
enum class PullEvent { ReadOk, ReadFailed, PageInvalid, ConsoleChanged };
enum class Write { PropertyOk, PropertyRefused, Schedule, ScheduleRefused };

// The console's change of the settings page: the whole page with one member changed.
QString consoleSetsSetting(VexaSim& sim, const char* name, const char* value)
{
    Json::Value page = resource(sim, kSettings);
    page[name] = value;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return sim.control("rest.put " + kSettings + " " +
                       QString::fromStdString(Json::writeString(b, page)));
}

class AgentWriteAroundPull
    : public ::testing::TestWithParam<std::tuple<AgentStart, PullEvent, Write>>
{
};

std::string agentWriteName(const ::testing::TestParamInfo<AgentWriteAroundPull::ParamType>& info)
{
    static const char* const starts[] = {"InStep", "LocalAhead"};
    static const char* const events[] = {"ReadOk", "ReadFailed", "PageInvalid", "ConsoleChanged"};
    static const char* const writes[] = {"PropertyOk", "PropertyRefused", "Schedule",
                                         "ScheduleRefused"};
    return std::string(starts[int(std::get<0>(info.param))]) + "_" +
           events[int(std::get<1>(info.param))] + "_" + writes[int(std::get<2>(info.param))];
}

} // namespace

// Whatever happens around the pull, the agent's own write of a settings member (a property, the
// schedule; taken or refused) survives it on both sides, and so does a console's change of
// another member, the local record ahead or not.
TEST_P(AgentWriteAroundPull, SurvivesOnBothSides)
{
    const auto [start, event, write] = GetParam();
    VexaSim sim;
    START_KVR(sim);
    const CVirtualClock clock;
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    if (start == AgentStart::LocalAhead) {
        CWZToolsSettingsNS page = agent.facade.readToolsSettingsFromDB();
        page.setString("UriBaseline", kAheadBaseline);
        ASSERT_EQ(sim.control("rest.fault PUT " + kSettings + " 500 3"), "ok");
        agent.facade.setToolsSettings(page, {"UriBaseline"});
        ASSERT_FALSE(local("CZUVOSettingsData")["isWriteSynced"].asBool());
    }
    const bool schedule = write == Write::Schedule || write == Write::ScheduleRefused;
    if (write == Write::PropertyRefused || write == Write::ScheduleRefused) {
        ASSERT_EQ(sim.control("rest.fault PATCH " + kSettings + " 500 3"), "ok");
    }
    if (schedule)
        agent.facade.setScheduleStatus(3);
    else
        agent.facade.setString("Settings", "MessageID", "AgentMessage");

    switch (event) {
    case PullEvent::ReadOk:
        break;
    case PullEvent::ReadFailed:
        ASSERT_EQ(sim.control("rest.fault GET " + kSettings + " 500 3"), "ok");
        agent.facade.syncFromKVRToDB(true, false);
        ASSERT_EQ(consoleSetsSetting(sim, "RequestStatus", "Pending"), "ok");
        break;
    case PullEvent::PageInvalid:
        ASSERT_EQ(consoleSetsSetting(sim, "RequestStatus", "NoSuchState"), "ok");
        agent.facade.syncFromKVRToDB(true, false);
        break;
    case PullEvent::ConsoleChanged:
        ASSERT_EQ(consoleSetsSetting(sim, "RequestStatus", "Pending"), "ok");
        break;
    }
    agent.facade.syncFromKVRToDB(true, false);

    const bool consoleChanged =
        event == PullEvent::ReadFailed || event == PullEvent::ConsoleChanged;
    for (const Json::Value& page : {local("CZUVOSettingsData"), resource(sim, kSettings)}) {
        const char* agentMember = schedule ? "Schedule" : "MessageID";
        const Json::Value agentValue =
            schedule ? page["Schedule"]["ScheduleStatus"] : page["MessageID"];
        EXPECT_EQ(agentValue.asString(), schedule ? "Missed" : "AgentMessage") << agentMember;
        EXPECT_EQ(page["UriBaseline"].asString() == kAheadBaseline,
                  start == AgentStart::LocalAhead);
        EXPECT_EQ(page["RequestStatus"].asString() == "Pending", consoleChanged)
            << page["RequestStatus"].asString();
        EXPECT_NE(page["RequestStatus"].asString(), "NoSuchState");
    }
    EXPECT_TRUE(local("CZUVOSettingsData")["isWriteSynced"].asBool());
}

INSTANTIATE_TEST_SUITE_P(
    MetadataFacadeSync, AgentWriteAroundPull,
    ::testing::Combine(::testing::Values(AgentStart::InStep, AgentStart::LocalAhead),
                       ::testing::Values(PullEvent::ReadOk, PullEvent::ReadFailed,
                                         PullEvent::PageInvalid, PullEvent::ConsoleChanged),
                       ::testing::Values(Write::PropertyOk, Write::PropertyRefused, Write::Schedule,
                                         Write::ScheduleRefused)),
    agentWriteName);

// The pages the agent PUTs carry the type and link of their defaults and every member the agent
// PATCHes later, so the controller takes those writes.
TEST(MetadataFacadeSync, PutPagesHoldWhatTheAgentLaterPatches)
{
    VexaSim sim;
    START_KVR(sim);
    const CVirtualClock clock;
    Agent agent;
    int from = requestCount();
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    QList<Json::Value> bodies = putBodies(from, kSettings);
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_TRUE(bodies.first()["Schedule"].isMember("ScheduledDelayedDateTime"));

    HSharedPtr schedule(new CHIntent(QStringLiteral("Schedule")));
    CKVRConsoleRules::fillScheduleObject(*schedule, QString(), QString(), 1);
    QString etag;
    EXPECT_EQ(agent.kvr.setHIntent("Settings", "Schedule", schedule, etag), 0);

    const Json::Value toolDefaults = parse(zuvotest::readFile(kDataDir + "/ZUVO_Ryn10.json"));
    const Json::Value settingsDefaults =
        parse(zuvotest::readFile(kDataDir + "/ZUVOSettings_Ryn10.json"));
    CWZToolsNS tools = agent.facade.readToolsFromDB();
    CWZToolsSettingsNS settings = agent.facade.readToolsSettingsFromDB();
    ASSERT_FALSE(tools.hasMember("@odata.id"));
    from = requestCount();
    EXPECT_EQ(agent.facade.setTools(tools, {"Mode"}), 0);
    EXPECT_EQ(agent.facade.setToolsSettings(settings, {"SaveLogs"}), 0);
    bodies = putBodies(from, kRoot);
    ASSERT_EQ(bodies.size(), 1);
    for (const char* member : {"@odata.id", "@odata.type"})
        EXPECT_EQ(bodies.first()[member], toolDefaults[member]) << member;
    bodies = putBodies(from, kSettings);
    ASSERT_EQ(bodies.size(), 1);
    for (const char* member : {"@odata.id", "@odata.type"})
        EXPECT_EQ(bodies.first()[member], settingsDefaults[member]) << member;
    EXPECT_TRUE(bodies.first()["Schedule"].isMember("ScheduledDelayedDateTime"));
    EXPECT_EQ(agent.kvr.setHIntent("Settings", "Schedule", schedule, etag), 0);
    EXPECT_EQ(countInLog("Unable to set WZ Tools"), 0);
}

namespace
{

enum class Writer { Set, ImportConfig };
// The agent's copy before the command: read after the console's change, not read, or not read
// and a property or the schedule written since (its answer's ETag covers the console's change).
enum class Copy { ReadBefore, NotRead, PropertyWrittenSince, ScheduleWrittenSince };
// PreconditionAtBound: every round's write answered 412; PreconditionThenUnread: the read
// after the 412 failed.
enum class Outcome {
    Taken,
    Refused,
    PreconditionOnce,
    PreconditionAtBound,
    PreconditionThenUnread
};
enum class ConsoleChange { OtherMember, SameMember };

const char* const kConsoleBaseline = "http://depot.example/console.iso";

class WholePageWrite
    : public ::testing::TestWithParam<std::tuple<Writer, Copy, Outcome, ConsoleChange>>
{
};

std::string wholePageWriteName(const ::testing::TestParamInfo<WholePageWrite::ParamType>& info)
{
    static const char* const writers[] = {"Set", "ImportConfig"};
    static const char* const copies[] = {"ReadBefore", "NotRead", "PropertyWrittenSince",
                                         "ScheduleWrittenSince"};
    static const char* const outcomes[] = {"Taken", "Refused", "PreconditionOnce",
                                           "PreconditionAtBound", "PreconditionThenUnread"};
    static const char* const changes[] = {"ConsoleOther", "ConsoleSame"};
    return std::string(writers[int(std::get<0>(info.param))]) + "_" +
           copies[int(std::get<1>(info.param))] + "_" + outcomes[int(std::get<2>(info.param))] +
           "_" + changes[int(std::get<3>(info.param))];
}

} // namespace

// A command's whole settings page (SET: its option's member; IMPORTCONFIG: every member its
// file names, most as the local copy holds them) goes out conditionally: a console's change
// between the agent's read and its write is taken, not written over, unless it is of a member
// the command sets; what the controller refused waits ahead and a later pull publishes it.
TEST_P(WholePageWrite, SendsWhatTheCommandChangedOverThePageAsTheControllerHoldsIt)
{
    const auto [writer, copy, outcome, change] = GetParam();
    VexaSim sim;
    START_KVR(sim);
    const CVirtualClock clock;
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    const Json::Value start = local("CZUVOSettingsData");

    // The console's change, then the agent's own copy as it reads it.
    if (change == ConsoleChange::SameMember)
        consoleSets(sim, kSettings, "StageRetryCount", 7);
    else
        consoleSets(sim, kSettings, "UriBaseline", kConsoleBaseline);
    if (copy == Copy::ReadBefore) {
        agent.facade.syncFromKVRToDB(true, false);
    } else {
        ASSERT_EQ(sim.control("rest.fault GET " + kSettings + " 500 3"), "ok");
        agent.facade.syncFromKVRToDB(true, false);
        if (copy == Copy::PropertyWrittenSince) {
            ASSERT_EQ(agent.facade.setString("Settings", "MessageID", "AgentMessage"), 0);
        } else if (copy == Copy::ScheduleWrittenSince) {
            agent.facade.setScheduleStatus(3);
        }
        ASSERT_EQ(local("CZUVOSettingsData")["StageRetryCount"], start["StageRetryCount"]);
    }
    if (outcome == Outcome::Refused) {
        ASSERT_EQ(sim.control("rest.fault PUT " + kSettings + " 500 3"), "ok");
    } else if (outcome == Outcome::PreconditionOnce) {
        ASSERT_EQ(sim.control("rest.fault PUT " + kSettings + " 412 1"), "ok");
    } else if (outcome == Outcome::PreconditionAtBound) {
        ASSERT_EQ(sim.control("rest.fault PUT " + kSettings + " 412 3"), "ok");
    } else if (outcome == Outcome::PreconditionThenUnread) {
        ASSERT_EQ(sim.control("rest.fault PUT " + kSettings + " 412 1"), "ok");
        ASSERT_EQ(sim.control("rest.fault GET " + kSettings + " 500 3"), "ok");
    }

    CWZToolsSettingsNS page = agent.facade.readToolsSettingsFromDB();
    page.setLongLong("StageRetryCount", 4);
    QStringList members{"StageRetryCount"};
    if (writer == Writer::ImportConfig)
        members << "SaveLogs"
                << "TpmByPassFlag"
                << "RebootOptions";
    EXPECT_EQ(agent.facade.setToolsSettings(page, members), 0);

    const bool taken = outcome == Outcome::Taken || outcome == Outcome::PreconditionOnce;
    // A 412 reads the page again, and the copy takes what it read.
    const bool reread =
        outcome == Outcome::PreconditionOnce || outcome == Outcome::PreconditionAtBound;
    const bool consoleOther = change == ConsoleChange::OtherMember;
    Json::Value onController = resource(sim, kSettings);
    Json::Value copied = local("CZUVOSettingsData");
    EXPECT_EQ(onController["StageRetryCount"].asInt(),
              taken ? 4 : (consoleOther ? start["StageRetryCount"].asInt() : 7));
    EXPECT_EQ(onController["UriBaseline"].asString() == kConsoleBaseline, consoleOther);
    EXPECT_EQ(copied["StageRetryCount"].asInt(), 4);
    // The copy takes the console's member once it has read the page it went to.
    EXPECT_EQ(copied["UriBaseline"].asString() == kConsoleBaseline,
              consoleOther && (copy == Copy::ReadBefore || taken || reread));
    EXPECT_EQ(copied["isWriteSynced"].asBool(), taken);
    EXPECT_EQ(copied.isMember("membersAhead"), !taken);
    for (const char* member : {"SaveLogs", "TpmByPassFlag", "RebootOptions"})
        EXPECT_EQ(onController[member], start[member]) << member;

    // A later pull publishes what was refused, over the console's other change.
    ASSERT_EQ(sim.control("rest.fault clear"), "ok");
    agent.facade.syncFromKVRToDB(true, false);
    onController = resource(sim, kSettings);
    copied = local("CZUVOSettingsData");
    for (const Json::Value& held : {onController, copied}) {
        EXPECT_EQ(held["StageRetryCount"].asInt(), 4);
        EXPECT_EQ(held["UriBaseline"].asString() == kConsoleBaseline, consoleOther);
    }
    EXPECT_TRUE(copied["isWriteSynced"].asBool());
    EXPECT_FALSE(copied.isMember("membersAhead"));
    EXPECT_EQ(copied["etag"].asString(), etagOf(agent.adapter, "settings").toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    MetadataFacadeSync, WholePageWrite,
    ::testing::Combine(::testing::Values(Writer::Set, Writer::ImportConfig),
                       ::testing::Values(Copy::ReadBefore, Copy::NotRead,
                                         Copy::PropertyWrittenSince, Copy::ScheduleWrittenSince),
                       ::testing::Values(Outcome::Taken, Outcome::Refused,
                                         Outcome::PreconditionOnce, Outcome::PreconditionAtBound,
                                         Outcome::PreconditionThenUnread),
                       ::testing::Values(ConsoleChange::OtherMember, ConsoleChange::SameMember)),
    wholePageWriteName);

namespace
{

enum class InventoryWriter { Set, Clear };
enum class InventoryOutcome { Taken, Refused };
// What follows the write: a pull, or a republication of the namespaces (the controller lost
// them, with the local tool copy as the source or one that fails its checks; or a forced one
// over the pages it holds, from the defaults).
enum class AfterWrite { Pull, LostPagesFromTheCopies, LostPagesFromTheDefaults, HeldPagesDefaults };

class InventoryWrite
    : public ::testing::TestWithParam<std::tuple<InventoryWriter, InventoryOutcome, AfterWrite>>
{
};

std::string inventoryWriteName(const ::testing::TestParamInfo<InventoryWrite::ParamType>& info)
{
    static const char* const writers[] = {"Set", "Clear"};
    static const char* const outcomes[] = {"Taken", "Refused"};
    static const char* const after[] = {"Pull", "LostPagesFromTheCopies",
                                        "LostPagesFromTheDefaults", "HeldPagesDefaults"};
    return std::string(writers[int(std::get<0>(info.param))]) + "_" +
           outcomes[int(std::get<1>(info.param))] + "_" + after[int(std::get<2>(info.param))];
}

CWZToolsSystemInventoryNS inventoryOf(int count, const QString& start)
{
    CWZToolsSystemInventoryNS page;
    HIntentList components;
    for (int i = 0; i < count; ++i) {
        HSharedPtr c(new CHIntent(QStringLiteral("ComponentInventory")));
        c->setString("ComponentFileName", QStringLiteral("c%1.scexe").arg(i));
        components << c;
    }
    page.setHIntentList("ComponentInventory", components);
    page.setLongLong("ComponentCount", count);
    page.setString("StageStartTime", start);
    return page;
}

} // namespace

// The inventory an agent writes (a command's results, or STAGE's opening clear) is ahead in the
// local copy until the controller took it: refused, neither the controller's older page nor a
// republication of the namespaces writes over it, and the next pull publishes it.
TEST_P(InventoryWrite, StaysAheadUntilTheControllerTookIt)
{
    const auto [writer, outcome, after] = GetParam();
    VexaSim sim;
    START_KVR(sim);
    const CVirtualClock clock;
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.facade.setSystemInventory(inventoryOf(1, "20260101000000")), 0);

    const bool taken = outcome == InventoryOutcome::Taken;
    if (!taken) {
        ASSERT_EQ(sim.control("rest.fault PUT " + kInventory + " 500 30"), "ok");
    }
    // The set's results, or the cleared page of the record's defaults.
    const int count = writer == InventoryWriter::Set ? 2 : 0;
    const std::string start = writer == InventoryWriter::Set ? "20261228000000" : "";
    if (writer == InventoryWriter::Set)
        EXPECT_EQ(agent.facade.setSystemInventory(inventoryOf(2, "20261228000000")) == 0, taken);
    else
        EXPECT_EQ(agent.facade.clearSystemInventory() == 0, taken);
    const auto holdsTheWrite = [&](const Json::Value& held) {
        return held["ComponentCount"].asInt() == count &&
               held["StageStartTime"].asString() == start;
    };
    EXPECT_TRUE(holdsTheWrite(local("CSystemInventory")));
    EXPECT_EQ(local("CSystemInventory")["isWriteSynced"].asBool(), taken);
    EXPECT_EQ(holdsTheWrite(resource(sim, kInventory)), taken);
    ASSERT_EQ(sim.control("rest.fault clear"), "ok");

    if (after == AfterWrite::Pull) {
        agent.facade.syncFromKVRToDB(false, false);
    } else {
        if (after != AfterWrite::LostPagesFromTheCopies)
            zuvotest::writeFile(CHIntent::metadataFilePath("CZUVOData"),
                                R"({"Mode":5,"PollingIntervalInMinutes":"x"})");
        if (after != AfterWrite::HeldPagesDefaults) {
            ASSERT_EQ(sim.control("kvr.forget"), "ok");
        }
        agent.facade.initNamespaces(true);
        if (!taken) {
            EXPECT_TRUE(holdsTheWrite(local("CSystemInventory")))
                << "the republication keeps the local write";
        }
        agent.facade.syncFromKVRToDB(false, false);
    }
    const Json::Value copy = local("CSystemInventory");
    EXPECT_TRUE(holdsTheWrite(copy)) << copy.toStyledString();
    EXPECT_TRUE(copy["isWriteSynced"].asBool());
    EXPECT_TRUE(holdsTheWrite(resource(sim, kInventory)))
        << resource(sim, kInventory).toStyledString();
}

INSTANTIATE_TEST_SUITE_P(
    MetadataFacadeSync, InventoryWrite,
    ::testing::Combine(::testing::Values(InventoryWriter::Set, InventoryWriter::Clear),
                       ::testing::Values(InventoryOutcome::Taken, InventoryOutcome::Refused),
                       ::testing::Values(AfterWrite::Pull, AfterWrite::LostPagesFromTheCopies,
                                         AfterWrite::LostPagesFromTheDefaults,
                                         AfterWrite::HeldPagesDefaults)),
    inventoryWriteName);

// What writes the inventory first: a pull publishing the copy it has ahead, or a command's
// write or clear.
enum class FirstInventoryWriter { PullPublishing, CommandWrite, CommandClear };

class InventoryWritersAtOnce : public ::testing::TestWithParam<FirstInventoryWriter>
{
};

// Another process's inventory write that comes while a first one is between its local copy and
// the controller goes out after it, never in between: the page is not left older than the copy
// marked in step.
TEST_P(InventoryWritersAtOnce, TheLaterWriteEndsOnBothSides)
{
    VexaSim sim;
    START_KVR(sim);
    Agent first;
    ASSERT_EQ(first.facade.initNamespaces(false), 0);
    if (GetParam() == FirstInventoryWriter::PullPublishing) {
        ASSERT_EQ(sim.control("rest.fault PUT " + kInventory + " 500 30"), "ok");
        EXPECT_NE(first.facade.setSystemInventory(inventoryOf(1, "20261227000000")), 0);
        ASSERT_EQ(sim.control("rest.fault clear"), "ok");
    }

    Agent later;
    std::thread command;
    std::atomic<bool> written{false};
    std::atomic<bool> fired{false};
    MetadataInterface::setBeforeInventoryPut([&] {
        if (fired.exchange(true))
            return;
        command = std::thread([&] {
            later.facade.setSystemInventory(inventoryOf(2, "20261228000000"));
            written = true;
        });
        // The later write either ends here or waits until the first is out.
        zuvotest::waitFor([&] { return written.load(); }, std::chrono::milliseconds(1500));
    });
    switch (GetParam()) {
    case FirstInventoryWriter::PullPublishing:
        first.facade.syncFromKVRToDB(false, false);
        break;
    case FirstInventoryWriter::CommandWrite:
        first.facade.setSystemInventory(inventoryOf(1, "20261227000000"));
        break;
    case FirstInventoryWriter::CommandClear:
        first.facade.clearSystemInventory();
        break;
    }
    MetadataInterface::setBeforeInventoryPut(nullptr);
    ASSERT_TRUE(command.joinable());
    command.join();

    const Json::Value copy = local("CSystemInventory");
    const Json::Value page = resource(sim, kInventory);
    EXPECT_EQ(copy["StageStartTime"].asString(), "20261228000000");
    EXPECT_TRUE(copy["isWriteSynced"].asBool());
    EXPECT_EQ(page["StageStartTime"].asString(), "20261228000000") << page.toStyledString();
    EXPECT_EQ(page["ComponentCount"].asInt(), 2);
}

std::string firstWriterName(const ::testing::TestParamInfo<FirstInventoryWriter>& info)
{
    static const char* const names[] = {"PullPublishing", "CommandWrite", "CommandClear"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(MetadataFacadeSync, InventoryWritersAtOnce,
                         ::testing::Values(FirstInventoryWriter::PullPublishing,
                                           FirstInventoryWriter::CommandWrite,
                                           FirstInventoryWriter::CommandClear),
                         firstWriterName);
