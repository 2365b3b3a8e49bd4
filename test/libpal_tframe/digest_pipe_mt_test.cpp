// The digest pipe against OpenSSL's digests: streams fed in pieces of many sizes through
// rings from two tiny slots (the feeder waits on the digests all the time) to the default
// ring, from one buffer the feeder overwrites after every piece (the pipe must hash its
// own copy), and through the fallback onto the feeding thread; the pipe's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../libpal/digest_oracle.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/tframe/digest_pipe.h"

namespace {

using digest_oracle::bytes;

std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

struct feed_case {
    const char* name;
    size_t total;      // bytes in the stream
    size_t max_piece;  // pieces of 0 .. max_piece bytes
    size_t slot_size;  // 0: the default ring
    unsigned depth;
    bool threaded;  // the digests are expected on threads of their own
};

// slot_size above 4 GiB: the allocator refuses the slots, so the digests run on the
// feeding thread.
const feed_case kFeedCases[] = {
    {"empty stream", 0, 0, 64, 2, true},
    {"two 64-byte slots, pieces up to 300", 200000, 300, 64, 2, true},
    {"three 4 KiB slots, pieces up to 20000", 1 << 20, 20000, 4096, 3, true},
    {"slot-sized pieces", 64 * 50, 64, 64, 2, true},
    {"default ring, pieces up to 3 MiB", 9 << 20, 3 << 20, 0, 0, true},
    {"slots not had: on the feeding thread", 300000, 5000, size_t{5} << 30, 2, false},
};

TEST(DigestPipe, FedStreamsGiveOracleDigests) {
    for (const auto& c : kFeedCases) {
        SCOPED_TRACE(c.name);
        const bytes data = digest_oracle::random_bytes(c.total, 11);
        digest_pipe* p = digest_pipe_new(HASH_MODE_MD5 | HASH_MODE_SHA1, c.slot_size, c.depth);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(digest_pipe_threaded(p), c.threaded);
        std::mt19937 gen(7);
        std::uniform_int_distribution<size_t> piece(0, c.max_piece);
        // One buffer for every piece, overwritten as soon as the pipe has it.
        bytes scratch(c.max_piece);
        for (size_t at = 0; at < c.total;) {
            const size_t n = std::min(piece(gen), c.total - at);
            memcpy(scratch.data(), data.data() + at, n);
            digest_pipe_feed(p, scratch.data(), n);
            memset(scratch.data(), 0xee, n);
            at += n;
        }
        uint8_t md5[16], sha1[20];
        ASSERT_EQ(digest_pipe_final(p, HASH_MODE_MD5, md5, sizeof md5), 0);
        ASSERT_EQ(digest_pipe_final(p, HASH_MODE_SHA1, sha1, sizeof sha1), 0);
        const bytes want_md5 = digest_oracle::digest(EVP_md5, data.data(), data.size());
        const bytes want_sha1 = digest_oracle::digest(EVP_sha1, data.data(), data.size());
        EXPECT_EQ(hex(md5, 16), hex(want_md5.data(), want_md5.size()));
        EXPECT_EQ(hex(sha1, 20), hex(want_sha1.data(), want_sha1.size()));
        digest_pipe_free(p);
    }
}

// Pipes of several feeders at once, each on its own thread with its own stream: the
// pipes share nothing.
TEST(DigestPipe, PipesOnSeveralThreadsAtOnce) {
    constexpr int kPipes = 4;
    std::vector<bytes> data;
    for (int i = 0; i < kPipes; ++i)
        data.push_back(digest_oracle::random_bytes(300000 + 977 * i, 20 + i));
    std::string got[kPipes];
    std::vector<std::thread> feeders;
    for (int i = 0; i < kPipes; ++i) {
        feeders.emplace_back([&, i] {
            digest_pipe* p = digest_pipe_new(HASH_MODE_SHA1, 1024, 2);
            for (size_t at = 0; at < data[i].size(); at += 1000)
                digest_pipe_feed(p, data[i].data() + at,
                                 std::min<size_t>(1000, data[i].size() - at));
            uint8_t d[20];
            if (digest_pipe_final(p, HASH_MODE_SHA1, d, sizeof d) == 0)
                got[i] = hex(d, sizeof d);
            digest_pipe_free(p);
        });
    }
    for (auto& t : feeders)
        t.join();
    for (int i = 0; i < kPipes; ++i) {
        const bytes want = digest_oracle::digest(EVP_sha1, data[i].data(), data[i].size());
        EXPECT_EQ(got[i], hex(want.data(), want.size())) << "pipe " << i;
    }
}

TEST(DigestPipe, Refusals) {
    // No plain mode: no pipe.
    EXPECT_EQ(digest_pipe_new(0, 0, 0), nullptr);
    EXPECT_EQ(digest_pipe_new(HASH_MODE_PMD5 | HASH_MODE_PSHA1, 0, 0), nullptr);
    digest_pipe* p = digest_pipe_new(HASH_MODE_MD5, 0, 0);
    ASSERT_NE(p, nullptr);
    const bytes data = digest_oracle::random_bytes(5000, 3);
    digest_pipe_feed(p, data.data(), data.size());
    uint8_t d[20];
    EXPECT_EQ(digest_pipe_final(p, HASH_MODE_SHA1, d, sizeof d), -1);  // not computed
    EXPECT_EQ(digest_pipe_final(p, HASH_MODE_MD5, d, 15), -1);         // short buffer
    // Bytes after the first final are not taken.
    digest_pipe_feed(p, data.data(), data.size());
    ASSERT_EQ(digest_pipe_final(p, HASH_MODE_MD5, d, sizeof d), 0);
    const bytes want = digest_oracle::digest(EVP_md5, data.data(), data.size());
    EXPECT_EQ(hex(d, 16), hex(want.data(), want.size()));
    digest_pipe_free(p);
    // Freed with bytes still in flight and no final: the threads end, nothing leaks.
    p = digest_pipe_new(HASH_MODE_MD5 | HASH_MODE_SHA1, 256, 2);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 20; ++i)
        digest_pipe_feed(p, data.data(), data.size());
    digest_pipe_free(p);
    digest_pipe_free(nullptr);
    digest_pipe_feed(nullptr, data.data(), 1);
    EXPECT_EQ(digest_pipe_final(nullptr, HASH_MODE_MD5, d, sizeof d), -1);
}

}  // namespace
