// CKVRAdapter: the path tables, the lock file, the REST road (attempts, waits, read-back) and
// its serialisation between processes and threads, observed at the controller stand-in.
#include "kvradapter.h"
#include "stopsignals.h"

#include "global.h"
#include "sandboxtest.h"
#include "servicetestsupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace servicetest;

namespace
{

const QString kPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");

int retryLines()
{
    return countInLog("REST call failed, wait 2 seconds before retrying");
}

// Requests of one method on a path, in stand-in order, and whether they are contiguous.
bool contiguous(const QStringList& requests, const QString& prefix)
{
    int first = -1, last = -1, count = 0;
    for (int i = 0; i < requests.size(); ++i)
        if (requests.at(i).startsWith(prefix)) {
            if (first < 0)
                first = i;
            last = i;
            ++count;
        }
    return count > 0 && last - first + 1 == count;
}

// Another process takes the lock and holds it ("-o": the lock is the flock process's alone,
// not its command's).
bool holdLock(QProcess& holder)
{
    holder.start("flock",
                 {"-n", "-o", "/opt/zuvo/tmp/vexarest.lock", "-c", "echo locked; exec sleep 600"});
    return holder.waitForReadyRead(10000) && holder.readAllStandardOutput() == "locked\n";
}

} // namespace

TEST(KVRAdapterPaths, RedfishAndLegacyTables)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    CKVRAdapter redfish(QStringLiteral("/elsewhere"), false, true);
    EXPECT_EQ(redfish.binDir(), QStringLiteral("/opt/zuvo/bin"));
    EXPECT_EQ(redfish.providersLink(), QStringLiteral("/redfish/v1/Providers/"));
    EXPECT_EQ(redfish.zuvoNamespaceLink(), kPage);
    EXPECT_EQ(redfish.schemaLinkJp(2),
              QStringLiteral("/redfish/v1/schemastore/jp/ZUVOTaskSettings.v4_6_0.json/"));
    EXPECT_EQ(redfish.registryFileEn(),
              QStringLiteral("../data/ZUVORegistryEN_Redfish_zipped.json_gz"));
    EXPECT_EQ(redfish.oemKey(), QStringLiteral("Wze"));
    EXPECT_EQ(redfish.settingsDefaultsPath(), QStringLiteral("../data/ZUVOSettings_Ryn10.json"));

    CKVRAdapter legacy(QString(), false, false);
    EXPECT_EQ(legacy.providersLink(), QStringLiteral("/rest/v1/Providers"));
    EXPECT_EQ(legacy.schemaLinkEn(0), QStringLiteral("/rest/v1/schemastore/en/zuvo.4.6.0"));
    EXPECT_EQ(legacy.schemaLinkJp(2),
              QStringLiteral("/redfish/v1/schemastore/jp/ZUVOTaskSettings.4.6.0"));
    EXPECT_EQ(legacy.schemaFile(3),
              QStringLiteral("../data/ZUVOSystemInventorySchema_Legacy_zipped.json.gz"));
    EXPECT_EQ(legacy.oemKey(), QStringLiteral("Wz"));
    EXPECT_FALSE(legacy.hasRedfishLib()) << "no controller traffic at construction";
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/opt/zuvo/tmp/vexarest.lock")));
}

TEST(KVRAdapterLock, WithoutTempDirectoryEveryLockedOperationFailsAndSendsNothing)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    const QDir saved = g_tempDir;
    g_tempDir = QDir(QStringLiteral("/opt/zuvo/missing"));
    {
        CKVRAdapter adapter(QString(), false, true);
        EXPECT_EQ(countInLog("Unable to get temp path"), 1);
        EXPECT_EQ(countInLog("Unable to create  file"), 1);
        QString response, etag, state;
        EXPECT_EQ(adapter.executeRestCall("rawget", kPage, response, "", etag), 1);
        EXPECT_EQ(adapter.getSecurityState(state), 1);
        EXPECT_EQ(adapter.checkTPMModule(), 1);
        EXPECT_EQ(adapter.lock(), 1);
        EXPECT_GE(countInLog("Unable to lock vexarest.lock"), 3);
        EXPECT_EQ(receivedCount(), 0);
    }
    g_tempDir = saved;
}

