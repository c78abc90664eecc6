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
    ASSERT_TRUE(installAgent(toolTrust()));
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

    // The host's list shows the deploy beside the command.
    zuvotest::setSimState("ps", "processes", "1 /sbin/init\n4242 /opt/zuvo/bin/zuvo -deploy\n");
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
    ASSERT_TRUE(installAgent(toolTrust()));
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

// A command's preparation keeps a deploy's backup only while that deploy may still be running:
// an update manager (its service or the program a deploy runs) or another on-demand agent is
// alive. The stored request state does not count: a killed deploy leaves "Installing" for good.
TEST(DeploySteps, ACommandKeepsADeploysBackupOnlyWhileAnUpdateManagerOrAnotherRunIsAlive)
{
    VexaSim sim;
    START_DEPLOY_WORLD(sim);
    ASSERT_TRUE(installAgent());
    const struct {
        const char* name;
        const char* process; // null: a plain "ps" fails
        const char* state;
        bool kept;
    } rows[] = {
        {"update manager service", "4242 /opt/zuvo/tmp/x64/korm_service_x64 -d", "Installing",
         true},
        {"update manager program", "4242 /opt/zuvo/tmp/stagingdirectory/x64/korm_bin_x64 -x",
         "Installing", true},
        {"old-layout program", "4242 /opt/zuvo/tmp/stagingdirectory/x64/wzkorm_bin_x64 -x",
         "InstalledPendingReboot", true},
        {"another on-demand agent", "4242 /opt/zuvo/bin/zuvo -deploy", "Installing", true},
        // The list of on-demand runs reads, the whole list does not: an update manager may run.
        {"a process list that cannot be read", nullptr, "Installing", true},
        {"none, request installing", "", "Installing", false},
        {"none, request installed", "", "InstalledPendingReboot", false},
    };
    const QByteArray backup = "[<STAGINGDIRECTORY>]\n/opt/zuvo/tmp/stagingdirectory\n";
    for (const auto& row : rows) {
        zuvotest::writeFile(kInstallingBackup, backup);
        zuvotest::setSimState("ps", "mode", row.process ? "" : "plainfail");
        zuvotest::setSimState("ps", "processes",
                              QByteArray("1 /sbin/init\n") + (row.process ? row.process : "") +
                                  "\n");
        setMembers(sim, pages::kSettingsPage,
                   QByteArray(R"({"RequestStatus":")") + row.state + "\"}");
        const RunResult status =
            zuvotest::run(kInstalled, {"-status"}, std::chrono::milliseconds(60000));
        EXPECT_EQ(status.exitCode, 0) << row.name << ":\n" << status.out.toStdString();
        if (row.kept) {
            EXPECT_EQ(zuvotest::readFile(kInstallingBackup), backup) << row.name;
        } else {
            EXPECT_FALSE(QFileInfo::exists(kInstallingBackup)) << row.name;
        }
    }
}

// After a deploy the request's progress ids are gone from the page and the local copy alike:
// a later command that publishes the local copy (DEPLOYFINISH's provider registration, or any
// command after the controller lost the pages) does not tell the finished request's last
// progress id again.
TEST(DeploySteps, AFinishedDeploysProgressIdDoesNotComeBack)
{
    VexaSim sim;
    START_DEPLOY_WORLD(sim);
    ASSERT_TRUE(installAgent(toolTrust()));
    stagedBaseline(sim, {"a.rpm"});
    deployReport("1", {{"a.rpm", true}});
    const RunResult deploy =
        zuvotest::run(kInstalled, {"-deploy"}, std::chrono::milliseconds(200000));
    ASSERT_EQ(deploy.exitCode, 0) << deploy.out.toStdString();
    ASSERT_EQ(requestStatus(sim).toStdString(), "InstalledPendingReboot");

    // The ids a list names.
    const auto ids = [](const Json::Value& list) {
        std::string out;
        for (const Json::Value& entry : list)
            out += entry["MessageID"].asString();
        return out;
    };
    const auto localIds = [&] {
        return ids(pages::parse(
            zuvotest::readFile(kVitalDir + "/CZUVOSettingsData.json"))["AdditionalMessageIDs"]);
    };
    EXPECT_EQ(localIds(), "") << "cleared with the page's";
    for (const char* step : {"-deployfinish", "kvr.forget", "-status"}) {
        SCOPED_TRACE(step);
        if (step[0] == '-') {
            zuvotest::run(kInstalled, {step}, std::chrono::milliseconds(120000));
        } else {
            ASSERT_EQ(sim.control(step), "ok");
        }
        EXPECT_EQ(ids(page(sim, pages::kSettingsPage)["AdditionalMessageIDs"]), "");
        EXPECT_EQ(localIds(), "");
    }
}
