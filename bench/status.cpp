// Wall time of "zuvo -status" against the controller stand-in, for a deployed baseline of 50
// components and for a controller-queued update (two queued updates, a repository of twenty),
// beside "zuvo -version" (start-up alone) and a REST channel made anew, as each run of the agent
// makes one. Every round takes all three, alternating which of VERSION and STATUS goes first, so
// that a slow moment of a shared machine falls on the figures of one round alike. The per-round
// figure is (STATUS - VERSION - channel preparation) / (requests x round trip), and beside it the
// same over the time of STATUS's own requests: the ones the stand-in logged for that run (their
// count and kind), sent again over a channel of the bench's own, a GET as a GET and a write as a
// PATCH that leaves the page as it is. Near 1 when the requests are where the time goes. Prints
// min/median/max of each over the rounds and the REST requests per command. No goal: the
// figures are reported.
//
// Run inside the test sandbox (it starts the stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_status [ROUNDS]   (default 15)
#include "benchsupport.h"
#include "global.h"
#include "spread.h"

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

// The stand-in's request log, one line per request: "METHOD PATH STATUS headers=... token=...".
QList<QByteArray> restLog()
{
    QFile f(QString::fromLatin1(kStandInState) + "/rest.log");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

int restLogLines()
{
    return restLog().size();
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

// One run of the agent: wall seconds (negative when it failed) and the REST requests it made.
struct Run {
    double seconds = 0;
    int requests = 0;
    std::vector<std::string> lines; // its requests as the stand-in logged them
};

Run runCounted(const std::string& agent, const char* word)
{
    Run r;
    const int before = restLogLines();
    r.seconds = runAgent(agent, word);
    const QList<QByteArray> log = restLog();
    for (int i = before; i < log.size(); ++i)
        r.lines.push_back(log.at(i).toStdString());
    r.requests = int(r.lines.size());
    if (r.seconds < 0) {
        QFile out(QStringLiteral("/tmp/bench_status.out"));
        if (out.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "%s %s failed:\n%s\n", agent.c_str(), word,
                         out.readAll().right(400).constData());
    }
    return r;
}

// The per-round figures of one STATUS case; false when a run failed.
bool measureCase(const char* name, const std::string& agent, int rounds)
{
    std::vector<double> status, version, trip, preparation, requests, versionRequests, share;
    std::vector<double> own, ownShare;
    RequestsCost kinds;
    for (int i = 0; i < rounds; ++i) {
        const ChannelTrip channel = channelTrip(5);
        Run v;
        Run s;
        if (i % 2) {
            s = runCounted(agent, "-status");
            v = runCounted(agent, "-version");
        } else {
            v = runCounted(agent, "-version");
            s = runCounted(agent, "-status");
        }
        if (v.seconds < 0 || s.seconds < 0)
            return false;
        status.push_back(s.seconds * 1e3);
        version.push_back(v.seconds * 1e3);
        trip.push_back(channel.roundTrip * 1e3);
        preparation.push_back(channel.preparation * 1e3);
        requests.push_back(s.requests);
        versionRequests.push_back(v.requests);
        share.push_back(s.requests > 0 ? (s.seconds - v.seconds - channel.preparation) /
                                             (s.requests * channel.roundTrip)
                                       : 0);
        // The requests this STATUS made, sent again after it: their own cost.
        kinds = requestsCost(s.lines);
        own.push_back(kinds.seconds * 1e3);
        ownShare.push_back(
            kinds.seconds > 0 ? (s.seconds - v.seconds - channel.preparation) / kinds.seconds : 0);
    }
    std::printf("%s:\n", name);
    report("  zuvo -status, ms", status, "%.1f");
    report("  zuvo -version, ms", version, "%.1f");
    report("  channel preparation, ms", preparation, "%.2f");
    report("  REST GET round trip, ms", trip, "%.2f");
    report("  requests per -status", requests, "%.0f");
    report("  requests per -version", versionRequests, "%.0f");
    report("  (S - V - prep) / (requests x rt)", share, "%.2f");
    std::printf("  requests of the last -status: %d GET, %d PATCH, %d of the session; %d not "
                "sent again or refused\n",
                kinds.gets, kinds.writes, kinds.sessions, kinds.failed);
    report("  its requests sent again, ms", own, "%.1f");
    report("  (S - V - prep) / their own time", ownShare, "%.2f");
    return kinds.failed == 0;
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string root = buildDir().toStdString();
    if (!inSandbox(argv[0]))
        return 77;
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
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
    seedActivated();
    const bool activated = measureCase("Activated, 50 components", agent, rounds);
    seedQueued();
    const bool queued = activated && measureCase("queued update", agent, rounds);
    stopStandIn(pid);
    if (!activated || !queued)
        return 1;
    return 0;
}
