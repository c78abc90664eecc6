// Error texts and the small utilities of the library's runtime.
#include "libstring.h"
#include "libsupport.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

// Calls the runtime's small utilities one after another and compares the results with literal
// values. Blocks are independent except where an array is passed on: the second rotation and the
// lower-casing start from the result of the call before them.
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
    // The result is strictly greater than the input, so 16 gives 32. For 0x80000000 the next power
    // does not fit 32 bits and the result is capped at 0xFFFFFFFF.
    for (P p :
         {P{16, 32}, P{100, 128}, P{1, 2}, P{0x40000000, 0x80000000}, P{0x80000000, 0xFFFFFFFF}})
        EXPECT_EQ(NextPowerOfTwo(p.n), p.expected) << p.n;

    srand(1);
    for (int i = 0; i < 2000; ++i)
        ASSERT_NE(RandNonZeroByte() & 0xFF, 0);

    uint8_t bytes[] = {1, 2, 3, 4, 5};
    ReverseBytes(bytes, bytes + 5);
    EXPECT_EQ(std::memcmp(bytes, "\5\4\3\2\1", 5), 0);
    uint8_t r[] = {'a', 'b', 'c', 'd', 'e'};
    // The middle pointer names the byte that comes first afterwards, here c.
    RotateBytes(r, r + 2, r + 5);
    EXPECT_EQ(std::memcmp(r, "cdeab", 5), 0);
    RotateBytes(r, r + 4, r + 5);
    EXPECT_EQ(std::memcmp(r, "bcdea", 5), 0);

    // Nonzero start values show that the unused upper word is cleared.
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
    // The braced form takes 38 characters and a terminator.
    char text[40];
    Guid::Format(g, text, sizeof text, true);
    EXPECT_STREQ(text, "{12345678-9abc-def0-0102-030405060708}");
    EXPECT_STREQ(Guid::ToLibString(g, false).c_str(), "12345678-9abc-def0-0102-030405060708");
    EXPECT_EQ(std::wstring(Guid::ToLibWString(g, false).data),
              L"12345678-9abc-def0-0102-030405060708");

    uint8_t secret[4] = {1, 2, 3, 4};
    WipeMemory(secret, 4);
    EXPECT_EQ(std::memcmp(secret, "\0\0\0\0", 4), 0);
}
