// Error classes, the retry decision and the cool-down duty cycle, on a context whose
// clock the test moves.
#include <gtest/gtest.h>

#include "dd_test_util.h"
#include "libpal/comm/errp.h"
#include "libpal/comm/verr.h"

namespace {

struct class_row {
    int code;
    int err_class;   // dd_err_class
    int read_local;  // dd_read_errno, local file
    int read_net;    // dd_read_errno, remote disk
    int write_net;   // dd_write_errno, remote disk
};

TEST(DdClass, TablesOfEveryClassifier) {
    const class_row rows[] = {
        {-258, -1, -1, -1, -1},  // no such device
        {-102, -1, -1, -1, -1},  // file not found
        {-254, 0, -1, -3, -4},   // CRC error: a damaged sector
        {-250, 0, -1, -3, -4},   // device i/o error: a damaged sector
        {-12, -1, -1, -1, -1},   // not implemented: a refusal, asking again changes nothing
        {-8, -1, -1, -1, -1},    // no memory
        {-152, -1, -1, -1, -1},  // disk full
        {-38, -1, -1, -1, -1},   // access denied: an HTTP 403 on a read (a signed URL expired)
        {-89, -1, -1, -1, -1},   // authentication failure: a TLS peer no longer trusted
        {-225, -1, -1, -1, -1},  // a sector cipher that refuses its work
        {-147, -1, -1, -1, -1},  // damaged image head: never retried, never filled
        {-148, -1, -1, -1, -1},  // damaged record or reply
        {-466, -1, -1, -1, -1},  // reply that breaks the protocol
        {-70, -8, -8, -8, -8},   // cancelled: the run's own stop
        {-110, -3, -1, -3, -4},  // end of file
        {-40, -3, -1, -3, -4},   // time-out: a transport failure, retried
        {-400, -3, -1, -3, -4},  // network failure
        {-301, -3, -1, -3, -4},  // broken pipe: on a local output, the SIGPIPE stop
    };
    for (const class_row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(dd_err_class(r.code), r.err_class);
        EXPECT_EQ(dd_read_errno(DD_URL_FILE, r.code), r.code == -70 ? -8 : r.read_local);
        EXPECT_EQ(dd_read_errno(DD_URL_REMOTE, r.code), r.read_net);
        // A local output: a write error (exit 4, never retried), but a damaged image.
        const bool damaged = bd_err_class(r.code) == BD_XC_FORMAT;
        EXPECT_EQ(dd_write_errno(DD_URL_FILE, r.code), r.code == -70 || r.code == -301 ? -8
                                                       : damaged                       ? -1
                                                                                       : -4);
        EXPECT_EQ(dd_write_errno(DD_URL_REMOTE, r.code), r.write_net);
    }
}

// The one class table behind every classifier: each code of the system has exactly one
// class, and the codes the engine acts on sit in the class it acts on.
TEST(DdClass, EveryCodeOfTheSystemHasOneClass) {
    for (size_t i = 0; i < VERRMSG_COUNT; i++) {
        const int32_t c = bd_err_class(verrmsg[i].code);
        EXPECT_GE(c, BD_XC_DONE) << verrmsg[i].code;
        EXPECT_LE(c, BD_XC_STOPPED) << verrmsg[i].code;
        EXPECT_STRNE(bd_err_class_name(c), "unknown");
    }
    EXPECT_EQ(bd_err_class(0), BD_XC_DONE);
    EXPECT_EQ(bd_err_class(-250), BD_XC_MEDIUM);
    EXPECT_EQ(bd_err_class(-148), BD_XC_FORMAT);
    EXPECT_EQ(bd_err_class(-40), BD_XC_TRANSPORT);
    EXPECT_EQ(bd_err_class(-110), BD_XC_END);
}

TEST(DdClass, OpenErrorsTellMissingFilesFromOthers) {
    errp e{};
    for (const auto& [code, want] : {std::pair{-102, -1}, {-103, -1}, {-250, -2}, {-1, -2}}) {
        e.code = code;
        EXPECT_EQ(dd_open_errno(&e), want) << code;
    }
}

struct retry_fixture : ::testing::Test {
    ctx_guard g;
    fake_clock clock;
    void SetUp() override {
        clock.attach(g.ctx);
        g->bytes_done = 4096;  // something was transferred
    }
};

TEST_F(retry_fixture, ByCountAllowsLimitPlusOneRetriesInARow) {
    g->retry = dd_retry{2, 2, 1, 0, 0, 0};
    int retries = 0;
    while (dd_retry_again(g.ctx, DD_ERR_IO))
        retries++;
    EXPECT_EQ(retries, 3);
    // A good block starts the count again.
    g->retry.since_good = 0;
    EXPECT_TRUE(dd_retry_again(g.ctx, DD_ERR_WRITE));
}

TEST_F(retry_fixture, ByTimeRetriesUntilTheDeadline) {
    g->retry = dd_retry{1, 0, 5, 0, 60000, 0};
    int retries = 0;
    while (dd_retry_again(g.ctx, DD_ERR_OPEN)) {
        retries++;
        dd_retry_sleep(g.ctx);
    }
    EXPECT_EQ(retries, 13);  // at 0, 5, ..., 60 s after the first failure
    EXPECT_EQ(clock.sleeps, 13 * 5);
}

TEST_F(retry_fixture, NeverForStopsSuccessFatalResultsNoerrorOrNothingTransferred) {
    g->retry = dd_retry{2, 5, 1, 0, 0, 0};
    EXPECT_FALSE(dd_retry_again(g.ctx, DD_OK));
    EXPECT_FALSE(dd_retry_again(g.ctx, DD_ERR_FATAL));
    g->flags |= DD_FLAG_NOERROR;
    EXPECT_FALSE(dd_retry_again(g.ctx, DD_ERR_IO));
    g->flags &= ~static_cast<uint32_t>(DD_FLAG_NOERROR);
    g->bytes_done = 0;
    EXPECT_FALSE(dd_retry_again(g.ctx, DD_ERR_IO));
    g->bytes_done = 1;
    EXPECT_TRUE(dd_retry_again(g.ctx, DD_ERR_IO));
    // A write error of a local output (a full disk, /dev/full) fails again; a remote
    // output may come back.
    g->out_url_kind = DD_URL_FILE;
    EXPECT_FALSE(dd_retry_again(g.ctx, DD_ERR_WRITE));
    g->out_url_kind = DD_URL_REMOTE;
    EXPECT_TRUE(dd_retry_again(g.ctx, DD_ERR_WRITE));
    EXPECT_FALSE(dd_retry_again(g.ctx, DD_ERR_STOP));  // a closed pipe, SIGPIPE ignored
    dd_request_stop(g.ctx);
    EXPECT_FALSE(dd_retry_again(g.ctx, DD_ERR_IO));
}

TEST_F(retry_fixture, StopCutsTheDelayShort) {
    g->retry.delay_s = 30;
    clock.stop_after_sleeps = 3;
    dd_retry_sleep(g.ctx);
    EXPECT_EQ(clock.sleeps, 3);
}

TEST_F(retry_fixture, CoolDownWorksThenRestsSecondBySecond) {
    g->flags |= DD_FLAG_STATUS_NONE;
    g->cool_run_ms = 60000;
    g->cool_rest_ms = 60000;
    g->cool_start_ms = clock.now;
    clock.now += 59999;
    EXPECT_EQ(dd_cool_down(g.ctx), 0);
    EXPECT_EQ(clock.sleeps, 0);
    clock.now += 1;
    EXPECT_EQ(dd_cool_down(g.ctx), 0);
    EXPECT_EQ(clock.sleeps, 60);
    EXPECT_EQ(g->cool_start_ms, clock.now);  // a new working phase
}

TEST_F(retry_fixture, StopWhileRestingGivesTheStopCode) {
    g->flags |= DD_FLAG_STATUS_NONE;
    g->cool_run_ms = 1000;
    g->cool_rest_ms = 600000;
    g->cool_start_ms = clock.now - 1000;
    clock.stop_after_sleeps = 45;
    EXPECT_EQ(dd_cool_down(g.ctx), DD_ERR_STOP);
    EXPECT_EQ(clock.sleeps, 45);
}

}  // namespace
