// Clocks and deadlines: millisecond arithmetic on os_timespec, the deadline of "no time
// limit", and each clock against the system clock it reads (bracketed, never timed).
#include "libpal/env/os_clock.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <sys/time.h>

#include <cstdint>
#include <limits>

namespace {

// Checks clock functions without waiting for time to pass. mono_ns reads the system's monotonic
// clock as one nanosecond count, and a value under test has to lie between a reading taken before
// it and one taken after it, so a slow machine only widens the window. Millisecond arithmetic
// needs no clock and is checked from a table of exact results.
uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

TEST(OsClock, AddMilliseconds) {
    struct row {
        os_timespec from;
        int64_t ms;
        os_timespec want;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    // The first row carries: 999500000 ns plus 500 ms is 1499500000 ns, which becomes one more
    // second and 499500000 ns. The count -1 is special and yields the largest time whatever the
    // start, whereas -200 really subtracts: 10.1 s becomes 9.9 s, with the nanoseconds kept
    // non-negative.
    const row rows[] = {
        {{10, 999500000}, 500, {11, 499500000}},
        {{10, 999500000}, 1500, {12, 499500000}},
        {{10, 500000000}, 500, {11, 0}},
        {{10, 0}, 999, {10, 999000000}},
        {{10, 0}, 0, {10, 0}},
        {{10, 123}, 86400000, {86410, 123}},
        {{10, 500000000}, -1, {max, 0}},
        {{10, 100000000}, -200, {9, 900000000}},  // other negative counts normalise
        {{max - 1, 0}, 5000, {max, 0}},           // saturates instead of wrapping
    };
    for (const row& r : rows) {
        os_timespec t = r.from;
        os_timespec_add_ms(&t, r.ms);
        EXPECT_EQ(t.sec, r.want.sec) << r.from.sec << "+" << r.ms;
        EXPECT_EQ(t.nsec, r.want.nsec) << r.from.sec << "+" << r.ms;
    }
}

TEST(OsClock, DeadlinesOnTheMonotonicClock) {
    EXPECT_EQ(OS_ABSTIME_CLOCK, CLOCK_MONOTONIC);
    timespec never;
    os_abstime_ms(&never, -1);
    EXPECT_EQ(never.tv_sec, std::numeric_limits<time_t>::max());
    EXPECT_EQ(never.tv_nsec, 0);

    // The deadline is computed between these two readings, so it must lie 1500 ms after some
    // moment between them.
    const uint64_t before = mono_ns();
    timespec soon;
    os_abstime_ms(&soon, 1500);
    const uint64_t after = mono_ns();
    const uint64_t at = uint64_t(soon.tv_sec) * 1000000000u + uint64_t(soon.tv_nsec);
    EXPECT_GE(at, before + 1500000000u);
    EXPECT_LE(at, after + 1500000000u);
    // The half second has to carry into tv_sec, since a timespec with 1000000000 ns or more is
    // invalid for system calls.
    EXPECT_LT(soon.tv_nsec, 1000000000);
}

TEST(OsClock, MonotonicReadingsAgreeWithTheSystemClock) {
    const uint64_t t0 = mono_ns();
    const uint64_t ns = os_time_ns();
    const uint64_t us = os_time_us();
    const uint64_t ms = os_time_ms();
    const uint64_t t1 = mono_ns();
    EXPECT_GE(ns, t0);
    EXPECT_LE(ns, t1);
    // The bounds are divided in the same way as the result; truncation keeps the order, so the
    // comparison needs no tolerance.
    EXPECT_GE(us, t0 / 1000);
    EXPECT_LE(us, t1 / 1000);
    EXPECT_GE(ms, t0 / 1000000);
    EXPECT_LE(ms, t1 / 1000000);
    uint64_t last = os_time_ms();
    for (int i = 0; i < 10000; i++) {
        const uint64_t now = os_time_ms();
        // Equal neighbours are allowed, because many readings fall within one millisecond.
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(OsClock, WallClockAndUptime) {
    // time() reads the coarse clock, which may lag the precise one by a tick: around a
    // second's turn the precise clock may already show the next second.
    const time_t before = time(nullptr);
    os_timespec now;
    os_time_now(&now);
    os_timeval tv;
    // Success is 1 here, unlike the 0 of the system's gettimeofday.
    EXPECT_EQ(os_gettimeofday(&tv), 1);
    os_timeval tv2;
    os_time_now(&tv2);
    const time_t after = time(nullptr) + 1;
    EXPECT_GE(tv2.sec, before);
    EXPECT_LE(tv2.sec, after);
    EXPECT_LT(tv2.usec, 1000000);
    EXPECT_GE(now.sec, before);
    EXPECT_LE(now.sec, after);
    EXPECT_GE(now.nsec, 0);
    EXPECT_LT(now.nsec, 1000000000);
    EXPECT_GE(tv.sec, before);
    EXPECT_LE(tv.sec, after);
    EXPECT_GE(tv.usec, 0);
    EXPECT_LT(tv.usec, 1000000);

    os_timespec mono;
    os_clock_gettime(CLOCK_MONOTONIC, &mono);
    EXPECT_GT(mono.sec * 1000 + mono.nsec / 1000000, 0);

    struct sysinfo a {};
    ASSERT_EQ(sysinfo(&a), 0);
    const uint64_t up = os_uptime_ms();
    struct sysinfo b {};
    ASSERT_EQ(sysinfo(&b), 0);
    // The uptime comes in whole seconds, so the two sysinfo readings, scaled by 1000, bound it
    // exactly.
    EXPECT_EQ(up % 1000, 0u);
    EXPECT_GE(up, uint64_t(a.uptime) * 1000);
    EXPECT_LE(up, uint64_t(b.uptime) * 1000);
}

}  // namespace
