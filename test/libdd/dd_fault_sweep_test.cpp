// Damaged sectors the way devices fail, swept over the copy engine's options: a sector whose
// reads fail whole, or whose reads stop short before it and then fail (as Linux returns a
// read over a bad sector), once or for good, with and without conv=sync and conv=bad_read,
// at block sizes of the block-by-block loop and of the block ring, with and without a write
// that fails after the read fault. Every output byte must sit at its input offset, only
// filled bytes may differ, bad_bytes must count exactly those, the exit status must follow
// from them, and the status digests (printed and stored) must be those of the bytes written,
// with the ring's digest threads lagging the writer. A read that the ring made ahead and
// then dropped leaves no trace. Several bad sectors in one block are walked sector by sector
// only where they are, and a randomised sweep (seeded) checks the same properties over random
// faults, block sizes and options.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bd_fault_drv.h"
#include "dd_test_util.h"
#include "libpal/comm/errp.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_url.h"
#include "test_support.h"

namespace {

// The bad sector lies in the second MiB, so even at bs=1M a block was written before it
// (a failure before anything was transferred is not retried).
constexpr int64_t SIZE = 2 * 1048576;
constexpr int64_t BAD_SECTOR = 2438;  // bytes 1248256..1248767
constexpr int64_t BAD_AT = BAD_SECTOR * 512;
constexpr uint32_t DIGESTS = DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1;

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

// n bytes of random data none of which is zero, the fill: every filled byte differs.
dd_bytes nonzero_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    dd_bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(1 + gen() % 255);
    return b;
}

