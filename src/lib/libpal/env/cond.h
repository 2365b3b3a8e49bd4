// Auto-reset event: a condition variable, a mutex and a signalled flag.
//
// pcond_signal() sets the flag and wakes at most one waiter; pcond_wait() waits for
// the flag with a time-out and consumes it; pcond_reset() clears it without waking
// anyone. Signals do not accumulate: two signals before a wait satisfy one wait. A
// flag set before the wait is consumed at once, whatever the time-out.
//
// Time-outs are measured on the monotonic clock, so a change of the wall clock does
// not stretch or cut a wait.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "libpal/env/os_mutex.h"

struct pcond {
    pthread_cond_t cond;             // on OS_ABSTIME_CLOCK (monotonic)
    os_mutex_t* mutex;               // from os_mutex_new()
    std::atomic<int32_t> signalled;  // 0 or 1; changed only under the mutex
};

// nullptr when the record, the mutex or the condition variable cannot be had.
pcond* pcond_new() noexcept;
// No thread may be waiting on the event.
void pcond_free(pcond* c) noexcept;
// Sets the flag and wakes one waiter; the condition signal's result (0).
int pcond_signal(pcond* c) noexcept;
// Clears the flag; 0.
int pcond_reset(pcond* c) noexcept;
// timeout_ms: -1 no limit. 0 when signalled (the flag is consumed), -2 when the time-out
// passed first, -1 on another failure of the wait (logged).
int pcond_wait(pcond* c, int32_t timeout_ms) noexcept;

// Waits on the event until ready(arg) holds or the time-out (ms, -1 no limit) has run
// out, against one deadline: 0 when ready (also at once, without waiting), -2 on
// time-out, -1 when a wait failed. An auto-reset event may hold a signal that nobody
// waited for, so one wake-up alone does not prove the condition; the blocking queue,
// the ring buffer and the block queue wait through this.
using pcond_ready_fn = bool (*)(const void* arg);
int pcond_wait_for(pcond* c, int32_t timeout_ms, pcond_ready_fn ready, const void* arg) noexcept;
