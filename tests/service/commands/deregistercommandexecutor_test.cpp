// DEREGISTER over a scripted service manager and the controller stand-in: the stop, the 60 s
// wait on virtual time, the provider's removal and the namespace reset of the command word, a
// plain run that leaves the controller alone, and the lock files of the installation
// directory (regular files only, never through a link).
#include "deregistercommandexecutor.h"

#include "globalconstants.h"
#include "metadata/metadatatestsupport.h"
#include "servicecommandtestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace metadatatest;
using namespace servicecommandtest;
using servicetest::countInLog;

namespace
{

const QString kInstallDir = QStringLiteral("/opt/zuvo");

// Counts the provider DELETEs logged since a mark. The mark is a requestCount() taken earlier, so
// traffic from the set-up is left out. The prefix ends in a slash, so a request on the bare
// collection path does not count.
int providerDeletes(int from)
{
    int n = 0;
    for (const QString& line : requestsFrom(from))
        n += line.startsWith("DELETE /redfish/v1/Providers/") ? 1 : 0;
    return n;
}

} // namespace

TEST(DeregisterCommandExecutor, PlainRunStopsWaitsAndLeavesTheControllerAlone)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    // There must be a provider before the runs start, otherwise the check for zero deletes at the
    // end would prove nothing.
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);

    // The rows show the order of the steps. A failed stop ends the run with the stop's result,
    // before the wait and the uninstall. A service that is not running or not registered still
    // goes through both. A failed uninstall hands its own code on: 3 from the manager comes back
    // as 3.
    const struct {
        const char* name;
        int state;
        int stopResult, uninstallResult;
        int result;
        const char* printed;
        bool waits;
    } rows[] = {
        {"running", Running, 0, 0, 0, "Service deregistration successful\n", true},
        {"not running", NotRunning, 0, 0, 0,
         "ZUVO is not running as a service\nService deregistration successful\n", true},
        {"stop pending", StopPending, 0, 0, 0,
         "ZUVO is not running as a service\nService deregistration successful\n", true},
        {"stop failed", Running, 1, 0, 1, "Failed to stop service. Service deregistration failed\n",
         false},
        {"uninstall failed", NotRegistered, 0, 3, 3,
         "ZUVO is not running as a service\nService deregistration failed\n", true},
    };
    // Taken once before the loop, so the delete count at the end covers the five runs together.
    const int from = requestCount();
    for (const auto& r : rows) {
        auto manager = QSharedPointer<ScriptedManager>::create(QList<int>{r.state});
        manager->stopResult = r.stopResult;
        manager->uninstallResult = r.uninstallResult;
        // Handed in only to show that it is not used here: the service manager does the stopping,
        // and the run count stays 0 in each row.
        auto stop = QSharedPointer<CountingExecutor>::create(0);
        CDeregisterCommandExecutor dereg(false, false, manager, stop, &agent.adapter, &agent.facade,
                                         false, false);
        // The virtual clock runs on from row to row, so each row measures the difference and not
        // the absolute time.
        const qint64 before = servicetest::virtualClock().elapsedMs();
        const Output out = run(dereg);
        const qint64 waited = servicetest::virtualClock().elapsedMs() - before;
        EXPECT_EQ(out.result, r.result) << r.name;
        EXPECT_EQ(out.printed, r.printed) << r.name;
        // StopPending is treated like a stopped service: it gets the "not running" line and no
        // second stop request.
        EXPECT_EQ(manager->stops, r.state == Running ? 1 : 0) << r.name;
        EXPECT_EQ(manager->uninstalls, r.waits ? 1 : 0) << r.name;
        EXPECT_EQ(stop->runs, 0) << r.name;
        if (r.waits) {
            // The window allows the 60 s wait plus less than one second for everything else: 60000
            // ms passes, 61000 ms fails.
            EXPECT_GE(waited, 60000) << r.name;
            EXPECT_LT(waited, 61000) << r.name;
        } else {
            EXPECT_LT(waited, 1000) << r.name;
        }
    }
    // The provider and its pages stay.
    EXPECT_EQ(providerDeletes(from), 0);
    EXPECT_FALSE(resource(sim, kRoot).isNull());
}

TEST(DeregisterCommandExecutor, CommandWordRemovesTheProviderEvenWhenTheStopFailed)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    // Makes sure the page is there, so that its absence after the run is the work of the command.
    ASSERT_FALSE(resource(sim, kRoot).isNull());

    auto manager = QSharedPointer<ScriptedManager>::create(QList<int>{Running});
    manager->stopResult = 1;
    // The stop executor is a null pointer here, so this path has to get through without calling
    // it. The next argument after the facade, true, is the command word; the last one, for the
    // lock files, stays off.
    CDeregisterCommandExecutor dereg(false, false, manager, CommandExecutorPtr(), &agent.adapter,
                                     &agent.facade, true, false);
    const int from = requestCount();
    const Output out = run(dereg);
    // The successful removal replaces the stop's result 1 with 0, although the stop's failure line
    // is still printed.
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Failed to stop service. Service deregistration failed\n"
                           "Successfully removed ZUVO KVR Provider\n");
    EXPECT_EQ(providerDeletes(from), 1);
    EXPECT_TRUE(resource(sim, kRoot).isNull());
    EXPECT_TRUE(resource(sim, kProvider).isNull());
    // The pages count as not loaded: the next read goes to the controller again.
    const int mark = requestCount();
    QString etag;
    // The value read is of no interest, only the traffic: a page still held in memory would answer
    // without a GET and leave the count at 0.
    agent.kvr.getString("WZZUVO", "Mode", etag);
    EXPECT_GT(countRequests(mark, "GET", kRoot), 0);

    // Nothing registered: nothing removed, the stop's result stays.
    auto again = QSharedPointer<ScriptedManager>::create(QList<int>{Running});
    again->stopResult = 1;
    CDeregisterCommandExecutor second(false, false, again, CommandExecutorPtr(), &agent.adapter,
                                      &agent.facade, true, false);
    const int before = requestCount();
    const Output out2 = run(second);
    // Same failed stop as above, but no removal succeeds this time, so the 1 is not replaced.
    EXPECT_EQ(out2.result, 1);
    EXPECT_EQ(out2.printed, "Failed to stop service. Service deregistration failed\n");
    EXPECT_EQ(providerDeletes(before), 0);
}

TEST(DeregisterCommandExecutor, LockFilesGoOnlyAsRegularFilesOfTheInstallationDirectory)
{
    // Logging has to run before the removal, because the checks below count its log lines.
    cryptotest::startLogging();
    const QDir previous = g_appDir;
    QDir().mkpath(kInstallDir + "/bin");
    QDir().mkpath(kInstallDir + "/tmp");
    // The method is given the program directory and works on its parent: /opt/zuvo/bin leads to
    // /opt/zuvo.
    g_appDir = QDir(kInstallDir + "/bin");
    // The same names go into both directories, so a removal in the wrong one would show.
    for (const char* name : {"service.lock", "ondemand.lock"}) {
        zuvotest::writeFile(kInstallDir + "/" + name, "");
        zuvotest::writeFile(kInstallDir + "/bin/" + name, "");
    }
    // The controller lock in the temp directory, and a link where the third one belongs.
    zuvotest::writeFile(kInstallDir + "/tmp/vexarest.lock", "");
    zuvotest::writeFile("/opt/zuvo/keep.txt", "target");
    // The link points to an ordinary file. A check that follows links would take it for a regular
    // lock file and remove it.
    ASSERT_TRUE(QFile::link("/opt/zuvo/keep.txt", kInstallDir + "/vexarest.lock"));

    CDeregisterCommandExecutor::removeLockFiles(g_appDir.absolutePath());
    g_appDir = previous;

    EXPECT_FALSE(QFileInfo::exists(kInstallDir + "/service.lock"));
    EXPECT_FALSE(QFileInfo::exists(kInstallDir + "/ondemand.lock"));
    // Asks about the link itself, since exists() would follow it and answer for keep.txt.
    EXPECT_TRUE(QFileInfo(kInstallDir + "/vexarest.lock").isSymLink());
    EXPECT_EQ(zuvotest::readFile("/opt/zuvo/keep.txt"), "target");
    EXPECT_TRUE(QFileInfo::exists(kInstallDir + "/bin/service.lock"));
    EXPECT_TRUE(QFileInfo::exists(kInstallDir + "/bin/ondemand.lock"));
    EXPECT_TRUE(QFileInfo::exists(kInstallDir + "/tmp/vexarest.lock"));
    EXPECT_EQ(countInLog("Deleted /opt/zuvo/service.lock"), 1);
    EXPECT_EQ(countInLog("Deleted /opt/zuvo/ondemand.lock"), 1);
    EXPECT_EQ(countInLog("Deleted /opt/zuvo/vexarest.lock"), 0);

    // The root has no parent.
    CDeregisterCommandExecutor::removeLockFiles("/");
    EXPECT_EQ(countInLog("Unable to access folder  /"), 1);
}

// Both trailing flags are needed for the lock files to go: false/true and true/false keep
// service.lock, true/true removes it.
TEST(DeregisterCommandExecutor, LockFilesOnlyWithTheCommandWord)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    const QDir previous = g_appDir;
    QDir().mkpath(kInstallDir + "/bin");
    g_appDir = QDir(kInstallDir + "/bin");
    for (const auto& options :
         {std::make_pair(false, true), std::make_pair(true, false), std::make_pair(true, true)}) {
        // Written anew in each round, so no round depends on what the one before left behind.
        zuvotest::writeFile(kInstallDir + "/service.lock", "");
        // A service that is not running skips the stop, so nothing can end the run before the lock
        // files are reached.
        auto manager = QSharedPointer<ScriptedManager>::create(QList<int>{NotRunning});
        CDeregisterCommandExecutor dereg(false, false, manager, CommandExecutorPtr(),
                                         &agent.adapter, &agent.facade, options.first,
                                         options.second);
        run(dereg);
        EXPECT_EQ(QFileInfo::exists(kInstallDir + "/service.lock"),
                  !(options.first && options.second))
            << options.first << options.second;
    }
    g_appDir = previous;
}
