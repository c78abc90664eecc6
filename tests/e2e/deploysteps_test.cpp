// DEPLOY and DEPLOYREBOOT through the installed program, watched while they run: the settings
// backup beside the update manager's run, and the reboot that DEPLOYREBOOT asks for.
#include "e2etestsupport.h"

#include <QDateTime>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace e2etest;
using namespace e2etest::deployworld;

TEST(DeploySteps, SettingsBackupExistsWhileTheUpdateManagerRunsAndNotAfter)
{
    VexaSim sim;
    START_DEPLOY_WORLD(sim);
    ASSERT_TRUE(installAgent());
    stagedBaseline(sim, {"a.rpm", "b.rpm"});
    deployReport("1", {{"a.rpm", true}, {"b.rpm", true}});
    zuvotest::KormTool::setState("hold", "");

    AgentRun run({"-deploy"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(zuvotest::waitFor(
        [&] { return zuvotest::KormTool::values("hold").contains("waiting") || run.ended(); },
        std::chrono::milliseconds(120000)))
        << run.out().toStdString();
    ASSERT_FALSE(run.ended()) << run.out().toStdString();
    // The update manager holds: the settings it may change are saved beside it.
    EXPECT_TRUE(QFileInfo(kInstallingBackup).size() > 0);
    EXPECT_TRUE(zuvotest::readFile(kInstallingBackup)
                    .contains("[<STAGINGDIRECTORY>]\n/opt/zuvo/tmp/stagingdirectory\n"))
        << zuvotest::readFile(kInstallingBackup).toStdString();
    EXPECT_EQ(requestStatus(sim).toStdString(), "Installing");

    zuvotest::KormTool::setState("release", "");
    ASSERT_TRUE(run.waitEnd(std::chrono::milliseconds(120000)));
    EXPECT_EQ(run.exitCode(), 0) << run.out().toStdString();
    EXPECT_TRUE(run.out().contains("Deployment successful")) << run.out().toStdString();
    EXPECT_FALSE(QFileInfo::exists(kInstallingBackup)) << "restored and removed after the run";
    EXPECT_EQ(zuvotest::KormTool::values("installed"), QStringList({"a.rpm", "b.rpm"}));
    EXPECT_EQ(requestStatus(sim).toStdString(), "InstalledPendingReboot");
}

// A deploy waiting for its reboot: DEPLOYREBOOT only reboots, and asks nothing first.
TEST(DeploySteps, DeployRebootOnlyRebootsWithoutAsking)
{
    VexaSim sim;
    START_DEPLOY_WORLD(sim);
    ASSERT_TRUE(installAgent());
    stagedBaseline(sim, {"a.rpm"});
    setMembers(sim, pages::kSettingsPage,
               QByteArray(R"({"RequestStatus":"InstalledPendingReboot"})"));
    // The deploy recorded the boot time of a host booted an hour ago: no reboot since.
    const qint64 boot = QDateTime::currentSecsSinceEpoch() - 3600;
    zuvotest::setSimState("esxcli", "boottime", QByteArray::number(boot));
    Json::Value tools;
    tools["LastBootUptime"] =
        QDateTime::fromSecsSinceEpoch(boot).toString("yyyyMMddhhmmss").toStdString();
    setMembers(sim, pages::kRoot, tools);
    const auto reboots = [] {
        return zuvotest::simCalls("esxcli").filter(QRegularExpression("^system shutdown reboot "));
    };

    // No input at all: a prompt would read no answer and abort.
    const RunResult r =
        zuvotest::run(kInstalled, {"-deployreboot"}, std::chrono::milliseconds(120000));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("proceed with reboot?[yes/no]:")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Activate aborted"));
    EXPECT_TRUE(r.out.contains("System is going to be rebooted in 10 seconds"))
        << r.out.toStdString();
    EXPECT_EQ(reboots().size(), 1) << zuvotest::simCalls("esxcli").join('\n').toStdString();
    EXPECT_EQ(requestStatus(sim).toStdString(), "Activating");
    EXPECT_EQ(deployRuns(), 0) << "nothing deployed again";
}
