// Clocks and deadlines.
//
// The wall clock (CLOCK_REALTIME) gives dates; every time-out of the system is measured
// in milliseconds on the monotonic clock (os_time_ms), which never jumps when the date
// is set. Deadlines for condition waits (os_abstime_ms) are on the monotonic clock too:
// condition variables are created with pthread_condattr_setclock (OS_ABSTIME_CLOCK).
// Nothing here fails: every result is a value.
#pragma once

#include <cstdint>
#include <ctime>

struct os_timespec {
    int64_t sec;   // seconds
    int32_t nsec;  // nanoseconds, 0 to 999,999,999
};

struct os_timeval {
    int64_t sec;   // seconds
    int32_t usec;  // microseconds, 0 to 999,999
};

// The clock of the deadlines that os_abstime_ms fills.
inline constexpr clockid_t OS_ABSTIME_CLOCK = CLOCK_MONOTONIC;

// Fills out from the given clock (CLOCK_REALTIME or CLOCK_MONOTONIC).
void os_clock_gettime(clockid_t clock, os_timespec* out) noexcept;
// The wall clock.
void os_time_now(os_timespec* out) noexcept;
// The wall clock in seconds and microseconds (os_gettimeofday), for callers that keep
// microseconds.
void os_time_now(os_timeval* out) noexcept;
// The wall clock in microseconds (rounded down); returns 1.
int os_gettimeofday(os_timeval* out) noexcept;
// The monotonic clock in nanoseconds, milliseconds and microseconds.
uint64_t os_time_ns() noexcept;
uint64_t os_time_ms() noexcept;
uint64_t os_time_us() noexcept;
// The system's uptime in whole seconds times 1000; 0 when it cannot be read.
uint64_t os_uptime_ms() noexcept;

// Adds ms milliseconds to t in place; -1 makes t the largest time ({INT64_MAX, 0}).
void os_timespec_add_ms(os_timespec* t, int64_t ms) noexcept;
// A deadline ms milliseconds from now on OS_ABSTIME_CLOCK; -1 is no time limit (the
// largest time_t, which never passes).
void os_abstime_ms(struct timespec* out, int32_t ms) noexcept;
