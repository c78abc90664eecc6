// Idle cost of the service: "zuvo /svc" after its first tick, with nothing due (interval 60
// minutes, an empty task queue), beside a bare QCoreApplication event loop over the same span in
// the same run. Prints, for both, the CPU time per minute and the resident memory (current and
// peak), and the ratios.
//
// Run inside the test sandbox (it starts the controller stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_serviceidle [SECONDS]   (default 60)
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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

const QString kState = QStringLiteral("/sim/vexa");
const QString kNodes = QStringLiteral("/vmfs/devices/char/vmkdriver");
const QString kLogDir = QStringLiteral("/opt/zuvo/tmp");
const QString kVital = QStringLiteral("/opt/zuvo/vital");
const QString kPidFile = QStringLiteral("/var/run/vorodu/daemon-zuvo-zuvo.pid");

QString buildDir()
{
    const QString fromEnv = qEnvironmentVariable("ZUVO_BUILD_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    // <build>/bench/bench_serviceidle
    return QDir(QCoreApplication::applicationDirPath() + "/..").canonicalPath();
}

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

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QString control(const QString& line)
{
    const QByteArray path = (kState + "/control.sock").toLocal8Bit();
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return QString();
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QString();
    const QByteArray msg = line.toUtf8() + '\n';
    QByteArray got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, msg.constData(), size_t(msg.size()), MSG_NOSIGNAL) == msg.size()) {
        char buf[512];
        while (!got.contains('\n')) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, int(n));
        }
    }
    ::close(fd);
    return QString::fromUtf8(got.left(got.indexOf('\n')));
}

pid_t startStandIn()
{
    QDir().mkpath(kState);
    QFile::remove(kState + "/vexad.pid");
    // Production: the empty stored credentials log in.
    writeFile(kState + "/profile", "set zark.security 3\nset rest.production 1\n");
    QByteArray exe = (buildDir() + "/sim/zuvo-vexad").toLocal8Bit();
    QByteArray state = kState.toLocal8Bit();
    QByteArray mount = kNodes.toLocal8Bit();
    QByteArray out = (kState + "/vexad.out").toLocal8Bit();
    char* argv[] = {exe.data(),   const_cast<char*>("--state"),
                    state.data(), const_cast<char*>("--mount"),
                    mount.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.constData(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    if (!waitFor([] { return QFileInfo::exists(kState + "/vexad.pid") && control("ping") == "ok"; },
                 20000)) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void stopProcess(pid_t pid)
{
    ::kill(pid, SIGTERM);
    if (!waitFor([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 60000)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The agent where an installation has it: its data beside the program, the crypto library
// where it looks for it, a tool record with the interval of the measurement.
bool prepareAgent()
{
    const QDir data(buildDir() + "/data");
    QDir().mkpath("/opt/zuvo/data");
    QDir().mkpath("/opt/zuvo/bin");
    for (const QString& name : data.entryList(QDir::Files))
        QFile::copy(data.filePath(name), "/opt/zuvo/data/" + name);
    QDir().mkpath("/usr/lib64");
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib"}) {
        const QString lib = QString::fromLatin1(dir) + "/libcrypto.so.3";
        if (QFileInfo(lib).isFile()) {
            QFile::link(QFileInfo(lib).canonicalFilePath(), "/usr/lib64/libcrypto.so.3");
            break;
        }
    }
    QJsonObject tools =
        QJsonDocument::fromJson(readFile("/opt/zuvo/data/ZUVO_Ryn10.json")).object();
    if (tools.isEmpty())
        return false;
    tools["PollingIntervalInMinutes"] = 60;
    tools["isWriteSynced"] = true;
    return writeFile(kVital + "/CZUVOData.json", QJsonDocument(tools).toJson());
}

QString serviceLog()
{
    QString all;
    const QDir dir(kLogDir);
    for (const QString& name : dir.entryList({"zuvoservice_*.log"}, QDir::Files, QDir::Name))
        all += QString::fromUtf8(readFile(dir.filePath(name)));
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
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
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
            readFile(tasks.filePath(task) + "/schedstat").split(' ').value(0).toLongLong(&ok);
        if (ok) {
            ns += t;
            any = true;
        }
    }
    if (any)
        u.cpuSeconds = ns / 1e9;
    for (const QByteArray& line :
         readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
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
    if (!QFileInfo::exists("/sim") || ::getuid() != 0) {
        std::fprintf(stderr, "run inside the test sandbox: tests/sandbox/sandbox.sh BUILD -- %s\n",
                     argv[0]);
        return 77;
    }
    const pid_t standIn = startStandIn();
    if (standIn < 0) {
        std::fprintf(stderr, "cannot start the controller stand-in\n");
        return 1;
    }
    control("taskqueue.set");
    if (!prepareAgent()) {
        std::fprintf(stderr, "cannot prepare the agent's data\n");
        stopProcess(standIn);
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
        stopProcess(standIn);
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
    stopProcess(standIn);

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
