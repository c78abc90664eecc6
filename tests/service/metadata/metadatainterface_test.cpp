// The facade's routing and typed access against the controller stand-in: which reads go to the
// controller and which to the local copies, and the property writes with their Not Found
// retry and their synchronisation flag.
#include "metadatainterface.h"

#include "metadatatestsupport.h"

#include <gtest/gtest.h>

using namespace metadatatest;
using servicetest::countInLog;

// Names are matched with their exact letters: WZZUVO maps to CZUVOData but wzzuvo is passed
// through unchanged, and UpdateTaskQueue is not controller-only though updatetaskqueue is. A name
// outside the table comes back as its own class name.
TEST(MetadataFacade, NamespaceNamesAndRouting)
{
    const struct {
        const char* ns;
        const char* className;
        bool controllerOnly;
    } rows[] = {
        {"WZZUVO", "CZUVOData", false},
        {"Settings", "CZUVOSettingsData", false},
        {"SystemInventory", "CSystemInventory", false},
        {"WzServerSettings", "CVZData", false},
        {"wzzuvo", "wzzuvo", false},
        {"settings", "settings", false},
        {"updatetaskqueue", "updatetaskqueue", true},
        {"vztasksettings", "vztasksettings", true},
        {"tasksettings", "tasksettings", true},
        {"UpdateTaskQueue", "UpdateTaskQueue", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(MetadataInterface::namespaceToClassName(r.ns), r.className) << r.ns;
        EXPECT_EQ(MetadataInterface::isControllerOnly(r.ns), r.controllerOnly) << r.ns;
    }

    // A null id leaves the member out, while "" sets it to empty text. getMessageIDs skips both,
    // and null pointers too, and keeps the order of the rest.
    const auto message = [](const char* id) {
        HSharedPtr m(new CHIntent(QStringLiteral("Message")));
        if (id)
            m->setString(QStringLiteral("MessageID"), QString::fromLatin1(id));
        return m;
    };
    EXPECT_TRUE(MetadataInterface::getMessageIDs(HIntentList()).isEmpty());
    EXPECT_EQ(MetadataInterface::getMessageIDs(
                  {message("A"), message(nullptr), message(""), HSharedPtr(), message("B")}),
              QStringList({"A", "B"}));
}

TEST(MetadataFacade, ReadsGoWhereTheTableSays)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(sim.control("rest.put /redfish/v1/updateService/updatetaskqueue/ "
                          "{\"Members\":[{\"Id\":\"1\"}],\"Members@odata.count\":1}"),
              "ok");
    // A name in other letters is a local class of that name.
    zuvotest::writeFile(CHIntent::metadataFilePath("wzzuvo"), "{\"Mode\":\"lower\"}");
    zuvotest::writeFile(CHIntent::metadataFilePath("updatetaskqueue"), "{\"Local\":true}");
    // Written straight into the local copy, past the facade, so getString returning AutoDeploy
    // shows that the value came from the file and not from the controller's page.
    ASSERT_TRUE(agent.json.setString("CZUVOData", "Mode", "AutoDeploy", "", false) == 0);

    int from = requestCount();
    EXPECT_EQ(agent.facade.getString("WZZUVO", "Mode"), "AutoDeploy");
    EXPECT_EQ(agent.facade.getString("wzzuvo", "Mode"), "lower");
    EXPECT_EQ(agent.facade.getInt("WZZUVO", "PollingIntervalInMinutes"), 5);
    EXPECT_TRUE(agent.facade.getBool("Settings", "SaveLogs"));
    EXPECT_TRUE(agent.facade.getHIntent("Settings", "RebootOptions"));
    // hasProperty looks at the local copy even for a controller-only name: it finds Local in the
    // file written above, but not Members, which is on the controller's page. The typed read
    // further down does go to the controller.
    EXPECT_TRUE(agent.facade.hasProperty("updatetaskqueue", "Local"));
    EXPECT_FALSE(agent.facade.hasProperty("updatetaskqueue", "Members"));
    EXPECT_EQ(requestCount(), from) << "local reads send nothing";

    // The controller-only names go to the controller.
    const HIntentList members = agent.facade.getHIntentList("updatetaskqueue", "Members");
    ASSERT_EQ(members.size(), 1);
    EXPECT_EQ(countRequests(from, "GET", "/redfish/v1/updateService/updatetaskqueue/"), 1);

    // A reset forgets the local copy's initialisation and the cached page.
    agent.facade.resetNamespace("Settings");
    EXPECT_FALSE(QFile::exists(CHIntent::metadataFilePath("CZUVOSettingsData")));
    from = requestCount();
    QString etag;
    // Asked through kvr because the facade reads Settings from the local copy. The value does not
    // matter; the single GET shows that the reset dropped the cached page as well.
    agent.kvr.getString("Settings", "RequestStatus", etag);
    EXPECT_EQ(countRequests(from, "GET", kSettings), 1);
}

