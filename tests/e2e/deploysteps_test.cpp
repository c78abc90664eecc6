// DEPLOY and DEPLOYREBOOT through the installed program, watched while they run: the settings
// backup beside the update manager's run, and the reboot that DEPLOYREBOOT asks for.
#include "e2etestsupport.h"

#include <QDateTime>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace e2etest;
using namespace e2etest::deployworld;

namespace
{

// A staged baseline whose deploy the update manager will hold once it runs.
void prepareHeldDeploy(VexaSim& sim, const QStringList& components)
{
    ASSERT_TRUE(installAgent());
    stagedBaseline(sim, components);
    QList<QPair<QString, bool>> report;
    for (const QString& c : components)
        report << qMakePair(c, true);
    deployReport("1", report);
    zuvotest::KormTool::setState("hold", "");
}

void waitUntilHeld(AgentRun& run)
{
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(zuvotest::waitFor(
        [&] { return zuvotest::KormTool::values("hold").contains("waiting") || run.ended(); },
        std::chrono::milliseconds(120000)))
        << run.out().toStdString();
    ASSERT_FALSE(run.ended()) << run.out().toStdString();
}

} // namespace

TEST(DeploySteps, SettingsBackupExistsWhileTheUpdateManagerRunsAndNotAfter)
{
    VexaSim sim;
    START_DEPLOY_WORLD(sim);
    ASSERT_NO_FATAL_FAILURE(prepareHeldDeploy(sim, {"a.rpm", "b.rpm"}));
    AgentRun run({"-deploy"});
    ASSERT_NO_FATAL_FAILURE(waitUntilHeld(run));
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

// A command run beside a held deploy leaves the deploy its backup; when the controller then loses
// the agent's pages, they are back after the deploy, which consumed its backup.
TEST(DeploySteps, CommandBesideADeployKeepsItsBackupForTheRestore)
{
    VexaSim sim;
    START_DEPLOY_WORLD(sim);
    ASSERT_NO_FATAL_FAILURE(prepareHeldDeploy(sim, {"a.rpm"}));
    AgentRun run({"-deploy"});
    ASSERT_NO_FATAL_FAILURE(waitUntilHeld(run));
    ASSERT_TRUE(QFileInfo(kInstallingBackup).size() > 0);

    const RunResult status =
        zuvotest::run(kInstalled, {"-status"}, std::chrono::milliseconds(60000));
    EXPECT_EQ(status.exitCode, 0) << status.out.toStdString();
    EXPECT_TRUE(QFileInfo(kInstallingBackup).size() > 0) << "the deploy's backup is kept";

    ASSERT_EQ(sim.control("kvr.forget"), "ok");
    ASSERT_TRUE(page(sim, pages::kSettingsPage).isNull());
    zuvotest::KormTool::setState("release", "");
    ASSERT_TRUE(run.waitEnd(std::chrono::milliseconds(120000)));
    EXPECT_EQ(run.exitCode(), 0) << run.out().toStdString();
    EXPECT_FALSE(QFileInfo::exists(kInstallingBackup)) << "consumed by the restore";
    EXPECT_EQ(text(page(sim, pages::kRoot), "StagingDirectory"), kStaging);
    EXPECT_EQ(text(page(sim, pages::kSettingsPage), "UriBaseline"), "http://depot/sp.iso");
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
