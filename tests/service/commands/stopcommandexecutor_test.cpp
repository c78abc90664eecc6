// START and STOP over a scripted service manager and the controller stand-in: what the
// operator reads, the results, the state the controller is left with, the stop wait on virtual
// time, and the refusal of both words on the restricted hypervisor version.
#include "stopcommandexecutor.h"

#include "command.h"
#include "globalconstants.h"
#include "metadata/metadatatestsupport.h"
#include "startcommandexecutor.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace metadatatest;
using servicetest::countInLog;

namespace
{

// Answers the scripted states in turn, the last one from then on.
class ScriptedManager : public CWZToolsServiceManager
{
public:
    explicit ScriptedManager(QList<int> states) : m_states(states) {}
    int isServiceRequestPending() override
    {
        ++queries;
        return m_states.size() > 1 ? m_states.takeFirst() : m_states.first();
    }
    int startService() override { return ++starts, startResult; }
    int stopService() override { return ++stops, 0; }
    int reserved1() override { return 0; }
    int reserved2() override { return 0; }
    bool isNewerLinuxDistribution() override { return false; }

    int queries = 0;
    int starts = 0;
    int stops = 0;
    int startResult = 0;

private:
    QList<int> m_states;
};

struct Output {
    int result;
    std::string printed;
};

Output run(CCommandExecutor& executor)
{
    ::testing::internal::CaptureStdout();
    const int result = executor.execute();
    return {result, ::testing::internal::GetCapturedStdout()};
}

enum : int {
    Running = CWZToolsServiceManager::ServiceRunning,
    NotRunning = CWZToolsServiceManager::ServiceNotRunning,
    NotRegistered = CWZToolsServiceManager::ServiceNotRegistered,
    StartPending = CWZToolsServiceManager::ServiceStartPending,
    StopPending = CWZToolsServiceManager::ServiceStopPending,
};

} // namespace

TEST(StopCommandExecutor, StopsAndRecordsTheServiceState)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.facade.setString("WZZUVO", "Mode", "AutoDeploy"), 0);
    ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Idle"), 0);

    const struct {
        const char* name;
        QList<int> states;
        const char* mode;
        int result;
        const char* printed;
        const char* serviceState; // "" unchanged
    } rows[] = {
        {"running",
         {Running, NotRunning},
         "AutoDeploy",
         0,
         "ZUVO Service accepted the stop request successfully\n"
         "ZUVO Service is running; stopping it\nZUVO Service stopped successfully\n",
         "Stopped"},
        {"not running, on demand",
         {NotRunning},
         "onDemand",
         0,
         "ZUVO Service accepted the stop request successfully\nZUVO is not running as a service\n",
         "Disabled"},
        {"still running",
         {Running, Running},
         "AutoDeploy",
         1,
         "ZUVO Service accepted the stop request successfully\n"
         "ZUVO Service is running; stopping it\nZUVO Service could not be stopped\n",
         ""},
        {"not registered",
         {NotRegistered},
         "AutoStage",
         1,
         "ZUVO Service accepted the stop request successfully\n",
         ""},
        {"pending, on demand",
         {StopPending},
         "onDemand",
         1,
         "ZUVO Service accepted the stop request successfully\n"
         "This operation is not allowed as the mode is onDemand\n",
         ""},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(agent.facade.setString("WZZUVO", "Mode", r.mode), 0);
        ASSERT_EQ(agent.facade.setString("WZZUVO", "ServiceState", "Running"), 0);
        auto manager = QSharedPointer<ScriptedManager>::create(r.states);
        CStopCommandExecutor stop(false, false, manager, &agent.adapter, &agent.facade);
        const Output out = run(stop);
        EXPECT_EQ(out.result, r.result) << r.name;
        EXPECT_EQ(out.printed, r.printed) << r.name;
        const QString expected = *r.serviceState ? r.serviceState : "Running";
        EXPECT_EQ(resource(sim, kRoot)["ServiceState"].asString(), expected.toStdString())
            << r.name;
    }
    EXPECT_EQ(countInLog("Failed to get details of ZUVO Service; ZUVO may not be registered as a "
                         "service"),
              1);
}

TEST(StopCommandExecutor, PendingStopIsPolledForFiveMinutes)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.facade.setString("WZZUVO", "Mode", "AutoDeploy"), 0);
    ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Idle"), 0);

    auto manager = QSharedPointer<ScriptedManager>::create(QList<int>{Running, StopPending});
    CStopCommandExecutor stop(false, false, manager, &agent.adapter, &agent.facade);
    const qint64 before = servicetest::virtualClock().elapsedMs();
    const Output out = run(stop);
    const qint64 waited = servicetest::virtualClock().elapsedMs() - before;
    EXPECT_EQ(out.result, 0);
    EXPECT_NE(out.printed.find("Waiting for ZUVO Service to stop\nZUVO Service is performing an "
                               "operation, Check the service status after the operation is "
                               "completed\n"),
              std::string::npos)
        << out.printed;
    // The first state, one after the 20 s wait, then 30 polls 10 s apart.
    EXPECT_EQ(manager->queries, 32);
    EXPECT_EQ(manager->stops, 1);
    EXPECT_GE(waited, 320000);
    EXPECT_LT(waited, 330000);
    EXPECT_EQ(resource(sim, kRoot)["ServiceState"].asString(), "Stopped");

    // Stopped during the polls.
    auto later = QSharedPointer<ScriptedManager>::create(
        QList<int>{Running, StopPending, StopPending, NotRunning});
    CStopCommandExecutor again(false, false, later, &agent.adapter, &agent.facade);
    const Output second = run(again);
    EXPECT_EQ(second.result, 0);
    EXPECT_NE(second.printed.find("Waiting for ZUVO Service to stop\nZUVO Service stopped "
                                  "successfully\n"),
              std::string::npos)
        << second.printed;
    EXPECT_EQ(later->queries, 4);
}

