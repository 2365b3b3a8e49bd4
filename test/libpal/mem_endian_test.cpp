// Explicit byte order: every load and store width in both orders on known bytes at
// unaligned offsets, the ordered loads and stores at a byte offset, and round trips.
#include "libpal/memory/mem_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// 00 01 02 ... 0f 10 11: every field read below has a distinct byte at each place.
std::array<uint8_t, 24> counting_bytes() {
    std::array<uint8_t, 24> b{};
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

struct load_case {
    size_t off;
    uint16_t le16, be16;
    uint32_t le32, be32;
    uint64_t le64, be64;
};

// The offsets are odd or not a multiple of the width: no load may assume alignment.
constexpr load_case kLoads[] = {
    {0, 0x0100, 0x0001, 0x03020100, 0x00010203, 0x0706050403020100, 0x0001020304050607},
    {1, 0x0201, 0x0102, 0x04030201, 0x01020304, 0x0807060504030201, 0x0102030405060708},
    {3, 0x0403, 0x0304, 0x06050403, 0x03040506, 0x0a09080706050403, 0x030405060708090a},
    {7, 0x0807, 0x0708, 0x0a090807, 0x0708090a, 0x0e0d0c0b0a090807, 0x0708090a0b0c0d0e},
    {13, 0x0e0d, 0x0d0e, 0x100f0e0d, 0x0d0e0f10, 0x14131211100f0e0d, 0x0d0e0f1011121314},
};

TEST(MemEndian, LoadsInBothOrders) {
    const auto b = counting_bytes();
    for (const auto& c : kLoads) {
        const uint8_t* p = b.data() + c.off;
        EXPECT_EQ(load_le16(p), c.le16) << c.off;
        EXPECT_EQ(load_be16(p), c.be16) << c.off;
        EXPECT_EQ(load_le32(p), c.le32) << c.off;
        EXPECT_EQ(load_be32(p), c.be32) << c.off;
        EXPECT_EQ(load_le64(p), c.le64) << c.off;
        EXPECT_EQ(load_be64(p), c.be64) << c.off;
        EXPECT_EQ(mem_get16(MEM_ORDER_LE, b.data(), c.off), c.le16) << c.off;
        EXPECT_EQ(mem_get16(MEM_ORDER_BE, b.data(), c.off), c.be16) << c.off;
        EXPECT_EQ(mem_get32(MEM_ORDER_LE, b.data(), c.off), c.le32) << c.off;
        EXPECT_EQ(mem_get32(MEM_ORDER_BE, b.data(), c.off), c.be32) << c.off;
        EXPECT_EQ(mem_get64(MEM_ORDER_LE, b.data(), c.off), c.le64) << c.off;
        EXPECT_EQ(mem_get64(MEM_ORDER_BE, b.data(), c.off), c.be64) << c.off;
    }
}

// Each store writes the value's bytes, in the requested order, at the offset and
// nothing around them.
TEST(MemEndian, StoresInBothOrders) {
    struct store_case {
        int order;
        size_t width;
        const uint8_t bytes[8];
    };
    constexpr uint64_t v = 0x0102030405060708;
    const store_case cases[] = {
        {MEM_ORDER_LE, 2, {0x08, 0x07}},
        {MEM_ORDER_BE, 2, {0x07, 0x08}},
        {MEM_ORDER_LE, 4, {0x08, 0x07, 0x06, 0x05}},
        {MEM_ORDER_BE, 4, {0x05, 0x06, 0x07, 0x08}},
        {MEM_ORDER_LE, 8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {MEM_ORDER_BE, 8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    };
    for (const auto& c : cases) {
        for (size_t off : {0u, 1u, 5u}) {
            uint8_t explicit_buf[16], ordered_buf[16];
            memset(explicit_buf, 0xee, sizeof explicit_buf);
            memset(ordered_buf, 0xee, sizeof ordered_buf);
            uint8_t* p = explicit_buf + off;
            const bool le = c.order == MEM_ORDER_LE;
            switch (c.width) {
                case 2:
                    le ? store_le16(p, static_cast<uint16_t>(v))
                       : store_be16(p, static_cast<uint16_t>(v));
                    mem_put16(c.order, ordered_buf, off, static_cast<uint16_t>(v));
                    break;
                case 4:
                    le ? store_le32(p, static_cast<uint32_t>(v))
                       : store_be32(p, static_cast<uint32_t>(v));
                    mem_put32(c.order, ordered_buf, off, static_cast<uint32_t>(v));
                    break;
                default:
                    le ? store_le64(p, v) : store_be64(p, v);
                    mem_put64(c.order, ordered_buf, off, v);
                    break;
            }
            uint8_t want[16];
            memset(want, 0xee, sizeof want);
            memcpy(want + off, c.bytes, c.width);
            EXPECT_EQ(memcmp(explicit_buf, want, sizeof want), 0) << c.order << c.width << off;
            EXPECT_EQ(memcmp(ordered_buf, want, sizeof want), 0) << c.order << c.width << off;
        }
    }
}

// The four-byte example of the format code: bytes 01 02 03 04 read little-endian are
// 0x04030201 and big-endian 0x01020304; storing 0x01020304 little-endian writes
// 04 03 02 01 and big-endian 01 02 03 04. The order means the same for loads and stores.
TEST(MemEndian, SameSenseForLoadsAndStores) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(mem_get32(MEM_ORDER_LE, bytes, 0), 0x04030201u);
    EXPECT_EQ(mem_get32(MEM_ORDER_BE, bytes, 0), 0x01020304u);
    uint8_t out[4];
    mem_put32(MEM_ORDER_LE, out, 0, 0x01020304u);
    EXPECT_EQ(memcmp(out, "\x04\x03\x02\x01", 4), 0);
    mem_put32(MEM_ORDER_BE, out, 0, 0x01020304u);
    EXPECT_EQ(memcmp(out, "\x01\x02\x03\x04", 4), 0);
    // Any non-zero order is little-endian.
    EXPECT_EQ(mem_get32(7, bytes, 0), 0x04030201u);

    uint8_t buf[11] = {};
    for (int order : {MEM_ORDER_LE, MEM_ORDER_BE}) {
        mem_put16(order, buf, 1, 0xbeef);
        EXPECT_EQ(mem_get16(order, buf, 1), 0xbeef);
        mem_put32(order, buf, 1, 0xdeadbeef);
        EXPECT_EQ(mem_get32(order, buf, 1), 0xdeadbeefu);
        mem_put64(order, buf, 3, 0x8000000000000001);
        EXPECT_EQ(mem_get64(order, buf, 3), 0x8000000000000001u);
        EXPECT_NE(mem_get64(!order, buf, 3), 0x8000000000000001u);
    }
}

}  // namespace
