// Blocking queue on one thread: order across the hand-over, bounds, deletion,
// clearing with the free callback, both node kinds, a random model check against
// std::deque and injected allocation failures.
#include "libpal/basic/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Makes a stand-alone pointer value out of a number; the tests compare it and never read through
// it. Numbers start at 1 because 0 would become the null pointer, which queue_pop returns for an
// empty queue and queue_push refuses with a fatal assertion.
void* tok(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}

// Elements passed to the free callback, in call order. They are globals because they outlive the
// fixture object, so SetUp has to reset them before each test.
std::vector<uintptr_t> g_freed;
void* g_user_seen = nullptr;
void record_free(void* user, void* element) {
    g_user_seen = user;
    g_freed.push_back(reinterpret_cast<uintptr_t>(element));
}

struct QueueTest : ::testing::Test {
    queue* hq = nullptr;
    int user_tag = 0;
    // A max_size of 0 means no bound. own_nodes makes the queue link the elements themselves
    // instead of allocating a node for each. A failed assertion here returns from make alone,
    // leaving hq null for TearDown to skip.
    void make(int32_t max_size, bool own_nodes = false) {
        const queue_cfg cfg{&user_tag, max_size, static_cast<uint8_t>(own_nodes), record_free};
        hq = queue_new(&cfg);
        ASSERT_NE(hq, nullptr);
    }
    void SetUp() override {
        g_freed.clear();
        g_user_seen = nullptr;
    }
    void TearDown() override {
        if (hq != nullptr)
            queue_close(hq);
    }
};

TEST_F(QueueTest, PushOrderSurvivesTheHandOver) {
    make(0);
    EXPECT_EQ(queue_pop(hq), nullptr);
    EXPECT_TRUE(queue_empty(hq));
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(queue_push(hq, tok(i)), 0);
    EXPECT_EQ(queue_pop(hq), tok(1));  // 2 and 3 now sit in the consumer's list
    for (uintptr_t i = 4; i <= 5; i++)
        ASSERT_EQ(queue_push(hq, tok(i)), 0);
    // The size covers both lists: 2 and 3 on the consumer's side, 4 and 5 still on the input side.
    EXPECT_EQ(queue_size(hq), 4);
    for (uintptr_t i = 2; i <= 5; i++)
        EXPECT_EQ(queue_pop(hq), tok(i));
    // Popping 2 to 5 needed a second hand-over once the consumer's list ran out, and the order
    // held across it.
    EXPECT_EQ(queue_pop(hq), nullptr);
    EXPECT_FALSE(queue_isfull(hq));  // unbounded is never full
}

TEST_F(QueueTest, FullBoundedQueueTimesOut) {
    make(2);
    ASSERT_EQ(queue_push(hq, tok(1)), 0);
    ASSERT_EQ(queue_push(hq, tok(2)), 0);
    EXPECT_TRUE(queue_isfull(hq));
    // -2 means full. A failed node allocation gives -1 instead, as AllocationFailures shows.
    EXPECT_EQ(queue_push(hq, tok(3)), -2);
    const auto t0 = steady_clock::now();
    EXPECT_EQ(queue_push_wait(hq, tok(3), 50), -2);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(50));
    EXPECT_EQ(queue_size(hq), 2);
    EXPECT_EQ(queue_pop(hq), tok(1));
    // Popping 1 made room, so this push succeeds and the queue holds 2 and 3.
    EXPECT_EQ(queue_push_wait(hq, tok(3), 50), 0);
    // The pops signalled not_full with nobody waiting; that stale signal must not
    // end the next full wait early.
    EXPECT_EQ(queue_pop(hq), tok(2));
    // After 2 left, 3 and 4 fill the bound again, so the following wait has to run its full 30 ms.
    EXPECT_EQ(queue_push(hq, tok(4)), 0);
    const auto t1 = steady_clock::now();
    EXPECT_EQ(queue_push_wait(hq, tok(5), 30), -2);
    EXPECT_GE(steady_clock::now() - t1, milliseconds(30));
}

