// Digest combiner under concurrency: worker threads adding the blocks of several calls
// in random order give the digest, sums, count and record text of one thread adding
// them in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/mem_add.h"

namespace {

// Runs the same additions twice, first on one thread in order, then on eight threads in shuffled
// order, and compares everything finish reads from the two combiners. Both runs rebuild each
// digest from its call and block number, so no input is shared between threads. Each call starts
// with mem_add_clear, which empties the record list but keeps the sums and the count.
constexpr int kLen = 32;
constexpr int kBlocks = 512;
constexpr int kThreads = 8;
constexpr int kCalls = 3;

std::vector<uint8_t> block_digest(int call, int k) {
    std::vector<uint8_t> d(kLen);
    // Block numbers stay below 100003, so no two (call, block) pairs share a seed.
    std::mt19937 g(static_cast<uint32_t>(call * 100003 + k));
    for (auto& b : d)
        b = static_cast<uint8_t>(g());
    return d;
}

struct result {
    std::vector<uint8_t> digest;
    std::string sums, records;
    uint64_t count;
};

result finish(const mem_add* m) {
    result r{std::vector<uint8_t>(kLen), {}, {}, mem_add_get_count(m)};
    EXPECT_EQ(mem_add_get_digest(m, r.digest.data(), r.digest.size()), 0);
    // Each digest takes 64 hex digits plus a separator or the final zero: 512 * 65 = 33280 bytes.
    std::vector<char> buf(kBlocks * (2 * kLen + 1));
    EXPECT_EQ(mem_add_get_sum(m, buf.data(), buf.size()), 0);
    r.sums = buf.data();
    EXPECT_EQ(mem_add_get_record(m, buf.data(), buf.size()), 0);
    r.records = buf.data();
    return r;
}

TEST(MemAddThreads, OrderDoesNotMatter) {
    mem_add* seq = mem_add_malloc(kLen, kBlocks, nullptr);
    for (int call = 0; call < kCalls; call++) {
        mem_add_clear(seq);
        for (int k = 0; k < kBlocks; k++)
            mem_add_buf(seq, block_digest(call, k).data(), k);
    }
    const result want = finish(seq);
    mem_add_free(seq);

    mem_add* par = mem_add_malloc(kLen, kBlocks, nullptr);
    std::mt19937 shuffle_rng(7);
    for (int call = 0; call < kCalls; call++) {
        mem_add_clear(par);
        std::vector<int> order(kBlocks);
        for (int k = 0; k < kBlocks; k++)
            order[k] = k;
        std::shuffle(order.begin(), order.end(), shuffle_rng);
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; t++) {
            workers.emplace_back([&] {
                // fetch_add gives each index to one worker, so every block is added once per call.
                for (int i; (i = next.fetch_add(1)) < kBlocks;)
                    mem_add_buf(par, block_digest(call, order[i]).data(), order[i]);
            });
        }
        // Reading while the workers add sees whole additions only.
        for (int i = 0; i < 50; i++) {
            const uint64_t seen = mem_add_get_count(par);
            EXPECT_LE(seen, static_cast<uint64_t>((call + 1) * kBlocks));
        }
        // The workers hold references to order and next, and the following clear must not overlap
        // an addition, so all are joined before the round ends.
        for (auto& w : workers)
            w.join();
    }
    const result got = finish(par);
    EXPECT_EQ(got.digest, want.digest);
    EXPECT_EQ(got.sums, want.sums);
    EXPECT_EQ(got.records, want.records);
    EXPECT_EQ(got.count, static_cast<uint64_t>(kCalls * kBlocks));
    mem_add_free(par);
}

}  // namespace
