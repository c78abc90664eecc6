// Provider registration against the controller stand-in: the request sequence, what the
// stand-in holds afterwards, the undo of a failed page step, the recovery file and its replay.
#include "kvradapter.h"

#include "kvrtestsupport.h"
#include "tasksettingsns.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"
#include "wztoolssysteminventoryns.h"

#include <gtest/gtest.h>

using namespace kvrtest;
using servicetest::countInLog;

namespace
{

// Absolute path of the recovery file. The adapter writes, replays and removes it, and the replay
// tests also plant their own content here. Its log lines spell the same place through "../data",
// so log checks cannot reuse this constant.
const QString kSequenceFile = QStringLiteral("/opt/zuvo/data/ZUVORegisterSequence.json");

// The three pages one registration takes. Root and settings are filled from the Ryn10 data
// records, while the inventory stays as its constructor leaves it. Each record pointer is
// dereferenced unchecked, so both records must be loadable before a Pages is built.
struct Pages {
    CWZToolsNS root;
    CWZToolsSettingsNS settings;
    CWZToolsSystemInventoryNS inventory;
    Pages()
    {
        root = *dataRecord(QStringLiteral("ZUVO_Ryn10.json"));
        settings = *dataRecord(QStringLiteral("ZUVOSettings_Ryn10.json"));
    }
};

// Builds a new set of pages for each call, so nothing an earlier registration left in its pages
// can reach the next one. The adapter's own code is handed back: 0 for success, otherwise the code
// of the step that failed.
int registerOnce(CKVRAdapter& adapter, bool force = false)
{
    Pages pages;
    return adapter.registerWithController(pages.root, pages.settings, pages.inventory, force);
}

} // namespace

