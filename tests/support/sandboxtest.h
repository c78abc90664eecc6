// Helpers for tests that run inside the sandbox (tests/sandbox/sandbox.sh): the stand-ins'
// state and call logs, the syslog record, bounded waits and child processes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

namespace zuvotest
{

// True inside the sandbox; tests that need it skip themselves otherwise.
bool inSandbox();

// The stand-ins' folder: state/<tool>/... is what they answer, log/<tool>.log what they were asked.
QString simDir();
// Writes state/<tool>/<name> (parent folders created).
void setSimState(const QString& tool, const QString& name, const QByteArray& content);
// Lines of log/<tool>.log: one per call of the tool, its arguments joined by blanks.
QStringList simCalls(const QString& tool);
// Datagrams the syslog stand-in received so far, one per entry.
QStringList syslogRecords();

// Writes a file, creating its folders.
void writeFile(const QString& path, const QByteArray& content);
QByteArray readFile(const QString& path);

// Polls cond until it holds or the limit passes; returns its last value.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// "sh -c script" in a process group of its own, as the agent's host runners start a tool, its
// signals at their defaults; the pid (the group's id), -1 when it could not start.
qint64 spawnGroup(const QString& script);
// Waits until the process has ended: gone, or a zombie no one reaps (its parent ended first).
bool waitForProcessEnd(qint64 pid,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

struct RunResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
// Runs a program with an argument list and waits at most the limit.
RunResult run(const QString& program, const QStringList& args,
              std::chrono::milliseconds limit = std::chrono::milliseconds(60000),
              const QByteArray& input = QByteArray());

// Installs the build's agent as a host has it, through the build's install rule ("cmake
// --install"): the program in <prefix>/bin, its data in <prefix>/data; one component ("program",
// "data") when one is named. False when the install fails.
bool installBuild(const QString& buildDir, const QString& prefix = QStringLiteral("/opt/zuvo"),
                  const QString& component = QString());

// Stops the gpg agent of a gpg home when the helper that made keys or signatures there ends:
// gpg starts one for every home and leaves it running, and a daemon would outlive the test.
class GpgAgentStop
{
public:
    explicit GpgAgentStop(const QString& home) : m_home(home) {}
    ~GpgAgentStop();
    GpgAgentStop(const GpgAgentStop&) = delete;
    GpgAgentStop& operator=(const GpgAgentStop&) = delete;

private:
    QString m_home;
};

// Ids of the running processes whose program name is name (as /proc/<id>/comm has it).
QStringList processesNamed(const QString& name);

} // namespace zuvotest

#define ZUVO_REQUIRE_SANDBOX()                                                                     \
    do {                                                                                           \
        if (!zuvotest::inSandbox())                                                                \
            GTEST_SKIP() << "needs the test sandbox (tests/sandbox/sandbox.sh)";                   \
    } while (0)
