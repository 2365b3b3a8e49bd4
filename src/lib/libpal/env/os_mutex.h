// Mutex objects: a non-recursive POSIX mutex with default attributes.
//
// Results follow the mutex convention: lock, unlock and trylock return 1 on success and
// 0 on failure (nothing is logged). os_mutex_t is the platform mutex itself, so a
// condition variable can wait on it.
#pragma once

#include <pthread.h>

using os_mutex_t = pthread_mutex_t;

// A new initialised mutex in a block of the mutex's natural alignment; nullptr when
// the allocation fails.
os_mutex_t* os_mutex_new() noexcept;
// Destroys and releases a mutex from os_mutex_new; nullptr is ignored.
void os_mutex_free(os_mutex_t* m) noexcept;
// Initialises caller-provided storage; returns 0.
int os_mutex_init(os_mutex_t* m) noexcept;
// Destroys caller-provided storage; returns the platform's result (0 on success).
int os_mutex_destroy(os_mutex_t* m) noexcept;
int os_mutex_lock(os_mutex_t* m) noexcept;     // 1 locked, 0 failed
int os_mutex_unlock(os_mutex_t* m) noexcept;   // 1 unlocked, 0 failed
int os_mutex_trylock(os_mutex_t* m) noexcept;  // 1 taken, 0 held elsewhere or failed
