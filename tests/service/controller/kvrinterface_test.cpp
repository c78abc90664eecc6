// The page cache against the controller stand-in: lazy loads and creation of missing pages,
// the typed reads and their errors, the writes (unchanged values send nothing, the inventory is
// sent whole), and the controller clock with its retries.
#include "kvrinterface.h"

#include "kvradapter.h"
#include "kvrtestsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace kvrtest;
using servicetest::countInLog;

namespace
{

// Puts the agent's root, settings and an empty inventory on the simulated controller, so that
// later page reads find something. It returns void because a fatal ASSERT needs a void function;
// such a failure leaves this helper, not the calling test.
void registerAgent(CKVRAdapter& adapter)
{
    CWZToolsNS root;
    root = *dataRecord(QStringLiteral("ZUVO_Ryn10.json"));
    CWZToolsSettingsNS settings;
    settings = *dataRecord(QStringLiteral("ZUVOSettings_Ryn10.json"));
    CWZToolsSystemInventoryNS inventory;
    ASSERT_EQ(adapter.registerWithController(root, settings, inventory, false), 0);
}

// Turns the expected exception into text that can be compared. The fixed text for the quiet case
// makes a missing exception show up as a readable mismatch, and an exception of another type
// passes through and fails the test.
std::string thrownBy(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "nothing thrown";
}

} // namespace

TEST(KVRInterface, TypedReadsOfALoadedPage)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface cache(adapter, false, false);
    QString etag;

    // No explicit load comes first: the first read of a page name fetches that page, and the etag
    // argument is filled on the way.
    EXPECT_EQ(cache.getString("WZZUVO", "Mode", etag), "autostage");
    EXPECT_FALSE(etag.isEmpty());
    EXPECT_EQ(cache.getInt("WZZUVO", "PollingIntervalInMinutes", etag), 5);
    EXPECT_TRUE(cache.getBool("Settings", "SaveLogs", etag));
    EXPECT_EQ(cache.getStringList("WZZUVO", "Capabilities", etag),
              QStringList{"BundleRuntimeUpdate"});
    // List and object reads are lenient where the scalar reads below are strict. Mode is a text
    // member, so asking for it as a list gives an empty list, and asking for it as an object gives
    // null, both without an exception.
    EXPECT_TRUE(cache.getStringList("WZZUVO", "Mode", etag).isEmpty());
    ASSERT_TRUE(cache.getHIntent("Settings", "RebootOptions", etag));
    EXPECT_FALSE(cache.getHIntent("Settings", "Mode", etag));
    EXPECT_TRUE(cache.getCorlaneSettings("Settings", "RebootOptions", etag));

    // Loaded once: later reads send nothing.
    const int loaded = requestCount();
    // ServiceState has not been read before, so an unchanged request count shows that whole pages
    // are cached, not single members.
    cache.getString("WZZUVO", "ServiceState", etag);
    EXPECT_EQ(requestCount(), loaded);

    struct Case {
        const char* name;
        std::function<void()> read;
        std::string message;
    };
    // Scalar reads throw for a wrong type and for an absent member with the same message, so the
    // text does not tell the two apart. An integer is not widened to a double either. The empty
    // name has its own message, whose two adjacent spaces are where the name would stand.
    const Case cases[] = {
        {"integer of a text member", [&] { cache.getInt("WZZUVO", "Mode", etag); },
         "Type mismatch when reading field Mode from Vexa"},
        {"absent member", [&] { cache.getString("WZZUVO", "NoSuchMember", etag); },
         "Type mismatch when reading field NoSuchMember from Vexa"},
        {"double of an integer", [&] { cache.getNumber("WZZUVO", "WZKORMPID", etag); },
         "Type mismatch when reading field WZKORMPID from Vexa"},
        {"empty name", [&] { cache.getBool("WZZUVO", "", etag); },
         "Field  is missing while reading from Vexa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownBy(c.read), c.message);
    }

    // Copies handed out do not share state with the cache.
    HSharedPtr options = cache.getHIntent("Settings", "RebootOptions", etag);
    // This changes the returned object alone. The second read below must still give IfNeeded,
    // otherwise a caller could alter the cached page without any write to the controller.
    options->setString(QStringLiteral("Action"), QStringLiteral("Never"));
    bool ok = false;
    EXPECT_EQ(cache.getHIntent("Settings", "RebootOptions", etag)->getString("Action", ok),
              "IfNeeded");
}

