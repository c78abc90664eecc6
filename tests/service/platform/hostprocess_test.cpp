// Host programs run without a shell: the output file replaced or appended, the child's own
// working directory, and a time limit that ends the child's whole process group.
#include "hostprocess.h"

#include "cryptotestsupport.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
const QString kOut = "/opt/zuvo/tmp/run.log";

bool alive(qint64 pid)
{
    return QFileInfo::exists(QString("/proc/%1").arg(pid)) &&
           !zuvotest::readFile(QString("/proc/%1/stat").arg(pid)).contains(") Z ");
}
} // namespace

TEST(HostProcess, OutputWorkingDirectoryAndStatus)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir().mkpath("/var/tmp/work");
    zuvotest::writeFile(kOut, "old\n");
    const QString cwd = QDir::currentPath();
    CHostProcess::Result r =
        CHostProcess::run("sh", {"-c", "pwd; echo err >&2; exit 3", "$(touch /tmp/pwned)"}, kOut,
                          CHostProcess::ReplaceOutput, "/var/tmp/work", 10000);
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.ranToEnd());
    EXPECT_EQ(zuvotest::readFile(kOut), QByteArray("/var/tmp/work\nerr\n"));
    EXPECT_EQ(QDir::currentPath(), cwd) << "the agent's directory is not changed";

    r = CHostProcess::run("sh", {"-c", "echo more; kill -USR2 $$"}, kOut,
                          CHostProcess::AppendOutput, QString(), 10000);
    EXPECT_EQ(r.status, SIGUSR2);
    EXPECT_EQ(r.signal, SIGUSR2);
    EXPECT_FALSE(r.ranToEnd()) << "a signal's number is no outcome";
    EXPECT_EQ(zuvotest::readFile(kOut), QByteArray("/var/tmp/work\nerr\nmore\n"));
    EXPECT_FALSE(QFileInfo::exists("/tmp/pwned"));

    r = CHostProcess::run("/nonexistent/program", {}, kOut, CHostProcess::ReplaceOutput, QString(),
                          1000);
    EXPECT_EQ(r.status, 127);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ranToEnd());
    // A working directory that is missing: the program does not run.
    r = CHostProcess::run("true", {}, QString(), CHostProcess::ReplaceOutput, "/var/tmp/missing",
                          1000);
    EXPECT_EQ(r.status, 127);
    EXPECT_FALSE(r.ranToEnd());
}

// The child's output is a log of the agent's: the owner's alone whether the file is new, left
// readable by an older run and replaced, or appended to; a link in its place is not written
// through, and the program does not run.
TEST(HostProcess, OutputFilesAreTheOwnersAloneAndNoLinkIsFollowed)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const auto mode = [](const QString& file) {
        struct stat st;
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    const struct {
        const char* name;
        const char* before; // nullptr: no file yet
        CHostProcess::OutputMode mode;
        QByteArray after;
    } cases[] = {
        {"new", nullptr, CHostProcess::ReplaceOutput, "out\n"},
        {"left readable, replaced", "old\n", CHostProcess::ReplaceOutput, "out\n"},
        {"left readable, appended to", "old\n", CHostProcess::AppendOutput, "old\nout\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(kOut);
        if (c.before) {
            zuvotest::writeFile(kOut, c.before);
            ASSERT_EQ(::chmod(QFile::encodeName(kOut).constData(), 0644), 0);
        }
        const CHostProcess::Result r =
            CHostProcess::run("sh", {"-c", "echo out"}, kOut, c.mode, QString(), 10000);
        EXPECT_TRUE(r.ranToEnd());
        EXPECT_EQ(zuvotest::readFile(kOut), c.after);
        EXPECT_EQ(mode(kOut), 0600u);
    }

    const QString elsewhere = "/var/tmp/elsewhere.log";
    zuvotest::writeFile(elsewhere, "theirs\n");
    QFile::remove(kOut);
    ASSERT_TRUE(QFile::link(elsewhere, kOut));
    const CHostProcess::Result r =
        CHostProcess::run("sh", {"-c", "echo out; touch /var/tmp/ran"}, kOut,
                          CHostProcess::AppendOutput, QString(), 10000);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(zuvotest::readFile(elsewhere), "theirs\n");
    EXPECT_FALSE(QFileInfo::exists("/var/tmp/ran"));
}

TEST(HostProcess, TimeLimitEndsTheWholeGroup)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // The child starts a grandchild and waits; the grandchild ignores the polite signal.
    const QString pids = "/opt/zuvo/tmp/pids";
    const CHostProcess::Result r = CHostProcess::run(
        "bash", {"-c", "(trap '' TERM; sleep 1000) & echo $$ $! > " + pids + "; wait"}, QString(),
        CHostProcess::ReplaceOutput, QString(), 500);
    EXPECT_TRUE(r.timedOut);
    const QStringList ids =
        QString::fromUtf8(zuvotest::readFile(pids)).split(' ', Qt::SkipEmptyParts);
    ASSERT_EQ(ids.size(), 2);
    for (const QString& id : ids)
        EXPECT_TRUE(zuvotest::waitFor([&] { return !alive(id.trimmed().toLongLong()); }))
            << id.toStdString();
    EXPECT_GE(cryptotest::logPos("Timeout occurred = 500"), 0);
}
