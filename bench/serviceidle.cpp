// Idle cost of the service: "zuvo /svc" after its first tick, with nothing due (interval 60
// minutes, an empty task queue), beside a loop paced like the service's wait pass over the same
// span in the same run, for comparison. The span is cut into rounds; per round the CPU time per
// minute (every thread's, from /proc) and the resident memory at its end. Goal: the service at
// <= 10 CPU ms per minute and <= 25 MB resident, judged at the median of the rounds. Prints
// min/median/max of each with its verdict, the paced loop's CPU without a goal.
//
// Run inside the test sandbox (it starts the controller stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_serviceidle [SECONDS [ROUNDS]]
//   (default 60 s in 6 rounds)
#include "benchsupport.h"
#include "spread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace
{

const QString kLogDir = QStringLiteral("/opt/zuvo/tmp");
const QString kVital = QStringLiteral("/opt/zuvo/vital");
const QString kPidFile = QStringLiteral("/var/run/vorodu/daemon-zuvo-zuvo.pid");

bool waitFor(const std::function<bool()>& condition, int limitMs)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > limitMs)
            return false;
        QThread::msleep(100);
    }
    return true;
}

// The agent where an installation has it: its data beside the program, the crypto library
// where it looks for it, a tool record with the interval of the measurement.
bool prepareAgent()
{
    installDataFiles(buildDir());
    linkCryptoLibrary();
    QJsonObject tools =
        QJsonDocument::fromJson(readText("/opt/zuvo/data/ZUVO_Ryn10.json")).object();
    if (tools.isEmpty())
        return false;
    tools["PollingIntervalInMinutes"] = 60;
    tools["isWriteSynced"] = true;
    return writeText(kVital + "/CZUVOData.json", QJsonDocument(tools).toJson());
}

QString serviceLog()
{
    QString all;
    const QDir dir(kLogDir);
    for (const QString& name : dir.entryList({"zuvoservice_*.log"}, QDir::Files, QDir::Name))
        all += QString::fromUtf8(readText(dir.filePath(name)));
    return all;
}

struct Usage {
    double cpuSeconds = 0;
    long rssKb = 0;
    long peakKb = 0;
};

Usage usageOf(qint64 pid)
{
    Usage u;
    const QByteArray stat = readText(QStringLiteral("/proc/%1/stat").arg(pid));
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> f = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (f.size() > 12) {
        const double tick = double(::sysconf(_SC_CLK_TCK));
        u.cpuSeconds = (f.at(11).toLongLong() + f.at(12).toLongLong()) / tick;
    }
    // The scheduler's nanoseconds on a CPU of every thread, where the kernel keeps them: clock
    // ticks are too coarse for an idle process.
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    qlonglong ns = 0;
    bool any = false;
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qlonglong t =
            readText(tasks.filePath(task) + "/schedstat").split(' ').value(0).toLongLong(&ok);
        if (ok) {
            ns += t;
            any = true;
        }
    }
    if (any)
        u.cpuSeconds = ns / 1e9;
    for (const QByteArray& line :
         readText(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        const QList<QByteArray> w = line.simplified().split(' ');
        if (w.size() >= 2 && w.at(0) == "VmRSS:")
            u.rssKb = w.at(1).toLong();
        if (w.size() >= 2 && w.at(0) == "VmHWM:")
            u.peakKb = w.at(1).toLong();
    }
    return u;
}

// The same paced like the service's wait pass: events for up to 1000 ms, then 5 s of sleep.
int pacedLoop(int argc, char** argv, int seconds)
{
    QCoreApplication app(argc, argv);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < qint64(seconds) * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1000);
        QThread::sleep(5);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--paced") == 0)
        return pacedLoop(argc, argv, std::atoi(argv[2]));

    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
    if (!inSandbox(argv[0]))
        return 77;
    const pid_t standIn =
        startStandIn((buildDir() + "/sim/zuvo-vexad").toStdString(), kProductionProfile,
                     standInAnswers, std::string(kStandInState) + "/vexad.out");
    if (standIn < 0) {
        std::fprintf(stderr, "cannot start the controller stand-in\n");
        return 1;
    }
    control("taskqueue.set");
    if (!prepareAgent()) {
        std::fprintf(stderr, "cannot prepare the agent's data\n");
        stopStandIn(standIn);
        return 1;
    }

    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start(buildDir() + "/service/zuvo", QStringList{"/svc"});
    const bool firstTick =
        service.waitForStarted(10000) &&
        waitFor([] { return serviceLog().contains("PollingIntervalInMinutes=60 minutes"); },
                120000);
    if (!firstTick) {
        std::fprintf(stderr, "the service did not finish its first tick\n");
        service.kill();
        service.waitForFinished(10000);
        stopStandIn(standIn);
        return 1;
    }
    // The wait pass after the first tick.
    QThread::sleep(6);

    QProcess paced;
    paced.start(QCoreApplication::applicationFilePath(),
                {"--paced", QString::number(seconds + 30)});
    paced.waitForStarted(10000);
    QThread::sleep(2);

    std::vector<double> serviceCpu, serviceMb, pacedCpu;
    const int logBefore = serviceLog().size();
    Usage serviceBefore = usageOf(service.processId());
    Usage pacedBefore = usageOf(paced.processId());
    QElapsedTimer span;
    span.start();
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer round;
        round.start();
        QThread::msleep(unsigned(seconds * 1000 / rounds));
        const double minutes = round.elapsed() / 60000.0;
        const Usage serviceAfter = usageOf(service.processId());
        const Usage pacedAfter = usageOf(paced.processId());
        serviceCpu.push_back((serviceAfter.cpuSeconds - serviceBefore.cpuSeconds) * 1000 / minutes);
        pacedCpu.push_back((pacedAfter.cpuSeconds - pacedBefore.cpuSeconds) * 1000 / minutes);
        serviceMb.push_back(serviceAfter.rssKb * 1024 / 1e6);
        serviceBefore = serviceAfter;
        pacedBefore = pacedAfter;
    }
    const double spanSeconds = span.elapsed() / 1000.0;
    const int logGrowth = serviceLog().size() - logBefore;
    const Usage last = usageOf(service.processId());

    ::kill(pid_t(service.processId()), SIGTERM);
    service.waitForFinished(60000);
    paced.kill();
    paced.waitForFinished(10000);
    stopStandIn(standIn);

    std::printf("idle span: %.1f s in %d rounds (CPU time of every thread from /proc)\n",
                spanSeconds, rounds);
    bool met = report("zuvo /svc, CPU ms per minute", serviceCpu, "%.2f", Goal::AtMost, 10);
    met = report("zuvo /svc, resident MB", serviceMb, "%.1f", Goal::AtMost, 25) && met;
    report("paced loop, CPU ms per minute", pacedCpu, "%.2f");
    std::printf("zuvo /svc peak resident: %.1f MB\n", last.peakKb * 1024 / 1e6);
    std::printf("service log growth while idle: %d bytes\n", logGrowth);
    return met ? 0 : 2;
}