TEST(KVRInterface, WritesSendOnlyWhatChanged)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface cache(adapter, false, false);
    QString etag;
    // Both pages are loaded before counting starts. A lazy load inside the first setter would add
    // a GET and spoil the comparison of request counts.
    ASSERT_EQ(cache.refreshPage("Settings", etag, false), 0);
    ASSERT_EQ(cache.refreshPage("SystemInventory", etag, false), 0);

    int from = requestCount();
    EXPECT_EQ(cache.setBool("Settings", "SaveLogs", true, etag), 0);
    // An absent member compares equal to false or to empty text, so writing those values counts as
    // unchanged. Nothing is sent, and the member is not added to the cached page either.
    EXPECT_EQ(cache.setBool("Settings", "NoSuchFlag", false, etag), 0);
    EXPECT_EQ(cache.setString("Settings", "NoSuchText", "", etag), 0);
    EXPECT_EQ(cache.setInt("Settings", "StageRetryCount", 2, etag), 0);
    EXPECT_EQ(requestCount(), from) << "unchanged values send nothing";
    EXPECT_FALSE(cache.getPageObject("Settings").hasMember("NoSuchFlag"));

    from = requestCount();
    EXPECT_EQ(cache.setBool("Settings", "SaveLogs", false, etag), 0);
    // The PATCH carries the one changed member and not the page around it. Reading the list with
    // value(0) gives an empty string when no request was made, so that case fails the comparison
    // instead of indexing past the end.
    EXPECT_EQ(requestsFrom(from).value(0), "PATCH " + kSettings + " 200");
    EXPECT_EQ(bodyOfRequest(from), "{\"SaveLogs\":false}");
    EXPECT_FALSE(resource(sim, kSettings)["SaveLogs"].asBool());

    // The inventory is written whole.
    from = requestCount();
    EXPECT_EQ(cache.setString("SystemInventory", "NodeStatus", "Done", etag), 0);
    // A PUT replaces the stored page, so the body has to repeat members that did not change. The
    // check for @odata.id below stands for those.
    EXPECT_EQ(requestsFrom(from).value(0), "PUT " + kInventory + " 200");
    const Json::Value sent = parse(bodyOfRequest(from));
    EXPECT_EQ(sent["NodeStatus"].asString(), "Done");
    EXPECT_TRUE(sent.isMember("@odata.id"));

    // Task queue and unknown names: nothing written.
    ASSERT_EQ(sim.control("rest.put /redfish/v1/updateService/updatetaskqueue/ {\"Members\":[]}"),
              "ok");
    from = requestCount();
    // Both calls return 0 although nothing is stored, so a zero from a setter is no proof of a
    // write. The filter looks for PUT and PATCH alone because loading the page may still send a
    // GET.
    EXPECT_EQ(cache.setString("updatetaskqueue", "X", "y", etag), 0);
    EXPECT_EQ(cache.setString("Unknown", "X", "y", etag), 0);
    EXPECT_EQ(requestsFrom(from).filter(QRegExp("^(PUT|PATCH)")).size(), 0);

    // Objects always go out, even unchanged.
    HSharedPtr options = cache.getHIntent("Settings", "RebootOptions", etag);
    from = requestCount();
    // The object is handed back exactly as it was read, and it is still sent. Callers that want to
    // avoid traffic have to compare objects themselves.
    EXPECT_EQ(cache.setHIntent("Settings", "RebootOptions", options, etag), 0);
    EXPECT_EQ(requestsFrom(from).value(0), "PATCH " + kSettings + " 200");

    // A record list replaces the page's empty array, which loaded as an empty text list.
    ASSERT_EQ(cache.getPageObject("Settings").getMemberType("AdditionalMessageIDs"),
              HMemberType::StringList);
    HSharedPtr id(new CHIntent(QStringLiteral("AdditionalMessageIDs")));
    id->setString(QStringLiteral("MessageID"), QStringLiteral("ZUVO.4.6.0.Success"));
    from = requestCount();
    EXPECT_EQ(cache.setHIntentList("Settings", "AdditionalMessageIDs", {id}, etag), 0);
    EXPECT_EQ(parse(bodyOfRequest(from))["AdditionalMessageIDs"][0]["MessageID"].asString(),
              "ZUVO.4.6.0.Success");
    EXPECT_EQ(resource(sim, kSettings)["AdditionalMessageIDs"].size(), 1u);
    // A member of another kind is not overwritten, and the write says so.
    from = requestCount();
    // RequestStatus is a text member. The refusal comes before any request, so the unchanged count
    // shows that the controller was not touched.
    EXPECT_NE(cache.setHIntentList("Settings", "RequestStatus", {id}, etag), 0);
    EXPECT_EQ(requestCount(), from);

    EXPECT_EQ(cache.setLastOperationTime(etag), 0);
    EXPECT_EQ(countInLog("Last Operation Time is set to"), 1);
    // The time depends on the clock, so the test checks that the stored text parses as an ISO date
    // instead of comparing a value.
    EXPECT_TRUE(QDateTime::fromString(
                    QString::fromStdString(resource(sim, kRoot)["LastOperationTime"].asString()),
                    Qt::ISODate)
                    .isValid());
}

