// DEPLOY through the installed program against the stand-ins: what the operator reads, the exit
// code, the controller's pages, the results file and what the update-manager stand-in ran.
#include "e2etestsupport.h"
#include "jsonschemacheck.h"
#include "kormtool.h"
#include "platform/securitytestsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <json/json.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

// POSIX leaves the declaration of environ to the program. ForegroundDeploy hands it to
// posix_spawn, so the agent it starts gets this process's environment.
extern char** environ;

#include <gtest/gtest.h>

using namespace e2etest;

namespace
{

const QString kRoot = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettings = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
const QString kInventory = QStringLiteral("/redfish/v1/systems/1/wzzuvo/systeminventory/");
const QString kConsolePage =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");
using deployworld::kInstalled;
using deployworld::kInstallingBackup;
using deployworld::kResults;
using deployworld::kStaging;

using deployworld::page;
using deployworld::setMembers;
using deployworld::text;

// The additional message records' ids and arguments, "<id>(<args>)".
QStringList additional(const Json::Value& settings)
{
    // The order of the page's records is kept, so callers may compare the whole list as well as
    // filter it.
    QStringList out;
    for (const Json::Value& r : settings["AdditionalMessageIDs"]) {
        const QString id = QString::fromStdString(r["MessageID"].asString());
        // A record without an id reads as an empty string and is left out, so it neither shows up
        // in a comparison nor counts as a message.
        if (id.isEmpty())
            continue;
        QStringList args;
        for (const Json::Value& a : r["MessageArgs"])
            args << QString::fromStdString(a.asString());
        // The bar separates arguments, while the agent joins component names with commas. One
        // argument "c.rpm,d.rpm" gives "id(c.rpm,d.rpm)", two arguments would give
        // "id(c.rpm|d.rpm)". No argument and one empty argument both give "id()", so a test that
        // must tell them apart has to count MessageArgs itself.
        out << id + "(" + args.join('|') + ")";
    }
    return out;
}

// Counts the PATCH and PUT requests to the settings page from index "from" of the request log on.
// The caller takes the log's size before the action it measures; with nothing logged since, mid()
// is empty and the result is 0.
int settingsWrites(int from)
{
    int n = 0;
    // Each comparison adds 0 or 1. The test is on the start of the line, so a write to a page
    // below the settings path would count too.
    for (const QString& line : servicetest::restRequests().mid(from))
        n += line.startsWith("PATCH " + kSettings) || line.startsWith("PUT " + kSettings);
    return n;
}

// What a stage of a.rpm and b.rpm left in the inventory.
Json::Value stagedInventory()
{
    // Both components start as NotDeployed, so a later "Success" in DeploymentResult can only come
    // from the deploy under test.
    Json::Value inventory;
    for (const char* file : {"a.rpm", "b.rpm"}) {
        Json::Value c;
        c["ComponentFileName"] = file;
        c["ComponentName"] = file;
        c["DeploymentResult"] = "NotDeployed";
        inventory["ComponentInventory"].append(c);
    }
    return inventory;
}

// The agent's first run makes its pages; then an on-demand agent with a staged new-layout
// update manager, installed where it finds its configuration directory.
#define START_DEPLOY_E2E(sim)                                                                      \
    do {                                                                                           \
        START_E2E(sim);                                                                            \
        ASSERT_EQ(sim.control("rest.put allow=GET,PUT,PATCH " + kConsolePage + " {}"), "ok");      \
        const RunResult first = runAgent({"-isselfupdate"});                                       \
        ASSERT_FALSE(page(sim, kSettings).isNull()) << first.out.toStdString();                    \
        Json::Value tools;                                                                         \
        tools["Mode"] = "OnDemand";                                                                \
        tools["StagingDirectory"] = kStaging.toStdString();                                        \
        setMembers(sim, kRoot, tools);                                                             \
        Json::Value settings;                                                                      \
        settings["EnableVexaQueuedUpdates"] = false;                                               \
        settings["RequestStatus"] = "Staged";                                                      \
        settings["DirectDeploy"] = true;                                                           \
        settings["UriBaselineVersion"] = "2026.12.0";                                              \
        settings["UriBaseline"] = "http://depot/sp.iso";                                           \
        settings["WaitTimeInSeconds"] = 0;                                                         \
        setMembers(sim, kSettings, settings);                                                      \
        setMembers(sim, kInventory, stagedInventory());                                            \
        ASSERT_TRUE(deployworld::signedToolLayout(kStaging, true));                                \
        zuvotest::writeFile(kStaging + "/a.rpm", "package a");                                     \
        zuvotest::writeFile(kStaging + "/b.rpm", "package b");                                     \
        ASSERT_TRUE(deployworld::installAgent(deployworld::toolTrust()));                          \
    } while (0)

// Builds one component's part of the report. The outcome is told twice, in IsComponentSuccess and
// in ComponentReturnCode, and both follow the success flag; ResultCode stays 0 either way.
QString component(const QString& file, bool success)
{
    // The name fills both places of %1. The three values are put in by one arg() call, so a
    // percent sign inside a file name is not taken for another placeholder.
    return QString("<Component><ComponentName>%1</ComponentName><ComponentDescription>%1 "
                   "description</ComponentDescription><InstalledVersion>2.0</InstalledVersion>"
                   "<PreviousVersion>1.0</PreviousVersion><ResultCode>0</ResultCode>"
                   "<IsComponentSuccess>%2</IsComponentSuccess><ComponentReturnCode>%3"
                   "</ComponentReturnCode><ComponentSize>10</ComponentSize>"
                   "<ComponentInstallTimeInSecs>3</ComponentInstallTimeInSecs></Component>")
        .arg(file, success ? "true" : "false", success ? "Success" : "Failed");
}

// The install-details report the stand-in leaves for its deploy run.
void deployReport(const QString& node, const QString& components, bool failedDependencies = false)
{
    // The head is the same for each report, with the installer itself successful. What a test
    // varies is the node code, the components and the dependency flag.
    QString x = "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess>"
                "<HasOmittedComponents>false</HasOmittedComponents><ComponentCount>2"
                "</ComponentCount>";
    // Without failed dependencies the element is left out, not written as false.
    if (failedDependencies)
        x += "<HasFailedDependencies>true</HasFailedDependencies>";
    // Only a null string leaves the element out; an empty one would write an empty element. In the
    // tests below "1" ends in InstalledPendingReboot, "0" in a deploy verified at once, and "-3"
    // in InstallFailed.
    if (!node.isNull())
        x += "<NodeReturnCode>" + node + "</NodeReturnCode>";
    x += "<ComponentResults>" + components + "</ComponentResults></InstallDetails>";
    zuvotest::KormTool::setState("installdetails.xml", x.toUtf8());
}

// The request staged again, and the update manager's next deploy reports both installed.
void stagedWithAGoodReport(VexaSim& sim)
{
    // A finished deploy leaves its own end state in RequestStatus, and the gate refuses states
    // such as Idle. A test that deploys again therefore has to put Staged back first.
    Json::Value s;
    s["RequestStatus"] = "Staged";
    setMembers(sim, kSettings, s);
    deployReport("1", component("a.rpm", true) + component("b.rpm", true));
}

// Runs the installed program and waits for its end, up to 200 seconds. The arguments are free, so
// the same helper also runs -set. A test that needs two programs at once, or one it can signal,
// has to start them itself.
RunResult deploy(const QStringList& args = {"-deploy"})
{
    return zuvotest::run(kInstalled, args, std::chrono::milliseconds(200000));
}

using deployworld::deployRuns;

} // namespace

