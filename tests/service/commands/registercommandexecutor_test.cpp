// REGISTER over a scripted service manager and the controller stand-in: the state rule as a
// table, what is asked of the manager and the START executor for each Mode and service state,
// the 5 s wait on virtual time, the staging directory, and an unreachable controller.
#include "registercommandexecutor.h"

#include "metadata/metadatatestsupport.h"
#include "servicecommandtestsupport.h"

#include <QDir>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace metadatatest;
using namespace servicecommandtest;
using servicetest::countInLog;

TEST(RegisterCommandExecutor, StateRule)
{
    const struct {
        const char* status;
        bool selfUpdate;
        bool allowed;
    } rows[] = {
        {"", false, true},
        {"Idle", false, true},
        {"staged", false, true},
        {"InstalledPendingReboot", false, true},
        {"InstallFailed", false, true},
        {"Pending", false, true},
        {"PENDING", true, true},
        {"Staging", false, false},
        {"Activating", true, false},
        {"Installing", false, false},
        {"installing", true, true},
        {"Scheduling", false, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CRegisterCommandExecutor::isAllowedState(r.status, r.selfUpdate), r.allowed)
            << r.status << " self-update " << r.selfUpdate;
    for (const char* mode : {"auto", "AutoStage", "autodeploy", "AUTODEPLOYREBOOT"})
        EXPECT_TRUE(CRegisterCommandExecutor::isAutomaticMode(mode)) << mode;
    for (const char* mode : {"ondemand", "", "manual"})
        EXPECT_FALSE(CRegisterCommandExecutor::isAutomaticMode(mode)) << mode;
}

TEST(RegisterCommandExecutor, StartsTheServiceWhereTheModeWantsIt)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Idle"), 0);
    ASSERT_EQ(agent.facade.setBool("WZZUVO", "IsSelfUpdate", false), 0);

    const struct {
        const char* name;
        const char* mode;
        int state;
        bool skipModeCheck, installOnly;
        int startResult;
        int result;
        const char* printed;
        int queries, installs, starts;
    } rows[] = {
        {"on demand", "ondemand", NotRunning, false, false, 0, 0, "Registration successful\n", 0, 0,
         0},
        {"on demand, deploy chain", "OnDemand", NotRunning, true, true, 0, 0,
         "Service already registered\nRegistration successful\n", 1, 0, 0},
        {"stopped", "AutoDeploy", NotRunning, false, false, 0, 0,
         "Service already registered\nRegistration successful\n", 1, 0, 1},
        {"running, install only", "autostage", Running, false, true, 0, 0,
         "Service already registered\nRegistration successful\n", 1, 0, 0},
        {"start pending counts as not registered", "autostage", StartPending, false, false, 0, 0,
         "Registration successful\n", 1, 1, 1},
        {"not registered, install only", "autodeployreboot", NotRegistered, false, true, 0, 0,
         "Registration successful\n", 1, 1, 0},
        {"start failed", "AutoDeploy", StopPending, false, false, 1, 1, "Registration failed\n", 1,
         1, 1},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(agent.facade.setString("WZZUVO", "Mode", r.mode), 0);
        auto manager = QSharedPointer<ScriptedManager>::create(QList<int>{r.state});
        auto start = QSharedPointer<CountingExecutor>::create(r.startResult);
        CRegisterCommandExecutor reg(false, false, manager, start, "/opt/zuvo/bin/zuvo",
                                     &agent.facade, r.skipModeCheck, r.installOnly);
        const qint64 before = servicetest::virtualClock().elapsedMs();
        const Output out = run(reg);
        const qint64 waited = servicetest::virtualClock().elapsedMs() - before;
        EXPECT_EQ(out.result, r.result) << r.name;
        EXPECT_EQ(out.printed, r.printed) << r.name;
        EXPECT_EQ(manager->queries, r.queries) << r.name;
        EXPECT_EQ(manager->installs, r.installs) << r.name;
        EXPECT_EQ(start->runs, r.starts) << r.name;
        if (r.installs) {
            EXPECT_EQ(manager->installedPath, "/opt/zuvo/bin/zuvo") << r.name;
            EXPECT_GE(waited, 5000) << r.name;
        }
        EXPECT_LT(waited, 10000) << r.name;
    }
    EXPECT_EQ(countInLog("Vexa Accessibility = 1"), int(std::size(rows)));
}

TEST(RegisterCommandExecutor, RefusesARequestInProgressAndCreatesTheStagingDirectory)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.facade.setString("WZZUVO", "Mode", "AutoStage"), 0);
    ASSERT_EQ(agent.facade.setBool("WZZUVO", "IsSelfUpdate", false), 0);
    const QString staging = "/opt/zuvo/tmp/nested/stagingdirectory";
    ASSERT_EQ(agent.facade.setString("WZZUVO", "StagingDirectory", staging), 0);

    ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Staging"), 0);
    auto manager = QSharedPointer<ScriptedManager>::create(QList<int>{NotRunning});
    auto start = QSharedPointer<CountingExecutor>::create(0);
    CRegisterCommandExecutor refused(false, false, manager, start, "zuvo", &agent.facade, false,
                                     false);
    const Output out = run(refused);
    EXPECT_EQ(out.result, 15);
    EXPECT_EQ(out.printed, "Current deploy status is Staging. Register command is not allowed\n");
    EXPECT_EQ(manager->queries, 0);
    EXPECT_EQ(countInLog("Vexa Accessibility"), 0);
    EXPECT_FALSE(QDir(staging).exists());

    ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Staged"), 0);
    CRegisterCommandExecutor allowed(false, false, manager, start, "zuvo", &agent.facade, false,
                                     false);
    EXPECT_EQ(run(allowed).result, 0);
    EXPECT_EQ(start->runs, 1);
    EXPECT_TRUE(QDir(staging).exists());
}

TEST(RegisterCommandExecutor, WithoutTheControllerStartsWhateverTheStateSays)
{
    // No stand-in: the controller cannot be reached.
    cryptotest::startLogging();
    kvrtest::prepareAgent();
    Agent agent;
    zuvotest::writeFile(CHIntent::metadataFilePath("CZUVOSettingsData"),
                        R"({"RequestStatus":"Installing"})");
    zuvotest::writeFile(CHIntent::metadataFilePath("CZUVOData"),
                        R"({"Mode":"ondemand","StagingDirectory":"/opt/zuvo/tmp/never"})");
    auto manager = QSharedPointer<ScriptedManager>::create(QList<int>{NotRunning});
    auto start = QSharedPointer<CountingExecutor>::create(0);
    CRegisterCommandExecutor reg(false, false, manager, start, "zuvo", &agent.facade, false, false);
    const Output out = run(reg);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Service already registered\nRegistration successful\n");
    EXPECT_EQ(start->runs, 1);
    EXPECT_EQ(countInLog("Vexa Accessibility = 0"), 1);
    EXPECT_FALSE(QDir("/opt/zuvo/tmp/never").exists());
}

TEST(RegisterCommandExecutor, NullManagerIsARuntimeError)
{
    try {
        CRegisterCommandExecutor reg(false, false, CWZToolsServiceManagerSharedPtr(),
                                     CommandExecutorPtr(), "zuvo", nullptr, false, false);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Uninitialized pointer of type CWZToolsServiceManagerSharedPtr");
    }
}
