// Namespace publication and the pull against the controller stand-in: first start from the
// defaults files, republication of the local copies, a local change that the controller's
// older page must not overwrite, failed reads, and the whole-namespace writes.
#include "metadatainterface.h"

#include "metadatatestsupport.h"

#include <gtest/gtest.h>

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

TEST(MetadataFacadeSync, LocalCopiesArePublishedWithoutTheirSyncMembers)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.json.setString("CZUVOData", "Mode", "AutoDeploy", "", false), 0);
    const Json::Value before = local("CZUVOData");

    const int from = requestCount();
    EXPECT_EQ(agent.facade.initNamespaces(true), 0);
    EXPECT_EQ(registrations(from), 1);
    EXPECT_EQ(countInLog("wzzuvoschemafile"), 1) << "the defaults are read on the first start only";
    for (const QString& path : {kRoot, kSettings}) {
        const QList<Json::Value> bodies = putBodies(from, path);
        ASSERT_EQ(bodies.size(), 1) << path.toStdString();
        EXPECT_FALSE(bodies.first().isMember("etag"));
        EXPECT_FALSE(bodies.first().isMember("isWriteSynced"));
        // The local records have no type; the defaults' type is kept.
        EXPECT_TRUE(bodies.first()["@odata.type"].asString().rfind("#ZUVO", 0) == 0);
    }
    EXPECT_EQ(resource(sim, kRoot)["Mode"].asString(), "AutoDeploy");
    EXPECT_EQ(local("CZUVOData"), before) << "nothing is read back";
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
    EXPECT_GE(countInLog("The ETAG and isWriteSynced flags are not matching"), 1);
    EXPECT_EQ(registrations(from), 1);
    const QList<Json::Value> bodies = putBodies(from, kRoot);
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies.first()["Mode"].asString(), "AutoDeploy");
    EXPECT_FALSE(bodies.first().isMember("etag"));
    EXPECT_FALSE(bodies.first().isMember("isWriteSynced"));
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
    ASSERT_TRUE(QFile::remove(kDataDir + "/ZUVOProvider_Ryn10.json"));
    agent.facade.syncFromKVRToDB(true, false);
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Unable to publish the local namespaces"), 1);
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

    agent.facade.syncFromKVRToDB(true, true);
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Unable to read WZTOOLS NS, sync operation failed"),
              1);
    const Json::Value root = local("CZUVOData");
    EXPECT_EQ(root["Mode"].asString(), "AutoDeploy");
    EXPECT_FALSE(root["isWriteSynced"].asBool());
    // No console page on the stand-in.
    EXPECT_EQ(countInLog("In SyncFromKVRToDB(): Unable to read VZ NS, sync operation failed"), 1);
    const Json::Value console = local("CVZData");
    EXPECT_FALSE(console["isWriteSynced"].asBool());
    EXPECT_EQ(console["BaselineUri"].asString(), "http://h/b.iso");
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
    EXPECT_EQ(agent.facade.setTools(page), 0);
    EXPECT_FALSE(page.hasMember("etag"));
    EXPECT_FALSE(page.hasMember("isWriteSynced"));
    EXPECT_EQ(countInLog("Unable to set WZ Tools in KVR"), 1);
    Json::Value root = local("CZUVOData");
    EXPECT_EQ(root["Mode"].asString(), "AutoDeploy");
    EXPECT_FALSE(root["isWriteSynced"].asBool());
    EXPECT_NE(resource(sim, kRoot)["Mode"].asString(), "AutoDeploy");

    EXPECT_EQ(agent.facade.setTools(page), 0);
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
    EXPECT_FALSE(QFile::exists(CHIntent::metadataFilePath("CSystemInventory")))
        << "initialised again on its next use";
}
