// The task-queue item model against the controller stand-in: the item and component records
// it builds, the component link's retries on virtual time, the PATCH and the repository copy.
#include "vexaupdatetask.h"

#include "kvrtestsupport.h"
#include "peervalues.h"
#include "restresult.h"

#include <gtest/gtest.h>

using namespace kvrtest;
using servicetest::countInLog;

namespace
{

// Checks the task-queue code through real requests: a test starts the simulator, adds an item with
// a control command and has parseTask turn the item at the returned link into a record, which the
// small readers below take apart. Writing and downloading are checked the other way round, by
// looking at the simulator's resource or the copied file afterwards. Retries are judged by the log
// and the virtual clock, both of which keep growing within a test, so later checks work with
// differences or running totals. The last test needs no simulator, as it calls only static
// conversions.
const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/");
const QString kRepository = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");

std::string compact(const Json::Value& v)
{
    // With an empty indentation jsoncpp writes the value without line breaks, so the whole item
    // fits into one control command.
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Returns what follows "ok " in the answer, which the tests use as the link of the new item. A
// refused item is reported here but does not end the test.
QString add(VexaSim& sim, const Json::Value& item)
{
    const QString answer = sim.control("taskqueue.add " + QString::fromStdString(compact(item)));
    EXPECT_TRUE(answer.startsWith("ok ")) << answer.toStdString();
    return answer.mid(3);
}

// The ok flag is dropped, so this reader cannot show that a member is missing; tests ask hasMember
// where that matters.
QString text(const HSharedPtr& r, const char* name)
{
    bool ok = false;
    return r->getString(name, ok);
}

// Gives -999 when the record yields no number, because 0 is a real value here, for example the
// state of an unknown word.
qint64 number(const HSharedPtr& r, const char* name)
{
    bool ok = false;
    const qint64 v = r->getLongLong(name, ok);
    return ok ? v : -999;
}

QStringList list(const HSharedPtr& r, const char* name)
{
    bool ok = false;
    return r->getStringList(name, ok);
}

// The space after the link ends the match there, so a request for a longer path that begins with
// the same link is not counted.
int getsOf(const QString& link)
{
    return servicetest::restRequests().filter("GET " + link + " ").size();
}

} // namespace

TEST(VexaUpdateTask, ReadsTheItemAndItsComponent)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CVexaUpdateTask task(&adapter);

    Json::Value item;
    item["Name"] = "BIOS update";
    item["Filename"] = "bios.zip";
    // The odd letter case must still read as InProgress, so state words are matched without regard
    // to case.
    item["State"] = "inPROGRESS";
    item["Command"] = "ApplyUpdate";
    item["UpdatableBy"] = "RuntimeAgent";
    item["ExecutionTimeoutMinutes"] = 45;
    item["Created"] = "2026-01-01T00:00:00Z";
    item["StartAfter"] = "2026-01-02T00:00:00Z";
    item["Expire"] = "2026-01-03T00:00:00+01:00";
    item["ResultLog"] = "";
    item["Result"]["MessageId"] = "Success";
    // Sent as a number, but the record is expected to hold it as the text "12".
    item[peer::kTaskQueueWaitTimeKey] = 12;
    Json::Value component;
    component["Name"] = "BIOS";
    component["Filename"] = "bios.zip";
    component["Version"] = "1.2.3";
    component["Locked"] = false;
    component["Activates"] = "afterreboot";
    component["Criticality"] = "Critical";
    component["UpdatableBy"].append("bmc");
    component["UpdatableBy"].append("RuntimeAgent");
    component["UpdatableBy"].append("Uefi");
    // 3 << 30 is 3221225472, above the signed 32-bit maximum of 2147483647. The cast comes before
    // the shift so that the shift itself does not overflow, and the size must stay 64 bits wide
    // all the way into the record.
    component["SizeBytes"] = Json::Int64(3) << 30;
    component["Targets"] = "guid-1";
    item["Component"] = component;
    const QString link = add(sim, item);

