// The metadata files as loaded again and again: an unchanged file is not read anew, a changed
// one always is, whoever changed it and however.
#include "metadatafilecache.h"

#include "hintent.h"
#include "sandboxtest.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{

// Tests when the metadata cache may answer from memory and when it has to read the file again. The
// helpers write small JSON files, wait until a file's change time is old enough, and put
// modification times back so that a change is hard to see. Rereads are noticed in three ways: by
// the bytes the process has read, by the value that comes back, and by counting calls of the parse
// callback. The order of write, wait and load matters throughout, because a status read too soon
// after a change is not trusted.
const QString kVital = QStringLiteral("/opt/zuvo/vital/");

QString pathOf(const QString& className)
{
    return kVital + className + QStringLiteral(".json");
}

// The structure starts zeroed, so a failed stat yields zeros and not leftover memory.
struct stat statOf(const QString& path)
{
    struct stat st {
    };
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Uses the real-time clock, as file change times are on that scale; a monotonic clock could not be
// compared with them.
qlonglong nowNs()
{
    struct timespec ts {
    };
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qlonglong(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Until the file's last change lies far enough back for its status to be trusted.
bool waitUntilSettled(const QString& path)
{
    return zuvotest::waitFor(
        [&] {
            // Goes by the change time, which the kernel sets itself and utimensat cannot put back.
            // The extra 50 ms keep the wait clear of the exact bound.
            const struct stat st = statOf(path);
            const qlonglong ctime =
                qlonglong(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
            return nowNs() - ctime > CMetadataFileCache::kSettledNs + 50000000LL;
        },
        std::chrono::milliseconds(10000));
}

// Bytes this process has read through system calls so far; -1 where the kernel keeps no count.
qlonglong bytesRead()
{
    // The rchar line counts bytes passed through read calls, also when they come from the page
    // cache, so a reread shows even if no disk is touched.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

std::string valueOf(const QString& className, bool& hasText)
{
    const HSharedPtr r = CHIntent::loadFromMetadataFile(className, hasText);
    bool ok = false;
    // The marker keeps a missing or unparsable record apart from a record whose value is empty.
    return r ? r->getString(QStringLiteral("v"), ok).toStdString() : std::string("<no record>");
}

QByteArray textWith(const QString& value)
{
    return QByteArray("{\"v\":\"") + value.toUtf8() + QByteArray("\"}");
}

// Restores access and modification time to the nanosecond. Doing so moves the change time to now,
// which is the trace such a change still leaves.
void putBackTimes(const QString& path, const struct stat& old)
{
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

class MetadataFileCache : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        ASSERT_TRUE(QDir().mkpath(kVital));
    }
};

} // namespace

TEST(MetadataFileCacheRules, StatusIsTrustedOnlyWellAfterTheFilesLastChange)
{
    // An arbitrary moment, 1000 seconds in. The rule is checked on plain numbers, with no file or
    // waiting: an age of exactly kSettledNs counts as settled, one nanosecond less does not, and a
    // negative age from a clock set back does not either.
    const qlonglong readAt = 1000LL * 1000000000LL;
    const struct {
        const char* name;
        qlonglong ctimeNs;
        bool settled;
    } cases[] = {
        {"changed at the moment of the read", readAt, false},
        {"changed just under the bound before", readAt - CMetadataFileCache::kSettledNs + 1, false},
        {"changed the bound before", readAt - CMetadataFileCache::kSettledNs, true},
        {"changed long before", readAt - 3600LL * 1000000000LL, true},
        {"changed after the read (clock set back)", readAt + 1000000000LL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMetadataFileCache::FileStatus status;
        status.ctimeNs = c.ctimeNs;
        // An hour old in each row, so the result can depend on the change time alone.
        status.mtimeNs = readAt - 3600LL * 1000000000LL;
        EXPECT_EQ(CMetadataFileCache::isSettled(status, readAt), c.settled);
    }
}

// The idle service's wake-up loads the same files over and over: once settled, an unchanged
// file costs a status read, not a read of its text; every caller still gets a copy of its own.
TEST_F(MetadataFileCache, AnUnchangedFileIsNotReadAgain)
{
    // Large enough to stand out from the small reads of the counter itself. The file has 60008
    // bytes, the value plus 8 of JSON around it, so a single reread already breaks the bound of
    // 60000 below.
    const QString big(60000, QLatin1Char('x'));
    zuvotest::writeFile(pathOf("CSame"), textWith(big));
    // The first load has to happen after this wait, or its status would not be trusted and the
    // loop would begin with a reread.
    ASSERT_TRUE(waitUntilSettled(pathOf("CSame")));
    bool hasText = false;
    ASSERT_EQ(valueOf("CSame", hasText), big.toStdString());

    const qlonglong before = bytesRead();
    if (before < 0)
        GTEST_SKIP() << "no read count in /proc/self/io here";
    for (int i = 0; i < 20; ++i) {
        // Reset in each round, so the load has to set it also when it does not read the text.
        hasText = false;
        const HSharedPtr r = CHIntent::loadFromMetadataFile("CSame", hasText);
        ASSERT_TRUE(r);
        EXPECT_TRUE(hasText);
        bool ok = false;
        EXPECT_EQ(r->getString("v", ok), big);
        // A caller's change stays its own.
        r->setString("v", QStringLiteral("changed by a caller"));
    }
    EXPECT_LT(bytesRead() - before, qlonglong(big.size())) << "the file was read again";
}

// Each row changes a settled, loaded file its own way; the next load sees the change.
TEST_F(MetadataFileCache, AChangedFileIsAlwaysReadAgain)
{
    // Both values have four letters, which makes both files 12 bytes long; swapping one for the
    // other leaves the size unchanged.
    const QString a = QStringLiteral("AAAA"), b = QStringLiteral("BBBB");
    enum Change { InPlaceByAnotherProcess, RenamedOver, Longer, Removed, Emptied, Unparsable };
    const struct {
        const char* name;
        Change change;
        // Whether the load found text at all, apart from whether it parsed: an emptied file has
        // none, an unparsable one has text but no record.
        bool hasText;
        QString value;
    } cases[] = {
        {"rewritten in place by another process, same size, times put back",
         InPlaceByAnotherProcess, true, b},
        {"renamed over, same size and times, another inode", RenamedOver, true, b},
        {"renamed over with a longer text", Longer, true, b + b},
        {"removed", Removed, false, QStringLiteral("<no record>")},
        {"emptied", Emptied, false, QStringLiteral("<no record>")},
        {"text that no longer parses, same size", Unparsable, true, QStringLiteral("<no record>")},
    };
    const int rows = int(sizeof(cases) / sizeof(cases[0]));
    auto className = [](int row) { return QStringLiteral("CChange%1").arg(row); };
    // All files are written before the first wait, so they settle side by side and not one after
    // another.
    for (int row = 0; row < rows; ++row)
        zuvotest::writeFile(pathOf(className(row)), textWith(a));
    for (int row = 0; row < rows; ++row) {
        ASSERT_TRUE(waitUntilSettled(pathOf(className(row))));
        bool hasText = false;
        ASSERT_EQ(valueOf(className(row), hasText), a.toStdString());
        // Once more: the status now counts as settled.
        ASSERT_EQ(valueOf(className(row), hasText), a.toStdString());
    }

    for (int row = 0; row < rows; ++row) {
        const QString path = pathOf(className(row));
        const QByteArray file = QFile::encodeName(path);
        const struct stat old = statOf(path);
        switch (cases[row].change) {
        case InPlaceByAnotherProcess: {
            const QByteArray text = textWith(b);
            // Path and text were built before the fork, so the child needs little more than system
            // calls. It leaves through _exit, which keeps it from running the exit handlers and
            // flushing the output buffers copied from the test process.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Opened without truncation and overwritten from offset 0, so inode and size stay
                // as they were.
                const int fd = ::open(file.constData(), O_WRONLY);
                const bool written = fd >= 0 && ::pwrite(fd, text.constData(), size_t(text.size()),
                                                         0) == text.size();
                const struct timespec times[2] = {old.st_atim, old.st_mtim};
                ::_exit(written && ::futimens(fd, times) == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
        case RenamedOver:
        case Longer: {
            const QString temp = path + QStringLiteral(".new");
            zuvotest::writeFile(temp, textWith(cases[row].change == Longer ? b + b : b));
            // The times are set on the temporary file before the rename, which carries its inode
            // and modification time over to the final name.
            putBackTimes(temp, old);
            ASSERT_EQ(::rename(QFile::encodeName(temp).constData(), file.constData()), 0);
            break;
        }
        case Removed:
            ASSERT_TRUE(QFile::remove(path));
            break;
        case Emptied:
            zuvotest::writeFile(path, QByteArray());
            break;
        case Unparsable:
            // As many braces as the old file had bytes, so the size gives no hint of the change.
            zuvotest::writeFile(path, QByteArray(int(old.st_size), '{'));
            putBackTimes(path, old);
            break;
        }
        const struct stat now = statOf(path);
        // Makes sure the row is as hard to detect as its name says. If inode, size or modification
        // time differed, the load below would prove less.
        if (cases[row].change == InPlaceByAnotherProcess || cases[row].change == Unparsable) {
            EXPECT_EQ(now.st_ino, old.st_ino);
            EXPECT_EQ(now.st_size, old.st_size);
            EXPECT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
        }
        if (cases[row].change == RenamedOver) {
            EXPECT_NE(now.st_ino, old.st_ino);
            EXPECT_EQ(now.st_size, old.st_size);
            EXPECT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
        }
    }

    for (int row = 0; row < rows; ++row) {
        SCOPED_TRACE(cases[row].name);
        // Starts with the opposite of the expected value, so a load that leaves the flag alone
        // fails.
        bool hasText = !cases[row].hasText;
        EXPECT_EQ(valueOf(className(row), hasText), cases[row].value.toStdString());
        EXPECT_EQ(hasText, cases[row].hasText);
    }
}

// Inside a load, the settle rule decides whether the status just read is kept as trusted: a
// file changed a moment before its load (by its change time, whatever its modification time
// says) is read again at the next load, and only a load after it settled is trusted.
TEST_F(MetadataFileCache, AFileChangedJustBeforeItsLoadIsReadAgain)
{
    const struct {
        const char* name;
        bool mtimeBack;
        bool settledFirst;
    } cases[] = {
        {"written just now", false, false},
        {"written just now, its modification time an hour back", true, false},
        {"settled before its first load", false, true},
    };
    const int rows = int(sizeof(cases) / sizeof(cases[0]));
    // Counts the calls of the parse callback for each row, which shows whether a load went through
    // the text or was answered from the cache.
    int parses[rows] = {};
    const auto path = [](int row) { return pathOf(QStringLiteral("CSettle%1").arg(row)); };
    const auto load = [&](int row) {
        bool hasText = false;
        const HSharedPtr r =
            CMetadataFileCache::instance().load(path(row), hasText, [&](const QByteArray& text) {
                ++parses[row];
                bool ok = false;
                return CHIntent::fromMetadataText(QString::fromUtf8(text), ok);
            });
        EXPECT_TRUE(r && hasText);
    };
    // Writes one group of rows at a time. The rows that must be settled are written and waited for
    // first; written together, the fresh ones would settle during that same wait.
    const auto write = [&](bool settledFirst) {
        for (int row = 0; row < rows; ++row) {
            if (cases[row].settledFirst != settledFirst)
                continue;
            zuvotest::writeFile(path(row), textWith(QStringLiteral("v")));
            if (cases[row].mtimeBack) {
                struct stat st = statOf(path(row));
                // Moves just the modification time back an hour. The change time stays recent, so
                // the row must behave like the one written just now.
                st.st_mtim.tv_sec -= 3600;
                putBackTimes(path(row), st);
            }
        }
    };
    write(true);
    for (int row = 0; row < rows; ++row)
        ASSERT_TRUE(!cases[row].settledFirst || waitUntilSettled(path(row)));
    write(false);
    for (int row = 0; row < rows; ++row) {
        // Two loads in a row: a settled file is parsed by the first alone, a fresh one by both,
        // since the first status was not kept as trusted. This gives 1 and 2 parses.
        load(row);
        load(row);
    }
    for (int row = 0; row < rows; ++row) {
        SCOPED_TRACE(cases[row].name);
        EXPECT_EQ(parses[row], cases[row].settledFirst ? 1 : 2);
    }

    // Once settled, the next load reads the file once more and is then trusted.
    for (int row = 0; row < rows; ++row) {
        ASSERT_TRUE(waitUntilSettled(path(row)));
        // Counts afresh. The row settled earlier is already trusted and needs no parse; the others
        // are parsed by the first load and answered from the cache in the second.
        parses[row] = 0;
        load(row);
        load(row);
    }
    for (int row = 0; row < rows; ++row) {
        SCOPED_TRACE(cases[row].name);
        EXPECT_EQ(parses[row], cases[row].settledFirst ? 0 : 1);
    }
}