TEST(KVRInterface, UnloadablePagesAndMissingPages)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CKVRInterface cache(adapter, false, false);
    QString etag;
    // Not registered: the namespace answers 404, which is handed up without an exception.
    EXPECT_FALSE(cache.getBool("Settings", "SaveLogs", etag));
    EXPECT_EQ(cache.getString("Settings", "UriBaseline", etag), "");
    CWZToolsSystemInventoryNS inventory;
    EXPECT_EQ(cache.getSystemInventory(inventory, etag, false), 1);

    // Registered, page never written: it is created from the cached page.
    registerAgent(adapter);
    // Registration created the root page, so it is deleted again to get a registered namespace
    // with one page missing.
    ASSERT_EQ(sim.control("rest.delete " + kRoot), "ok");
    CKVRInterface fresh(adapter, false, false);
    // The seed fills the cache without the controller having the page. The refresh then finds it
    // missing and creates it with one PUT from this content, which is why Mode reads autostage
    // afterwards.
    ASSERT_TRUE(fresh.seedPage("WZZUVO", *dataRecord(QStringLiteral("ZUVO_Ryn10.json"))));
    const int from = requestCount();
    EXPECT_EQ(fresh.refreshPage("WZZUVO", etag, false), 0);
    EXPECT_EQ(requestsFrom(from).filter("PUT " + kRoot).size(), 1);
    EXPECT_EQ(resource(sim, kRoot)["Mode"].asString(), "autostage");
    EXPECT_EQ(fresh.getSystemInventory(inventory, etag, false), 0);
    EXPECT_TRUE(inventory.hasMember("@odata.id"));
}

TEST(KVRInterface, ControllerClockGivesUpAfterThreeAttempts)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CKVRInterface cache(adapter, false, false);
    QString etag;
    // The fault answers the next three reads with 204, exactly as many as the attempts of one
    // call. The call near the end of the test is therefore the first to get a real answer, and it
    // succeeds on the same cache object.
    ASSERT_EQ(sim.control("rest.fault GET /redfish/v1/Managers/1/DateTime/ 204 3"), "ok");
    const qint64 slept = servicetest::virtualClock().sleptMs();
    EXPECT_EQ(cache.getCurrentVexaDateTime(etag), "");
    EXPECT_EQ(countInLog("Try # 1 was unsuccessful to get the current Vexa DateTime, will retry "
                         "after 10 seconds again."),
              1);
    EXPECT_EQ(countInLog("Try # 2 was unsuccessful to get the current Vexa DateTime, will retry "
                         "after 10 seconds again."),
              1);
    EXPECT_EQ(countInLog("Try # 3 was unsuccessful to get the current Vexa DateTime, unable get "
                         "the current Vexa DateTime after 3 attempts."),
              1);
    // There is no wait after the last attempt: three attempts leave two gaps, and 2 x 10000 ms is
    // 20000. The virtual clock counts the sleep, so the test does not spend that time.
    EXPECT_EQ(servicetest::virtualClock().sleptMs() - slept, 20000) << "two 10 s waits";

    EXPECT_FALSE(cache.getCurrentVexaDateTime(etag).isEmpty());
    EXPECT_EQ(countInLog("Successfully retrieved the Vexa DateTime"), 1);
}

