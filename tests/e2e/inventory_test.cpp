// The system inventory as the commands write it, through the installed program against the
// stand-ins: what the controller did not take (a command's results, or STAGE's opening clear of
// an earlier run's) stays in the local copy, is told to the operator once, and reaches the page
// at the next command's pull, also after the controller lost the pages.
#include "e2etestsupport.h"

#include <QDateTime>
#include <QDir>
#include <gtest/gtest.h>

using namespace e2etest;
using namespace e2etest::deployworld;

namespace
{

const QString kInventoryPut = QStringLiteral("PUT ") + pages::kInventoryPage;
const QByteArray kNotPublished = "The inventory results could not be published to the controller "
                                 "yet; they will be sent at the next synchronisation";

// A stage that runs to its end, one whose update manager fails its signature check after the
// opening clear, a deploy, a verification after the reboot, or the finish of a deploy whose
// update manager outlived the process that started it, or a self-update's import of the
// settings and inventory it exported.
enum class Command { Stage, StageFails, Deploy, Verify, DeployFinish, ImportConfig };

struct Row {
    const char* name;
    Command command;
    bool refused;   // every inventory write of the command is refused
    bool pagesLost; // the controller then loses the pages before the next command
};

// A member only this command's run writes into the inventory (or clears).
const char* ownMember(Command command)
{
    switch (command) {
    case Command::Deploy:
    case Command::DeployFinish:
        return "DeployEndTime";
    case Command::Verify:
        return "NodeStatus";
    default:
        return "StageStartTime";
    }
}

const QString kImportFile = QStringLiteral("/opt/zuvo/tmp/import.dat");

QStringList arguments(Command command)
{
    switch (command) {
    case Command::Deploy:
        return {"-deploy"};
    case Command::Verify:
        return {"-verify"};
    case Command::DeployFinish:
        return {"-deployfinish"};
    case Command::ImportConfig:
        return {"-importconfig", kImportFile};
    default:
        return {"-stage"};
    }
}

// The writes a run may make that are told apart (a deploy's verification is one of its own).
int writesAtMost(Command command)
{
    return command == Command::Deploy || command == Command::DeployFinish ? 2 : 1;
}

// What an earlier run left in that member on the page.
const QString kEarlier = QStringLiteral("20250101000000");

// The line the command ends with.
const char* outcome(Command command)
{
    switch (command) {
    case Command::Stage:
        return "Staged 1 components";
    case Command::StageFails:
        return "Signature verification of KORM files failed; Staging Failed";
    case Command::DeployFinish:
        return "Deployment successful";
    case Command::ImportConfig:
        return "Configuration settings imported successfully";
    case Command::Deploy:
    case Command::Verify:
        break;
    }
    return "Verification successful";
}

// The world for the command: a Pending request over a signed image whose one component
// applies; a staged baseline the update manager deploys without a reboot and then verifies as
// up to date; one deployed and waiting for its reboot on a host booted since; or one being
// deployed whose update manager has ended, leaving a report that asks for a reboot.
void arrange(VexaSim& sim, Command command)
{
    Json::Value earlier;
    if (command == Command::Deploy) {
        ASSERT_TRUE(installAgent(toolTrust()));
        stagedBaseline(sim, {"a.rpm"});
        deployReport("0", {{"a.rpm", true}});
        analysisUpToDate();
    } else if (command == Command::Verify) {
        ASSERT_TRUE(installAgent(toolTrust()));
        stagedBaseline(sim, {"a.rpm"});
        analysisUpToDate();
        rebootedAfterTheDeploy(sim);
        // As the deploy left it: the component waits for the reboot.
        setMembers(sim, pages::kInventoryPage,
                   QByteArray(R"({"ComponentInventory":[{"ComponentFileName":"a.rpm",
                       "ComponentName":"a.rpm","DeploymentResult":"SuccessRebootRequired"}]})"));
    } else if (command == Command::DeployFinish) {
        ASSERT_TRUE(installAgent(toolTrust()));
        stagedBaseline(sim, {"a.rpm"});
        // Started a minute ago: the report below is this deploy's.
        earlier["DeployStartTime"] =
            QDateTime::currentDateTime().addSecs(-60).toString("yyyyMMddhhmmss").toStdString();
        zuvotest::writeFile("/var/log/korm/localhost/KORM_InstallDetails.xml",
                            "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess>"
                            "<HasOmittedComponents>false</HasOmittedComponents><ComponentCount>0"
                            "</ComponentCount><NodeReturnCode>1</NodeReturnCode>"
                            "<ComponentResults></ComponentResults></InstallDetails>");
        // A process id no process holds: the update manager has ended.
        // The finish reads the local copies before any page.
        seedPageAndCopy(sim, pages::kRoot, "CZUVOData",
                        {{"Mode", "ondemand"}, {"WZKORMPID", 4194000}, {"Verify", "noAutoVerify"}});
        seedPageAndCopy(sim, pages::kSettingsPage, "CZUVOSettingsData",
                        {{"RequestStatus", "Installing"}});
        QDir().mkpath("/usr/local/zuvo");
        zuvotest::writeFile("/usr/local/zuvo/zuvo_recovery.dat", "");
    } else if (command == Command::ImportConfig) {
        ASSERT_TRUE(installAgent());
        setMembers(sim, pages::kRoot, QByteArray(R"({"IsSelfUpdate":true})"));
        QDir().mkpath(kStaging);
        zuvotest::writeFile(kStaging + "/ExportedSystemInventoryData.json",
                            R"({"StageStartTime":"20261201000000"})");
        QDir().mkpath("/opt/zuvo/tmp");
        zuvotest::writeFile(kImportFile, "[<SAVELOGS>]\nfalse\n");
    } else {
        QByteArray spki;
        const QString key = makeKey(spki);
        ASSERT_TRUE(installAgent({{"NEWVEXA5.pem", spki}}));
        ASSERT_TRUE(signedImage(key, {"a.scexe"}, command == Command::StageFails));
        analysisReport({"a.scexe"});
        setMembers(sim, pages::kSettingsPage, QByteArray(R"({"RequestStatus":"Pending"})"));
    }
    earlier[ownMember(command)] = kEarlier.toStdString();
    setMembers(sim, pages::kInventoryPage, earlier);
}