TEST_F(QueueTest, EmptyPopWaitRunsItsTimeOutDespiteAStaleSignal) {
    make(0);
    queue_push(hq, tok(1));
    queue_push(hq, tok(2));
    EXPECT_EQ(queue_pop(hq), tok(1));  // count was non-zero: no wait, signal left set
    EXPECT_EQ(queue_pop(hq), tok(2));
    const auto t0 = steady_clock::now();
    EXPECT_EQ(queue_pop_wait(hq, 60), nullptr);
    const auto spent = steady_clock::now() - t0;
    EXPECT_GE(spent, milliseconds(60));
    // The upper limit is very loose, so that a busy machine does not fail the test.
    EXPECT_LT(spent, milliseconds(10000));
}

TEST_F(QueueTest, DeleteSearchesInputListThenConsumerList) {
    make(0);
    for (uintptr_t i = 1; i <= 3; i++)
        queue_push(hq, tok(i));
    EXPECT_EQ(queue_pop(hq), tok(1));  // 2, 3 in the consumer's list
    queue_push(hq, tok(4));
    queue_push(hq, tok(5));
    // A miss returns -1 and leaves the count at 4: 2 and 3 on one list, 4 and 5 on the other.
    EXPECT_EQ(queue_del(hq, tok(9)), -1);
    EXPECT_EQ(queue_size(hq), 4);
    EXPECT_EQ(queue_del(hq, tok(5)), 0);  // the newest: the tail moves back
    EXPECT_EQ(queue_del(hq, tok(2)), 0);  // in the consumer's list
    // The callback runs at each successful deletion, in that order. Element 1 is absent because a
    // popped element goes to the caller and is not freed by the queue.
    EXPECT_EQ(g_freed, (std::vector<uintptr_t>{5, 2}));
    EXPECT_EQ(g_user_seen, &user_tag);
    EXPECT_EQ(queue_size(hq), 2);
    // Checks the tail after its node was deleted: 6 must be linked behind 4. With a tail still at
    // the deleted node, 6 would be missing from the pops below.
    queue_push(hq, tok(6));
    EXPECT_EQ(queue_pop(hq), tok(3));
    EXPECT_EQ(queue_pop(hq), tok(4));
    EXPECT_EQ(queue_pop(hq), tok(6));
    EXPECT_EQ(queue_pop(hq), nullptr);

    queue_push(hq, tok(7));  // the only node of the input list
    // Deleting the sole node must reset both ends of the input list, otherwise the push of 8 would
    // attach to a node that is gone.
    EXPECT_EQ(queue_del(hq, tok(7)), 0);
    queue_push(hq, tok(8));
    EXPECT_EQ(queue_pop(hq), tok(8));
}

TEST_F(QueueTest, ClearFreesInputListFirstThenConsumerList) {
    make(3);
    for (uintptr_t i = 1; i <= 3; i++)
        queue_push(hq, tok(i));
    EXPECT_EQ(queue_pop(hq), tok(1));       // 2, 3 taken over
    EXPECT_EQ(queue_push(hq, tok(4)), 0);   // input list: 4
    // The bound counts both lists: 2 and 3 taken over plus 4 on the input list make 3.
    EXPECT_EQ(queue_push(hq, tok(5)), -2);  // bound 3 reached
    EXPECT_EQ(queue_clear(hq), 0);
    EXPECT_EQ(g_freed, (std::vector<uintptr_t>{4, 2, 3}));
    EXPECT_EQ(queue_size(hq), 0);
    EXPECT_EQ(queue_pop(hq), nullptr);
    // Clearing must also reset the count, or the bound of 3 would still refuse this push.
    EXPECT_EQ(queue_push(hq, tok(6)), 0);
    EXPECT_EQ(queue_pop(hq), tok(6));
}

// The link comes first, so the address of the element is also the address of its node. Such an
// element must stay alive for as long as it is queued.
struct own_node {
    void* link;  // overwritten by the queue
    int value;
};

TEST_F(QueueTest, ElementsThatAreTheirOwnNodes) {
    make(0, true);
    own_node a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3};
    // Set up after make, so that it counts the allocations of the pushes and pops and not those of
    // queue_new.
    alloc_fail probe(0);
    queue_push(hq, &a);
    queue_push(hq, &b);
    EXPECT_EQ(queue_pop(hq), &a);
    queue_push(hq, &c);
    EXPECT_EQ(probe.calls(), 0);  // no node allocations
    EXPECT_EQ(queue_pop(hq), &b);
    EXPECT_EQ(queue_pop(hq), &c);
    // A popped element may be queued again; its old link value does not matter, since the push
    // overwrites it.
    queue_push(hq, &a);
    queue_push(hq, &b);
    // The nodes are locals of this test, so they must be out of the queue before TearDown closes
    // it.
    queue_clear(hq);
    EXPECT_TRUE(g_freed.empty());  // forgotten, not freed
    EXPECT_EQ(queue_size(hq), 0);
}

