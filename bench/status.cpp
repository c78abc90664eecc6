// Wall time of "zuvo -status" against the controller stand-in, for a deployed baseline of 50
// components and for a controller-queued update (two queued updates, a repository of twenty),
// beside "zuvo -version" (start-up alone) and one REST GET round trip over the same channel.
// Per case: median and 90th percentile, REST requests per run (from the stand-in's request
// log), and (STATUS - VERSION) / (requests x round trip): near 1 when the requests are where
// the time goes.
//
// Run inside the test sandbox (it starts the stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_status [RUNS]
#include "global.h"
#include "kvradapter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

const char* const kState = "/sim/vexa";
const char* const kMount = "/vmfs/devices/char/vmkdriver";
const char* const kVital = "/opt/zuvo/vital";

bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

void writeText(const std::string& path, const std::string& text)
{
    QFile f(QString::fromStdString(path));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text.data(), qint64(text.size()));
}

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// One control line to the stand-in; its answer.
std::string control(const std::string& line)
{
    const std::string path = std::string(kState) + "/control.sock";
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string();
    std::string got;
    const std::string msg = line + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size())) {
        char buf[512];
        while (got.find('\n') == std::string::npos) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
    }
    ::close(fd);
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r'))
        got.pop_back();
    return got;
}

bool put(const std::string& path, const Json::Value& body)
{
    return control("rest.put allow=GET,PUT,PATCH " + path + " " + compact(body)) == "ok";
}

std::string g_data; // the build's data folder

// A data file's defaults with the members of changes replaced.
Json::Value withDefaults(const char* file, const Json::Value& changes)
{
    Json::Value base;
    QFile f(QString::fromStdString(g_data + "/" + file));
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray text = f.readAll();
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        std::string errs;
        r->parse(text.constData(), text.constData() + text.size(), &base, &errs);
    }
    for (const std::string& name : changes.getMemberNames())
        base[name] = changes[name];
    return base;
}

pid_t startStandIn(const std::string& exe)
{
    ::mkdir("/sim", 0755);
    ::mkdir(kState, 0755);
    ::unlink((std::string(kState) + "/vexad.pid").c_str());
    writeText(std::string(kState) + "/profile", "set zark.security 3\nset rest.production 1\n");
    std::string state = kState, mount = kMount;
    char* argv[] = {const_cast<char*>(exe.c_str()),
                    const_cast<char*>("--state"),
                    &state[0],
                    const_cast<char*>("--mount"),
                    &mount[0],
                    nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    for (int i = 0;
         i < 200 && (!exists(std::string(kState) + "/vexad.pid") || control("ping") != "ok"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (control("ping") != "ok") {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void stopStandIn(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int restLogLines()
{
    QFile f(QString::fromLatin1(kState) + "/rest.log");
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
    control("rest.put allow=GET,PUT,PATCH "
            "/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/ " +
            compact(console));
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
    writeText(std::string(kVital) + "/CZUVOData.json", compact(tools));
    writeText(std::string(kVital) + "/CZUVOSettingsData.json", compact(settings));
    writeText(std::string(kVital) + "/CSystemInventory.json", compact(inventory));
    put("/redfish/v1/systems/1/wzzuvo/", tools);
    put("/redfish/v1/systems/1/wzzuvo/settings/", settings);
    inventory["@odata.id"] = "/redfish/v1/systems/1/wzzuvo/systeminventory/";
    put("/redfish/v1/systems/1/wzzuvo/systeminventory/", inventory);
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
        put(link, t);
        q["Members"][i]["@odata.id"] = link;
    }
    q["Members@odata.count"] = 3;
    put(queue + "/", q);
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
        put(link, e);
        r["Members"][i]["@odata.id"] = link;
    }
    r["Members@odata.count"] = 20;
    put(repository + "/", r);
    seedConsole(true);
    Json::Value settings;
    settings["RequestStatus"] = "Idle";
    settings["EnableVexaQueuedUpdates"] = true;
    settings = withDefaults("ZUVOSettings_Ryn10.json", settings);
    settings["Schedule"]["ScheduledDelayedDateTime"] = "";
    writeText(std::string(kVital) + "/CZUVOSettingsData.json", compact(settings));
    put("/redfish/v1/systems/1/wzzuvo/settings/", settings);
}

// Median seconds of one GET over the channel, after the session is open.
double roundTrip(int runs)
{
    CKVRAdapter adapter(QString(), false, true);
    HSharedPtr record;
    QString etag;
    adapter.getJsonResource(QStringLiteral("/redfish/v1/"), record, etag);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        adapter.getJsonResource(QStringLiteral("/redfish/v1/"), record, etag);
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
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
    const char* build = std::getenv("ZUVO_BUILD_DIR");
    const std::string root =
        build ? build
              : QDir(QCoreApplication::applicationDirPath() + "/..").absolutePath().toStdString();
    if (!exists("/sim") || getuid() != 0) {
        std::fprintf(stderr, "run inside the test sandbox: tests/sandbox/sandbox.sh BUILD -- %s\n",
                     argv[0]);
        return 77;
    }
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    const std::string agent = root + "/service/zuvo";
    g_data = root + "/data";
    ::mkdir("/usr/lib64", 0755);
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/lib64/libcrypto.so.3",
                            "/usr/lib/libcrypto.so.3"})
        if (exists(lib) && symlink(lib, "/usr/lib64/libcrypto.so.3") == 0)
            break;
    QDir().mkpath(QString::fromLatin1(kVital));
    QDir().mkpath(QStringLiteral("/opt/zuvo/tmp/stagingdirectory"));

    const pid_t pid = startStandIn(root + "/sim/zuvo-vexad");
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