TEST(KVRAdapterLock, AStoppedHolderMakesTheCallFailAtTheBoundThenTheNextOneGoesOn)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    ASSERT_EQ(sim.control("rest.put " + kPage + " {\"Mode\":\"auto\"}"), "ok");
    CKVRAdapter adapter(QString(), false, true);
    adapter.setCredentials("zuvo", "zuvo-pass");

    // Another process holds the lock, then is stopped.
    QProcess holder;
    ASSERT_TRUE(holdLock(holder));
    const qint64 pid = holder.processId();
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);

    const int received = receivedCount();
    const int failed = countInLog("Unable to lock vexarest.lock");
    // The clock seam runs ten minutes ahead every 20 ms while the call waits.
    std::atomic<bool> waiting{true};
    std::thread clock([&] {
        while (waiting) {
            virtualClock().advance(600000);
            QThread::msleep(20);
        }
    });
    QString response, etag;
    EXPECT_EQ(adapter.executeRestCall("rawget", kPage, response, "", etag), 1);
    waiting = false;
    clock.join();
    EXPECT_EQ(countInLog("Unable to lock vexarest.lock"), failed + 1);
    EXPECT_EQ(receivedCount(), received) << "nothing sent without the lock";
    // Reported, with the holder, at most once a minute of the clock seam.
    const int reports = countInLog(QString("vexarest.lock is held by process %1; waited").arg(pid));
    EXPECT_GE(reports, 1);
    EXPECT_LE(reports, 360);

    // The holder gone, the next call takes the lock at once.
    ::kill(pid_t(pid), SIGKILL);
    ::kill(pid_t(pid), SIGCONT);
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_EQ(adapter.executeRestCall("rawget", kPage, response, "", etag), 0);
    EXPECT_TRUE(response.contains("auto")) << response.toStdString();
}

// The lock wait's bounds on the clock seam. A repository download holds the lock for hours in
// one call, so without a stop a wait lasts six hours; a stop ends it, and every later wait, 15 s
// after the first wait that sees it. Each row runs in a process of its own: a stop stays.
struct LockBoundRow {
    const char* name;
    qint64 stopAtMs; // -1: no stop; 0: requested before the call; else while it waits
    qint64 stillWaitingAtMs;
    qint64 givesUpAtMs;
    // The stop is a key an on-demand run recorded while it works on a request, not the
    // service's.
    bool key;
};

void PrintTo(const LockBoundRow& row, std::ostream* os)
{
    *os << row.name;
}

class KVRAdapterLockBound : public ::testing::TestWithParam<LockBoundRow>
{
};