// One set-up is refused for three reasons in turn: two request states and a running update
// manager. The count of deploy runs at the end covers all three.
TEST(DeployE2E, RefusedStatesAndARunningUpdateManagerWriteNothingButTheirIds)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    Json::Value s;
    s["RequestStatus"] = "Idle";
    setMembers(sim, kSettings, s);
    // Taken after the Idle state is in place, so only requests made by the deploy itself are
    // counted.
    int from = servicetest::restRequests().size();
    RunResult r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Current deploy status is Idle. Deployment not allowed\n"))
        << r.out.toStdString();
    EXPECT_EQ(settingsWrites(from), 0);
    EXPECT_EQ(text(page(sim, kSettings), "RequestStatus"), "Idle");

    // A deploy waiting for its reboot is DEPLOYREBOOT's, not DEPLOY's.
    s["RequestStatus"] = "InstalledPendingReboot";
    setMembers(sim, kSettings, s);
    r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Current deploy status is InstalledPendingReboot. Deployment not "
                               "allowed"))
        << r.out.toStdString();

    // With Staged back, the request state no longer refuses, and the process listing alone
    // decides.
    s["RequestStatus"] = "Staged";
    setMembers(sim, kSettings, s);
    // The listing is made up and no such process is started, so the refusal shows that the gate
    // goes by what ps prints. The listed path lies outside the staging directory: a KORM started
    // from elsewhere blocks the deploy as well.
    zuvotest::setSimState("ps", "processes",
                          "1 /sbin/init\n4242 /opt/zuvo/tmp/x64/korm_service_x64 -d\n");
    r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("An instance of KORM is already running. Deployment not allowed"))
        << r.out.toStdString();
    const Json::Value after = page(sim, kSettings);
    // The request stays Staged, so it can be deployed once the other instance has ended. Only the
    // message id is added.
    EXPECT_EQ(text(after, "RequestStatus"), "Staged");
    EXPECT_EQ(additional(after).filter("KormRunningInstanceFound").size(), 1)
        << pages::compact(after["AdditionalMessageIDs"]);
    EXPECT_EQ(deployRuns(), 0);
}