// Compares the whole request list in order, so a missing, extra or swapped request fails the test.
// It then checks the stored documents, the silent second call and the removal of the provider.
TEST(KVRAdapterProvider, RegistersOnAnEmptyControllerInTheSequence)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    const int from = requestCount();
    ASSERT_EQ(registerOnce(adapter), 0);
    EXPECT_TRUE(adapter.isRegistered());
    EXPECT_EQ(countInLog("VEXA registration successful"), 1);

    // Adds up to 23 requests: two for the provider, three each for root, settings and inventory
    // (look, write, read back), two for the task settings, which are written without a look first,
    // then two registries and eight schemas.
    const QStringList expected = {
        "POST /redfish/v1/Providers/ 201",
        "GET /redfish/v1/Providers/ 200",
        // A page is written only where the controller holds none.
        "GET " + kRoot + " 204",
        "PUT " + kRoot + " 200",
        "GET " + kRoot + " 200",
        "GET " + kSettings + " 204",
        "PUT " + kSettings + " 200",
        "GET " + kSettings + " 200",
        "GET " + kInventory + " 204",
        "PUT " + kInventory + " 200",
        "GET " + kInventory + " 200",
        "PUT " + kTaskSettings + " 200",
        "GET " + kTaskSettings + " 200",
        "PUT /redfish/v1/registrystore/registries/en/zuvoreg.v4_6_0.zuvoreg/ 200",
        "PUT /redfish/v1/registrystore/registries/jp/zuvoreg.v4_6_0.zuvoreg/ 200",
        "PUT /redfish/v1/schemastore/jp/ZUVO.v4_6_0.json/ 200",
        "PUT /redfish/v1/schemastore/en/ZUVO.v4_6_0.json/ 200",
        "PUT /redfish/v1/schemastore/jp/ZUVOSettings.v4_6_0.json/ 200",
        "PUT /redfish/v1/schemastore/en/ZUVOSettings.v4_6_0.json/ 200",
        "PUT /redfish/v1/schemastore/jp/ZUVOTaskSettings.v4_6_0.json/ 200",
        "PUT /redfish/v1/schemastore/en/ZUVOTaskSettings.v4_6_0.json/ 200",
        "PUT /redfish/v1/schemastore/jp/ZUVOSystemInventory.v4_6_0.json/ 200",
        "PUT /redfish/v1/schemastore/en/ZUVOSystemInventory.v4_6_0.json/ 200",
    };
    // Login requests come before the first REST operation.
    QStringList seen = requestsFrom(from);
    // Strips leading session requests and no others: a login in the middle of the sequence stays
    // in the list and fails the comparison. The empty check has to come first, because first()
    // needs an element.
    while (!seen.isEmpty() && seen.first().contains("SessionService"))
        seen.removeFirst();
    EXPECT_EQ(seen, expected);

    // The stand-in holds the pages as written and the uploads decompressed.
    const Json::Value root = resource(sim, kRoot);
    EXPECT_EQ(root["@odata.type"].asString(), "#ZUVO.v4_6_0.ZUVO");
    EXPECT_EQ(root["ServiceVersion"].asString(), "4.6.0.");
    EXPECT_EQ(root["StagingDirectory"].asString(), "/tmp/stagingdirectory");
    EXPECT_EQ(resource(sim, kSettings)["RequestStatus"].asString(), "Idle");
    EXPECT_EQ(resource(sim, kInventory)["@odata.id"].asString(),
              "/redfish/v1/Systems/1/wzzuvo/systeminventory/");
    EXPECT_TRUE(resource(sim, kTaskSettings).isMember("TaskSettings"));
    // The path segment and the content differ for Japanese: the document is stored under "jp" but
    // names its language "ja".
    EXPECT_EQ(
        resource(sim, "/redfish/v1/registrystore/registries/jp/zuvoreg.v4_6_0.zuvoreg/")["Language"]
            .asString(),
        "ja");
    EXPECT_TRUE(
        resource(sim, "/redfish/v1/registrystore/registries/en/zuvoreg.v4_6_0.zuvoreg/")["Messages"]
            .isMember("Success"));
    // Four schemas in two languages give the eight uploads listed above. %1 takes the language and
    // %2 the schema, so "en" and "ZUVO" give /redfish/v1/schemastore/en/ZUVO.v4_6_0.json/.
    for (const char* schema : {"ZUVO", "ZUVOSettings", "ZUVOTaskSettings", "ZUVOSystemInventory"})
        for (const char* lang : {"en", "jp"})
            EXPECT_TRUE(
                resource(sim,
                         QString("/redfish/v1/schemastore/%1/%2.v4_6_0.json/").arg(lang, schema))
                    .isMember("definitions"))
                << lang << " " << schema;

    // Registered: a second call sends nothing.
    const int after = requestCount();
    // Uses the same adapter without force. The count taken just before must not move, so even a
    // lookup or a read-back would fail the check.
    EXPECT_EQ(registerOnce(adapter), 0);
    EXPECT_EQ(requestCount(), after);

    // The provider entry is found as the lookup reads it, and its deletion forgets the pages.
    QString providerLink, nsLink, type, console;
    EXPECT_EQ(adapter.findProviderLink(providerLink, nsLink, type, console), 0);
    EXPECT_EQ(providerLink, kProvider);
    EXPECT_EQ(nsLink, kRoot);
    EXPECT_EQ(type, "#ZUVO.v4_6_0.ZUVO");
    QString etag;
    EXPECT_EQ(adapter.deregisterProvider(etag), 0);
    // No page is deleted by name here: deregistering the provider is enough for the root page to
    // read as null.
    EXPECT_TRUE(resource(sim, kRoot).isNull());
    EXPECT_FALSE(adapter.isNamespacePagePresent(etag));
}

// The provider descriptor is removed before the adapter exists, so registration has nothing to
// post and must report 1.
TEST(KVRAdapterProvider, UnreadableDescriptorFailsWithoutAPost)
{
    VexaSim sim;
    START_KVR(sim);
    QFile::remove(kDataDir + "/ZUVOProvider_Ryn10.json");
    CKVRAdapter adapter(QString(), false, true);
    const int from = requestCount();
    EXPECT_EQ(registerOnce(adapter), 1);
    EXPECT_FALSE(adapter.isRegistered());
    // Other requests are allowed, so the lines are searched for a provider POST instead of
    // expecting none at all. The prefix leaves out the status, which catches a refused POST as
    // well as an accepted one.
    for (const QString& line : requestsFrom(from))
        EXPECT_FALSE(line.startsWith("POST /redfish/v1/Providers")) << line.toStdString();
    EXPECT_EQ(countInLog("Failed to register ZUVO as external provider"), 1);
}

// A page the controller would refuse stops a registration before anything is sent: the
// provider and the pages already there stay.
TEST(KVRAdapterProvider, APageThatFailsItsChecksStopsTheRegistrationBeforeThePost)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    // A good registration first puts a provider and pages on the controller; without them the
    // later comparisons could not show that anything was preserved.
    ASSERT_EQ(registerOnce(adapter), 0);
    const Json::Value root = resource(sim, kRoot);
    const Json::Value settings = resource(sim, kSettings);
    // The log is counted from the start of the test, so the expected number grows with each round:
    // 1 after the root page, 2 after the settings page.
    int refused = 0;
    for (const bool rootFails : {true, false}) {
        SCOPED_TRACE(rootFails ? "root page" : "settings page");
        // Built anew in each round, so the bad polling interval of the first does not also spoil
        // the second, which must fail on the settings page alone.
        Pages pages;
        if (rootFails)
            pages.root.setLongLong("PollingIntervalInMinutes", 0);
        else
            pages.settings.removeMember("RequestStatus");

        const int from = requestCount();
        // Force is needed because the adapter is already registered: an unforced call would return
        // 0 at once and never reach the page checks.
        EXPECT_NE(adapter.registerWithController(pages.root, pages.settings, pages.inventory, true),
                  0);
        EXPECT_TRUE(requestsFrom(from).isEmpty()) << requestsFrom(from).join(", ").toStdString();
        EXPECT_EQ(countInLog("A ZUVO page fails its checks, ZUVO is not registered as a provider"),
                  ++refused);
        EXPECT_FALSE(resource(sim, kProvider).isNull());
        EXPECT_EQ(resource(sim, kRoot), root);
        EXPECT_EQ(resource(sim, kSettings), settings);
    }
}

// Covers an undo that works: the page step fails, the provider is taken back, and no recovery file
// is left. The 21 belongs to the 400 answer, not to the page, since a settings page refused with
// 400 gives the same code.
TEST(KVRAdapterProvider, UndoneRegistrationReportsTheFailingStep)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    // The root page PUT is refused: the step fails with the PUT's own code, whatever the
    // read-back finds.
    ASSERT_EQ(sim.control("rest.fault PUT " + kRoot + " 400 3"), "ok");
    EXPECT_EQ(registerOnce(adapter), 21);
    EXPECT_FALSE(adapter.isRegistered()) << "a registration that was undone is not done";
    EXPECT_EQ(countInLog("Failed to PUT values to ZUVO.json page"), 1);
    EXPECT_EQ(
        countInLog("Failed to create one of the ZUVO pages, trying to deregister ZUVO provider"),
        1);
    EXPECT_EQ(countInLog("ZUVO provider deregistered successfully"), 1);
    EXPECT_FALSE(QFileInfo::exists(kSequenceFile));
    EXPECT_TRUE(resource(sim, kProvider).isNull());

    // The next call registers again.
    EXPECT_EQ(registerOnce(adapter), 0);
    // Passes only if the undo left the adapter unregistered; otherwise the second call would have
    // returned 0 without sending anything.
    EXPECT_TRUE(adapter.isRegistered());
}

// Covers an undo that fails. The settings write fails with 500 and gives 18, the DELETE fails too,
// so the adapter writes the recovery file and tries its replay before returning. One more fault
// breaks that replay, which leaves the file for the next call.
TEST(KVRAdapterProvider, FailedUndoLeavesARecoveryFileThatIsReplayed)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    ASSERT_EQ(sim.control("rest.fault PUT " + kSettings + " 500 3"), "ok");
    ASSERT_EQ(sim.control("rest.fault DELETE " + kProvider + " 500 3"), "ok");
    // The replay at the end of the same call fails too, so the file stays.
    ASSERT_EQ(
        sim.control(
            "rest.fault PUT /redfish/v1/registrystore/registries/en/zuvoreg.v4_6_0.zuvoreg/ 500 1"),
        "ok");
    EXPECT_EQ(registerOnce(adapter), 18);
    EXPECT_FALSE(adapter.isRegistered());
    EXPECT_EQ(countInLog("Failed to PUT values to Zuvo Settings page"), 1);
    EXPECT_EQ(countInLog("Failed to deregister the external provider ZUVO"), 1);
    EXPECT_EQ(
        countInLog("Recovery file /opt/zuvo/bin/../data/ZUVORegisterSequence.json is created"), 1);
    // The registries are uploaded after the pages, so the broken page step never got that far. The
    // single registry fault is therefore met by the replay.
    EXPECT_EQ(countInLog("ZUVO Message Catalog registration failed"), 1);
    // Must hold before the file is parsed, hence an assertion that ends the test.
    ASSERT_TRUE(QFileInfo::exists(kSequenceFile));
    const Json::Value sequence = parse(zuvotest::readFile(kSequenceFile));
    EXPECT_EQ(sequence["RegisterSequence"].asInt(), 4);

    // The next call completes the registration and the replay, which consumes the file.
    const int from = requestCount();
    EXPECT_EQ(registerOnce(adapter), 0);
    EXPECT_EQ(countInLog(
                  "ZUVO Message Catalog or schema registration is success during recovery attempt"),
              1);
    EXPECT_FALSE(QFileInfo::exists(kSequenceFile));
    // The English registry goes out twice in this one call, first in the normal sequence and then
    // again when the file is replayed. Code 4 thus includes the message registries, unlike code 1
    // in the next test.
    EXPECT_EQ(requestsFrom(from).filter("registries/en/").size(), 2) << "registration and replay";
}

