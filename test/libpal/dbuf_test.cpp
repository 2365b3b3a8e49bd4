// Page-rounded byte buffer: the rounding and growth rule as a table, the bytes kept
// across growth, resizing, clearing, and failures that leave the buffer as it was.
#include "libpal/memory/dbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.h"

namespace {

TEST(Dbuf, InitRoundsToPages) {
    struct {
        size_t size;
        uint32_t capacity;
    } const cases[] = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}, {10000, 12288}};
    for (const auto& c : cases) {
        dbuf b;
        memset(&b, 0xa5, sizeof b);  // init zeroes whatever was there
        EXPECT_EQ(dbuf_init(&b, c.size), 0);
        EXPECT_EQ(b.capacity, c.capacity) << c.size;
        EXPECT_EQ(b.len, 0u);
        EXPECT_EQ(b.data == nullptr, c.capacity == 0) << c.size;
        dbuf_free(&b);
    }
}

TEST(Dbuf, AppendGrowth) {
    // {capacity before, length before, appended, capacity after}
    struct {
        size_t init, len, n;
        uint32_t capacity;
    } const cases[] = {
        {0, 0, 10, 4096},                               // an empty buffer takes one page first
        {0, 0, 5000, 12288},                            // twice 5001, rounded up
        {4096, 0, 5000, 12288}, {4096, 0, 4095, 4096},  // 4095 + the spare byte fit exactly
        {4096, 0, 4096, 12288},  // the spare byte does not: twice 4097, 8194, rounded up
        {4096, 4000, 95, 4096}, {4096, 4000, 96, 12288},  // 4097 needed in all
    };
    for (const auto& c : cases) {
        dbuf b;
        ASSERT_EQ(dbuf_init(&b, c.init), 0);
        std::vector<uint8_t> want(c.len, 0x11);
        ASSERT_EQ(dbuf_append(&b, want.data(), want.size()), 0);
        std::vector<uint8_t> more(c.n);
        for (size_t i = 0; i < c.n; i++)
            more[i] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(dbuf_append(&b, more.data(), more.size()), 0);
        want.insert(want.end(), more.begin(), more.end());
        EXPECT_EQ(b.capacity, c.capacity) << c.init << " " << c.len << " " << c.n;
        ASSERT_EQ(b.len, want.size());
        EXPECT_EQ(memcmp(b.data, want.data(), want.size()), 0);
        dbuf_free(&b);
    }
}

TEST(Dbuf, ResizeClearFree) {
    dbuf b{};
    const char text[] = "abcdef";
    ASSERT_EQ(dbuf_append(&b, text, 6), 0);
    EXPECT_EQ(dbuf_resize(&b, 3), 0);
    EXPECT_EQ(b.len, 3u);
    EXPECT_EQ(memcmp(b.data, "abc", 3), 0);
    EXPECT_EQ(dbuf_resize(&b, 9000), 0);
    EXPECT_EQ(b.len, 9000u);
    EXPECT_EQ(b.capacity, 12288u);
    EXPECT_EQ(memcmp(b.data, "abc", 3), 0);  // kept across the growth
    EXPECT_EQ(dbuf_clear(&b), 0);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.capacity, 12288u);
    EXPECT_EQ(dbuf_free(&b), 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(dbuf_free(&b), 0);  // twice is harmless
}

TEST(Dbuf, FailuresLeaveTheBufferAsItWas) {
    dbuf b{};
    {
        alloc_fail f(1, true);
        EXPECT_EQ(dbuf_init(&b, 1), -1);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.capacity, 0u);
        EXPECT_EQ(dbuf_append(&b, "x", 1), -1);
    }
    ASSERT_EQ(dbuf_append(&b, "hello", 5), 0);
    std::vector<uint8_t> big(9000, 1);
    {
        alloc_fail f(1, true);
        EXPECT_EQ(dbuf_append(&b, big.data(), big.size()), -1);
        EXPECT_EQ(dbuf_resize(&b, 9000), -1);
    }
    EXPECT_EQ(b.len, 5u);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(memcmp(b.data, "hello", 5), 0);
    // Beyond what the 32-bit fields can count.
    EXPECT_EQ(dbuf_reserve(&b, size_t{1} << 33), -1);
    EXPECT_EQ(b.capacity, 4096u);
    dbuf_free(&b);
}

}  // namespace
