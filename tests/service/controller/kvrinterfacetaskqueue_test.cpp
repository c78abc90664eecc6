// The controller's update task queue and the update-mode decision: the decision table, and
// the queue read against the controller stand-in.
#include "kvrconsolerules.h"

#include "messageidcode.h"
#include "redfishlib.h"
#include "servicetestsupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace servicetest;

namespace
{

const QString kQueuePage = QStringLiteral("/redfish/v1/updateService/updatetaskqueue/");
const QString kExpanded = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");

// The queue read over a real REST client: the count from the queue page, the tasks from the
// expanded collection.
struct QueueReader {
    explicit QueueReader(CRedfishLib& l) : lib(l) {}
    CRedfishLib& lib;
    int expandedReads = 0;
    // Runs between the two reads, so a test can let the count succeed and make the expanded read
    // fail.
    std::function<void()> beforeExpanded;

    // Hands readTaskQueue one callback for the count and one for the tasks. The result is the
    // queue's state code; the number of tasks comes back in count.
    int read(int& count)
    {
        return CKVRConsoleRules::readTaskQueue(
            [&] {
                QByteArray body;
                QString etag;
                // A failed request, or a body that gives no page, counts as 0, the same as an
                // empty queue, and then no expanded read follows.
                if (lib.executeRedfishCall("rawget", kQueuePage, "", body, etag) != 0)
                    return 0;
                bool ok = false;
                HSharedPtr page = CHIntent::fromJson(QString::fromUtf8(body));
                return page ? int(page->getLongLong("Members@odata.count", ok)) : 0;
            },
            [&](CHIntent& expanded) {
                ++expandedReads;
                if (beforeExpanded)
                    beforeExpanded();
                QByteArray body;
                QString etag;
                const int rc = lib.executeRedfishCall("rawget", kExpanded, "", body, etag);
                // The body is taken over whatever rc says, since a refused request can carry JSON
                // as well. So rc must go back unchanged: it tells readTaskQueue that the members
                // do not count.
                if (HSharedPtr page = CHIntent::fromJson(QString::fromUtf8(body)))
                    expanded = *page;
                return rc;
            },
            count);
    }
};

} // namespace

TEST(UpdateMode, DecisionTable)
{
    struct Case {
        const char* name;
        int queueCode;
        bool enabled;
        int count;
        bool lastComplete;
        int expected;
    };
    // The rows fix the order of the decision. A failed read, code 1, wins even over a disabled
    // queue. Then a disabled queue or a count of 0 or less gives 84, even with a pending code.
    // After that the state decides, and for a completed queue the callback too: 89 if the last
    // task is complete, 87 if not.
    const Case cases[] = {
        {"disabled, pending task", VexaQueuedUpdatePending, false, 2, true, 84},
        {"enabled, empty queue", 0, true, 0, true, 84},
        {"enabled, negative count", VexaQueuedUpdatePending, true, -1, true, 84},
        {"enabled, pending", VexaQueuedUpdatePending, true, 3, true, 86},
        {"enabled, running", VexaQueuedUpdateInProgress, true, 3, true, 88},
        {"enabled, done, last complete", VexaQueuedUpdateCompleted, true, 3, true, 89},
        {"enabled, done, waits for reboot", VexaQueuedUpdateCompleted, true, 3, false, 87},
        {"failed read cannot decide", 1, true, 3, true, 1},
        {"failed read, disabled", 1, false, 3, true, 1},
    };
    for (const Case& c : cases) {
        int asked = 0;
        const int code =
            CKVRConsoleRules::updateModeFromQueue(c.queueCode, c.enabled, c.count, false, [&] {
                ++asked;
                return c.lastComplete;
            });
        EXPECT_EQ(code, c.expected) << c.name;
        // The callback is asked once for a completed queue and otherwise not at all, so the
        // controller test below can pass nullptr with a queue in progress.
        EXPECT_EQ(asked, c.queueCode == VexaQueuedUpdateCompleted ? 1 : 0) << c.name;
    }
}

