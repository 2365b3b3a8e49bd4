// Difference recorder and byte scans: the limit rule in both modes, with and without
// the stop flag, length mismatches, a random check against a plain model, injected
// allocation failures, and the fill and replace scans.
#include "libpal/memory/mem_diff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "libpal/memory/mem_scan.h"
#include "test_support.h"

namespace {

// Compares buffers through a difference recorder and reads back four things: the count of
// differences, the bounded list of records, the end position and the error code. Lists are walked
// with lbuf_iter, and each entry is cast to the record type of the recorder's mode, so
// byte_records suits byte mode and block_records suits MDIFF_BS_MODE. The count goes on past the
// limit unless MDIFF_STOP ends the comparison. The scan tests at the end need no recorder.
std::vector<mem_diff_byte_rec> byte_records(const mem_diff* d) {
    std::vector<mem_diff_byte_rec> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_list(d), &it);
    while (void* p = lbuf_iter_next(&it))
        out.push_back(*static_cast<mem_diff_byte_rec*>(p));
    return out;
}

// Valid only for a recorder made with MDIFF_BS_MODE, because the entries are cast to
// mem_diff_bs_rec without a check.
std::vector<uint64_t> block_records(const mem_diff* d) {
    std::vector<uint64_t> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_list(d), &it);
    while (void* p = lbuf_iter_next(&it))
        out.push_back(static_cast<mem_diff_bs_rec*>(p)->pos);
    return out;
}

// Two 64-byte buffers that differ at 5 places.
struct five_diffs {
    unsigned char a[64], b[64];
    five_diffs() {
        memset(a, 0x11, sizeof a);
        memset(b, 0x11, sizeof b);
        // Each index serves as the new value. None of them equals the fill 0x11 (17), so all five
        // bytes really differ.
        for (int i : {3, 10, 11, 40, 63})
            b[i] = static_cast<unsigned char>(i);
    }
};

TEST(MemDiff, ByteModeRecordsUpToTheLimit) {
    // Both comparison functions must follow the same limit rule, so they share one set of
    // expectations.
    for (auto cmp : {mem_diff_cmp, mem_diff_cmp2}) {
        mem_diff* d = mem_diff_new(0x2, 2);  // 0x2: the caller's own bit
        ASSERT_NE(d, nullptr);
        five_diffs f;
        // The call returns 0 although differences exist; they show up in the count and in the
        // error code -3. Positions are base plus offset, so the differences at 3 and 10 are
        // recorded as 1003 and 1010.
        EXPECT_EQ(cmp(d, 1000, f.a, 64, f.b, 64), 0);
        EXPECT_EQ(mem_diff_get_count(d), 5u);
        EXPECT_EQ(mem_diff_get_list_count(d), 2u);
        const auto recs = byte_records(d);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].pos, 1003u);
        EXPECT_EQ(recs[0].a, 0x11);
        EXPECT_EQ(recs[0].b, 3);
        EXPECT_EQ(recs[1].pos, 1010u);
        EXPECT_EQ(mem_diff_get_err(d), -3);
        EXPECT_EQ(mem_diff_get_end(d), 1064);
        EXPECT_EQ(mem_diff_get_total(d), 1064);
        mem_diff_free(d);
    }
}

TEST(MemDiff, StopFlagEndsAtTheLimit) {
    mem_diff* d = mem_diff_new(MDIFF_STOP, 2);
    five_diffs f;
    unsigned char same[64] = {};
    EXPECT_EQ(mem_diff_cmp(d, 0, same, 64, same, 64), 0);
    EXPECT_EQ(mem_diff_get_end(d), 64);
    // The second record fills the list, so the comparison returns at offset 10 and the three later
    // differences are not counted.
    EXPECT_EQ(mem_diff_cmp(d, 64, f.a, 64, f.b, 64), -4);  // at the second difference
    EXPECT_EQ(mem_diff_get_count(d), 2u);
    EXPECT_EQ(mem_diff_get_list_count(d), 2u);
    EXPECT_EQ(mem_diff_get_err(d), -4);
    EXPECT_EQ(mem_diff_get_end(d), 64);  // not advanced
    mem_diff_free(d);
}

TEST(MemDiff, LimitZeroRecordsTheFirstOnly) {
    // A limit of 0 still keeps one record, so the position of the first difference is known; the
    // count goes on to 5.
    mem_diff* d = mem_diff_new(0, 0);
    five_diffs f;
    EXPECT_EQ(mem_diff_cmp2(d, 0, f.a, 64, f.b, 64), 0);
    EXPECT_EQ(mem_diff_get_list_count(d), 1u);
    EXPECT_EQ(mem_diff_get_count(d), 5u);
    EXPECT_EQ(mem_diff_get_err(d), -3);
    mem_diff_free(d);
}

