// Digests and generators under threads: the block code may be switched while other
// threads hash, the generators' shared state is raced without data races, the CRC-32
// text is per thread, and GUIDs made at once on many threads all differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/hash/crc.h"
#include "libpal/hash/guid.h"
#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/prng.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"

namespace {

// Also the size of the per-thread result vectors, so worker t can write slot t without a lock.
constexpr int kThreads = 8;

TEST(DigestThreads, SwitchingTheBlockCodeWhileHashingKeepsDigests) {
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    uint8_t want256[32], want512[64];
    // Taken before the toggler starts, so the expected digests come from one undisturbed thread.
    pl_sha256(data.data(), data.size(), want256);
    pl_sha512(data.data(), data.size(), want512);

    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        // The mask runs through 0 to 7 and starts over, so m = 9 allows set 1 again.
        for (unsigned m = 0; !stop.load(); ++m)
            hash_cpu_allow(m % 8);
    });
    std::vector<std::thread> workers;
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                pl_sha256_ctx c;
                pl_sha256_init(&c);
                // 777 is 12 blocks of 64 and 9 bytes over, so successive updates start at shifting
                // places in a block and the context carries a partial block across switches. The
                // last of the 129 pieces has 544 bytes.
                for (size_t at = 0; at < data.size(); at += 777)
                    pl_sha256_update(&c, data.data() + at, std::min<size_t>(777, data.size() - at));
                uint8_t d256[32], d512[64];
                pl_sha256_final(&c, d256);
                pl_sha512(data.data(), data.size(), d512);
                if (memcmp(d256, want256, 32) != 0 || memcmp(d512, want512, 64) != 0)
                    ++bad;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    // Set only after the workers are joined, so switching lasts as long as the hashing, and before
    // the toggler's join, which would otherwise never return.
    stop = true;
    toggler.join();
    // The toggler's last mask would otherwise stay in force for later tests.
    hash_cpu_force_portable(false);
    EXPECT_EQ(bad.load(), 0);
}

TEST(DigestThreads, GeneratorsTakeConcurrentCallers) {
    std::vector<std::thread> ts;
    std::atomic<uint64_t> sink{0};
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            uint64_t s = 0;
            for (int k = 0; k < 20000; ++k) {
                // Each thread reseeds at k = 0, 5000, 10000 and 15000, while others may be
                // drawing. The order is unpredictable, so no drawn value is compared.
                if (k % 5000 == 0)
                    random_seed(static_cast<uint64_t>(t) * 1000 + k + 2);
                s += random_next() + random_lfg_next();
                if (t == 0 && k % 5000 == 0)
                    random_lfg_seed(static_cast<uint64_t>(k));
            }
            // One atomic add after the loop, so the sum puts no synchronisation between the raced
            // calls.
            sink += s;
        });
    }
    for (auto& t : ts)
        t.join();
    EXPECT_LT(random_lfg_next(), 0x80000000u);
}

TEST(DigestThreads, Crc32TextIsPerThreadAndGuidsDiffer) {
    std::vector<std::thread> ts;
    std::vector<std::string> texts(kThreads);
    std::vector<std::vector<std::string>> guids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            const std::string in = "thread " + std::to_string(t);
            // The pointer is kept, not the text, so a buffer shared between threads would show
            // another thread's value at the end.
            const char* mine = hash_crc32_str(in.data(), in.size());
            for (int k = 0; k < 200; ++k) {
                uint8_t g[PL_GUID_LEN];
                char text[PL_GUID_MAX_STR];
                // A failed call adds nothing and shows up later as a count below 200.
                if (guid_get_buf(g, sizeof g) == 0)
                    guids[t].push_back(guid_fmt_str(g, text, sizeof text));
            }
            // Copied before the thread ends, because per-thread storage goes with it.
            texts[t] = mine;  // still this thread's value after the others ran
        });
    }
    for (auto& t : ts)
        t.join();
    std::set<std::string> all;
    for (int t = 0; t < kThreads; ++t) {
        const std::string in = "thread " + std::to_string(t);
        char want[16];
        // "%x" pads nothing: a CRC of 0x0abc1234 must read "abc1234".
        snprintf(want, sizeof want, "%x", hash_crc32(in.data(), in.size(), 0));
        EXPECT_EQ(texts[t], want);
        EXPECT_EQ(guids[t].size(), 200u);
        all.insert(guids[t].begin(), guids[t].end());
    }
    // The set drops duplicates, so one repeated GUID, within a thread or across threads, leaves
    // fewer than 1600.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads) * 200);
}

}  // namespace
