// The metadata files' lock between processes and threads, its bounded wait, its lock file, and
// the keeping aside of a file that does not load.
#include "metadatafilelock.h"

#include "cryptotestsupport.h"
#include "hintent.h"
#include "locktestsupport.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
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
    const QString first = file + ".corrupt";
    const QString next = file + ".2.corrupt";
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
        QFile::remove(next);
        zuvotest::writeFile(first, "older");
        if (c.exists)
            zuvotest::writeFile(file, c.content);
        EXPECT_TRUE(preserveUnreadableMetadataFile(QStringLiteral("CTest")));
        EXPECT_EQ(zuvotest::readFile(first), QByteArray("older"));
        if (c.moved) {
            EXPECT_FALSE(QFileInfo::exists(file));
            EXPECT_EQ(zuvotest::readFile(next), c.content);
            EXPECT_EQ(modeOf(next), 0600);
        } else {
            EXPECT_EQ(QFileInfo::exists(file), c.exists);
            EXPECT_FALSE(QFileInfo::exists(next));
        }
    }
    EXPECT_GE(logPos("The file /opt/zuvo/vital/CTest.json could not be read; it was moved to "
                     "/opt/zuvo/vital/CTest.json.2.corrupt"),
              0);
}

// Broken copies in turn, for every class file set aside and both ways there: the first keeps
// its name, later ones are numbered, none is replaced, and beyond five the oldest numbered one
// goes. Names that are no numbered copy are left alone.
TEST_F(MetadataFileLock, BrokenCopiesInTurnAreAllKeptUpToFive)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    // Unreadable, set aside, or set aside with the file kept in place for its replacement.
    enum Move { Unreadable, SetAside, KeptInPlace };
    const auto move = [](const QString& cls, Move how) {
        return how == Unreadable
                   ? preserveUnreadableMetadataFile(cls)
                   : moveMetadataFileAside(cls, QStringLiteral("does not pass its checks"),
                                           how == KeptInPlace);
    };
    // After each move in turn: the copies kept, by the number of the move that made them.
    const QList<QList<int>> kept = {
        {1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4, 5}, {1, 3, 4, 5, 6}, {1, 4, 5, 6, 7}};
    for (const char* cls :
         {"CZUVOData", "CZUVOSettingsData", "CSystemInventory", "CVZData", "CZUVOVexaDetails"}) {
        for (Move how : {Unreadable, SetAside, KeptInPlace}) {
            const bool unreadable = how == Unreadable;
            const QString name = QString::fromLatin1(cls);
            const QString file = kVital + name + ".json";
            SCOPED_TRACE(std::string(cls) + " move " + std::to_string(int(how)));
            for (const QString& old : QDir(kVital).entryList({name + ".json.*corrupt"}))
                QFile::remove(kVital + old);
            zuvotest::writeFile(file + ".other.corrupt", "not a numbered copy");
            // The name of the copy that the move with that number made, and its text.
            const auto copyName = [&name](int n) {
                return n == 1 ? name + ".json.corrupt"
                              : QStringLiteral("%1.json.%2.corrupt").arg(name).arg(n);
            };
            const auto brokenText = [](int n) { return "{\"broken\":" + QByteArray::number(n); };
            for (int i = 0; i < kept.size(); ++i) {
                // A file of its own each time: one kept in place is also the copy's.
                QFile::remove(file);
                zuvotest::writeFile(file, brokenText(i + 1));
                ASSERT_TRUE(move(name, how)) << i + 1;
                EXPECT_EQ(QFileInfo::exists(file), how == KeptInPlace);
                QStringList expected{name + ".json.other.corrupt"};
                for (int n : kept.at(i)) {
                    expected << copyName(n);
                    EXPECT_EQ(zuvotest::readFile(kVital + copyName(n)), brokenText(n)) << n;
                    EXPECT_EQ(modeOf(kVital + copyName(n)), 0600) << n;
                }
                QStringList found = QDir(kVital).entryList({name + ".json.*corrupt"});
                std::sort(expected.begin(), expected.end());
                std::sort(found.begin(), found.end());
                EXPECT_EQ(found, expected) << i + 1;
            }
            const QString reason = unreadable ? " could not be read" : " does not pass its checks";
            EXPECT_GE(
                logPos("The file " + file + reason + "; it was moved to " + file + ".7.corrupt"),
                0);
        }
    }

    // A copy at a number of its own (put there by hand): it stays, the move takes the next.
    const QString file = kVital + "CTest.json";
    for (const QString& old : QDir(kVital).entryList({"CTest.json.*corrupt"}))
        QFile::remove(kVital + old);
    zuvotest::writeFile(file + ".corrupt", "first");
    zuvotest::writeFile(file + ".2.corrupt", "by hand");
    zuvotest::writeFile(file, "{");
    ASSERT_TRUE(preserveUnreadableMetadataFile(QStringLiteral("CTest")));
    EXPECT_EQ(zuvotest::readFile(file + ".corrupt"), QByteArray("first"));
    EXPECT_EQ(zuvotest::readFile(file + ".2.corrupt"), QByteArray("by hand"));
    EXPECT_EQ(zuvotest::readFile(file + ".3.corrupt"), QByteArray("{"));
}

// Names beside the file that are no copy the agent kept: a link at the first copy's name (to a
// file elsewhere), another user's file at a number and a directory at the next. None is
// followed or replaced; the moves take the free numbers after them, each copy root's and 0600,
// and beyond five the oldest numbered file goes (never the link, nor the directory).
TEST_F(MetadataFileLock, NamesOthersLeftBesideAreNeitherFollowedNorReplaced)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    const QString file = kVital + "CTest.json";
    for (const QFileInfo& old :
         QDir(kVital).entryInfoList({"CTest.json.*corrupt"}, QDir::AllEntries | QDir::System)) {
        if (old.isDir() && !old.isSymLink())
            QDir(old.filePath()).removeRecursively();
        else
            QFile::remove(old.filePath());
    }
    const QString target = QStringLiteral("/var/tmp/elsewhere");
    zuvotest::writeFile(target, "elsewhere");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                        QFile::encodeName(file + ".corrupt").constData()),
              0);
    zuvotest::writeFile(file + ".2.corrupt", "another user's");
    ASSERT_EQ(::chown(QFile::encodeName(file + ".2.corrupt").constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(file + ".2.corrupt").constData(), 0644), 0);
    ASSERT_TRUE(QDir().mkpath(file + ".3.corrupt"));

    for (int n = 4; n <= 7; ++n) {
        zuvotest::writeFile(file, "{" + QByteArray::number(n));
        ASSERT_TRUE(preserveUnreadableMetadataFile(QStringLiteral("CTest"))) << n;
        const QString kept = file + QStringLiteral(".%1.corrupt").arg(n);
        EXPECT_EQ(zuvotest::readFile(kept), "{" + QByteArray::number(n));
        struct stat st {
        };
        ASSERT_EQ(::lstat(QFile::encodeName(kept).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << n;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << n;
    }
    EXPECT_TRUE(QFileInfo(file + ".corrupt").isSymLink());
    EXPECT_EQ(zuvotest::readFile(target), QByteArray("elsewhere"));
    EXPECT_EQ(modeOf(target), 0644);
    EXPECT_TRUE(QFileInfo(file + ".3.corrupt").isDir());
    EXPECT_FALSE(QFileInfo::exists(file + ".2.corrupt")) << "the oldest numbered file, beyond five";
    for (int n = 4; n <= 7; ++n)
        EXPECT_TRUE(QFileInfo::exists(file + QStringLiteral(".%1.corrupt").arg(n))) << n;
}