TEST_P(KVRAdapterLockBound, TheWaitEndsAtSixHoursOrAtTheStopsMoment)
{
    const LockBoundRow row = GetParam();
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    CKVRAdapter adapter(QString(), false, true);
    adapter.setCredentials("zuvo", "zuvo-pass");
    QProcess holder;
    ASSERT_TRUE(holdLock(holder));
    const QString stopSeen = "A stop is requested: the wait for vexarest.lock ends in 15 seconds";
    const auto waitedReport = [](qint64 ms) {
        return countInLog(QString("; waited %1 seconds").arg(ms / 1000)) > 0;
    };

    const int received = receivedCount();
    const int failed = countInLog("Unable to lock vexarest.lock");
    CStopSignals::Window window;
    const auto stop = [&] {
        if (!row.key) {
            CKVRAdapter::stopRequested();
            return;
        }
        ::signal(SIGINT, SIG_DFL);
        window.open();
        ::kill(::getpid(), SIGINT);
    };
    if (row.stopAtMs == 0)
        stop();
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread call([&] {
        QString response, etag;
        rc = adapter.executeRestCall("rawget", kPage, response, "", etag);
        done = true;
    });
    // The seam's reading at which the call began to wait. A stop it saw at once is noted before
    // the seam moves; otherwise the seam runs a minute ahead until the wait reports how long it
    // has waited.
    qint64 start = virtualClock().elapsedMs();
    if (row.stopAtMs == 0) {
        EXPECT_TRUE(zuvotest::waitFor([&] { return countInLog(stopSeen) == 1; })) << row.name;
    } else {
        // The log as read has no white space.
        static const QRegularExpression report(";waited(\\d+)seconds");
        qint64 waited = -1;
        for (int minute = 0; minute < 20 && waited < 0; ++minute) {
            virtualClock().advance(60000);
            zuvotest::waitFor(
                [&] {
                    const QRegularExpressionMatch m = report.match(agentLog());
                    if (m.hasMatch())
                        waited = m.captured(1).toLongLong();
                    return waited >= 0;
                },
                std::chrono::milliseconds(2000));
        }
        EXPECT_GE(waited, 0) << row.name;
        start = virtualClock().elapsedMs() - waited * 1000;
    }
    const auto advanceTo = [&](qint64 ms) {
        virtualClock().advance(start + ms - virtualClock().elapsedMs());
    };
    if (row.stopAtMs > 0) {
        advanceTo(row.stopAtMs);
        EXPECT_TRUE(zuvotest::waitFor([&] { return waitedReport(row.stopAtMs); })) << row.name;
        stop();
        EXPECT_TRUE(zuvotest::waitFor([&] { return countInLog(stopSeen) == 1; })) << row.name;
    }
    advanceTo(row.stillWaitingAtMs);
    // A wait that reports at that time is still waiting; between reports, a short look.
    if (row.stillWaitingAtMs % 60000 == 0) {
        EXPECT_TRUE(zuvotest::waitFor([&] { return waitedReport(row.stillWaitingAtMs); }))
            << row.name;
    } else {
        EXPECT_FALSE(zuvotest::waitFor([&] { return done.load(); }, std::chrono::milliseconds(500)))
            << row.name;
    }
    EXPECT_FALSE(done) << row.name << ": still waiting";
    advanceTo(row.givesUpAtMs);
    EXPECT_TRUE(zuvotest::waitFor([&] { return done.load(); })) << row.name;
    if (!done)
        virtualClock().advance(24LL * 60 * 60 * 1000); // the thread must end
    call.join();
    EXPECT_EQ(rc, 1) << row.name;
    EXPECT_EQ(countInLog("Unable to lock vexarest.lock"), failed + 1) << row.name;
    EXPECT_EQ(receivedCount(), received) << row.name << ": nothing sent without the lock";
    if (row.stopAtMs >= 0) {
        // A later wait shares the stop's moment, long past: it gives up with the clock standing.
        std::atomic<bool> again{false};
        std::thread later([&] {
            QString response, etag;
            adapter.executeRestCall("rawget", kPage, response, "", etag);
            again = true;
        });
        EXPECT_TRUE(zuvotest::waitFor([&] { return again.load(); }, std::chrono::seconds(5)))
            << row.name << ": a wait of its own";
        if (!again)
            virtualClock().advance(24LL * 60 * 60 * 1000);
        later.join();
        EXPECT_EQ(countInLog("Unable to lock vexarest.lock"), failed + 2) << row.name;
    }
    holder.kill();
    holder.waitForFinished(10000);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KVRAdapterLockBound,
    ::testing::Values(LockBoundRow{"no stop", -1, 5LL * 3600 * 1000, 6LL * 3600 * 1000, false},
                      LockBoundRow{"stop before the call", 0, 14999, 15000, false},
                      LockBoundRow{"stop while waiting", 5LL * 3600 * 1000,
                                   5LL * 3600 * 1000 + 14999, 5LL * 3600 * 1000 + 15000, false},
                      LockBoundRow{"stop key while waiting", 3600 * 1000, 3600 * 1000 + 14999,
                                   3600 * 1000 + 15000, true}),
    [](const ::testing::TestParamInfo<LockBoundRow>& info) {
        return std::string(info.param.key             ? "StopKeyWhileWaiting"
                           : info.param.stopAtMs < 0  ? "NoStop"
                           : info.param.stopAtMs == 0 ? "StopBeforeTheCall"
                                                      : "StopWhileWaiting");
    });

