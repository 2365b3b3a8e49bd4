// Check values: the published check values, bit-by-bit reference CRCs over random data,
// continuation from a previous value at every split, and the CRC-8 argument check.
#include "libpal/hash/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

// Bit-at-a-time forms straight from the parameters, independent of the tables.
uint8_t ref_crc8(const uint8_t* p, size_t n, uint8_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // Most significant bit first: 0x80 shifts to 0x100, the XOR gives 0x107, and the cast
        // drops the carried-out bit, leaving 0x07.
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// CRC-16/UMTS (MSB first, 0x8005), then its two bytes exchanged.
uint16_t ref_crc16(const uint8_t* p, size_t n, uint16_t swapped) {
    // Callers hold the value with its bytes exchanged, so the exchange is undone first: 0x1234
    // enters the register as 0x3412. The same exchange on return lets a result serve as the next
    // starting value.
    uint16_t crc = static_cast<uint16_t>((swapped >> 8) | (swapped << 8));
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top of the register, where the bits are shifted out.
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return static_cast<uint16_t>((crc >> 8) | (crc << 8));
}

uint32_t ref_crc32(const uint8_t* p, size_t n, uint32_t crc) {
    // Inverting on entry and on return cancels out between chained calls, so a caller can start
    // with 0 and pass each result on unchanged.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return ~crc;
}

uint64_t ref_crc64(const uint8_t* p, size_t n, uint64_t crc) {
    // Least significant bit first like the CRC-32, but without inversion, so leading zero bytes
    // leave a starting value of 0 at 0.
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0x95ac9329ac4bc9b5ull : crc >> 1;
    }
    return crc;
}

TEST(Crc, CheckValues) {
    const auto* check = reinterpret_cast<const uint8_t*>("123456789");
    const auto* abc = reinterpret_cast<const uint8_t*>("abc");
    EXPECT_EQ(hash_crc8(check, 9, 0), 0xf4);
    EXPECT_EQ(hash_crc8(abc, 3, 0), 0x5f);
    // The usual CRC-16/UMTS check value is 0xfee8; here it appears with its bytes exchanged.
    EXPECT_EQ(hash_crc16(check, 9, 0), 0xe8fe);
    EXPECT_EQ(hash_crc16(abc, 3, 0), 0xdbca);
    EXPECT_EQ(hash_crc32(check, 9, 0), 0xcbf43926u);
    EXPECT_EQ(hash_crc32(abc, 3, 0), 0x352441c2u);
    EXPECT_EQ(hash_crc64(check, 9, 0), 0xe9c6d914c4b8d9caull);
    EXPECT_EQ(hash_crc64(abc, 3, 0), 0x4431bb39b27363a7ull);
    EXPECT_STREQ(hash_crc32_str(check, 9), "cbf43926");
    // The text is not padded to eight digits: the CRC of no bytes is 0 and prints as a single
    // digit.
    EXPECT_STREQ(hash_crc32_str("", 0), "0");
}

TEST(Crc, MatchesBitwiseReferenceAndContinuesAtEverySplit) {
    std::mt19937 gen(11);
    std::vector<uint8_t> d(300);
    for (auto& x : d)
        x = static_cast<uint8_t>(gen());
    const uint8_t* p = d.data();
    const size_t n = d.size();
    // Nonzero starting values, so that a function ignoring its previous value would fail.
    const uint8_t c8 = hash_crc8(p, n, 0x5a);
    const uint16_t c16 = hash_crc16(p, n, 0x1234);
    const uint32_t c32 = hash_crc32(p, n, 0x89abcdef);
    const uint64_t c64 = hash_crc64(p, n, 0x0123456789abcdefull);
    EXPECT_EQ(c8, ref_crc8(p, n, 0x5a));
    EXPECT_EQ(c16, ref_crc16(p, n, 0x1234));
    EXPECT_EQ(c32, ref_crc32(p, n, 0x89abcdef));
    EXPECT_EQ(c64, ref_crc64(p, n, 0x0123456789abcdefull));
    // Runs up to and including n, so both an empty first part and an empty second part are
    // covered.
    for (size_t c = 0; c <= n; ++c) {
        ASSERT_EQ(hash_crc8(p + c, n - c, hash_crc8(p, c, 0x5a)), c8) << c;
        ASSERT_EQ(hash_crc16(p + c, n - c, hash_crc16(p, c, 0x1234)), c16) << c;
        ASSERT_EQ(hash_crc32(p + c, n - c, hash_crc32(p, c, 0x89abcdef)), c32) << c;
        ASSERT_EQ(hash_crc64(p + c, n - c, hash_crc64(p, c, 0x0123456789abcdefull)), c64) << c;
    }
}

TEST(Crc, NoBytesKeepsTheValueAndCrc8WithoutDataIsACheck) {
    EXPECT_EQ(hash_crc16(nullptr, 0, 0xbeef), 0xbeef);
    EXPECT_EQ(hash_crc32(nullptr, 0, 0xdeadbeef), 0xdeadbeefu);
    EXPECT_EQ(hash_crc64(nullptr, 0, 42), 42u);
    // With a valid pointer and no bytes the CRC-8 keeps its value like the others; only the null
    // pointer below takes the checked path.
    EXPECT_EQ(hash_crc8("x", 0, 0x77), 0x77);

    log_capture cap;
    // The pointer is checked even when the length is 0, and the result is then 0, not the value
    // passed in.
    EXPECT_EQ(hash_crc8(nullptr, 0, 0x77), 0);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "expr[data]: assert failed\n");
    EXPECT_EQ(lines[0].flags, LOG2_ERR);
    EXPECT_EQ(lines[0].tag, "pal");
}

}  // namespace
