// Wall time of "zuvo -status" against the controller stand-in, for a deployed baseline of 50
// components and for a controller-queued update (two queued updates, a repository of twenty),
// beside "zuvo -version" (start-up alone) and one REST GET round trip over the same channel.
// Per case: median and 90th percentile, REST requests per run (from the stand-in's request
// log), and (STATUS - VERSION) / (requests x round trip): near 1 when the requests are where
// the time goes.
//
// Run inside the test sandbox (it starts the stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_status [RUNS]
#include "benchsupport.h"
#include "global.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

using namespace bench;

namespace
{

using Clock = std::chrono::steady_clock;

const QString kVital = QStringLiteral("/opt/zuvo/vital");

std::string g_data; // the build's data folder

// A data file's defaults with the members of changes replaced.
Json::Value withDefaults(const char* file, const Json::Value& changes)
{
    Json::Value base = parse(readText(QString::fromStdString(g_data + "/" + file)).toStdString());
    for (const std::string& name : changes.getMemberNames())
        base[name] = changes[name];
    return base;
}

int restLogLines()
{
    QFile f(QString::fromLatin1(kStandInState) + "/rest.log");
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return int(f.readAll().count('\n'));
}

// Wall seconds of one run of the agent, its output discarded; negative when it failed.
double runAgent(const std::string& agent, const char* word)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/tmp/bench_status.out",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(agent.c_str()), const_cast<char*>(word), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -s;
}

struct Figures {
    double median = 0;
    double p90 = 0;
    double requests = 0;
    int failed = 0;
};

Figures measure(const std::string& agent, const char* word, int runs)
{
    std::vector<double> times;
    int requests = 0;
    Figures f;
    for (int i = 0; i < runs; ++i) {
        const int before = restLogLines();
        const double s = runAgent(agent, word);
        requests += restLogLines() - before;
        if (s < 0 && f.failed++ == 0) {
            QFile out(QStringLiteral("/tmp/bench_status.out"));
            if (out.open(QIODevice::ReadOnly))
                std::fprintf(stderr, "%s %s failed:\n%s\n", agent.c_str(), word,
                             out.readAll().right(400).constData());
        }
        times.push_back(std::abs(s));
    }
    std::sort(times.begin(), times.end());
    f.median = times[times.size() / 2];
    f.p90 = times[std::min(times.size() - 1, size_t(times.size() * 9 / 10))];
    f.requests = double(requests) / runs;
    return f;
}

Json::Value component(int i)
{
    Json::Value c;
    const bool firmware = i % 2 == 0;
    c["ComponentFileName"] = "component-" + std::to_string(i) + (firmware ? ".fwpkg" : ".vib");
    c["ComponentName"] = "Component " + std::to_string(i);
    c["ComponentType"] = firmware ? "Firmware" : "Driver";
    c["DeploymentResult"] = "Success";
    c["InstalledVersion"] = "2." + std::to_string(i);
    c["PreviousInstalledVersion"] = "1." + std::to_string(i);
    c["VersionInBaseline"] = "2." + std::to_string(i);
    c["RebootRequired"] = firmware ? "Yes" : "No";
    return c;
}

// The console's baseline page: without it every page read waits out the adapter's retries.
void seedConsole(bool queued)
{
    Json::Value console;
    console["InstallState"]["State"] = "Activated";
    console["BaselineUri"] = "http://depot.example/baseline.iso";
    console["InstallType"] = "FirmwareOnly";
    console["ForceInstall"] = false;
    console["EnableVexaQueuedUpdates"] = queued;
    putPage("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/", console);
}

// The deployed baseline, in the local copies and on the controller's pages alike.
void seedActivated()
{
    seedConsole(false);
    Json::Value tools;
    // A running service: the runner's automatic-mode check leaves the Mode alone.
    tools["ServiceState"] = "Running";
    tools["Mode"] = "onDemand";
    tools["OperationRequestor"] = "OS Administrator";
    tools["StagingDirectory"] = "/opt/zuvo/tmp/stagingdirectory";
    tools["PollingIntervalInMinutes"] = 5;
    tools["Verify"] = "autoVerify";
    Json::Value settings;
    settings["RequestStatus"] = "Activated";
    settings["UriBaseline"] = "http://depot.example/baseline.iso";
    settings["UriBaselineVersion"] = "2026.12";
    settings["EnableVexaQueuedUpdates"] = false;
    settings["DirectDeploy"] = false;
    settings["AdditionalMessageIDs"] = Json::Value(Json::arrayValue);
    Json::Value inventory;
    inventory["IsInstallerSuccess"] = true;
    inventory["NodeStatus"] = "Updated";
    inventory["HasFailedDependencies"] = false;
    inventory["HasOmittedComponents"] = false;
    inventory["RebootRequiredAfterDeploy"] = true;
    inventory["ComponentCount"] = 50;
    inventory["SoftwareAndDriverComponentCount"] = 25;
    inventory["FirmwareComponentCount"] = 25;
    for (int i = 0; i < 50; ++i)
        inventory["ComponentInventory"].append(component(i));
    tools = withDefaults("ZUVO_Ryn10.json", tools);
    settings = withDefaults("ZUVOSettings_Ryn10.json", settings);
    // The pull writes the whole schedule back; a member the page lacks is refused and the
    // adapter's retries would be what the bench measures.
    settings["Schedule"]["ScheduledDelayedDateTime"] = "";
    writeText(kVital + "/CZUVOData.json", QByteArray::fromStdString(compact(tools)));
    writeText(kVital + "/CZUVOSettingsData.json", QByteArray::fromStdString(compact(settings)));
    writeText(kVital + "/CSystemInventory.json", QByteArray::fromStdString(compact(inventory)));
    putPage("/redfish/v1/systems/1/wzzuvo/", tools);
    putPage("/redfish/v1/systems/1/wzzuvo/settings/", settings);
    inventory["@odata.id"] = "/redfish/v1/systems/1/wzzuvo/systeminventory/";
    putPage("/redfish/v1/systems/1/wzzuvo/systeminventory/", inventory);
    control("taskqueue.set");
}

