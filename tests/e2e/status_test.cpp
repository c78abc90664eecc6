// zuvo -status as an operator and an offline installer run it, against the controller
// stand-in: the report byte for byte, the exit code, and that the log holds none of its lines
// and no secret.
#include "e2etestsupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

using namespace e2etest;
using namespace e2etest::pages;

namespace
{

const QString kFixtures = QStringLiteral(ZUVO_SOURCE_DIR "/tests/e2e/fixtures/status/");
const QString kTaskPage = QStringLiteral("/redfish/v1/systems/1/wzserversettings/tasksettings/");

QByteArray fixture(const QString& name)
{
    return zuvotest::readFile(kFixtures + name);
}

void putResource(VexaSim& sim, const QString& path, const QByteArray& json,
                 const QString& rules = QStringLiteral("allow=GET,PUT,PATCH "))
{
    ASSERT_EQ(sim.control(QStringLiteral("rest.put ") + rules + path + QLatin1Char(' ') +
                          QString::fromStdString(compact(parse(json)))),
              "ok");
}

// A local copy as the agent keeps it.
void seedLocal(const QString& className, const QByteArray& json)
{
    QDir().mkpath(kVitalDir);
    zuvotest::writeFile(kVitalDir + "/" + className + ".json", json);
}

// No line of the output reached the agent's log.
void expectUnlogged(const QByteArray& out)
{
    const QString log = agentLog("zuvo");
    for (const QByteArray& raw : out.split('\n')) {
        const QString text = QString::fromUtf8(raw).trimmed();
        if (text.contains(QStringLiteral(": "))) {
            EXPECT_FALSE(log.contains(cryptotest::squeezed(text))) << text.toStdString();
        }
    }
}

const QByteArray kConsoleRecord = R"({"BaselineUri":"https://ops:Pw7q@depot.example/b.iso",
    "ApplianceUri":"https://corlane.example/","InstallType":"FirmwareOnlyOffline",
    "ForceInstall":false,"InstallState":{"State":"%1","MessageID":"",
    "AdditionalMessageIDs":[]},"etag":"","isWriteSynced":true})";

} // namespace

TEST(StatusCommand, ConsoleSettingsTellTheInstallerWhetherAnUpdateIsPending)
{
    VexaSim sim;
    START_E2E(sim);
    putResource(sim, kTaskPage, R"({"TaskSettings":[]})");
    const struct {
        const char* state;
        const char* expected;
        int exitCode;
    } rows[] = {
        {"Staged", "serversettings-staged.txt", 0},
        {"Idle", "serversettings-idle.txt", 1},
    };
    // The console's local copy is seeded holding the URI's password: the end scan looks for it
    // everywhere else.
    zuvotest::registerSecret(QStringLiteral("URI password"), "Pw7q", {kVitalDir + "/CVZData.json"});
    for (const auto& r : rows) {
        seedLocal("CVZData", QByteArray(kConsoleRecord).replace("%1", r.state));
        const RunResult run = runAgent({"-status", "serversettings"});
        EXPECT_EQ(run.exitCode, r.exitCode) << r.state;
        EXPECT_EQ(run.out.toStdString(), fixture(r.expected).toStdString()) << r.state;
        expectUnlogged(run.out);
    }
    EXPECT_TRUE(logHas("zuvo", "Cannot proceed offline update wit Deploy: Idle, LocalStorage: , "
                               "Bios: "));
}

