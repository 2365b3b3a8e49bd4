// Typed values: readers that convert the member the type names, and in-place negation.
#include "libpal/value/value2.h"

#include <cmath>
#include <limits>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

// Converts a tagged value by switching on its type code and touching only the union member that
// code names. The text pair accepts VALUE_TYPE_INT and VALUE_TYPE_PINT, while the numeric readers
// and the negation accept I32, U32, I64, U64 and DOUBLE, so an INT is refused by value2_get_i64
// although it shares i32 with I32. Doubles pass through two clamping helpers before they become
// integers. Refused types end in this function, and the record then stays as it was.
void unsupported(const value2* v, bool stack) {
    PAL_ERR("unsupport type=%d\n", v->type);
    if (stack)
        pl_dump_stack();
}

// Truncation toward zero that saturates instead of leaving the defined range.
uint64_t double_to_u64(double d) {
    // NaN needs its own test: it compares false with everything and would otherwise reach the
    // cast, which is undefined for it.
    if (std::isnan(d) || d <= 0.0)
        return 0;
    // The largest uint64_t has no exact double, but 2^64 has, so >= against 2^64 separates exactly
    // the values the cast cannot hold.
    if (d >= 18446744073709551616.0)  // 2^64
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

int64_t double_to_i64(double d) {
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775808.0)  // 2^63
        return std::numeric_limits<int64_t>::max();
    // Strict, unlike the upper test: -2^63 is itself a valid int64_t and may go to the cast, while
    // +2^63 is one past the maximum.
    if (d < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

}  // namespace

int value2_set_str(value2* v, const char* text) noexcept {
    if (v->type == VALUE_TYPE_INT) {
        v->value.i32 = str_atoi(text);
        return 0;
    }
    // The pointer must already be set by the caller; only the int behind it changes.
    if (v->type == VALUE_TYPE_PINT) {
        *v->value.pint = str_atoi(text);
        return 0;
    }
    unsupported(v, false);
    return -1;
}

int value2_get_str(const value2* v, char* buf, size_t size) noexcept {
    if (v->type == VALUE_TYPE_INT) {
        str_sprintf_s(buf, size, "%d", v->value.i32);
        return 0;
    }
    if (v->type == VALUE_TYPE_PINT) {
        str_sprintf_s(buf, size, "%d", *v->value.pint);
        return 0;
    }
    unsupported(v, false);
    return -1;
}

uint64_t value2_get_u64(const value2* v) noexcept {
    switch (v->type) {
        case VALUE_TYPE_I32:
            // An i32 of -1 gives 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF.
            return static_cast<uint64_t>(static_cast<int64_t>(v->value.i32));
        case VALUE_TYPE_U32:
            return v->value.u32;
        case VALUE_TYPE_I64:
            return static_cast<uint64_t>(v->value.i64);
        case VALUE_TYPE_U64:
            return v->value.u64;
        case VALUE_TYPE_DOUBLE:
            return double_to_u64(v->value.dbl);
        default:
            unsupported(v, true);
            return std::numeric_limits<uint64_t>::max();
    }
}

int64_t value2_get_i64(const value2* v) noexcept {
    switch (v->type) {
        case VALUE_TYPE_I32:
            return v->value.i32;
        case VALUE_TYPE_U32:
            return v->value.u32;
        case VALUE_TYPE_I64:
            return v->value.i64;
        case VALUE_TYPE_U64:
            // The bits are kept, so values from 2^63 up come out negative.
            return static_cast<int64_t>(v->value.u64);
        case VALUE_TYPE_DOUBLE:
            return double_to_i64(v->value.dbl);
        default:
            unsupported(v, true);
            return -1;
    }
}

double value2_get_double(const value2* v) noexcept {
    switch (v->type) {
        case VALUE_TYPE_I32:
            return v->value.i32;
        case VALUE_TYPE_U32:
            return v->value.u32;
        case VALUE_TYPE_I64:
            return static_cast<double>(v->value.i64);
        case VALUE_TYPE_U64:
            // Above 2^53 the result is rounded: 9007199254740993 gives 9007199254740992.
            return static_cast<double>(v->value.u64);
        case VALUE_TYPE_DOUBLE:
            return v->value.dbl;
        default:
            unsupported(v, true);
            return -1.0;
    }
}

int value2_minus(value2* v) noexcept {
    switch (v->type) {
        case VALUE_TYPE_I32: {
            const int32_t old = v->value.i32;
            // In unsigned arithmetic, so that the most negative value wraps onto itself.
            v->value.i32 = static_cast<int32_t>(0u - static_cast<uint32_t>(old));
            // The status tells the sign before the change: -5 becomes 5 with -2, 5 becomes -5 with
            // 0.
            return old < 0 ? -2 : 0;
        }
        case VALUE_TYPE_I64: {
            const int64_t old = v->value.i64;
            v->value.i64 = static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(old));
            return old < 0 ? -2 : 0;
        }
        case VALUE_TYPE_U32:
            // 1 becomes 4294967295; 0 stays 0.
            v->value.u32 = 0u - v->value.u32;
            return 0;
        case VALUE_TYPE_U64:
            v->value.u64 = uint64_t{0} - v->value.u64;
            return 0;
        case VALUE_TYPE_DOUBLE: {
            const double old = v->value.dbl;
            v->value.dbl = -old;
            // NaN and -0.0 are not below 0.0, so they return 0 although their sign was flipped.
            return old < 0.0 ? -2 : 0;
        }
        default:
            unsupported(v, true);
            return -1;
    }
}
