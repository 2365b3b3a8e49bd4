// Linked slab buffer under several threads: concurrent allocation and freeing keep
// the count and the list sound, and a walker that runs while others allocate sees
// only complete items.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "libpal/memory/lbuf.h"

namespace {

constexpr uint32_t kItem = 32;

void stamp(void* item, void*) {
    memset(item, 0x5a, kItem);  // runs before the item is linked
}

TEST(LbufConcurrency, AllocateAndFreeFromManyThreads) {
    const lbuf_cfg cfg{"mt", nullptr, nullptr, nullptr, kItem};
    lbuf* b = lbuf_init(&cfg);
    ASSERT_NE(b, nullptr);
    constexpr int kThreads = 6, kItems = 4000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([b] {
            std::vector<void*> mine;
            for (int i = 0; i < kItems; i++) {
                mine.push_back(lbuf_slab_malloc(b));
                // True for i = 2, 5, 8 and so on, so a thread frees its own oldest item after each
                // third allocation and no two threads free the same one.
                if (i % 3 == 2) {
                    lbuf_slab_free(b, mine.front());
                    mine.erase(mine.begin());
                }
            }
        });
    }
    for (auto& t : ts)
        t.join();
    // Each thread frees 4000 / 3 = 1333 items and keeps 2667, so six threads leave 16002. The
    // integer division fits the loop, where the last i = 3999 frees nothing.
    const uint64_t want = kThreads * (kItems - kItems / 3);
    EXPECT_EQ(lbuf_count(b), want);
    // Walking counts the linked items apart from the buffer's own counter, so a lost link shows
    // even when that counter is right.
    uint64_t walked = 0;
    lbuf_iter it;
    lbuf_iter_init(b, &it);
    while (lbuf_iter_next(&it) != nullptr)
        walked++;
    EXPECT_EQ(walked, want);
    lbuf_exit(b);
}

TEST(LbufConcurrency, WalkerSeesCompleteItemsWhileOthersAllocate) {
    const lbuf_cfg cfg{"walk", stamp, nullptr, nullptr, kItem};
    lbuf* b = lbuf_init(&cfg);
    ASSERT_NE(b, nullptr);
    constexpr int kThreads = 4, kItems = 3000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([b, &running] {
            for (int i = 0; i < kItems; i++)
                lbuf_slab_malloc(b);
            running--;
        });
    }
    bool last = false;
    while (!last) {
        // The counter is read before the walk, so one whole walk still runs after the last thread
        // has finished allocating. Reading it afterwards could end the loop without that walk.
        last = running.load() == 0;
        lbuf_iter it;
        lbuf_iter_init(b, &it);
        while (auto* p = static_cast<unsigned char*>(lbuf_iter_next(&it))) {
            ASSERT_EQ(p[0], 0x5a);
            ASSERT_EQ(p[kItem - 1], 0x5a);
        }
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(lbuf_count(b), static_cast<uint64_t>(kThreads * kItems));
    lbuf_exit(b);
}

}  // namespace