// The digest of the bytes by OpenSSL, the independent oracle (lower-case hex).
std::string digest_hex(const EVP_MD* md, const unsigned char* data, size_t len) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data, len, d, &n, md, nullptr), 1);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = "";
    for (unsigned int i = 0; i < n; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// The digest a summary printed after "name: " (on either stream), or "".
std::string printed_digest(const std::string& text, const std::string& name, size_t hex_len) {
    const std::string key = "\n" + name + ": ";
    const std::string all = "\n" + text;
    const size_t at = all.find(key);
    return at == std::string::npos ? "" : all.substr(at + key.size(), hex_len);
}

// The digest threads of the block ring lag the writer: each waits before it hashes a block,
// so the blocks taken in wait in their buffers until the digests come to them.
void digest_lag() {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SLOW_HASH = true;  // the sanitizers' builds hash at a few MB/s
#else
constexpr bool SLOW_HASH = false;
#endif

// The status digests a row that writes about out_bytes asks for: MD5 and SHA-1, except in the
// sanitizers' builds, where a row of more than 256 KiB asks for MD5 alone and one of more than
// 2 MiB for none. The two digest threads run the same code; the release build checks both in
// every row.
uint32_t digests_for(int64_t out_bytes) {
    if (!SLOW_HASH || out_bytes <= 262144)
        return DIGESTS;
    return out_bytes <= 2097152 ? uint32_t{DD_FLAG_STATUS_MD5} : 0u;
}

// What a run printed and the status digests it kept.
struct run_result {
    int rc = 0;
    uint32_t asked = 0;  // the status digests asked for
    std::string out;
    std::string err;
    std::string md5;  // dd_status_digests at the run's end
    std::string sha1;
};

// Runs the options through the engine as dd_run_job does, and keeps the stored digests too.
run_result run_job(dd_options* o) {
    run_result r;
    fake_clock clock;
    dd_ctx* ctx = dd_open();
    clock.attach(ctx);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.rc = dd_work(ctx, o);
    if (r.rc == 0)
        r.rc = dd_wait_stop(ctx);
    char md5[64];
    char sha1[64];
    dd_status_digests(ctx, md5, sha1);
    dd_close(ctx);
    r.err = ::testing::internal::GetCapturedStderr();
    r.out = ::testing::internal::GetCapturedStdout();
    r.md5 = md5;
    r.sha1 = sha1;
    r.asked = o->flags & DIGESTS;
    return r;
}

// The printed and the stored status digests asked for are those of the bytes written.
void expect_digests(const run_result& r, const unsigned char* written, size_t len) {
    if ((r.asked & DD_FLAG_STATUS_MD5) != 0) {
        const std::string md5 = digest_hex(EVP_md5(), written, len);
        EXPECT_EQ(r.md5, md5) << r.err;
        EXPECT_EQ(printed_digest(r.out + r.err, "MD5", 32), md5) << r.out << r.err;
    }
    if ((r.asked & DD_FLAG_STATUS_SHA1) != 0) {
        const std::string sha1 = digest_hex(EVP_sha1(), written, len);
        EXPECT_EQ(r.sha1, sha1) << r.err;
        EXPECT_EQ(printed_digest(r.out + r.err, "SHA1", 40), sha1) << r.out << r.err;
    }
}

struct sweep_fixture : ::testing::Test {
    dd_bytes data = dd_random_bytes(SIZE, 11);
    bd_fault_disk* src = nullptr;
    bd_fault_disk* dst = nullptr;
    void SetUp() override {
        src = bd_fault_disk_create("src", SIZE);
        src->data = data;
        dst = bd_fault_disk_create("dst", SIZE);
        dd_pipe_digest_hook = digest_lag;
    }
    void TearDown() override {
        dd_pipe_digest_hook = nullptr;
        bd_fault_disk_remove("src");
        bd_fault_disk_remove("dst");
    }
    // New disks of size bytes: the source holds data, the destination 0xEE. With room, the
    // destination is a stream of size + room bytes, whose size sets no bytes to expect (room
    // for conv=sync's padding of a short last block).
    void resize(int64_t size, const dd_bytes& with, int64_t room = 0) {
        src = bd_fault_disk_create("src", size);
        src->data = with;
        dst = bd_fault_disk_create("dst", size + room);
        std::fill(dst->data.begin(), dst->data.end(), 0xEE);
        if (room > 0)
            dst->kind = BD_KIND_STREAM;
    }
    // No rules, and the transfers counted afresh (rules name the nth transfer).
    void reset() {
        src->rules.clear();
        dst->rules.clear();
        src->reads = src->writes = dst->reads = dst->writes = 0;
        dst->write_log.clear();
    }
    // The bad sector: reads over it fail whole or stop short before it.
    void bad_sector(bool partial, bool persistent, int64_t sector = BAD_SECTOR, int64_t count = 1) {
        bd_fault_rule r{BD_FAULT_READ, sector, count, 0, -250, persistent};
        r.partial = partial;
        src->rules.push_back(r);
    }
    // Runs src to dst with the options (flags with the status digests of digests_for).
    run_result run(int32_t ibs, uint32_t flags, int32_t obs = 0) {
        dd_options o{};
        dd_opts_default(&o);
        o.if_ = strdup("fault://src");
        o.of = strdup("fault://dst");
        o.ibs = ibs;
        o.obs = obs > 0 ? obs : ibs;
        o.flags |= flags;
        o.retry_mode = 2;
        o.retry_open = 3;
        o.bad_skip_sectors = 8;
        run_result r = run_job(&o);
        dd_opts_free(&o);
        return r;
    }
};

struct sweep_row {
    bool partial;     // reads stop short before the sector, then fail
    bool persistent;  // the sector stays bad
};

TEST_F(sweep_fixture, EveryByteAtItsOffsetOnlyFillsDifferAndAreCounted) {
    const sweep_row faults[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    const uint32_t modes[] = {0, DD_FLAG_SYNC, DD_FLAG_BAD_READ, DD_FLAG_SYNC | DD_FLAG_BAD_READ};
    for (const int32_t bs : {4096, 65536, 1048576}) {
        // The bad sector lies in the second block of 64 KiB of a disk of 128 KiB, and in the
        // second MiB at bs=1M: a block was written before it.
        const int64_t size = bs == 1048576 ? SIZE : 131072;
        const int64_t sector = bs == 1048576 ? BAD_SECTOR : 183;
        const int64_t bad_at = sector * 512;
        const dd_bytes input = dd_random_bytes(static_cast<size_t>(size), 11);
        resize(size, input);
        for (const sweep_row& f : faults)
            for (const uint32_t flags : modes)
                for (const bool write_fails : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "partial=" << f.partial << " persistent=" << f.persistent
                                 << " flags=" << flags << " bs=" << bs
                                 << " write_fails=" << write_fails);
                    reset();
                    std::fill(dst->data.begin(), dst->data.end(), 0xEE);
                    bad_sector(f.partial, f.persistent, sector);
                    const int64_t block = bad_at / bs * bs;
                    if (write_fails)  // the write of the repaired block times out once
                        dst->rules.push_back(bd_fault_rule{
                            BD_FAULT_WRITE, -1, 1, static_cast<int>(block / bs) + 1, -40, false});
                    const run_result res = run(bs, flags | digests_for(size));
                    const std::string& err = res.err;

                    // What the block's first read gives: a whole failure fails the block
                    // from its start, a partial one after the bytes before the sector.
                    const int64_t fail_at = f.partial ? bad_at : block;
                    const bool bad_read = (flags & DD_FLAG_BAD_READ) != 0;
                    // A sector that failed once reads well the next time: in a walk of
                    // conv=bad_read, or after the retry that the failed write brings.
                    const bool met_again = f.persistent || (!bad_read && !write_fails);
                    dd_bytes want = input;
                    int64_t filled = 0;
                    if (met_again) {
                        const int64_t from = bad_read ? bad_at : fail_at;
                        const int64_t to = bad_read ? bad_at + 512 : block + bs;
                        std::fill(want.begin() + from, want.begin() + to, 0);
                        filled = to - from;
                    }
                    EXPECT_EQ(dst->data == want, true) << err;
                    EXPECT_EQ(bad_bytes(err), filled) << err;
                    EXPECT_EQ(res.rc, filled > 0 && !bad_read ? 9 : 0) << err;
                    expect_digests(res, dst->data.data(), dst->data.size());
                }
    }
}

// The ring reads ahead while the output is written; the write before the damaged block waits
// until the reader has read the damaged block, then fails once, and the read-ahead is dropped.
// The dropped read leaves no trace: a sector that failed once is read well by the next pass,
// and one that stays bad is counted and walked once.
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
        const int fail_write = static_cast<int>(block / bs);  // the block before the damaged one
        dst->rules.push_back(bd_fault_rule{BD_FAULT_WRITE, -1, 1, fail_write, -40, false});
        // Reads and writes of the first pass go block after block, one transfer each.
        std::atomic<bool> ahead{false};
        src->on_transfer = [&ahead, fail_write](int op, int nth) {
            if (op == BD_FAULT_READ && nth > fail_write)
                ahead = true;  // the damaged block is being read
        };
        dst->on_transfer = [&ahead, fail_write](int op, int nth) {
            for (int i = 0; op == BD_FAULT_WRITE && nth == fail_write && !ahead && i < 60000; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        const run_result res = run(bs, r.flags | digests_for(SIZE));
        src->on_transfer = nullptr;
        dst->on_transfer = nullptr;
        EXPECT_TRUE(ahead.load());
        const std::string& err = res.err;
        EXPECT_EQ(res.rc, r.exit) << err;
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
        expect_digests(res, dst->data.data(), dst->data.size());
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
    o.flags |= DD_FLAG_SYNC | DD_FLAG_BAD_READ | digests_for(SIZE);
    o.bad_skip_sectors = 8;
    const run_result res = run_job(&o);
    EXPECT_EQ(res.rc, 0) << res.err;
    dd_opts_free(&o);
    dd_bytes want = data;
    std::fill(want.begin() + BAD_AT, want.begin() + BAD_AT + 512, 0);
    const dd_bytes got = get_bytes(dir.file("out"));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got == want, true);
    EXPECT_EQ(bad_bytes(res.err), 512) << res.err;
    expect_digests(res, got.data(), got.size());
}

// The bytes of out that differ from want: where each maximal run of them starts and ends.
// (Sectors that match are passed over whole: the sanitizers' builds are slow byte by byte.)
std::vector<std::pair<int64_t, int64_t>> differing_runs(const unsigned char* out,
                                                        const unsigned char* want, int64_t len) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (int64_t at = 0; at < len; at += 512) {
        const int64_t end = std::min<int64_t>(at + 512, len);
        if (memcmp(out + at, want + at, static_cast<size_t>(end - at)) == 0)
            continue;
        for (int64_t i = at; i < end;) {
            if (out[i] == want[i]) {
                i++;
                continue;
            }
            int64_t j = i + 1;
            while (j < end && out[j] != want[j])
                j++;
            if (!runs.empty() && runs.back().second == i)
                runs.back().second = j;
            else
                runs.emplace_back(i, j);
            i = j;
        }
    }
    return runs;
}

int64_t run_bytes(const std::vector<std::pair<int64_t, int64_t>>& runs) {
    int64_t n = 0;
    for (const auto& [from, to] : runs)
        n += to - from;
    return n;
}

// Two and three bad sectors inside one block, before, on and after the boundaries of the
// walk's chunks (8 sectors, counted from where the walk starts: the block's start after a
// whole failure, the first bad sector after a read that stopped short before it), at block
// sizes of both loops, with and without conv=sync and conv=bad_read. Every byte sits at its
// offset; with conv=bad_read only the bad sectors differ, without it the block from where its
// read failed; bad_bytes counts exactly the bytes that differ.
TEST_F(sweep_fixture, SeveralBadSectorsInOneBlockOnlyTheyDiffer) {
    struct place {
        int64_t first;  // the first bad sector, from the block's start
        bool partial;   // reads stop short before the bad sectors, then fail
    };
    const place places[] = {{0, false}, {5, true}};
    // The other bad sectors, counted from the first: next to it, on the sector before a
    // chunk boundary, on it, after it, and two more about a boundary or in the next chunks.
    const std::vector<std::vector<int64_t>> others = {{1}, {7}, {8}, {9}, {7, 9}, {8, 17}};
    const uint32_t modes[] = {0, DD_FLAG_SYNC, DD_FLAG_BAD_READ, DD_FLAG_SYNC | DD_FLAG_BAD_READ};
    for (const int32_t bs : {4096, 65536, 1048576, 4194304}) {
        // The damaged block follows two blocks at 4 KiB (and one more follows it) and one at
        // 64 KiB (the last); at 1 MiB and 4 MiB it is the input's one block, short (256 KiB),
        // which conv=sync pads.
        const bool large = bs >= 1048576;
        const int64_t block = large ? 0 : bs == 4096 ? 2 * bs : bs;
        const int64_t size = large ? 262144 : bs == 4096 ? block + 2 * bs : block + bs;
        const int64_t end = std::min(block + bs, size);
        const dd_bytes input = nonzero_bytes(static_cast<size_t>(size), 5);
        resize(size, input, large ? bs : 0);
        for (const place& pl : places)
            for (const std::vector<int64_t>& more : others)
                for (const uint32_t flags : modes) {
                    std::vector<int64_t> sectors{block / 512 + pl.first};
                    for (const int64_t d : more)
                        sectors.push_back(sectors[0] + d);
                    if ((sectors.back() + 1) * 512 > end)
                        continue;  // not inside the block
                    SCOPED_TRACE(::testing::Message()
                                 << "bs=" << bs << " first=" << pl.first
                                 << " partial=" << pl.partial << " others=" << more.size() << ":"
                                 << more.back() << " flags=" << flags);
                    reset();
                    memset(dst->data.data(), 0xEE, dst->data.size());
                    for (const int64_t sector : sectors)
                        bad_sector(pl.partial, true, sector);
                    const bool sync = (flags & DD_FLAG_SYNC) != 0;
                    const int64_t out_len = sync ? (size + bs - 1) / bs * bs : size;
                    const run_result res = run(bs, flags | digests_for(out_len));
                    const bool bad_read = (flags & DD_FLAG_BAD_READ) != 0;
                    dd_bytes want = input;
                    want.resize(dst->data.size(), 0xEE);
                    memset(want.data() + size, 0, static_cast<size_t>(out_len - size));
                    if (bad_read) {
                        for (const int64_t sector : sectors)
                            memset(want.data() + sector * 512, 0, 512);
                    } else {
                        const int64_t from = pl.partial ? sectors[0] * 512 : block;
                        memset(want.data() + from, 0, static_cast<size_t>(end - from));
                    }
                    const unsigned char* out = dst->data.data();
                    const auto wrong = differing_runs(out, want.data(), out_len);
                    EXPECT_TRUE(wrong.empty() && dst->data == want)
                        << "first difference from the expected output at "
                        << (wrong.empty() ? out_len : wrong[0].first) << "\n"
                        << res.err;
                    const int64_t differ = run_bytes(differing_runs(out, input.data(), size));
                    EXPECT_EQ(bad_bytes(res.err), differ) << res.err;
                    EXPECT_EQ(res.rc, bad_read ? 0 : 9) << res.err;
                    expect_digests(res, out, static_cast<size_t>(out_len));
                }
    }
}

// A walk that filled a sector and then meets a failure that ends the pass (a time-out): the
// block is cut before its first failure, so the fill after it never reached the output and is
// not counted; the next pass walks from there again and counts the sector once.
TEST_F(sweep_fixture, FillsOfACutBlockAreCountedOnceWhenWritten) {
    for (const int32_t bs : {8192, 65536}) {  // the block-by-block loop and the ring
        SCOPED_TRACE(::testing::Message() << "bs=" << bs);
        reset();
        std::fill(dst->data.begin(), dst->data.end(), 0xEE);
        bad_sector(true, true);
        // The first read of the chunk after the bad sector's times out.
        src->rules.push_back(bd_fault_rule{BD_FAULT_READ, BAD_SECTOR + 8, 1, 0, -40, false});
        const run_result res = run(bs, DD_FLAG_BAD_READ | digests_for(SIZE));
        dd_bytes want = data;
        std::fill_n(want.begin() + BAD_AT, 512, 0);
        EXPECT_EQ(dst->data == want, true) << res.err;
        EXPECT_EQ(bad_bytes(res.err), 512) << res.err;
        EXPECT_EQ(res.rc, 0) << res.err;
        expect_digests(res, dst->data.data(), dst->data.size());
    }
}

// The reads of diff and sync (dd_pread_imp) count what they fill only when they deliver it:
// a read whose walk filled a sector and then met a time-out delivers the bytes before its
// first failure, and the read that goes on from there walks the sector again and counts it
// once.
TEST_F(sweep_fixture, ReadsOfDiffAndSyncCountTheirFillsOnce) {
    bad_sector(true, true);
    src->rules.push_back(bd_fault_rule{BD_FAULT_READ, BAD_SECTOR + 8, 1, 0, -40, false});
    ctx_guard g;
    g->flags = DD_FLAG_BAD_READ | DD_FLAG_STATUS_NONE;
    g->bad_chunk = 4096;
    g->bad_retry_count = 1;
    g->in_name = os_strdup("fault://src");
    g->in_url_kind = url_get_type("fault://src");
    errp e{};
    g->in = bd_open2("fault://src", OS_FILE_RDONLY, &e);
    ASSERT_NE(g->in, nullptr) << errp_msg(&e);
    constexpr int64_t len = 65536;
    const int64_t block = BAD_AT / len * len;
    dd_bytes buf(len);
    int64_t got = 0;
    int reads = 0;
    ::testing::internal::CaptureStderr();
    while (got < len && reads++ < 4) {
        const int64_t r = dd_pread_imp(g.ctx, g->in, buf.data() + got,
                                       static_cast<uint32_t>(len - got), block + got);
        if (r <= 0)
            break;
        got += r;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(got, len) << err;
    dd_bytes want(data.begin() + block, data.begin() + block + len);
    std::fill_n(want.begin() + (BAD_AT - block), 512, 0);
    EXPECT_EQ(buf == want, true) << err;
    EXPECT_EQ(g->bad_bytes.load(), 512) << err;
}

// ---- the randomised sweep ---------------------------------------------------------------

// A number from the environment, else fallback.
uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 0) : fallback;
}

