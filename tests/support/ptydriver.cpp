#include "ptydriver.h"

#include "secretscan.h"

#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace zuvotest
{

namespace
{

// The sandbox's /dev holds no ptmx node: the multiplexer of the mounted devpts serves then.
int openMaster()
{
    for (const char* path : {"/dev/ptmx", "/dev/pts/ptmx"}) {
        const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

// The slave's line discipline as the master sees it: echo off means the program reads.
bool programReadsWithoutEcho(int master)
{
    struct termios t {
    };
    return ::tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO);
}

bool drain(int master, QByteArray& screen, int waitMs)
{
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return true;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
        screen.append(buf, int(n));
        return true;
    }
    // EIO: the slave side is closed, the program is gone.
    return n < 0 && errno == EINTR;
}

} // namespace

PtyResult runInPty(const QString& program, const QStringList& args, const QList<PtyAnswer>& answers,
                   std::chrono::milliseconds limit)
{
    PtyResult result;
    registerArgumentSecrets(args);
    // What is typed at a password prompt (not a yes/no question about one) is a secret.
    for (const PtyAnswer& a : answers)
        if (a.prompt.toLower().contains("password") && !a.prompt.toLower().contains("yes/no"))
            registerSecret(QStringLiteral("password typed at a prompt"), a.answer);
    const int master = openMaster();
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        result.error = QStringLiteral("no pseudo-terminal");
        if (master >= 0)
            ::close(master);
        return result;
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        result.error = QStringLiteral("no slave name");
        ::close(master);
        return result;
    }
    std::vector<QByteArray> argv8{program.toLocal8Bit()};
    for (const QString& a : args)
        argv8.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argv8)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error = QStringLiteral("fork failed");
        ::close(master);
        return result;
    }
    if (pid == 0) {
        // The terminal becomes the child's controlling terminal and its three streams.
        ::setsid();
        const int slave = ::open(name, O_RDWR);
        if (slave < 0)
            ::_exit(127);
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        if (slave > 2)
            ::close(slave);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int next = 0;
    int searchFrom = 0;
    bool open = true;
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (open)
            open = drain(master, result.screen, 20);
        if (next < answers.size()) {
            const int at = result.screen.indexOf(answers[next].prompt, searchFrom);
            if (at >= 0 && programReadsWithoutEcho(master)) {
                // At a prompt: what other users could read of the program meanwhile.
                sampleProcesses(pid,
                                QStringLiteral("at a prompt of ") + QFileInfo(program).fileName());
                const QByteArray typed = answers[next].answer + "\n";
                if (::write(master, typed.constData(), size_t(typed.size())) == typed.size()) {
                    searchFrom = at + answers[next].prompt.size();
                    ++next;
                    result.answered = next;
                }
            }
        }
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            ended = true;
            break;
        }
        if (!open)
            ::usleep(10000);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else {
        // What the program wrote last is still in the terminal.
        while (drain(master, result.screen, 50) && result.screen.size() < (16 << 20)) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                break;
        }
    }
    ::close(master);
    if (ended && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.screen.replace("\r\n", "\n");
    static int runs = 0;
    recordConsole(
        QStringLiteral("terminal %1 of %2").arg(++runs).arg(QFileInfo(program).fileName()),
        result.screen);
    return result;
}

} // namespace zuvotest