TEST(DeployE2E, RebootRequiredWaitsForTheRebootAndRegistersForVerification)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    // Node code 1 with both components installed is a success that needs a reboot: the exit code
    // is 0, but the request is not yet Activated.
    deployReport("1", component("a.rpm", true) + component("b.rpm", true));
    const RunResult r = deploy();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Deploying using baseline 2026.12.0")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Deployment successful"));
    EXPECT_TRUE(r.out.contains("Reboot required"));
    EXPECT_TRUE(r.out.contains("For more details use zuvo -status command or review "
                               "/opt/zuvo/tmp/logs/zuvo_deploy_results.txt"));
    EXPECT_TRUE(r.out.contains("Registering ZUVO service for autoVerification"));
    EXPECT_TRUE(QFileInfo(kResults).size() > 0);
    EXPECT_FALSE(QFileInfo::exists(kInstallingBackup)) << "consumed by the restore";
    EXPECT_EQ(deployRuns(), 1);
    // Both staged files must have reached the update manager, in the order of the inventory.
    EXPECT_EQ(zuvotest::KormTool::values("installed"), QStringList({"a.rpm", "b.rpm"}));

    const Json::Value settings = page(sim, kSettings);
    EXPECT_EQ(text(settings, "RequestStatus"), "InstalledPendingReboot");
    EXPECT_EQ(text(settings, "MessageID"), "Success");
    EXPECT_NE(text(page(sim, kRoot), "LastBootUptime"), "None");
    const Json::Value inventory = page(sim, kInventory);
    EXPECT_FALSE(text(inventory, "DeployStartTime").isEmpty());
    EXPECT_FALSE(text(inventory, "DeployEndTime").isEmpty());
    EXPECT_TRUE(inventory.isMember("TotalDeployTimeInSecs"));
    // With nothing failed the member must be absent, not merely empty.
    EXPECT_FALSE(inventory.isMember("FailedComponents")) << pages::compact(inventory);
}

TEST(DeployE2E, NoAutoVerifyDoesNotRegister)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    deployReport("1", component("a.rpm", true));
    // The option is a second word without a dash. The root page stores it in a spelling of its
    // own, "noAutoVerify", which the last check of this test pins down.
    const RunResult r = deploy({"-deploy", "noautoverify"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Reboot required")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Registering ZUVO service for autoVerification"));
    EXPECT_EQ(text(page(sim, kRoot), "Verify"), "noAutoVerify");
}