struct bad_range {
    int64_t sector;
    int64_t count;
    bool partial;
    bool persistent;
};

struct fault_case {
    int64_t size = 0;
    int32_t ibs = 0;
    int32_t obs = 0;
    uint32_t flags = 0;
    std::vector<bad_range> bad;
    std::vector<int64_t> timeouts;  // sectors whose first read times out
    std::vector<int> write_fails;   // writes (1-based) that time out once
};

std::string describe(const fault_case& c) {
    std::string s = "size=" + std::to_string(c.size) + " ibs=" + std::to_string(c.ibs) +
                    " obs=" + std::to_string(c.obs) + " flags=" + std::to_string(c.flags) + " bad=";
    for (const bad_range& b : c.bad)
        s += std::to_string(b.sector) + "+" + std::to_string(b.count) + (b.partial ? "p" : "w") +
             (b.persistent ? "P" : "1") + ",";
    s += " timeouts=";
    for (const int64_t t : c.timeouts)
        s += std::to_string(t) + ",";
    s += " write_fails=";
    for (const int w : c.write_fails)
        s += std::to_string(w) + ",";
    return s;
}

fault_case random_case(std::mt19937_64& g) {
    fault_case c;
    const auto pick = [&g](uint64_t n) { return static_cast<int64_t>(g() % n); };
    c.size = 65536 + pick(1048576);
    const int32_t sizes[] = {512, 1000, 4096, 12288, 65536, 100000, 1048576, 4194304};
    c.ibs = sizes[pick(std::size(sizes))];
    c.obs = pick(4) == 0 ? sizes[pick(std::size(sizes))] : c.ibs;
    if (pick(2) == 0)
        c.flags |= DD_FLAG_SYNC;
    if (pick(2) == 0 && c.ibs % 512 == 0)  // the walk takes whole sectors
        c.flags |= DD_FLAG_BAD_READ;
    const int64_t sectors = (c.size + 511) / 512;
    for (int64_t i = pick(5); i > 0; i--)
        c.bad.push_back(bad_range{pick(static_cast<uint64_t>(sectors)),
                                  pick(3) == 0 ? 1 + pick(24) : 1, pick(2) == 0, pick(2) == 0});
    // Failures that end a pass come after the first write, which a retry needs.
    const int64_t after = 2 * int64_t{std::max(c.ibs, c.obs)};
    if (after < c.size)
        for (int64_t i = pick(3); i > 0; i--)
            c.timeouts.push_back((after + pick(static_cast<uint64_t>(c.size - after))) / 512);
    const int64_t writes = std::max<int64_t>(2, c.size / c.obs);
    for (int64_t i = pick(3); i > 0; i--)
        c.write_fails.push_back(static_cast<int>(2 + pick(static_cast<uint64_t>(writes))));
    return c;
}

