// The library's runtime: buffers and strings with their growth rules, the debug log, error
// texts and the small utilities.
#include "bytebuffer.h"
#include "debuglog.h"
#include "libstring.h"
#include "libsupport.h"
#include "sandboxtest.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zuvotest;

TEST(ByteBuffer, ReserveFollowsTheGrowthRule)
{
    struct Row {
        uint64_t n;
        bool exact;
        uint64_t capacity;
    };
    const Row rows[] = {{10, false, 32}, {10, true, 16}, {40, false, 64},
                        {40, true, 48},  {100, false, 128}, {100, true, 100}};
    for (const Row& r : rows) {
        ByteBuffer b;
        b.Reserve(r.n, r.exact);
        EXPECT_EQ(b.capacity, r.capacity) << r.n << (r.exact ? " exact" : "");
        EXPECT_EQ(b.length, 0u);
    }
}

TEST(ByteBuffer, EditsKeepTheBytesAndOwnership)
{
    const char text[] = "abcdef";
    ByteBuffer b;
    b.Borrow(text, 6);
    EXPECT_EQ(b.capacity, 0u) << "borrowed";
    b.Erase(1, 2); // makes it owned first: the constant is not touched
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), size_t(b.length)), "adef");
    EXPECT_STREQ(text, "abcdef");
    std::memcpy(b.Insert(1, 3), "XYZ", 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), size_t(b.length)), "aXYZdef");
    b.Assign(b.data + 1, 3); // overlapping source
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), size_t(b.length)), "XYZ");
    b.ResizeZeroFilled(6);
    EXPECT_EQ(b.data[5], 0);
    b.ShrinkToFit();
    EXPECT_EQ(b.capacity, 6u);
    ByteBuffer copy(b);
    EXPECT_EQ(copy.length, 6u);
    EXPECT_NE(copy.data, b.data);
    b.Clear();
    b.ShrinkToFit();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_THROW(b.Adopt(nullptr, 4), std::bad_alloc);
}

TEST(LibString, ReserveFollowsTheGrowthRule)
{
    struct Row {
        uint32_t n;
        bool exact;
        uint32_t capacity;
    };
    const Row rows[] = {{15, false, 31}, {63, false, 127}, {63, true, 63}, {0, false, 0}};
    for (const Row& r : rows) {
        LibString s;
        s.Reserve(r.n, r.exact);
        EXPECT_EQ(s.capacity, r.capacity) << r.n;
        EXPECT_EQ(s.data[s.capacity], 0);
    }
}

TEST(LibString, BorrowedTextIsCopiedBeforeAChange)
{
    static const char constant[] = "hello";
    LibString s;
    s.Borrow(constant);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.data, constant);
    s.Append(" world");
    EXPECT_NE(s.data, constant);
    EXPECT_STREQ(s.c_str(), "hello world");
    EXPECT_STREQ(constant, "hello");
    s.Append(s); // appending itself
    EXPECT_STREQ(s.c_str(), "hello worldhello world");
    LibString e;
    e.Borrow("");
    e.Resize(0);
    EXPECT_EQ(e.length, 0u);
    EXPECT_STREQ(e.c_str(), "");
}

TEST(LibString, FormatGrowsUntilTheWholeResultFits)
{
    LibString s;
    s.Format("%s-%05d", "abcdefghi", 42); // 15 characters
    EXPECT_STREQ(s.c_str(), "abcdefghi-00042");
    EXPECT_EQ(s.capacity, 31u);
    // A result exactly as long as the capacity still fits.
    LibString t(31, true);
    t.Format("%s", std::string(31, 'x').c_str());
    EXPECT_EQ(t.length, 31u);
    EXPECT_EQ(std::string(t.c_str()), std::string(31, 'x'));
    LibString big = LibString::Formatted("%0500d", 7);
    EXPECT_EQ(big.length, 500u);
    big.AppendFormat("/%s", "end");
    EXPECT_EQ(big.length, 504u);
}

