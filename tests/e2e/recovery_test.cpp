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

// The pages a deploy killed mid-way left, and the agent installed as a service.
void seedKilledDeploy(VexaSim& sim)
{
    pages::Pages seeded;
    seeded.tools = R"({"Mode":"OnDemand","PollingIntervalInMinutes":60,"IsSelfUpdate":false})";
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
        EXPECT_EQ(countInServiceLog("KORM is running; no recovery needed"), steps) << program;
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
