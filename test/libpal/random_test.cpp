// Random fill: the bytes a known seed must give (most significant byte of each draw
// first, the tail from one more draw), both generators, the seeded form and the refusals.
#include "libpal/memory/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpal/env/os_clock.h"
#include "libpal/hash/prng.h"
#include "test_support.h"

namespace {

// The draws as bytes, most significant first, cut to len.
std::vector<uint8_t> expected_bytes(std::vector<uint32_t> draws, size_t len) {
    std::vector<uint8_t> out;
    for (uint32_t d : draws) {
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(d >> s));
    }
    out.resize(len);
    return out;
}

TEST(MemoryRandom, KnownSeedGivesKnownBytes) {
    // Seed 2 is state 1: the first two xorshift32 values are 0x00042021 and 0x04080601.
    struct {
        size_t len;
        std::vector<uint8_t> want;
    } const cases[] = {
        {6, {0x00, 0x04, 0x20, 0x21, 0x04, 0x08}},
        {4, {0x00, 0x04, 0x20, 0x21}},
        {3, {0x00, 0x04, 0x20}},
        {1, {0x00}},
    };
    for (const auto& c : cases) {
        random_seed(2);
        std::vector<uint8_t> buf(c.len + 2, 0xee);
        EXPECT_EQ(memory_random(buf.data(), c.len), static_cast<ptrdiff_t>(c.len));
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.len), c.want) << c.len;
        EXPECT_EQ(buf[c.len], 0xee) << c.len;  // nothing past the length
        EXPECT_EQ(buf[c.len + 1], 0xee) << c.len;
    }
}

TEST(MemoryRandom, EachDrawFillsOneWord) {
    for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 31u, 4096u}) {
        random_seed(12345);
        std::vector<uint32_t> draws((len + 3) / 4);
        for (auto& d : draws)
            d = random_next();
        random_seed(12345);
        std::vector<uint8_t> buf(len);
        EXPECT_EQ(memory_random_imp(MEMORY_RANDOM_FAST, buf.data(), len),
                  static_cast<ptrdiff_t>(len));
        EXPECT_EQ(buf, expected_bytes(draws, len)) << len;
        // Exactly as many draws as words begun: the next value follows on.
        uint32_t after = random_next();
        random_seed(12345);
        for (size_t i = 0; i < draws.size(); i++)
            random_next();
        EXPECT_EQ(after, random_next()) << len;
    }
}

TEST(MemoryRandom, RandGenerator) {
    srand(99);
    std::vector<uint32_t> draws(3);
    for (auto& d : draws)
        d = random_u32_gen();
    for (int gen : {int{MEMORY_RANDOM_RAND}, 5}) {  // any generator other than 0
        srand(99);
        std::vector<uint8_t> buf(10);
        EXPECT_EQ(memory_random_imp(gen, buf.data(), buf.size()), 10);
        EXPECT_EQ(buf, expected_bytes(draws, 10)) << gen;
    }
}

// The seeded form seeds rand with the millisecond clock read during the call.
TEST(MemoryRandom, SeededFromTheMillisecondClock) {
    for (auto fill : {memory_random_seeded, memory_random_alloc}) {
        std::vector<uint8_t> buf(12);
        const uint64_t t0 = os_time_ms();
        EXPECT_EQ(fill(buf.data(), buf.size()), 12);
        const uint64_t t1 = os_time_ms();
        bool matched = false;
        for (uint64_t t = t0; t <= t1 && !matched; t++) {
            srand(static_cast<unsigned>(t));
            std::vector<uint32_t> draws(3);
            for (auto& d : draws)
                d = random_u32_gen();
            matched = buf == expected_bytes(draws, 12);
        }
        EXPECT_TRUE(matched);
    }
}

TEST(MemoryRandom, NullBufferAndZeroLength) {
    log_capture cap;
    EXPECT_EQ(memory_random(nullptr, 8), -1);
    EXPECT_EQ(memory_random_seeded(nullptr, 8), -1);
    EXPECT_EQ(cap.count("expr[buf]: assert failed"), 2);
    uint8_t b = 0xee;
    EXPECT_EQ(memory_random(&b, 0), 0);
    EXPECT_EQ(b, 0xee);
    EXPECT_EQ(memory_random(nullptr, 0), 0);  // nothing to write: no buffer needed
}

}  // namespace
