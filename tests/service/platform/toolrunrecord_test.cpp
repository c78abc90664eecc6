// The record of a queued item's host-tool run: kept privately while the tool runs under a
// scope, gone once it is reaped, and judged by a later process from the group and its leader.
#include "toolrunrecord.h"

#include "hostprocess.h"
#include "sandboxtest.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using State = CToolRunRecord::State;

TEST(ToolRunRecord, AGroupCountsAsAliveWhileItAndItsOwnLeaderLiveWithinTheLimit)
{
    CToolRunRecord::Entry entry;
    entry.group = 4242;
    entry.leaderStart = 777;
    entry.startedMs = 1000000;
    entry.limitMs = 60000;
    const qint64 within = 1030000;
    const struct {
        const char* name;
        int killResult;
        int killErrno;
        qint64 leaderStartNow;
        qint64 nowMs;
        State state;
    } rows[] = {
        {"group and its leader", 0, 0, 777, within, State::Alive},
        {"group without its leader", 0, 0, 0, within, State::Alive},
        {"a leader's pid another process took", 0, 0, 778, within, State::Gone},
        {"no such group", -1, ESRCH, 0, within, State::Gone},
        {"the group may not be asked", -1, EPERM, 0, within, State::Alive},
        {"past its own limit", 0, 0, 777, 1060001, State::PastLimit},
        {"at its limit", 0, 0, 777, 1060000, State::Alive},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CToolRunRecord::judge(entry, row.killResult, row.killErrno, row.leaderStartNow,
                                        row.nowMs),
                  row.state)
            << row.name;
}

TEST(ToolRunRecord, ARunUnderAScopeIsRecordedPrivatelyUntilItIsReaped)
{
    ZUVO_REQUIRE_SANDBOX();
    const QString link = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/3/");
    QDir().mkpath(QFileInfo(CToolRunRecord::path()).path());
    CToolRunRecord::remove();
    CHostProcess::Result result;
    {
        CToolRunRecord::Scope scope(link);
        std::thread run([&] {
            result = CHostProcess::run("sleep", {"1"}, QString(), CHostProcess::ReplaceOutput,
                                       QString(), 60000);
        });
        const bool recorded =
            zuvotest::waitFor([] { return QFileInfo::exists(CToolRunRecord::path()); });
        if (!recorded)
            run.join();
        ASSERT_TRUE(recorded);
        CToolRunRecord::Entry entry;
        EXPECT_EQ(CToolRunRecord::look(entry), State::Alive);
        EXPECT_EQ(entry.link, link);
        EXPECT_EQ(entry.limitMs, 60000);
        EXPECT_GT(entry.leaderStart, 0);
        EXPECT_EQ(entry.leaderStart, CToolRunRecord::processStartTime(entry.group));
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(CToolRunRecord::path()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        run.join();
    }
    EXPECT_TRUE(result.ranToEnd());
    EXPECT_FALSE(QFileInfo::exists(CToolRunRecord::path())) << "removed once reaped";

    // Outside a scope nothing is recorded.
    CHostProcess::run("true", {}, QString(), CHostProcess::ReplaceOutput, QString(), 10000);
    CToolRunRecord::Entry none;
    EXPECT_EQ(CToolRunRecord::look(none), State::None);
}
