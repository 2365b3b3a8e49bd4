// Auto-reset event: creation on the monotonic clock, signal, reset and the timed wait.
#include "libpal/env/cond.h"

#include <cerrno>
#include <new>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_clock.h"
#include "libpal/memory/os_malloc.h"

// Builds an event that remembers one signal, so a signal sent before the wait is not lost. Signal,
// reset and wait change the flag under the same mutex that the condition variable releases while
// sleeping, so no signal can slip in between a waiter's test of the flag and its sleep.
// pcond_wait_for adds a caller's predicate on top and repeats pcond_wait with the time that
// remains. Creation undoes its earlier steps when a later one fails, so a caller gets a complete
// event or nullptr.
pcond* pcond_new() noexcept {
    void* mem = os_aligned_zalloc(sizeof(pcond), alignof(pcond));
    if (mem == nullptr)
        return nullptr;
    auto* c = new (mem) pcond{};
    if ((c->mutex = os_mutex_new()) == nullptr) {
        os_aligned_free(c);
        return nullptr;
    }
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_condattr_setclock(&attr, OS_ABSTIME_CLOCK) == 0 &&
             pthread_cond_init(&c->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        os_mutex_free(c->mutex);
        os_aligned_free(c);
        return nullptr;
    }
    return c;
}

void pcond_free(pcond* c) noexcept {
    os_mutex_free(c->mutex);
    pthread_cond_destroy(&c->cond);
    c->~pcond();
    os_aligned_free(c);
}

int pcond_signal(pcond* c) noexcept {
    os_mutex_lock(c->mutex);
    c->signalled.store(1, std::memory_order_relaxed);
    const int ret = pthread_cond_signal(&c->cond);
    os_mutex_unlock(c->mutex);
    return ret;
}

int pcond_reset(pcond* c) noexcept {
    os_mutex_lock(c->mutex);
    c->signalled.store(0, std::memory_order_relaxed);
    os_mutex_unlock(c->mutex);
    return 0;
}

// The deadline is absolute and taken once, before the lock, so time spent getting the mutex counts
// and spurious wake-ups do not extend the wait. With a time-out of 0 the flag is still tested
// first: a set flag gives 0, a clear one -2.
int pcond_wait(pcond* c, int32_t timeout_ms) noexcept {
    // A time-out below -1 is one that has already run out, not "no limit": a caller
    // that computed a remaining time must not end up waiting forever.
    const bool forever = timeout_ms == -1;
    timespec until;
    os_abstime_ms(&until, timeout_ms < 0 ? 0 : timeout_ms);
    os_mutex_lock(c->mutex);
    while (c->signalled.load(std::memory_order_relaxed) == 0) {
        const int ret = forever ? pthread_cond_wait(&c->cond, c->mutex)
                                : pthread_cond_timedwait(&c->cond, c->mutex, &until);
        if (ret == 0)
            continue;  // a signal or a spurious wake-up: test the flag again
        os_mutex_unlock(c->mutex);
        if (ret == ETIMEDOUT)
            return -2;
        PAL_ERR("pthread_cond_timedwait error ret=%d", ret);
        return -1;
    }
    c->signalled.store(0, std::memory_order_relaxed);
    os_mutex_unlock(c->mutex);
    return 0;
}

int pcond_wait_for(pcond* c, int32_t timeout_ms, pcond_ready_fn ready, const void* arg) noexcept {
    if (ready(arg))
        return 0;
    if (timeout_ms < -1)
        timeout_ms = 0;
    const uint64_t start = os_time_ms();
    for (;;) {
        int32_t left = -1;
        if (timeout_ms >= 0) {
            const uint64_t spent = os_time_ms() - start;
            const auto limit = static_cast<uint64_t>(timeout_ms);
            // With a limit of 100 ms and a stale signal consumed after 30 ms, the next wait gets
            // 70. The comparison comes first because the unsigned subtraction would wrap once
            // spent passes limit.
            left = spent >= limit ? 0 : static_cast<int32_t>(limit - spent);
        }
        const int r = pcond_wait(c, left);
        if (ready(arg))
            return 0;
        if (r < 0)
            return r;
        // A wait with nothing left can still return 0 by consuming a set flag, so the loop ends
        // here even if signals keep arriving.
        if (left == 0)
            return -2;
    }
}