TEST(StatusCommand, HighSecurityConsoleSettingsReadTheUsbInstallSet)
{
    ZUVO_REQUIRE_SANDBOX();
    ZUVO_REQUIRE_VEXASIM();
    if (!linkCrypto())
        GTEST_SKIP() << "no libcrypto.so.3 on this host";
    VexaSim sim;
    ASSERT_TRUE(sim.start({"set zark.security 5"})) << sim.error().toStdString();
    installDataFiles();

    RunResult run = runAgent({"-status", "SERVERSETTINGS"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.toStdString(), fixture("serversettings-fips.txt").toStdString());

    zuvotest::setSimState("mount", "mounted", "/dev/sdb /media/usb\n");
    QDir().mkpath("/media/usb");
    zuvotest::writeFile("/media/usb/installset.json", "{}");
    run = runAgent({"-status", "serversettings"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.toStdString(), fixture("serversettings-fips-usb.txt").toStdString());
    expectUnlogged(run.out);
}

namespace
{

const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue");
const QString kRepository = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository");

// A collection whose members are resources of their own.
void putCollection(VexaSim& sim, const QString& path, const Json::Value& entries)
{
    Json::Value collection;
    collection["@odata.id"] = (path + "/").toStdString();
    collection["Members"] = Json::Value(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        const QString member = QStringLiteral("%1/%2/").arg(path).arg(i + 1);
        Json::Value entry = entries[i];
        entry["@odata.id"] = member.toStdString();
        putJson(sim, member, entry, QStringLiteral("allow=GET "));
        collection["Members"][i]["@odata.id"] = member.toStdString();
    }
    collection["Members@odata.count"] = int(entries.size());
    putJson(sim, path + "/", collection, QStringLiteral("allow=GET "));
}

// The run against the fixture; the output kept beside the build on a mismatch.
void expectFixture(const QString& name, const RunResult& run)
{
    EXPECT_EQ(run.exitCode, 0) << name.toStdString();
    const QByteArray expected = fixture(name);
    EXPECT_EQ(run.out.toStdString(), expected.toStdString()) << name.toStdString();
    if (run.out != expected)
        zuvotest::writeFile(QStringLiteral(ZUVO_BUILD_DIR "/") + name + ".actual", run.out);
    expectUnlogged(run.out);
}

Json::Value components(const char* type, int count, int from)
{
    Json::Value list(Json::arrayValue);
    for (int i = from; i < from + count; ++i) {
        Json::Value c;
        const std::string n = std::to_string(i);
        c["ComponentFileName"] = std::string(type) + "-" + n + ".pkg";
        c["ComponentName"] = std::string(type) + " component " + n;
        c["ComponentType"] = type;
        c["DeploymentResult"] = "Success";
        c["InstalledVersion"] = "2." + n;
        c["PreviousInstalledVersion"] = "1." + n;
        c["VersionInBaseline"] = "2." + n;
        c["RebootRequired"] = i % 2 ? "Yes" : "No";
        list.append(c);
    }
    return list;
}

} // namespace

TEST(StatusCommand, FreshDefaults)
{
    VexaSim sim;
    START_E2E(sim);
    seedPages(sim, Pages());
    expectFixture("fresh.txt", runAgent({"-status"}));
}

TEST(StatusCommand, ConsoleManagedWithApplianceAndMaskedBaseline)
{
    VexaSim sim;
    START_E2E(sim);
    Pages pages;
    pages.tools = R"({"OperationRequestor":"WZCorlane","Mode":"onDemand"})";
    pages.settings = R"({"UriBaseline":"https://u:Pw7q@depot.example/baseline.iso",
        "UriBaselineVersion":"2026.12.0"})";
    // A console that drives the server: its requestor stays.
    pages.console = R"({"InstallState":{"State":"Idle","MessageID":"","AdditionalMessageIDs":[]},
        "EnableVexaQueuedUpdates":true,"ApplianceUri":"https://corlane.example/",
        "InstallType":"FirmwareAndDrivers","BaselineUri":"","ForceInstall":false})";
    seedPages(sim, pages);
    zuvotest::registerSecret(QStringLiteral("URI password"), "Pw7q");
    const RunResult run = runAgent({"-status"});
    expectFixture("corlane.txt", run);
}

TEST(StatusCommand, WaitingSchedule)
{
    VexaSim sim;
    START_E2E(sim);
    Pages pages;
    pages.settings = R"({"RequestStatus":"Scheduled","Schedule":{"DateTime":
        "2026-12-27T10:00:00Z","Recurrence":0,"ScheduleType":"Once","ScheduleStatus":"Waiting",
        "ScheduleOptions":""}})";
    // The schedule is the console's.
    pages.console = R"({"InstallState":{"State":"Scheduled","MessageID":"",
        "AdditionalMessageIDs":[]},"InstallSchedule":{"DateTime":"2026-12-27T10:00:00Z",
        "ScheduleOptions":"","ScheduleType":"Once","ScheduledDelayedDateTime":""},
        "EnableVexaQueuedUpdates":false,"BaselineUri":"","InstallType":"","ForceInstall":false})";
    seedPages(sim, pages);
    putJson(sim, "/redfish/v1/Managers/1/DateTime/",
            parse(R"({"@odata.id":"/redfish/v1/Managers/1/DateTime/",
                      "DateTime":"2026-12-27T09:58:59+00:00"})"),
            QStringLiteral("allow=GET,PATCH "));
    expectFixture("schedule.txt", runAgent({"-status"}));
}