TEST(MemDiff, BlockMode) {
    mem_diff* d = mem_diff_new(MDIFF_BS_MODE, 8);
    std::vector<unsigned char> a(512, 1), b(512, 1);
    EXPECT_EQ(mem_diff_cmp(d, 0, a.data(), 512, b.data(), 512), 0);
    EXPECT_EQ(mem_diff_get_end(d), 512);
    EXPECT_EQ(mem_diff_get_err(d), 0);
    EXPECT_EQ(mem_diff_get_list_count(d), 0u);
    // Both changed bytes lie in the same 512-byte block, so they make one record and raise the
    // count by one.
    b[100] = 2;
    b[200] = 2;
    EXPECT_EQ(mem_diff_cmp(d, 512, a.data(), 512, b.data(), 512), 0);
    EXPECT_EQ(block_records(d), std::vector<uint64_t>{512});  // one record per block
    EXPECT_EQ(mem_diff_get_count(d), 1u);
    EXPECT_EQ(mem_diff_get_err(d), -3);
    EXPECT_EQ(mem_diff_get_end(d), 1024);
    // Ten more blocks, 2 to 11, bring the count to 11. The list stays at its limit of 8, while the
    // end moves on to 12 * 512 = 6144.
    for (int64_t k = 2; k < 12; k++)
        EXPECT_EQ(mem_diff_add_bs(d, k * 512, 512), 0);
    EXPECT_EQ(mem_diff_get_count(d), 11u);
    EXPECT_EQ(mem_diff_get_list_count(d), 8u);
    EXPECT_EQ(mem_diff_get_end(d), 12 * 512);
    mem_diff_free(d);

    d = mem_diff_new(MDIFF_BS_MODE | MDIFF_STOP, 3);
    EXPECT_EQ(mem_diff_add_bs(d, 0, 512), 0);
    EXPECT_EQ(mem_diff_add_bs(d, 512, 512), 0);
    // The third record reaches the limit of 3, so this call reports the stop. The record itself is
    // kept.
    EXPECT_EQ(mem_diff_add_bs(d, 1024, 512), -4);
    EXPECT_EQ(mem_diff_get_err(d), -4);
    EXPECT_EQ(mem_diff_add_bs(d, 1536, 512), 0);  // full: counted only
    EXPECT_EQ(mem_diff_get_count(d), 4u);
    EXPECT_EQ(mem_diff_get_list_count(d), 3u);
    mem_diff_free(d);
}

TEST(MemDiff, DifferentLengths) {
    for (uint32_t flags : {0u, MDIFF_BS_MODE}) {
        mem_diff* d = mem_diff_new(flags, 8);
        std::vector<unsigned char> a(512), b(511);
        // A length mismatch is refused as a whole: the equal first 511 bytes do not move the end,
        // and no difference is counted.
        EXPECT_EQ(mem_diff_cmp(d, 0, a.data(), 512, b.data(), 511), -2);
        EXPECT_EQ(mem_diff_cmp2(d, 0, a.data(), 512, b.data(), 511), -2);
        EXPECT_EQ(mem_diff_get_err(d), -2);
        EXPECT_EQ(mem_diff_get_end(d), 0);
        EXPECT_EQ(mem_diff_get_count(d), 0u);
        // The caller can replace an error that is already set.
        EXPECT_EQ(mem_diff_set_err(d, -7), 0);
        EXPECT_EQ(mem_diff_get_err(d), -7);
        mem_diff_free(d);
    }
}

// Random ranges compared in order against a plain count of the differing bytes.
TEST(MemDiff, RandomRangesMatchModel) {
    std::mt19937 rng(3);
    for (int round = 0; round < 20; round++) {
        // Limits run from 0 to 49, so the special case of 0 can come up too.
        const int32_t limit = static_cast<int32_t>(rng() % 50);
        mem_diff* d = mem_diff_new(0, limit);
        std::vector<uint64_t> want_pos;
        uint64_t want_count = 0;
        int64_t pos = 0;
        for (int r = 0; r < 30; r++) {
            const size_t len = rng() % 300;
            std::vector<unsigned char> a(len), b(len);
            for (size_t i = 0; i < len; i++) {
                a[i] = static_cast<unsigned char>(rng());
                // About one byte in twenty is changed. XOR with 1 always gives a different value,
                // whereas a fresh random byte could match by chance.
                b[i] = rng() % 20 == 0 ? static_cast<unsigned char>(a[i] ^ 1) : a[i];
                if (a[i] != b[i]) {
                    want_count++;
                    // The model of the limit rule: store while below the limit, and store the
                    // first difference even when the limit is 0.
                    if (want_pos.size() < static_cast<size_t>(limit) || want_pos.empty())
                        want_pos.push_back(static_cast<uint64_t>(pos) + i);
                }
            }
            ASSERT_EQ(mem_diff_cmp2(d, pos, a.data(), len, b.data(), len), 0);
            // Each range starts where the last one ended, so the recorder's end must equal the sum
            // of all lengths. A length of 0 is allowed.
            pos += static_cast<int64_t>(len);
        }
        EXPECT_EQ(mem_diff_get_count(d), want_count);
        EXPECT_EQ(mem_diff_get_end(d), pos);
        std::vector<uint64_t> got;
        for (const auto& rec : byte_records(d))
            got.push_back(rec.pos);
        EXPECT_EQ(got, want_pos);
        EXPECT_EQ(mem_diff_get_err(d), want_count ? -3 : 0);
        mem_diff_free(d);
    }
}