// The records keep the ETag of the page they took: the write's answer also covers what a console
// changed since, which they never took.
TEST(MetadataFacade, WriteThroughKeepsTheEtagTheRecordTook)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    const std::string toolsEtag = local("CZUVOData")["etag"].asString();
    const std::string settingsEtag = local("CZUVOSettingsData")["etag"].asString();
    // An empty etag on both sides would let the comparison below pass without proving anything.
    ASSERT_FALSE(toolsEtag.empty());

    const int from = requestCount();
    EXPECT_EQ(agent.facade.setString("WZZUVO", "Mode", "AutoDeploy"), 0);
    EXPECT_EQ(countRequests(from, "PATCH", kRoot), 1);
    EXPECT_EQ(resource(sim, kRoot)["Mode"].asString(), "AutoDeploy");
    const Json::Value tools = local("CZUVOData");
    EXPECT_EQ(tools["Mode"].asString(), "AutoDeploy");
    EXPECT_TRUE(tools["isWriteSynced"].asBool());
    EXPECT_EQ(tools["etag"].asString(), toolsEtag);

    // Every setter of the family, each to its page.
    EXPECT_EQ(agent.facade.setInt("WZZUVO", "PollingIntervalInMinutes", 7), 0);
    EXPECT_EQ(agent.facade.setBool("Settings", "SaveLogs", false), 0);
    HSharedPtr reboot(new CHIntent(QStringLiteral("RebootOptions")));
    reboot->setString(QStringLiteral("Action"), QStringLiteral("Reboot"));
    reboot->setLongLong(QStringLiteral("DelaySeconds"), 30);
    reboot->setString(QStringLiteral("RebootMessage"), QStringLiteral("m"));
    EXPECT_EQ(agent.facade.setHIntent("Settings", "RebootOptions", reboot), 0);
    HSharedPtr id(new CHIntent(QStringLiteral("AdditionalMessageIDs")));
    id->setString(QStringLiteral("MessageID"), QStringLiteral("ZUVO.4.6.0.Success"));
    EXPECT_EQ(agent.facade.setHIntentList("Settings", "AdditionalMessageIDs", {id}), 0);
    const Json::Value page = resource(sim, kSettings);
    EXPECT_EQ(resource(sim, kRoot)["PollingIntervalInMinutes"].asInt(), 7);
    EXPECT_FALSE(page["SaveLogs"].asBool());
    EXPECT_EQ(page["RebootOptions"]["DelaySeconds"].asInt(), 30);
    EXPECT_EQ(page["AdditionalMessageIDs"][0]["MessageID"].asString(), "ZUVO.4.6.0.Success");
    const Json::Value settings = local("CZUVOSettingsData");
    EXPECT_FALSE(settings["SaveLogs"].asBool());
    EXPECT_EQ(settings["RebootOptions"]["DelaySeconds"].asInt(), 30);
    EXPECT_EQ(settings["AdditionalMessageIDs"][0]["MessageID"].asString(), "ZUVO.4.6.0.Success");
    // Three setters have written to this page by now, and the record still holds the etag from
    // initNamespaces.
    EXPECT_EQ(settings["etag"].asString(), settingsEtag);
    // A fragment of the failure line "Unable to perform set string in KVR for", cut short so that
    // it does not depend on which setter logged it.
    EXPECT_EQ(countInLog("in KVR for"), 0);
}

// The path of a write after the provider is gone: the PATCH is tried three times and answered 404,
// the provider is registered again once, and the fourth PATCH goes through. The caller sees 0, the
// record counts as synced and no failure line is logged, since the retry succeeded.
TEST(MetadataFacade, LostProviderIsRepublishedAndTheWriteRetriedOnce)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    QString etag;
    agent.kvr.getString("Settings", "MessageID", etag);
    ASSERT_EQ(sim.control("kvr.forget"), "ok");
    const std::string settingsEtag = local("CZUVOSettingsData")["etag"].asString();

    const int from = requestCount();
    EXPECT_EQ(agent.facade.setString("Settings", "MessageID", "X"), 0);
    EXPECT_EQ(registrations(from), 1);
    EXPECT_EQ(countRequests(from, "PATCH", kSettings), 3 + 1) << "three 404 attempts, one retry";
    EXPECT_EQ(resource(sim, kSettings)["MessageID"].asString(), "X");
    const Json::Value settings = local("CZUVOSettingsData");
    EXPECT_EQ(settings["MessageID"].asString(), "X");
    EXPECT_TRUE(settings["isWriteSynced"].asBool());
    EXPECT_EQ(settings["etag"].asString(), settingsEtag);
    EXPECT_EQ(countInLog("Unable to perform set string in KVR for Settings"), 0);
}

