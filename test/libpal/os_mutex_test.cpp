// Mutex objects on one thread: allocation with the mutex's alignment and its failure,
// the 1/0 results, caller-provided storage.
#include "libpal/env/os_mutex.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "test_support.h"

namespace {

TEST(OsMutex, NewLockTrylockUnlockFree) {
    os_mutex_t* m = os_mutex_new();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % alignof(os_mutex_t), 0u);
    EXPECT_EQ(os_mutex_lock(m), 1);
    EXPECT_EQ(os_mutex_trylock(m), 0);  // a default mutex is not recursive
    EXPECT_EQ(os_mutex_unlock(m), 1);
    EXPECT_EQ(os_mutex_trylock(m), 1);
    EXPECT_EQ(os_mutex_unlock(m), 1);
    os_mutex_free(m);
    os_mutex_free(nullptr);
}

TEST(OsMutex, AllocationFailureGivesNull) {
    alloc_fail fail(1);
    EXPECT_EQ(os_mutex_new(), nullptr);
    EXPECT_EQ(fail.failures(), 1);
}

TEST(OsMutex, CallerStorage) {
    struct holder {
        char before;
        os_mutex_t m;
    } h{};
    EXPECT_EQ(os_mutex_init(&h.m), 0);
    EXPECT_EQ(os_mutex_lock(&h.m), 1);
    EXPECT_EQ(os_mutex_unlock(&h.m), 1);
    EXPECT_EQ(os_mutex_destroy(&h.m), 0);
}

}  // namespace
