// Setting clamp: results and the warn lines.
#include "libpal/utils/var_chk.h"

#include <gtest/gtest.h>

#include <climits>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

TEST(VarChk, ClampsAndLogs) {
    // A value out of range becomes fix, not the nearest bound: 5 gives 80, not 10. fix itself is
    // not held to the range, as 7 for -10 to -1 shows. A max of 0 switches the upper bound off,
    // while a negative max still applies.
    const struct {
        int value;
        const char* name;
        int min, max, fix;
        int want;
        const char* logged;  // nullptr: nothing
    } rows[] = {
        {5, "port", 10, 100, 80, 80, "[port]=5 < min=10 fix=80"},
        {500, "port", 10, 100, 80, 80, "[port]=500 > max=100 fix=80"},
        {500, "port", 10, 0, 80, 500, nullptr},  // max 0: no upper bound
        {50, nullptr, 10, 100, 80, 50, nullptr},
        {5, nullptr, 10, 100, 80, 80, nullptr},  // clamped without a name: silent
        {10, "t", 10, 100, 1, 10, nullptr},      // both bounds are inclusive
        {100, "t", 10, 100, 1, 100, nullptr},
        {-5, "t", -10, -1, 7, -5, nullptr},  // signed comparisons
        {0, "t", -10, -1, 7, 7, "[t]=0 > max=-1 fix=7"},
        {INT_MIN, "t", 0, 0, 3, 3, "[t]=-2147483648 < min=0 fix=3"},
    };
    for (const auto& r : rows) {
        // A new capture for each row, so that lines from earlier rows are not counted.
        log_capture cap;
        EXPECT_EQ(var_int_check(r.value, r.name, r.min, r.max, r.fix), r.want) << r.value;
        const auto lines = cap.lines();
        if (r.logged == nullptr) {
            EXPECT_TRUE(lines.empty()) << r.value;
            // Silent rows have no line to look at, so the checks below are skipped.
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, r.logged);
        EXPECT_EQ(lines[0].flags, LOG2_WARN);
        EXPECT_EQ(lines[0].tag, "pal");
    }
}

}  // namespace