TEST(LibString, TextOperations)
{
    LibString s("  a.b,c.d  ");
    s.Trim();
    EXPECT_STREQ(s.c_str(), "a.b,c.d");
    EXPECT_EQ(s.FindChar('.'), 1u);
    EXPECT_EQ(s.FindLastChar('.'), 5u);
    EXPECT_EQ(s.FindLastChar('.', 4), 1u);
    EXPECT_EQ(s.FindFirstOf(",d"), 3u);
    EXPECT_EQ(s.FindLastOf(",a", 2), 0u);
    EXPECT_EQ(s.FindText("c.d"), 4u);
    EXPECT_EQ(s.FindText(""), LibString::NotFound);
    EXPECT_EQ(s.FindChar('z'), LibString::NotFound);
    EXPECT_EQ(s.ReplaceAll(".", "::"), 2u);
    EXPECT_STREQ(s.c_str(), "a::b,c::d");
    EXPECT_EQ(s.CompareNoCase("A::B,C::D"), 0);
    EXPECT_LT(s.CompareNoCase("A::B,C::DX"), 0);
    EXPECT_GT(s.CompareNoCase("A::"), 0);
    EXPECT_FALSE(s.Equals("A::B,C::D"));
    EXPECT_TRUE(s.Equals("a::b,c::d"));
    s.Erase(1, 100);
    EXPECT_STREQ(s.c_str(), "a");
    EXPECT_STREQ(LibString::Substring(LibString("abcdef"), 2, 3).c_str(), "cde");
    EXPECT_STREQ(LibString::Substring(LibString("abc"), 9, 3).c_str(), "");
    EXPECT_STREQ(LibString::Concat(LibString("ab"), "cd").c_str(), "abcd");
    EXPECT_STREQ(LibString::Dot().c_str(), ".");
    LibString withNul;
    withNul.AssignBytes("x \0\0", 4);
    withNul.TrimRight();
    EXPECT_EQ(withNul.length, 1u);
    LibString n;
    n.Assign(static_cast<const char*>(nullptr));
    EXPECT_EQ(n.length, 0u);
}

TEST(LibWString, AssignAndGrowth)
{
    LibWString w;
    w.Reserve(3, false); // 16 bytes: 3 characters and the terminator
    EXPECT_EQ(w.capacity, 3u);
    w.Assign(L"wide text", 9);
    EXPECT_EQ(w.length, 9u);
    EXPECT_EQ(std::wstring(w.data), L"wide text");
    LibWString copy(w);
    EXPECT_EQ(std::wstring(copy.data), L"wide text");
    w.Assign(L"", 5);
    EXPECT_EQ(w.length, 0u);
}

TEST(LibSupport, ErrorTextsAndSmallUtilities)
{
    EXPECT_STREQ(GetErrorText(0), "No error.");
    EXPECT_STREQ(GetErrorText(-24), "Public and private keys doesn't match.");
    EXPECT_STREQ(GetErrorText(-34), "End of file.");
    EXPECT_STREQ(GetErrorText(-35), "UNKNOWN");
    EXPECT_STREQ(GetErrorText(1), "UNKNOWN");

    struct P {
        uint32_t n, expected;
    };
    for (P p : {P{16, 32}, P{100, 128}, P{1, 2}, P{0x40000000, 0x80000000}, P{0x80000000, 0xFFFFFFFF}})
        EXPECT_EQ(NextPowerOfTwo(p.n), p.expected) << p.n;

    srand(1);
    for (int i = 0; i < 2000; ++i)
        ASSERT_NE(RandNonZeroByte() & 0xFF, 0);

    uint8_t bytes[] = {1, 2, 3, 4, 5};
    ReverseBytes(bytes, bytes + 5);
    EXPECT_EQ(std::memcmp(bytes, "\5\4\3\2\1", 5), 0);
    uint8_t r[] = {'a', 'b', 'c', 'd', 'e'};
    RotateBytes(r, r + 2, r + 5);
    EXPECT_EQ(std::memcmp(r, "cdeab", 5), 0);
    RotateBytes(r, r + 4, r + 5);
    EXPECT_EQ(std::memcmp(r, "bcdea", 5), 0);

    uint32_t words[2] = {9, 9};
    BitStringToWords("101", words, 2);
    EXPECT_EQ(words[0], 5u);
    EXPECT_EQ(words[1], 0u);
    char bits[] = "xxxxxx";
    uint32_t w = 0x2D; // 101101
    WordsToBitString(&w, 1, bits);
    EXPECT_STREQ(bits, "101101");

    char up[] = "MiXed";
    EXPECT_STREQ(ToUpperAscii(up), "MIXED");
    EXPECT_STREQ(ToLowerAscii(up), "mixed");

    GUID g = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    char text[40];
    Guid::Format(g, text, sizeof text, true);
    EXPECT_STREQ(text, "{12345678-9abc-def0-0102-030405060708}");
    EXPECT_STREQ(Guid::ToLibString(g, false).c_str(), "12345678-9abc-def0-0102-030405060708");
    EXPECT_EQ(std::wstring(Guid::ToLibWString(g, false).data), L"12345678-9abc-def0-0102-030405060708");

    uint8_t secret[4] = {1, 2, 3, 4};
    WipeMemory(secret, 4);
    EXPECT_EQ(std::memcmp(secret, "\0\0\0\0", 4), 0);
}

