// A deploy of a Pending request killed (SIGKILL) at each of its steps, then the recover
// executor as the service's first step runs it: no request is left "Staging" or "Installing"
// (one whose update manager had reported gets that report's outcome),
// the inventory claims no component the update manager did not install, no baseline image is
// left inserted, and no later deploy runs the update manager over a set whose stage did not
// finish or failed its verification.
#include "e2etestsupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace e2etest;
using namespace e2etest::deployworld;

namespace
{

const QStringList kComponents = {"a.scexe", "b.scexe"};
const QString kDvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");

enum class Step {
    StageBegun,
    ImageInserted,
    Installing,
    Backup,
    ToolRunning,
    ResultsRead,
    State,
    Report,
    Reboot
};

struct Row {
    const char* name;
    Step step;
};

const Row kRows[] = {
    {"StageBegun", Step::StageBegun},
    {"ImageInserted", Step::ImageInserted},
    {"Installing", Step::Installing},
    {"Backup", Step::Backup},
    {"ToolRunning", Step::ToolRunning},
    {"ResultsRead", Step::ResultsRead},
    {"State", Step::State},
    {"Report", Step::Report},
    {"RebootAsked", Step::Reboot},
};

// The observation that marks the step: a log line of the agent or a stand-in's record.
bool reached(VexaSim& sim, Step step)
{
    switch (step) {
    case Step::StageBegun:
        return requestStatus(sim) == "Staging";
    case Step::ImageInserted:
        return requestStatus(sim) == "Staging" && page(sim, kDvd)["Inserted"].asBool();
    case Step::Installing:
        return requestStatus(sim) == "Installing";
    case Step::Backup:
        return QFileInfo::exists(kInstallingBackup);
    case Step::ToolRunning:
        return zuvotest::KormTool::values("hold").contains("waiting");
    case Step::ResultsRead:
        return logHas("zuvo", "Return code from KORM");
    case Step::State:
        return requestStatus(sim) == "InstalledPendingReboot";
    case Step::Report:
        return QFileInfo(kResults).size() > 0;
    case Step::Reboot:
        for (const QString& call : zuvotest::simCalls("esxcli"))
            if (call.startsWith("system shutdown reboot"))
                return true;
        return false;
    }
    return false;
}

// The recover executor through the factory's internal row, from the installed place.
int recover(QByteArray& output)
{
    const QString driver = host::kBin + "/zuvo-recover";
    QFile::remove(driver);
    const QString built = buildDir() + "/tests/zuvo-recover-driver";
    if (!QFile::copy(built, driver) ||
        !QFile::setPermissions(driver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return -1;
    const RunResult r = zuvotest::run(driver, {}, std::chrono::milliseconds(120000));
    output = r.out + r.err;
    const int at = r.out.indexOf("recover result: ");
    return r.exitCode == 0 && at >= 0 ? r.out.mid(at + 16).trimmed().toInt() : -1;
}

// The end of the agent's own log: a run that outlives its limit shows no output.
std::string logTail()
{
    QByteArray all;
    const QDir dir(kLogDir);
    for (const QString& name : dir.entryList({QStringLiteral("zuvo_*.log")}, QDir::Files))
        all += zuvotest::readFile(dir.filePath(name));
    return all.right(8000).toStdString();
}

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class InterruptedDeploy : public ::testing::TestWithParam<Row>
{
};

} // namespace

TEST_P(InterruptedDeploy, KilledAt)
{
    const Row row = GetParam();
    VexaSim sim;
    START_DEPLOY_WORLD(sim);
    QByteArray spki;
    const QString key = makeKey(spki);
    ASSERT_TRUE(installAgent({{"NEWVEXA5.pem", spki}}));
    ASSERT_TRUE(signedImage(key, kComponents, false));
    analysisReport(kComponents);
    deployReport("1", {{"a.scexe", true}, {"b.scexe", true}});
    if (row.step == Step::ToolRunning)
        zuvotest::KormTool::setState("hold", "");
    setMembers(sim, pages::kSettingsPage, QByteArray(R"({"RequestStatus":"Pending"})"));

    const bool reboot = row.step == Step::Reboot;
    const KilledRun run = runUntil(
        {reboot ? "-deployreboot" : "-deploy"}, [&] { return reached(sim, row.step); },
        reboot ? QByteArray("yes\n") : QByteArray());
    ASSERT_TRUE(run.killed) << row.name << " was not reached; the run ended " << run.exitCode
                            << ":\n"
                            << run.out.toStdString();

    const std::string found = requestStatus(sim).toStdString();
    QByteArray output;
    const int result = recover(output);
    const Json::Value settings = page(sim, pages::kSettingsPage);
    const std::string after = text(settings, "RequestStatus").toStdString();
    if (found == "Staging") {
        EXPECT_EQ(result, 57) << output.toStdString();
        EXPECT_EQ(after, "StageFailed");
        EXPECT_EQ(text(settings, "MessageID").toStdString(), "RecoveryStageFailed");
        EXPECT_FALSE(page(sim, kDvd)["Inserted"].asBool()) << output.toStdString();
    } else if (found == "Installing" && row.step == Step::ResultsRead) {
        // Its update manager had ended and reported: the deploy's outcome is that report's.
        EXPECT_EQ(result, 28) << output.toStdString();
        EXPECT_EQ(after, "InstalledPendingReboot") << output.toStdString();
    } else if (found == "Installing") {
        EXPECT_EQ(result, 58) << output.toStdString();
        EXPECT_EQ(after, "InstallFailed");
        EXPECT_EQ(text(settings, "MessageID").toStdString(), "RecoveryDeployFailed");
    } else {
        EXPECT_EQ(result, 28) << output.toStdString();
        EXPECT_EQ(after, found);
    }
    EXPECT_NE(after, "Staging") << row.name;
    EXPECT_NE(after, "Installing") << row.name;

    // The update manager the killed run started goes on to its end.
    if (row.step == Step::ToolRunning) {
        zuvotest::KormTool::setState("release", "");
        EXPECT_TRUE(zuvotest::waitFor(
            [] { return zuvotest::KormTool::values("hold").contains("released"); },
            std::chrono::milliseconds(20000)));
        EXPECT_TRUE(
            zuvotest::waitFor([] { return zuvotest::KormTool::log().last().startsWith("exit: "); },
                              std::chrono::milliseconds(20000)));
    }
    const QStringList installed = zuvotest::KormTool::values("installed");
    for (const QString& c : inventoryInstalled(sim))
        EXPECT_TRUE(installed.contains(c))
            << row.name << ": the inventory reports " << c.toStdString()
            << " installed; the update manager installed " << installed.join(' ').toStdString();

    // A later DEPLOY over what the killed run left, then a new request whose baseline fails its
    // verification: the update manager does not deploy either.
    const int runs = deployRuns();
    RunResult later = zuvotest::run(kInstalled, {"-deploy"}, std::chrono::milliseconds(200000));
    EXPECT_EQ(deployRuns(), runs) << row.name << ":\n" << later.out.toStdString();
    EXPECT_NE(requestStatus(sim).toStdString(), "Installing");
    ASSERT_TRUE(signedImage(key, kComponents, true));
    setMembers(sim, pages::kSettingsPage, QByteArray(R"({"RequestStatus":"Pending"})"));
    later = zuvotest::run(kInstalled, {"-deploy"}, std::chrono::milliseconds(200000));
    EXPECT_EQ(later.exitCode, 1) << later.out.toStdString() << logTail();
    EXPECT_EQ(deployRuns(), runs) << row.name << ":\n" << later.out.toStdString();
    EXPECT_EQ(requestStatus(sim).toStdString(), "StageFailed") << later.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(EachStep, InterruptedDeploy, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });
