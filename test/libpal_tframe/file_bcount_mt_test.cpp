/*
 * Checks a counter of byte values against a plain loop over the same data. An in-memory source
 * feeds the counter through its read callback, block by block, either on the calling thread or on
 * a thread pool. The counts come out as a line of 256 hex numbers, which can be passed to a later
 * counter to carry on or turned into a report and percentages. A context is opened, given its
 * ranges, read out and then freed; on the pool, a later range must not be longer than the first
 * one allowed for.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../libpal/digest_oracle.h"
#include "libpal/comm/errp.h"
#include "libpal/tframe/file_bcount.h"
#include "test_support.h"

namespace {

struct mem_source {
    std::vector<uint8_t> data;
    // Reads like a file: a request across the end is cut short and one at or past the end gives 0.
    // With 1000 bytes, 256 asked for at offset 768 returns 232.
    static int64_t read(void* h, void* buf, size_t len, int64_t off) {
        auto* s = static_cast<mem_source*>(h);
        if (off >= static_cast<int64_t>(s->data.size())) {
            return 0;
        }
        size_t n = std::min(len, s->data.size() - static_cast<size_t>(off));
        memcpy(buf, s->data.data() + off, n);
        return static_cast<int64_t>(n);
    }
    static int vperror(void*, errp* e) {
        return ERRP_SET(e, VERR_DEV_IO, "read failed");
    }
};

// The parameters hold plain pointers, so src must live as long as the counter reads from it, and
// the saved text at least through the open call.
file_bcount_param params(mem_source* src, uint32_t bs, bool pool, const char* saved = nullptr) {
    file_bcount_param p{};
    p.handle = src;
    p.read = mem_source::read;
    p.vperror = mem_source::vperror;
    p.block_size = bs;
    p.use_thread_pool = pool;
    p.ctx_str = saved;
    return p;
}

std::string counter_text(file_bcount* ctx) {
    // Ample here: the largest stream counted this way has 123457 bytes, so a count takes at most
    // five hex digits, and 256 of them with commas and terminator fit in 1536 bytes.
    std::vector<char> text(4096);
    EXPECT_EQ(file_bcount_get_str(ctx, text.data(), text.size()), 0);
    return text.data();
}

// Builds the text independently of the library: lower-case hex, commas between values and none
// after the last. For 1000 zero bytes it starts with "3e8,0,".
std::string expected_text(const std::vector<uint8_t>& data) {
    uint64_t counts[256] = {};
    for (uint8_t b : data) {
        counts[b]++;
    }
    std::string s;
    for (int i = 0; i < 256; i++) {
        char buf[32];
        snprintf(buf, sizeof buf, i < 255 ? "%llx," : "%llx",
                 static_cast<unsigned long long>(counts[i]));
        s += buf;
    }
    return s;
}

TEST(FileBcount, ZerosAndRandomDataOnBothPaths) {
    mem_source zeros{std::vector<uint8_t>(1000, 0)};
    mem_source rnd{digest_oracle::random_bytes(123457, 3)};
    for (bool pool : {false, true}) {
        errp e{};
        file_bcount_param pz = params(&zeros, 256, pool);
        file_bcount* z = file_bcount_open(&pz, &e);
        ASSERT_NE(z, nullptr);
        // 1000 is not a multiple of the 256-byte block, so the last block holds 232 bytes.
        ASSERT_EQ(file_bcount_cal(z, 0, 1000), 0);
        std::string t = counter_text(z);
        EXPECT_EQ(t.substr(0, 4), "3e8,");
        EXPECT_EQ(t, expected_text(zeros.data));
        file_bcount_free(z);

        file_bcount_param pr = params(&rnd, 4096, pool);
        file_bcount* r = file_bcount_open(&pr, &e);
        ASSERT_NE(r, nullptr);
        // Each range is ten blocks. The fourth starts at 122880 with 577 bytes left, so a range
        // running past the end of the data must still succeed.
        for (uint64_t off = 0; off < rnd.data.size(); off += 40960) {
            ASSERT_EQ(file_bcount_cal(r, off, 40960), 0) << off;
        }
        EXPECT_EQ(counter_text(r), expected_text(rnd.data)) << "pool=" << pool;
        file_bcount_free(r);
    }
}

TEST(FileBcount, SavedTextCarriesOnAndBadTextStartsFromZero) {
    mem_source src{digest_oracle::random_bytes(8192, 4)};
    errp e{};
    file_bcount_param p = params(&src, 1024, false);
    file_bcount* first = file_bcount_open(&p, &e);
    ASSERT_EQ(file_bcount_cal(first, 0, 4096), 0);
    std::string saved = counter_text(first);
    file_bcount_free(first);

    file_bcount_param p2 = params(&src, 1024, true, saved.c_str());
    // The first half was counted on the calling thread and the second goes to the pool, so the
    // saved text has to work across both paths.
    file_bcount* second = file_bcount_open(&p2, &e);
    ASSERT_EQ(file_bcount_cal(second, 4096, 4096), 0);
    EXPECT_EQ(counter_text(second), expected_text(src.data));
    file_bcount_free(second);

    // Cutting at the last comma leaves one value too few. Opening still succeeds, but with no
    // counts taken over: had the 255 been kept, the total after all 8192 bytes would be too high.
    std::string short_text = saved.substr(0, saved.rfind(','));  // 255 values
    file_bcount_param p3 = params(&src, 1024, false, short_text.c_str());
    file_bcount* third = file_bcount_open(&p3, &e);
    ASSERT_EQ(file_bcount_cal(third, 0, 8192), 0);
    EXPECT_EQ(counter_text(third), expected_text(src.data));
    file_bcount_free(third);
    EXPECT_EQ(file_bcount_report(short_text.c_str()), nullptr);
}

TEST(FileBcount, ReportLinesAndZeroTotal) {
    // Five bytes make the shares easy to follow: two 'A' are 40%, each of the others 20%. The
    // bytes 00, 1F and 7F are not printable and show as a dot.
    std::vector<uint8_t> data = {'A', 'A', 0, 0x1f, 0x7f};
    char* report = file_bcount_report(expected_text(data).c_str());
    ASSERT_NE(report, nullptr);
    std::string r(report);
    // The report is a heap block owned by the caller and released with plain free.
    free(report);
    EXPECT_EQ(r.find("Hex\tDec\tChr\tNo\t%\n"), 0u);
    EXPECT_NE(r.find("\n41\t65\tA\t2\t40.00%\n"), std::string::npos);
    EXPECT_NE(r.find("\n00\t0\t.\t1\t20.00%\n"), std::string::npos);
    EXPECT_NE(r.find("\n1F\t31\t.\t1\t20.00%\n"), std::string::npos);
    EXPECT_NE(r.find("\n7F\t127\t.\t1\t20.00%\n"), std::string::npos);
    // One heading plus a line for each of the 256 values, including those that do not occur.
    EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 257);

    // With no bytes counted the total is 0, and the shares must come out as 0.00 instead of the
    // result of 0/0.
    char* empty = file_bcount_report(expected_text({}).c_str());
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(std::string(empty).find("\n41\t65\tA\t0\t0.00%\n"), std::string::npos);
    free(empty);

    file_bcount_stat st{};
    ASSERT_EQ(file_bcount_stat_str(expected_text(data).c_str(), &st), 0);
    EXPECT_DOUBLE_EQ(st.pct['A'], 40.0);
    EXPECT_DOUBLE_EQ(st.max, 40.0);
    // Byte values that do not occur take part in the minimum, so it is 0 and not 20.
    EXPECT_DOUBLE_EQ(st.min, 0.0);
    EXPECT_DOUBLE_EQ(st.max_non_zero, 40.0);
    EXPECT_EQ(file_bcount_stat_str("1,2,3", &st), -1);
    EXPECT_EQ(file_bcount_report("zz"), nullptr);
}

TEST(FileBcount, LongerSecondRangeOnThePoolFails) {
    mem_source src{digest_oracle::random_bytes(10000, 6)};
    errp e{};
    file_bcount_param p = params(&src, 1024, true);
    file_bcount* ctx = file_bcount_open(&p, &e);
    ASSERT_EQ(file_bcount_cal(ctx, 0, 2048), 0);
    log_capture cap;
    // The first range was two blocks of 1024 and this one is four. On the pool that is refused
    // with -1, not split up, so callers there should begin with their longest range.
    EXPECT_EQ(file_bcount_cal(ctx, 2048, 4096), -1);
    EXPECT_TRUE(cap.contains("alloc_wait_wctx failed"));
    file_bcount_free(ctx);
}

TEST(FileBcount, WholeFile) {
    temp_dir dir;
    auto data = digest_oracle::random_bytes(300001, 12);
    std::ofstream(dir.file("f"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    // One slot more than there are byte values: index 256 receives the total.
    uint64_t counts[257];
    file_bcount_stat st{};
    ASSERT_EQ(file_bcount_file(dir.file("f").c_str(), 65536, counts, &st), 0);
    EXPECT_EQ(counts[256], data.size());
    uint64_t want[256] = {};
    for (uint8_t b : data) {
        want[b]++;
    }
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(counts[i], want[i]) << i;
    }
    EXPECT_EQ(file_bcount_file(dir.file("missing").c_str(), 65536, counts, &st), -1);
}

}  // namespace