// Clearing publishes a freshly built inventory page: its two links and nothing else stay on the
// controller, whatever the page held before.
TEST(KVRInterface, ClearedInventoryHoldsOnlyItsTwoLinks)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKVRInterface cache(adapter, false, false);
    QString etag;
    // An extra member is stored first, so that its absence after clearing proves a replacement and
    // not just a page that was bare from the start.
    ASSERT_EQ(cache.setString("SystemInventory", "NodeStatus", "Done", etag), 0);
    ASSERT_EQ(resource(sim, kInventory)["NodeStatus"].asString(), "Done");

    const int from = requestCount();
    EXPECT_EQ(cache.clearSystemInventory(), 0);
    EXPECT_EQ(requestsFrom(from).value(0), "PUT " + kInventory + " 200");
    const Json::Value page = resource(sim, kInventory);
    // Comparing the whole parsed object catches any leftover member, while the order of the
    // members does not matter.
    EXPECT_EQ(page, parse("{\"@odata.id\":\"/redfish/v1/Systems/1/wzzuvo/systeminventory/\","
                          "\"@odata.context\":\"/redfish/v1/$metadata#zuvo.zuvo/\"}"))
        << page.toStyledString();
}

// The deploy's flag HasFailedDependencies beside the declared hasFailedDependency: a page that
// holds it, written to the local inventory file and published again, still holds it.
TEST(KVRInterface, RepublishedInventoryKeepsTheDeploysFailedDependencyFlag)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    // The page goes straight to the controller, before the cache exists. The two similarly named
    // flags get opposite values, so mixing them up or folding one into the other would show at the
    // end.
    ASSERT_EQ(sim.control("rest.put " + kInventory +
                          " {\"HasFailedDependencies\":true,\"hasFailedDependency\":false,"
                          "\"ComponentInventory\":[],\"FailedDependencyComponents\":"
                          "[{\"ComponentFile\":\"nic.zip\",\"ComponentFileName\":\"nic.zip\"}]}"),
              "ok");
    CKVRInterface cache(adapter, false, false);
    QString etag;
    CWZToolsSystemInventoryNS page;
    ASSERT_EQ(cache.getSystemInventory(page, etag, true), 0);

    // The local inventory takes the page whole through its JSON text.
    QDir().mkpath("/opt/zuvo/vital");
    bool ok = false;
    CHIntent::writeToMetadataFile(CHIntent::fromJson(page.toJson()), "CSystemInventory", ok);
    ASSERT_TRUE(ok);
    const HSharedPtr local = CHIntent::loadFromMetadataFile("CSystemInventory", ok);
    ASSERT_TRUE(local);
    CWZToolsSystemInventoryNS republished;
    republished = *local;
    // By now the page has gone through JSON text, the metadata file and a typed object. A member
    // that any of these steps dropped would be missing from the stored page, because the inventory
    // is sent whole.
    ASSERT_EQ(cache.setSystemInventory(republished, etag), 0);

    const Json::Value stored = resource(sim, kInventory);
    EXPECT_TRUE(stored["HasFailedDependencies"].asBool()) << stored.toStyledString();
    EXPECT_FALSE(stored["hasFailedDependency"].asBool());
    EXPECT_EQ(stored["FailedDependencyComponents"][0]["ComponentFileName"].asString(), "nic.zip");
}

TEST(KVRInterface, OperationsOnTheCachedPagesWaitForTheAdaptersLock)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CKVRInterface kvr(adapter, false, false);
    // Taken before any thread holds the lock, so that the cases below wait for their own operation
    // and not for this call.
    const CHIntent page = kvr.getPageObject("WzServerSettings");
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"schedule status", [&] { kvr.getScheduleStatus(); }},
        {"update mode", [&] { kvr.getUpdateModeCode(); }},
        {"queued update pending", [&] { kvr.isQueuedUpdatePending(); }},
        {"task queue entries", [&] { kvr.hasVexaTaskQueueEntries(); }},
        {"console page check", [&] { kvr.readVZBaselineSettings(); }},
        {"state comparison", [&] { kvr.isVZStatePending(page, page); }},
        {"install type flags",
         [&] {
             CHIntent target;
             kvr.getInstallTypeFlags(page, target);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate thread must hold the lock: the mutex is recursive, so the test's own thread
        // could enter it again without waiting.
        std::atomic<bool> held{false}, released{false};
        // The progress thread of the update manager holds the lock for a while.
        std::thread holder([&] {
            std::lock_guard<std::recursive_mutex> guard(adapter.processMutex());
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            // Set while the guard is still alive. An operation that needs the lock can therefore
            // not return before this is true, and one that skips the lock returns well within the
            // 150 ms and sees false.
            released = true;
        });
        // Without this wait the operation could take the lock before the holder does and finish
        // early, which would look like a missing lock.
        while (!held)
            std::this_thread::yield();
        c.run();
        // A non-fatal check, because leaving the test here with the holder not yet joined would
        // end the whole process.
        EXPECT_TRUE(released) << "ran on the cached pages while the other thread held the lock";
        holder.join();
    }
}
