// Assertions: the non-fatal form logs two error lines and continues; the fatal form
// logs one and raises SIGABRT.
#include "libpal/comm/os_assert.h"

#include <gtest/gtest.h>

#include "libpal/comm/pal_log.h"
#include "test_support.h"

namespace {

// Puts a non-fatal check inside a small function, so that a test sees both the log lines and
// control returning to the caller with -1.
int guarded(const char* data) {
    if (!PAL_CHECK(data != nullptr, "data"))
        return -1;
    return 0;
}

TEST(Assert, NonFatalLogsTwoErrorLinesAndReturns) {
    log_capture cap;
    EXPECT_EQ(guarded("x"), 0);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(guarded(nullptr), -1);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "expr[data]: assert failed\n");
    EXPECT_EQ(lines[0].flags, LOG2_ERR);
    EXPECT_EQ(lines[0].tag, "pal");
    // The first line names the function that contains the check, not the assertion code.
    EXPECT_EQ(lines[0].func, "guarded");
    EXPECT_EQ(lines[1].text, "[release no stack info]\n");
    EXPECT_EQ(lines[1].func, "pl_dump_stack");
    EXPECT_EQ(lines[1].flags, LOG2_ERR);
}

TEST(AssertDeath, FatalLogsAndAborts) {
    // The pattern is a regular expression, hence the escaped brackets; the empty one below accepts
    // any output.
    EXPECT_FATAL_ASSERT(PAL_CHECK_FATAL(1 + 1 == 3, "two"), "expr\\[two\\]: assert failed");
    EXPECT_FATAL_ASSERT(pl_fatal(), "");
}

}  // namespace
