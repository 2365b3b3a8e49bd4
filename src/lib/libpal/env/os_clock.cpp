// Clocks and deadlines: the wall and monotonic clocks, uptime, millisecond arithmetic on
// os_timespec and the deadlines of condition waits.
#include "libpal/env/os_clock.h"

#include <sys/sysinfo.h>

#include <limits>

namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kNsPerMs = 1000000;

}  // namespace

void os_clock_gettime(clockid_t clock, os_timespec* out) noexcept {
    timespec ts{};
    clock_gettime(clock, &ts);
    out->sec = static_cast<int64_t>(ts.tv_sec);
    out->nsec = static_cast<int32_t>(ts.tv_nsec);
}

void os_time_now(os_timespec* out) noexcept {
    os_clock_gettime(CLOCK_REALTIME, out);
}

void os_time_now(os_timeval* out) noexcept {
    os_gettimeofday(out);
}

int os_gettimeofday(os_timeval* out) noexcept {
    os_timespec now;
    os_time_now(&now);
    out->sec = now.sec;
    out->usec = now.nsec / 1000;
    return 1;
}

uint64_t os_time_ns() noexcept {
    os_timespec now;
    os_clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.sec) * kNsPerSec + static_cast<uint64_t>(now.nsec);
}

// Integer division: exact at any uptime (a double loses nanoseconds after 104 days).
uint64_t os_time_ms() noexcept {
    return os_time_ns() / kNsPerMs;
}

uint64_t os_time_us() noexcept {
    return os_time_ns() / 1000;
}

uint64_t os_uptime_ms() noexcept {
    struct sysinfo si {};
    if (sysinfo(&si) != 0)
        return 0;
    return static_cast<uint64_t>(si.uptime) * 1000;
}

void os_timespec_add_ms(os_timespec* t, int64_t ms) noexcept {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (ms == -1) {
        t->sec = kMax;
        t->nsec = 0;
        return;
    }
    // Negative counts are normalised too, so nsec always stays in 0..999,999,999.
    int64_t nsec = t->nsec + (ms % 1000) * kNsPerMs;
    int64_t carry = 0;
    if (nsec >= kNsPerSec) {
        nsec -= kNsPerSec;
        carry = 1;
    } else if (nsec < 0) {
        nsec += kNsPerSec;
        carry = -1;
    }
    int64_t sec;
    // A sum beyond the range stays at the far end instead of wrapping into the past.
    if (__builtin_add_overflow(t->sec, ms / 1000 + carry, &sec))
        sec = ms > 0 ? kMax : std::numeric_limits<int64_t>::min();
    t->sec = sec;
    t->nsec = static_cast<int32_t>(nsec);
}

void os_abstime_ms(struct timespec* out, int32_t ms) noexcept {
    if (ms == -1) {
        out->tv_sec = std::numeric_limits<time_t>::max();
        out->tv_nsec = 0;
        return;
    }
    os_timespec t;
    os_clock_gettime(OS_ABSTIME_CLOCK, &t);
    os_timespec_add_ms(&t, ms);
    out->tv_sec = static_cast<time_t>(t.sec);
    out->tv_nsec = t.nsec;
}
