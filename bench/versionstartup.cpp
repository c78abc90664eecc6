// Wall time of "zuvo -version" beside a bare start, a three-line program of its own that only
// starts a QCoreApplication and exits and links Qt Core alone, measured in the same run, in
// rounds that alternate the programs so that a slow moment of a shared machine hits all of
// them. Per round the agent's time over the bare start's, and over the floor the agent's fixed
// waits set, the bare start plus the channel's fixed waits one run passes through (a constant,
// so that a slower flush cannot raise its own floor), with their spread; goal: at most 2x the
// floor, judged at the median; beside it the audit flush of each run (from the agent's own
// log) as a cost of its own. Then
// where the agent's time goes, each part in a fresh process of this program and counted above
// this program's own start (it links the agent's libraries): the host probes it runs as child
// processes (the controller's PCI device, the hypervisor version), loading the crypto library,
// starting the log, and the stored-data check (migration of the local records); besides, the
// child processes one "zuvo -version" started, from the stand-ins' call logs, and the span of
// the audit flush at its end, from the agent's own log.
//
// Runs in the test sandbox, where the agent finds its host tools and the controller:
//   tests/sandbox/sandbox.sh build --vexa -- build/bench/bench_versionstartup [RUNS]
// (default 41 runs of each program; the medians are printed in milliseconds).
#include "global.h"
#include "logger.h"
#include "migrationsequence.h"
#include "recordclasses.h"
#include "spread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <map>

namespace
{

// The floor of "zuvo -version" is the bare start plus the fixed waits of the one channel its
// audit flush opens: 100 ms before and 100 ms after re-opening the channel, 1 ms after each
// of its four openings and closings of a node. Everything else of the run (probes, crypto
// library, log, stored-data check, the flush's own exchanges) may at most double it.
constexpr double kFixedWaitsMs = 2 * 100 + 4 * 1;
constexpr double kFloorGoal = 2.0;

// One part of the start-up in a process of its own.
int runPart(const QString& part, int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (part == QLatin1String("--bare"))
        return 0;
    if (part == QLatin1String("--platform")) {
        CGlobal::detectSupportedPlatform();
        QString product, version;
        CGlobal::getEsxiVersion(product, version);
        return 0;
    }
    if (part == QLatin1String("--crypto"))
        return CGlobal::loadOpenSslLibrary() == 0 ? 0 : 1;
    QDir().mkpath(QStringLiteral("/opt/zuvo/tmp"));
    CGlobal::initLogging(QStringLiteral("zuvobench"));
    if (part == QLatin1String("--logging"))
        return 0;
    if (part == QLatin1String("--store")) {
        registerRecordClasses();
        CMigrationSequence().migrateCurrentDatabase();
        return 0;
    }
    return 2;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time of one run in milliseconds; negative when it did not end with the expected code.
double timeRun(const QString& program, const QStringList& args, int expectedCode)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return -1;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != expectedCode) {
        std::fprintf(stderr, "%s %s: exit %d\n%s\n", qPrintable(program),
                     qPrintable(args.join(' ')), p.exitCode(), p.readAll().constData());
        return -1;
    }
    return ms;
}

// Lines of each stand-in call log (the syslog stand-in's is no child of the agent).
std::map<QString, int> callCounts()
{
    std::map<QString, int> counts;
    const QDir dir(qEnvironmentVariable("ZUVO_SIM_DIR", QStringLiteral("/sim")) +
                   QStringLiteral("/log"));
    for (const QString& name : dir.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        if (name == QLatin1String("syslog.log"))
            continue;
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            counts[name.chopped(4)] = int(f.readAll().count('\n'));
    }
    return counts;
}