TEST(StartCommandExecutor, StartsUnlessInProgressOrOnDemand)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.facade.setBool("WZZUVO", "IsSelfUpdate", false), 0);

    const struct {
        const char* name;
        QList<int> states;
        const char* mode;
        const char* requestStatus;
        bool override;
        int startResult;
        int result;
        const char* printed;
        int starts;
    } rows[] = {
        {"started",
         {NotRunning, Running},
         "AutoDeploy",
         "Idle",
         false,
         0,
         0,
         "ZUVO Service started successfully\n",
         1},
        {"accepted",
         {NotRunning, StartPending},
         "autostage",
         "Activating",
         false,
         0,
         0,
         "ZUVO Service accepted the start request successfully Check the service status after "
         "some time\n",
         1},
        {"did not start",
         {NotRunning},
         "AutoDeploy",
         "Idle",
         false,
         0,
         1,
         "Failed to start ZUVO Service\n",
         1},
        {"start not issued",
         {NotRunning},
         "AutoDeploy",
         "Idle",
         false,
         1,
         1,
         "Failed to start ZUVO Service\n",
         1},
        {"already running",
         {Running},
         "AutoDeploy",
         "Pending",
         false,
         0,
         0,
         "ZUVO Service is already running\n",
         0},
        {"not registered",
         {NotRegistered},
         "AutoDeploy",
         "Idle",
         false,
         0,
         1,
         "Failed to get details of ZUVO Service; ZUVO may not be registered as a service\n",
         0},
        {"pending of this chain", {StopPending}, "AutoDeploy", "Idle", false, 0, 1, "", 0},
        {"on demand",
         {NotRunning},
         "onDemand",
         "Idle",
         false,
         0,
         1,
         "This operation is not allowed as the mode is onDemand\n",
         0},
        {"staging",
         {NotRunning},
         "AutoDeploy",
         "Staging",
         false,
         0,
         1,
         "Current deploy status is Staging. start command is not allowed\n",
         0},
        {"staging, override",
         {Running},
         "AutoDeploy",
         "staging",
         true,
         0,
         0,
         "ZUVO Service is already running\n",
         0},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(agent.facade.setString("WZZUVO", "Mode", r.mode), 0);
        ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", r.requestStatus), 0);
        auto manager = QSharedPointer<ScriptedManager>::create(r.states);
        manager->startResult = r.startResult;
        CStartCommandExecutor start(false, false, manager, &agent.facade, &agent.adapter,
                                    r.override);
        const Output out = run(start);
        EXPECT_EQ(out.result, r.result) << r.name;
        EXPECT_EQ(out.printed, r.printed) << r.name;
        EXPECT_EQ(manager->starts, r.starts) << r.name;
    }
}

TEST(StartCommandExecutor, InProgressStatesAndMissingManager)
{
    for (const char* s : {"Staging", "installing", "Downloading"})
        EXPECT_TRUE(CStartCommandExecutor::isInProgressState(s)) << s;
    for (const char* s : {"Pending", "ACTIVATING", "Idle", "Staged", "InstallFailed", ""})
        EXPECT_FALSE(CStartCommandExecutor::isInProgressState(s)) << s;

    const CWZToolsServiceManagerSharedPtr none;
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0)
                CStartCommandExecutor(false, false, none, nullptr, nullptr, false);
            else
                CStopCommandExecutor(false, false, none, nullptr, nullptr);
            ADD_FAILURE() << which << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Uninitialized pointer of type CWZToolsServiceManagerSharedPtr");
        }
    }
}

TEST(StartCommandExecutor, ServiceControlWordsRefusedOnTheRestrictedVersion)
{
    cryptotest::startLogging();
    g_isEsxi700 = true;
    const struct {
        int index;
        const char* word;
        bool valid;
    } rows[] = {
        {CCommand::Start, "START", false},
        {CCommand::Stop, "STOP", false},
        {CCommand::Version, "VERSION", true},
        {CCommand::Help, "HELP", true},
    };
    for (const auto& r : rows) {
        CCommand command(r.index, r.word, QString(), nullptr);
        EXPECT_EQ(command.validateParameters(), r.valid) << r.word;
    }
    g_isEsxi700 = false;
    CCommand start(CCommand::Start, "START", QString(), nullptr);
    EXPECT_TRUE(start.validateParameters());
}
