// Ring buffer of blocks on one thread: sizing, drop-oldest with its statistics, every
// read mode and its room rule, batches and their cursor, waits that time out, a
// random model check against std::deque, and injected allocation failures.
#include "libpal/memory/rbuf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The first character is i % 10 as a digit, the rest are the letter for i % 26, so block(12, 4) is
// "2mmm". From two characters on, the pattern repeats after 130 values of i. The size must be at
// least 1, since the first character is always written.
std::string block(int i, size_t size) {
    std::string s(size, static_cast<char>('a' + i % 26));
    s[0] = static_cast<char>('0' + i % 10);
    return s;
}

// The payloads of a batch, walked with a cursor of the ring's prefix width.
std::vector<std::string> split(const rbuf* h, const void* batch, size_t len) {
    std::vector<std::string> out;
    rbuf_cursor cur;
    rbuf_cursor_init(&cur, h, batch, len);
    uint32_t n = 0;
    // Each payload is copied into a string, so the result does not depend on the batch buffer
    // afterwards.
    while (const void* p = rbuf_block_next(&cur, &n))
        out.emplace_back(static_cast<const char*>(p), n);
    return out;
}

TEST(Rbuf, SizingTable) {
    struct row {
        uint32_t all, bs;
        uint32_t block_size, slots, prefix;
    };
    // A slot is the payload limit plus its prefix, and the slot count is the area divided by that,
    // rounded down: 100 + 2 = 102 and 1000 / 102 = 9. The prefix takes two bytes up to a limit of
    // 0xFFFF and four from 0x10000 on, which the third and fourth rows check on both sides.
    for (const row& r : {row{1000, 100, 102, 9, 2}, row{1 << 20, 70000, 70004, 14, 4},
                         row{1 << 20, 0xFFFF, 0x10001, 15, 2},
                         row{1 << 20, 0x10000, 0x10004, 15, 4}, row{10, 3, 5, 2, 2}}) {
        rbuf* h = rbuf_init(r.all, r.bs);
        ASSERT_NE(h, nullptr) << r.all << " " << r.bs;
        EXPECT_EQ(h->BlockSize, r.block_size);
        EXPECT_EQ(h->MaxQueueSize, r.slots);
        EXPECT_EQ(h->bs_byte, r.prefix);
        EXPECT_EQ(h->wide, r.prefix == 4);
        EXPECT_EQ(h->all_size, r.all);
        EXPECT_EQ(rbuf_exit(h), 0);
    }
}

TEST(Rbuf, RefusedSizesLogWithTheRingTag) {
    struct row {
        uint32_t all, bs;
        const char* text;
    };
    // The third row has room for one slot, 200 / 102, and two are the minimum. In the last row the
    // limit plus a four-byte prefix would wrap to 3 in 32 bits and seem to give 33 slots; the
    // expected 0 requires a sum that does not wrap.
    for (const row& r :
         {row{2, 100, "expr[all_size>2]: assert failed\n"},
          row{1000, 2, "expr[block_size>2 && block_size<=UINT16_MAX]: assert failed\n"},
          row{200, 100, "MaxQueueSize=1 <2 error\n"},
          row{100, 0xFFFFFFFF, "MaxQueueSize=0 <2 error\n"}}) {
        // A new capture per row, so that lines[0] is the first message of this row's call.
        log_capture cap;
        EXPECT_EQ(rbuf_init(r.all, r.bs), nullptr);
        const auto lines = cap.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text, r.text);
        EXPECT_EQ(lines[0].tag, "bsv");
        EXPECT_EQ(lines[0].flags, LOG2_ERR);
    }
}