QByteArray agentLogText()
{
    QByteArray all;
    const QDir dir(QStringLiteral("/opt/zuvo/tmp"));
    for (const QString& name :
         dir.entryList({QStringLiteral("zuvo_*.log")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

// The time stamps of the log text's entries ("[INFO] :: Dec-27-2026 12:35:20:494 am :: [file]
// :: message"), in ms since the epoch, with their messages.
std::vector<std::pair<qint64, QString>> logEntries(const QByteArray& text)
{
    static const QRegularExpression stamp(
        QStringLiteral(
            "^\\[[A-Z]+\\] :: ([A-Z][a-z]{2}-\\d{2}-\\d{4}) (\\d{1,2}):(\\d{2}):(\\d{2}):"
            "(\\d{3}) ([ap]m) :: \\[[^\\]]*\\] :: (.*)$"),
        QRegularExpression::MultilineOption);
    std::vector<std::pair<qint64, QString>> out;
    auto it = stamp.globalMatch(QString::fromUtf8(text));
    while (it.hasNext()) {
        const auto m = it.next();
        const QDate date = QLocale::c().toDate(m.captured(1), QStringLiteral("MMM-dd-yyyy"));
        int hour = m.captured(2).toInt() % 12;
        if (m.captured(6) == QLatin1String("pm"))
            hour += 12;
        const QDateTime at(
            date, QTime(hour, m.captured(3).toInt(), m.captured(4).toInt(), m.captured(5).toInt()));
        out.emplace_back(at.toMSecsSinceEpoch(), m.captured(7));
    }
    return out;
}

// Time of the first entry holding the text; -1 when none does.
qint64 firstAt(const std::vector<std::pair<qint64, QString>>& entries, const QString& text)
{
    for (const auto& e : entries)
        if (e.second.contains(text))
            return e.first;
    return -1;
}

// The span of a run's audit flush to the controller by its log: from the last entry before the
// black box's return code to that code; -1 when the run logged none.
qint64 flushSpanMs(const std::vector<std::pair<qint64, QString>>& entries)
{
    const QString code = QStringLiteral("return code from Blackbox");
    const qint64 flushed = firstAt(entries, code);
    if (flushed < 0)
        return -1;
    qint64 lastBeforeFlush = -1;
    for (const auto& e : entries)
        if (e.first <= flushed && !e.second.contains(code))
            lastBeforeFlush = e.first;
    return lastBeforeFlush < 0 ? -1 : flushed - lastBeforeFlush;
}

// The libraries where the agent looks for them, as on the host it is made for.
void linkCryptoLibrary()
{
    if (QFileInfo::exists(QStringLiteral("/usr/lib64/libcrypto.so.3")))
        return;
    for (const char* d : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib"}) {
        const QFileInfo lib(
            QDir(QString::fromLatin1(d)).filePath(QStringLiteral("libcrypto.so.3")));
        if (lib.isFile()) {
            QDir().mkpath(QStringLiteral("/usr/lib64"));
            QFile::link(lib.canonicalFilePath(), QStringLiteral("/usr/lib64/libcrypto.so.3"));
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1][0] == '-' && argv[1][1] == '-')
        return runPart(QString::fromLatin1(argv[1]), argc, argv);

    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 41;
    const QString self = QCoreApplication::applicationFilePath();
    const QString agent =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../service/zuvo"));
    if (!QFileInfo(agent).isExecutable()) {
        std::fprintf(stderr, "no agent at %s\n", qPrintable(agent));
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("ZUVO_SIM_DIR"))
        std::fprintf(stderr, "warning: not in the sandbox; the agent will not find its host\n");
    linkCryptoLibrary();

    struct Subject {
        const char* name;
        QString program;
        QStringList args;
    };
    const QString bare = QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral("bench_bareapplication"));
    if (!QFileInfo(bare).isExecutable()) {
        std::fprintf(stderr, "no bare program at %s\n", qPrintable(bare));
        return 1;
    }
    const std::vector<Subject> subjects = {
        {"zuvo -version", agent, {QStringLiteral("-version")}},
        {"bare QCoreApplication program", bare, {}},
        {"this program's own start", self, {QStringLiteral("--bare")}},
        {"host probes (child processes)", self, {QStringLiteral("--platform")}},
        {"crypto library load", self, {QStringLiteral("--crypto")}},
        {"log start", self, {QStringLiteral("--logging")}},
        {"log start + stored-data check", self, {QStringLiteral("--store")}},
    };
    // One warm-up round, not counted: the first start pays for the page cache.
    for (const Subject& s : subjects)
        timeRun(s.program, s.args, 0);

    std::vector<std::vector<double>> times(subjects.size());
    std::vector<double> flushes; // the audit flush of each agent run, from its log
    for (int round = 0; round < runs; ++round) {
        for (size_t k = 0; k < subjects.size(); ++k) {
            const size_t i = (k + size_t(round)) % subjects.size();
            const int logBefore = i == 0 ? agentLogText().size() : 0;
            const double ms = timeRun(subjects[i].program, subjects[i].args, 0);
            if (i == 0)
                flushes.push_back(flushSpanMs(logEntries(agentLogText().mid(logBefore))));
            if (ms < 0)
                return 1;
            times[i].push_back(ms);
        }
    }

    // One more agent run for what it did: its child processes and its log's time stamps.
    const std::map<QString, int> before = callCounts();
    const int logStart = agentLogText().size();
    timeRun(agent, {QStringLiteral("-version")}, 0);
    const std::map<QString, int> after = callCounts();
    const auto entries = logEntries(agentLogText().mid(logStart));

    std::printf("runs of each program: %d (medians, ms)\n", runs);
    for (size_t i = 0; i < 3; ++i)
        std::printf("  %-34s %8.2f\n", subjects[i].name, median(times[i]));
    // Both programs of a round ran back to back: their ratio is the round's figure.
    std::vector<double> ratios, overFloor;
    for (size_t round = 0; round < size_t(runs); ++round) {
        ratios.push_back(times[0][round] / times[1][round]);
        overFloor.push_back(times[0][round] / (times[1][round] + kFixedWaitsMs));
    }
    bench::report("zuvo -version / bare start", ratios, "%.2f");
    char label[64];
    std::snprintf(label, sizeof label, "zuvo -version / (bare + %.0f ms waits)", kFixedWaitsMs);
    const bool met = bench::report(label, overFloor, "%.2f", bench::Goal::AtMost, kFloorGoal);
    bench::report("audit flush of each run, ms", flushes, "%.1f");
    const double ownMs = median(times[2]);
    std::printf("parts, each above this program's own start:\n");
    for (size_t i = 3; i < subjects.size(); ++i)
        std::printf("  %-34s %8.2f\n", subjects[i].name, median(times[i]) - ownMs);
    std::printf("child processes of one run:");
    int children = 0;
    for (const auto& [tool, count] : after) {
        const int n = count - (before.count(tool) ? before.at(tool) : 0);
        if (n > 0)
            std::printf(" %s x%d", qPrintable(tool), n);
        children += std::max(0, n);
    }
    std::printf("%s\n", children ? "" : " none");
    // Spans of the run by its log: start-up before the stored-data check (crypto load, the
    // probes' results), the check, the command, and the audit flush to the controller.
    const qint64 arguments = firstAt(entries, QStringLiteral("Arguments="));
    const qint64 onDemand = firstAt(entries, QStringLiteral("Executing OnDemand mode command"));
    const qint64 flushed = firstAt(entries, QStringLiteral("return code from Blackbox"));
    const qint64 flush = flushSpanMs(entries);
    if (!entries.empty() && arguments >= 0 && onDemand >= 0 && flush >= 0) {
        std::printf("one run by its log (ms): banner to arguments %lld, stored-data check %lld, "
                    "command %lld, audit flush to the controller %lld\n",
                    arguments - entries.front().first, onDemand - arguments,
                    flushed - flush - onDemand, flush);
    }
    return met ? 0 : 2;
}
