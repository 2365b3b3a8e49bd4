// Progress line and summary texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dd_test_util.h"

namespace {

std::string dd_sha1_of(const std::string& b) {
    uint8_t d[20];
    hash_mode_digest(HASH_MODE_SHA1, b.data(), b.size(), d, sizeof(d));
    char hex[48];
    for (int i = 0; i < 20; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

struct print_fixture : ::testing::Test {
    ctx_guard g;
    fake_clock clock;
    char text[128];
    void SetUp() override {
        clock.attach(g.ctx);
        g->start_ms = clock.now;
        g->ibs = g->obs = 1048576;
        dd_progress_reset();
    }
    // One line at now (the first call primes the timer).
    std::string line_at(int64_t at, int64_t bad = DD_NO_OFFSET, int32_t secs = DD_NO_SLEEP) {
        if (dd_progress_text(g.ctx, at, bad, secs, text, sizeof(text)) != 0)
            return "<none>";
        return text;
    }
    std::string summary(int result) {
        ::testing::internal::CaptureStderr();
        dd_print_summary_final(g.ctx, result);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(print_fixture, FirstCallPrimesAndLinesComeAtMostOnceASecond) {
    EXPECT_EQ(line_at(clock.now), "<none>");
    g->bytes_done = 2097152;
    EXPECT_EQ(line_at(clock.now + 500), "<none>");
    EXPECT_EQ(line_at(clock.now + 1000), "\r2097152 bytes (2.0M), 2.00MB/S");
}

// The printed line, through the whole call: nearly every block calls it, and the calls
// between two lines end before the lock; the lines still come the moment a second has
// passed since the last one, and never between.
TEST_F(print_fixture, PrintedLinesComeEachSecondAndNeverBetween) {
    struct call {
        int64_t at;  // ms after the first call
        bool line;
    };
    const call calls[] = {{0, false},    {1, false},    {999, false},  {1000, true},
                          {1001, false}, {1999, false}, {2500, true},  {2499, false},
                          {3499, false}, {3500, true},  {3500, false}, {9000, true}};
    const int64_t t0 = clock.now;
    for (const call& c : calls) {
        SCOPED_TRACE(c.at);
        clock.now = t0 + c.at;
        g->bytes_done = g->bytes_done.load() + 4096;
        ::testing::internal::CaptureStderr();
        dd_print_progress(g.ctx, g->count, DD_NO_OFFSET, DD_NO_SLEEP);
        const std::string out = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(!out.empty(), c.line) << out;
        if (c.line) {
            EXPECT_EQ(out.rfind("\r", 0), 0u) << out;
        }
    }
}

TEST_F(print_fixture, FormsOfTheLine) {
    line_at(clock.now);
    g->bytes_done = 1048576;
    EXPECT_EQ(line_at(clock.now + 1000, DD_NO_OFFSET, 42), "\r1048576 bytes (1.0M), SLEEP 42S");
    EXPECT_EQ(line_at(clock.now + 2000, 1048576),
              "\r1048576 bytes (1.0M), bad_sector_offset=1048576");
    // An offset past 4 GiB is printed whole.
    EXPECT_EQ(line_at(clock.now + 3000, 5000000512),
              "\r1048576 bytes (1.0M), bad_sector_offset=5000000512");
    g->count = 4;
    g->rec_in_full = 1;
    g->bytes_done = 2097152;
    // 1 MiB/s, three blocks of 1 MiB left, one of four done.
    EXPECT_EQ(line_at(clock.now + 4000), "\r2097152 bytes (2.0M), 1024.0KB/S, 3.000 seconds, 25%");
}

TEST_F(print_fixture, ResumeShowsTheShareOfTheWholeOutput) {
    line_at(clock.now);
    g->flags |= DD_FLAG_RESUME;
    g->count = 2;
    g->off_count = 6;
    g->all_count = 8;
    g->rec_in_part = 1;
    const std::string l = line_at(clock.now + 1000);
    EXPECT_NE(l.find(", 87%"), std::string::npos) << l;
}

TEST_F(print_fixture, ShorterLineIsPaddedOverTheLongerOne) {
    char a[128] = "0123456789012345678901234567890123456789012345678901234567890123456789";  // 70
    EXPECT_EQ(dd_progress_pad(a, sizeof(a)), 70u);
    char b[128];
    memset(b, 'x', 60);
    b[60] = '\0';
    EXPECT_EQ(dd_progress_pad(b, sizeof(b)), 70u);
    EXPECT_EQ(std::string(b + 60), std::string(10, ' '));
    char c[128] = "short";
    EXPECT_EQ(dd_progress_pad(c, sizeof(c)), 60u);  // over the 60 of the last line
}

TEST_F(print_fixture, LongTextIsCutNotEmptied) {
    line_at(clock.now);
    g->count = INT64_MAX / 2;  // an enormous time left
    g->bytes_done = 1;
    const std::string l = line_at(clock.now + 1000);
    EXPECT_GT(l.size(), 20u);
    EXPECT_LE(l.size(), 127u);
}

TEST_F(print_fixture, SummaryOfACompleteCopy) {
    g->bytes_done = 3145728;
    g->bytes_read = 3145728;
    g->expected = 3145728;
    g->rec_in_full = 3;
    g->rec_out_full = 6;
    g->rec_out_part = 1;
    clock.now += 1500;
    const std::string s = summary(0);
    EXPECT_EQ(s,
              "3+0 records in\n6+1 records out\n3145728 bytes (3.0M) copied, [1.500 seconds], "
              "2.00MB/S\n");
}

TEST_F(print_fixture, UnreadBytesOfAShortCopyAndOfASmallerFixedOutput) {
    g->bytes_done = g->bytes_read = 3221225472;
    g->expected = 4294967296;
    EXPECT_NE(summary(0).find("need_bytes=1073741824 error: Unread completed\n"),
              std::string::npos);
    // The output took all it could hold, but the input had more.
    g->expected = 3221225472;
    g->in_beyond = 4096;
    EXPECT_EQ(dd_unread_bytes(g.ctx), 4096);
    EXPECT_NE(summary(0).find("need_bytes=4096 error"), std::string::npos);
}

TEST_F(print_fixture, SummaryRules) {
    // A failure before any byte prints nothing; a copy of nothing prints its zeros.
    EXPECT_EQ(summary(DD_ERR_IO), "");
    EXPECT_EQ(summary(0).rfind("0+0 records in\n0+0 records out\n0 bytes (0) copied, [", 0), 0u);
    // A run shorter than a millisecond is timed over 0.001 s.
    g->bytes_done = 1024;
    EXPECT_NE(summary(0).find("1000.0KB/S"), std::string::npos);
    // Zeroed damaged blocks show as bad bytes even without conv=bad_read.
    g->bad_bytes = 512;
    EXPECT_NE(summary(DD_ERR_IO).find("copied, bad_bytes: 512 (512), ["), std::string::npos);
}

TEST_F(print_fixture, StatusDigestsGoOnAfterASummary) {
    g->flags |= DD_FLAG_STATUS_MD5;
    g->md5 = hash_mode_state_new(HASH_MODE_MD5);
    hash_mode_state_update(HASH_MODE_MD5, g->md5, "abc", 3);
    char md5[64];
    char sha1[64];
    dd_status_digests(g.ctx, md5, sha1);
    EXPECT_STREQ(md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(sha1, "");
    hash_mode_state_update(HASH_MODE_MD5, g->md5, "def", 3);
    dd_status_digests(g.ctx, md5, sha1);
    EXPECT_STREQ(md5, "e80b5017098950fc58aad83c8c14978e");  // md5("abcdef")
}

TEST_F(print_fixture, EachStatusDigestTellsTheBytesItCovers) {
    g->flags |= DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1;
    g->md5 = hash_mode_state_new(HASH_MODE_MD5);
    g->sha1 = hash_mode_state_new(HASH_MODE_SHA1);
    char md5[64];
    char sha1[64];
    int64_t bytes[2] = {-1, -1};
    dd_status_digests(g.ctx, md5, sha1, bytes);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    // Each digest runs on its own: the two may cover different lengths for a moment.
    const std::string block(100000, 'x');
    hash_mode_state_update(HASH_MODE_MD5, g->md5, block.data(), block.size());
    hash_mode_state_update(HASH_MODE_SHA1, g->sha1, block.data(), 70001);
    dd_status_digests(g.ctx, md5, sha1, bytes);
    EXPECT_EQ(bytes[0], 100000);
    EXPECT_EQ(bytes[1], 70001);
    EXPECT_STREQ(sha1, dd_sha1_of(block.substr(0, 70001)).c_str());
    // A summary asked for from another thread before the run is prepared prints nothing.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    dd_print_summary(g.ctx, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Once it is, the snapshot goes to standard error only, each digest with its bytes.
    g->prepared = 1;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    dd_print_summary(g.ctx, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(err.find("MD5 so far (100000 bytes): " + std::string(md5) + "\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("SHA1 so far (70001 bytes): " + std::string(sha1) + "\n"), std::string::npos)
        << err;
}

}  // namespace
