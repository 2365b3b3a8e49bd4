// Reading a source on several threads gives exactly what reading it on the caller's
// thread gives: the same digests, state texts, block digests, byte counts, range lengths,
// ends of data and errors, for a table of sizes, block geometries and modes, with failures
// and short reads at chosen offsets. The reader threads read only inside the range and the
// size limit, stop soon after a failure, and are all gone once the context is freed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../libpal/digest_oracle.h"
#include "libpal/comm/errp.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "test_support.h"

namespace {

using digest_oracle::bytes;

// A source in memory with both reads: the caller's (read and vperror) and the one for
// several threads (pread_mt), which serve the same bytes and the same failures.
struct twin_source {
    bytes data;
    int64_t fail_at = -1;    // a read that covers this offset fails
    bool fail_once = false;  // only the first read that covers fail_at fails
    mutable std::atomic<bool> failed{false};
    int64_t short_at = -1;  // a read that starts before this offset and covers it stops there
    int64_t limit = 0;      // the size limit the context was given (0: none)
    std::atomic<int64_t> range_start{0};
    std::atomic<int64_t> range_end{0};
    std::thread::id caller = std::this_thread::get_id();

    std::atomic<int> mt_reads{0};
    std::atomic<int> outside{0};       // pread_mt reads outside the range or the limit
    std::atomic<int> on_caller{0};     // pread_mt reads made on the caller's thread
    std::atomic<int> past_failure{0};  // pread_mt reads that start after fail_at
    int64_t last_failure = -1;         // the caller's read: offset of its last failure
    std::mutex mu;
    std::set<pid_t> readers;  // threads that made pread_mt reads