TEST(KVRAdapterRest, AttemptsWaitsAndReadBack)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    // The agent's root page, as its provider's registration leaves it: PUT and DELETE too.
    ASSERT_EQ(sim.control("rest.put allow=GET,PUT,PATCH,DELETE " + kPage + " {\"Mode\":\"auto\"}"),
              "ok");
    CKVRAdapter adapter(QString(), false, true);
    adapter.setCredentials("zuvo", "zuvo-pass");
    QString response, etag;

    // A GET answered 404 three times: three retry lines, three 2 s waits, 72.
    ASSERT_EQ(sim.control("rest.fault GET /redfish/v1/missing 404 3"), "ok");
    const qint64 slept = virtualClock().sleptMs();
    EXPECT_EQ(adapter.executeRestCall("rawget", "/redfish/v1/missing", response, "", etag), 72);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(
            countInLog(QString("REST call failed, wait 2 seconds before retrying %1 time").arg(n)),
            1);
    EXPECT_EQ(virtualClock().sleptMs() - slept, 6000);

    // A PATCH refused three times is settled by its read-back; the write's own answer stays.
    ASSERT_EQ(sim.control("rest.fault PATCH " + kPage + " 400 3"), "ok");
    EXPECT_EQ(adapter.executeRestCall("rawpatch", kPage, response, "{\"Mode\":\"manual\"}", etag),
              0);
    EXPECT_TRUE(response.contains("\"Mode\":\"auto\"")) << response.toStdString();
    EXPECT_EQ(adapter.lastWriteResult(), 21);
    EXPECT_EQ(adapter.lastWriteStatus(), 400);
    EXPECT_TRUE(adapter.lastWriteResponse().contains("Injected failure"));
    EXPECT_EQ(countInLog("REST rawpatch of " + kPage + " failed with result 21"), 1);

    // A PUT that succeeds at once: no wait, a GET follows and its etag is returned.
    const int retries = retryLines();
    sim.clearPackets();
    const int before = restRequests().size();
    EXPECT_EQ(adapter.executeRestCall("rawput", kPage, response, "{\"Mode\":\"scheduled\"}", etag),
              0);
    QStringList after = restRequests().mid(before);
    ASSERT_EQ(after.size(), 2);
    EXPECT_TRUE(after.at(0).startsWith("PUT"));
    EXPECT_TRUE(after.at(1).startsWith("GET"));
    EXPECT_EQ(retryLines(), retries);
    // The tag as the controller gave it, weak prefix and quotes included.
    EXPECT_TRUE(etag.startsWith("W/\"")) << etag.toStdString();

    // A DELETE that succeeds: no read-back. A GET answered 204: 20 after one attempt.
    const int beforeDelete = restRequests().size();
    EXPECT_EQ(adapter.executeRestCall("rawdelete", kPage, response, "", etag), 20);
    EXPECT_EQ(restRequests().size(), beforeDelete + 1);
    ASSERT_EQ(sim.control("rest.fault GET " + kPage + " 204 1"), "ok");
    EXPECT_EQ(adapter.executeRestCall("rawget", kPage, response, "", etag), 20);
    EXPECT_EQ(retryLines(), retries);
}

TEST(KVRAdapterRest, WriteThatIsNeverSentKeepsNoEarlierOutcome)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    ASSERT_EQ(sim.control("rest.put " + kPage + " {\"Mode\":\"auto\"}"), "ok");
    const QDir saved = g_tempDir;
    // High Security: the secured channel opens only with the account's credentials.
    CKVRAdapter adapter(QString(), false, true);
    adapter.setCredentials("zuvo", "zuvo-pass");
    QString response, etag;
    ASSERT_EQ(adapter.executeRestCall("rawpatch", kPage, response, "{\"Mode\":\"manual\"}", etag),
              0);
    ASSERT_EQ(adapter.lastWriteResult(), 0);
    g_tempDir = QDir(QStringLiteral("/opt/zuvo/missing"));
    {
        CKVRAdapter locked(QString(), false, true);
        locked.executeRestCall("rawpatch", kPage, response, "{\"Mode\":\"auto\"}", etag);
        EXPECT_EQ(locked.lastWriteResult(), 1);
        EXPECT_EQ(locked.lastWriteStatus(), 0);
        EXPECT_NE(locked.lastWriteOutcome(), 0);
    }
    g_tempDir = saved;
}

