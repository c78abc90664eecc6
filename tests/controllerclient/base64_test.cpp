// Base64 encoding with a prefix, and decoding that checks its input first.
#include "base64.h"
#include "libsupport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

// Checks the encoder and both decoders against fixed strings. Each encoded result belongs to the
// caller, so it is freed before the pointer is reused. Decoding is tried first into a caller's
// buffer, through a table of good and bad inputs, then in the form that allocates its result.
TEST(Base64, EncodeWithPrefix)
{
    char* e = Base64Encode("abc", 3, "Basic ");
    EXPECT_STREQ(e, "Basic YWJj");
    FreeIfNotNull(e);
    e = Base64Encode("a", 1, nullptr);
    EXPECT_STREQ(e, "YQ==");
    FreeIfNotNull(e);
    e = Base64Encode("ab", 2, nullptr);
    EXPECT_STREQ(e, "YWI=");
    FreeIfNotNull(e);
    // Empty input gives null even when a prefix is asked for, so the prefix does not come back
    // alone.
    EXPECT_EQ(Base64Encode("", 0, "x"), nullptr);
}

TEST(Base64, DecodeChecksTheInputFirst)
{
    struct Row {
        const char* in;
        int result;
        const char* out; // null: nothing expected
    };
    const Row rows[] = {
        {"YWJj", 0, "abc"},
        {"YQ==", 0, "a"},
        {"YWJj\r\nZGVm", 0, "abcdef"},
        {"YWJj  \nZGVm", 0, "abcdef"},
        {"YWJj  ", 0, "abc"},
        {"YW Jj", -1, nullptr},
        {"YQ=Jj", -1, nullptr},
        {"YQ===", -1, nullptr},
        {"YW\x80j", -1, nullptr},
        {"YW*j", -1, nullptr},
        {"\r\n", 0, ""},
    };
    for (const Row& r : rows) {
        unsigned char buf[16] = {};
        // No row expects 99, so a decoder that leaves the count unset is noticed.
        size_t n = 99;
        EXPECT_EQ(Base64DecodeTo(buf, sizeof buf, r.in, std::strlen(r.in), &n), r.result) << r.in;
        if (r.out) {
            EXPECT_EQ(n, std::strlen(r.out)) << r.in;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), r.out) << r.in;
        }
    }
    size_t need = 0;
    // Eight characters without padding hold 8 / 4 * 3 = 6 bytes. A missing or five-byte buffer
    // fails, yet the count still reports the 6 needed.
    EXPECT_EQ(Base64DecodeTo(nullptr, 0, "YWJjZGVm", 8, &need), -1);
    EXPECT_EQ(need, 6u);
    unsigned char small[5];
    EXPECT_EQ(Base64DecodeTo(small, sizeof small, "YWJjZGVm", 8, &need), -1);
    EXPECT_EQ(need, 6u);
    size_t count = 0;
    unsigned char* d = Base64Decode("YWJj", 4, &count);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(d, "abc", 3), 0);
    FreeIfNotNull(d);
    EXPECT_EQ(Base64Decode("YQ=Jj", 5, &count), nullptr);
    EXPECT_EQ(Base64Decode("", 0, &count), nullptr);
}