TEST(StatusCommand, StagedShowsTheStagingResults)
{
    VexaSim sim;
    START_E2E(sim);
    Pages pages;
    pages.tools = R"({"Mode":"onDemand"})";
    pages.settings = R"({"RequestStatus":"Staged","UriBaseline":"http://depot.example/b.iso",
        "UriBaselineVersion":"2026.12.0"})";
    Json::Value inventory;
    inventory["HasFailedDependencies"] = false;
    inventory["HasOmittedComponents"] = false;
    inventory["RebootRequiredAfterDeploy"] = true;
    inventory["ComponentCount"] = 3;
    inventory["SoftwareAndDriverComponentCount"] = 1;
    inventory["FirmwareComponentCount"] = 2;
    inventory["ComponentInventory"] = components("Firmware", 2, 1);
    inventory["ComponentInventory"].append(components("Driver", 1, 3)[0]);
    pages.inventory = QByteArray::fromStdString(compact(inventory));
    seedPages(sim, pages);
    expectFixture("staged.txt", runAgent({"-status"}));
}

TEST(StatusCommand, ActivatedShowsTheDeploymentResults)
{
    VexaSim sim;
    START_E2E(sim);
    Pages pages;
    pages.tools = R"({"Mode":"onDemand"})";
    pages.settings = R"({"RequestStatus":"Activated","UriBaseline":"http://depot.example/b.iso",
        "UriBaselineVersion":"2026.12.0","EnableVexaQueuedUpdates":false})";
    Json::Value inventory;
    inventory["IsInstallerSuccess"] = true;
    inventory["NodeStatus"] = "Updated";
    inventory["HasFailedDependencies"] = true;
    inventory["HasOmittedComponents"] = false;
    inventory["RebootRequiredAfterDeploy"] = true;
    inventory["ComponentCount"] = 4;
    inventory["SoftwareAndDriverComponentCount"] = 2;
    inventory["FirmwareComponentCount"] = 2;
    inventory["ComponentInventory"] = components("Firmware", 2, 1);
    for (const Json::Value& c : components("Software", 2, 3))
        inventory["ComponentInventory"].append(c);
    Json::Value failed;
    failed["ComponentFileName"] = "agent-5.vib";
    failed["ComponentName"] = "Management agent";
    failed["VersionInBaseline"] = "5.0";
    failed["ReasonForFailedDependency"] = "libssl-3.0,net-driver >= 2.1";
    inventory["FailedDependencyComponents"].append(failed);
    pages.inventory = QByteArray::fromStdString(compact(inventory));
    seedPages(sim, pages);
    expectFixture("activated.txt", runAgent({"-status"}));
}

TEST(StatusCommand, QueuedUpdateShowsTheControllerQueue)
{
    VexaSim sim;
    START_E2E(sim);
    Pages pages;
    pages.settings = R"({"RequestStatus":"Idle","EnableVexaQueuedUpdates":true})";
    seedPages(sim, pages);
    putCollection(sim, kQueue, parse(R"([
        {"Command":"ApplyUpdate","Filename":"nic-22.1.fwpkg","State":"Pending",
         "Name":"NIC firmware","UpdatableBy":["RuntimeAgent","Bmc"]},
        {"Command":"ApplyUpdate","Filename":"bios-3.2.fwpkg","State":"Pending",
         "Name":"System BIOS","UpdatableBy":"Uefi"},
        {"Command":"ResetServer","State":"Pending","Name":"Reset"}])"));
    Json::Value repository(Json::arrayValue);
    for (int i = 0; i < 18; ++i) {
        Json::Value e;
        e["Filename"] = "other-" + std::to_string(i) + ".fwpkg";
        e["Version"] = "1." + std::to_string(i);
        e["Criticality"] = "Optional";
        e["Activates"] = "Immediately";
        repository.append(e);
    }
    repository.append(parse(R"({"Filename":"bios-3.2.fwpkg","Version":"3.2",
        "Criticality":"Critical","Activates":"AfterReboot"})"));
    repository.append(parse(R"({"Filename":"nic-22.1.fwpkg","Version":"22.1",
        "Criticality":"Recommended","Activates":"Immediately"})"));
    putCollection(sim, kRepository, repository);
    expectFixture("queued.txt", runAgent({"-status"}));
    EXPECT_TRUE(logHas("zuvo", "Brenmoor Mode : Fetch Vexa task queue directly"));
    EXPECT_TRUE(logHas("zuvo", "Number of entries in the component repository is 20"));
}
