// Auto-reset event on one thread: pending signals, reset, time-outs and failed
// creation.
#include "libpal/env/cond.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct CondTest : ::testing::Test {
    pcond* c = nullptr;
    void SetUp() override {
        c = pcond_new();
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override {
        pcond_free(c);
    }
};

TEST_F(CondTest, PendingSignalIsConsumedOnceEvenWithTimeoutZero) {
    EXPECT_EQ(pcond_signal(c), 0);
    EXPECT_EQ(pcond_signal(c), 0);  // signals do not add up
    EXPECT_EQ(pcond_wait(c, 0), 0);
    EXPECT_EQ(pcond_wait(c, 0), -2);
    EXPECT_EQ(pcond_signal(c), 0);
    EXPECT_EQ(pcond_wait(c, -1), 0);  // no limit, but the flag is already set
    EXPECT_EQ(pcond_wait(c, 20), -2);
}

TEST_F(CondTest, ResetDropsThePendingSignal) {
    pcond_signal(c);
    EXPECT_EQ(pcond_reset(c), 0);
    EXPECT_EQ(pcond_wait(c, 0), -2);
    EXPECT_EQ(pcond_reset(c), 0);  // resetting a clear event is harmless
}

TEST_F(CondTest, TimeoutLastsAtLeastItsLength) {
    const auto t0 = steady_clock::now();
    EXPECT_EQ(pcond_wait(c, 100), -2);
    const auto spent = steady_clock::now() - t0;
    EXPECT_GE(spent, milliseconds(100));
    EXPECT_LT(spent, milliseconds(10000));
}

TEST_F(CondTest, NegativeTimeoutsBelowMinusOneDoNotBlock) {
    EXPECT_EQ(pcond_wait(c, -5), -2);
    pcond_signal(c);
    EXPECT_EQ(pcond_wait(c, -5), 0);
}

bool flag_ready(const void* arg) {
    return *static_cast<const bool*>(arg);
}

TEST_F(CondTest, WaitForReturnsAtOnceWhenReadyAndRunsItsTimeOutOtherwise) {
    bool ready = true;
    pcond_signal(c);
    EXPECT_EQ(pcond_wait_for(c, 1000, flag_ready, &ready), 0);
    EXPECT_EQ(pcond_wait(c, 0), 0);  // the pending signal was not touched

    // A stale signal wakes the first wait but proves nothing: the wait goes on.
    ready = false;
    pcond_signal(c);
    const auto t0 = steady_clock::now();
    EXPECT_EQ(pcond_wait_for(c, 50, flag_ready, &ready), -2);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(50));
    EXPECT_EQ(pcond_wait_for(c, 0, flag_ready, &ready), -2);
}

TEST(Cond, FailedCreationFreesWhatWasMade) {
    for (int nth = 1; nth <= 2; nth++) {  // the record, then the mutex
        alloc_fail fail(nth);
        EXPECT_EQ(pcond_new(), nullptr) << nth;
        EXPECT_EQ(fail.failures(), 1);
    }
}

TEST(Cond, RecordIsNaturallyAligned) {
    pcond* c = pcond_new();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % alignof(pcond), 0u);
    pcond_free(c);
}

}  // namespace
