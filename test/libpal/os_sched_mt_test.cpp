// Sleeping and ids across threads: a sleep interrupted by signals still lasts its whole
// time; every thread has its own id.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>
#include <vector>

#include "libpal/env/os_clock.h"
#include "libpal/env/os_sched.h"

namespace {

std::atomic<int> g_signals{0};

TEST(OsSchedMt, SignalsDoNotShortenASleep) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = [](int) { g_signals.fetch_add(1); };
    sigaction(SIGUSR1, &sa, &old);  // no SA_RESTART: the sleep sees EINTR

    std::atomic<bool> done{false};
    std::atomic<uint64_t> took{0};
    std::thread sleeper([&] {
        const uint64_t t0 = os_time_ms();
        os_msleep(400);
        took = os_time_ms() - t0;
        done = true;
    });
    const pthread_t target = sleeper.native_handle();
    while (!done.load()) {
        pthread_kill(target, SIGUSR1);
        os_msleep(10);
    }
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_GE(took.load(), 400u);
}

TEST(OsSchedMt, EveryThreadHasItsOwnId) {
    const int n = 8;
    std::vector<int32_t> ids(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&ids, i] { ids[i] = os_gettid(); });
    for (auto& t : threads)
        t.join();
    std::set<int32_t> distinct(ids.begin(), ids.end());
    distinct.insert(os_gettid());
    EXPECT_EQ(distinct.size(), size_t(n + 1));
    EXPECT_EQ(os_gettid(), os_getpid());  // the test's main thread leads the process
}

}  // namespace
