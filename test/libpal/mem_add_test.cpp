// Digest combiner: final digests and sum texts against a Python computation
// (fixtures/make_mem_add_fixtures.py wrote fixtures/mem_add_fixtures.txt), the byte order
// of the CRC input, the sum text round trip and its refusals, the record list across
// calls and repeated block numbers, short output buffers, failed allocations and the
// fatal checks.
#include "libpal/memory/mem_add.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes from_hex(const std::string& hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, sep);)
        out.push_back(item);
    return out;
}

std::string sum_text(const mem_add* m) {
    char buf[64 * 9];
    EXPECT_EQ(mem_add_get_sum(m, buf, sizeof buf), 0);
    return buf;
}

std::string record_text(const mem_add* m) {
    std::vector<char> buf(64 * 1024);
    EXPECT_EQ(mem_add_get_record(m, buf.data(), buf.size()), 0);
    return buf.data();
}

bytes digest(const mem_add* m, size_t len) {
    bytes out(len);
    EXPECT_EQ(mem_add_get_digest(m, out.data(), out.size()), 0);
    return out;
}

struct fixture_case {
    int len;
    std::string start;  // "-" for none
    std::vector<bytes> digests;
    std::string sums;
    bytes final;
};

std::vector<fixture_case> load_cases() {
    const auto path =
        std::filesystem::path(__FILE__).parent_path() / "fixtures" / "mem_add_fixtures.txt";
    std::ifstream in(path);
    std::vector<fixture_case> cases;
    for (std::string line; std::getline(in, line);) {
        const auto f = split(line, '\t');
        fixture_case c{std::stoi(f[0]), f[1], {}, f[3], from_hex(f[4])};
        for (const auto& d : split(f[2], ','))
            c.digests.push_back(from_hex(d));
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(MemAdd, MatchesTheIndependentComputation) {
    const auto cases = load_cases();
    ASSERT_GE(cases.size(), 16u);
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.digests.size());
        mem_add* m =
            mem_add_malloc(c.len, n > 0 ? n : 1, c.start == "-" ? nullptr : c.start.c_str());
        ASSERT_NE(m, nullptr);
        for (int k = 0; k < n; k++)
            mem_add_buf(m, c.digests[k].data(), k);
        EXPECT_EQ(sum_text(m), c.sums) << c.len << " " << n;
        EXPECT_EQ(digest(m, c.len), c.final) << c.len << " " << n;
        EXPECT_EQ(mem_add_get_count(m), static_cast<uint64_t>(n));
        mem_add_free(m);
    }
}

// The example of the format: 01 ff and 02 03 give the sums 3 and 0x102 and the final
// digest 09 1b; the sums' bytes taken least significant first would give 3a 47.
TEST(MemAdd, TwoByteExample) {
    mem_add* m = mem_add_malloc(2, 4, nullptr);
    const uint8_t d0[2] = {0x01, 0xff}, d1[2] = {0x02, 0x03};
    mem_add_buf(m, d1, 1);
    mem_add_buf(m, d0, 0);
    EXPECT_EQ(sum_text(m), "3,102");
    EXPECT_EQ(record_text(m), "01ff|0203");  // by slot, not by arrival
    EXPECT_EQ(digest(m, 2), (bytes{0x09, 0x1b}));
    EXPECT_NE(digest(m, 2), (bytes{0x3a, 0x47}));
    mem_add_free(m);
}

TEST(MemAdd, NothingAddedAndWrapping) {
    mem_add* m = mem_add_malloc(4, 2, nullptr);
    EXPECT_EQ(sum_text(m), "0,0,0,0");
    EXPECT_EQ(digest(m, 4), bytes(4, 0));
    EXPECT_EQ(record_text(m), "");
    EXPECT_EQ(mem_add_set_sum(m, "ffffffff,1,2,3"), 0);
    const uint8_t ff[4] = {0xff, 0xff, 0, 0};
    mem_add_buf(m, ff, 0);
    EXPECT_EQ(sum_text(m), "fe,100,2,3");
    mem_add_free(m);
}

TEST(MemAdd, SumTextRoundTrip) {
    mem_add* a = mem_add_malloc(16, 8, nullptr);
    for (int k = 0; k < 8; k++) {
        bytes d(16);
        for (size_t i = 0; i < d.size(); i++)
            d[i] = static_cast<uint8_t>(k * 37 + i * 11);
        mem_add_buf(a, d.data(), k);
    }
    const std::string saved = sum_text(a);
    mem_add* b = mem_add_malloc(16, 8, saved.c_str());
    EXPECT_EQ(sum_text(b), saved);
    EXPECT_EQ(digest(b, 16), digest(a, 16));
    mem_add_reset(b);
    EXPECT_EQ(mem_add_set_sum(b, saved.c_str()), 0);
    EXPECT_EQ(digest(b, 16), digest(a, 16));
    EXPECT_EQ(mem_add_get_count(b), 0u);  // the total is not part of the text
    mem_add_free(a);
    mem_add_free(b);
}