TEST_F(QueueTest, RandomOperationsMatchDeque) {
    make(0);
    // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(99);
    std::deque<uintptr_t> model;
    uintptr_t next = 1;
    for (int step = 0; step < 20000; step++) {
        // Out of ten draws 0 to 4 push, 5 to 8 pop and 9 deletes. Pushes and removals balance,
        // which brings the queue back to empty often and exercises the hand-over.
        const int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            ASSERT_EQ(queue_push(hq, tok(next)), 0);
            model.push_back(next++);
        } else if (op < 9) {
            void* p = queue_pop(hq);
            if (model.empty()) {
                ASSERT_EQ(p, nullptr);
            } else {
                ASSERT_EQ(p, tok(model.front()));
                model.pop_front();
            }
        } else if (!model.empty()) {
            // Values are never reused, so the number names exactly one element, which may sit in
            // either list.
            const size_t i = rng() % model.size();
            ASSERT_EQ(queue_del(hq, tok(model[i])), 0);
            model.erase(model.begin() + static_cast<long>(i));
        }
        ASSERT_EQ(queue_size(hq), static_cast<int32_t>(model.size()));
    }
    // Random deletions have filled this list too; emptying it makes the count below that of
    // queue_clear alone.
    g_freed.clear();
    queue_clear(hq);
    EXPECT_EQ(g_freed.size(), model.size());
}

TEST(Queue, NullConfigIsUnboundedWithOwnNodes) {
    queue* hq = queue_new(nullptr);
    ASSERT_NE(hq, nullptr);
    for (uintptr_t i = 1; i <= 100; i++)
        ASSERT_EQ(queue_push(hq, tok(i)), 0);
    EXPECT_FALSE(queue_isfull(hq));
    queue_close(hq);  // nodes freed (ASan), elements left alone
}

TEST(Queue, AllocationFailures) {
    // One record, one mutex and two events of two blocks add up to six allocations, and a failure
    // at any of them must make queue_new return null.
    for (int nth = 1; nth <= 6; nth++) {  // record, mutex, event 1 (2 blocks), event 2
        alloc_fail fail(nth);
        EXPECT_EQ(queue_new(nullptr), nullptr) << nth;
    }
    queue* hq = queue_new(nullptr);
    ASSERT_NE(hq, nullptr);
    {
        // The queue already exists, so the first allocation to fail is the node of this push. The
        // failed push must leave neither a count nor an element behind.
        alloc_fail fail(1);
        EXPECT_EQ(queue_push(hq, tok(1)), -1);
    }
    EXPECT_EQ(queue_size(hq), 0);
    EXPECT_EQ(queue_pop(hq), nullptr);
    queue_close(hq);
}

void push_null() {
    queue_push(queue_new(nullptr), nullptr);
}

void del_own_node() {
    // Zeroed fields give an unbounded queue without a callback; the node flag alone makes
    // queue_del refuse.
    queue_cfg cfg{};
    cfg.not_alloc_node = 1;
    queue_del(queue_new(&cfg), tok(1));
}

// The expected texts are regular expressions, hence the escaped brackets. A null queue is fatal
// here, unlike a null ring buffer, whose functions log and return a failure value.
TEST(QueueDeath, FatalAssertions) {
    EXPECT_FATAL_ASSERT(queue_push(nullptr, tok(1)), "expr\\[hq!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(queue_pop(nullptr), "expr\\[hq!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(queue_size(nullptr), "expr\\[hq!=NULL\\]");
    EXPECT_FATAL_ASSERT(queue_close(nullptr), "expr\\[hq!=NULL\\]");
    EXPECT_FATAL_ASSERT(push_null(), "expr\\[node!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(del_own_node(), "expr\\[ctx->not_alloc_node == FALSE\\]: assert failed");
}

}  // namespace