    HSharedPtr record(new CHIntent());
    record->setString("stale", "from before");
    EXPECT_EQ(task.parseTask(link, record), 0);
    EXPECT_FALSE(record->hasMember("stale")) << "a fresh record";
    EXPECT_EQ(text(record, "id"), "T" + link);
    EXPECT_EQ(text(record, "uri"), link);
    EXPECT_EQ(text(record, "name"), "BIOS update");
    EXPECT_EQ(text(record, "Filename"), "bios.zip");
    EXPECT_EQ(number(record, "state"), CVexaUpdateTask::InProgress);
    EXPECT_EQ(list(record, "updatableby"), QStringList{"RuntimeAgent"}) << "a text is one item";
    EXPECT_EQ(number(record, "executiontimeoutminutes"), 45);
    EXPECT_EQ(text(record, "date"), "2026-01-01T00:00:00Z");
    // StartAfter is kept twice, under scheduledatetime and under its own name, while Created
    // appears above as date.
    EXPECT_EQ(text(record, "scheduledatetime"), "2026-01-02T00:00:00Z");
    EXPECT_EQ(text(record, "StartAfter"), "2026-01-02T00:00:00Z");
    EXPECT_EQ(text(record, "Expire"), "2026-01-03T00:00:00+01:00");
    EXPECT_FALSE(record->hasMember("resultlog")) << "empty text";
    EXPECT_FALSE(record->hasMember("modified"));
    EXPECT_EQ(text(record, "waittimeseconds"), "12");
    bool ok = false;
    const HSharedPtr result = record->getHIntent("result", ok);
    ASSERT_TRUE(ok && result);
    EXPECT_EQ(text(result, "MessageId"), "Success");

    const HSharedPtr c = record->getHIntent("component", ok);
    ASSERT_TRUE(ok && c);
    // The record's id is the letter C before the component's path, just as the item's id is T
    // before its link.
    EXPECT_EQ(text(c, "id"), "C" + kRepository + "1/");
    EXPECT_EQ(text(c, "filename"), "bios.zip");
    EXPECT_EQ(text(c, "version"), "1.2.3");
    // False is the expected value, so only the ok flag checked next shows that the member was
    // really read.
    EXPECT_FALSE(c->getBool("locked", ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(number(c, "activates"), 2);
    EXPECT_EQ(number(c, "criticality"), 3);
    // In the component's list bmc turns into VEXA and RuntimeAgent into KORM/ZUVO, while Uefi
    // passes unchanged. The item's own list above keeps RuntimeAgent as it was sent.
    EXPECT_EQ(list(c, "updatableby"), QStringList({"VEXA", "KORM/ZUVO", "Uefi"}));
    EXPECT_EQ(number(c, "sizebytes"), qint64(3) << 30);
    EXPECT_EQ(list(c, "targetguids"), QStringList{"guid-1"});
    // Without parameters in the item, this member is still present as an empty text, whereas
    // configuration and deviceguid are left out.
    EXPECT_TRUE(c->hasMember("executionparameters"));
    EXPECT_EQ(text(c, "executionparameters"), "");
    EXPECT_FALSE(c->hasMember("configuration"));
    EXPECT_FALSE(c->hasMember("deviceguid"));
}

TEST(VexaUpdateTask, ItemMembersByTheirReadingRules)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CVexaUpdateTask task(&adapter);

    // A missing, zero, negative or non-numeric timeout reads as 0. For the state, an absent or
    // empty text gives no member at all, while an unknown word such as "Later" gives a member with
    // the value 0.
    const struct {
        const char* name;
        const char* json;
        qint64 timeout;
        qint64 state; // -999: no member
        QStringList updaters;
    } rows[] = {
        {"nothing", R"({"Name":"x"})", 0, -999, {}},
        {"zero, empty state", R"({"ExecutionTimeoutMinutes":0,"State":""})", 0, -999, {}},
        {"negative", R"({"ExecutionTimeoutMinutes":-5,"State":"Complete"})", 0, 3, {}},
        {"not a number", R"({"ExecutionTimeoutMinutes":"soon","State":"Later"})", 0, 0, {}},
        {"empty list", R"({"UpdatableBy":[],"State":"expired"})", 0, 4, {}},
        {"list of objects", R"({"UpdatableBy":[{"a":1}],"State":"EXCEPTION"})", 0, 5, {}},
        {"list kept unmapped",
         R"({"UpdatableBy":["Bmc","Uefi"],"State":"pending"})",
         0,
         1,
         {"Bmc", "Uefi"}},
    };
    for (const auto& row : rows) {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(row.json, v));
        const QString link = add(sim, v);
        // Passed in as null, so parseTask has to create the record itself.
        HSharedPtr record;
        EXPECT_EQ(task.parseTask(link, record), 0) << row.name;
        ASSERT_TRUE(record) << row.name;
        EXPECT_EQ(number(record, "executiontimeoutminutes"), row.timeout) << row.name;
        EXPECT_EQ(number(record, "state"), row.state) << row.name;
        EXPECT_EQ(list(record, "updatableby"), row.updaters) << row.name;
        EXPECT_FALSE(record->hasMember("component")) << row.name;
        // An item without a component is done after a single read; the retries belong to the
        // component link only.
        EXPECT_EQ(getsOf(link), 1) << row.name;
    }
}