// A console's deploy whose staged components include some with missing dependencies, waiting
// for its reboot and activated at once: the settings page and the console's install state tell
// them by name, as the message's one argument.
TEST(DeployE2E, FailedDependenciesAreToldByNameOnBothPages)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    Json::Value tools;
    // With this requestor the deploy also keeps the InstallState of the console's page, which the
    // rows below compare with the settings page.
    tools["OperationRequestor"] = "WZCorlane";
    setMembers(sim, kRoot, tools);
    Json::Value inventory = stagedInventory();
    // c.rpm and d.rpm appear only in this list. The report names a.rpm and b.rpm alone, both
    // successful, so the names in the expected message can come only from the inventory.
    inventory["HasFailedDependencies"] = true;
    for (const char* file : {"c.rpm", "d.rpm"}) {
        Json::Value c;
        c["ComponentFileName"] = file;
        inventory["FailedDependencyComponents"].append(c);
    }
    // Needed for the row with node code "0", where the deploy goes on to verify in the same run.
    deployworld::analysisUpToDate();
    // One argument holding both names joined by a comma; two separate arguments would read
    // "c.rpm|d.rpm" here.
    const QString told = "ZUVO.4.6.0.FailedDependencyComponent(c.rpm,d.rpm)";
    // The two pages may end differently. With node code "0" the settings page says Activated while
    // the console's says InstallFailed, and the console's list holds the message a second time
    // under its id without the "ZUVO.4.6.0." prefix.
    const struct {
        const char* node;
        const char* settingsState;
        const char* consoleState;
        QStringList consoleTold;
    } rows[] = {
        {"1", "InstalledPendingReboot", "InstalledPendingReboot", {told}},
        {"0", "Activated", "InstallFailed", {told, "FailedDependencyComponent(c.rpm,d.rpm)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.node);
        // Each row puts the settings, the inventory and the console's page back, because the
        // deploy of the row before has rewritten them.
        Json::Value staged;
        staged["RequestStatus"] = "Staged";
        setMembers(sim, kSettings, staged);
        setMembers(sim, kInventory, inventory);
        // The page is put whole, with an empty AdditionalMessageIDs. Messages left by the previous
        // row would otherwise spoil the exact comparison of the list.
        ASSERT_EQ(sim.control("rest.put allow=GET,PUT,PATCH " + kConsolePage +
                              R"( {"InstallState":{"State":"Staged","MessageID":"",)"
                              R"("AdditionalMessageIDs":[],"InstalledStateTimestamp":""},)"
                              R"("BaselineUri":"http://depot/sp.iso","EnableVexaQueuedUpdates":)"
                              R"(false,"InstallType":"FirmwareOnly","ForceInstall":false})"),
                  "ok");
        deployReport(row.node, component("a.rpm", true) + component("b.rpm", true), true);
        const RunResult r = deploy();
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        const Json::Value settings = page(sim, kSettings);
        EXPECT_EQ(text(settings, "RequestStatus"), row.settingsState);
        // The whole list is compared, not a filtered one, so any further message on the settings
        // page fails the test.
        EXPECT_EQ(additional(settings), QStringList{told}) << pages::compact(settings);
        const Json::Value state = page(sim, kConsolePage)["InstallState"];
        EXPECT_EQ(text(state, "State"), row.consoleState) << pages::compact(state);
        EXPECT_EQ(additional(state), row.consoleTold) << pages::compact(state);
    }
}

TEST(DeployE2E, FailedComponentsAndUnreadableReports)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    // A negative node code with both components failed: the plain failure, where the report's code
    // and its component list agree.
    deployReport("-3", component("a.rpm", false) + component("b.rpm", false));
    RunResult r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Deployment Failed")) << r.out.toStdString();
    Json::Value settings = page(sim, kSettings);
    EXPECT_EQ(text(settings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(text(settings, "MessageID"), "KORMDeploymentFailed");
    // Both failed files belong in one message with one argument. Two messages, one for each file,
    // would join to a different string.
    EXPECT_EQ(additional(settings).filter("ComponentFailedToDeploy").join(' '),
              "ZUVO.4.6.0.ComponentFailedToDeploy(a.rpm,b.rpm)")
        << pages::compact(settings["AdditionalMessageIDs"]);
    EXPECT_FALSE(page(sim, kInventory).isMember("FailedComponents"));

    // A failed run that names no failed component: the message still has its one argument.
    Json::Value staged;
    // The failed deploy has left InstallFailed, which has to become Staged again before the next
    // try.
    staged["RequestStatus"] = "Staged";
    setMembers(sim, kSettings, staged);
    // Here the report disagrees with itself: the node code says failure while its only component
    // succeeded. The node code decides, and the list of failed names comes out empty.
    deployReport("-3", component("a.rpm", true));
    r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    settings = page(sim, kSettings);
    EXPECT_EQ(text(settings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(additional(settings).filter("ComponentFailedToDeploy").join(' '),
              "ZUVO.4.6.0.ComponentFailedToDeploy()")
        << pages::compact(settings["AdditionalMessageIDs"]);
    // The "()" compared above would look the same for a message with no arguments, so the size is
    // checked on the record itself: one argument, though an empty one.
    for (const Json::Value& m : settings["AdditionalMessageIDs"]) {
        if (m["MessageID"].asString() == "ZUVO.4.6.0.ComponentFailedToDeploy") {
            EXPECT_EQ(m["MessageArgs"].size(), 1u) << pages::compact(m);
        }
    }

    // No report at all: the update manager's execution-details errors, no component list.
    Json::Value s;
    s["RequestStatus"] = "Staged";
    setMembers(sim, kSettings, s);
    // Clears the report set for the deploy before, so that this run really leaves none.
    zuvotest::KormTool::clearState("installdetails.xml");
    r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Failed to update deploy results")) << r.out.toStdString();
    settings = page(sim, kSettings);
    EXPECT_EQ(text(settings, "RequestStatus"), "InstallFailed");
    // Without a report there are no component results to name, so the message must be missing
    // altogether, not present with an empty argument.
    EXPECT_EQ(additional(settings).filter("ComponentFailedToDeploy").size(), 0);
}

TEST(DeployE2E, MissingStagedFilesAndDirectory)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    // Takes away one file of the update manager and leaves the directory in place. This case has
    // to come first, since the next one removes the whole directory.
    QFile::remove(kStaging + "/x64/korm_bin_x64");
    RunResult r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Deployment failed due to missing KORM files/components in the "
                               "staging directory"))
        << r.out.toStdString();
    EXPECT_EQ(text(page(sim, kSettings), "MessageID"), "InstallFailedDueToMissingFiles");

    // The second case needs a fresh Staged request, and it must end in a message id of its own: a
    // missing directory is told apart from missing files.
    Json::Value s;
    s["RequestStatus"] = "Staged";
    setMembers(sim, kSettings, s);
    QDir(kStaging).removeRecursively();
    r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Staging directory does not exists; deploy failed"))
        << r.out.toStdString();
    const Json::Value settings = page(sim, kSettings);
    EXPECT_EQ(text(settings, "MessageID"), "StagingDirectoryValidationFailed");
    // The detail message carries the path of the directory as its argument, so the operator can
    // see which one was looked for.
    EXPECT_EQ(additional(settings).filter("StagingDirectoryValidationFailedDetail").join(' '),
              "ZUVO.4.6.0.StagingDirectoryValidationFailedDetail(" + kStaging + ")");
    // Both checks have to stop the deploy before the update manager is started.
    EXPECT_EQ(deployRuns(), 0);
}

TEST(DeployE2E, NoRebootNeededVerifiesAndActivates)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    // Node code 0 means no reboot is needed, so deploy, verification and activation all happen in
    // this one run.
    deployReport("0", component("a.rpm", true) + component("b.rpm", true));
    // Prepares the analysis that the verification after the deploy relies on; it must be in place
    // before the program starts.
    deployworld::analysisUpToDate();
    const RunResult r = deploy();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Deploying using baseline 2026.12.0")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Deployment successful"));
    EXPECT_TRUE(r.out.contains("Verification successful"));
    const Json::Value settings = page(sim, kSettings);
    EXPECT_EQ(text(settings, "RequestStatus"), "Activated");
    EXPECT_EQ(text(settings, "MessageID"), "Success");
    const Json::Value inventory = page(sim, kInventory);
    EXPECT_FALSE(text(inventory, "DeployEndTime").isEmpty());
    EXPECT_FALSE(inventory.isMember("FailedComponents"));
    EXPECT_FALSE(QFileInfo::exists(kInstallingBackup));
}