TEST(MemDiff, AllocationFailures) {
    for (int nth = 1; nth <= 3; nth++) {  // record, list record, list mutex
        alloc_fail fail(nth);
        EXPECT_EQ(mem_diff_new(0, 8), nullptr) << nth;
    }
    mem_diff* d = mem_diff_new(0, 8);
    five_diffs f;
    {
        // The recorder already exists, so counting starts with the records: the one for offset 3
        // succeeds and the one for offset 10 fails.
        alloc_fail fail(2);  // the second record
        EXPECT_EQ(mem_diff_cmp(d, 0, f.a, 64, f.b, 64), -1);
    }
    EXPECT_EQ(mem_diff_get_err(d), -1);
    EXPECT_EQ(mem_diff_get_list_count(d), 1u);
    EXPECT_EQ(mem_diff_get_end(d), 0);
    mem_diff_free(d);

    d = mem_diff_new(MDIFF_BS_MODE, 8);
    {
        alloc_fail fail(1);
        EXPECT_EQ(mem_diff_add_bs(d, 0, 512), -1);
    }
    EXPECT_EQ(mem_diff_get_err(d), -1);
    // The block is counted even though its record could not be stored.
    EXPECT_EQ(mem_diff_get_count(d), 1u);
    mem_diff_free(d);
}

TEST(MemDiffDeath, AddBlockInByteModeIsFatal) {
    // The expected text is a regular expression, so its square brackets are escaped.
    EXPECT_FATAL_ASSERT(mem_diff_add_bs(mem_diff_new(0, 1), 0, 512),
                        "expr\\[ctx->flag & MDIFF_BS_MODE\\]: assert failed");
}

TEST(MemScan, IsFilled) {
    std::vector<unsigned char> z(4096, 0);
    EXPECT_TRUE(mem_is_filled(z.data(), 0, z.size()));
    EXPECT_TRUE(mem_is_prefixed(z.data(), 0, z.size()));
    EXPECT_FALSE(mem_is_filled(z.data(), 1, z.size()));
    // The first, second, a middle and the last byte, so that a scan skipping either end would be
    // caught.
    for (size_t at : {size_t{0}, size_t{1}, size_t{2047}, size_t{4095}}) {
        z[at] = 1;
        EXPECT_FALSE(mem_is_filled(z.data(), 0, z.size())) << at;
        z[at] = 0;
    }
    const unsigned char ab[3] = {0xab, 0xab, 0xab};
    EXPECT_TRUE(mem_is_filled(ab, 0xab, 3));
    EXPECT_TRUE(mem_is_filled(ab, 0x1ab, 3));  // compared as an 8-bit value
    EXPECT_TRUE(mem_is_filled(ab, 0xab, 1));
    // An empty range counts as filled, and its pointer may be null.
    EXPECT_TRUE(mem_is_filled(nullptr, 0, 0));
}

TEST(MemScan, ReplaceByte) {
    char text[] = {'a', 0, 'b', 0, 'c', 0};
    EXPECT_EQ(mem_replace_byte(text, 6, 0, ' '), 3u);
    // After the replacement the array has no zero byte left, so the length has to be given.
    EXPECT_EQ(std::string(text, 6), "a b c ");
    unsigned char hi[] = {0x41, 0x42, 0x41};
    // Only the low byte 0x41 of 0x141 is compared, which matches the first and third bytes.
    EXPECT_EQ(mem_replace_byte(hi, 3, 0x141, 'z'), 2u);  // 8-bit comparison
    EXPECT_EQ(hi[0], 'z');
    EXPECT_EQ(mem_replace_byte(hi, 0, 'z', 'y'), 0u);
}

}  // namespace