TEST(UpdateMode, FirstActiveTaskDecides)
{
    struct Case {
        const char* name;
        const char* json;
        int readResult;
        int expected;
    };
    // Members are taken in order and the first running or pending one decides: Completed,
    // InProgress, Pending gives 88, but pending before InProgress gives 86. Upper and lower case
    // are alike. Members without a text state are passed over, and with nothing active the result
    // is 89. The non-zero read results give 1, even with a pending member in the page.
    const Case cases[] = {
        {"running before pending",
         R"({"Members":[{"State":"Completed"},{"State":"InProgress"},{"State":"Pending"}]})", 0,
         88},
        {"pending first", R"({"Members":[{"State":"pending"},{"State":"InProgress"}]})", 0, 86},
        {"all done", R"({"Members":[{"State":"Completed"},{"State":"Cancelled"}]})", 0, 89},
        {"state missing or not text",
         R"({"Members":[{"Id":"1"},{"State":7},{"State":"Completed"}]})", 0, 89},
        {"no members", R"({"Name":"q"})", 0, 89},
        {"generic failure", R"({"Name":"q"})", 1, 1},
        {"missing resource", R"({"Name":"q"})", 72, 1},
        {"failure with stale members", R"({"Members":[{"State":"Pending"}]})", 23, 1},
    };
    for (const Case& c : cases) {
        HSharedPtr page = CHIntent::fromJson(QString::fromUtf8(c.json));
        ASSERT_TRUE(page) << c.name;
        EXPECT_EQ(CKVRConsoleRules::taskQueueStateFromMembers(c.readResult, *page), c.expected)
            << c.name;
    }
}

TEST(UpdateMode, QueueReadAgainstTheController)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    QueueReader reader{lib};

    ASSERT_EQ(sim.control("taskqueue.set Completed InProgress Pending"), "ok");
    // A queue cannot hold -5 tasks, so a count left unset would show.
    int count = -5;
    const int queue = reader.read(count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(queue, VexaQueuedUpdateInProgress);
    EXPECT_EQ(reader.expandedReads, 1);
    EXPECT_EQ(restRequests().filter("$expand=.").size(), 1);

    EXPECT_EQ(CKVRConsoleRules::updateModeFromQueue(queue, true, count, false, nullptr), 88);
    EXPECT_EQ(countInLog("Vexa Task Queue contains 3 number of entries."), 1);
    EXPECT_EQ(countInLog("Vexa queued update flag is : 1."), 1);
    EXPECT_EQ(countInLog("Baseline URI empty is : false."), 1);
    // Same queue and count, but with the flag off the result is 84. The fourth argument is what
    // the log reports as the empty baseline URI.
    EXPECT_EQ(CKVRConsoleRules::updateModeFromQueue(queue, false, count, true, nullptr), 84);
    EXPECT_EQ(countInLog("Vexa queued update flag is : 0 in brenmoor mode."), 1);
    EXPECT_EQ(countInLog("Baseline URI empty is : true."), 1);

    // An expanded read that fails cannot decide, whatever the failure.
    for (const char* status : {"500", "404", "503"}) {
        QueueReader failing{lib};
        // The fault is set after the count page has been read, so the expanded read is the one
        // that meets it. An ASSERT in this lambda leaves the lambda, not the test.
        failing.beforeExpanded = [&] {
            ASSERT_EQ(
                sim.control(QString("rest.fault GET /redfish/v1/UpdateService/UpdateTaskQueue/ %1")
                                .arg(status)),
                "ok");
        };
        EXPECT_EQ(failing.read(count), CKVRConsoleRules::kTaskQueueFailed) << status;
        EXPECT_EQ(count, 3);
    }

    // An empty queue makes no expanded GET.
    ASSERT_EQ(sim.control("taskqueue.set"), "ok");
    QueueReader empty{lib};
    // The request log still holds the expanded GETs of the readers above, so the check is that
    // their number does not grow.
    const int before = restRequests().filter("$expand=.").size();
    EXPECT_EQ(empty.read(count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(empty.expandedReads, 0);
    EXPECT_EQ(restRequests().filter("$expand=.").size(), before);
}
