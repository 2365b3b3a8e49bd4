// Block pool and block queue on one thread: sizing and refusals, handing out and
// clearing, in-place and copied commits, the short last block, releases, the waits,
// and injected allocation failures.
#include "libpal/memory/mbuf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/mbuf2.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Drives the block pool (mbuf2) and the block queue (mbuf) through their C calls, checking return
// values, captured log text and the fields of the records. A pool hands out blocks by a rising
// index until mbuf2_clear rewinds it. A queue block is filled, committed with its length, read,
// then released, and its storage comes round again only after mbuf_clear. The helpers alloc_fail
// and log_capture act while they are in scope, so the inner braces limit what they see.
TEST(Mbuf2, HandsOutWholeBlocksOnly) {
    alloc_fail probe(0);
    mbuf2* pool = mbuf2_init(1000, 512);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(probe.calls(), 2);  // record with descriptors, data area
    EXPECT_EQ(pool->max_idx, 1u);
    mbuf2_block* b = mbuf2_get_block(pool);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, pool->data);
    EXPECT_EQ(b->len | b->idx, 0u);
    EXPECT_EQ(b->owner, nullptr);
    EXPECT_EQ(pool->blocks[1].data, nullptr);  // the second descriptor exists, unused
    memset(b->data, 1, 512);
    memset(pool->data + 512, 2, 512);  // the rounded area holds 1024 bytes (ASan checks)
    b->len = 7;
    {
        log_capture cap;
        // The one whole block (1000 / 512 = 1) is already out, so the index equals max_idx and the
        // call refuses instead of returning the spare descriptor.
        EXPECT_EQ(mbuf2_get_block(pool), nullptr);
        EXPECT_TRUE(cap.contains("expr[ctx->alloc_idx<ctx->max_idx]: assert failed\n"));
    }
    mbuf2_clear(pool);
    mbuf2_block* again = mbuf2_get_block(pool);
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->data, pool->data);
    EXPECT_EQ(again->len, 7u);  // the caller's words survive a clear
    EXPECT_EQ(mbuf2_exit(pool), 0);
}

TEST(Mbuf2, BlocksInIndexOrder) {
    mbuf2* pool = mbuf2_init(4096, 1024);
    // The second round must give the same offsets 0, 1024, 2048 and 3072, which shows that a clear
    // rewinds to the first block.
    for (int round = 0; round < 2; round++) {
        for (uint32_t i = 0; i < 4; i++) {
            mbuf2_block* b = mbuf2_get_block(pool);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->data, pool->data + i * 1024);
        }
        mbuf2_clear(pool);
    }
    mbuf2_exit(pool);
}

TEST(MbufBoth, RefusedSizes) {
    struct row {
        uint32_t all, bs;
        const char* text;
    };
    // A total of 2 is the largest one the first check refuses. Each row goes to both constructors,
    // so its message must appear twice.
    for (const row& r : {row{2, 512, "expr[all_size>2]: assert failed\n"},
                         row{1000, 0, "expr[block_size>0]: assert failed\n"}}) {
        log_capture cap;
        EXPECT_EQ(mbuf2_init(r.all, r.bs), nullptr);
        EXPECT_EQ(mbuf_init(r.all, r.bs), nullptr);
        EXPECT_EQ(cap.count(r.text), 2);
    }
    log_capture cap;
    // 1000 / 4096 is 0 whole blocks. The queue treats that as an error, while the pool below
    // accepts it and then has nothing to hand out.
    EXPECT_EQ(mbuf_init(1000, 4096), nullptr);
    EXPECT_EQ(cap.count("max_queue_size=0 <=0 error\n"), 1);
    EXPECT_EQ(cap.lines()[0].flags, LOG2_ERR);
    mbuf2* pool = mbuf2_init(1000, 4096);  // the pool allows a batch of no whole block
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(mbuf2_get_block(pool), nullptr);
    mbuf2_exit(pool);
}

