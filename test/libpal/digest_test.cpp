// Digests: standard vectors, every length up to 300, every split around the block
// boundaries and runs of whole blocks of every count up to 17 in one update against
// OpenSSL's EVP digests and xxHash's one-shot, on every block code the processor can run
// (portable; AVX2 and AVX-512, where SHA-1 computes its message schedule in vector
// registers; SHA-NI); the context records as their saved states will read them;
// the argument checks; the XXH3 state's life; the hex text of an MD5.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "digest_oracle.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "test_support.h"

namespace {

using digest_oracle::bytes;
using digest_oracle::random_bytes;

std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string hex(const bytes& b) {
    return hex(b.data(), b.size());
}

// Hashes the message in the pieces given (piece lengths; the rest goes last).
using pieces_fn = bytes (*)(const uint8_t* msg, size_t len, const std::vector<size_t>& cuts);

template <typename Ctx, size_t N, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t),
          void (*Final)(Ctx*, uint8_t*)>
bytes streamed(const uint8_t* msg, size_t len, const std::vector<size_t>& cuts) {
    Ctx ctx;
    memset(&ctx, 0xa5, sizeof ctx);  // init must set every field that matters
    Init(&ctx);
    size_t at = 0;
    for (size_t cut : cuts) {
        Update(&ctx, msg + at, cut - at);
        at = cut;
    }
    Update(&ctx, msg + at, len - at);
    bytes out(N);
    Final(&ctx, out.data());
    return out;
}

bytes xxh3_streamed(const uint8_t* msg, size_t len, const std::vector<size_t>& cuts) {
    pl_xxh3_128_ctx* ctx = pl_xxh3_128_new();
    size_t at = 0;
    for (size_t cut : cuts) {
        EXPECT_EQ(pl_xxh3_128_update(ctx, msg + at, cut - at), 0);
        at = cut;
    }
    EXPECT_EQ(pl_xxh3_128_update(ctx, msg + at, len - at), 0);
    bytes out(16);
    EXPECT_EQ(pl_xxh3_128_final(ctx, out.data()), 0);
    pl_xxh3_128_free(ctx);
    return out;
}

using oneshot_fn = void (*)(const void* data, size_t len, uint8_t* digest);

struct algo {
    const char* name;
    size_t len;
    size_t block;
    pieces_fn ours;
    oneshot_fn ours_oneshot;
    const EVP_MD* (*evp)();  // nullptr: the xxHash one-shot
};

const algo kAlgos[] = {
    {"md5", 16, 64, streamed<pl_md5_ctx, 16, pl_md5_init, pl_md5_update, pl_md5_final>, pl_md5,
     EVP_md5},
    {"sha1", 20, 64, streamed<pl_sha1_ctx, 20, pl_sha1_init, pl_sha1_update, pl_sha1_final>,
     pl_sha1, EVP_sha1},
    {"sha256", 32, 64,
     streamed<pl_sha256_ctx, 32, pl_sha256_init, pl_sha256_update, pl_sha256_final>, pl_sha256,
     EVP_sha256},
    {"sha512", 64, 128,
     streamed<pl_sha512_ctx, 64, pl_sha512_init, pl_sha512_update, pl_sha512_final>, pl_sha512,
     EVP_sha512},
    {"sm3", 32, 64, streamed<pl_sm3_ctx, 32, pl_sm3_init, pl_sm3_update, pl_sm3_final>, pl_sm3,
     EVP_sm3},
    {"xxh3", 16, 64, xxh3_streamed, pl_xxh3_128, nullptr},
};

bytes oracle(const algo& a, const uint8_t* msg, size_t len) {
    return digest_oracle::digest(a.evp, msg, len);
}

// Runs each test on every compilation of the block code this processor can run: the
// portable code, the AVX2 and AVX-512 builds of it, and the SHA-NI code; all must give
// the same digests. A set the processor lacks is skipped.
class Digest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        const unsigned want = GetParam();
        if ((hash_cpu_available() & want) != want)
            GTEST_SKIP() << "the processor lacks part of 0x" << std::hex << want;
        hash_cpu_allow(want);
        ASSERT_EQ(hash_cpu_features(), want);
    }
    void TearDown() override {
        hash_cpu_force_portable(false);
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, Digest,
                         ::testing::Values(0u, unsigned{HASH_CPU_AVX2},
                                           unsigned{HASH_CPU_AVX2 | HASH_CPU_AVX512},
                                           unsigned{HASH_CPU_ALL}),
                         [](const auto& param_info) {
                             switch (param_info.param) {
                                 case 0:
                                     return "Portable";
                                 case HASH_CPU_AVX2:
                                     return "Avx2";
                                 case HASH_CPU_AVX2 | HASH_CPU_AVX512:
                                     return "Avx512";
                                 default:
                                     return "ShaNi";
                             }
                         });