TEST(MemAdd, RefusedSumTexts) {
    const char* const bad[] = {
        "1,2",            // one item too few
        "1,2,3,4",        // one too many
        "",               // none
        "1,,3",           // an empty item
        "1,2,x",          // not hex
        "1,2,100000000",  // more than 32 bits
        "1, 2,3",         // blanks are not part of the text
        "1,2,3,",         // a trailing comma is an empty fourth item
    };
    mem_add* m = mem_add_malloc(3, 2, "a,b,c");
    const uint8_t d[3] = {1, 2, 3};
    for (const char* text : bad) {
        mem_add_buf(m, d, 0);
        EXPECT_EQ(mem_add_set_sum(m, text), -1) << text;
        EXPECT_EQ(record_text(m), "") << text;  // emptied either way
        mem_add_reset(m);
        EXPECT_EQ(mem_add_set_sum(m, "a,b,c"), 0);
    }
    // Leading zeros and upper case read as the same sums.
    EXPECT_EQ(mem_add_set_sum(m, "000000000A,B,0"), 0);
    EXPECT_EQ(sum_text(m), "a,b,0");
    mem_add_free(m);

    log_capture cap;
    m = mem_add_malloc(3, 2, "1,2");
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(cap.contains("set_sum [1,2] failed\n"));
    EXPECT_EQ(sum_text(m), "0,0,0");
    mem_add_free(m);
}

TEST(MemAdd, RecordListBelongsToOneCall) {
    mem_add* m = mem_add_malloc(1, 4, nullptr);
    const uint8_t a = 0x10, b = 0x20, c = 0x30;
    mem_add_buf(m, &a, 0);
    mem_add_buf(m, &b, 1);
    EXPECT_EQ(record_text(m), "10|20");
    mem_add_clear(m);
    mem_add_buf(m, &c, 0);
    EXPECT_EQ(record_text(m), "30");
    EXPECT_EQ(sum_text(m), "60");  // the digest covers both calls
    EXPECT_EQ(mem_add_get_count(m), 3u);
    mem_add_free(m);
}

// A block digested again overwrites its slot and is added to the sums again, but the
// record list still holds one entry per slot: it cannot run past its slots.
TEST(MemAdd, RepeatedBlockNumber) {
    mem_add* m = mem_add_malloc(1, 2, nullptr);
    const uint8_t a = 1, b = 2, c = 3;
    mem_add_buf(m, &a, 0);
    mem_add_buf(m, &b, 1);
    mem_add_buf(m, &c, 1);
    mem_add_buf(m, &c, 1);
    EXPECT_EQ(record_text(m), "01|03");
    EXPECT_EQ(sum_text(m), "9");
    EXPECT_EQ(mem_add_get_count(m), 4u);
    mem_add_free(m);
}

TEST(MemAdd, ShortOutputs) {
    mem_add* m = mem_add_malloc(2, 2, "3,102");
    uint8_t out[2] = {0xee, 0xee};
    EXPECT_EQ(mem_add_get_digest(m, out, 1), -1);
    EXPECT_EQ(out[0], 0xee);  // nothing written

    log_capture cap;
    char buf[5] = "xxxx";
    EXPECT_EQ(mem_add_get_sum(m, buf, 5), -1);  // "3,102" needs 6
    EXPECT_STREQ(buf, "");
    char fits[6];
    EXPECT_EQ(mem_add_get_sum(m, fits, sizeof fits), 0);
    EXPECT_STREQ(fits, "3,102");

    const uint8_t d[2] = {0xab, 0xcd};
    mem_add_buf(m, d, 0);
    mem_add_buf(m, d, 1);
    char rec[9] = "x";
    EXPECT_EQ(mem_add_get_record(m, rec, sizeof rec), -1);  // "abcd|abcd" needs 10
    EXPECT_STREQ(rec, "");
    char rec_fits[10];
    EXPECT_EQ(mem_add_get_record(m, rec_fits, sizeof rec_fits), 0);
    EXPECT_STREQ(rec_fits, "abcd|abcd");
    EXPECT_GE(cap.count("need_size="), 1);
    mem_add_free(m);
}

TEST(MemAdd, FailedAllocationsFreeWhatWasMade) {
    // Each of the allocations in turn (record, sums, mutex, slots, flags) fails once.
    for (int nth = 1; nth <= 5; nth++) {
        alloc_fail f(nth);
        EXPECT_EQ(mem_add_malloc(16, 4, nullptr), nullptr) << nth;
    }
    log_capture cap;
    EXPECT_EQ(mem_add_malloc(0, 4, nullptr), nullptr);
    EXPECT_EQ(mem_add_malloc(16, -1, nullptr), nullptr);
    EXPECT_EQ(mem_add_free(nullptr), 0);
}

TEST(MemAddDeath, FatalChecks) {
    mem_add* m = mem_add_malloc(2, 2, nullptr);
    const uint8_t d[2] = {};
    EXPECT_FATAL_ASSERT(mem_add_buf(m, nullptr, 0), "buf != NULL");
    EXPECT_FATAL_ASSERT(mem_add_buf(m, d, 2), "r_idx >= 0 && r_idx < ctx->r_count");
    EXPECT_FATAL_ASSERT(mem_add_buf(m, d, -1), "r_idx >= 0 && r_idx < ctx->r_count");
    mem_add_free(m);
    mem_add* none = mem_add_malloc(2, 0, nullptr);  // no slots: no digest is accepted
    EXPECT_FATAL_ASSERT(mem_add_buf(none, d, 0), "r_idx >= 0 && r_idx < ctx->r_count");
    mem_add_free(none);
}

}  // namespace