// Two queued updates and a server reset, a repository of twenty.
void seedQueued()
{
    const std::string queue = "/redfish/v1/UpdateService/UpdateTaskQueue";
    const std::string repository = "/redfish/v1/UpdateService/ComponentRepository";
    Json::Value q;
    q["@odata.id"] = queue + "/";
    const char* commands[] = {"ApplyUpdate", "ApplyUpdate", "ResetServer"};
    for (int i = 0; i < 3; ++i) {
        Json::Value t;
        const std::string link = queue + "/" + std::to_string(i + 1) + "/";
        t["@odata.id"] = link;
        t["Command"] = commands[i];
        t["State"] = "Pending";
        t["Filename"] = "queued-" + std::to_string(i) + ".fwpkg";
        t["Name"] = "Queued " + std::to_string(i);
        t["UpdatableBy"].append("RuntimeAgent");
        t["UpdatableBy"].append("Bmc");
        putPage(link, t);
        q["Members"][i]["@odata.id"] = link;
    }
    q["Members@odata.count"] = 3;
    putPage(queue + "/", q);
    Json::Value r;
    r["@odata.id"] = repository + "/";
    for (int i = 0; i < 20; ++i) {
        Json::Value e;
        const std::string link = repository + "/" + std::to_string(i + 1) + "/";
        e["@odata.id"] = link;
        e["Filename"] = "queued-" + std::to_string(i) + ".fwpkg";
        e["Version"] = "3." + std::to_string(i);
        e["Criticality"] = "Recommended";
        e["Activates"] = i == 1 ? "AfterReboot" : "Immediately";
        putPage(link, e);
        r["Members"][i]["@odata.id"] = link;
    }
    r["Members@odata.count"] = 20;
    putPage(repository + "/", r);
    seedConsole(true);
    Json::Value settings;
    settings["RequestStatus"] = "Idle";
    settings["EnableVexaQueuedUpdates"] = true;
    settings = withDefaults("ZUVOSettings_Ryn10.json", settings);
    settings["Schedule"]["ScheduledDelayedDateTime"] = "";
    writeText(kVital + "/CZUVOSettingsData.json", QByteArray::fromStdString(compact(settings)));
    putPage("/redfish/v1/systems/1/wzzuvo/settings/", settings);
}

void report(const char* name, const Figures& f, const Figures& version, double trip)
{
    const double share = f.requests > 0 ? (f.median - version.median) / (f.requests * trip) : 0;
    std::printf("%-28s median %7.1f ms  p90 %7.1f ms  requests %5.1f  (S-V)/(n*rt) %5.2f%s\n", name,
                f.median * 1e3, f.p90 * 1e3, f.requests, share,
                f.failed ? "  (some runs failed)" : "");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string root = buildDir().toStdString();
    if (!inSandbox(argv[0]))
        return 77;
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    const std::string agent = root + "/service/zuvo";
    g_data = root + "/data";
    linkCryptoLibrary();
    QDir().mkpath(kVital);
    QDir().mkpath(QStringLiteral("/opt/zuvo/tmp/stagingdirectory"));

    const pid_t pid = startStandIn(root + "/sim/zuvo-vexad", kProductionProfile);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start the controller stand-in\n");
        return 1;
    }
    CGlobal::initDirectories();
    CGlobal::loadOpenSslLibrary();
    const double trip = roundTrip(50);
    const Figures version = measure(agent, "-version", runs);
    seedActivated();
    const Figures activated = measure(agent, "-status", runs);
    seedQueued();
    const Figures queued = measure(agent, "-status", runs);
    stopStandIn(pid);

    std::printf("REST GET round trip          median %7.2f ms\n", trip * 1e3);
    std::printf("%-28s median %7.1f ms  p90 %7.1f ms  requests %5.1f\n", "zuvo -version",
                version.median * 1e3, version.p90 * 1e3, version.requests);
    report("zuvo -status, Activated(50)", activated, version, trip);
    report("zuvo -status, queued update", queued, version, trip);
    return 0;
}
