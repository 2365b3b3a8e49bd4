// Typed values: each reader per type, the saturating double conversions, negation with
// its results, the int text setters and getters, and the unsupported-type message.
#include "libpal/value/value2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "test_support.h"

namespace {

value2 make(int type) {
    // Zeroes the whole value first, so the helpers below need to set only the type and the one
    // member that goes with it.
    value2 v{};
    v.type = type;
    return v;
}
value2 i32(int32_t x) {
    value2 v = make(VALUE_TYPE_I32);
    v.value.i32 = x;
    return v;
}
value2 u32(uint32_t x) {
    value2 v = make(VALUE_TYPE_U32);
    v.value.u32 = x;
    return v;
}
value2 i64(int64_t x) {
    value2 v = make(VALUE_TYPE_I64);
    v.value.i64 = x;
    return v;
}
value2 u64(uint64_t x) {
    value2 v = make(VALUE_TYPE_U64);
    v.value.u64 = x;
    return v;
}
value2 dbl(double x) {
    value2 v = make(VALUE_TYPE_DOUBLE);
    v.value.dbl = x;
    return v;
}

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

TEST(Value2, ReadersConvertByType) {
    // Signed integers are sign-extended, so INT32_MIN reads as 0xffffffff80000000 unsigned, and
    // the largest u64 reads as -1 signed. Doubles drop the fraction, stop at the ends of the
    // target range and give 0 for NaN. 9223372036854775807.0 is rounded to 2 to the 63rd, which
    // fits the unsigned result but is one too many for the signed one.
    struct row {
        value2 v;
        uint64_t u;
        int64_t i;
        double d;
    } rows[] = {
        {i32(-1), kAll, -1, -1.0},
        {i32(INT32_MIN), 0xffffffff80000000u, INT32_MIN, -2147483648.0},
        {u32(4294967295u), 4294967295u, 4294967295, 4294967295.0},
        {i64(-5), kAll - 4, -5, -5.0},
        {u64(kAll), kAll, -1, 18446744073709551616.0},
        {dbl(2.9), 2, 2, 2.9},
        {dbl(-2.9), 0, -2, -2.9},
        {dbl(std::nan("")), 0, 0, std::nan("")},
        {dbl(1e300), kAll, INT64_MAX, 1e300},
        {dbl(-1e300), 0, INT64_MIN, -1e300},
        {dbl(18446744073709551616.0), kAll, INT64_MAX, 18446744073709551616.0},
        {dbl(9223372036854775807.0), 9223372036854775808u, INT64_MAX, 9223372036854775808.0},
    };
    log_capture cap;
    for (const auto& r : rows) {
        EXPECT_EQ(value2_get_u64(&r.v), r.u) << r.v.type;
        EXPECT_EQ(value2_get_i64(&r.v), r.i) << r.v.type;
        const double d = value2_get_double(&r.v);
        // NaN is unequal even to itself, so it needs its own check.
        if (std::isnan(r.d))
            EXPECT_TRUE(std::isnan(d));
        else
            EXPECT_EQ(d, r.d) << r.v.type;
    }
    // Saturating is not an error: no row above may log anything.
    EXPECT_TRUE(cap.lines().empty());
}

TEST(Value2, UnsupportedTypesGiveTheSentinelsWithOneLineAndAStack) {
    for (int type : {2, 6, 28, 22, 99}) {  // U8, U16, STRING, INT and no type at all
        value2 v = make(type);
        log_capture cap;
        // These results are also ordinary readings of i32(-1), so a caller cannot tell the failure
        // from the value alone; the log line tells them apart.
        EXPECT_EQ(value2_get_u64(&v), kAll);
        EXPECT_EQ(value2_get_i64(&v), -1);
        EXPECT_EQ(value2_get_double(&v), -1.0);
        EXPECT_EQ(value2_minus(&v), -1);
        // One message from each of the four calls above.
        EXPECT_EQ(cap.count("unsupport type=" + std::to_string(type) + "\n"), 4);
        const auto lines = cap.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].flags & 0xff, 3);
        EXPECT_EQ(lines[0].tag, "pal");
        EXPECT_GE(lines.size(), 8u);  // each message followed by its stack line
    }
}

TEST(Value2, MinusNegatesInPlaceAndTellsTheOldSign) {
    // ret is -2 when the old value was below zero and 0 otherwise, which leaves -1 for unsupported
    // types. Unsigned values wrap: u32(1) becomes 4294967295 and returns 0.
    struct row {
        value2 in;
        int ret;
        value2 out;
    } rows[] = {
        {i32(5), 0, i32(-5)},
        {i32(-5), -2, i32(5)},
        {i32(0), 0, i32(0)},
        {i32(INT32_MIN), -2, i32(INT32_MIN)},  // wraps onto itself, no overflow
        {i64(INT64_MIN), -2, i64(INT64_MIN)},
        {i64(7), 0, i64(-7)},
        {u32(1), 0, u32(4294967295u)},
        {u64(1), 0, u64(kAll)},
        {u64(0), 0, u64(0)},
        {dbl(1.5), 0, dbl(-1.5)},
        {dbl(-1.5), -2, dbl(1.5)},
    };
    // Takes a copy of each row, since value2_minus writes into its argument.
    for (auto r : rows) {
        EXPECT_EQ(value2_minus(&r.in), r.ret);
        EXPECT_EQ(r.in.type, r.out.type);
        // Compared through the member the type names.
        EXPECT_EQ(value2_get_i64(&r.in), value2_get_i64(&r.out)) << r.in.type;
        // The signed reader cuts -1.5 to -1; only this one sees the fraction.
        EXPECT_EQ(value2_get_double(&r.in), value2_get_double(&r.out)) << r.in.type;
    }
    value2 z = dbl(0.0);
    EXPECT_EQ(value2_minus(&z), 0);
    // -0.0 compares equal to 0.0, so the sign bit is the only way to see the change.
    EXPECT_TRUE(std::signbit(z.value.dbl));
    EXPECT_EQ(value2_minus(&z), 0);  // -0.0 is not below 0.0
    EXPECT_FALSE(std::signbit(z.value.dbl));
}

TEST(Value2, IntTextSetAndGet) {
    int target = 0;
    value2 p = make(VALUE_TYPE_PINT);
    // The value holds only the address, so target must outlive its use; setting the text writes
    // through to it.
    p.value.pint = &target;
    EXPECT_EQ(value2_set_str(&p, "42"), 0);
    EXPECT_EQ(target, 42);
    // INT keeps its number in the i32 member, yet the numeric readers refuse this type, as the
    // unsupported-type test shows.
    value2 v = make(VALUE_TYPE_INT);
    EXPECT_EQ(value2_set_str(&v, "-7"), 0);
    EXPECT_EQ(v.value.i32, -7);
    char buf[4];
    EXPECT_EQ(value2_get_str(&v, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "-7");
    EXPECT_EQ(value2_get_str(&p, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "42");
    log_capture cap;
    value2 s = make(VALUE_TYPE_STRING);
    EXPECT_EQ(value2_set_str(&s, "42"), -1);
    EXPECT_EQ(value2_get_str(&s, buf, sizeof buf), -1);
    // One line from the setter and one from the getter.
    EXPECT_EQ(cap.count("unsupport type=28\n"), 2);
}

}  // namespace