TEST(VexaUpdateTask, ComponentLinkIsReadFiveTimesAtMost)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CVexaUpdateTask task(&adapter);
    Json::Value item;
    item["Name"] = "item";
    item["Component"]["Filename"] = "c.zip";

    // Twice unavailable (the adapter's three attempts each), then there.
    const QString link = add(sim, item);
    const QString component = kRepository + "1/";
    ASSERT_EQ(sim.control("rest.fault GET " + component + " 503 6"), "ok");
    const qint64 start = servicetest::virtualClock().elapsedMs();
    HSharedPtr record;
    EXPECT_EQ(task.parseTask(link, record), 0);
    bool ok = false;
    EXPECT_TRUE(record->getHIntent("component", ok) && ok);
    EXPECT_EQ(countInLog("is unavailable, retry count"), 2);
    // Two waits of 5 s lie before the read that succeeds, hence a total of 10.
    EXPECT_EQ(countInLog("retry count 2, total waited time=10"), 1);
    // Two waits of 5000 ms between the reads make 10000, and two failed reads with three attempts
    // at 2000 ms each make 12000: together 22000 ms, all of it virtual.
    EXPECT_EQ(servicetest::virtualClock().elapsedMs() - start, 2 * 5000 + 3 * 2 * 2000);

    // Never there: the fifth read's failure, the item's members all the same.
    ASSERT_EQ(sim.control("rest.fault GET " + component + " 404 100"), "ok");
    // The record is filled although the call fails, so a caller must go by the return value to
    // learn that the component is missing.
    EXPECT_EQ(task.parseTask(link, record), 72);
    EXPECT_FALSE(record->hasMember("component"));
    EXPECT_EQ(text(record, "name"), "item");
    // The log still holds the two lines from the first part. Five reads have four waits between
    // them, which adds four lines and 4 x 5 = 20 s.
    EXPECT_EQ(countInLog("is unavailable, retry count"), 2 + 4);
    EXPECT_EQ(countInLog("retry count 4, total waited time=20"), 1);

    // The item itself gone: its failure and an empty record.
    EXPECT_EQ(task.parseTask(kQueue + "99/", record), 72);
    EXPECT_TRUE(record->getMemberNames().isEmpty());
}

