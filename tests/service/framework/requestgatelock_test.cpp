// The request-status gate between processes: waited for on virtual time up to its bound, taken
// once the other holder lets go, never taken through a link or past the bound.
#include "requestgatelock.h"

#include "clock.h"
#include "cryptotestsupport.h"
#include "globalconstants.h"

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

TEST(RequestGateLock, WaitsUpToItsBoundAndIsNeverTakenWithoutTheLock)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir().mkpath(ZUVO_TEMP_DIR);
    const QString lockFile = ZUVO_TEMP_DIR + QStringLiteral("/requestgate.lock");
    const struct {
        const char* name;
        bool link;           // the lock file is a link
        qint64 releasedAtMs; // another holder lets go at this virtual time; -1: never
        bool held;
        qint64 waitedMs;
    } cases[] = {
        {"free", false, 0, true, 0},
        {"let go while waiting", false, 10000, true, 10000},
        {"kept past the bound", false, -1, false, CRequestGateLock::kWaitLimitMs},
        {"a link", true, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(lockFile);
        int other = -1;
        if (c.link) {
            ASSERT_TRUE(QFile::link("/opt/zuvo/victim", lockFile));
        } else if (c.releasedAtMs != 0) {
            // A lock of another open file: flock conflicts within one process too.
            other = ::open(QFile::encodeName(lockFile).constData(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(other, 0);
            ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        }
        CVirtualClock clock;
        clock.onSleep = [&](int) {
            if (other >= 0 && c.releasedAtMs >= 0 && clock.elapsedMs() >= c.releasedAtMs) {
                ::close(other);
                other = -1;
            }
        };
        {
            CRequestGateLock gate;
            EXPECT_EQ(gate.held(), c.held);
            EXPECT_GE(clock.elapsedMs(), c.waitedMs);
            EXPECT_LE(clock.elapsedMs(), c.waitedMs + CRequestGateLock::kPollMs);
        }
        if (other >= 0)
            ::close(other);
    }
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/victim"));
}
