// Idle cost of the service: "zuvo /svc" after its first tick, with nothing due (interval 60
// minutes, an empty task queue), beside a bare QCoreApplication event loop over the same span in
// the same run. Prints, for both, the CPU time per minute and the resident memory (current and
// peak), and the ratios.
//
// Run inside the test sandbox (it starts the controller stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_serviceidle [SECONDS]   (default 60)
#include "benchsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>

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

// The comparison: an event loop that waits the span and does nothing else.
int bareLoop(int argc, char** argv, int seconds)
{
    QCoreApplication app(argc, argv);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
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
    if (argc > 2 && std::strcmp(argv[1], "--bare") == 0)
        return bareLoop(argc, argv, std::atoi(argv[2]));
    if (argc > 2 && std::strcmp(argv[1], "--paced") == 0)
        return pacedLoop(argc, argv, std::atoi(argv[2]));

    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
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

    QProcess bare;
    bare.start(QCoreApplication::applicationFilePath(), {"--bare", QString::number(seconds + 30)});
    bare.waitForStarted(10000);
    QProcess paced;
    paced.start(QCoreApplication::applicationFilePath(),
                {"--paced", QString::number(seconds + 30)});
    paced.waitForStarted(10000);
    QThread::sleep(2);

    const Usage serviceBefore = usageOf(service.processId());
    const Usage bareBefore = usageOf(bare.processId());
    const Usage pacedBefore = usageOf(paced.processId());
    const int logBefore = serviceLog().size();
    QElapsedTimer span;
    span.start();
    QThread::sleep(unsigned(seconds));
    const double minutes = span.elapsed() / 60000.0;
    const Usage serviceAfter = usageOf(service.processId());
    const Usage bareAfter = usageOf(bare.processId());
    const Usage pacedAfter = usageOf(paced.processId());
    const int logGrowth = serviceLog().size() - logBefore;

    ::kill(pid_t(service.processId()), SIGTERM);
    service.waitForFinished(60000);
    bare.kill();
    bare.waitForFinished(10000);
    paced.kill();
    paced.waitForFinished(10000);
    stopStandIn(standIn);

    const double serviceCpu = (serviceAfter.cpuSeconds - serviceBefore.cpuSeconds) / minutes;
    const double bareCpu = (bareAfter.cpuSeconds - bareBefore.cpuSeconds) / minutes;
    const double pacedCpu = (pacedAfter.cpuSeconds - pacedBefore.cpuSeconds) / minutes;
    std::printf("idle span: %.1f s (CPU time of every thread from /proc)\n", minutes * 60);
    std::printf("%-34s %14s %10s %10s\n", "", "CPU ms/minute", "RSS KiB", "peak KiB");
    const auto row = [](const char* name, double cpu, const Usage& u) {
        std::printf("%-34s %14.3f %10ld %10ld\n", name, cpu * 1000, u.rssKb, u.peakKb);
    };
    const auto ratios = [&](const char* name, double cpu, const Usage& u) {
        char text[32] = "n/a (no CPU used)";
        if (cpu > 0)
            std::snprintf(text, sizeof text, "%.2f", serviceCpu / cpu);
        std::printf("%-34s %14s %10.2f %10.2f\n", name, text,
                    u.rssKb ? double(serviceAfter.rssKb) / u.rssKb : 0.0,
                    u.peakKb ? double(serviceAfter.peakKb) / u.peakKb : 0.0);
    };
    row("zuvo /svc (interval 60)", serviceCpu, serviceAfter);
    row("bare QCoreApplication event loop", bareCpu, bareAfter);
    row("same, paced as the wait pass", pacedCpu, pacedAfter);
    ratios("ratio to the bare loop", bareCpu, bareAfter);
    ratios("ratio to the paced loop", pacedCpu, pacedAfter);
    std::printf("service log growth while idle: %d bytes\n", logGrowth);
    return 0;
}
