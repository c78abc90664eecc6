#include "vexasim.h"

#include "sandboxtest.h"
#include "secretscan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zuvotest
{

namespace
{

QString daemonPath()
{
    return QString(ZUVO_BUILD_DIR) + "/sim/zuvo-vexad";
}

// A "set KEY VALUE" line giving the stand-in a password (its account's, a secured channel's):
// the value joins the secrets the test's end scan looks for, outside the profile.
void registerPasswordSetting(const QString& line)
{
    // Blanks inside the value belong to it: "set chan.Password a b" registers "a b".
    static const QRegularExpression set(QStringLiteral("^set\\s+\\S*password\\s+(.+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = set.match(line.trimmed());
    if (m.hasMatch())
        registerSecret(QStringLiteral("controller stand-in password"), m.captured(1).toUtf8(),
                       {VexaSim::stateDir() + "/profile"});
}

bool exited(pid_t pid)
{
    int st = 0;
    // A true result has also reaped the child, so the pid must not be signalled or waited for
    // afterwards.
    return waitpid(pid, &st, WNOHANG) == pid;
}

} // namespace

QString VexaSim::stateDir()
{
    return simDir() + "/vexa";
}
QString VexaSim::deviceDir()
{
    return "/vmfs/devices/char/vmkdriver";
}
QString VexaSim::nodePath(int n)
{
    return deviceDir() + "/wzvexa-d0ccb" + QString::number(n);
}

QString VexaSim::unavailableReason()
{
    if (!inSandbox())
        return "needs the test sandbox (tests/sandbox/sandbox.sh)";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "no usable /dev/fuse here: the controller stand-in cannot mount its nodes";
    if (!QFileInfo(daemonPath()).isExecutable())
        return "the controller stand-in is not built: " + daemonPath();
    return QString();
}

bool VexaSim::start(const QStringList& profile, std::chrono::milliseconds limit)
{
    stop();
    m_error.clear();
    QDir().mkpath(stateDir());
    // A pid file left by an earlier run would end the wait below before the new child is up.
    QFile::remove(stateDir() + "/vexad.pid");
    writeFile(stateDir() + "/profile", (profile.join('\n') + '\n').toUtf8());
    // The stand-in's own account unless the profile gives another.
    registerSecret(QStringLiteral("controller stand-in password"), "zuvo-pass");
    for (const QString& line : profile)
        registerPasswordSetting(line);

    // These arrays own the bytes argv points to, so they must outlive the spawn call.
    QByteArray exe = daemonPath().toLocal8Bit();
    QByteArray state = stateDir().toLocal8Bit();
    QByteArray mount = deviceDir().toLocal8Bit();
    QByteArray out = (stateDir() + "/vexad.out").toLocal8Bit();
    char* argv[] = {exe.data(),   const_cast<char*>("--state"),
                    state.data(), const_cast<char*>("--mount"),
                    mount.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open of descriptor 1; stop() searches this shared output for sanitizer
    // reports.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    int rc = posix_spawn(&pid, exe.constData(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        m_error = QString("cannot start %1: %2").arg(daemonPath(), strerror(rc));
        return false;
    }
    m_pid = pid;

    bool died = false;
    // The wait also ends with true when the child died, hence the separate flag.
    bool up = waitFor(
        [&] {
            if (exited(m_pid)) {
                died = true;
                return true;
            }
            return QFileInfo::exists(stateDir() + "/vexad.pid");
        },
        limit);
    if (died || !up) {
        m_error = died ? "the stand-in ended at start: " +
                             QString::fromUtf8(readFile(stateDir() + "/vexad.out"))
                       : "the stand-in did not come up in time";
        // The child is already reaped here, so stop() has to find nothing to do; after a timeout
        // it still has to end it.
        if (died)
            m_pid = -1;
        stop();
        return false;
    }
    // Nodes are visible once the file system answers; with "nodes 0" the folder stays empty.
    waitFor(
        [&] {
            struct stat st;
            // This wait gets the full limit again, on top of the first one.
            return stat(deviceDir().toLocal8Bit().constData(), &st) == 0 &&
                   (QFileInfo::exists(nodePath(0)) || control("ping") == "ok");
        },
        limit);
    return true;
}

void VexaSim::stop()
{
    // Repeated calls do nothing; kill() with -1 would signal every process it may reach.
    if (m_pid <= 0)
        return;
    // The pages as the test left them, for its secret scan.
    control("rest.dump");
    kill(m_pid, SIGTERM);
    int status = 0;
    bool gone = waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                        std::chrono::milliseconds(5000));
    if (!gone) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        // A killed process cannot unmount its own folder, so the mount is detached here, even if
        // still in use.
        umount2(deviceDir().toLocal8Bit().constData(), MNT_DETACH);
    }
    m_pid = -1;
    // A fault of the stand-in itself (a sanitizer report, a crash, no clean stop) fails the test
    // that used it.
    QByteArray out = readFile(stateDir() + "/vexad.out");
    // After a forced kill status is still 0, which reads as a normal exit with code 0, so gone
    // must be tested too.
    bool clean = gone && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean || out.contains("Sanitizer") || out.contains("runtime error:"))
        ADD_FAILURE() << "the controller stand-in did not end cleanly (status " << status
                      << "): " << out.toStdString();
}

// Uses one connection per command and returns the first line of the answer, or an empty string on
// failure.
QString VexaSim::control(const QString& line)
{
    registerPasswordSetting(line);
    QByteArray path = (stateDir() + "/control.sock").toLocal8Bit();
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, keeping room for the terminating zero.
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return QString();
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QString();
    QByteArray msg = line.toUtf8() + '\n';
    QByteArray got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, msg.constData(), size_t(msg.size()), MSG_NOSIGNAL) == msg.size()) {
        char buf[512];
        // The answer may arrive in pieces; the 5 seconds apply to each piece, not to the whole.
        while (!got.contains('\n')) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, int(n));
        }
    }
    ::close(fd);
    int nl = got.indexOf('\n');
    return nl < 0 ? QString() : QString::fromUtf8(got.left(nl));
}

QStringList VexaSim::packets(const QString& filter) const
{
    QStringList all = QString::fromUtf8(readFile(stateDir() + "/packets.log")).split('\n');
    QStringList out;
    for (const QString& l : all)
        if (!l.isEmpty() && (filter.isEmpty() || l.contains(filter)))
            out << l;
    return out;
}

void VexaSim::clearPackets()
{
    QFile f(stateDir() + "/packets.log");
    if (f.exists())
        f.resize(0);
}

// Two opens and one close keep it waiting, an empty log passes at once. The log is emptied even
// after a timeout, which returns false.
bool VexaSim::clearPacketsOnceClosed()
{
    bool closed = waitFor([this] {
        QStringList lines = packets();
        int opened = 0, closes = 0;
        for (const QString& l : lines) {
            opened += l.endsWith(" open") ? 1 : 0;
            closes += l.contains(" close") ? 1 : 0;
        }
        return closes >= opened;
    });
    clearPackets();
    return closed;
}

} // namespace zuvotest
