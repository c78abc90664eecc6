// Growable bytes: the growth rule, edits and ownership.
#include "bytebuffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <string>

TEST(ByteBuffer, ReserveFollowsTheGrowthRule)
{
    struct Row {
        uint64_t n;
        bool exact;
        uint64_t capacity;
    };
    const Row rows[] = {{10, false, 32}, {10, true, 16},    {40, false, 64},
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

// Sizes are 32 bits wide in this library: a request past that fails rather than being rounded
// through 32 bits into a small block (4 GiB + 16 once gave a 48-byte capacity).
TEST(ByteBuffer, GrowthPast32BitsFails)
{
    const uint64_t sizes[] = {(uint64_t(1) << 32) + 16, uint64_t(1) << 40};
    for (uint64_t n : sizes) {
        ByteBuffer b;
        b.Resize(8);
        EXPECT_THROW(b.Reserve(n, false), std::bad_alloc) << n;
        EXPECT_THROW(b.Resize(n), std::bad_alloc) << n;
        EXPECT_EQ(b.length, 8u);
        EXPECT_LT(b.capacity, uint64_t(64));
    }
}
