// The metadata files' lock between processes and threads, its bounded wait, its lock file, and
// the keeping aside of a file that does not load.
#include "metadatafilelock.h"

#include "cryptotestsupport.h"
#include "hintent.h"
#include "locktestsupport.h"

#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace cryptotest;

namespace
{

const QString kVital = QStringLiteral("/opt/zuvo/vital/");
const QString kLockFile = QStringLiteral("/opt/zuvo/vital/CTest.json.lock");

int modeOf(const QString& path)
{
    struct stat st {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Whether another process can take the lock file's flock right now.
bool lockableFromAnotherProcess()
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open("/opt/zuvo/vital/CTest.json.lock", O_RDWR);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class MetadataFileLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        startLogging();
    }
};

} // namespace

TEST_F(MetadataFileLock, WaitsForAnotherProcessUpToItsBound)
{
    locktest::LockHolder holder(QStringLiteral("CTest"));
    ASSERT_TRUE(holder.held());
    const auto start = std::chrono::steady_clock::now();
    {
        const CMetadataFileLock lock(QStringLiteral("CTest"), 300);
        EXPECT_FALSE(lock.isLocked());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_GE(logPos("Could not lock /opt/zuvo/vital/CTest.json.lock within 300 ms: "
                     "/opt/zuvo/vital/CTest.json was not changed"),
              0);

    holder.release();
    const CMetadataFileLock lock(QStringLiteral("CTest"), 300);
    EXPECT_TRUE(lock.isLocked());
    EXPECT_FALSE(lockableFromAnotherProcess());
}

TEST_F(MetadataFileLock, NestsOnOneThreadAndExcludesOtherThreads)
{
    bool otherGotIt = true;
    {
        const CMetadataFileLock outer(QStringLiteral("CTest"));
        ASSERT_TRUE(outer.isLocked());
        {
            const CMetadataFileLock inner(QStringLiteral("CTest"), 0);
            EXPECT_TRUE(inner.isLocked());
        }
        // The inner release keeps the outer lock, in the process and for other processes.
        std::thread([&] {
            otherGotIt = CMetadataFileLock(QStringLiteral("CTest"), 100).isLocked();
        }).join();
        EXPECT_FALSE(otherGotIt);
        EXPECT_FALSE(lockableFromAnotherProcess());
        // Another class's file has a lock of its own.
        EXPECT_TRUE(CMetadataFileLock(QStringLiteral("COther"), 0).isLocked());
    }
    EXPECT_TRUE(lockableFromAnotherProcess());
    std::thread([&] {
        otherGotIt = CMetadataFileLock(QStringLiteral("CTest"), 100).isLocked();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST_F(MetadataFileLock, LockFileIsPrivateUnfollowedAndNotInherited)
{
    {
        const CMetadataFileLock lock(QStringLiteral("CTest"));
        ASSERT_TRUE(lock.isLocked());
        EXPECT_EQ(modeOf(QStringLiteral("/opt/zuvo/vital")), 0700);
        EXPECT_EQ(modeOf(kLockFile), 0600);
        // A program started meanwhile does not get the descriptor (and so not the lock).
        const zuvotest::RunResult ls = zuvotest::run(
            QStringLiteral("ls"), {QStringLiteral("-l"), QStringLiteral("/proc/self/fd/")});
        EXPECT_EQ(ls.exitCode, 0);
        EXPECT_FALSE(ls.out.contains("CTest.json.lock")) << ls.out.toStdString();
    }

    // A link at the lock's name is not followed: nothing is created where it points.
    ASSERT_TRUE(QFile::remove(kLockFile));
    ASSERT_TRUE(QFile::link(QStringLiteral("/opt/zuvo/elsewhere"), kLockFile));
    EXPECT_FALSE(CMetadataFileLock(QStringLiteral("CTest"), 100).isLocked());
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/zuvo/elsewhere")));
    EXPECT_GE(logPos("Could not open the lock file /opt/zuvo/vital/CTest.json.lock"), 0);
}

TEST_F(MetadataFileLock, OnlyTextThatDoesNotLoadIsKeptAside)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    const QString file = kVital + "CTest.json";
    const QString kept = file + ".corrupt";
    struct Case {
        const char* name;
        bool exists;
        QByteArray content;
        bool moved;
    } cases[] = {
        {"missing file", false, "", false},
        {"empty file", true, "", false},
        {"a record", true, R"({"a":1})", false},
        {"cut in half", true, R"({"a":1,"b":{"c")", true},
        {"not JSON", true, "abc", true},
        {"number inside an array", true, R"({"a":[1,2]})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file);
        zuvotest::writeFile(kept, "older");
        if (c.exists)
            zuvotest::writeFile(file, c.content);
        EXPECT_TRUE(preserveUnreadableMetadataFile(QStringLiteral("CTest")));
        if (c.moved) {
            EXPECT_FALSE(QFileInfo::exists(file));
            EXPECT_EQ(zuvotest::readFile(kept), c.content);
            EXPECT_EQ(modeOf(kept), 0600);
        } else {
            EXPECT_EQ(QFileInfo::exists(file), c.exists);
            EXPECT_EQ(zuvotest::readFile(kept), QByteArray("older"));
        }
    }
    EXPECT_GE(logPos("The file /opt/zuvo/vital/CTest.json could not be read; it was moved to "
                     "/opt/zuvo/vital/CTest.json.corrupt"),
              0);
}