// Calls the replay directly, with a hand-written file and no registration before it. The code in
// the file selects what is sent: 1 skips the registries and sends the eight schemas, after which
// the file is removed.
TEST(KVRAdapterProvider, ReplayOfCodeOneSendsOnlyTheSchemas)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    zuvotest::writeFile(kSequenceFile, "{\"RegisterSequence\":1}");
    const int from = requestCount();
    adapter.recoverRegistration();
    const QStringList seen = requestsFrom(from);
    EXPECT_EQ(seen.filter("registrystore").size(), 0);
    EXPECT_EQ(seen.filter("schemastore").size(), 8);
    EXPECT_FALSE(QFileInfo::exists(kSequenceFile));

    // Content that does not parse is logged and the file stays in place; only a replay that
    // succeeded consumes it.
    zuvotest::writeFile(kSequenceFile, "not json");
    adapter.recoverRegistration();
    EXPECT_EQ(countInLog("Failed to read from file ../data/ZUVORegisterSequence.json"), 1);
    EXPECT_TRUE(QFileInfo::exists(kSequenceFile));
}

// The inventory schema the controller stores names both spellings of a component's file.
TEST(KVRAdapterProvider, InventorySchemaListsBothComponentFileNames)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    ASSERT_EQ(registerOnce(adapter), 0);
    for (const char* lang : {"en", "jp"}) {
        const Json::Value schema = resource(
            sim, QString("/redfish/v1/schemastore/%1/ZUVOSystemInventory.v4_6_0.json/").arg(lang));
        // On a const value jsoncpp returns null for a missing member, so a schema lacking one of
        // these levels fails the checks below instead of breaking the test. The reference points
        // into schema and must not outlive it.
        const Json::Value& properties = schema["definitions"]["Component"]["properties"];
        EXPECT_TRUE(properties.isMember("ComponentFile")) << lang;
        EXPECT_TRUE(properties.isMember("ComponentFileName")) << lang;
    }
}

// One POST fails with 500, the adapter asks for the provider and gets 404, and so posts again. The
// caller sees a plain success.
TEST(KVRAdapterProvider, OneFailedProviderPostIsSentAgain)
{
    VexaSim sim;
    START_KVR(sim);
    // The providers collection answers before any registration, as on a controller.
    ASSERT_EQ(resource(sim, "/redfish/v1/Providers/")["Members"].size(), 0u);
    ASSERT_EQ(sim.control("rest.fault POST /redfish/v1/Providers/ 500 1"), "ok");
    CKVRAdapter adapter(QString(), false, true);
    const int from = requestCount();
    EXPECT_EQ(registerOnce(adapter), 0);
    EXPECT_TRUE(adapter.isRegistered());
    const QStringList seen = requestsFrom(from);
    EXPECT_EQ(seen.filter("POST /redfish/v1/Providers/").size(), 2);
    // The 404 shows that the failed POST left no provider behind, which is what makes a second
    // POST right.
    EXPECT_EQ(seen.filter("GET " + kProvider + " 404").size(), 1)
        << "the check asks for the provider";
    EXPECT_FALSE(resource(sim, kProvider).isNull());
}

// The page exists, but its first GET is made to answer 204, so registration takes it as absent and
// writes it. The PUT is refused with 400 while the later read-back would succeed; the result must
// still be 21, and the provider is taken back.
TEST(KVRAdapterProvider, RefusedPageWriteFailsTheStepEvenWhenThePageReadsBack)
{
    VexaSim sim;
    START_KVR(sim);
    // A page that appears after the registration found none reads back fine after the refused
    // PUT.
    ASSERT_EQ(sim.control("rest.put " + kSettings + " {\"RequestStatus\":\"Idle\"}"), "ok");
    ASSERT_EQ(sim.control("rest.fault GET " + kSettings + " 204 1"), "ok");
    ASSERT_EQ(sim.control("rest.fault PUT " + kSettings + " 400 3"), "ok");
    CKVRAdapter adapter(QString(), false, true);
    EXPECT_EQ(registerOnce(adapter), 21);
    EXPECT_FALSE(adapter.isRegistered());
    EXPECT_EQ(countInLog("Failed to PUT values to Zuvo Settings page"), 1);
    EXPECT_EQ(countInLog("ZUVO provider deregistered successfully"), 1);
}
