// A deploy killed mid-way left its request "Installing": the service started afterwards repairs
// it at its first automode step, unless an on-demand run of the agent is alive then, and the
// deploy's gate no longer sees a request in progress.
#include "e2etestsupport.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace e2etest;

namespace
{

using std::chrono::milliseconds;

// The first step registers the agent and pulls every page.
constexpr milliseconds kFirstStepLimit(90000);
const QString kFirstStepDone = QStringLiteral("PollingIntervalInMinutes=60 minutes");

QString settingsMember(VexaSim& sim, const char* name)
{
    return pageObject(sim, pages::kSettingsPage).value(name).toString();
}

int countInServiceLog(const QString& text)
{
    return agentLog("zuvoservice").count(cryptotest::squeezed(text));
}

// Waits for the first step's end a given number of times in the log, then stops the service
// in order.
void stopAfterFirstStep(host::Service& service, int steps)
{
    EXPECT_TRUE(zuvotest::waitFor([&] { return countInServiceLog(kFirstStepDone) >= steps; },
                                  kFirstStepLimit));
    service.terminate();
    ASSERT_TRUE(service.waitForEnd(120000));
    EXPECT_EQ(service.exitCode(), 0);
}

// The pages a deploy killed mid-way left, and the agent installed as a service (its Mode an
// automatic one: in "ondemand" the next deploy repairs the request itself).
void seedKilledDeploy(VexaSim& sim, int intervalMinutes = 60)
{
    pages::Pages seeded;
    seeded.tools = QString(R"({"Mode":"AutoStage","PollingIntervalInMinutes":%1,
        "IsSelfUpdate":false})")
                       .arg(intervalMinutes)
                       .toUtf8();
    seeded.settings = R"({"RequestStatus":"Installing","MessageID":"Success",
        "EnableVexaQueuedUpdates":false,"UriBaseline":"http://depot/sp.iso"})";
    pages::seedPages(sim, seeded);
    host::installAgent();
}

RunResult deploy()
{
    return zuvotest::run(host::kProgram, {"-deploy"}, milliseconds(200000));
}

} // namespace

