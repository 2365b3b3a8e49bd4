// The 64-bit operands (count, skip, seek, offset) at and around 2^63: a value that fits
// an int64 is kept exactly, one past it is the usage exit, whatever its spelling (digits,
// leading zeros, a unit suffix that carries it over, a wrap past 2^64).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vzdd_args.h"

namespace {

struct range_case {
    const char* value;
    bool taken;
    int64_t want;  // when taken
};

class VzddArgsRange : public ::testing::TestWithParam<range_case> {};

TEST_P(VzddArgsRange, EveryKeyKeepsOrRefusesTheValue) {
    const range_case& c = GetParam();
    for (const char* key : {"count", "skip", "seek", "offset"}) {
        dd_options o;
        dd_opts_default(&o);
        const std::string arg = std::string(key) + "=" + c.value;
        const int rc = dd_parse_operand(&o, arg.c_str(), nullptr);
        if (c.taken) {
            EXPECT_EQ(rc, VZDD_ARG_OK) << arg;
            const int64_t got = std::string(key) == "count"  ? o.count
                                : std::string(key) == "seek" ? o.seek
                                                             : o.skip;
            EXPECT_EQ(got, c.want) << arg;
        } else {
            EXPECT_EQ(rc, VZDD_ARG_USAGE) << arg;
            EXPECT_EQ(o.count, 0) << arg;
            EXPECT_EQ(o.skip, 0) << arg;
            EXPECT_EQ(o.seek, 0) << arg;
        }
        dd_opts_free(&o);
    }
}

constexpr int64_t kMax = INT64_MAX;

INSTANTIATE_TEST_SUITE_P(
    Table, VzddArgsRange,
    ::testing::Values(
        range_case{"9223372036854775807", true, kMax},
        range_case{"9223372036854775806", true, kMax - 1},
        range_case{"0009223372036854775807", true, kMax},
        range_case{"9223372036854775808", false, 0}, range_case{"0009223372036854775808", false, 0},
        range_case{"18446744073709551615", false, 0}, range_case{"18446744073709551616", false, 0},
        range_case{"36893488147419103232", false, 0},
        range_case{"99999999999999999999999", false, 0},
        // Unit suffixes: 8191P fits, 8192P is 2^63; 2^53 k is 2^63.
        range_case{"8191P", true, int64_t{8191} << 50}, range_case{"8192P", false, 0},
        range_case{"16384P", false, 0}, range_case{"9007199254740991k", true, kMax - 1023},
        range_case{"9007199254740992k", false, 0},
        range_case{"18014398509481983b", true, kMax - 511},
        range_case{"18014398509481984b", false, 0}, range_case{"-1", false, 0},
        range_case{"", false, 0}),
    [](const ::testing::TestParamInfo<range_case>& p) { return "v" + std::to_string(p.index); });

}  // namespace
