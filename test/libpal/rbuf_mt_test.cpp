// Ring buffer under several threads: writers that never block against one reader,
// with and without drops; every block arrives whole, each writer's blocks in order,
// and the statistics add up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "libpal/memory/rbuf.h"

namespace {

// A block: writer id, sequence number, then filler bytes derived from both.
struct head {
    uint32_t writer;
    // Counts from 0 separately for each writer, so the reader can check order per writer.
    uint32_t seq;
};

// The length is 8 + (seq * 7 + writer) % 40, so 8 to 47 bytes: writer 1 with seq 5 gives 8 + 36 =
// 44. That stays within the 64-byte buffers and the 60-byte payload limit of the rings used here.
size_t make_block(unsigned char* out, uint32_t writer, uint32_t seq) {
    const head h{writer, seq};
    memcpy(out, &h, sizeof h);
    const size_t n = sizeof h + (seq * 7 + writer) % 40;
    for (size_t i = sizeof h; i < n; i++)
        out[i] = static_cast<unsigned char>(writer * 31 + seq + i);
    return n;
}

// Checks one payload; returns its head.
head check_block(const unsigned char* p, size_t n) {
    head h;
    // Copied rather than cast, because in a batch the payload follows a two-byte prefix and need
    // not be aligned.
    memcpy(&h, p, sizeof h);
    unsigned char want[64];
    // Rebuilds the block from its own head and compares length and bytes, so a block mixed from
    // two writes shows up. EXPECT is needed because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_EQ(make_block(want, h.writer, h.seq), n);
    EXPECT_EQ(memcmp(want, p, n), 0);
    return h;
}

void run(uint32_t ring_size, int writers, uint32_t per_writer, bool wait_for_space) {
    // A payload limit of 60 plus the two-byte prefix makes slots of 62 bytes, which is why callers
    // give sizes as multiples of 62.
    rbuf* r = rbuf_init(ring_size, 60);
    ASSERT_NE(r, nullptr);
    std::atomic<int> running{writers};
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++) {
        ts.emplace_back([=, &running] {
            unsigned char b[64];
            for (uint32_t i = 0; i < per_writer; i++) {
                const size_t n = make_block(b, static_cast<uint32_t>(w), i);
                // Either retry until there is room, or use the plain write, which drops the oldest
                // block instead of refusing.
                if (wait_for_space) {
                    while (rbuf_write_wait(r, b, n, 5) != 0) {
                    }
                } else {
                    ASSERT_EQ(rbuf_write(r, b, n), 0);
                }
            }
            // Comes after the last write, so a count of 0 tells the reader that no further block
            // will appear.
            running--;
        });
    }
    // Starting at -1 lets sequence number 0 pass the strict comparison, which then rejects
    // repeated and reordered blocks.
    std::vector<int64_t> last(writers, -1);
    auto accept = [&last](const void* p, size_t len) {
        const head h = check_block(static_cast<const unsigned char*>(p), len);
        EXPECT_GT(static_cast<int64_t>(h.seq), last[h.writer]);  // drops leave gaps only
        last[h.writer] = h.seq;
    };
    std::vector<unsigned char> buf(8 * 62);
    for (int round = 0;; round++) {
        // Must be loaded before the read. Loaded afterwards, it could turn true for a writer that
        // added its last block just after an empty read, and the loop would leave that block
        // behind.
        const bool done = running.load() == 0;
        // Alternate between batches (walked by their prefixes) and single blocks.
        const int mode = round % 2 ? RBUF_READ_BATCH : RBUF_READ_ONE;
        const int n = rbuf_read_imp(r, buf.data(), buf.size(), mode, 2);
        ASSERT_GE(n, 0);
        if (mode == RBUF_READ_BATCH) {
            rbuf_cursor cur;
            rbuf_cursor_init(&cur, r, buf.data(), static_cast<size_t>(n));
            uint32_t len = 0;
            while (const void* p = rbuf_block_next(&cur, &len))
                accept(p, len);
        } else if (n > 0) {
            accept(buf.data(), static_cast<size_t>(n));
        }
        if (done && n == 0 && rbuf_is_empty(r))
            break;
    }
    for (auto& t : ts)
        t.join();
    rbuf_stat st;
    rbuf_get_stat(r, &st);
    EXPECT_EQ(st.write_count, static_cast<uint64_t>(writers) * per_writer);
    // Holds because the ring is empty by now: what was written has been either read or dropped.
    // Dropped blocks still count as written in the check above.
    EXPECT_EQ(st.write_byte, st.read_byte + st.drop_byte);
    EXPECT_EQ(rbuf_get_data_size(r), 0);
    rbuf_exit(r);
}

TEST(RbufConcurrency, WritersNeverBlockAndDropsAreCounted) {
    run(10 * 62, 4, 20000, false);
}

TEST(RbufConcurrency, WritersWaitingForSpace) {
    // run does not demand zero drops in this mode; the test with one writer does.
    run(16 * 62, 4, 5000, true);
}

TEST(RbufConcurrency, OneWriterWaitingForSpaceLosesNothing) {
    rbuf* r = rbuf_init(6 * 62, 60);
    ASSERT_NE(r, nullptr);
    constexpr uint32_t kBlocks = 20000;
    std::thread w([r] {
        unsigned char b[64];
        for (uint32_t i = 0; i < kBlocks; i++) {
            const size_t n = make_block(b, 0, i);
            while (rbuf_write_wait(r, b, n, 5) != 0) {
            }
        }
    });
    unsigned char b[64];
    // The header does not advance i, because a read that times out returns 0 and must not use up a
    // sequence number.
    for (uint32_t i = 0; i < kBlocks;) {
        const int n = rbuf_read_wait(r, b, sizeof b, 5);
        if (n == 0)
            continue;
        // Equality, not just a rising number as in run, so one lost block fails the test.
        ASSERT_EQ(check_block(b, static_cast<size_t>(n)).seq, i);
        i++;
    }
    w.join();
    EXPECT_EQ(rbuf_get_drop_count(r), 0u);
    rbuf_exit(r);
}

}  // namespace
