// The library's own debug log and its hex dumps.
#include "bytebuffer.h"
#include "debuglog.h"
#include "libstring.h"
#include "sandboxtest.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zuvotest;

// Twenty bytes give one full line and one partial line. HexDumpToList stores LibString objects in
// the byte buffer, and its length counts bytes, so two lines show as 2 * sizeof(LibString).
TEST(HexDump, LinesOfSixteenBytes)
{
    ByteBuffer list;
    HexDumpToList(&list, "ABCDEFGHIJKLMNOPQRST", 20, 0, nullptr);
    // Must stop the test on failure, because lines[0] and lines[1] are read below.
    ASSERT_EQ(list.length, 2 * sizeof(LibString));
    LibString* lines = reinterpret_cast<LibString*>(list.data);
    EXPECT_STREQ(lines[0].c_str(),
                 "0000:  41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP");
    // The offset is hexadecimal, so 0010 is byte 16. Each of the 12 missing bytes is padded with
    // three spaces in the hex column and one in the text column, which keeps the line width
    // constant.
    EXPECT_EQ(std::string(lines[1].c_str()),
              "0010:  51 52 53 54" + std::string(12 * 3, ' ') + "  QRST" + std::string(12, ' '));
    // The strings live in a plain byte buffer, so their destructors are called by hand while list
    // still holds the storage.
    for (int i = 0; i < 2; ++i)
        lines[i].~LibString();
}

// The debug log's state is process-wide: every test program runs one case, so each case
// starts from the program's initial state.
TEST(DebugLog, SilentUntilStarted)
{
    ZUVO_REQUIRE_SANDBOX();
    unsetenv("WZEDEBUGLOG");
    EXPECT_FALSE(DebugLogEnabled(2));
    // Nothing has called DebugLogStart, so this must not create the default file checked below.
    DebugLogPrint("Quiet: %d\n", 1);
    EXPECT_FALSE(QFileInfo::exists("/tmp/server.debug.log"));
}

// DebugLogStart reads the level variable anew on every call, which lets the loop try one value
// after another in a single process.
TEST(DebugLog, LevelFromTheEnvironment)
{
    ZUVO_REQUIRE_SANDBOX();
    struct Row {
        const char* level; // null = unset
        bool enabled8;
    };
    // Level 8 is the probe: "w" and "E" switch it off, while "junk" gives the same result as an
    // unset variable.
    const Row rows[] = {{"w", false}, {"9", true}, {"25", true},  {nullptr, true},
                        {"E", false}, {"S", true}, {"junk", true}};
    for (const Row& r : rows) {
        if (r.level)
            setenv("WZEDEBUGLEVEL", r.level, 1);
        else
            unsetenv("WZEDEBUGLEVEL");
        DebugLogStart(nullptr, "/tmp/levels.log", nullptr);
        EXPECT_EQ(DebugLogEnabled(8), r.enabled8) << (r.level ? r.level : "unset");
    }
    unsetenv("WZEDEBUGLEVEL");
    DebugLogStart(nullptr, "/tmp/levels.log", nullptr);
    // The call returns 15, not the new 4: the level category 0 had after a start with the variable
    // unset.
    EXPECT_EQ(DebugLogSetLevel(0, 4), 15);
    EXPECT_FALSE(DebugLogEnabled(8));
    // The category sits above the low byte and the level within it, so 0x100 | 8 asks for level 8
    // of category 1, which the change to category 0 leaves alone.
    EXPECT_TRUE(DebugLogEnabled(0x100 | 8)) << "category 1 keeps its level";
    // "NULL" wins over the path passed to DebugLogStart, and even level 2 is then off.
    setenv("WZEDEBUGLOG", "NULL", 1);
    DebugLogStart(nullptr, "/tmp/levels.log", nullptr);
    EXPECT_FALSE(DebugLogEnabled(2)) << "switched off by the environment";
    unsetenv("WZEDEBUGLOG");
}

TEST(DebugLog, WritesBannerAndTimedLinesToAPrivateFile)
{
    ZUVO_REQUIRE_SANDBOX();
    unsetenv("WZEDEBUGLOG");
    unsetenv("WZEDEBUGLEVEL");
    DebugLogStart(nullptr, "/tmp/dbg.log", "Channel Test");
    WZE_LOG(DBG_INFO, "NexoInitialize: %s\n", "hello");
    DebugLogHexDump("AB", 2);
    DebugLogReset();
    QString text = QString::fromUtf8(readFile("/tmp/dbg.log"));
    QStringList lines = text.split('\n');
    ASSERT_GE(lines.size(), 9);
    // The banner runs from index 0 to 6 between two rules of 79 dashes, with the title at index 2.
    // The first logged line is at index 8.
    EXPECT_EQ(lines[0], QString(79, '-'));
    EXPECT_EQ(lines[2], "\t\tChannel Test");
    EXPECT_TRUE(lines[4].startsWith("\t\t"));
    EXPECT_EQ(lines[6], QString(79, '-'));
    QRegularExpression stamp(
        "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} NexoInitialize: hello$");
    EXPECT_TRUE(stamp.match(lines[8]).hasMatch()) << lines[8].toStdString();
    // Only the end is compared because a time stamp comes first. Two of 16 bytes are present, so
    // 14 places are padded.
    EXPECT_TRUE(
        lines[9].endsWith(" 0000:  41 42" + QString(14 * 3, ' ') + "  AB" + QString(14, ' ')))
        << lines[9].toStdString();
    struct stat st;
    ASSERT_EQ(stat("/tmp/dbg.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The link's target does not exist, so an open that followed the link would create it, which the
// last check would notice.
TEST(DebugLog, DoesNotFollowASymbolicLink)
{
    ZUVO_REQUIRE_SANDBOX();
    unsetenv("WZEDEBUGLOG");
    ASSERT_EQ(symlink("/tmp/target.log", "/tmp/link.log"), 0);
    DebugLogStart(nullptr, "/tmp/link.log", nullptr);
    // Capturing begins after DebugLogStart, so the expected message has to come from the first
    // print, and the second print must fail silently.
    testing::internal::CaptureStderr();
    DebugLogPrint("Probe: %d\n", 1);
    DebugLogPrint("Probe: %d\n", 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open log file: /tmp/link.log\n") << "reported once";
    EXPECT_FALSE(QFileInfo::exists("/tmp/target.log"));
}

// The prefix replaces WZE in the variable's name, giving ABCDEBUGLEVEL, and the null path selects
// /tmp/server.debug.log.
TEST(DebugLog, ACustomPrefixTagsLinesOnTheDefaultPathAndNamesTheVariables)
{
    ZUVO_REQUIRE_SANDBOX();
    setenv("ABCDEBUGLEVEL", "w", 1);
    DebugLogStart("ABC", nullptr, nullptr);
    EXPECT_FALSE(DebugLogEnabled(8));
    // DebugLogPrint takes no level, and its line is written although level 8 is off.
    DebugLogPrint("Tagged\n");
    DebugLogReset();
    EXPECT_TRUE(QString::fromUtf8(readFile("/tmp/server.debug.log")).contains(" <ABC> Tagged\n"));
    unsetenv("ABCDEBUGLEVEL");
}
