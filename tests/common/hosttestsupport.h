// Shared set-up of the tests of the host-facing utilities: the agent's log directory and
// global logger, the entries written to it, and standard input and output redirected for the
// console functions.
#pragma once

#include "global.h"
#include "sandboxtest.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTextCodec>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <stdio_ext.h>
#include <unistd.h>

// Readable QString values in failure messages.
inline std::ostream& operator<<(std::ostream& os, const QString& s)
{
    return os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << s;
}

namespace hosttest
{

struct LogEntry {
    QString tag;     // "[INFO]", "[ERROR]", ...
    QString message; // first line of the message
};

// Entries of the main log file, in order.
inline QList<LogEntry> logEntries()
{
    static const QRegularExpression re(
        QStringLiteral("^(\\[[A-Z]+\\]) :: .*? :: \\[[^\\]]*\\] :: (.*)$"));
    QList<LogEntry> out;
    const QStringList lines = QString::fromUtf8(zuvotest::readFile(g_logChannel)).split('\n');
    for (const QString& line : lines) {
        QRegularExpressionMatch m = re.match(line);
        if (m.hasMatch())
            out.append({m.captured(1), m.captured(2)});
    }
    return out;
}

inline QStringList logMessages(const QString& tag = QString())
{
    QStringList out;
    for (const LogEntry& e : logEntries()) {
        if (tag.isEmpty() || e.tag == tag)
            out.append(e.message);
    }
    return out;
}

inline bool logged(const QString& tag, const QString& message)
{
    return logMessages(tag).contains(message);
}

class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/zuvo/tmp")));
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
        CGlobal::initLogging(QStringLiteral("zuvo"));
        ASSERT_NE(g_logger, nullptr);
    }
    void TearDown() override { CGlobal::deleteGlobalLogger(); }
};

// Redirects a standard descriptor (0 or 1) for the life of the object.
class Redirect
{
public:
    Redirect(int fd, int replacement) : m_fd(fd)
    {
        std::fflush(stdout);
        m_saved = ::dup(fd);
        ::dup2(replacement, fd);
        if (fd == STDIN_FILENO)
            resetStdin();
    }
    ~Redirect()
    {
        std::fflush(stdout);
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        if (m_fd == STDIN_FILENO)
            resetStdin();
    }

private:
    // Drops what the stream read ahead from the previous descriptor.
    static void resetStdin()
    {
        __fpurge(stdin);
        std::clearerr(stdin);
    }

    int m_fd;
    int m_saved;
};

// Standard input fed from bytes (through a file, so nothing blocks) and standard output
// captured into a file, around fn.
template <typename Fn> QByteArray withConsole(const QByteArray& input, Fn fn)
{
    const QString in = QStringLiteral("/opt/zuvo/tmp/console.in");
    const QString out = QStringLiteral("/opt/zuvo/tmp/console.out");
    zuvotest::writeFile(in, input);
    int inFd = ::open(QFile::encodeName(in).constData(), O_RDONLY);
    int outFd = ::open(QFile::encodeName(out).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
        Redirect r0(STDIN_FILENO, inFd);
        Redirect r1(STDOUT_FILENO, outFd);
        fn();
    }
    ::close(inFd);
    ::close(outFd);
    return zuvotest::readFile(out);
}

} // namespace hosttest
