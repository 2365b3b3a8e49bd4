// Auto-reset event across threads: ping-pong without lost wake-ups, and every waiter
// woken when signals keep coming.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libpal/env/cond.h"

namespace {

// Drives the event from several threads: a strict two-way hand-off, a crowd of waiters on one
// event, and a signal racing the start of a timed wait. A wait that takes a signal returns 0 and
// clears it, and the events are freed after the threads using them have been joined.
TEST(CondConcurrency, PingPongLosesNoSignal) {
    pcond* ping = pcond_new();
    pcond* pong = pcond_new();
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    constexpr int kRounds = 20000;
    std::atomic<int> counter{0};
    std::thread t([&] {
        for (int i = 0; i < kRounds; i++) {
            ASSERT_EQ(pcond_wait(ping, -1), 0);
            counter++;
            pcond_signal(pong);
        }
    });
    for (int i = 0; i < kRounds; i++) {
        pcond_signal(ping);
        ASSERT_EQ(pcond_wait(pong, 60000), 0);
        // Exact, because the thread counts before it signals pong and then blocks until the next
        // ping.
        ASSERT_EQ(counter.load(), i + 1);
    }
    t.join();
    pcond_free(ping);
    pcond_free(pong);
}

TEST(CondConcurrency, RepeatedSignalsWakeEveryWaiter) {
    pcond* c = pcond_new();
    ASSERT_NE(c, nullptr);
    constexpr int kWaiters = 8;
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kWaiters; i++) {
        ts.emplace_back([&] {
            EXPECT_EQ(pcond_wait(c, -1), 0);
            done++;
        });
    }
    // Signals sent before a waiter takes one merge, so eight signals might wake fewer than eight
    // threads; signalling goes on until all have counted themselves.
    while (done.load() < kWaiters) {
        pcond_signal(c);
        std::this_thread::yield();
    }
    for (auto& t : ts)
        t.join();
    // The last signal may still be pending once every waiter has gone.
    pcond_reset(c);
    pcond_free(c);
}

TEST(CondConcurrency, TimedWaitEndsOnSignalFromAnotherThread) {
    pcond* c = pcond_new();
    ASSERT_NE(c, nullptr);
    for (int round = 0; round < 100; round++) {
        // The signal may come before or after the wait begins; a pending one is kept, so both
        // orders return 0.
        std::thread t([c] { pcond_signal(c); });
        EXPECT_EQ(pcond_wait(c, 60000), 0);
        t.join();
    }
    pcond_free(c);
}

}  // namespace
