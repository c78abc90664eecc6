// Another process holding a metadata file's lock: a forked child that flocks
// "/opt/zuvo/vital/<class>.json.lock" with plain system calls and keeps it until released (or
// until this process ends and the pipe closes).
#pragma once

#include <QByteArray>
#include <QString>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace locktest
{

class LockHolder
{
public:
    explicit LockHolder(const QString& className)
    {
        const QByteArray path = "/opt/zuvo/vital/" + className.toUtf8() + ".json.lock";
        ::mkdir("/opt/zuvo", 0755);
        ::mkdir("/opt/zuvo/vital", 0700);
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            // Blocks until the parent writes or closes its end.
            ssize_t n = ::read(release[0], &c, 1);
            (void)n;
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char c = 0;
        m_held = m_pid > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return m_held; }

    void release()
    {
        if (m_release >= 0)
            ::close(m_release);
        m_release = -1;
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        m_held = false;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

} // namespace locktest