// Random bad ranges (failing whole or stopping reads short before them, once or for good),
// time-outs of reads and writes, block sizes and conv=sync and conv=bad_read, each case from a
// seed of its own. Whatever the faults: every byte sits at its input offset, with conv=bad_read
// only bad sectors differ (without it, each run of differing bytes meets a bad range), a sector
// that stays bad always differs, bad_bytes counts exactly the bytes that differ, the exit status
// follows from them, and the status digests are those of the output. VZDD_SWEEP_SEED and
// VZDD_SWEEP_CASES set the first seed and the number of cases (the failure message names the
// case's seed: run it alone with VZDD_SWEEP_CASES=1).
TEST_F(sweep_fixture, RandomFaultsKeepTheProperties) {
    const uint64_t first = env_number("VZDD_SWEEP_SEED", 20240601);
    const uint64_t cases = env_number("VZDD_SWEEP_CASES", 16);
    for (uint64_t i = 0; i < cases; i++) {
        const uint64_t seed = first + i;
        std::mt19937_64 g(seed);
        const fault_case c = random_case(g);
        SCOPED_TRACE(::testing::Message() << "VZDD_SWEEP_SEED=" << seed << " VZDD_SWEEP_CASES=1 ("
                                          << describe(c) << ")");
        const dd_bytes input =
            nonzero_bytes(static_cast<size_t>(c.size), static_cast<unsigned>(seed));
        resize(c.size, input, 4194304);
        std::fill(dst->data.begin(), dst->data.end(), 0xEE);
        for (const bad_range& b : c.bad)
            bad_sector(b.partial, b.persistent, b.sector, b.count);
        for (const int64_t t : c.timeouts)
            src->rules.push_back(bd_fault_rule{BD_FAULT_READ, t, 1, 0, -40, false});
        for (const int w : c.write_fails)
            dst->rules.push_back(bd_fault_rule{BD_FAULT_WRITE, -1, 1, w, -40, false});
        const bool sync = (c.flags & DD_FLAG_SYNC) != 0;
        const run_result res =
            run(c.ibs, c.flags | digests_for(c.size + (sync ? c.ibs : 0)), c.obs);

        const bool bad_read = (c.flags & DD_FLAG_BAD_READ) != 0;
        // conv=sync pads the last block, whose start a block cut at a failure that ended a
        // pass may have moved: less than one block of zeros after the data.
        int64_t out_len = 0;
        for (const auto& [off, len] : dst->write_log)
            out_len = std::max(out_len, off + int64_t{len});
        if (sync) {
            EXPECT_GE(out_len, c.size) << res.err;
            EXPECT_LT(out_len, c.size + c.ibs) << res.err;
        } else {
            EXPECT_EQ(out_len, c.size) << res.err;
        }
        out_len = std::max(out_len, c.size);
        const unsigned char* out = dst->data.data();
        EXPECT_EQ(std::count(out + c.size, out + out_len, 0), out_len - c.size) << "padding";
        const auto in_bad = [&c](int64_t at) {
            for (const bad_range& b : c.bad)
                if (at / 512 >= b.sector && at / 512 < b.sector + b.count)
                    return true;
            return false;
        };
        const auto runs = differing_runs(out, input.data(), c.size);
        for (const auto& [from, to] : runs) {
            if (bad_read) {
                for (int64_t at = from; at < to; at += 1) {
                    if (!in_bad(at)) {
                        ADD_FAILURE() << "byte " << at << " differs outside the bad sectors\n"
                                      << res.err;
                        break;
                    }
                }
            } else {
                bool meets = false;
                for (int64_t at = from; at < to && !meets; at++)
                    meets = in_bad(at);
                EXPECT_TRUE(meets)
                    << "bytes " << from << ".." << to << " differ away from any bad sector\n"
                    << res.err;
            }
        }
        for (const bad_range& b : c.bad)
            if (b.persistent)
                for (int64_t at = b.sector * 512; at < std::min((b.sector + b.count) * 512, c.size);
                     at++)
                    if (out[at] == input[static_cast<size_t>(at)]) {
                        ADD_FAILURE() << "byte " << at << " of a sector that stays bad was read\n"
                                      << res.err;
                        break;
                    }
        const int64_t differ = run_bytes(runs);
        EXPECT_EQ(bad_bytes(res.err), differ) << res.err;
        EXPECT_EQ(res.rc, bad_read || differ == 0 ? 0 : 9) << res.err;
        expect_digests(res, out, static_cast<size_t>(out_len));
        if (HasFailure())
            break;  // the first failing case is the one to look at
    }
}

}  // namespace
