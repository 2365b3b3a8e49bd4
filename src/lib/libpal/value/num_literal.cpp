// Number literals: the scanner that turns one program-source constant into a typed
// value, and the plain 64-bit and double wrappers.
//
// Map: digit tables and the failure report; the decimal float (strtod in the C locale),
// the hexadecimal float (a 64-bit mantissa rounded once, to nearest even), the integer
// with its kind and suffixes; the scanner; the public entry points.
#include "libpal/value/num_literal.h"

#include <locale.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_tool.h"

namespace {

// Value of a digit character in any base up to 16, or -1.
int digit_value(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

bool is_dec(char ch) {
    return ch >= '0' && ch <= '9';
}

// One scan: the text after the sign, the collected token and the verbosity.
struct scan {
    const char* text;  // quoted in messages
    const char* p;     // next character
    int base;
    int verbose;
    char token[NUM_LITERAL_TOKEN_MAX + 1];
    int n;
};

// Reasons of a failure, each with its fixed message.
enum class why { too_long, bad_digit, no_exponent, no_exponent_digits };

int fail(const scan& s, why reason) {
    if (!s.verbose)
        return -1;
    switch (reason) {
        case why::too_long:
            PAL_ERR("[%s] number too long\n", s.text);
            break;
        case why::bad_digit:
            PAL_ERR("[%s] invalid digit\n", s.text);
            break;
        case why::no_exponent:
            PAL_ERR("[%s] exponent\n", s.text);
            break;
        case why::no_exponent_digits:
            PAL_ERR("[%s] exponent digits\n", s.text);
            break;
    }
    pl_dump_stack();
    return -1;
}

// Appends one character to the token; false (after the message) when it is full.
bool put(scan& s, char ch) {
    if (s.n >= NUM_LITERAL_TOKEN_MAX) {
        fail(s, why::too_long);
        return false;
    }
    s.token[s.n++] = ch;
    s.token[s.n] = '\0';
    return true;
}

// Decimal exponent digits after e/E or p/P (an optional sign first), appended to the
// token; false when there is none or the token is full.
bool exponent_digits(scan& s) {
    if (*s.p == '+' || *s.p == '-') {
        if (!put(s, *s.p++))
            return false;
    }
    if (!is_dec(*s.p))
        return fail(s, why::no_exponent_digits), false;
    while (is_dec(*s.p)) {
        if (!put(s, *s.p++))
            return false;
    }
    return true;
}

locale_t c_locale() {
    // Made once; the C locale is never freed, like the process's own.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

int decimal_float(scan& s, value2* out) {
    if (*s.p == '.') {
        if (!put(s, *s.p++))
            return -1;
        while (is_dec(*s.p)) {
            if (!put(s, *s.p++))
                return -1;
        }
    }
    if (*s.p == 'e' || *s.p == 'E') {
        if (!put(s, *s.p++) || !exponent_digits(s))
            return -1;
    }
    char* end = nullptr;
    errno = 0;
    const double d = strtod_l(s.token, &end, c_locale());
    if (end != s.token + s.n)  // "." alone, ".e5": no digits at all
        return fail(s, why::bad_digit);
    out->type = VALUE_TYPE_DOUBLE;
    out->value.dbl = d;
    return 0;
}

// m x 2^e, rounded once to the nearest double (ties to even) whether the result is
// normal or subnormal; sticky says that nonzero bits were dropped below m.
double round_binary(uint64_t m, bool sticky, int e) {
    if (m == 0)
        return 0.0;
    const int msb = 63 - __builtin_clzll(m);
    const int top = msb + e;  // binary exponent of the leading bit
    int prec = 53;
    if (top < -1022)
        prec = top + 1075;  // bits left above 2^-1074
    const int shift = msb + 1 - prec;
    if (shift <= 0)
        return std::ldexp(static_cast<double>(m), e);
    if (shift > 64)
        return 0.0;
    const uint64_t kept = shift == 64 ? 0 : m >> shift;
    const uint64_t rem = shift == 64 ? m : m & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    const bool up = rem > half || (rem == half && (sticky || (kept & 1) != 0));
    return std::ldexp(static_cast<double>(kept + (up ? 1 : 0)), e + shift);
}

struct mantissa {
    uint64_t m = 0;
    bool sticky = false;
    int frac_bits = 0;  // bits of m below the point
    int dropped = 0;    // integer bits that did not fit in m
};

void push_digit(mantissa& mt, int bits, int digit, bool frac) {
    if ((mt.m >> (64 - bits)) == 0) {
        mt.m = (mt.m << bits) | static_cast<uint64_t>(digit);
        if (frac)
            mt.frac_bits += bits;
        return;
    }
    // m is full: the digit only matters for rounding, and scales an integer part.
    mt.sticky = mt.sticky || digit != 0;
    if (!frac)
        mt.dropped += bits;
}

int hex_float(scan& s, value2* out) {
    const int bits = s.base == 16 ? 4 : 1;
    mantissa mt;
    int digits = s.n;
    for (int i = 0; i < s.n; i++)
        push_digit(mt, bits, digit_value(s.token[i]), false);
    if (*s.p == '.') {
        if (!put(s, *s.p++))
            return -1;
        for (int v; (v = digit_value(*s.p)) >= 0; s.p++) {
            if (v >= s.base)
                return fail(s, why::bad_digit);
            if (!put(s, *s.p))
                return -1;
            push_digit(mt, bits, v, true);
            digits++;
        }
    }
    if (digits == 0)  // 0x.p1: no mantissa at all
        return fail(s, why::bad_digit);
    if (*s.p != 'p' && *s.p != 'P')
        return fail(s, why::no_exponent);
    if (!put(s, *s.p++))
        return -1;
    const char* exp_start = s.p;
    if (!exponent_digits(s))
        return -1;
    const bool neg = *exp_start == '-';
    int exp = 0;
    for (const char* q = neg || *exp_start == '+' ? exp_start + 1 : exp_start; is_dec(*q); q++)
        exp = exp >= 100000 ? exp : exp * 10 + (*q - '0');  // far beyond any double already
    const int e = (neg ? -exp : exp) - mt.frac_bits + mt.dropped;
    out->type = VALUE_TYPE_DOUBLE;
    out->value.dbl = round_binary(mt.m, mt.sticky, e);
    return 0;
}

int integer(scan& s, value2* out) {
    if (s.n == 0)  // a prefix or a sign without digits
        return fail(s, why::bad_digit);
    int base = s.base;
    int first = 0;
    if (base == 10 && s.token[0] == '0') {  // C octal: 010 is 8
        base = 8;
        first = 1;
    }
    uint64_t v = 0;
    bool overflow = false;
    for (int i = first; i < s.n; i++) {
        const int d = digit_value(s.token[i]);
        if (d >= base)
            return fail(s, why::bad_digit);
        uint64_t next = 0;
        overflow |= __builtin_mul_overflow(v, static_cast<uint64_t>(base), &next);
        overflow |= __builtin_add_overflow(next, static_cast<uint64_t>(d), &v);
    }
    if (overflow && s.verbose) {
        PAL_ERR("[%s] integer constant overflow", s.text);
        pl_dump_stack();
    }
    int type = VALUE_TYPE_I32;
    if ((v >> 32) != 0)
        type = (v >> 63) != 0 ? VALUE_TYPE_U64 : VALUE_TYPE_I64;
    else if ((v >> 31) != 0)
        type = VALUE_TYPE_U32;
    // Suffixes: L at most twice (the second widens), U at most once (unsigned).
    int ls = 0;
    int us = 0;
    for (;; s.p++) {
        const char ch = *s.p;
        if (ch == 'l' || ch == 'L') {
            if (++ls > 2)
                return -1;
            if (ls == 2)
                type = type == VALUE_TYPE_I32   ? VALUE_TYPE_I64
                       : type == VALUE_TYPE_U32 ? VALUE_TYPE_U64
                                                : type;
        } else if (ch == 'u' || ch == 'U') {
            if (++us > 1)
                return -1;
            type = type == VALUE_TYPE_I32   ? VALUE_TYPE_U32
                   : type == VALUE_TYPE_I64 ? VALUE_TYPE_U64
                                            : type;
        } else {
            break;  // anything else ends the number; the rest is ignored
        }
    }
    out->type = type;
    switch (type) {
        case VALUE_TYPE_I32:
            out->value.i32 = static_cast<int32_t>(v);
            break;
        case VALUE_TYPE_U32:
            out->value.u32 = static_cast<uint32_t>(v);
            break;
        case VALUE_TYPE_I64:
            out->value.i64 = static_cast<int64_t>(v);
            break;
        default:
            out->value.u64 = v;
            break;
    }
    return 0;
}

// The scanner over the text after the sign: 0 with out filled, or -1.
int str_parse_all_number_imp(const char* text, int base, int verbose, value2* out) {
    scan s{};
    s.text = text;
    s.p = text;
    s.base = base == 16 ? 16 : 10;
    s.verbose = verbose;
    if (*s.p == '\0')
        return -1;
    if (s.p[0] == '0' && (s.p[1] == 'x' || s.p[1] == 'X')) {
        s.base = 16;
        s.p += 2;
    } else if (s.p[0] == '0' && (s.p[1] == 'b' || s.p[1] == 'B')) {
        s.base = 2;
        s.p += 2;
    }
    for (int v; (v = digit_value(*s.p)) >= 0 && v < s.base; s.p++) {
        if (!put(s, *s.p))
            return -1;
    }
    const char ch = *s.p;
    if (s.base == 10 && (ch == '.' || ch == 'e' || ch == 'E'))
        return decimal_float(s, out);
    if (s.base != 10 && (ch == '.' || ch == 'p' || ch == 'P'))
        return hex_float(s, out);
    return integer(s, out);
}

}  // namespace

value2 str_parse_all_number_s(const char* text, int base, int verbose) noexcept {
    value2 fail_value{};
    fail_value.type = VALUE_TYPE_U64;
    if (text == nullptr)
        return fail_value;
    char buf[NUM_LITERAL_TEXT_MAX + 1];
    const size_t len = strnlen(text, sizeof buf);
    if (len > static_cast<size_t>(NUM_LITERAL_TEXT_MAX)) {
        if (verbose) {
            PAL_ERR("[%.64s...] number too long\n", text);
            pl_dump_stack();
        }
        return fail_value;
    }
    memcpy(buf, text, len + 1);
    char* p = str_trim(buf);
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    value2 v{};
    if (str_parse_all_number_imp(p, base, verbose, &v) != 0)
        return fail_value;
    if (negative)
        value2_minus(&v);
    return v;
}

uint64_t str_num_u64(const char* text) noexcept {
    const value2 v = str_parse_all_number_s(text, 10, 0);
    return value2_get_u64(&v);
}

int64_t str_num_i64(const char* text) noexcept {
    const value2 v = str_parse_all_number_s(text, 10, 0);
    return value2_get_i64(&v);
}

double str_num_double(const char* text) noexcept {
    const value2 v = str_parse_all_number_s(text, 10, 0);
    return value2_get_double(&v);
}

uint64_t str_num_x64(const char* text) noexcept {
    const value2 v = str_parse_all_number_s(text, 16, 0);
    return value2_get_u64(&v);
}
