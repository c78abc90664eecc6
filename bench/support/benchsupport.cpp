#include "benchsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bench
{

const char* const kStandInState = "/sim/vexa";
const char* const kNodes = "/vmfs/devices/char/vmkdriver";
const char* const kProductionProfile = "set zark.security 3\nset rest.production 1\n";

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool inSandbox(const char* program)
{
    if (exists("/sim") && ::getuid() == 0)
        return true;
    std::fprintf(stderr, "run inside the test sandbox: tests/sandbox/sandbox.sh BUILD -- %s\n",
                 program);
    return false;
}

QString buildDir()
{
    const QString fromEnv = qEnvironmentVariable("ZUVO_BUILD_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    // <build>/bench/bench_<name>
    return QDir(QCoreApplication::applicationDirPath() + "/..").absolutePath();
}

void linkCryptoLibrary()
{
    QDir().mkpath(QStringLiteral("/usr/lib64"));
    for (const char* dir :
         {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/lib64", "/usr/lib"}) {
        // link() fails on a name that already exists, so a link left from before stays as it is.
        const QFileInfo lib(QString::fromLatin1(dir) + "/libcrypto.so.3");
        if (lib.isFile() &&
            QFile::link(lib.canonicalFilePath(), QStringLiteral("/usr/lib64/libcrypto.so.3")))
            break;
    }
}

void installDataFiles(const QString& build)
{
    QDir().mkpath(QStringLiteral("/opt/zuvo/data"));
    QDir().mkpath(QStringLiteral("/opt/zuvo/bin"));
    const QDir data(build + "/data");
    // copy() does not overwrite: a file already installed under the same name stays.
    for (const QString& name : data.entryList(QDir::Files))
        QFile::copy(data.filePath(name), QStringLiteral("/opt/zuvo/data/") + name);
}

QByteArray readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeText(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

std::string control(const std::string& line)
{
    const std::string path = std::string(kStandInState) + "/control.sock";
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct then supplies the
    // terminator.
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string();
    std::string got;
    const std::string msg = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into a send error instead of a SIGPIPE that would end the
    // benchmark.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size())) {
        char buf[4096];
        // The answer may arrive in pieces, so reading goes on to a line end. The 5 s limit is per
        // wait, and on a timeout or close whatever came so far is returned.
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

bool standInAnswers()
{
    // The pid file is tested first; startStandIn removes an old one, so a leftover from an earlier
    // run does not count as ready.
    return exists(std::string(kStandInState) + "/vexad.pid") && control("ping") == "ok";
}

pid_t startStandIn(const std::string& exe, const std::string& profile,
                   const std::function<bool()>& ready, const std::string& outputFile)
{
    const std::string state = kStandInState;
    QDir().mkpath(QString::fromStdString(state));
    ::unlink((state + "/vexad.pid").c_str());
    writeText(QString::fromStdString(state + "/profile"), QByteArray::fromStdString(profile));
    std::string stateArg = state, mountArg = kNodes;
    char* argv[] = {const_cast<char*>(exe.c_str()),
                    const_cast<char*>("--state"),
                    &stateArg[0],
                    const_cast<char*>("--mount"),
                    &mountArg[0],
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty()) {
        // Opened in the child as its stdout; stderr is then duplicated from it, so both append to
        // one file.
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    // 400 sleeps of 50 ms make 20 s of waiting, with the time spent in ready() on top.
    for (int i = 0; i < 400 && !ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ready()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// The pid must be one that startStandIn returned on success: kill() takes -1 as every process it
// may signal.
void stopStandIn(pid_t pid)
{
    ::kill(pid, SIGTERM);
    // WNOHANG returns 0 while the child still runs; after 200 x 50 ms = 10 s it is killed
    // outright.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace bench