// The return value of setString does not tell whether the controller took the value: it is 0 in
// the refused cases too, where only the local copy was written. The signs of a refusal are the log
// line, isWriteSynced at false and the member's name in membersAhead.
TEST(MetadataFacade, RefusedWriteChangesOnlyTheLocalValue)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    const Json::Value before = local("CZUVOSettingsData");
    ASSERT_FALSE(before["etag"].asString().empty());

    // Refused every time: the adapter's read-back answers, the write itself did not.
    ASSERT_EQ(sim.control("rest.fault PATCH " + kSettings + " 500 3"), "ok");
    // The fault covers three PATCHes, which is one full write with its attempts, so it is used up
    // when this call returns.
    EXPECT_EQ(agent.facade.setString("Settings", "MessageID", "X"), 0);
    EXPECT_EQ(countInLog("Unable to perform set string in KVR for Settings"), 1);
    EXPECT_NE(resource(sim, kSettings)["MessageID"].asString(), "X");
    EXPECT_FALSE(local("CZUVOSettingsData")["isWriteSynced"].asBool())
        << "the local copy is ahead of the controller now";

    // Not Found twice: one re-initialisation, one failure line, the local copy still written.
    ASSERT_EQ(sim.control("rest.fault PATCH " + kSettings + " 404 6"), "ok");
    // Six faults are two rounds of three: the first write, then the retry after the provider is
    // registered again. Both rounds fail, yet they add only one failure line to the log.
    const int from = requestCount();
    EXPECT_EQ(agent.facade.setString("Settings", "MessageID", "Y"), 0);
    EXPECT_EQ(registrations(from), 1);
    EXPECT_EQ(countInLog("Unable to perform set string in KVR for Settings"), 2);
    const Json::Value after = local("CZUVOSettingsData");
    EXPECT_EQ(after["MessageID"].asString(), "Y");
    EXPECT_FALSE(after["isWriteSynced"].asBool());
    EXPECT_EQ(after["etag"], before["etag"]);

    // Two refused writes of MessageID, X and then Y, leave its name in the list once.
    EXPECT_EQ(after["membersAhead"], parse("[\"MessageID\"]"));
    ASSERT_EQ(sim.control("rest.fault PATCH " + kSettings + " 500 3"), "ok");
    EXPECT_EQ(agent.facade.setString("Settings", "UriBaseline", "http://h/ahead.iso"), 0);

    // The cache was not left claiming the refused value: the same value is sent again.
    const int again = requestCount();
    EXPECT_EQ(agent.facade.setString("Settings", "MessageID", "Y"), 0);
    // The faults are used up, so the first PATCH is accepted. It has to be sent although the local
    // copy already holds Y, or the controller would keep its old value.
    EXPECT_EQ(countRequests(again, "PATCH", kSettings), 1);
    EXPECT_EQ(resource(sim, kSettings)["MessageID"].asString(), "Y");
    // One member reaching the controller takes only itself off the list: the other one keeps the
    // record ahead; the last one puts it in step, at the ETag it had.
    Json::Value copy = local("CZUVOSettingsData");
    EXPECT_FALSE(copy["isWriteSynced"].asBool());
    EXPECT_EQ(copy["membersAhead"], parse("[\"UriBaseline\"]"));
    EXPECT_EQ(agent.facade.setString("Settings", "UriBaseline", "http://h/ahead.iso"), 0);
    copy = local("CZUVOSettingsData");
    EXPECT_TRUE(copy["isWriteSynced"].asBool());
    EXPECT_FALSE(copy.isMember("membersAhead"));
    EXPECT_EQ(copy["etag"], before["etag"]);
}

TEST(MetadataFacade, ProviderTypeAfterTheProviderWasLost)
{
    VexaSim sim;
    START_KVR(sim);
    {
        Agent unregistered;
        // A controller-only page that cannot be loaded reads as empty.
        EXPECT_EQ(unregistered.facade.getString("tasksettings", "TaskSettings"), "");
        Agent first;
        ASSERT_EQ(first.facade.initNamespaces(false), 0);
    }
    ASSERT_EQ(sim.control("kvr.forget"), "ok");
    // No initNamespaces call is made on this Agent, so getWZZUVOProviderType itself has to bring
    // about the single registration counted below and still return the type.
    Agent agent;
    const int from = requestCount();
    QString etag;
    EXPECT_EQ(agent.facade.getWZZUVOProviderType(etag), "#ZUVO.v4_6_0.ZUVO");
    EXPECT_EQ(countInLog("Inside getWZZUVOProviderType"), 1);
    // One line with this code and one registration: the failure is met once and does not come back
    // after the provider is registered again.
    EXPECT_EQ(countInLog("RetCode: 72"), 1);
    EXPECT_EQ(registrations(from), 1);
    EXPECT_EQ(etag, etagOf(agent.adapter, QString()));
}
