/*
 * Runs the control socket and its client. start() binds a Unix stream socket and starts a thread
 * whose run() accepts one connection at a time and hands it to serve(), which passes each complete
 * line to controlLine and sends the answer back with a newline. stop() ends the thread through a
 * pipe that run() polls beside the socket, then closes the descriptors and removes the socket
 * file. sendControl is the other end: it sends one line and waits for one answer line.
 */
#include "control.h"

#include "core.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexad
{

namespace
{

bool fillAddress(const std::string& path, sockaddr_un* addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The path must be strictly shorter than sun_path, so that the memset above leaves a closing
    // NUL.
    if (path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

bool writeAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which
        // would end the program by default.
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Serves one connection: lines in, answers out; bounded per line.
void serve(int fd)
{
    std::string buf;
    char chunk[1024];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        buf.append(chunk, size_t(n));
        if (buf.size() > 65536)
            return;
        size_t nl;
        // One read may bring several lines or half of one; what follows the last newline stays in
        // buf for the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!writeAll(fd, controlLine(line) + "\n"))
                return;
        }
    }
}

} // namespace

bool ControlServer::start(const std::string& path)
{
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Kept before the socket is made: after a failed start, stop() closes what was opened and
    // unlinks this path.
    m_path = path;
    ::unlink(path.c_str());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, 8) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0)
        return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void ControlServer::run()
{
    for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        serve(c);
        ::close(c);
    }
}

void ControlServer::stop()
{
    if (m_thread.joinable()) {
        char x = 1;
        (void)!::write(m_wake[1], &x, 1);
        m_thread.join();
    }
    // The thread is joined by now, so it no longer uses these descriptors. Setting them to -1 lets
    // the destructor call stop() a second time without effect.
    for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

bool sendControl(const std::string& path, const std::string& line, std::string* answer)
{
    sockaddr_un addr;
    if (!fillAddress(path, &addr))
        return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              writeAll(fd, line + "\n");
    std::string got;
    char chunk[1024];
    // A connection that ends or stalls before the newline is a failure, and *answer stays
    // untouched.
    while (ok && got.find('\n') == std::string::npos) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            ok = false;
        else {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                ok = false;
            else
                got.append(chunk, size_t(n));
        }
    }
    ::close(fd);
    if (!ok)
        return false;
    *answer = got.substr(0, got.find('\n'));
    return true;
}

} // namespace vexad