TEST(KVRAdapterRest, RetriedPostLooksForTheResourceItCreates)
{
    const QString providers = QStringLiteral("/redfish/v1/Providers/");
    struct Case {
        const char* name;
        QString body;
        QString seeded; // a member present before the POST
        int faults;     // 500 answers to the POST
        int posts;      // POSTs the stand-in sees
        int writeResult;
    };
    const Case cases[] = {
        // The collection always answers: only the missing member shows the POST did not take.
        {"one 500, member missing", "{\"Id\":\"ZUVO\",\"Resources\":[{\"href\":\"/x\"}]}", "", 1, 2,
         0},
        {"member answers after the failure", "{\"Id\":\"ZUVO\"}", "/redfish/v1/Providers/ZUVO/", 3,
         1, 0},
        {"body names no member: resent", "{\"Resources\":[{\"href\":\"/x\"}]}", "", 1, 2, 0},
        {"every attempt refused", "{\"Id\":\"ZUVO\"}", "", 3, 3, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VexaSim sim;
        START_CONTROLLER(sim, "set zark.security 4");
        if (!c.seeded.isEmpty()) {
            ASSERT_EQ(sim.control("rest.put " + c.seeded + " {\"Id\":\"ZUVO\"}"), "ok");
        }
        ASSERT_EQ(sim.control(QString("rest.fault POST %1 500 %2").arg(providers).arg(c.faults)),
                  "ok");
        // The stand-in's log goes on across the cases.
        const int from = restRequests().size();
        {
            CKVRAdapter adapter(QString(), false, true);
            adapter.setCredentials("zuvo", "zuvo-pass");
            QString response, etag;
            EXPECT_EQ(adapter.executeRestCall("rawpost", providers, response, c.body, etag), 0)
                << "the read-back of the collection";
            EXPECT_EQ(restRequests().mid(from).filter("POST /redfish/v1/Providers/").size(),
                      c.posts);
            EXPECT_EQ(adapter.lastWriteResult(), c.writeResult);
        }
        sim.stop();
    }
}

// The If-Match carries the ETag exactly as the controller gave it, weak or strong.
TEST(KVRAdapterRest, ConditionalPutOfAChangedPageIsRefusedAtOnce)
{
    for (const char* form : {"weak", "strong"}) {
        SCOPED_TRACE(form);
        VexaSim sim;
        START_CONTROLLER(sim, "set zark.security 4", QString("set rest.etag ") + form);
        // The agent's root page takes whole-page PUTs.
        ASSERT_EQ(sim.control("rest.put allow=GET,PUT,PATCH " + kPage + " {\"Mode\":\"auto\"}"),
                  "ok");
        // The adapter ends before the stand-in does.
        {
            CKVRAdapter adapter(QString(), false, true);
            adapter.setCredentials("zuvo", "zuvo-pass");
            HSharedPtr page;
            QString etag;
            ASSERT_EQ(adapter.getJsonResource(kPage, page, etag), 0);
            ASSERT_EQ(etag.startsWith("W/"), QString(form) == "weak") << etag.toStdString();
            const QString readEtag = etag;
            // The console writes the page in between.
            ASSERT_EQ(sim.control("rest.put " + kPage + " {\"Mode\":\"console\"}"), "ok");
            page->setString("Mode", "agent");
            const int retries = retryLines();
            adapter.replaceResource(*page, kPage, etag);
            EXPECT_EQ(adapter.lastWriteResult(), 17);
            EXPECT_EQ(retryLines(), retries) << "a 412 to the same ETag is not retried";
            EXPECT_TRUE(restLog()
                            .filter("PUT /redfish/v1/systems/1/wzzuvo/ 412")
                            .last()
                            .contains("If-Match"));
            QString response, scratch;
            adapter.executeRestCall("rawget", kPage, response, "", scratch);
            EXPECT_TRUE(response.contains("console")) << "the console's write is kept";

            // With the current ETag the PUT goes through.
            etag = scratch;
            EXPECT_EQ(adapter.replaceResource(*page, kPage, etag), 0);
            EXPECT_EQ(adapter.lastWriteResult(), 0);
            EXPECT_NE(etag, readEtag);
        }
        sim.stop();
    }
}

TEST(KVRAdapterRest, RetriedBlobWriteRemovesTheKeyItsFailedAttemptCreated)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    zuvotest::writeFile("/tmp/chunk.txt", "chunk data");
    CKVRAdapter adapter(QString(), false, true);
    adapter.setCredentials("zuvo", "zuvo-pass");
    // The first data write fails after its create; the store is healthy again by the retry.
    ASSERT_EQ(sim.control("set blob.status.write 1"), "ok");
    virtualClock().onSleep = [&](int) { sim.control("set blob.status.write "); };
    QString response, etag;
    EXPECT_EQ(adapter.executeRestCall("wzgooey",
                                      "--write --key K1 --namespace tmp -f /tmp/chunk.txt",
                                      response, "", etag),
              0);
    virtualClock().onSleep = nullptr;
    EXPECT_EQ(countInLog("REST call failed, wait 2 seconds before retrying 1 time"), 1);
    EXPECT_EQ(countInLog("REST call failed, wait 2 seconds before retrying 2 time"), 0);
    ASSERT_EQ(adapter.executeRestCall("wzgooey", "--read --key K1 --namespace tmp -f /tmp/back.txt",
                                      response, "", etag),
              0);
    EXPECT_EQ(zuvotest::readFile("/tmp/back.txt"), QByteArray("chunk data"));
}