TEST(MbufBoth, AllocationFailuresLeaveNothing) {
    for (int nth = 1; nth <= 2; nth++) {
        // Failing allocation nth means the nth - 1 before it succeeded, so each pass leaves a
        // different amount to undo.
        alloc_fail fail(nth);
        EXPECT_EQ(mbuf2_init(4096, 512), nullptr) << nth;
    }
    // record, data area, mutex, two events of two blocks each
    for (int nth = 1; nth <= 7; nth++) {
        alloc_fail fail(nth);
        EXPECT_EQ(mbuf_init(4096, 512), nullptr) << nth;
    }
}

struct MbufTest : ::testing::Test {
    mbuf* h = nullptr;
    void SetUp() override {
        h = mbuf_init(4096, 1024);  // four blocks
        ASSERT_NE(h, nullptr);
    }
    // Runs even when SetUp fails; mbuf_exit then gets a null handle, which it refuses with -1.
    void TearDown() override {
        mbuf_exit(h);
    }
};

TEST_F(MbufTest, BlocksComeBackInOrderWithTheShortLast) {
    const std::string a(1024, 'a'), b(1024, 'b'), c(100, 'c');
    EXPECT_EQ(mbuf_write(h, a.data(), a.size()), 0);
    // Getting the block does not commit it. The reader sees it once mbuf_alloc_unref records its
    // length, so the copy has to come before that call.
    unsigned char* w = mbuf_get_write_block(h);  // filled in place
    ASSERT_EQ(w, h->data + 1024);
    memcpy(w, b.data(), b.size());
    mbuf_alloc_unref(h, b.size());
    EXPECT_EQ(mbuf_write_wait(h, c.data(), c.size(), 0), 0);
    EXPECT_EQ(h->in_use.load(), 3u);

    for (const std::string* want : {&a, &b, &c}) {
        size_t n = 0;
        // Reading does not move the queue on: the peek returns the same block until mbuf_unref
        // releases it, so each read needs its own release.
        unsigned char* r = mbuf_read_next(h, &n, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(r), n), *want);
        EXPECT_EQ(mbuf_peek(h, &n), r);  // still in use until released
        EXPECT_EQ(mbuf_unref(h), 0);
    }
    size_t n = 0;
    EXPECT_EQ(mbuf_read_next(h, &n, 0), nullptr);
    EXPECT_EQ(mbuf_wait_data(h, 0), 1);
}

TEST_F(MbufTest, NoBlockIsReusedBeforeClear) {
    const std::string x(1024, 'x');
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(mbuf_write(h, x.data(), x.size()), 0);
    EXPECT_EQ(mbuf_get_write_block(h), nullptr);
    char buf[1024];
    // The copying read also releases the block, so no mbuf_unref follows it.
    EXPECT_EQ(mbuf_read_wait(h, buf, sizeof buf, 0), 1024);
    EXPECT_EQ(mbuf_read_wait(h, buf, sizeof buf, 0), 1024);
    EXPECT_EQ(mbuf_get_write_block(h), nullptr);  // released, but not reused
    EXPECT_EQ(mbuf_write(h, x.data(), x.size()), -1);
    EXPECT_EQ(mbuf_write_wait(h, x.data(), x.size(), 10), -1);
    // Two of the four blocks are still unread here. The clear discards them as well, so a caller
    // must have finished with the queue's data first.
    mbuf_clear(h);
    EXPECT_EQ(h->in_use.load(), 0u);
    // This block is not committed, so the write below fills the same first block and the read
    // finds its single byte.
    EXPECT_EQ(mbuf_get_write_block(h), h->data);
    EXPECT_EQ(mbuf_write(h, "y", 1), 0);
    EXPECT_EQ(mbuf_read_wait(h, buf, sizeof buf, 0), 1);
}

