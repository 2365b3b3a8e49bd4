// Event poller across threads: a waiter blocked without a time limit is woken and killed
// from other threads, sockets registered from a worker while the waiter blocks are seen
// after the wake-up, and many sockets written by a feeder thread all reach the waiter's
// callback. Every loop is bounded by a count.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libpal/network/os_poller.h"

namespace {

std::atomic<int> g_calls{0};

// Reads what is there and counts the call.
void consume(os_poller*, os_poller_object* object, uint32_t events, void*) {
    if (events & OS_POLLER_EV_READ) {
        char buf[64];
        while (os_socket_recv(object->handle, buf, sizeof buf) > 0) {
        }
    }
    g_calls.fetch_add(1);
}

void never(os_poller*, os_poller_object*, uint32_t, void*) {
    ADD_FAILURE() << "no callback expected";
}

struct PollerMt : ::testing::Test {
    void SetUp() override {
        os_socket_init_env();
        g_calls = 0;
        poller = os_poller_init(nullptr);
        ASSERT_NE(poller, nullptr);
    }
    void TearDown() override {
        os_poller_exit(poller);
    }
    os_poller* poller = nullptr;
};

TEST_F(PollerMt, WakeFromAnotherThread) {
    std::atomic<bool> waiting{false};
    std::thread waker([&] {
        while (!waiting.load())
            std::this_thread::yield();
        os_poller_spak(poller);
    });
    waiting = true;
    EXPECT_EQ(os_poller_wait(poller, never, -1), 0);
    waker.join();
}

TEST_F(PollerMt, KillFromAnotherThread) {
    std::thread killer([&] { os_poller_kill(poller); });
    EXPECT_EQ(os_poller_wait(poller, never, -1), -1);
    killer.join();
}

TEST_F(PollerMt, RegistrationFromWorkerThenWake) {
    os_socket p[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, p), 1);
    ASSERT_EQ(os_socket_send(p[0], "r", 1), 1);  // readable from the start
    std::thread worker([&] {
        const os_poller_object o{OS_POLLER_OBJECT_SOCKET, p[1]};
        EXPECT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, nullptr),
                  1);
        os_poller_spak(poller);
    });
    // The first wait may end on the wake byte; the registration is seen within a few.
    int events = 0;
    for (int i = 0; i < 10 && events == 0; ++i)
        events = os_poller_wait(poller, consume, 1000);
    worker.join();
    EXPECT_EQ(events, 1);
    EXPECT_EQ(g_calls.load(), 1);
    os_socket_exit(p[0]);
    os_socket_exit(p[1]);
}

TEST_F(PollerMt, ManySocketsFedFromAnotherThread) {
    constexpr int kPairs = 200;
    constexpr int kRounds = 5;
    std::vector<os_socket> tx, rx;
    for (int i = 0; i < kPairs; ++i) {
        os_socket p[2];
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, p), 1);
        tx.push_back(p[0]);
        rx.push_back(p[1]);
        const os_poller_object o{OS_POLLER_OBJECT_SOCKET, p[1]};
        ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_EV_READ, nullptr), 1);
    }
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        for (int round = 0; round < kRounds; ++round)
            for (os_socket s : tx)
                EXPECT_EQ(os_socket_send(s, "f", 1), 1);
        fed = true;
        os_poller_spak(poller);
    });
    // Each call reads everything pending on its socket, so the count of callbacks lies
    // between kPairs and kPairs * kRounds; the loop ends once the feeder is done and
    // nothing is left.
    int passes = 0;
    for (; passes < 100000; ++passes) {
        const int r = os_poller_wait(poller, consume, 1000);
        ASSERT_GE(r, 0);
        if (r == 0 && fed.load())
            break;
    }
    feeder.join();
    while (os_poller_wait(poller, consume, 1) > 0) {
    }
    EXPECT_LT(passes, 100000);
    EXPECT_GE(g_calls.load(), kPairs);
    EXPECT_LE(g_calls.load(), kPairs * kRounds);
    for (os_socket s : rx) {
        char c;
        EXPECT_EQ(os_socket_recv(s, &c, 1), 0) << "left unread";
    }
    for (int i = 0; i < kPairs; ++i) {
        os_socket_exit(tx[static_cast<size_t>(i)]);
        os_socket_exit(rx[static_cast<size_t>(i)]);
    }
}

}  // namespace