TEST(VexaUpdateTask, PatchWritesTheItemBack)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CVexaUpdateTask task(&adapter);
    Json::Value item;
    item["State"] = "Pending";
    const QString link = add(sim, item);

    HSharedPtr body(new CHIntent());
    body->setString("State", "Complete");
    body->setString("ResultLog", "!ZUVO!");
    HSharedPtr result(new CHIntent());
    result->setString("MessageId", "Success");
    body->setHIntent("Result", result);
    EXPECT_EQ(task.updateTaskItem(link, body), 0);
    // Asks the simulator's own resource instead of calling parseTask, so the write is checked
    // apart from the reading code.
    const Json::Value now = resource(sim, link);
    EXPECT_EQ(now["State"].asString(), "Complete");
    EXPECT_EQ(now["ResultLog"].asString(), "!ZUVO!");
    EXPECT_EQ(now["Result"]["MessageId"].asString(), "Success");

    // A value the item does not take is refused: a failure, though the read-back answers.
    HSharedPtr bad(new CHIntent());
    bad->setString("State", "Finished");
    EXPECT_EQ(task.updateTaskItem(link, bad), RestResult::BadRequest);
    // Still the value of the first PATCH: the refused one must leave the item as it was.
    EXPECT_EQ(resource(sim, link)["State"].asString(), "Complete");
}

TEST(VexaUpdateTask, DownloadCopiesTheRepositoryFile)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CVexaUpdateTask task(&adapter);
    zuvotest::writeFile(VexaSim::stateDir() + "/repo/c.zip", "component bytes");
    QDir().mkpath("/var/tmp/stage");

    // An empty source or target must be turned down with 1 before a request goes out, so the
    // number of requests may not change over the next two calls.
    const int before = servicetest::restRequests().size();
    EXPECT_EQ(task.downloadComponent("", "/var/tmp/stage/c.zip"), 1);
    EXPECT_EQ(task.downloadComponent("c.zip", ""), 1);
    EXPECT_EQ(servicetest::restRequests().size(), before);
    EXPECT_EQ(task.downloadComponent("c.zip", "/var/tmp/stage/c.zip"), 0);
    EXPECT_EQ(zuvotest::readFile("/var/tmp/stage/c.zip"), QByteArray("component bytes"));
    EXPECT_NE(task.downloadComponent("missing.zip", "/var/tmp/stage/m.zip"), 0);
}

TEST(VexaUpdateTask, EnumerationWords)
{
    // Each word goes through all three conversions, so a word of one enumeration must give 0 in
    // the other two. "Completed" gives 0 although "Complete" is known: the whole word has to
    // match.
    const struct {
        const char* word;
        int state, activates, criticality;
    } rows[] = {
        {"pending", 1, 0, 0},
        {"InProgress", 2, 0, 0},
        {"COMPLETE", 3, 0, 0},
        {"Expired", 4, 0, 0},
        {"exception", 5, 0, 0},
        {"Immediately", 0, 1, 0},
        {"AFTERREBOOT", 0, 2, 0},
        {"AfterDeviceReset", 0, 3, 0},
        {"afterhardpowercycle", 0, 4, 0},
        {"Optional", 0, 0, 1},
        {"recommended", 0, 0, 2},
        {"Critical", 0, 0, 3},
        {"", 0, 0, 0},
        {"Completed", 0, 0, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CVexaUpdateTask::stateFromString(row.word), row.state) << row.word;
        EXPECT_EQ(CVexaUpdateTask::activatesFromString(row.word), row.activates) << row.word;
        EXPECT_EQ(CVexaUpdateTask::criticalityFromString(row.word), row.criticality) << row.word;
    }
    // The index is the state number. 1 to 5 are the named states, while 0 and 6, just outside
    // them, both give Unknown.
    const QStringList words = {"Unknown", "Pending",   "InProgress", "Complete",
                               "Expired", "Exception", "Unknown"};
    for (int n = 0; n < words.size(); ++n)
        EXPECT_EQ(CVexaUpdateTask::stateToString(n), words[n]) << n;
    EXPECT_EQ(CVexaUpdateTask::stateToString(-1), "Unknown");
}