// A second deploy started while the first, past its request gate's read, is held in the gate's
// look for a running update manager: the second reads the state only once the first has
// written its own, sees it and refuses. Only one deploys.
TEST(DeployE2E, ADeployBesideAnotherWaitsForItsGateAndRefuses)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    deployReport("0", component("a.rpm", true) + component("b.rpm", true));
    const QString psLog = zuvotest::simDir() + "/log/ps.log";
    // Counts the empty lines of the log, one for each ps call without arguments. The text after
    // the last line end is an empty piece that is no call: "\n\n" splits into three pieces, and
    // dropping the last leaves 2. An empty log gives 0.
    auto plainPsCalls = [&] {
        QList<QByteArray> calls = zuvotest::readFile(psLog).split('\n');
        calls.removeLast(); // after the last line's end
        return calls.count(QByteArray());
    };
    // The set-up may have logged calls already; the count has to start from the two deploys alone.
    QFile::remove(psLog);
    // While this state exists, a ps call waits. It has to be set before the first deploy starts,
    // or that deploy could run through its gate before the second begins.
    zuvotest::setSimState("ps", "hold", "");
    QProcess first, second;
    // The deploy() helper would block until the program ends, so both are started as separate
    // processes.
    first.start(kInstalled, {"-deploy"});
    ASSERT_TRUE(first.waitForStarted(10000));
    // The first ps call shows that the first deploy is past its read of the state and has not yet
    // written its own. That is the moment in which a second deploy could still read Staged.
    ASSERT_TRUE(
        zuvotest::waitFor([&] { return plainPsCalls() >= 1; }, std::chrono::milliseconds(60000)));
    second.start(kInstalled, {"-deploy"});
    ASSERT_TRUE(second.waitForStarted(10000));
    // Held as well unless the gate keeps it out.
    zuvotest::waitFor([&] { return plainPsCalls() >= 2; }, std::chrono::milliseconds(10000));
    // Lets the first deploy go on. The wait above is not asserted, because it is expected to run
    // out: a second deploy kept out by the gate makes no ps call while the first is held.
    QFile::remove(zuvotest::simDir() + "/state/ps/hold");
    for (QProcess* p : {&first, &second})
        ASSERT_TRUE(p->waitForFinished(200000));
    const QByteArray outs[] = {first.readAllStandardOutput(), second.readAllStandardOutput()};
    for (const QByteArray& out : outs)
        zuvotest::recordConsole("a deploy beside another", out);
    EXPECT_TRUE(outs[0].contains("Deploying using baseline 2026.12.0")) << outs[0].constData();
    // The refusal has to be the first thing printed, and the state it names is Installing, which
    // the first deploy wrote. Naming Staged or finding a running KORM would mean the gate was
    // passed too early.
    EXPECT_TRUE(outs[1].startsWith("Current deploy status is Installing. Deployment not allowed"))
        << outs[1].constData();
    EXPECT_EQ(deployRuns(), 1);
}

