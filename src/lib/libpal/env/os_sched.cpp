// Ids, yielding and sleeping. Every sleep ends at an absolute time on the monotonic
// clock and is resumed after signals until that time has come.
#include "libpal/env/os_sched.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "libpal/env/os_clock.h"

namespace {

constexpr uint32_t kForeverMs = 0xFFFFFFFFu;

[[noreturn]] void sleep_forever() {
    for (;;)
        pause();
}

void sleep_ns(uint64_t ns) {
    if (ns == 0)
        return;
    os_timespec end;
    os_clock_gettime(CLOCK_MONOTONIC, &end);
    const uint64_t total = static_cast<uint64_t>(end.nsec) + ns % 1000000000u;
    end.sec += static_cast<int64_t>(ns / 1000000000u + total / 1000000000u);
    end.nsec = static_cast<int32_t>(total % 1000000000u);
    const timespec ts = {static_cast<time_t>(end.sec), end.nsec};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

int32_t os_gettid() noexcept {
    return static_cast<int32_t>(gettid());
}

int32_t os_getpid() noexcept {
    return static_cast<int32_t>(getpid());
}

void os_sched_yield() noexcept {
    sched_yield();
}

void os_usleep(uint64_t us) noexcept {
    sleep_ns(us * 1000);
}

void os_msleep(uint32_t ms) noexcept {
    if (ms == kForeverMs)
        sleep_forever();
    sleep_ns(uint64_t{ms} * 1000000u);
}

// The seconds are not multiplied into 32 bits: long sleeps last as long as asked.
void os_sleep(int seconds) noexcept {
    if (seconds == -1)
        sleep_forever();
    if (seconds <= 0)
        return;
    sleep_ns(static_cast<uint64_t>(seconds) * 1000000000u);
}