    int64_t serve(void* buf, size_t len, int64_t off) const {
        if (fail_at >= 0 && off <= fail_at && fail_at < off + static_cast<int64_t>(len) &&
            !(fail_once && failed.exchange(true))) {
            errno = EIO;
            return -1;
        }
        if (off >= static_cast<int64_t>(data.size())) {
            return 0;
        }
        size_t n = std::min(len, data.size() - static_cast<size_t>(off));
        if (short_at > off && short_at < off + static_cast<int64_t>(n)) {
            n = static_cast<size_t>(short_at - off);
        }
        memcpy(buf, data.data() + off, n);
        return static_cast<int64_t>(n);
    }
    static int64_t read(void* h, void* buf, size_t len, int64_t off) {
        auto* s = static_cast<twin_source*>(h);
        int64_t n = s->serve(buf, len, off);
        if (n < 0) {
            s->last_failure = off;
        }
        return n;
    }
    static int vperror(void* h, errp* e) {
        auto* s = static_cast<twin_source*>(h);
        return ERRP_SET(e, VERR_DEV_IO, "read failed at offset=%lld",
                        static_cast<long long>(s->last_failure));
    }
    static int64_t pread_mt(void* h, void* buf, size_t len, int64_t off, errp* e) {
        auto* s = static_cast<twin_source*>(h);
        s->mt_reads++;
        {
            std::lock_guard<std::mutex> lock(s->mu);
            s->readers.insert(static_cast<pid_t>(syscall(SYS_gettid)));
        }
        const int64_t end = off + static_cast<int64_t>(len);
        if (off < s->range_start || end > s->range_end || (s->limit > 0 && end > s->limit)) {
            s->outside++;
        }
        if (std::this_thread::get_id() == s->caller) {
            s->on_caller++;
        }
        if (s->fail_at >= 0 && off > s->fail_at) {
            s->past_failure++;
        }
        int64_t n = s->serve(buf, len, off);
        if (n < 0) {
            ERRP_SET(e, VERR_DEV_IO, "read failed at offset=%lld", static_cast<long long>(off));
        }
        return n;
    }
};

// The block geometry of a context.
struct geometry {
    const char* name;
    uint32_t bs;
    uint32_t count;
    uint32_t chunk;  // read-ahead chunk (rcache_size)
    bool limited;    // size limit: the size of the data less 7 bytes
};

constexpr geometry kGeometries[] = {
    // Blocks of a chunk or more are read straight into their place.
    {"direct", 8192, 8, 8192, false},
    // Small blocks come out of chunks that several of them share, some across two chunks.
    {"read_ahead", 1000, 48, 9600, false},
    // The same, the last chunk cut by the size limit inside a block.
    {"read_ahead_limited", 1000, 48, 9600, true},
    // Direct blocks; the last short one through a chunk cut by the limit.
    {"direct_limited", 4096, 6, 4096, true},
};

enum class run_mode { plain, pmode, several, bcount_seq, bcount_pool };

struct mode_case {
    const char* name;
    run_mode kind;
    uint32_t bits;
    bool pool;
};

constexpr mode_case kModes[] = {
    {"sha256", run_mode::plain, HASH_MODE_SHA256, false},
    {"psha256_pool", run_mode::pmode, HASH_MODE_PSHA256, true},
    {"md5_sha1_pmd5_xxh3", run_mode::several,
     HASH_MODE_MD5 | HASH_MODE_SHA1 | HASH_MODE_PMD5 | HASH_MODE_XXH3, false},
    {"bcount", run_mode::bcount_seq, 0, false},
    {"bcount_pool", run_mode::bcount_pool, 0, true},
};

std::string hex(const unsigned char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string error_text(int rc, const errp& e) {
    return rc == 0 ? "ok"
                   : "rc=" + std::to_string(rc) + " code=" + std::to_string(e.code) +
                         " msg=" + errp_msg(&e);
}

// Everything a run shows, range after range: results, lengths, state texts, block digest
// lists, then the final digests or counters. The ranges go one past the end of the data.
std::string run(twin_source* src, const geometry& g, const mode_case& m, uint32_t threads) {
    const uint64_t size = src->data.size();
    const uint64_t range = uint64_t{g.bs} * g.count;
    const bool counting = m.kind == run_mode::bcount_seq || m.kind == run_mode::bcount_pool;
    // Counting has no size limit.
    src->limit = g.limited && size > 7 && !counting ? static_cast<int64_t>(size - 7) : 0;
    errp e{};
    std::string t;
    std::vector<char> text(1 << 20);
    if (counting) {
        file_bcount_param p{};
        p.handle = src;
        p.read = twin_source::read;
        p.vperror = twin_source::vperror;
        p.pread_mt = twin_source::pread_mt;
        p.read_threads = threads;
        p.block_size = g.bs;
        p.use_thread_pool = m.pool;
        file_bcount* ctx = file_bcount_open(&p, &e);
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) {
            return "open failed";
        }
        for (uint64_t off = 0; off <= size; off += range) {
            src->range_start = static_cast<int64_t>(off);
            src->range_end = static_cast<int64_t>(off + range);
            e = errp{};
            int rc = file_bcount_cal(ctx, off, static_cast<uint32_t>(range));
            t += "range " + std::to_string(off) + ": " + error_text(rc, e) +
                 " len=" + std::to_string(file_bcount_range_len(ctx)) + "\n";
            EXPECT_EQ(file_bcount_get_str(ctx, text.data(), text.size()), 0);
            t += text.data();
            t += "\n";
        }
        file_bcount_free(ctx);
        return t;
    }
    file_hash_param p{};
    p.mode = m.bits;
    p.handle = src;
    p.read = twin_source::read;
    p.vperror = twin_source::vperror;
    p.pread_mt = twin_source::pread_mt;
    p.read_threads = threads;
    p.block_size = g.bs;
    p.block_count = g.count;
    p.rcache_size = g.chunk;
    p.size_limit = src->limit;
    p.use_thread_pool = m.pool;
    file_hash* ctx = file_hash_open(&p, &e);
    EXPECT_NE(ctx, nullptr) << errp_msg(&e);
    if (ctx == nullptr) {
        return "open failed";
    }
    for (uint64_t off = 0; off <= size; off += range) {
        src->range_start = static_cast<int64_t>(off);
        src->range_end = static_cast<int64_t>(off + range);
        e = errp{};
        int rc = file_hash_cal(ctx, off, static_cast<uint32_t>(range));
        t += "range " + std::to_string(off) + ": " + error_text(rc, e) +
             " len=" + std::to_string(file_hash_range_len(ctx)) + "\n";
        EXPECT_EQ(file_hash_get_str(ctx, text.data(), text.size()), 0);
        t += text.data();
        t += "\n";
        EXPECT_EQ(file_hash_get_pstr(ctx, text.data(), text.size()), 0);
        t += text.data();
        t += "\n";
    }
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        const hash_mode_info* mi = hash_mode_at(i);
        if ((m.bits & mi->bit) != 0) {
            unsigned char d[64];
            EXPECT_EQ(file_hash_get_digest(ctx, mi->bit, d, sizeof d), 0);
            t += std::string(mi->name) + " " + hex(d, mi->digest_len) + "\n";
        }
    }
    file_hash_free(ctx);
    return t;
}

