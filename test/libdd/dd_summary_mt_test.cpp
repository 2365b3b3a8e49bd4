// The summary of a running copy or diff, printed from another thread (as SIGUSR1 asks),
// and a stop request from another thread: neither disturbs the work thread, the digests
// nor the differences found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bd_fault_drv.h"
#include "dd_test_util.h"
#include "libpal/os/os_thread.h"

namespace {

// Runs a job while this thread prints summaries of it as fast as it can (as SIGUSR1 asks,
// at most 200); the exit status, and what the run printed.
int run_with_summaries(const dd_options* o, std::string* out, std::string* err) {
    dd_ctx* ctx = dd_open();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int rc = dd_work(ctx, o);
    if (rc == 0) {
        for (int shown = 0; dd_is_running(ctx) != 0 && shown < 200; shown++)
            dd_print_summary(ctx, 0);
        rc = dd_wait_stop(ctx);
    }
    dd_close(ctx);
    *out = ::testing::internal::GetCapturedStdout();
    *err = ::testing::internal::GetCapturedStderr();
    return rc;
}

struct run_fixture : ::testing::Test {
    std::vector<unsigned char> data = std::vector<unsigned char>(8 << 20);
    dd_options o{};
    void SetUp() override {
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<unsigned char>(i * 7 + i / 4096);
        bd_fault_disk_create("mt_in", static_cast<int64_t>(data.size()))->data = data;
        bd_fault_disk_create("mt_out", static_cast<int64_t>(data.size()));
        dd_opts_default(&o);
        o.if_ = strdup("fault://mt_in");
        o.of = strdup("fault://mt_out");
        o.ibs = 4096;
        o.obs = 6144;
        o.flags |= DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_NOXFER;
    }
    void TearDown() override {
        dd_opts_free(&o);
        bd_fault_disk_remove("mt_in");
        bd_fault_disk_remove("mt_out");
    }
};

TEST_F(run_fixture, SummariesWhileCopyingLeaveTheFinalDigestRight) {
    std::string out;
    std::string err;
    const int rc = run_with_summaries(&o, &out, &err);
    EXPECT_EQ(rc, 0) << err;
    // Standard output holds the final digest of all the data and nothing else: the
    // snapshots print theirs on standard error.
    EXPECT_EQ(out, "MD5: " + dd_md5_hex(data) + "\n");
    // Snapshots never judge completeness.
    EXPECT_EQ(err.find("Unread completed"), std::string::npos);
}

TEST_F(run_fixture, StopFromAnotherThreadEndsWithTheStopCode) {
    dd_ctx* ctx = dd_open();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(dd_work(ctx, &o), 0);
    dd_request_stop(ctx);
    const int rc = dd_wait_stop(ctx);
    EXPECT_EQ(dd_is_stopped(ctx), DD_ERR_STOP);
    dd_close(ctx);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Stopped before the end: 8; a copy that was already done keeps its 0.
    EXPECT_TRUE(rc == 8 || rc == 0) << rc << err;
}

TEST_F(run_fixture, CloseWithoutWaitingStopsAndJoins) {
    dd_ctx* ctx = dd_open();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(dd_work(ctx, &o), 0);
    dd_close(ctx);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
}

// A diff with many differences in each unit, summaries printed meanwhile: the work
// thread's records, count and status are only read as a whole, and the final report
// still lists the first differences and counts them all. A sync with summaries still
// makes the target equal to the source.
struct diff_case {
    const char* name;
    int32_t mode;
    int32_t unit;
    const char* first;  // the first record line of the report
};
const diff_case kDiffCases[] = {
    {"bs", DD_MODE_DIFF, 4, "Offsets:\n0x0\n0x1000\n"},
    {"bin", DD_MODE_DIFF_BIN, 2, "Offsets:\n0x0:\t 00 5a\n0x1003:\t 00 5a\n"},
    {"byte", DD_MODE_DIFF, 2, "Offsets:\n0x0:\t 00 5a\n0x1003:\t 00 5a\n"},
    {"sync", DD_MODE_SYNC, 4, nullptr},
};

TEST(DiffSummary, SummariesWhileDiffingReadAConsistentSnapshot) {
    constexpr size_t kSize = 1 << 20;
    constexpr size_t kEvery = 4099;  // one difference in about every block
    std::vector<unsigned char> a(kSize, 0);
    std::vector<unsigned char> b(kSize, 0);
    size_t diffs = 0;
    for (size_t i = 0; i < kSize; i += kEvery, diffs++)
        b[i] = 0x5a;
    for (const diff_case& c : kDiffCases) {
        SCOPED_TRACE(c.name);
        bd_fault_disk_create("mt_da", static_cast<int64_t>(kSize))->data = a;
        bd_fault_disk* db = bd_fault_disk_create("mt_db", static_cast<int64_t>(kSize));
        db->data = b;
        dd_options o{};
        dd_opts_default(&o);
        o.if_ = strdup("fault://mt_da");
        o.of = strdup("fault://mt_db");
        o.mode = c.mode;
        o.diff_unit = c.unit;
        o.diff_max = 200;
        o.hash_bs = 4096;
        o.bs_count = 8;
        std::string out;
        std::string err;
        const int rc = run_with_summaries(&o, &out, &err);
        dd_opts_free(&o);
        const std::vector<unsigned char> synced = db->data;
        bd_fault_disk_remove("mt_da");
        bd_fault_disk_remove("mt_db");
        if (c.mode == DD_MODE_SYNC) {
            // The target now holds the source; every block that differed was written.
            EXPECT_EQ(rc, 0) << err;
            EXPECT_TRUE(synced == a);
            EXPECT_NE(err.find(" Sync "), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(rc, 5) << err;
        EXPECT_NE(out.find("diff_same=[NO not same!!!]\n"), std::string::npos) << out;
        EXPECT_NE(out.find(c.first), std::string::npos) << out.substr(0, 2000);
        const std::string total = "200 Show, " + std::to_string(diffs) + " (";
        EXPECT_NE(out.find(total), std::string::npos)
            << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        // One report on standard output, the final one; snapshots go to standard error.
        EXPECT_EQ(out.find("difference(s) found"), out.rfind("difference(s) found")) << out;
    }
}

}  // namespace