TEST(HexDump, LinesOfSixteenBytes)
{
    ByteBuffer list;
    HexDumpToList(&list, "ABCDEFGHIJKLMNOPQRST", 20, 0, nullptr);
    ASSERT_EQ(list.length, 2 * sizeof(LibString));
    LibString* lines = reinterpret_cast<LibString*>(list.data);
    EXPECT_STREQ(lines[0].c_str(), "0000:  41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP");
    EXPECT_EQ(std::string(lines[1].c_str()),
              "0010:  51 52 53 54" + std::string(12 * 3, ' ') + "  QRST" + std::string(12, ' '));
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
    DebugLogPrint("Quiet: %d\n", 1);
    EXPECT_FALSE(QFileInfo::exists("/tmp/server.debug.log"));
}

TEST(DebugLog, LevelFromTheEnvironment)
{
    ZUVO_REQUIRE_SANDBOX();
    struct Row {
        const char* level; // null = unset
        bool enabled8;
    };
    const Row rows[] = {{"w", false}, {"9", true}, {"25", true}, {nullptr, true}, {"E", false},
                        {"S", true}, {"junk", true}};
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
    EXPECT_EQ(DebugLogSetLevel(0, 4), 15);
    EXPECT_FALSE(DebugLogEnabled(8));
    EXPECT_TRUE(DebugLogEnabled(0x100 | 8)) << "category 1 keeps its level";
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
    EXPECT_EQ(lines[0], QString(79, '-'));
    EXPECT_EQ(lines[2], "\t\tChannel Test");
    EXPECT_TRUE(lines[4].startsWith("\t\t"));
    EXPECT_EQ(lines[6], QString(79, '-'));
    QRegularExpression stamp("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} NexoInitialize: hello$");
    EXPECT_TRUE(stamp.match(lines[8]).hasMatch()) << lines[8].toStdString();
    EXPECT_TRUE(lines[9].endsWith(" 0000:  41 42" + QString(14 * 3, ' ') + "  AB" + QString(14, ' ')))
        << lines[9].toStdString();
    struct stat st;
    ASSERT_EQ(stat("/tmp/dbg.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLog, DoesNotFollowASymbolicLink)
{
    ZUVO_REQUIRE_SANDBOX();
    unsetenv("WZEDEBUGLOG");
    ASSERT_EQ(symlink("/tmp/target.log", "/tmp/link.log"), 0);
    DebugLogStart(nullptr, "/tmp/link.log", nullptr);
    testing::internal::CaptureStderr();
    DebugLogPrint("Probe: %d\n", 1);
    DebugLogPrint("Probe: %d\n", 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open log file: /tmp/link.log\n") << "reported once";
    EXPECT_FALSE(QFileInfo::exists("/tmp/target.log"));
}

TEST(DebugLog, ACustomPrefixTagsLinesOnTheDefaultPathAndNamesTheVariables)
{
    ZUVO_REQUIRE_SANDBOX();
    setenv("ABCDEBUGLEVEL", "w", 1);
    DebugLogStart("ABC", nullptr, nullptr);
    EXPECT_FALSE(DebugLogEnabled(8));
    DebugLogPrint("Tagged\n");
    DebugLogReset();
    EXPECT_TRUE(QString::fromUtf8(readFile("/tmp/server.debug.log")).contains(" <ABC> Tagged\n"));
    unsetenv("ABCDEBUGLEVEL");
}
