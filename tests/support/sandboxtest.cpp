/*
 * Gives tests their means to run programs and to watch what they leave behind. State for the
 * simulated tools is written under the simulation directory, and their calls are read back from
 * its logs. Programs run either to their end through run(), which hands arguments and output to
 * the secret scan, or in the background through spawnGroup(), whose end waitForProcessEnd() polls
 * for in /proc.
 */
#include "sandboxtest.h"

#include "secretscan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <spawn.h>

extern char** environ;

namespace zuvotest
{

bool inSandbox()
{
    return !qEnvironmentVariableIsEmpty("ZUVO_SIM_DIR");
}

QString simDir()
{
    return qEnvironmentVariable("ZUVO_SIM_DIR", "/sim");
}

// Creates missing parent directories and replaces old content. A failure to open is silent, so a
// caller that depends on the file must check for it.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

// An unreadable or missing file gives the same empty result as an empty one; waitForProcessEnd
// relies on this.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void setSimState(const QString& tool, const QString& name, const QByteArray& content)
{
    writeFile(simDir() + "/state/" + tool + "/" + name, content);
}

// Drops only the empty piece after the final line feed: "a\nb\n" gives two lines, and blank lines
// in between stay. Empty data gives an empty list.
static QStringList lines(const QByteArray& data)
{
    QStringList out = QString::fromUtf8(data).split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

QStringList simCalls(const QString& tool)
{
    return lines(readFile(simDir() + "/log/" + tool + ".log"));
}

QStringList syslogRecords()
{
    return lines(readFile(simDir() + "/log/syslog.log"));
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        // The condition gets one last try at the deadline, so a change that came during the final
        // sleep still counts.
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        QThread::msleep(10);
    }
    return true;
}

// Starts the script without waiting for it and returns its pid, or -1 when it could not be
// started. Process group 0 makes the child the leader of a new group whose id is that pid, so a
// signal to the group reaches the script's own children too.
qint64 spawnGroup(const QString& script)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    // Signals the test process ignores would stay ignored across exec; the full set puts them back
    // to their defaults.
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    QByteArray sh("sh");
    QByteArray c("-c");
    QByteArray text = script.toLocal8Bit();
    char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, sh.constData(), nullptr, &attributes, argv, environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    return pid;
}

bool waitForProcessEnd(qint64 pid, std::chrono::milliseconds limit)
{
    const QString stat = QStringLiteral("/proc/%1/stat").arg(pid);
    return waitFor(
        [&] {
            const QByteArray text = readFile(stat);
            // The state letter follows the command name, which stands in parentheses and may
            // itself hold spaces or a ")". Searching from the end copes with that: in "42 (a) b) Z
            // 1" the last ")" plus 2 lands on "Z". A zombie counts as ended, as does a process
            // whose file is gone.
            return text.isEmpty() || text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
        },
        limit);
}

namespace
{

constexpr int kSampleEveryMs = 50;
// Until the program's entry point has run, its command line is still as the test gave it.
constexpr auto kSampleAfter = std::chrono::milliseconds(500);

// Waits for the program's end within the limit. The agent's command lines and environments
// (its own and its children's) are sampled meanwhile, once it is under way: other users can
// read them.
bool finishes(QProcess& p, const QString& program, const QString& label,
              std::chrono::milliseconds limit)
{
    // Other programs are not sampled, so one plain wait is enough.
    if (QFileInfo(program).fileName() != QLatin1String("zuvo"))
        return p.waitForFinished(int(limit.count()));
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // waitForFinished also returns false when the process has already ended, hence the look at
        // the state.
        if (p.waitForFinished(kSampleEveryMs) || p.state() == QProcess::NotRunning)
            return true;
        if (std::chrono::steady_clock::now() - start >= kSampleAfter)
            sampleProcesses(p.processId(), label);
    }
    return false;
}

} // namespace

RunResult run(const QString& program, const QStringList& args, std::chrono::milliseconds limit,
              const QByteArray& input)
{
    RunResult r;
    // What a test hands a program and what the program shows reach the end-of-test scan.
    registerArgumentSecrets(args);
    static int runs = 0;
    const QString label =
        QStringLiteral("run %1 of %2").arg(++runs).arg(QFileInfo(program).fileName());
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(30000))
        return r;
    if (!input.isEmpty())
        p.write(input);
    // The program sees the end of its input after what was written, so one that reads to the end
    // does not hang.
    p.closeWriteChannel();
    if (!finishes(p, program, label, limit)) {
        p.kill();
        p.waitForFinished(30000);
        // What it showed until then, for the test's message.
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        recordConsole(label + QStringLiteral(" (stdout, killed)"), r.out);
        recordConsole(label + QStringLiteral(" (stderr, killed)"), r.err);
        return r;
    }
    // A program ended by a signal gives -1, so its exit code cannot be taken for a normal one.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    registerMadeKey(program, args);
    recordConsole(label + QStringLiteral(" (stdout)"), r.out);
    recordConsole(label + QStringLiteral(" (stderr)"), r.err);
    return r;
}

bool installBuild(const QString& buildDir, const QString& prefix, const QString& component)
{
    QStringList args{"--install", buildDir, "--prefix", prefix};
    // Without a component, cmake installs its default set.
    if (!component.isEmpty())
        args << "--component" << component;
    return run(QStringLiteral("cmake"), args, std::chrono::milliseconds(60000)).exitCode == 0;
}

GpgAgentStop::~GpgAgentStop()
{
    run(QStringLiteral("gpgconf"), {"--homedir", m_home, "--kill", "gpg-agent"},
        std::chrono::milliseconds(10000));
}

QStringList processesNamed(const QString& name)
{
    QStringList ids;
    for (const QString& id : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        id.toLongLong(&number);
        // The kernel cuts comm to 15 bytes, so a longer name finds nothing. A process that ends
        // between the listing and this read gives empty text and does not match.
        if (number && readFile("/proc/" + id + "/comm").trimmed() == name.toUtf8())
            ids << id;
    }
    return ids;
}

} // namespace zuvotest