TEST(KVRAdapterRest, LockedOperationsOfTwoProcessesDoNotInterleave)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 3", "set rest.auth off");
    ASSERT_EQ(sim.control("rest.fault GET /redfish/v1/a 404 3"), "ok");
    ASSERT_EQ(sim.control("rest.fault GET /redfish/v1/b 404 3"), "ok");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CKVRAdapter adapter(QString(), false, true);
        QString response, etag;
        const int rc = adapter.executeRestCall("rawget", "/redfish/v1/b", response, "", etag);
        ::_exit(rc == 72 ? 0 : 1);
    }
    {
        CKVRAdapter adapter(QString(), false, true);
        QString response, etag;
        EXPECT_EQ(adapter.executeRestCall("rawget", "/redfish/v1/a", response, "", etag), 72);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const QStringList requests = restRequests();
    EXPECT_EQ(requests.filter("GET /redfish/v1/a 404").size(), 3);
    EXPECT_EQ(requests.filter("GET /redfish/v1/b 404").size(), 3);
    EXPECT_TRUE(contiguous(requests, "GET /redfish/v1/a")) << requests.join('\n').toStdString();
    EXPECT_TRUE(contiguous(requests, "GET /redfish/v1/b")) << requests.join('\n').toStdString();
}

TEST(KVRAdapterRest, ThreadsSharingTheAdapterTakeTurns)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 3", "set rest.auth off");
    ASSERT_EQ(sim.control("rest.fault GET /redfish/v1/a 404 3"), "ok");
    ASSERT_EQ(sim.control("rest.fault GET /redfish/v1/b 404 3"), "ok");
    CKVRAdapter adapter(QString(), false, true);
    int rcB = -1;
    std::thread other([&] {
        QString response, etag;
        rcB = adapter.executeRestCall("rawget", "/redfish/v1/b", response, "", etag);
    });
    QString response, etag;
    const int rcA = adapter.executeRestCall("rawget", "/redfish/v1/a", response, "", etag);
    other.join();
    EXPECT_EQ(rcA, 72);
    EXPECT_EQ(rcB, 72);
    const QStringList requests = restRequests();
    EXPECT_TRUE(contiguous(requests, "GET /redfish/v1/a")) << requests.join('\n').toStdString();
    EXPECT_TRUE(contiguous(requests, "GET /redfish/v1/b")) << requests.join('\n').toStdString();
}

TEST(KVRAdapterQueries, FirmwareGateAndPropertyPatch)
{
    struct Case {
        int generation, major, minor;
        int rc;
    };
    for (const Case& c : {Case{4, 2, 29, 25}, Case{4, 2, 30, 0}, Case{5, 1, 0, 0}}) {
        VexaSim sim;
        START_CONTROLLER(sim, "set zark.security 4",
                         QString("set zark.generation %1").arg(c.generation),
                         QString("set zark.fw.major %1").arg(c.major),
                         QString("set zark.fw.minor %1").arg(c.minor));
        {
            CKVRAdapter adapter(QString(), false, true);
            EXPECT_EQ(adapter.checkMinimumFirmware(QString()), c.rc)
                << c.generation << " " << c.minor;
        }
        sim.stop();
    }
    CHIntent source, target;
    source.setString("Mode", "auto");
    source.setLongLong("PollingIntervalInMinutes", 15);
    CKVRAdapter adapter(QString(), false, true);
    EXPECT_TRUE(adapter.buildPropertyPatch(source, target, "Mode", 3));
    EXPECT_TRUE(adapter.buildPropertyPatch(source, target, "PollingIntervalInMinutes", 1));
    EXPECT_FALSE(adapter.buildPropertyPatch(source, target, "Mode", 7));
    bool ok = false;
    EXPECT_EQ(target.getString("Mode", ok), QStringLiteral("auto"));
    EXPECT_EQ(target.getLongLong("PollingIntervalInMinutes", ok), 15);
}