TEST(RecoveryE2E, ServiceRepairsAKilledDeployAtItsFirstStepWhenNoOnDemandRunIsAlive)
{
    VexaSim sim;
    START_E2E(sim);
    seedKilledDeploy(sim);
    host::ServiceReaper reaper;

    // What every later deploy met before.
    RunResult refused = deploy();
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.contains("Current deploy status is Installing. Deployment not allowed"))
        << refused.out.toStdString();

    // An on-demand run is alive, its command word written with "-" or "/": it may still be
    // working on the request.
    int steps = 0;
    for (const char* run :
         {"4242 /opt/zuvo/bin/zuvo -deploy\n", "4243 /opt/zuvo/bin/zuvo /deploy\n"}) {
        zuvotest::setSimState("ps", "processes", QByteArray("1 /sbin/init\n") + run);
        {
            host::Service service;
            ASSERT_TRUE(service.start());
            stopAfterFirstStep(service, ++steps);
        }
        EXPECT_EQ(countInServiceLog("An onDemand ZUVO process is running; recovery of an "
                                    "interrupted request waits"),
                  steps)
            << run;
        EXPECT_EQ(settingsMember(sim, "RequestStatus"), "Installing") << run;
        EXPECT_EQ(settingsMember(sim, "MessageID"), "Success") << run;
    }

    // It is gone (killed): the next service's first step repairs the request.
    zuvotest::setSimState("ps", "processes", "1 /sbin/init\n");
    {
        host::Service service;
        ASSERT_TRUE(service.start());
        stopAfterFirstStep(service, ++steps);
    }
    EXPECT_EQ(settingsMember(sim, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(settingsMember(sim, "MessageID"), "RecoveryDeployFailed");
    EXPECT_EQ(countInServiceLog("Successfully recovered from installing; state set to "
                                "InstallFailed"),
              1);

    // The deploy's gate now answers with the recorded failure, not a request in progress.
    RunResult after = deploy();
    EXPECT_FALSE(after.out.contains("Current deploy status is Installing"))
        << after.out.toStdString();
    EXPECT_TRUE(
        after.out.contains("Current deploy status is InstallFailed. Deployment not allowed"))
        << after.out.toStdString();
    EXPECT_EQ(settingsMember(sim, "RequestStatus"), "InstallFailed");
}

// No on-demand agent is alive, but the update manager that the killed deploy started still is:
// it may be installing, so the request is not failed under it. A process list that hangs holds
// the step only for the listing's short limit, and the log says why the repair waits.
TEST(RecoveryE2E, ServiceLeavesTheRequestToALiveUpdateManagerAndToAListItCannotRead)
{
    VexaSim sim;
    START_E2E(sim);
    seedKilledDeploy(sim);
    host::ServiceReaper reaper;
    // The pages as an on-demand run leaves them.
    EXPECT_EQ(deploy().exitCode, 1);

    int steps = 0;
    for (const char* program : {"4242 /opt/zuvo/tmp/stagingdirectory/x64/korm_bin_x64 -x\n",
                                "4243 /opt/zuvo/tmp/stagingdirectory/x64/wzkorm_bin_x64 -x\n"}) {
        zuvotest::setSimState("ps", "processes", QByteArray("1 /sbin/init\n") + program);
        {
            host::Service service;
            ASSERT_TRUE(service.start());
            stopAfterFirstStep(service, ++steps);
        }
        EXPECT_EQ(countInServiceLog("KORM is running; recovery waits"), steps) << program;
        EXPECT_EQ(settingsMember(sim, "RequestStatus"), "Installing") << program;
        EXPECT_EQ(settingsMember(sim, "MessageID"), "Success") << program;
    }

    // "ps -fC" hangs: the step gives the listing a few seconds, not the general 30.
    zuvotest::setSimState("ps", "processes", "1 /sbin/init\n");
    zuvotest::setSimState("ps", "mode", "hang");
    {
        host::Service service;
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(service.start());
        EXPECT_TRUE(zuvotest::waitFor([&] { return countInServiceLog(kFirstStepDone) > steps; },
                                      kFirstStepLimit));
        EXPECT_LT(timer.elapsed(), 25000);
        stopAfterFirstStep(service, ++steps);
    }
    EXPECT_EQ(countInServiceLog("The process list could not be read; recovery of an interrupted "
                                "request waits"),
              1);
    EXPECT_EQ(countInServiceLog("An onDemand ZUVO process is running; recovery of an "
                                "interrupted request waits"),
              0);
    EXPECT_EQ(settingsMember(sim, "RequestStatus"), "Installing");
}

// A request the first step left to a live update manager, or to a process list it could not
// read, is looked at again at the service's later steps: once nothing says the update manager
// lives, the same service decides it, without a restart.
class LaterStep : public ::testing::TestWithParam<const char*>
{
};

TEST_P(LaterStep, DecidesARequestTheFirstStepLeftWaiting)
{
    const bool unreadable = QString(GetParam()) == "UnreadableList";
    VexaSim sim;
    START_E2E(sim);
    seedKilledDeploy(sim, 2);
    host::ServiceReaper reaper;
    if (unreadable)
        zuvotest::setSimState("ps", "mode", "plainfail");
    else
        zuvotest::setSimState("ps", "processes",
                              "1 /sbin/init\n4242 /opt/zuvo/tmp/stagingdirectory/x64/korm_bin_x64 "
                              "-x\n");
    const QString waits = unreadable ? "The process list could not be read; recovery waits"
                                     : "KORM is running; recovery waits";
    host::Service service;
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(zuvotest::waitFor([&] { return countInServiceLog(waits) >= 1; }, kFirstStepLimit));
    EXPECT_EQ(settingsMember(sim, "RequestStatus"), "Installing");
    EXPECT_EQ(countInServiceLog("KORM is running; no recovery needed"), 0);

    // Gone from the list, or the list readable again: the next step decides.
    zuvotest::setSimState("ps", "mode", "");
    zuvotest::setSimState("ps", "processes", "1 /sbin/init\n");
    EXPECT_TRUE(
        zuvotest::waitFor([&] { return settingsMember(sim, "RequestStatus") == "InstallFailed"; },
                          milliseconds(200000)));
    EXPECT_EQ(settingsMember(sim, "MessageID"), "RecoveryDeployFailed");
    EXPECT_TRUE(service.running()) << "decided by the same service";
    EXPECT_TRUE(zuvotest::waitFor(
        [] {
            return countInServiceLog("Successfully recovered from installing; state set to "
                                     "InstallFailed") == 1;
        },
        milliseconds(10000)));
    service.terminate();
    ASSERT_TRUE(service.waitForEnd(120000));
}

INSTANTIATE_TEST_SUITE_P(RecoveryE2E, LaterStep,
                         ::testing::Values("ListedUpdateManager", "UnreadableList"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// A service killed (SIGKILL, a host stop that gave up) while a queued firmware item's package
// runs: the package runs on in its own group. The service started again leaves the item
// "InProgress" to it and starts nothing beside it: no item behind it is read, no final message
// id written, no reset asked (for an administrator whose reboot option is "Always"). Once the
// package is gone, a later step fails the item and stops there.
TEST(RecoveryE2E, RestartedServiceLeavesAQueuedItemToItsLivePackage)
{
    using namespace deployworld;
    VexaSim sim;
    START_E2E(sim);
    pages::Pages seeded;
    seeded.tools = R"({"Mode":"AutoDeploy","PollingIntervalInMinutes":2,"IsSelfUpdate":false,
        "OperationRequestor":"OS Administrator"})";
    seeded.settings = R"({"RequestStatus":"Idle","EnableVexaQueuedUpdates":true,
        "RebootOptions":{"Action":"Always","DelaySeconds":60,"RebootMessage":"r"}})";
    pages::seedPages(sim, seeded);
    host::installAgent();
    host::ServiceReaper reaper;
    zuvotest::setSimState("vorodu", "version", "7.0.3");
    zuvotest::setSimState("package", "fw1.vmexe64.hang", "");
    const QString first = queuePackageItem(sim, "fw1.vmexe64", "fw1_2.0.zip");
    const QString second = queuePackageItem(sim, "fw2.vmexe64", "fw2_2.0.zip");
    const auto state = [&](const QString& link) {
        return QString::fromStdString(page(sim, link)["State"].asString());
    };

    QList<pid_t> package;
    {
        host::Service service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(zuvotest::waitFor(
            [&] { return !(package = packageProcesses("fw1.vmexe64")).isEmpty(); },
            kFirstStepLimit));
        // The service's own stop does not end a running install; the host then kills it.
        service.terminate();
        EXPECT_FALSE(service.waitForEnd(3000));
        EXPECT_TRUE(anyAlive(package));
        ::kill(pid_t(service.pid()), SIGKILL);
        ASSERT_TRUE(service.waitForEnd(10000));
    }
    ASSERT_TRUE(anyAlive(package)) << "the package runs on in its own group";
    EXPECT_EQ(state(first), "InProgress");

    const int logFrom = agentLog("zuvoservice").size();
    host::Service service;
    ASSERT_TRUE(service.start());
    const QString held = "Component fw1_2.0.zip is still being installed by an earlier run; try "
                         "again later";
    ASSERT_TRUE(zuvotest::waitFor(
        [&] { return agentLog("zuvoservice").mid(logFrom).contains(cryptotest::squeezed(held)); },
        kFirstStepLimit));
    EXPECT_EQ(state(first), "InProgress");
    EXPECT_EQ(state(second), "Pending");
    EXPECT_EQ(packageRuns(), 1) << "nothing runs beside it";
    EXPECT_EQ(settingsMember(sim, "MessageID"), "VexaQueuedUpdateInProgress");
    EXPECT_TRUE(anyAlive(package));

    // The package ends; the next step fails its item and stops there.
    ::kill(-package.first(), SIGKILL);
    ASSERT_TRUE(zuvotest::waitFor([&] { return !anyAlive(package); }, milliseconds(10000)));
    EXPECT_TRUE(
        zuvotest::waitFor([&] { return state(first) == "Exception"; }, milliseconds(200000)));
    EXPECT_EQ(page(sim, first)["Result"]["MessageId"].asString(), "UpdateFailed");
    EXPECT_EQ(state(second), "Pending");
    EXPECT_EQ(packageRuns(), 1);
    EXPECT_TRUE(zuvotest::waitFor(
        [&] { return settingsMember(sim, "MessageID") == "VexaQueuedUpdateCompleted"; },
        milliseconds(20000)));
    for (const QString& call : zuvotest::simCalls("esxcli"))
        EXPECT_FALSE(call.startsWith("system shutdown reboot")) << call.toStdString();
    service.terminate();
    ASSERT_TRUE(service.waitForEnd(120000));
}