TEST_F(MbufTest, FullQueueWriteWaitTimesOut) {
    const std::string x(1024, 'x');
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(mbuf_write(h, x.data(), x.size()), 0);
    const auto t0 = steady_clock::now();
    EXPECT_EQ(mbuf_write_wait(h, x.data(), x.size(), 40), -1);
    // Only the lower bound is checked, since a busy machine may wake the thread later.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(40));
}

TEST_F(MbufTest, WaitDataTellsWhetherEverythingWasReleased) {
    EXPECT_EQ(mbuf_wait_data(h, 0), 1);  // empty
    mbuf_write(h, "a", 1);
    EXPECT_EQ(mbuf_wait_data(h, 0), 0);
    const auto t0 = steady_clock::now();
    // A result of 0 means a block is still outstanding when the time runs out; 1 means everything
    // committed has been released.
    EXPECT_EQ(mbuf_wait_data(h, 30), 0);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(30));
    size_t n;
    ASSERT_NE(mbuf_read_next(h, &n, 0), nullptr);
    EXPECT_EQ(mbuf_wait_data(h, 0), 0);  // read but not released
    mbuf_unref(h);
    EXPECT_EQ(mbuf_wait_data(h, 0), 1);
}

TEST_F(MbufTest, ReadWaitChecksAndTimesOut) {
    char buf[1024];
    log_capture cap;
    // The buffer must hold a full block whatever length is queued: 1023 is refused against 1024
    // although the queue is empty.
    EXPECT_EQ(mbuf_read_wait(h, buf, 1023, 0), -1);
    EXPECT_EQ(cap.count("expr[len>=ctx->block_size]: assert failed\n"), 1);
    EXPECT_EQ(mbuf_read_wait(h, nullptr, 1024, 0), -1);
    EXPECT_EQ(cap.count("expr[buf!=NULL]: assert failed\n"), 1);
    EXPECT_EQ(mbuf_read_wait(nullptr, buf, 1024, 0), -1);
    EXPECT_EQ(mbuf_exit(nullptr), -1);
    EXPECT_EQ(cap.count("expr[h!=NULL]: assert failed\n"), 2);
    const auto t0 = steady_clock::now();
    // A timeout gives 0, which sets it apart from the -1 of a refused argument.
    EXPECT_EQ(mbuf_read_wait(h, buf, sizeof buf, 50), 0);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(50));
}

TEST_F(MbufTest, RefusedCommitsAndReleases) {
    log_capture cap;
    mbuf_alloc_unref(h, 0);
    mbuf_alloc_unref(h, 1025);
    EXPECT_EQ(mbuf_write(h, "x", 0), -1);
    // Two commits, of 0 and 1025 bytes, and one empty write make three. For the commits the log is
    // the evidence of refusal.
    EXPECT_EQ(cap.count("expr[size>0 && size<=ctx->block_size]: assert failed\n"), 3);
    EXPECT_EQ(mbuf_write(h, nullptr, 5), -1);
    EXPECT_EQ(cap.count("expr[block!=NULL]: assert failed\n"), 1);
    EXPECT_EQ(h->write_idx.load(), 0);
    EXPECT_EQ(h->read_idx.load(), 0);
    EXPECT_EQ(mbuf_unref(h), -1);  // nothing committed
    EXPECT_EQ(cap.count("expr[ctx->read_idx<ctx->write_idx]: assert failed\n"), 1);
    // A commit needs no earlier mbuf_get_write_block. Four of them bring write_idx to the limit of
    // 4, and the refused fifth must change neither write_idx nor in_use.
    for (int i = 0; i < 4; i++)
        mbuf_alloc_unref(h, 1024);
    mbuf_alloc_unref(h, 1024);  // a fifth commit has no block
    EXPECT_EQ(cap.count("expr[ctx->write_idx<ctx->max_queue_size]: assert failed\n"), 1);
    EXPECT_EQ(h->write_idx.load(), 4);
    EXPECT_EQ(h->in_use.load(), 4u);
}

}  // namespace