TEST(DeployE2E, SelfUpdateHandsOverOnlyATrustedPackage)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    // These members turn the next deploy into a self-update: the file named here is looked for in
    // the staging directory and handed over, and the staged a.rpm and b.rpm are not deployed.
    Json::Value tools;
    tools["IsSelfUpdate"] = true;
    tools["SelfUpdateStatus"] = "Pending";
    tools["ZUVOCompName"] = "zuvo-5.0.0.rpm";
    setMembers(sim, kRoot, tools);
    // An unsigned package: the stand-in rpm knows no key for it.
    zuvotest::writeFile(kStaging + "/zuvo-5.0.0.rpm", "not a signed package");
    RunResult r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Signature verification of components failed; Staging Failed"))
        << r.out.toStdString();
    Json::Value settings = page(sim, kSettings);
    EXPECT_EQ(text(settings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(text(settings, "MessageID"), "CompSecurityVerficationFailed");
    // A refused package must leave the self-update Pending; InProgress would claim a hand-over
    // that did not happen.
    EXPECT_EQ(text(page(sim, kRoot), "SelfUpdateStatus"), "Pending");

    // A package name with a folder in it is no staged file.
    Json::Value s;
    s["RequestStatus"] = "Staged";
    setMembers(sim, kSettings, s);
    // Joined to the staging directory, this name would point to a file beside that directory, not
    // in it. It is refused with the same message id as a bad signature.
    tools["ZUVOCompName"] = "../zuvo-5.0.0.rpm";
    setMembers(sim, kRoot, tools);
    r = deploy();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(text(page(sim, kSettings), "MessageID"), "CompSecurityVerficationFailed");
    EXPECT_EQ(deployRuns(), 0);
}

// The hand-over takes only a package with a good signature of a trusted key: not one without a
// signature whose description names the key, nor one of a key nobody trusts.
TEST(DeployE2E, SelfUpdateTakesOnlyAGoodSignatureOfATrustedKey)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    // The packages of the cases are built and signed on the spot, which needs rpmbuild.
    if (!QFileInfo("/usr/bin/rpmbuild").isExecutable())
        GTEST_SKIP() << "needs Debian's rpm (scripts/setup.sh)";
    const securitytest::GpgKey known = securitytest::makeGpgKey("known1");
    const QString packages = securitytest::kWork + "/packages";
    QDir().mkpath(packages);
    // Each case brings a package and whether it counts as trusted, judged against this one known
    // key.
    const QList<securitytest::SignatureCase> cases =
        securitytest::makeSignatureCases(packages, known);
    // Installs the agent again with a trust store that holds just the known key, in place of the
    // one from the set-up. The index line is the key's id and version, and the key file is named
    // after the id in upper case.
    ASSERT_TRUE(deployworld::installAgent(
        {{"trust.index", known.id.toUtf8() + " " + known.version.toUtf8() + "\n"},
         {known.id.toUpper() + ".pub", known.publicKey}}));
    zuvotest::writeFile(securitytest::kWork + "/known.pub", known.publicKey);
    // rpm can check a signature only with the public key in its own database, so the key goes
    // there as well as into the agent's trust store.
    ASSERT_EQ(zuvotest::run("rpm", {"--import", securitytest::kWork + "/known.pub"}).exitCode, 0);
    zuvotest::writeFile(CSecurityUtilityLinux::importedKeysFile(), "");

    for (const securitytest::SignatureCase& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // Set anew for each case, because a trusted package moves SelfUpdateStatus to InProgress
        // and would leave that to the next one.
        Json::Value tools;
        tools["IsSelfUpdate"] = true;
        tools["SelfUpdateStatus"] = "Pending";
        tools["ZUVOCompName"] = "zuvo-5.0.0.rpm";
        setMembers(sim, kRoot, tools);
        Json::Value s;
        s["RequestStatus"] = "Staged";
        setMembers(sim, kSettings, s);
        // QFile::copy does not overwrite an existing file, so the package of the case before has
        // to go first. All cases use the same name, which leaves the signature as what differs.
        QFile::remove(kStaging + "/zuvo-5.0.0.rpm");
        ASSERT_TRUE(QFile::copy(c.path, kStaging + "/zuvo-5.0.0.rpm"));
        const RunResult r = deploy();
        EXPECT_EQ(r.exitCode, c.trusted ? 0 : 1) << r.out.toStdString();
        EXPECT_EQ(r.out.contains("Another version of ZUVO is about to get deployed"), c.trusted);
        EXPECT_EQ(text(page(sim, kRoot), "SelfUpdateStatus"),
                  QString(c.trusted ? "InProgress" : "Pending"));
        if (!c.trusted) {
            EXPECT_EQ(text(page(sim, kSettings), "MessageID"), "CompSecurityVerficationFailed");
        }
    }
    // Holds for the trusted cases too: the package is handed over instead of going through the
    // update manager.
    EXPECT_EQ(deployRuns(), 0);
}