struct RbufTest : ::testing::Test {
    rbuf* h = nullptr;
    void SetUp() override {
        h = rbuf_init(1000, 100);  // 9 slots of 102 bytes
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override {
        rbuf_exit(h);
    }
    // A failed assertion ends put, not the test that called it.
    void put(int i, size_t size) {
        const std::string s = block(i, size);
        ASSERT_EQ(rbuf_write(h, s.data(), s.size()), 0);
    }
};

TEST_F(RbufTest, FullRingDropsTheOldest) {
    uint64_t dropped_bytes = 0;
    for (int i = 0; i < 12; i++) {
        // Twelve blocks go into nine slots, so 0, 1 and 2 are pushed out: 10 + 11 + 12 = 33 bytes.
        // The lengths differ so that the byte count also tells which blocks went.
        put(i, 10 + i);
        if (i < 3)
            dropped_bytes += 10 + i;
    }
    EXPECT_EQ(rbuf_has_dropped(h), 1);
    EXPECT_EQ(rbuf_get_drop_count(h), 3u);
    rbuf_stat st;
    ASSERT_EQ(rbuf_get_stat(h, &st), 0);
    EXPECT_EQ(st.drop_count, 3u);
    EXPECT_EQ(st.drop_byte, dropped_bytes);
    EXPECT_EQ(st.write_count, 12u);

    char buf[2000];
    // This mode joins the payloads without prefixes: the nine blocks of 13 to 21 bytes give 153
    // bytes.
    const int n = rbuf_read_data(h, buf, sizeof buf);
    std::string want;
    for (int i = 3; i < 12; i++)
        want += block(i, 10 + i);
    ASSERT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(std::string(buf, n), want);
    EXPECT_EQ(rbuf_is_empty(h), 1);
    EXPECT_EQ(rbuf_get_data_size(h), 0);
}

TEST_F(RbufTest, BatchReadNeedsAWholeSlotOfRoomPerBlock) {
    for (int i = 0; i < 12; i++)
        put(i, 10);
    // A block takes 12 bytes here, but is copied only while a whole slot of 102 is free. Room goes
    // 150, 138, 126, 114, 102, which admits five blocks; the 90 left then stop the batch although
    // 12 would fit.
    char buf[150];
    ASSERT_EQ(rbuf_read_all(h, buf, sizeof buf), 60);  // five blocks with their prefixes
    const auto got = split(h, buf, 60);
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(got[i], block(i + 3, 10));
    // Four blocks of 10 remain; prefixes are not part of the data size.
    EXPECT_EQ(rbuf_get_data_size(h), 40);

    log_capture cap;
    EXPECT_EQ(rbuf_read_all(h, buf, 101), -1);
    EXPECT_EQ(cap.count("expr[len>=ctx->BlockSize]: assert failed\n"), 1);
}

TEST_F(RbufTest, OneBlockModeAndItsRoomRule) {
    put(1, 100);  // the largest payload
    put(2, 5);
    char buf[200];
    log_capture cap;
    // Single reads return no prefix, so the room needed is the slot less its two bytes: 99 + 2 is
    // below 102, while 100 is enough.
    EXPECT_EQ(rbuf_read(h, buf, 99), -1);  // one byte short of a whole payload
    EXPECT_EQ(cap.count("expr[len+ctx->bs_byte>=ctx->BlockSize]: assert failed\n"), 1);
    EXPECT_EQ(rbuf_read_data(h, buf, 99), -1);
    // The two refused reads took nothing out, so the first block is still next.
    EXPECT_EQ(rbuf_read(h, buf, 100), 100);  // stops after one block
    EXPECT_EQ(std::string(buf, 100), block(1, 100));
    EXPECT_EQ(rbuf_read_wait(h, buf, 100, 0), 5);
    EXPECT_EQ(rbuf_read(h, buf, 100), 0);  // nothing left
}

// A global, because the callback receives just the payload and its length and has no argument for
// a context.
std::vector<std::string> g_each;
void collect(const void* p, uint32_t n) {
    g_each.emplace_back(static_cast<const char*>(p), n);
}

TEST_F(RbufTest, EachModeCallsBackPerBlockAndCopiesNothing) {
    g_each.clear();
    EXPECT_EQ(rbuf_read_each(h, collect), 0);  // empty: does not wait
    for (int i = 0; i < 4; i++)
        put(i, 20 + i);
    EXPECT_EQ(rbuf_read_each(h, collect), 0);
    ASSERT_EQ(g_each.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(g_each[i], block(i, 20 + i));
    EXPECT_EQ(rbuf_is_empty(h), 1);
    rbuf_stat st;
    rbuf_get_stat(h, &st);
    // The statistic counts calls, not blocks: one on the empty ring and one that delivered four
    // blocks.
    EXPECT_EQ(st.read_count, 2u);  // both calls reached the ring
    EXPECT_EQ(st.read_byte, 20u + 21 + 22 + 23);
}

TEST_F(RbufTest, ReservedSlotIsFilledInPlace) {
    // Reserves a slot for 7 payload bytes and returns the place to fill. The bytes go in before
    // rbuf_alloc_unlock, which has to follow a successful reservation.
    auto* p = static_cast<char*>(rbuf_alloc_lock(h, 7));
    ASSERT_NE(p, nullptr);
    memcpy(p, "reserve", 7);
    rbuf_alloc_unlock(h);
    EXPECT_EQ(rbuf_get_data_size(h), 7);
    char buf[100];
    EXPECT_EQ(rbuf_read_wait(h, buf, 100, 1000), 7);
    EXPECT_EQ(std::string(buf, 7), "reserve");
    EXPECT_EQ(rbuf_get_data_size(h), 0);
}

TEST_F(RbufTest, WaitsTimeOut) {
    char buf[100];
    const auto t0 = steady_clock::now();
    EXPECT_EQ(rbuf_read_wait(h, buf, 100, 100), 0);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(100));

    // Eight of nine slots count as full for the waiting write. The plain write goes on to use the
    // ninth, as the drop tests show.
    for (int i = 0; i < 8; i++)
        put(i, 4);
    EXPECT_EQ(rbuf_is_full(h), 1);  // one free slot left counts as full
    const auto t1 = steady_clock::now();
    // A timed-out write returns -2 and drops nothing, in contrast to the plain write.
    EXPECT_EQ(rbuf_write_wait(h, "x", 1, 50), -2);
    EXPECT_GE(steady_clock::now() - t1, milliseconds(50));
    EXPECT_EQ(rbuf_get_drop_count(h), 0u);
    // Brings the ring down to seven blocks, below the full mark, so the next waiting write
    // succeeds.
    EXPECT_EQ(rbuf_read(h, buf, 100), 4);
    EXPECT_EQ(rbuf_write_wait(h, "x", 1, 50), 0);
}

TEST_F(RbufTest, ClearZeroesEverything) {
    // Eleven writes into nine slots drop two blocks, and the read below takes one, so all six
    // counters are non-zero before the clear.
    for (int i = 0; i < 11; i++)
        put(i, 30);
    char buf[100];
    rbuf_read(h, buf, 100);
    EXPECT_EQ(rbuf_clear(h), 0);
    rbuf_stat st;
    // Filled with ones first, so the zeros checked below must have been stored by rbuf_get_stat.
    memset(&st, 0xff, sizeof st);
    rbuf_get_stat(h, &st);
    // The combined value is 0 only if all six fields are 0.
    EXPECT_EQ(st.write_byte | st.read_byte | st.drop_byte | st.write_count | st.read_count |
                  st.drop_count,
              0u);
    EXPECT_EQ(rbuf_read(h, buf, 100), 0);
    EXPECT_EQ(rbuf_is_empty(h), 1);
    EXPECT_EQ(rbuf_has_dropped(h), 0);
    put(1, 3);
    EXPECT_EQ(rbuf_read(h, buf, 100), 3);
}

TEST_F(RbufTest, RefusedWrites) {
    log_capture cap;
    // Payload sizes run from 1 to 100 here. The sizes 0, 101 and the reservation of 101 each log
    // the same check, hence the count of 3. A refused reservation returns null and is not followed
    // by an unlock.
    EXPECT_EQ(rbuf_write(h, "x", 0), -1);
    EXPECT_EQ(rbuf_write(h, std::string(101, 'x').data(), 101), -1);
    EXPECT_EQ(rbuf_alloc_lock(h, 101), nullptr);
    EXPECT_EQ(cap.count("expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]: assert failed\n"), 3);
    EXPECT_EQ(rbuf_write(h, nullptr, 5), -1);
    EXPECT_EQ(cap.count("expr[block!=NULL]: assert failed\n"), 1);
    EXPECT_EQ(rbuf_read(h, nullptr, 100), -1);
    EXPECT_EQ(cap.count("expr[buf!=NULL]: assert failed\n"), 1);
    rbuf_stat st;
    rbuf_get_stat(h, &st);
    // Refused writes do not reach the statistics.
    EXPECT_EQ(st.write_count, 0u);
    for (const auto& l : cap.lines())
        if (l.text.rfind("expr[", 0) == 0) {
            EXPECT_EQ(l.tag, "bsv");
        }
}

TEST(Rbuf, NullRingIsAFailedCheckEverywhere) {
    log_capture cap;
    char buf[10];
    rbuf_stat st;
    EXPECT_EQ(rbuf_exit(nullptr), -1);
    EXPECT_EQ(rbuf_clear(nullptr), -1);
    EXPECT_EQ(rbuf_write(nullptr, "x", 1), -1);
    EXPECT_EQ(rbuf_read(nullptr, buf, 10), -1);
    EXPECT_EQ(rbuf_get_stat(nullptr, &st), -1);
    // The result is unsigned, so the failure value 0 looks the same as a ring without drops; the
    // log message tells them apart.
    EXPECT_EQ(rbuf_get_drop_count(nullptr), 0u);
    EXPECT_EQ(rbuf_alloc_lock(nullptr, 1), nullptr);
    // Seven calls, one message from each.
    EXPECT_EQ(cap.count("expr[h!=NULL]: assert failed\n"), 7);
}

TEST(Rbuf, WidePrefixesInBatches) {
    rbuf* h = rbuf_init(1 << 20, 70000);
    ASSERT_NE(h, nullptr);
    const std::string big(69999, 'q');
    ASSERT_EQ(rbuf_write(h, big.data(), big.size()), 0);
    ASSERT_EQ(rbuf_write(h, "tail", 4), 0);
    // Three slots of room for two blocks. The first uses 70003 bytes and leaves 140009, still more
    // than the whole slot of 70004 that the short second block requires.
    std::vector<char> buf(3 * 70004);
    const int n = rbuf_read_all(h, buf.data(), buf.size());
    ASSERT_EQ(n, 4 + 69999 + 4 + 4);
    uint32_t first;
    memcpy(&first, buf.data(), 4);
    EXPECT_EQ(first, 69999u);  // host order, 4 bytes
    EXPECT_EQ(split(h, buf.data(), static_cast<size_t>(n)),
              (std::vector<std::string>{big, "tail"}));
    rbuf_exit(h);
}

TEST(Rbuf, CursorStopsAtCutBlocks) {
    // Two-byte prefixes, as a zero prefix size gives: "ab", then a block cut short.
    const unsigned char batch[] = {2, 0, 'a', 'b', 5, 0, 'x', 'y'};
    // The fields are the batch, its length, the read position and the prefix size. On a
    // little-endian host the bytes 2, 0 read as length 2, so the first block ends at offset 4.
    rbuf_cursor cur{batch, sizeof batch, 0, 0};
    uint32_t n = 0;
    const void* p = rbuf_block_next(&cur, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(p), n), "ab");
    // The second prefix promises 5 bytes but 2 are left, so the cursor stops instead of returning
    // a partial block.
    EXPECT_EQ(rbuf_block_next(&cur, &n), nullptr);
    rbuf_cursor one{batch, 1, 0, 0};  // not even a whole prefix
    EXPECT_EQ(rbuf_block_next(&one, &n), nullptr);
}

