// The library's narrow and wide texts: growth, borrowing and the text operations.
#include "libstring.h"

#include <gtest/gtest.h>
#include <string>

// Checks the narrow and wide text classes by direct calls and by reading their public fields data,
// length and capacity, so the buffer layout is tested along with the results. Each test builds its
// own objects and needs neither the sandbox nor an earlier test. Texts are compared as terminated
// strings, and by length where a zero byte could hide a difference.
TEST(LibString, ReserveFollowsTheGrowthRule)
{
    struct Row {
        uint32_t n;
        bool exact;
        uint32_t capacity;
    };
    // Without exact, 15 becomes 31 and 63 becomes 127, each one short of a power of two because
    // the terminator takes the last element. Exact keeps 63 as asked.
    const Row rows[] = {{15, false, 31}, {63, false, 127}, {63, true, 63}, {0, false, 0}};
    for (const Row& r : rows) {
        LibString s;
        s.Reserve(r.n, r.exact);
        EXPECT_EQ(s.capacity, r.capacity) << r.n;
        // Index capacity is the terminator's place, readable even at capacity 0.
        EXPECT_EQ(s.data[s.capacity], 0);
    }
}

TEST(LibString, BorrowedTextIsCopiedBeforeAChange)
{
    static const char constant[] = "hello";
    LibString s;
    s.Borrow(constant);
    // Capacity 0 with data at the constant itself marks borrowed text.
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.data, constant);
    s.Append(" world");
    EXPECT_NE(s.data, constant);
    EXPECT_STREQ(s.c_str(), "hello world");
    EXPECT_STREQ(constant, "hello");
    // Source and destination share one buffer, so growing must not lose the source: 11 characters
    // become 22.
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
    // The second argument is the last index searched: the dot at 5 lies beyond 4, so 1 is found.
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
    // A start past the end gives an empty text.
    EXPECT_STREQ(LibString::Substring(LibString("abc"), 9, 3).c_str(), "");
    EXPECT_STREQ(LibString::Concat(LibString("ab"), "cd").c_str(), "abcd");
    EXPECT_STREQ(LibString::Dot().c_str(), ".");
    LibString withNul;
    // Four bytes are stored; trimming takes both zeros and the space.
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