// The pages as the agent writes them, after a deploy without verification and after a SET of an
// automatic mode spelled as operators type it, are pages the schemas it registers accept.
TEST(DeployE2E, ThePagesTheAgentWritesAreThoseItsSchemasDescribe)
{
    // Declared before the reaper on purpose: locals are destroyed in reverse order, so the service
    // is ended while the controller it talks to still answers.
    VexaSim sim;
    // Ended before the stand-in is.
    e2etest::host::ServiceReaper reaper;
    START_DEPLOY_E2E(sim);
    deployReport("1", component("a.rpm", true));
    // The automatic mode's SET starts the service from there.
    e2etest::host::installServiceScript();
    const struct {
        QString schema;
        QString page;
    } schemas[] = {{"ZUVOSchema.json", kRoot},
                   {"ZUVOSettingsSchema.json", kSettings},
                   {"ZUVOSystemInventorySchema.json", kInventory},
                   {"ZUVOTaskSettingsSchema.json", kRoot + "tasksettings/"}};
    // Collects the members that were checked, as "<schema>.<member>", over both runs. A page that
    // lacks a member can still satisfy its schema, so the counts at the end require 2, one for
    // each run.
    QStringList checked;
    // The member and value show that each command really changed the root page before the schemas
    // are applied to it.
    const struct {
        QStringList args;
        const char* member;
        const char* written;
    } runs[] = {{{"-deploy", "noautoverify"}, "Verify", "noAutoVerify"},
                {{"-set", "MODE=AutoDeploy"}, "Mode", "AutoDeploy"}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.args.join(' ').toStdString());
        const RunResult r = deploy(run.args);
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
        EXPECT_EQ(text(page(sim, kRoot), run.member), run.written);
        QStringList refused;
        // All four pages are checked after either command, not only the one whose member it sets.
        for (const auto& p : schemas)
            refused += zuvotest::schemaRefusals(
                zuvotest::readFile(QStringLiteral(ZUVO_SOURCE_DIR "/data/src/") + p.schema),
                page(sim, p.page), p.schema.toStdString(), &checked);
        EXPECT_TRUE(refused.isEmpty()) << refused.join('\n').toStdString();
    }
    // Each time the pages held the members the two commands write.
    for (const char* member : {"ZUVOSchema.json.Mode", "ZUVOSchema.json.Verify",
                               "ZUVOSettingsSchema.json.RequestStatus"})
        EXPECT_EQ(checked.count(member), 2)
            << member << " among " << checked.join(' ').toStdString();
}

// An update manager that wrote a good report and was then ended by a signal did not run to its
// end: the deploy fails, the components' results stay as its report gave them.
TEST(DeployE2E, AnUpdateManagerEndedByASignalAfterAGoodReportFailsTheDeploy)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    // The name tells the simulated update manager how to end itself; the number is what the agent
    // must print for it.
    const struct {
        const char* signal;
        int number;
    } rows[] = {{"HUP", 1}, {"SEGV", 11}};
    for (const auto& row : rows) {
        // The report would make this a successful deploy waiting for its reboot, so only the
        // signal can turn it into a failure.
        stagedWithAGoodReport(sim);
        zuvotest::KormTool::setState("signal", row.signal);
        const RunResult r = deploy();
        EXPECT_EQ(r.exitCode, 1) << row.signal << ":\n" << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QString("KORM was ended by signal %1; it did not run to its end")
                                       .arg(row.number)
                                       .toUtf8()))
            << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("Deployment Failed")) << r.out.toStdString();
        EXPECT_FALSE(r.out.contains("Deployment successful")) << r.out.toStdString();
        EXPECT_FALSE(r.out.contains("Reboot required")) << r.out.toStdString();
        const Json::Value settings = page(sim, kSettings);
        EXPECT_EQ(text(settings, "RequestStatus"), "InstallFailed") << row.signal;
        EXPECT_EQ(text(settings, "MessageID"), "KORMDeploymentFailed") << row.signal;
        QStringList results;
        const Json::Value inventory = page(sim, kInventory);
        // The request as a whole fails, yet the results by component still come from the report:
        // both must read Success.
        for (const Json::Value& c : inventory["ComponentInventory"])
            results << QString::fromStdString(c["ComponentFileName"].asString() + "=" +
                                              c["DeploymentResult"].asString());
        EXPECT_EQ(results, QStringList({"a.rpm=Success", "b.rpm=Success"}))
            << row.signal << ": " << pages::compact(inventory);
        EXPECT_FALSE(QFileInfo::exists(kInstallingBackup)) << "consumed by the restore";
    }
    EXPECT_EQ(deployRuns(), 2);
}

namespace
{

// The deploy started in a process group of its own, as a terminal's foreground job, its
// output to a file.
struct ForegroundDeploy {
    // Above 0 only while there is a child to end and reap. It is -1 when the start failed and
    // again once waitEnd has reaped the child.
    pid_t pid = -1;
    QString outPath = zuvotest::simDir() + "/foreground.out";

