// Mutex objects over pthread mutexes, allocated through the allocator hooks.
#include "libpal/env/os_mutex.h"

#include "libpal/memory/os_malloc.h"

// Creates mutexes on the heap or in the caller's storage and passes the locking calls on to
// pthreads. A mutex from os_mutex_new goes back through os_mutex_free, one from os_mutex_init
// through os_mutex_destroy, which leaves the storage alone.
os_mutex_t* os_mutex_new() noexcept {
    auto* m = static_cast<os_mutex_t*>(os_aligned_alloc(sizeof(os_mutex_t), alignof(os_mutex_t)));
    if (m == nullptr)
        return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        os_aligned_free(m);
        return nullptr;
    }
    return m;
}

void os_mutex_free(os_mutex_t* m) noexcept {
    if (m == nullptr)
        return;
    pthread_mutex_destroy(m);
    os_aligned_free(m);
}

int os_mutex_init(os_mutex_t* m) noexcept {
    return pthread_mutex_init(m, nullptr);
}

int os_mutex_destroy(os_mutex_t* m) noexcept {
    return pthread_mutex_destroy(m);
}

// pthreads reports success as 0, so the result is turned round here and a caller can test it as a
// truth value.
int os_mutex_lock(os_mutex_t* m) noexcept {
    return pthread_mutex_lock(m) == 0 ? 1 : 0;
}

int os_mutex_unlock(os_mutex_t* m) noexcept {
    return pthread_mutex_unlock(m) == 0 ? 1 : 0;
}

int os_mutex_trylock(os_mutex_t* m) noexcept {
    return pthread_mutex_trylock(m) == 0 ? 1 : 0;
}
