// Threads: the preconditions of creation are fatal assertions.
#include "libpal/os/os_thread.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

int32_t nothing(void*) {
    return 0;
}

// Each call breaks one precondition and keeps the other argument valid, so the expected message,
// given as a regular expression with escaped brackets, proves which check fired.
TEST(ThreadDeathTest, NameAndFunctionAreRequired) {
    EXPECT_FATAL_ASSERT(os_thread_init(nullptr, nothing, nullptr, 0),
                        "expr\\[name!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(os_thread_init("x", nullptr, nullptr, 0),
                        "expr\\[func!=NULL\\]: assert failed");
}

}  // namespace