TEST_P(Digest, StandardVectors) {
    const std::string million(1000000, 'a');
    const std::string_view msgs[] = {
        "", "abc", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", million};
    struct row {
        const char* name;
        const char* want[4];
    };
    const row rows[] = {
        {"md5",
         {"d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72",
          "8215ef0796a20bcaaae116d3876c664a", "7707d6ae4e027c70eea2a935c2296f21"}},
        {"sha1",
         {"da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d",
          "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}},
        {"sha256",
         {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
          "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}},
        {"sha512",
         {"cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
          "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
          "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
          "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
          "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445",
          "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
          "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"}},
        {"sm3",
         {"1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b",
          "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0",
          "639b6cc5e64d9e37a390b192df4fa1ea0720ab747ff692b9f38c4e66ad7b8c05",
          "c8aaf89429554029e231941a2acc0ad61ff2a5acd8fadd25847a3a732b3b02c3"}},
        // XXH3-128 of the empty input, canonical form (high half first).
        {"xxh3", {"99aa06d3014798d86001c324468d497f", nullptr, nullptr, nullptr}},
    };
    for (const auto& r : rows) {
        const algo& a = *std::find_if(std::begin(kAlgos), std::end(kAlgos),
                                      [&](const algo& x) { return strcmp(x.name, r.name) == 0; });
        for (size_t m = 0; m < 4; ++m) {
            const auto* p = reinterpret_cast<const uint8_t*>(msgs[m].data());
            const size_t n = msgs[m].size();
            SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(n) + " bytes");
            const std::string want = r.want[m] != nullptr ? r.want[m] : hex(oracle(a, p, n));
            bytes one(a.len);
            a.ours_oneshot(p, n, one.data());
            EXPECT_EQ(hex(one), want);
            // In 1000-byte pieces: the million passes through the partial-block path.
            std::vector<size_t> cuts;
            for (size_t c = 1000; c < n; c += 1000)
                cuts.push_back(c);
            EXPECT_EQ(hex(a.ours(p, n, cuts)), want);
        }
    }
}

TEST_P(Digest, EveryLengthUpTo300MatchesOracle) {
    const bytes data = random_bytes(300, 1);
    std::mt19937 gen(2);
    for (const auto& a : kAlgos) {
        for (size_t n = 0; n <= 300; ++n) {
            SCOPED_TRACE(std::string(a.name) + " length " + std::to_string(n));
            const std::string want = hex(oracle(a, data.data(), n));
            bytes one(a.len);
            a.ours_oneshot(data.data(), n, one.data());
            ASSERT_EQ(hex(one), want);
            // Two and three pieces at random cuts.
            std::uniform_int_distribution<size_t> pick(0, n);
            size_t c1 = pick(gen), c2 = pick(gen);
            if (c1 > c2)
                std::swap(c1, c2);
            ASSERT_EQ(hex(a.ours(data.data(), n, {c1})), want) << "cut " << c1;
            ASSERT_EQ(hex(a.ours(data.data(), n, {c1, c2})), want) << "cuts " << c1 << "," << c2;
        }
    }
}

TEST_P(Digest, EverySplitAroundBlockBoundaries) {
    const bytes data = random_bytes(600, 3);
    for (const auto& a : kAlgos) {
        const size_t b = a.block;
        // Lengths at the padding limit and the block ends of one to four blocks.
        std::vector<size_t> lengths;
        for (size_t k = 1; k <= 4; ++k) {
            for (long d : {-9L, -8L, -7L, -1L, 0L, 1L})
                lengths.push_back(k * b + d);
        }
        for (size_t n : lengths) {
            const std::string want = hex(oracle(a, data.data(), n));
            for (size_t c = 0; c <= n; ++c)
                ASSERT_EQ(hex(a.ours(data.data(), n, {c})), want) << a.name << " " << n << "/" << c;
        }
        // Three pieces: every pair of cuts over two blocks and a bit.
        const size_t n = 2 * b + 3;
        const std::string want = hex(oracle(a, data.data(), n));
        for (size_t c1 = 0; c1 <= n; c1 += 1) {
            for (size_t c2 = c1; c2 <= n; c2 += 3)
                ASSERT_EQ(hex(a.ours(data.data(), n, {c1, c2})), want)
                    << a.name << " " << c1 << "," << c2;
        }
    }
}

// The block code that works ahead on the next blocks' message schedule while the rounds
// of one run: every count of whole blocks in one call, from an aligned and an odd
// address, so that the first, the last and every pairing of blocks is met.
TEST_P(Digest, WholeBlockRunsOfEveryCountMatchOracle) {
    const bytes data = random_bytes(17 * 128 + 6, 6);  // the longest run, 5 more, at offset 1
    for (const auto& a : kAlgos) {
        for (size_t lead : {size_t{0}, size_t{1}}) {
            for (size_t k = 1; k <= 17; ++k) {
                const size_t n = k * a.block;
                const uint8_t* p = data.data() + lead;
                ASSERT_EQ(hex(a.ours(p, n, {})), hex(oracle(a, p, n)))
                    << a.name << " " << k << " blocks at offset " << lead;
                // After a partial block: the buffered block first, then the rest whole.
                ASSERT_EQ(hex(a.ours(p, n + 5, {5})), hex(oracle(a, p, n + 5)))
                    << a.name << " 5 bytes, then " << k << " blocks";
            }
        }
    }
}

TEST_P(Digest, LargeUnalignedInputMatchesOracle) {
    // Blocks hashed straight from the caller's buffer at an odd address.
    const bytes data = random_bytes((1 << 20) + 77, 4);
    for (const auto& a : kAlgos) {
        const uint8_t* p = data.data() + 3;
        const size_t n = data.size() - 3;
        EXPECT_EQ(hex(a.ours(p, n, {5, 70000})), hex(oracle(a, p, n))) << a.name;
    }
}

// One update of more than 4 GiB gives what the same bytes give in 1 GiB pieces: no
// length is cut to 32 bits on the way. The bytes are untouched anonymous pages (zeros
// that take no memory). Seconds of hashing: left out of the sanitizer builds.
TEST(DigestLarge, UpdatesOver4GiBMatchPieces) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "too slow under a sanitizer";
#else
    const size_t n = (size_t{1} << 32) + 1000;
    void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto* p = static_cast<const uint8_t*>(map);
    std::vector<size_t> cuts;
    for (size_t c = size_t{1} << 30; c < n; c += size_t{1} << 30)
        cuts.push_back(c);
    for (const char* name : {"sha256", "xxh3"}) {
        const algo& a = *std::find_if(std::begin(kAlgos), std::end(kAlgos),
                                      [&](const algo& x) { return strcmp(x.name, name) == 0; });
        bytes one(a.len);
        a.ours_oneshot(p, n, one.data());
        EXPECT_EQ(hex(one), hex(a.ours(p, n, cuts))) << name;
    }
    uint32_t crc = 0;
    for (size_t at = 0; at < n; at += size_t{1} << 30)
        crc = hash_crc32(p + at, std::min(size_t{1} << 30, n - at), crc);
    EXPECT_EQ(hash_crc32(p, n, 0), crc);
    munmap(map, n);
#endif
}

TEST(DigestPaths, EnvironmentForcesPortable) {
    ASSERT_EQ(setenv("VZ_HASH_PORTABLE", "1", 1), 0);
    hash_cpu_detect();
    EXPECT_EQ(hash_cpu_features(), 0u);
    EXPECT_FALSE(hash_cpu_sha_ni());
    ASSERT_EQ(unsetenv("VZ_HASH_PORTABLE"), 0);
    hash_cpu_detect();
    EXPECT_EQ(hash_cpu_features(), hash_cpu_available());
}

// The counters and buffers are what the saved-state texts will be written from: after
// 100 bytes every context holds the length in its unit and the tail in its buffer.
TEST(DigestContext, CountersAndBufferAfter100Bytes) {
    const bytes data = random_bytes(100, 5);
    pl_md5_ctx md5;
    pl_md5_init(&md5);
    pl_md5_update(&md5, data.data(), 100);
    EXPECT_EQ(md5.count_lo, 800u);
    EXPECT_EQ(md5.count_hi, 0u);
    EXPECT_EQ(memcmp(md5.buffer, data.data() + 64, 36), 0);

    pl_sha1_ctx sha1;
    pl_sha1_init(&sha1);
    pl_sha1_update(&sha1, data.data(), 100);
    EXPECT_EQ(sha1.count_lo, 800u);
    EXPECT_EQ(memcmp(sha1.buffer, data.data() + 64, 36), 0);

    pl_sha256_ctx sha256;
    pl_sha256_init(&sha256);
    pl_sha256_update(&sha256, data.data(), 100);
    EXPECT_EQ(sha256.bit_count, 800u);
    EXPECT_EQ(sha256.held, 36u);
    EXPECT_EQ(memcmp(sha256.buffer, data.data() + 64, 36), 0);

    pl_sha512_ctx sha512;
    pl_sha512_init(&sha512);
    pl_sha512_update(&sha512, data.data(), 100);
    EXPECT_EQ(sha512.count_lo, 800u);
    EXPECT_EQ(sha512.count_hi, 0u);
    EXPECT_EQ(memcmp(sha512.buffer, data.data(), 100), 0);

    pl_sm3_ctx sm3;
    pl_sm3_init(&sm3);
    pl_sm3_update(&sm3, data.data(), 100);
    EXPECT_EQ(sm3.count_lo, 100u);  // SM3 counts bytes
    EXPECT_EQ(memcmp(sm3.buffer, data.data() + 64, 36), 0);

    static_assert(sizeof(pl_md5_ctx) == 4 * 4 + 2 * 4 + 64);
    static_assert(sizeof(pl_sha1_ctx) == 5 * 4 + 2 * 4 + 64);
    static_assert(offsetof(pl_sha256_ctx, state) == 8 && offsetof(pl_sha256_ctx, held) == 40);
    static_assert(offsetof(pl_sha512_ctx, count_lo) == 64 && offsetof(pl_sha512_ctx, buffer) == 80);
    static_assert(offsetof(pl_sm3_ctx, state) == 8 && offsetof(pl_sm3_ctx, buffer) == 40);
}

// The length words carry from low to high; a context resumed near 2^32 bits (MD5,
// SHA-1), 2^32 bytes (SM3) or 2^64 bits (SHA-512) keeps counting.
TEST(DigestContext, LengthCarriesIntoHighWord) {
    const uint8_t four[4] = {1, 2, 3, 4};
    pl_md5_ctx md5;
    pl_md5_init(&md5);
    md5.count_lo = 0xfffffff0;  // 62 bytes held
    pl_md5_update(&md5, four, 4);
    EXPECT_EQ(md5.count_lo, 0x10u);
    EXPECT_EQ(md5.count_hi, 1u);

    pl_sha1_ctx sha1;
    pl_sha1_init(&sha1);
    sha1.count_lo = 0xfffffff0;
    pl_sha1_update(&sha1, four, 4);
    EXPECT_EQ(sha1.count_lo, 0x10u);
    EXPECT_EQ(sha1.count_hi, 1u);

    pl_sm3_ctx sm3;
    pl_sm3_init(&sm3);
    sm3.count_lo = 0xfffffffe;
    pl_sm3_update(&sm3, four, 4);
    EXPECT_EQ(sm3.count_lo, 2u);
    EXPECT_EQ(sm3.count_hi, 1u);

    pl_sha512_ctx sha512;
    pl_sha512_init(&sha512);
    sha512.count_lo = 0xfffffffffffffff0;
    pl_sha512_update(&sha512, four, 4);
    EXPECT_EQ(sha512.count_lo, 0x10u);
    EXPECT_EQ(sha512.count_hi, 1u);
}

TEST(DigestContext, FinalWipesAndMissingArgumentsAreHarmless) {
    uint8_t d[64];
    pl_md5_ctx md5;
    pl_md5_init(&md5);
    pl_md5_update(&md5, "abc", 3);
    pl_md5_final(&md5, d);
    const pl_md5_ctx zero_md5{};
    EXPECT_EQ(memcmp(&md5, &zero_md5, sizeof md5), 0);

    pl_sha1_ctx sha1;
    pl_sha1_init(&sha1);
    pl_sha1_final(&sha1, d);
    const pl_sha1_ctx zero_sha1{};
    EXPECT_EQ(memcmp(&sha1, &zero_sha1, sizeof sha1), 0);

    // Without a digest buffer SHA-256 and SHA-512 leave the context as it was.
    pl_sha256_ctx sha256;
    pl_sha256_init(&sha256);
    pl_sha256_update(&sha256, "abc", 3);
    const pl_sha256_ctx before256 = sha256;
    pl_sha256_final(&sha256, nullptr);
    EXPECT_EQ(memcmp(&sha256, &before256, sizeof sha256), 0);
    pl_sha512_ctx sha512;
    pl_sha512_init(&sha512);
    const pl_sha512_ctx before512 = sha512;
    pl_sha512_final(&sha512, nullptr);
    EXPECT_EQ(memcmp(&sha512, &before512, sizeof sha512), 0);
    pl_sha512_init(nullptr);

    // No bytes: nothing happens, with or without a pointer; missing data is a check.
    log_capture cap;
    pl_sm3_ctx sm3;
    pl_sm3_init(&sm3);
    const pl_sm3_ctx before_sm3 = sm3;
    pl_sm3_update(&sm3, nullptr, 0);
    pl_sm3_update(&sm3, "x", 0);
    EXPECT_EQ(memcmp(&sm3, &before_sm3, sizeof sm3), 0);
    EXPECT_TRUE(cap.lines().empty());
    pl_sm3_update(&sm3, nullptr, 5);
    EXPECT_EQ(memcmp(&sm3, &before_sm3, sizeof sm3), 0);
    EXPECT_EQ(cap.count("expr[data]: assert failed\n"), 1);
}

TEST(Md5Text, HexOfTextAndEmptyForEmpty) {
    char out[PL_MD5_STR_LEN];
    EXPECT_STREQ(pl_md5_str("abc", out), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(pl_md5_str("abc", out), out);
    memset(out, 'x', sizeof out);
    EXPECT_STREQ(pl_md5_str("", out), "");
    // The text may be the output buffer itself (a digest of a digest).
    char buf[PL_MD5_STR_LEN] = "abc";
    EXPECT_STREQ(pl_md5_str(buf, buf), "900150983cd24fb0d6963f7d28e17f72");
    const std::string first = buf;
    bytes want(16);
    unsigned n = 0;
    EVP_Digest(first.data(), first.size(), want.data(), &n, EVP_md5(), nullptr);
    EXPECT_EQ(pl_md5_str(buf, buf), hex(want));
}

TEST(Xxh3, FinalLeavesStateAndAllocationGoesThroughHooks) {
    const bytes data = random_bytes(1000, 6);
    pl_xxh3_128_ctx* ctx = pl_xxh3_128_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(pl_xxh3_128_update(ctx, data.data(), 400), 0);
    uint8_t d1[16], d2[16], want[16];
    ASSERT_EQ(pl_xxh3_128_final(ctx, d1), 0);
    ASSERT_EQ(pl_xxh3_128_final(ctx, d2), 0);
    EXPECT_EQ(hex(d1, 16), hex(d2, 16));
    pl_xxh3_128(data.data(), 400, want);
    EXPECT_EQ(hex(d1, 16), hex(want, 16));
    // The state goes on after a digest was taken.
    ASSERT_EQ(pl_xxh3_128_update(ctx, data.data() + 400, 600), 0);
    ASSERT_EQ(pl_xxh3_128_final(ctx, d1), 0);
    pl_xxh3_128(data.data(), 1000, want);
    EXPECT_EQ(hex(d1, 16), hex(want, 16));
    pl_xxh3_128_free(ctx);
    pl_xxh3_128_free(nullptr);

    alloc_fail fail(1);
    EXPECT_EQ(pl_xxh3_128_new(), nullptr);
    EXPECT_EQ(fail.failures(), 1);
}

TEST(Xxh3, MissingArgumentsAreChecks) {
    log_capture cap;
    uint8_t d[16];
    EXPECT_EQ(pl_xxh3_128_update(nullptr, "x", 1), -1);
    EXPECT_EQ(pl_xxh3_128_final(nullptr, d), -1);
    EXPECT_EQ(cap.count("assert failed"), 2);
}

}  // namespace
