// Damaged sectors the way devices fail, swept over the copy engine's options: a sector whose
// reads fail whole, or whose reads stop short before it and then fail (as Linux returns a
// read over a bad sector), once or for good, with and without conv=sync and conv=bad_read,
// at block sizes of the block-by-block loop and of the block ring, with and without a write
// that fails after the read fault. Every output byte must sit at its input offset, only
// filled bytes may differ, bad_bytes must count exactly those, and the exit status must
// follow from them. A read that the ring made ahead and then dropped leaves no trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bd_fault_drv.h"
#include "dd_test_util.h"
#include "test_support.h"

namespace {

// The bad sector lies in the second MiB, so even at bs=1M a block was written before it
// (a failure before anything was transferred is not retried).
constexpr int64_t SIZE = 2 * 1048576;
constexpr int64_t BAD_SECTOR = 2438;  // bytes 1248256..1248767
constexpr int64_t BAD_AT = BAD_SECTOR * 512;

// The bad_bytes figure of a summary (0 when it prints none).
int64_t bad_bytes(const std::string& err) {
    const size_t at = err.find("bad_bytes: ");
    return at == std::string::npos ? 0 : std::stoll(err.substr(at + 11));
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct sweep_fixture : ::testing::Test {
    dd_bytes data = dd_random_bytes(SIZE, 11);
    bd_fault_disk* src = nullptr;
    bd_fault_disk* dst = nullptr;
    void SetUp() override {
        src = bd_fault_disk_create("src", SIZE);
        src->data = data;
        dst = bd_fault_disk_create("dst", SIZE);
    }
    void TearDown() override {
        bd_fault_disk_remove("src");
        bd_fault_disk_remove("dst");
    }
    // No rules, and the transfers counted afresh (rules name the nth transfer).
    void reset() {
        src->rules.clear();
        dst->rules.clear();
        src->reads = src->writes = dst->reads = dst->writes = 0;
    }
    // The bad sector: reads over it fail whole or stop short before it.
    void bad_sector(bool partial, bool persistent) {
        bd_fault_rule r{BD_FAULT_READ, BAD_SECTOR, 1, 0, -250, persistent};
        r.partial = partial;
        src->rules.push_back(r);
    }
    // Runs src to dst with the options; the exit status, and what it printed in *err.
    int run(int32_t bs, uint32_t flags, std::string* err) {
        dd_options o{};
        dd_opts_default(&o);
        o.if_ = strdup("fault://src");
        o.of = strdup("fault://dst");
        o.ibs = o.obs = bs;
        o.flags |= flags;
        o.retry_mode = 2;
        o.retry_open = 3;
        o.bad_skip_sectors = 8;
        fake_clock clock;
        const int rc = dd_run_job(&o, &clock, nullptr, err);
        dd_opts_free(&o);
        return rc;
    }
};

struct sweep_row {
    bool partial;     // reads stop short before the sector, then fail
    bool persistent;  // the sector stays bad
};

TEST_F(sweep_fixture, EveryByteAtItsOffsetOnlyFillsDifferAndAreCounted) {
    const sweep_row faults[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    const uint32_t modes[] = {0, DD_FLAG_SYNC, DD_FLAG_BAD_READ, DD_FLAG_SYNC | DD_FLAG_BAD_READ};
    for (const sweep_row& f : faults)
        for (const uint32_t flags : modes)
            for (const int32_t bs : {4096, 65536, 1048576})
                for (const bool write_fails : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "partial=" << f.partial << " persistent=" << f.persistent
                                 << " flags=" << flags << " bs=" << bs
                                 << " write_fails=" << write_fails);
                    reset();
                    std::fill(dst->data.begin(), dst->data.end(), 0xEE);
                    bad_sector(f.partial, f.persistent);
                    const int64_t block = BAD_AT / bs * bs;
                    if (write_fails)  // the write of the repaired block times out once
                        dst->rules.push_back(bd_fault_rule{
                            BD_FAULT_WRITE, -1, 1, static_cast<int>(block / bs) + 1, -40, false});
                    std::string err;
                    const int rc = run(bs, flags, &err);

                    // What the block's first read gives: a whole failure fails the block
                    // from its start, a partial one after the bytes before the sector.
                    const int64_t fail_at = f.partial ? BAD_AT : block;
                    const bool bad_read = (flags & DD_FLAG_BAD_READ) != 0;
                    // A sector that failed once reads well the next time: in a walk of
                    // conv=bad_read, or after the retry that the failed write brings.
                    const bool met_again = f.persistent || (!bad_read && !write_fails);
                    dd_bytes want = data;
                    int64_t filled = 0;
                    if (met_again) {
                        const int64_t from = bad_read ? BAD_AT : fail_at;
                        const int64_t to = bad_read ? BAD_AT + 512 : block + bs;
                        std::fill(want.begin() + from, want.begin() + to, 0);
                        filled = to - from;
                    }
                    EXPECT_EQ(dst->data == want, true) << err;
                    EXPECT_EQ(bad_bytes(err), filled) << err;
                    EXPECT_EQ(rc, filled > 0 && !bad_read ? 9 : 0) << err;
                }
}

// The ring reads ahead while a slow output is written; the write before the damaged block
// fails once and the read-ahead is dropped. The dropped read leaves no trace: a sector that
// failed once is read well by the next pass, and one that stays bad is counted and walked
// once.
TEST_F(sweep_fixture, ReadAheadDroppedByAFailedWriteLeavesNoTrace) {
    constexpr int32_t bs = 65536;
    const int64_t block = BAD_AT / bs * bs;
    struct row {
        bool persistent;
        uint32_t flags;
        int64_t filled;
        int exit;
    };
    const row rows[] = {
        {false, 0, 0, 0},
        {false, DD_FLAG_BAD_READ, 0, 0},
        {true, 0, bs, 9},
        {true, DD_FLAG_BAD_READ, 512, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "persistent=" << r.persistent << " flags=" << r.flags);
        reset();
        bad_sector(false, r.persistent);
        dst->rules.push_back(
            bd_fault_rule{BD_FAULT_WRITE, -1, 1, static_cast<int>(block / bs), -40, false});
        dst->delay_every = 1;  // each write waits, so the reader is ahead of it
        dst->delay_us = 20000;
        std::string err;
        EXPECT_EQ(run(bs, r.flags, &err), r.exit) << err;
        dd_bytes want = data;
        if (r.filled > 0) {
            const int64_t from = r.filled == bs ? block : BAD_AT;
            std::fill(want.begin() + from, want.begin() + from + r.filled, 0);
        }
        EXPECT_EQ(dst->data == want, true) << err;
        EXPECT_EQ(bad_bytes(err), r.filled) << err;
        // The damaged block's failures are printed by the pass that took it, once.
        const size_t walks = count_of(err, "read s_offset=2438 ");
        EXPECT_EQ(walks, r.persistent && (r.flags & DD_FLAG_BAD_READ) != 0 ? 1u : 0u) << err;
        dst->delay_every = 0;
    }
}

// conv=sync pads only the block that ends at the end of the data: the bytes before a bad
// sector are not a short last block. Compared with the input shifted nowhere.
TEST_F(sweep_fixture, SyncNeverShiftsAfterAPartialRead) {
    temp_dir dir;
    bad_sector(true, true);
    dd_options o{};
    dd_opts_default(&o);
    o.if_ = strdup("fault://src");
    o.of = strdup(dir.file("out").c_str());
    o.ibs = o.obs = 65536;
    o.flags |= DD_FLAG_SYNC | DD_FLAG_BAD_READ;
    o.bad_skip_sectors = 8;
    std::string err;
    EXPECT_EQ(dd_run_job(&o, nullptr, nullptr, &err), 0) << err;
    dd_opts_free(&o);
    dd_bytes want = data;
    std::fill(want.begin() + BAD_AT, want.begin() + BAD_AT + 512, 0);
    const dd_bytes got = get_bytes(dir.file("out"));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got == want, true);
    EXPECT_EQ(bad_bytes(err), 512) << err;
}

}  // namespace