QJsonObject localInventory()
{
    return localCopy("CSystemInventory");
}

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class InventoryOfACommand : public ::testing::TestWithParam<Row>
{
};

} // namespace

TEST_P(InventoryOfACommand, ReachesThePageNowOrAtTheNextPull)
{
    const Row& row = GetParam();
    VexaSim sim;
    START_DEPLOY_WORLD(sim);
    ASSERT_NO_FATAL_FAILURE(arrange(sim, row.command));
    if (row.refused) {
        ASSERT_EQ(sim.control("rest.fault PUT " + pages::kInventoryPage + " 500 60"), "ok");
    }

    const RunResult r =
        zuvotest::run(kInstalled, arguments(row.command), std::chrono::milliseconds(240000));
    const bool fails = row.command == Command::StageFails;
    EXPECT_EQ(r.exitCode, fails ? 1 : 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(outcome(row.command))) << r.out.toStdString();
    // Told once by each command that wrote.
    const int told = r.out.count(kNotPublished);
    EXPECT_EQ(told > 0, row.refused) << r.out.toStdString();
    EXPECT_LE(told, writesAtMost(row.command)) << r.out.toStdString();
    const char* member = ownMember(row.command);
    const QString written = localInventory().value(member).toString();
    EXPECT_EQ(written.isEmpty(), fails) << member << " " << written.toStdString();
    EXPECT_NE(written, kEarlier);
    EXPECT_EQ(localInventory().value("isWriteSynced").toBool(), !row.refused);
    EXPECT_EQ(text(page(sim, pages::kInventoryPage), member), row.refused ? kEarlier : written);

    ASSERT_EQ(sim.control("rest.fault clear"), "ok");
    if (row.pagesLost) {
        ASSERT_EQ(sim.control("kvr.forget"), "ok");
    }
    const RunResult status = runAgent({"-status"});
    EXPECT_EQ(status.exitCode, 0) << status.out.toStdString();
    EXPECT_EQ(text(page(sim, pages::kInventoryPage), member), written);
    EXPECT_EQ(localInventory().value(member).toString(), written);
    EXPECT_TRUE(localInventory().value("isWriteSynced").toBool());
}

INSTANTIATE_TEST_SUITE_P(
    Inventory, InventoryOfACommand,
    ::testing::Values(
        Row{"StageTaken", Command::Stage, false, false},
        Row{"StageRefused", Command::Stage, true, false},
        Row{"FailingStagesClearRefused", Command::StageFails, true, false},
        Row{"FailingStagesClearRefusedThenPagesLost", Command::StageFails, true, true},
        Row{"DeployTaken", Command::Deploy, false, true},
        Row{"DeployRefusedThenPagesLost", Command::Deploy, true, true},
        Row{"VerifyTaken", Command::Verify, false, false},
        Row{"VerifyRefused", Command::Verify, true, false},
        Row{"VerifyRefusedThenPagesLost", Command::Verify, true, true},
        Row{"DeployFinishTaken", Command::DeployFinish, false, false},
        Row{"DeployFinishRefusedThenPagesLost", Command::DeployFinish, true, true},
        Row{"SelfUpdatesImportTaken", Command::ImportConfig, false, false},
        Row{"SelfUpdatesImportRefusedThenPagesLost", Command::ImportConfig, true, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