TEST(Rbuf, RandomOperationsMatchDeque) {
    rbuf* h = rbuf_init(700, 60);  // 11 slots of 62 bytes
    ASSERT_NE(h, nullptr);
    std::deque<std::string> model;
    std::mt19937 rng(31);
    uint64_t drops = 0, writes = 0;
    for (int step = 0; step < 20000; step++) {
        // Three draws in five write, one reads a single block and one reads a batch, so the ring
        // both overflows and runs empty during the run.
        const int op = static_cast<int>(rng() % 5);
        if (op < 3) {
            const std::string s = block(step, rng() % 60 + 1);  // up to the largest
            ASSERT_EQ(rbuf_write(h, s.data(), s.size()), 0);
            writes++;
            // The model holds at most 11 blocks; a write beyond that first removes the oldest, as
            // the ring does.
            if (model.size() == h->MaxQueueSize) {
                model.pop_front();
                drops++;
            }
            model.push_back(s);
        } else if (op == 3) {
            char buf[64];
            const int n = rbuf_read(h, buf, sizeof buf);
            if (model.empty()) {
                ASSERT_EQ(n, 0);
            } else {
                ASSERT_EQ(std::string(buf, n), model.front());
                model.pop_front();
            }
        } else {
            // At least one whole slot, since a smaller buffer would be refused, and at most 461
            // bytes.
            const size_t len = 62 + rng() % 400;
            std::vector<char> buf(len);
            const int n = rbuf_read_all(h, buf.data(), len);
            size_t fit = 0, room = len;
            std::vector<std::string> want;
            // Repeats the ring's room rule: a block needs 62 free bytes but uses only its size
            // plus 2. With 130 bytes and blocks of 10, room falls by 12 a time and six blocks fit,
            // the last at 70.
            while (fit < model.size() && room >= 62) {
                want.push_back(model[fit++]);
                room -= 2 + want.back().size();
            }
            ASSERT_EQ(split(h, buf.data(), static_cast<size_t>(n)), want);
            model.erase(model.begin(), model.begin() + static_cast<long>(fit));
        }
        int64_t held = 0;
        for (const auto& s : model)
            held += static_cast<int64_t>(s.size());
        ASSERT_EQ(rbuf_get_data_size(h), held);
        ASSERT_EQ(rbuf_is_empty(h), model.empty() ? 1 : 0);
        // Full is reported from ten blocks on, one below the eleven slots.
        ASSERT_EQ(rbuf_is_full(h), model.size() + 1 >= h->MaxQueueSize ? 1 : 0);
    }
    rbuf_stat st;
    rbuf_get_stat(h, &st);
    EXPECT_EQ(st.drop_count, drops);
    EXPECT_EQ(st.write_count, writes);
    rbuf_exit(h);
}

TEST(Rbuf, AllocationFailuresLeaveNothing) {
    // record, data area, mutex, two events of two blocks each
    for (int nth = 1; nth <= 7; nth++) {
        // Fails the nth allocation in turn; each failure must make rbuf_init return null.
        alloc_fail fail(nth);
        EXPECT_EQ(rbuf_init(1000, 100), nullptr) << nth;
    }
    // With 0 it merely counts. The total of 7 proves that the loop above reaches each allocation;
    // if rbuf_init gains another, this check fails and the loop limit must grow too.
    alloc_fail probe(0);
    rbuf* h = rbuf_init(1000, 100);
    EXPECT_EQ(probe.calls(), 7);
    rbuf_exit(h);
}

}  // namespace
