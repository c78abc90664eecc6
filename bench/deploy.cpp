// Where the time of "zuvo -deploy" goes, for 1, 10, 50 and 200 staged components against the
// stand-ins (node code 0: deploy, results, report, verification, "Activated"). Each step's time
// comes from the stamps of the agent's own log lines, the update manager's run from the
// stand-in's "started:"/"ended:" records. Beside them, in the same run: the stand-in tool alone
// on the same components (started by hand with an input file of its own), and per step the
// REST requests the agent logged times one REST GET round trip over the same channel. The
// sizes are taken in turn in every round, each round starting one size further on, so that a
// slow moment of a shared machine does not always fall on the same size; the table holds the
// medians of the rounds, and per size the whole run and, against the smallest size's run of the
// same round, the time per added component as min/median/max, so that growth with the number
// of components can be told from noise. Goal: growth is linear, judged per round by a
// least-squares fit over the round's sizes (see linearityVerdict), at the median of the rounds
// that tell. It prints figures; it is never a timed test.
//
// Run inside the test sandbox (it starts the stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_deploy [--dump] [ROUNDS]  (3 rounds)
#include "benchsupport.h"
#include "global.h"
#include "spread.h"
#include "wzkormadapter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace bench;

namespace
{

using Clock = std::chrono::steady_clock;

const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
const QString kAgent = QStringLiteral("/opt/zuvo/bin/zuvo");
const QString kKormState = QStringLiteral("/sim/state/korm");
const QString kKormLog = QStringLiteral("/sim/log/korm.log");
const std::string kRoot = "/redfish/v1/systems/1/wzzuvo/";
const std::string kSettings = kRoot + "settings/";
const std::string kInventory = kRoot + "systeminventory/";

// Members of a page replaced, as a console would.
bool setMembers(const std::string& path, const Json::Value& members)
{
    Json::Value page = parse(control("rest.get " + path));
    if (!page.isObject())
        page = Json::Value(Json::objectValue);
    for (const std::string& name : members.getMemberNames())
        page[name] = members[name];
    return putPage(path, page);
}

bool copyExecutable(const QString& from, const QString& to)
{
    QDir().mkpath(QFileInfo(to).path());
    QFile::remove(to);
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString componentName(int i)
{
    return QStringLiteral("component-%1.rpm").arg(i);
}

// The staging directory as a stage leaves it: the update-manager stand-in in the new layout
// and the components.
bool layOutStaging(const QString& build, int n)
{
    QDir(kStaging).removeRecursively();
    bool ok = copyExecutable(build + "/sim/korm/korm", kStaging + "/x64/korm_bin_x64") &&
              copyExecutable(build + "/sim/korm/gatherlogs.sh", kStaging + "/gatherlogs.sh");
    for (const char* plain :
         {"x64/wzoncfg", "x64/libwzoncfg64.so", "x64/korm_service_x64", "x64/rest/vexarest",
          "x64/rest/vexarest_nexo.so", "x64/rest/redfish.conf", "korm812_b1.txt"})
        writeText(kStaging + "/" + plain, "stand-in\n");
    for (int i = 0; i < n; ++i)
        writeText(kStaging + "/" + componentName(i), "package " + QByteArray::number(i) + "\n");
    return ok;
}

// What the update-manager stand-in reports: every component installed, no reboot; the verify
// pass finds nothing left to install.
void kormReports(int n)
{
    QByteArray results, inventory;
    for (int i = 0; i < n; ++i) {
        const QByteArray f = componentName(i).toUtf8();
        results += "<Component><ComponentName>" + f + "</ComponentName><ComponentDescription>" + f +
                   "</ComponentDescription><InstalledVersion>2.0</InstalledVersion>"
                   "<PreviousVersion>1.0</PreviousVersion><ResultCode>0</ResultCode>"
                   "<IsComponentSuccess>true</IsComponentSuccess><ComponentReturnCode>Success"
                   "</ComponentReturnCode><ComponentSize>10</ComponentSize>"
                   "<ComponentInstallTimeInSecs>3</ComponentInstallTimeInSecs></Component>";
        inventory += "<component><filename>" + f + "</filename><name>" + f +
                     "</name><typeofcomponent>Software</typeofcomponent></component>";
    }
    writeText(kKormState + "/installdetails.xml",
              "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess>"
              "<HasOmittedComponents>false</HasOmittedComponents><ComponentCount>" +
                  QByteArray::number(n) + "</ComponentCount><NodeReturnCode>0</NodeReturnCode>" +
                  "<ComponentResults>" + results + "</ComponentResults></InstallDetails>");
    writeText(kKormState + "/reportdir/KORM_Combined_Report_1.xml",
              "<combinedreport><updatetobeappliedreport><system><needs_install></needs_install>"
              "<has_failed_dependencies>false</has_failed_dependencies>"
              "<has_omitted_components>false</has_omitted_components></system>"
              "</updatetobeappliedreport><inventoryreport>" +
                  inventory + "</inventoryreport></combinedreport>\n");
}

bool seedRequest(int n)
{
    Json::Value tools;
    tools["Mode"] = "OnDemand";
    tools["StagingDirectory"] = kStaging.toStdString();
    Json::Value settings;
    settings["RequestStatus"] = "Staged";
    settings["MessageID"] = "Success";
    settings["AdditionalMessageIDs"] = Json::Value(Json::arrayValue);
    settings["EnableVexaQueuedUpdates"] = false;
    settings["DirectDeploy"] = false;
    settings["UriBaseline"] = "http://depot.example/sp.iso";
    settings["UriBaselineVersion"] = "2026.12.0";
    settings["WaitTimeInSeconds"] = 0;
    Json::Value inventory;
    inventory["ComponentInventory"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < n; ++i) {
        Json::Value c;
        c["ComponentFileName"] = componentName(i).toStdString();
        c["ComponentName"] = componentName(i).toStdString();
        c["DeploymentResult"] = "NotDeployed";
        inventory["ComponentInventory"].append(c);
    }
    return setMembers(kRoot, tools) && setMembers(kSettings, settings) &&
           setMembers(kInventory, inventory);
}

struct LogLine {
    qint64 ms;    // since the epoch
    QString text; // the message, white space removed (the logger slices long lines)
};

QString squeezed(QString s)
{
    return s.remove(QRegularExpression(QStringLiteral("\\s+")));
}

// The agent's log entries: "[LEVEL] :: MMM-dd-yyyy hh:mm:ss:zzz ap :: [file:line] :: text", long
// texts continued on the following lines up to a blank one.
std::vector<LogLine> agentLog()
{
    static const QRegularExpression stamped(
        QStringLiteral("^\\[[A-Z]+\\] :: ([A-Z][a-z]{2}-\\d{2}-\\d{4} \\d{2}:\\d{2}:\\d{2}:\\d{3} "
                       "[ap]m) :: (.*)$"));
    const QLocale c(QLocale::C);
    std::vector<LogLine> out;
    const QDir dir(QStringLiteral("/opt/zuvo/tmp"));
    const QStringList names =
        dir.entryList({QStringLiteral("zuvo_*.log")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        bool open = false;
        for (const QString& line : QString::fromUtf8(readText(dir.filePath(name))).split('\n')) {
            const QRegularExpressionMatch m = stamped.match(line);
            if (m.hasMatch()) {
                const QDateTime t = c.toDateTime(m.captured(1).toUpper(),
                                                 QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz AP"));
                open = t.isValid();
                if (open)
                    out.push_back({t.toMSecsSinceEpoch(), squeezed(m.captured(2))});
            } else if (line.trimmed().isEmpty()) {
                open = false;
            } else if (open) {
                out.back().text += squeezed(line);
            }
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const LogLine& a, const LogLine& b) { return a.ms < b.ms; });
    return out;
}

// The stand-in's runs as "started:"/"ended:" pairs, in ms since the epoch.
std::vector<std::pair<qint64, qint64>> kormRuns()
{
    std::vector<std::pair<qint64, qint64>> runs;
    for (const QString& line : QString::fromUtf8(readText(kKormLog)).split('\n')) {
        if (line.startsWith(QLatin1String("started: ")))
            runs.push_back({qint64(line.mid(9).toDouble() * 1000), -1});
        else if (line.startsWith(QLatin1String("ended: ")) && !runs.empty())
            runs.back().second = qint64(line.mid(7).toDouble() * 1000);
    }
    return runs;
}

// Wall seconds of one run, negative when it failed; its output (both channels) into output.
double runTimed(const QString& program, const QStringList& args, const QByteArray& input,
                QByteArray* output = nullptr,
                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    const auto t0 = Clock::now();
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(600000);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? s : -s;
}

// The stand-in alone over the staged components: its own deploy input, encrypted by the
// agent's own code, the key on its standard input.
double toolAlone()
{
    const QString data = "DEBUGLOGDIR=" + kStaging +
                         "/kormdebuglogdir\nSILENT=YES\nSOURCEPATH=" + kStaging +
                         "\nONFAILEDDEPENDENCY=OMITCOMPONENT";
    const QString input = kStaging + "/benchinputfile.txt";
    CWZKORMAdapter adapter(kStaging, kStaging, nullptr, false, true);
    QString key;
    if (adapter.encryptInputFile(data, input, key) != 0)
        return -1;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORM_ROOT"), kStaging);
    return runTimed(kStaging + "/x64/korm_bin_x64", {"-inputfileenc", input}, key.toLatin1() + "\n",
                    nullptr, env);
}

struct Step {
    const char* name;
    const char* from; // the marker line the step starts at (first after the one before)
    const char* to;
};

// Markers in the order the deploy logs them; "@started"/"@ended" are the stand-in's records.
const Step kSteps[] = {
    {"start-up, preparation", "Arguments=", "Object creation successfull"},
    {"gate", "Object creation successfull", "Deploy Start time - "},
    {"\"Installing\"", "Deploy Start time - ", "Deploying using baseline"},
    {"content checks", "Deploying using baseline", "KORM version:"},
    {"old reports, work files", "KORM version:", "major = "},
    {"settings backup", "major = ", "Calling install() in wzkorm adapter"},
    {"tool input, launch", "Calling install() in wzkorm adapter", "@started"},
    {"tool run", "@started", "@ended"},
    {"watcher grace", "@ended", "output = ["},
    {"post-deploy writes", "output = [", "Deployment successful"},
    {"report", "Deployment successful", "For more details use zuvo"},
    {"verify", "For more details use zuvo", "Verification successful"},
};

struct Figures {
    double ms[std::size(kSteps)] = {};
    int requests[std::size(kSteps)] = {};
    bool found[std::size(kSteps)] = {};
    double wall = 0;
    double tool = 0;
    int installed = 0;
    QString state;
    qint64 pauseMs = 0;
    QString pauseBefore;
};

void measureSteps(Figures& f, bool dump)
{
    const std::vector<LogLine> log = agentLog();
    if (dump)
        for (const LogLine& l : log)
            std::fprintf(stderr, "%lld %s\n", (long long)l.ms,
                         l.text.left(140).toUtf8().constData());
    // The longest pause between two entries and the entry after it.
    for (size_t i = 1; i < log.size(); ++i)
        if (log[i].ms - log[i - 1].ms > f.pauseMs) {
            f.pauseMs = log[i].ms - log[i - 1].ms;
            f.pauseBefore = log[i].text.left(60);
        }
    const std::vector<std::pair<qint64, qint64>> runs = kormRuns();
    // The deploy's run of the tool: the first one started after the agent called it.
    qint64 started = -1, ended = -1;
    qint64 calledAt = -1;
    for (const LogLine& l : log)
        if (l.text.contains(QLatin1String("Callinginstall()inwzkormadapter"))) {
            calledAt = l.ms;
            break;
        }
    for (const auto& r : runs)
        if (calledAt > 0 && r.first >= calledAt && r.second > 0) {
            started = r.first;
            ended = r.second;
            break;
        }
    // Each marker: the stamp and the line index (REST requests are counted between indexes).
    auto find = [&](const char* marker, size_t fromIndex, qint64& ms, size_t& index) {
        if (marker[0] == '@') {
            ms = QByteArray(marker) == "@started" ? started : ended;
            index = fromIndex;
            while (index < log.size() && log[index].ms < ms)
                ++index;
            return ms > 0;
        }
        for (size_t i = fromIndex; i < log.size(); ++i)
            if (log[i].text.contains(squeezed(QLatin1String(marker)))) {
                ms = log[i].ms;
                index = i;
                return true;
            }
        return false;
    };
    size_t at = 0;
    for (size_t s = 0; s < std::size(kSteps); ++s) {
        qint64 a = 0, b = 0;
        size_t ia = 0, ib = 0;
        if (!find(kSteps[s].from, at, a, ia) || !find(kSteps[s].to, ia, b, ib))
            continue;
        f.found[s] = true;
        f.ms[s] = double(b - a);
        for (size_t i = ia; i < ib; ++i)
            f.requests[s] += log[i].text.contains(QLatin1String("InexecuteRedfishCall()"));
        at = ib;
    }
}

// One deploy of n staged components and its figures; false when they cannot be laid out.
bool deployOnce(const QString& build, int n, bool dump, Figures& f)
{
    if (!layOutStaging(build, n) || !seedRequest(n)) {
        std::fprintf(stderr, "cannot lay out %d components\n", n);
        return false;
    }
    kormReports(n);
    for (const QString& name :
         QDir(QStringLiteral("/opt/zuvo/tmp")).entryList({QStringLiteral("zuvo_*.log")}))
        QFile::remove(QStringLiteral("/opt/zuvo/tmp/") + name);
    const int installedBefore = QString::fromUtf8(readText(kKormLog)).count("installed: ");
    QByteArray output;
    f.wall = runTimed(kAgent, {"-deploy"}, QByteArray(), &output);
    if (f.wall < 0)
        std::fprintf(stderr, "deploy of %d failed:\n%s\n", n, output.right(600).constData());
    f.installed = QString::fromUtf8(readText(kKormLog)).count("installed: ") - installedBefore;
    f.state =
        QString::fromStdString(parse(control("rest.get " + kSettings))["RequestStatus"].asString());
    measureSteps(f, dump);
    f.tool = toolAlone();
    return true;
}

// Per step the median over the rounds that logged it; the run's other figures from the last.
Figures medianOf(const std::vector<Figures>& r)
{
    Figures m = r.back();
    for (size_t s = 0; s < std::size(kSteps); ++s) {
        std::vector<double> ms;
        std::vector<double> requests;
        for (const Figures& f : r) {
            if (f.found[s]) {
                ms.push_back(f.ms[s]);
                requests.push_back(f.requests[s]);
            }
        }
        m.found[s] = !ms.empty();
        m.ms[s] = spreadOf(ms).median;
        m.requests[s] = int(spreadOf(requests).median);
    }
    std::vector<double> wall;
    std::vector<double> tool;
    for (const Figures& f : r) {
        wall.push_back(std::abs(f.wall));
        tool.push_back(std::abs(f.tool));
    }
    m.wall = spreadOf(wall).median;
    m.tool = spreadOf(tool).median;
    return m;
}

// Linear growth, judged per round: a least-squares fit over the round's sizes of a line that
// bends at the size before the largest (the whole run against the number of components) gives
// the cost of an added component up to the bend and beyond it; goal: beyond at most kLinearGoal
// times up to. A round whose slope up to the bend is not above its noise (the widest spread of
// one size's whole runs over the rounds, per component added up to the bend) says nothing:
// "inconclusive", never "met"; so says the verdict when most rounds do. Exit code 0 met, 2 not
// met, 3 inconclusive.
constexpr double kLinearGoal = 2.0;

struct Slopes {
    double before = 0; // ms per added component up to the bend
    double after = 0;  // beyond it
};

// The fit of w = a + b min(n, bend) + c max(n - bend, 0) by its normal equations.
Slopes fitBentLine(const std::vector<double>& n, const std::vector<double>& w, double bend)
{
    double m[3][4] = {};
    for (size_t i = 0; i < n.size(); ++i) {
        const double x[3] = {1, std::min(n[i], bend), std::max(n[i] - bend, 0.0)};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                m[r][c] += x[r] * x[c];
            m[r][3] += x[r] * w[i];
        }
    }
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::abs(m[r][col]) > std::abs(m[pivot][col]))
                pivot = r;
        std::swap(m[col], m[pivot]);
        for (int r = 0; r < 3; ++r) {
            if (r == col || m[col][col] == 0)
                continue;
            const double f = m[r][col] / m[col][col];
            for (int c = col; c < 4; ++c)
                m[r][c] -= f * m[col][c];
        }
    }
    Slopes s;
    s.before = m[1][1] != 0 ? m[1][3] / m[1][1] : 0;
    s.after = m[2][2] != 0 ? m[2][3] / m[2][2] : 0;
    return s;
}

int linearityVerdict(const std::vector<Figures>* runs, const int* sizes, size_t count)
{
    const double bend = sizes[count - 2];
    const size_t rounds = runs[0].size();
    // The noise of the slope up to the bend.
    double widest = 0;
    for (size_t k = 0; k + 1 < count; ++k) {
        std::vector<double> wall;
        for (const Figures& f : runs[k])
            wall.push_back(std::abs(f.wall) * 1e3);
        const Spread s = spreadOf(wall);
        widest = std::max(widest, s.max - s.min);
    }
    const double noise = widest / (bend - sizes[0]);
    std::printf("\nlinear growth, per round (least squares over the %zu sizes, bent at %d):\n",
                count, sizes[count - 2]);
    std::printf("  noise of the slope up to %d: %.2f ms per added one%s\n", sizes[count - 2], noise,
                rounds < 2 ? " (one round: unknown)" : "");
    std::vector<double> ratios;
    size_t inconclusive = 0;
    for (size_t i = 0; i < rounds; ++i) {
        std::vector<double> n, w;
        for (size_t k = 0; k < count; ++k) {
            n.push_back(sizes[k]);
            w.push_back(std::abs(runs[k][i].wall) * 1e3);
        }
        const Slopes s = fitBentLine(n, w, bend);
        const bool told = rounds >= 2 && s.before > noise;
        std::printf("  round %zu: ms per added one %d-%d %.2f, %d-%d %.2f", i + 1, sizes[0],
                    sizes[count - 2], s.before, sizes[count - 2], sizes[count - 1], s.after);
        if (!told) {
            ++inconclusive;
            std::printf(", inconclusive (the slope up to %d is not above its noise)\n",
                        sizes[count - 2]);
            continue;
        }
        ratios.push_back(s.after / s.before);
        std::printf(", ratio %.2f: %s\n", ratios.back(),
                    ratios.back() <= kLinearGoal ? "met" : "NOT met");
    }
    char label[96];
    std::snprintf(label, sizeof label, "ms per added one, %d-%d / %d-%d", sizes[count - 2],
                  sizes[count - 1], sizes[0], sizes[count - 2]);
    if (2 * inconclusive > rounds) {
        std::printf("%-40s inconclusive: %zu of %zu rounds too noisy to tell (goal <= %.2f)\n",
                    label, inconclusive, rounds, kLinearGoal);
        return 3;
    }
    return report(label, ratios, "%.2f", Goal::AtMost, kLinearGoal) ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString build = buildDir();
    if (!inSandbox(argv[0]))
        return 77;
    linkCryptoLibrary();
    // The agent where an installed one is, its data beside it.
    installDataFiles(build);
    if (!copyExecutable(build + "/service/zuvo", kAgent)) {
        std::fprintf(stderr, "cannot install the agent\n");
        return 1;
    }

    const pid_t pid = startStandIn((build + "/sim/zuvo-vexad").toStdString(), kProductionProfile);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start the controller stand-in\n");
        return 1;
    }
    control("rest.put allow=GET,PUT,PATCH "
            "/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/ {}");
    // An empty task queue: without the page every run waits out the adapter's retries.
    control("taskqueue.set");
    // The agent's first run makes its pages.
    runTimed(kAgent, {"-isselfupdate"}, QByteArray());
    CGlobal::initDirectories();
    CGlobal::loadOpenSslLibrary();
    const double trip = roundTrip(30);

