// File hashing against independent digests (OpenSSL, xxHash, and the P digest computed
// here from OpenSSL block digests), over sources that deliver whole blocks, pieces of
// blocks and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../libpal/digest_oracle.h"
#include "libpal/comm/errp.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"
#include "test_support.h"

namespace {

using digest_oracle::bytes;

// A source in memory; piece > 0 makes every read deliver at most that many bytes (a
// pipe), fail_at >= 0 makes a read at or past that offset fail; stream refuses a read
// anywhere but after the bytes delivered so far, as a pipe cannot give bytes again.
struct mem_source {
    bytes data;
    size_t piece = 0;
    int64_t fail_at = -1;
    int reads = 0;
    bool stream = false;
    int64_t delivered = 0;

    static int64_t read(void* h, void* buf, size_t len, int64_t off) {
        auto* s = static_cast<mem_source*>(h);
        s->reads++;
        // The end of the range is tested, not its start: with fail_at 2048, a read of 1024 bytes
        // at 1024 passes, while one of 2048 bytes there fails and delivers nothing.
        if (s->fail_at >= 0 && off + static_cast<int64_t>(len) > s->fail_at) {
            errno = EIO;
            return -1;
        }
        if (s->stream && off != s->delivered) {
            errno = ESPIPE;
            return -1;
        }
        // Zero alone means the end of the data. A count cut short by piece does not, so a reader
        // has to go on until its block is full.
        if (off >= static_cast<int64_t>(s->data.size())) {
            return 0;
        }
        size_t n = std::min(len, s->data.size() - static_cast<size_t>(off));
        if (s->piece > 0) {
            n = std::min(n, s->piece);
        }
        memcpy(buf, s->data.data() + off, n);
        s->delivered = off + static_cast<int64_t>(n);
        return static_cast<int64_t>(n);
    }
    static int vperror(void*, errp* e) {
        return ERRP_SET(e, VERR_DEV_IO, "source read failed");
    }
};

// Expects the bit of a plain mode, so a caller holding a P mode passes its plain counterpart. A
// bit without an OpenSSL function here gives null.
digest_oracle::evp_fn evp_of(uint32_t plain) {
    switch (plain) {
        case HASH_MODE_MD5:
            return EVP_md5;
        case HASH_MODE_SHA1:
            return EVP_sha1;
        case HASH_MODE_SHA256:
            return EVP_sha256;
        case HASH_MODE_SHA512:
            return EVP_sha512;
        case HASH_MODE_SM3:
            return EVP_sm3;
        default:
            return nullptr;  // xxh3
    }
}

// The P digest written out from its definition: every block's plain digest added column
// by column into 32-bit sums, each sum's CRC-8 taken most significant byte first.
bytes p_digest(uint32_t pbit, const bytes& data, const std::vector<size_t>& block_starts,
               size_t block_size) {
    const hash_mode_info* m = hash_mode_get(pbit);
    std::vector<uint32_t> sums(m->digest_len, 0);
    for (size_t start : block_starts) {
        // The last block may be short: 100000 bytes in blocks of 4096 leave 1696. Every start must
        // lie inside the data, or the unsigned difference would wrap.
        size_t n = std::min(block_size, data.size() - start);
        bytes d = digest_oracle::digest(evp_of(m->plain), data.data() + start, n);
        for (size_t i = 0; i < sums.size(); i++) {
            // A sum does not depend on order, so blocks may be hashed in any order, also by
            // several threads, and still give the same P digest.
            sums[i] += d[i];
        }
    }
    bytes out;
    for (uint32_t s : sums) {
        // Each column gives one output byte, so a P digest is as long as the plain one. A column
        // of 0xF0 and 0x20 sums to 0x110 and enters the CRC as 00 00 01 10.
        uint8_t be[4] = {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
        out.push_back(hash_crc8(be, 4, 0));
    }
    return out;
}

file_hash_param params(mem_source* src, uint32_t mode, uint32_t bs, uint32_t count) {
    // Zeroed first, so the size limit, saved state, pool and one_task stay unset until a test sets
    // them. The source is passed by pointer and must outlive the context.
    file_hash_param p{};
    p.mode = mode;
    p.handle = src;
    p.read = mem_source::read;
    p.vperror = mem_source::vperror;
    p.block_size = bs;
    p.block_count = count;
    return p;
}

bytes get_digest(file_hash* ctx, uint32_t bit) {
    // 64 bytes hold a SHA-512 digest, the longest used here. The rest is trimmed below so that
    // vectors compare at the mode's own length.
    bytes out(64);
    EXPECT_EQ(file_hash_get_digest(ctx, bit, out.data(), out.size()), 0);
    out.resize(hash_mode_get(bit)->digest_len);
    return out;
}

// Hashes the whole source in ranges of bs * count bytes.
void hash_all(file_hash* ctx, size_t size, uint32_t bs, uint32_t count) {
    // Widened before multiplying, so that the product is not cut to 32 bits.
    size_t range = size_t{bs} * count;
    // The ranges follow each other without a gap, since the plain digests run over the bytes in
    // sequence. Each range but the last is a multiple of bs, so the P blocks stay aligned to bs.
    for (size_t off = 0; off < size; off += range) {
        errp* unused = nullptr;
        (void)unused;
        ASSERT_EQ(file_hash_cal(ctx, off, static_cast<uint32_t>(std::min(range, size - off))), 0);
    }
}

struct hash_case {
    const char* name;
    size_t size;
    uint32_t bs;
    uint32_t count;
    size_t piece;
    bool one_task;
    bool stream = false;
    friend void PrintTo(const hash_case& c, std::ostream* os) {
        *os << c.name;
    }
};

class FileHashDigests : public ::testing::TestWithParam<hash_case> {};

TEST_P(FileHashDigests, EveryModeMatchesIndependentDigests) {
    const hash_case& c = GetParam();
    mem_source src{digest_oracle::random_bytes(c.size, 7), c.piece};
    src.stream = c.stream;
    errp e{};
    file_hash_param p = params(&src, HASH_MODE_ALL, c.bs, c.count);
    p.one_task = c.one_task;
    file_hash* ctx = file_hash_open(&p, &e);
    ASSERT_NE(ctx, nullptr) << errp_msg(&e);
    hash_all(ctx, c.size, c.bs, c.count);
    // P blocks are counted from the start of the source, however the ranges divide it.
    std::vector<size_t> starts;
    for (size_t s = 0; s < c.size; s += c.bs) {
        starts.push_back(s);
    }
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        const hash_mode_info* m = hash_mode_at(i);
        // A plain mode is its own plain counterpart; a P mode names the digest used for its
        // blocks.
        bytes want = m->plain == m->bit
                         ? digest_oracle::digest(evp_of(m->bit), src.data.data(), src.data.size())
                         : p_digest(m->bit, src.data, starts, c.bs);
        EXPECT_EQ(get_digest(ctx, m->bit), want) << m->name;
    }
    file_hash_free(ctx);
}

// The rows differ in their edges: short_tail ends with a range of just 1696 bytes, small_blocks
// leaves 232 bytes after one range of 32768, and a piece of 4095 falls one byte short of a 4096
// block. The row names become parts of test names, for which gtest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FileHashDigests,
    ::testing::Values(hash_case{"one_block", 512, 512, 1, 0, false},
                      hash_case{"short_tail", 100000, 4096, 4, 0, false},
                      hash_case{"one_task", 100000, 4096, 4, 0, true},
                      hash_case{"pipe_pieces", 70001, 8192, 3, 1000, false},
                      hash_case{"past_read_ahead", 5 << 20, 1 << 20, 3, 0, false},
                      hash_case{"small_blocks", 33000, 512, 64, 0, false},
                      // Blocks of the read-ahead chunk's size from a
                      // pipe: a chunk read for the end of one block
                      // holds the start of the next.
                      hash_case{"stream_pieces", (5 << 20) + 777, 2 << 20, 2, 1448, false, true},
                      hash_case{"stream_small_blocks", 300001, 4096, 8, 4095, false, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(FileHash, PoolAndSequentialGiveTheSameP) {
    mem_source src{digest_oracle::random_bytes(300000, 3)};
    bytes seq, pooled;
    for (bool use_pool : {false, true}) {
        errp e{};
        file_hash_param p = params(&src, HASH_MODE_PSHA256 | HASH_MODE_PMD5, 4096, 16);
        p.use_thread_pool = use_pool;
        file_hash* ctx = file_hash_open(&p, &e);
        ASSERT_NE(ctx, nullptr);
        hash_all(ctx, src.data.size(), 4096, 16);
        (use_pool ? pooled : seq) = get_digest(ctx, HASH_MODE_PSHA256);
        file_hash_free(ctx);
    }
    EXPECT_EQ(seq, pooled);
    // Another block size gives another P digest.
    errp e{};
    // 8192 * 8 is the same range of 65536 bytes as 4096 * 16, so only the block size differs from
    // the runs above.
    file_hash_param p = params(&src, HASH_MODE_PSHA256, 8192, 8);
    file_hash* ctx = file_hash_open(&p, &e);
    ASSERT_NE(ctx, nullptr);
    hash_all(ctx, src.data.size(), 8192, 8);
    EXPECT_NE(get_digest(ctx, HASH_MODE_PSHA256), seq);
    file_hash_free(ctx);
}

TEST(FileHash, CallersPoolIsUsedAndKept) {
    thread_pool_cfg cfg{3, "mine", nullptr};
    thread_pool* pool = thread_pool_init(&cfg);
    ASSERT_NE(pool, nullptr);
    mem_source src{digest_oracle::random_bytes(50000, 5)};
    errp e{};
    file_hash_param p = params(&src, HASH_MODE_PXXH3, 1024, 64);
    p.use_thread_pool = 1;
    p.pool = pool;
    file_hash* ctx = file_hash_open(&p, &e);
    ASSERT_NE(ctx, nullptr);
    // One range of 50000 bytes stays under the longest, 1024 * 64 = 65536, and makes 49 blocks,
    // the last of 848 bytes.
    ASSERT_EQ(file_hash_cal(ctx, 0, 50000), 0);
    std::vector<size_t> starts;
    for (size_t s = 0; s < 50000; s += 1024) {
        starts.push_back(s);
    }
    EXPECT_EQ(get_digest(ctx, HASH_MODE_PXXH3), p_digest(HASH_MODE_PXXH3, src.data, starts, 1024));
    // The context goes first and leaves the pool running, so the caller still has to shut the pool
    // down.
    file_hash_free(ctx);
    EXPECT_EQ(thread_pool_pending(pool), 0);  // still alive and usable
    thread_ctx_exit(pool);
}

TEST(FileHash, StateTextCarriesTheDigestsAcrossContexts) {
    const uint32_t mode = HASH_MODE_ALL;
    mem_source src{digest_oracle::random_bytes(3 * 8192 + 77, 11)};
    errp e{};
    file_hash_param p = params(&src, mode, 4096, 2);
    file_hash* first = file_hash_open(&p, &e);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(file_hash_cal(first, 0, 8192), 0);
    std::vector<char> state(64 * 1024);
    // The text holds the running state of every mode after 8192 bytes, so the first context can be
    // freed before the second one continues from it.
    ASSERT_EQ(file_hash_get_str(first, state.data(), state.size()), 0);
    file_hash_free(first);

    p.ctx_str = state.data();
    file_hash* second = file_hash_open(&p, &e);
    ASSERT_NE(second, nullptr) << errp_msg(&e);
    ASSERT_EQ(file_hash_cal(second, 8192, 8192), 0);
    // 8192 + 77 = 8269 exceeds the longest range, 4096 * 2 = 8192. The refused call must not move
    // the state: the same offset is hashed right after it, and the digests still have to match.
    ASSERT_EQ(file_hash_cal(second, 16384, 8192 + 77), -1);  // longer than the longest
    ASSERT_EQ(file_hash_cal(second, 16384, 8192), 0);
    ASSERT_EQ(file_hash_cal(second, 24576, 77), 0);

    // Fresh parameters, because p still carries the state text and would start this context in the
    // middle.
    file_hash_param whole_p = params(&src, mode, 4096, 2);
    file_hash* whole = file_hash_open(&whole_p, &e);
    ASSERT_NE(whole, nullptr);
    hash_all(whole, src.data.size(), 4096, 2);
    for (size_t i = 0; i < HASH_MODE_COUNT; i++) {
        uint32_t bit = hash_mode_at(i)->bit;
        EXPECT_EQ(get_digest(second, bit), get_digest(whole, bit)) << hash_mode_at(i)->name;
    }
    file_hash_free(second);
    file_hash_free(whole);
}

TEST(FileHash, SetCtxRestoresAndRefusesBrokenText) {
    mem_source src{digest_oracle::random_bytes(4096, 2)};
    errp e{};
    file_hash_param p = params(&src, HASH_MODE_SHA1 | HASH_MODE_PSM3, 1024, 2);
    file_hash* a = file_hash_open(&p, &e);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(file_hash_cal(a, 0, 2048), 0);
    std::vector<char> state(8192);
    ASSERT_EQ(file_hash_get_str(a, state.data(), state.size()), 0);
    // Opened without a state but with the same modes and block size, then moved to a's state. From
    // there both must hash the second half alike.
    file_hash* b = file_hash_open(&p, &e);
    ASSERT_EQ(file_hash_set_ctx(b, state.data()), 0);
    ASSERT_EQ(file_hash_cal(a, 2048, 2048), 0);
    ASSERT_EQ(file_hash_cal(b, 2048, 2048), 0);
    EXPECT_EQ(get_digest(a, HASH_MODE_SHA1), get_digest(b, HASH_MODE_SHA1));
    EXPECT_EQ(get_digest(a, HASH_MODE_PSM3), get_digest(b, HASH_MODE_PSM3));
    // Broken texts come last, after b's digests were compared, so nothing below relies on what a
    // refused restore leaves in b.
    EXPECT_EQ(file_hash_set_ctx(b, "sha1 1,2,3\npsm3 0"), -1);
    EXPECT_EQ(file_hash_set_ctx(b, "psm3 0"), -1);  // sha1's line missing
    file_hash_free(a);
    file_hash_free(b);
}

TEST(FileHash, BlockDigestListsOfTheLastRange) {
    mem_source src{digest_oracle::random_bytes(3000, 9)};
    errp e{};
    file_hash_param p = params(&src, HASH_MODE_PMD5 | HASH_MODE_PSHA1, 1024, 3);
    file_hash* ctx = file_hash_open(&p, &e);
    ASSERT_NE(ctx, nullptr);
    // The 3000 bytes make blocks of 1024, 1024 and 952, so each mode lists three digests.
    ASSERT_EQ(file_hash_cal(ctx, 0, 3000), 0);
    std::vector<char> text(4096);
    ASSERT_EQ(file_hash_get_pstr(ctx, text.data(), text.size()), 0);
    std::string t(text.data());
    std::string md5_1 = "";
    for (uint8_t b : digest_oracle::digest(EVP_md5, src.data.data() + 1024, 1024)) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        md5_1 += hex;
    }
    ASSERT_EQ(t.find("pmd5 "), 0u) << t;
    size_t nl = t.find('\n');
    std::string line = t.substr(5, nl - 5);
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 2) << line;
    // A bar on each side puts this digest in the middle, so the order of the list is checked as
    // well.
    EXPECT_NE(line.find("|" + md5_1 + "|"), std::string::npos) << line;
    EXPECT_EQ(t.find("psha1 ", nl), nl + 1);
    // The first call used up the lists: this one gives the mode names with nothing after them. The
    // earlier text was copied into t, because the buffer is overwritten here.
    ASSERT_EQ(file_hash_get_pstr(ctx, text.data(), text.size()), 0);
    EXPECT_STREQ(text.data(), "pmd5 \npsha1 ");
    file_hash_free(ctx);
}

TEST(FileHash, OpenRefusals) {
    mem_source src{bytes(10)};
    // 65536 * 65537 is 4295032832, which 32 bits would cut to a harmless-looking 65536. A block
    // count of 0 is not among the refusals, as it leaves the longest range to be set by the first
    // one.
    struct refusal {
        uint32_t mode;
        int64_t limit;
        uint32_t bs;
        uint32_t count;
        const char* state;
        int code;
    } cases[] = {
        {0x1000, 0, 512, 1, nullptr, VERR_NOT_SUPPORTED},
        {0, 0, 512, 1, nullptr, VERR_PARAM},
        {HASH_MODE_MD5, -1, 512, 1, nullptr, VERR_PARAM},
        {HASH_MODE_MD5, 0, 0, 1, nullptr, VERR_PARAM},
        {HASH_MODE_MD5, 0, 65536, 65537, nullptr, VERR_PARAM},
        {HASH_MODE_MD5, 0, 512, 1, "md5 zz", VERR_PARAM},
        {HASH_MODE_PSHA1, 0, 512, 1, "psha1 1,2", VERR_PARAM},
    };
    for (const auto& c : cases) {
        // A fresh errp for each row, so that the code checked below comes from this refusal.
        errp e{};
        file_hash_param p = params(&src, c.mode, c.bs, c.count);
        p.size_limit = c.limit;
        p.ctx_str = c.state;
        log_capture cap;
        EXPECT_EQ(file_hash_open(&p, &e), nullptr) << c.mode << " " << (c.state ? c.state : "");
        EXPECT_EQ(e.code, c.code);
    }
}

TEST(FileHash, FirstRangeSetsTheLongestRange) {
    mem_source src{digest_oracle::random_bytes(4096, 4)};
    errp e{};
    // A count of 0 gives no longest range. The first range sets it, rounded up to whole blocks:
    // 1000 bytes become 2 * 512 = 1024.
    file_hash_param p = params(&src, HASH_MODE_MD5, 512, 0);
    file_hash* ctx = file_hash_open(&p, &e);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(file_hash_cal(ctx, 0, 1000), 0);
    {
        log_capture cap;
        EXPECT_EQ(file_hash_cal(ctx, 1000, 2048), -1);
        EXPECT_TRUE(cap.contains("len=2048 > max_len=1024")) << cap.text();
    }
    // A range of exactly the longest is accepted, and the refused one left no trace: the digest
    // below covers 1000 + 1024 = 2024 bytes.
    EXPECT_EQ(file_hash_cal(ctx, 1000, 1024), 0);
    bytes short_buf(15);
    // MD5 needs 16 bytes, so 15 are refused. The digest can still be taken with a larger buffer
    // afterwards.
    EXPECT_EQ(file_hash_get_digest(ctx, HASH_MODE_MD5, short_buf.data(), short_buf.size()), -1);
    EXPECT_EQ(file_hash_get_digest(ctx, HASH_MODE_SHA1, short_buf.data(), short_buf.size()), -1);
    EXPECT_EQ(get_digest(ctx, HASH_MODE_MD5),
              digest_oracle::digest(EVP_md5, src.data.data(), 2024));
    file_hash_free(ctx);
}

TEST(FileHash, EndOfSourceAndReadFailures) {
    mem_source src{digest_oracle::random_bytes(1500, 8)};
    errp e{};
    file_hash_param p = params(&src, HASH_MODE_SHA256 | HASH_MODE_PSHA256, 1024, 4);
    file_hash* ctx = file_hash_open(&p, &e);
    ASSERT_NE(ctx, nullptr);
    // Asked for more than there is: ends at the short block, with success.
    EXPECT_EQ(file_hash_cal(ctx, 0, 4096), 0);
    EXPECT_EQ(get_digest(ctx, HASH_MODE_SHA256),
              digest_oracle::digest(EVP_sha256, src.data.data(), 1500));
    // A range that starts at the end.
    EXPECT_EQ(file_hash_cal(ctx, 1500, 1024), -1);
    // The code tells the end of the source from a read failure, as both return -1. file_hash_cal
    // takes no errp and reports through the one given to file_hash_open, so e must live as long as
    // the context.
    EXPECT_EQ(e.code, VERR_EOF);
    file_hash_free(ctx);

    // p still points to src, so the next context reads the changed source. With 8192 bytes in it,
    // a read past 2048 meets the failure and not the end of the data.
    src.fail_at = 2048;
    src.data = digest_oracle::random_bytes(8192, 8);
    file_hash* failing = file_hash_open(&p, &e);
    ASSERT_NE(failing, nullptr);
    EXPECT_EQ(file_hash_cal(failing, 0, 4096), -1);
    EXPECT_EQ(e.code, VERR_DEV_IO);
    EXPECT_STREQ(errp_msg(&e), "source read failed");
    file_hash_free(failing);
}

TEST(FileHash, SizeLimitStopsReadAhead) {
    mem_source src{digest_oracle::random_bytes(1 << 20, 1)};
    errp e{};
    file_hash_param p = params(&src, HASH_MODE_MD5, 512, 8);
    // The limit equals the range, 512 * 8 = 4096, far below the 1 MiB in the source, so the read
    // is clipped by the limit and not by the end of the data.
    p.size_limit = 4096;
    file_hash* ctx = file_hash_open(&p, &e);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(file_hash_cal(ctx, 0, 4096), 0);
    EXPECT_EQ(src.reads, 1);  // one chunk, clipped to the limit, served all eight blocks
    EXPECT_EQ(get_digest(ctx, HASH_MODE_MD5),
              digest_oracle::digest(EVP_md5, src.data.data(), 4096));
    file_hash_free(ctx);
}

}  // namespace