    ForegroundDeploy()
    {
        // argv and the file actions are built from these buffers, so they are kept in named
        // variables that last beyond the posix_spawn call.
        const QByteArray program = kInstalled.toLocal8Bit();
        const QByteArray out = outPath.toLocal8Bit();
        QByteArray word = "-deploy";
        char* argv[] = {const_cast<char*>(program.constData()), word.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // File actions run in the order they were added. Standard output must already be the file
        // when descriptor 2 is made its copy, or the error output would go to the test's own
        // output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // As a terminal's shell starts its job: the stop signals at their default, whatever
        // the test runner ignores.
        sigset_t defaults;
        // The set has to be emptied first, as a sigset_t on the stack starts out undefined.
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGHUP, SIGTERM})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The signal set and the group take effect only if their flags are given here.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        // Group 0 stands for a new group whose id is the child's own pid. That is why kill(-pid)
        // reaches the deploy's whole group and not the test runner.
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawn returns the error number and may leave pid undefined on failure, so pid is
        // set back to -1 for the destructor and the test's check.
        if (posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~ForegroundDeploy()
    {
        // The guard matters: with pid at -1, kill(-pid) would address process 1, and waitpid(-1)
        // would wait for any child of the test. With a live child, the group is killed and then
        // reaped, also when an assertion leaves the test early.
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The exit code once it ended within the limit, else -1.
    int waitEnd(std::chrono::milliseconds limit)
    {
        // Stays -1 if the limit runs out. The child is then still running and left to the
        // destructor.
        int code = -1;
        zuvotest::waitFor(
            [&] {
                int status = 0;
                // With WNOHANG, waitpid returns 0 while the child still runs, so the poll goes on
                // until it returns the pid.
                if (::waitpid(pid, &status, WNOHANG) != pid)
                    return false;
                // An end by signal is told as a shell does: SIGINT, number 2, gives 130. A deploy
                // killed outright can thus not be mistaken for one that exited with 1.
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // Once reaped, the number may be given to another process, so the destructor must
                // not signal it.
                pid = -1;
                return true;
            },
            limit);
        return code;
    }
};

} // namespace

// A terminal's Ctrl-C or hang-up goes to the deploy's process group; the update manager runs
// in a group of its own. The stop reaches it all the same: nothing installs with nobody reading
// its report, and the request ends recorded. A SIGTERM to the agent alone does the same.
TEST(DeployE2E, AStopSignalOfTheOnDemandDeployStopsTheUpdateManagerAndIsRecorded)
{
    VexaSim sim;
    START_DEPLOY_E2E(sim);
    // "group" chooses the target: the whole process group, as a terminal does, or the agent's
    // process alone.
    const struct {
        const char* name;
        int signal;
        bool group;
    } rows[] = {{"Ctrl-C", SIGINT, true}, {"hang-up", SIGHUP, true}, {"kill", SIGTERM, false}};
    int runs = 0;
    for (const auto& row : rows) {
        stagedWithAGoodReport(sim);
        // The release is cleared before the hold is set, so that the update manager stops in the
        // middle of its deploy and waits there for the signal.
        zuvotest::KormTool::clearState("release");
        zuvotest::KormTool::setState("hold", "");
        // The record of holds grows from row to row, so this row's wait is recognised by a count
        // above the present one, not by a count above 0.
        const int holds = zuvotest::KormTool::values("hold").count("waiting");
        ForegroundDeploy run;
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(zuvotest::waitFor(
            [&] { return zuvotest::KormTool::values("hold").count("waiting") > holds; },
            std::chrono::milliseconds(120000)))
            << row.name << ": " << zuvotest::readFile(run.outPath).toStdString();
        // Counted only once the update manager is known to be running, so the total at the end
        // must match its deploy runs exactly.
        ++runs;
        // A negative pid sends the signal to the group of that id. The update manager is not in
        // it, so it can be stopped only if the agent passes the signal on.
        ASSERT_EQ(::kill(row.group ? -run.pid : run.pid, row.signal), 0);
        const int code = run.waitEnd(std::chrono::milliseconds(60000));
        const QByteArray out = zuvotest::readFile(run.outPath);
        // Exit code 1 means the agent ended by itself after recording the failure; death by Ctrl-C
        // would have come back as 130.
        EXPECT_EQ(code, 1) << row.name << ":\n" << out.toStdString();
        // The number printed is that of the signal sent to the agent, so the update manager must
        // end by the same one: 2, 1 or 15.
        EXPECT_TRUE(out.contains(QString("KORM was ended by signal %1; it did not run to its end")
                                     .arg(row.signal)
                                     .toUtf8()))
            << row.name << ":\n"
            << out.toStdString();
        EXPECT_FALSE(out.contains("Deployment successful")) << out.toStdString();
        // The agent may end only after its update manager has; one left alive could still install
        // with no one recording the result.
        EXPECT_EQ(deployworld::updateManagersAlive(), 0) << row.name;
        // The prepared report says both packages were installed, but the hold came before that:
        // nothing may be installed, and the request must not follow the report.
        EXPECT_EQ(zuvotest::KormTool::values("installed"), QStringList()) << row.name;
        const Json::Value settings = page(sim, kSettings);
        EXPECT_EQ(text(settings, "RequestStatus"), "InstallFailed") << row.name;
        EXPECT_EQ(text(settings, "MessageID"), "KORMDeploymentFailed") << row.name;
    }
    EXPECT_EQ(deployRuns(), runs);
}