// True once none of the threads is left: a joined thread leaves the kernel's list a
// moment after the join returns. Gives up after ten seconds.
bool threads_gone(const std::set<pid_t>& tids) {
    for (int i = 0; i < 1000; i++) {
        bool any = false;
        for (pid_t t : tids) {
            any = any || access(("/proc/self/task/" + std::to_string(t)).c_str(), F_OK) == 0;
        }
        if (!any) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct fault {
    const char* name;
    int64_t fail_at;  // -1: none
    int64_t short_at;
    bool once;  // the failure happens once: a read made again succeeds
};

// Fault places in a source of several ranges: the first byte, inside a block of the first
// range, at a chunk boundary of the second range, in the last bytes (inside the limit).
std::vector<fault> faults_for(const geometry& g, size_t size) {
    const int64_t range = int64_t{g.bs} * g.count;
    const int64_t s = static_cast<int64_t>(size);
    return {
        {"none", -1, -1, false},
        {"fail_first_byte", 0, -1, false},
        {"fail_in_block", 3 * int64_t{g.bs} + 5, -1, false},
        {"fail_chunk_boundary", range + 2 * int64_t{g.chunk}, -1, false},
        {"fail_near_end", s - 10, -1, false},
        {"fail_once_in_block", 3 * int64_t{g.bs} + 5, -1, true},
        {"fail_once_chunk_boundary", range + 2 * int64_t{g.chunk}, -1, true},
        {"short_in_block", -1, 3 * int64_t{g.bs} + 5, false},
        {"short_chunk_boundary", -1, range + 2 * int64_t{g.chunk} + 1, false},
    };
}

class ReadersMatchOneThread : public ::testing::TestWithParam<geometry> {};

// Sizes 0, 1, a block less one, a block, a block and one, several ranges and an odd tail;
// every mode kind; the same transcript with one reader and with three.
TEST_P(ReadersMatchOneThread, SizesAndModes) {
    const geometry& g = GetParam();
    const size_t range = size_t{g.bs} * g.count;
    const size_t sizes[] = {0, 1, g.bs - 1, g.bs, g.bs + 1, 3 * range + 2 * g.bs + 123};
    for (size_t size : sizes) {
        for (const mode_case& m : kModes) {
            SCOPED_TRACE(std::string(m.name) + " size=" + std::to_string(size));
            twin_source one;
            one.data = digest_oracle::random_bytes(size, static_cast<unsigned>(size) + 1);
            twin_source many;
            many.data = one.data;
            std::string want = run(&one, g, m, 1);
            std::string got = run(&many, g, m, 3);
            EXPECT_EQ(got, want);
            EXPECT_EQ(one.mt_reads, 0);
            EXPECT_EQ(many.outside, 0);
            EXPECT_EQ(many.on_caller, 0);
            if (size > range) {
                EXPECT_GT(many.mt_reads, 0) << "the reader threads did not read";
            }
        }
    }
}

// Failures and short reads at chosen offsets: the same errors (code, text naming the
// offset), range lengths and digests as one reader, and no thread left once freed.
TEST_P(ReadersMatchOneThread, FailuresAndShortReads) {
    const geometry& g = GetParam();
    const size_t size = 3 * size_t{g.bs} * g.count + 2 * g.bs + 123;
    const bytes data = digest_oracle::random_bytes(size, 99);
    for (const fault& f : faults_for(g, size)) {
        for (const mode_case& m : kModes) {
            SCOPED_TRACE(std::string(f.name) + " " + m.name);
            twin_source one;
            one.data = data;
            one.fail_at = f.fail_at;
            one.short_at = f.short_at;
            one.fail_once = f.once;
            twin_source many;
            many.data = data;
            many.fail_at = f.fail_at;
            many.short_at = f.short_at;
            many.fail_once = f.once;
            std::string want = run(&one, g, m, 1);
            std::string got = run(&many, g, m, 3);
            EXPECT_EQ(got, want);
            EXPECT_EQ(many.outside, 0);
            if (f.fail_at >= 0 && !f.once) {
                EXPECT_NE(want.find("code=" + std::to_string(VERR_DEV_IO)), std::string::npos)
                    << want;
            }
            EXPECT_TRUE(threads_gone(many.readers));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometry, ReadersMatchOneThread, ::testing::ValuesIn(kGeometries),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A failure stops the other readers: besides the failing read, they make at most the
// reads already under way or in the window ahead of it (two units per thread).
TEST(FileReadersStop, AFailureStopsTheOtherReaders) {
    const uint32_t bs = 4096;
    const uint32_t count = 256;
    const uint32_t threads = 3;
    twin_source src;
    src.data = digest_oracle::random_bytes(size_t{bs} * count, 5);
    src.fail_at = 2 * int64_t{bs} + 10;
    src.range_end = int64_t{bs} * count;
    for (bool pool : {false, true}) {
        src.past_failure = 0;
        errp e{};
        file_hash_param p{};
        p.mode = HASH_MODE_PSHA1;
        p.handle = &src;
        p.read = twin_source::read;
        p.vperror = twin_source::vperror;
        p.pread_mt = twin_source::pread_mt;
        p.read_threads = threads;
        p.block_size = bs;
        p.block_count = count;
        p.rcache_size = bs;
        p.use_thread_pool = pool;
        file_hash* ctx = file_hash_open(&p, &e);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(file_hash_cal(ctx, 0, bs * count), -1);
        EXPECT_STREQ(errp_msg(&e), "read failed at offset=8192");
        EXPECT_EQ(file_hash_range_len(ctx), 2u * bs);
        EXPECT_LE(src.past_failure, static_cast<int>(2 * threads));
        EXPECT_FALSE(src.readers.empty());
        file_hash_free(ctx);
        EXPECT_TRUE(threads_gone(src.readers));
    }
}

// The default read of a regular file (an os_file, no read function) is spread over
// threads by itself and gives the file's digests and counts.
TEST(FileReadersDefault, RegularFileThroughOsFile) {
    temp_dir dir;
    const std::string path = dir.file("data.bin");
    const bytes data = digest_oracle::random_bytes((3 << 20) + 4321, 12);
    put_file(path, std::string(data.begin(), data.end()));
    os_file* f = os_file_open_posix(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tframe_os_file_positioned(f));
    for (uint32_t threads : {1u, 0u}) {
        errp e{};
        file_hash_param p{};
        p.mode = HASH_MODE_SHA256 | HASH_MODE_MD5;
        p.handle = f;
        p.block_size = 1 << 16;
        p.block_count = 8;
        p.read_threads = threads;
        file_hash* ctx = file_hash_open(&p, &e);
        ASSERT_NE(ctx, nullptr);
        for (uint64_t off = 0; off < data.size(); off += 1 << 19) {
            ASSERT_EQ(file_hash_cal(ctx, off, 1 << 19), 0) << errp_msg(&e);
        }
        bytes d(32);
        ASSERT_EQ(file_hash_get_digest(ctx, HASH_MODE_SHA256, d.data(), d.size()), 0);
        EXPECT_EQ(d, digest_oracle::digest(EVP_sha256, data.data(), data.size()));
        ASSERT_EQ(file_hash_get_digest(ctx, HASH_MODE_MD5, d.data(), d.size()), 0);
        d.resize(16);
        EXPECT_EQ(d, digest_oracle::digest(EVP_md5, data.data(), data.size()));
        file_hash_free(ctx);
    }
    uint64_t counts[257];
    file_bcount_stat st{};
    ASSERT_EQ(file_bcount_file(path.c_str(), 1 << 16, counts, &st), 0);
    uint64_t want[256] = {};
    for (uint8_t b : data) {
        want[b]++;
    }
    EXPECT_TRUE(std::equal(want, want + 256, counts));
    EXPECT_EQ(counts[256], data.size());
    os_file_close(f);

    // A pipe has no positions: it stays with one reader.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string fifo = "/dev/fd/" + std::to_string(fds[0]);
    os_file* pf = os_file_open_posix(fifo.c_str(), O_RDONLY, 0);
    ASSERT_NE(pf, nullptr);
    EXPECT_FALSE(tframe_os_file_positioned(pf));
    os_file_close(pf);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
