// Blocking queue under several threads: many producers and one consumer, bounded and
// unbounded, per-producer order, and waits that end when another thread acts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "libpal/basic/queue.h"

namespace {

constexpr uintptr_t kShift = 24;

void* tok(uintptr_t producer, uintptr_t seq) {
    return reinterpret_cast<void*>((producer << kShift) | (seq + 1));
}

// Runs kProducers producers of kPerProducer elements into a queue with the given bound
// and checks, on the one consumer, that every element arrives once and that each
// producer's elements arrive in the order it pushed them.
void run_producers_consumer(int32_t max_size, int32_t push_timeout, int32_t pop_timeout) {
    constexpr int kProducers = 6;
    constexpr uintptr_t kPerProducer = 5000;
    const queue_cfg cfg{nullptr, max_size, 0, nullptr};
    queue* hq = queue_new(&cfg);
    ASSERT_NE(hq, nullptr);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([hq, p, push_timeout] {
            for (uintptr_t i = 0; i < kPerProducer; i++) {
                // A bounded queue may refuse for a while; the element stays ours.
                while (queue_push_wait(hq, tok(static_cast<uintptr_t>(p), i), push_timeout) != 0) {
                }
            }
        });
    }
    std::vector<uintptr_t> next(kProducers, 0);
    size_t got = 0;
    while (got < kProducers * kPerProducer) {
        void* e = queue_pop_wait(hq, pop_timeout);
        if (e == nullptr)
            continue;
        const auto v = reinterpret_cast<uintptr_t>(e);
        const uintptr_t p = v >> kShift;
        const uintptr_t seq = (v & ((uintptr_t{1} << kShift) - 1)) - 1;
        ASSERT_LT(p, static_cast<uintptr_t>(kProducers));
        if (max_size != 0) {
            ASSERT_LE(queue_size(hq), max_size);
        }
        ASSERT_EQ(seq, next[p]) << "producer " << p;
        next[p]++;
        got++;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(queue_pop(hq), nullptr);
    EXPECT_EQ(queue_size(hq), 0);
    queue_close(hq);
}

TEST(QueueConcurrency, UnboundedManyProducersOneConsumer) {
    run_producers_consumer(0, 0, 5);
}

TEST(QueueConcurrency, BoundedProducersWaitForTheConsumer) {
    run_producers_consumer(8, 5, 5);
}

TEST(QueueConcurrency, BoundedProducersWaitWithoutLimit) {
    run_producers_consumer(4, -1, -1);
}

// Producers that start together on one free slot: exactly one gets it, and the queue
// never holds more than its bound.
TEST(QueueConcurrency, ProducersNeverPassTheBound) {
    constexpr int kProducers = 8;
    for (int32_t bound : {1, 3}) {
        for (int round = 0; round < 50; round++) {
            const queue_cfg cfg{nullptr, bound, 0, nullptr};
            queue* hq = queue_new(&cfg);
            ASSERT_NE(hq, nullptr);
            std::atomic<int> ready{0};
            std::atomic<int> queued{0};
            std::atomic<int32_t> most{0};
            std::vector<std::thread> producers;
            for (int p = 0; p < kProducers; p++) {
                producers.emplace_back([&, p] {
                    ready.fetch_add(1);
                    while (ready.load() < kProducers)
                        std::this_thread::yield();
                    if (queue_push(hq, tok(static_cast<uintptr_t>(p), 0)) == 0)
                        queued.fetch_add(1);
                    int32_t seen = queue_size(hq);
                    int32_t prev = most.load();
                    while (seen > prev && !most.compare_exchange_weak(prev, seen)) {
                    }
                });
            }
            for (auto& t : producers)
                t.join();
            ASSERT_EQ(queued.load(), bound) << "round " << round;
            ASSERT_EQ(queue_size(hq), bound);
            ASSERT_LE(most.load(), bound);
            EXPECT_TRUE(queue_isfull(hq));
            queue_close(hq);
        }
    }
}

TEST(QueueConcurrency, PopWaitReturnsWhatAnotherThreadPushes) {
    queue* hq = queue_new(nullptr);
    ASSERT_NE(hq, nullptr);
    for (int round = 0; round < 50; round++) {
        std::thread t([hq, round] {
            std::this_thread::yield();
            queue_push(hq, tok(1, static_cast<uintptr_t>(round)));
        });
        EXPECT_EQ(queue_pop_wait(hq, 60000), tok(1, static_cast<uintptr_t>(round)));
        t.join();
    }
    queue_close(hq);
}

TEST(QueueConcurrency, FullPushWaitEndsWhenTheConsumerPops) {
    const queue_cfg cfg{nullptr, 1, 0, nullptr};
    queue* hq = queue_new(&cfg);
    ASSERT_NE(hq, nullptr);
    for (uintptr_t round = 0; round < 50; round++) {
        ASSERT_EQ(queue_push(hq, tok(1, round)), 0);
        std::atomic<int> result{1};
        std::thread t([hq, round, &result] { result = queue_push_wait(hq, tok(2, round), 60000); });
        EXPECT_EQ(queue_pop_wait(hq, 60000), tok(1, round));
        t.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(queue_pop(hq), tok(2, round));
    }
    queue_close(hq);
}

}  // namespace