    bool dump = false;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dump") == 0)
            dump = true;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    const int sizes[] = {1, 10, 50, 200};
    constexpr size_t kSizes = std::size(sizes);
    std::vector<Figures> runs[kSizes];
    for (int round = 0; round < rounds; ++round) {
        for (size_t j = 0; j < kSizes; ++j) {
            const size_t k = (j + size_t(round)) % kSizes;
            Figures f;
            if (!deployOnce(build, sizes[k], dump && k == 0 && round == 0, f)) {
                stopStandIn(pid);
                return 1;
            }
            runs[k].push_back(f);
        }
    }
    stopStandIn(pid);
    // The table: per size and step the median over the rounds.
    std::vector<Figures> all;
    for (const std::vector<Figures>& r : runs)
        all.push_back(medianOf(r));

    std::printf("REST GET round trip: median %.2f ms\n\n", trip * 1e3);
    std::printf("%-26s", "components");
    for (int n : sizes)
        std::printf(" | %9d: ms  req  req*rt", n);
    std::printf("\n");
    for (size_t s = 0; s < std::size(kSteps); ++s) {
        std::printf("%-26s", kSteps[s].name);
        for (const Figures& f : all) {
            if (f.found[s])
                std::printf(" | %13.0f %4d %7.0f", f.ms[s], f.requests[s],
                            f.requests[s] * trip * 1e3);
            else
                std::printf(" | %13s %4s %7s", "-", "-", "-");
        }
        std::printf("\n");
    }
    std::printf("%-26s", "whole run (wall)");
    for (const Figures& f : all)
        std::printf(" | %13.0f %4s %7s", std::abs(f.wall) * 1e3, "", "");
    std::printf("\n%-26s", "stand-in tool alone");
    for (const Figures& f : all)
        std::printf(" | %13.0f %4s %7s", std::abs(f.tool) * 1e3, "", "");
    std::printf("\n%-26s", "installed / final state");
    for (const Figures& f : all)
        std::printf(" | %6d %-17s", f.installed, f.state.toUtf8().constData());
    std::printf("\n\n");
    // Growth with the number of components: per round, the time above the smallest size's
    // run of the same round for each component added.
    auto perAddedOf = [&](size_t k, size_t round) {
        return (std::abs(runs[k][round].wall) - std::abs(runs[0][round].wall)) * 1e3 /
               (sizes[k] - sizes[0]);
    };
    for (size_t k = 0; k < kSizes; ++k) {
        std::vector<double> wall;
        std::vector<double> perAdded;
        for (size_t i = 0; i < runs[k].size(); ++i) {
            wall.push_back(std::abs(runs[k][i].wall) * 1e3);
            if (k > 0)
                perAdded.push_back(perAddedOf(k, i));
        }
        char label[64];
        std::snprintf(label, sizeof label, "%d components, whole run ms", sizes[k]);
        report(label, wall, "%.0f");
        if (k == 0)
            continue;
        std::snprintf(label, sizeof label, "%d components, ms per added one", sizes[k]);
        report(label, perAdded, "%.1f");
    }
    return linearityVerdict(runs, sizes, kSizes);
}
