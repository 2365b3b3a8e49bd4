// Mutex objects across threads: try-lock from another thread while held and after the
// release, and mutual exclusion under contention.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libpal/env/os_mutex.h"

namespace {

TEST(OsMutexMt, TrylockFromAnotherThread) {
    os_mutex_t* m = os_mutex_new();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(os_mutex_lock(m), 1);
    int held = -1;
    std::thread([&] { held = os_mutex_trylock(m); }).join();
    EXPECT_EQ(held, 0);
    ASSERT_EQ(os_mutex_unlock(m), 1);
    int taken = -1;
    std::thread([&] {
        taken = os_mutex_trylock(m);
        if (taken == 1)
            os_mutex_unlock(m);
    }).join();
    EXPECT_EQ(taken, 1);
    os_mutex_free(m);
}

TEST(OsMutexMt, MutualExclusion) {
    os_mutex_t* m = os_mutex_new();
    ASSERT_NE(m, nullptr);
    long counter = 0;  // plain on purpose: the mutex is its only guard
    const int threads = 8;
    const int rounds = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                if (i % 2 == 0) {
                    os_mutex_lock(m);
                } else {
                    while (os_mutex_trylock(m) == 0) {
                    }
                }
                counter++;
                os_mutex_unlock(m);
            }
        });
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(counter, long{threads} * rounds);
    os_mutex_free(m);
}

}  // namespace
