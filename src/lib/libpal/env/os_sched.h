// Process and thread ids, yielding and sleeping.
//
// Sleeps run on the monotonic clock to an absolute end, so a signal that interrupts
// them (SIGUSR1 printing a summary, say) does not shorten them. -1 asks for a sleep
// that never ends.
#pragma once

#include <cstdint>

// The calling thread's system-wide id (gettid).
int32_t os_gettid() noexcept;
// The process id.
int32_t os_getpid() noexcept;
void os_sched_yield() noexcept;

// Sleeps us microseconds.
void os_usleep(uint64_t us) noexcept;
// Sleeps ms milliseconds; 0xFFFFFFFF (-1) sleeps forever.
void os_msleep(uint32_t ms) noexcept;
// Sleeps whole seconds; -1 sleeps forever; 0 or another negative count returns at once.
void os_sleep(int seconds) noexcept;
