// Summaries of running hash and byte-count runs, printed from another thread (as SIGUSR1
// asks): a count report is read while steps update it, a hash run prints no digest before
// it has finished them, and the final report is that of all the data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bd_fault_drv.h"
#include "dd_test_util.h"

namespace {

struct hash_run : ::testing::Test {
    std::vector<unsigned char> data = std::vector<unsigned char>(8 << 20);
    dd_options o{};
    std::string out, err;
    void SetUp() override {
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<unsigned char>(i % 3);
        bd_fault_disk_create("mt_hash", static_cast<int64_t>(data.size()))->data = data;
        dd_opts_default(&o);
        o.if_ = strdup("fault://mt_hash");
        o.ibs = o.obs = 4096;
        o.bs_count = 4;
        o.flags |= DD_FLAG_STATUS_NOXFER;
    }
    void TearDown() override {
        dd_opts_free(&o);
        bd_fault_disk_remove("mt_hash");
    }
    // Runs the job while another thread asks for summaries; the exit status.
    int run_with_summaries() {
        dd_ctx* ctx = dd_open();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int rc = dd_work(ctx, &o);
        for (int shown = 0; rc == 0 && dd_is_running(ctx) != 0 && shown < 100; shown++)
            dd_print_summary(ctx, 0);
        if (rc == 0)
            rc = dd_wait_stop(ctx);
        dd_close(ctx);
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return rc;
    }
};

TEST_F(hash_run, CountReportsWhileCountingEndWithTheWholeDistribution) {
    o.mode = DD_MODE_BCOUNT;
    ASSERT_EQ(run_with_summaries(), 0) << err;
    // The last report holds every byte: values 0 and 1 one more time than 2.
    const size_t last = err.rfind("Hex\tDec\tChr\tNo\t%\n");
    ASSERT_NE(last, std::string::npos);
    const std::string tail = err.substr(last);
    char line[64];
    snprintf(line, sizeof line, "\n00\t0\t");
    const size_t at = tail.find(line);
    ASSERT_NE(at, std::string::npos) << tail;
    EXPECT_EQ(std::stoull(tail.substr(tail.find('\t', at + strlen(line)) + 1)),
              (data.size() + 2) / 3);
}

TEST_F(hash_run, HashDigestsOnlyOnceFinished) {
    o.mode = DD_MODE_HASH;
    o.hash_set = HASH_MODE_MD5 | HASH_MODE_PSHA256;
    ASSERT_EQ(run_with_summaries(), 0) << err;
    uint8_t d[16];
    hash_mode_digest(HASH_MODE_MD5, data.data(), data.size(), d, sizeof d);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    // Snapshots of a running hash print no digest: every MD5 line (the final one, and
    // one of a snapshot that came after the end) holds the digest of all the data.
    size_t at = out.find("MD5: ");
    ASSERT_NE(at, std::string::npos) << out;
    for (; at != std::string::npos; at = out.find("MD5: ", at + 1))
        EXPECT_EQ(out.substr(at, 38), std::string("MD5: ") + hex + "\n") << out;
}

}  // namespace
