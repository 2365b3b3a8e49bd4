// Size values and human-readable formatting: the suffix table, the size parser (exact
// integer path and floating path), and the size, speed, count and duration formatters.
#include "libpal/string/str_size.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_safe.h"

// Rows are searched in order and the first match wins, so every two-letter suffix comes
// before the one-letter suffix it starts with ("kB" before "k").
constexpr size_suffix size_suffix_table[] = {
    {"c", 1},                     // bytes
    {"w", 2},                     // 16-bit words
    {"b", 512},                   // blocks
    {"kB", 1000},                 // decimal kilo
    {"kD", 1000},                 // decimal kilo
    {"k", 1024},                  // binary kilo
    {"KB", 1000},                 // decimal kilo
    {"KD", 1000},                 // decimal kilo
    {"K", 1024},                  // binary kilo
    {"MB", 1000000},              // decimal mega
    {"MD", 1000000},              // decimal mega
    {"M", 1048576},               // binary mega
    {"GB", 1000000000},           // decimal giga
    {"GD", 1000000000},           // decimal giga
    {"G", 1073741824},            // binary giga
    {"TB", 1000000000000ULL},     // decimal tera
    {"T", 1099511627776ULL},      // binary tera
    {"PB", 1000000000000000ULL},  // decimal peta
    {"P", 1125899906842624ULL},   // binary peta
    {nullptr, 0},                 // end of table
};

namespace {

constexpr bool same_text(const char* a, const char* b) {
    return std::string_view(a) == std::string_view(b);
}

// The rows that users' operands and configuration files depend on.
static_assert(std::size(size_suffix_table) == 20);
static_assert(same_text(size_suffix_table[3].suffix, "kB") &&
              size_suffix_table[3].multiplier == 1000);
static_assert(same_text(size_suffix_table[5].suffix, "k") &&
              size_suffix_table[5].multiplier == 1u << 10);
static_assert(same_text(size_suffix_table[11].suffix, "M") &&
              size_suffix_table[11].multiplier == 1u << 20);
static_assert(same_text(size_suffix_table[14].suffix, "G") &&
              size_suffix_table[14].multiplier == 1u << 30);
static_assert(same_text(size_suffix_table[16].suffix, "T") &&
              size_suffix_table[16].multiplier == 1ULL << 40);
static_assert(same_text(size_suffix_table[18].suffix, "P") &&
              size_suffix_table[18].multiplier == 1ULL << 50);

// A text this long or longer is refused without looking further.
constexpr size_t kMaxSizeText = 257;
// Values of 2^64 and above do not fit the result.
constexpr double kTwoPow64 = 18446744073709551616.0;

constexpr bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool refused_start(char c) {
    return c == '+' || c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
}

// The length of the number part: up to and including the last non-letter among the last
// three characters. 0 when those are all letters (the suffix would take three or more).
size_t number_length(const char* text, size_t len) {
    for (size_t k = 0; k < 3 && k < len; k++) {
        if (!is_ascii_letter(text[len - 1 - k]))
            return len - k;
    }
    return 0;
}

// The first row whose suffix matches at s ignoring ASCII case (locale-independent), or null.
const size_suffix* match_suffix(const size_suffix* table, const char* s) {
    for (const size_suffix* row = table; row->suffix != nullptr; row++) {
        const char* p = row->suffix;
        const char* q = s;
        while (*p != '\0' && *q != '\0' && ascii_lower(*p) == ascii_lower(*q))
            p++, q++;
        if (*p == '\0' && p != row->suffix)
            return row;
    }
    return nullptr;
}

enum class size_parse { ok, bad_number, bad_suffix, out_of_range };

// Applies the suffixes to a digit-only number in 64-bit integers: exact, overflow refused.
size_parse apply_exact(uint64_t u, const char* suffix, const size_suffix* table, uint64_t& out) {
    while (*suffix != '\0') {
        const size_suffix* row = match_suffix(table, suffix);
        if (row == nullptr)
            return size_parse::bad_suffix;
        if (__builtin_mul_overflow(u, row->multiplier, &u))
            return size_parse::out_of_range;
        suffix += strlen(row->suffix);
    }
    out = u;
    return size_parse::ok;
}

// Applies the suffixes to a number with a fraction or exponent in double precision.
size_parse apply_float(double v, const char* suffix, const size_suffix* table, uint64_t& out) {
    while (*suffix != '\0') {
        const size_suffix* row = match_suffix(table, suffix);
        if (row == nullptr)
            return size_parse::bad_suffix;
        v *= static_cast<double>(row->multiplier);
        suffix += strlen(row->suffix);
    }
    if (!(v >= 0 && v < kTwoPow64))  // also refuses NaN and infinity
        return size_parse::out_of_range;
    out = static_cast<uint64_t>(v);
    return size_parse::ok;
}

// Reads the number part (trailing characters that are not part of a number are ignored)
// and applies the suffix letters. std::from_chars never depends on the process locale.
size_parse parse_size(const char* text, size_t num_len, const size_suffix* table, uint64_t& out) {
    const char* end = text + num_len;
    double d = 0;
    const auto [dend, dec] = std::from_chars(text, end, d);
    if (dec == std::errc::invalid_argument)
        return size_parse::bad_number;
    uint64_t u = 0;
    const auto [uend, uec] = std::from_chars(text, end, u);
    if (uec != std::errc::invalid_argument && uend == dend) {
        // Plain digits: users give exact byte counts, which doubles would round above 2^53.
        if (uec == std::errc::result_out_of_range)
            return size_parse::out_of_range;
        return apply_exact(u, end, table, out);
    }
    if (dec == std::errc::result_out_of_range)
        return size_parse::out_of_range;
    return apply_float(d, end, table, out);
}

// The whole text of len characters (below kMaxSizeText) as a size.
size_parse read_size(const char* text, size_t len, const size_suffix* table, uint64_t& out) {
    const size_t num_len = number_length(text, len);
    if (len == 0 || refused_start(text[0]) || num_len == 0)
        return size_parse::bad_number;
    return parse_size(text, num_len, table, out);
}

}  // namespace

uint64_t str_to_size(const char* text) noexcept {
    return str_to_size_imp(text, size_suffix_table);
}

uint64_t str_to_size_imp(const char* text, const size_suffix* table) noexcept {
    if (!PAL_CHECK(table != nullptr, "table!=NULL"))
        return 0;
    if (text == nullptr) {
        PAL_WARN("invalid size [NULL]");
        return 0;
    }
    const size_t len = strnlen(text, kMaxSizeText);
    if (len >= kMaxSizeText) {
        PAL_WARN("size text too long len=%zu", strlen(text));
        return 0;
    }
    uint64_t value = 0;
    switch (read_size(text, len, table, value)) {
        case size_parse::ok:
            return value;
        case size_parse::bad_number:
            PAL_WARN("invalid size [%s]", text);
            return 0;
        case size_parse::bad_suffix:
            PAL_WARN("invalid size suffix [%s]", text);
            return 0;
        case size_parse::out_of_range:
            PAL_WARN("size out of range [%s]", text);
            return 0;
    }
    return 0;
}

bool str_size_valid(const char* text) noexcept {
    if (text == nullptr)
        return false;
    const size_t len = strnlen(text, kMaxSizeText);
    uint64_t value = 0;
    return len < kMaxSizeText && read_size(text, len, size_suffix_table, value) == size_parse::ok;
}

char* str_size_fmt(uint64_t size, uint32_t divisor, char* buf, size_t len) noexcept {
    if (size == 0) {
        str_sprintf_s(buf, len, "0");
        return buf;
    }
    if (divisor != 0) {
        // (size + divisor / 2) / divisor without the wrap-around of the sum near 2^64.
        const uint64_t q = size / divisor, r = size % divisor;
        const uint64_t rounded = q + (r >= divisor - divisor / 2 ? 1 : 0);
        str_sprintf_s(buf, len, "%llu", static_cast<unsigned long long>(rounded));
        return buf;
    }
    static constexpr char kUnits[] = "KMGTPEZY";
    unsigned digit = 0;
    int steps = 0;
    while (size >= 1024 && steps < 8) {
        digit = static_cast<unsigned>(((size % 1024) * 10 + 512) / 1024);
        size /= 1024;
        steps++;
    }
    if (steps == 0) {
        str_sprintf_s(buf, len, "%llu", static_cast<unsigned long long>(size));
        return buf;
    }
    if (digit == 10) {  // the rounding carry stays in this unit: 1048575 is 1024.0K
        digit = 0;
        size++;
    }
    str_sprintf_s(buf, len, "%llu.%u%c", static_cast<unsigned long long>(size), digit,
                  kUnits[steps - 1]);
    return buf;
}

char* str_size_fmt(uint64_t size, char* buf, size_t len) noexcept {
    return str_size_fmt(size, 0, buf, len);
}

const char* str_size_human(uint64_t size, uint32_t divisor) noexcept {
    thread_local char text[21];  // the longest 64-bit count and its terminator
    return str_size_fmt(size, divisor, text, sizeof text);
}

char* str_speed_human(double v, char* buf, size_t len) noexcept {
    if (v > 1073741824.0)
        str_sprintf_s(buf, len, "%0.3fGB/S", v / 1073741824.0);
    else if (v > 1048576.0)
        str_sprintf_s(buf, len, "%0.2fMB/S", v / 1048576.0);
    else if (v > 1024.0)
        str_sprintf_s(buf, len, "%0.1fKB/S", v / 1024.0);
    else
        str_sprintf_s(buf, len, "%0.0fB/S", v);
    return buf;
}

char* str_count_human(uint64_t count, char* buf, size_t len) noexcept {
    const double c = static_cast<double>(count);
    if (count < 1000)
        str_sprintf_s(buf, len, "%llu B", static_cast<unsigned long long>(count));
    else if (count < 10000)
        str_sprintf_s(buf, len, "%0.2f Q", c / 1000.0);
    else if (count < 100000000)
        str_sprintf_s(buf, len, "%0.2f W", c / 10000.0);
    else
        str_sprintf_s(buf, len, "%0.2f Y", c / 100000000.0);
    return buf;
}

namespace {

// Whole seconds (toward zero) and the fraction left. Non-finite input counts as 0 and the
// range is clamped (about 290 million years) so that conversions to 64-bit integers, and
// to milliseconds, stay defined.
constexpr double kMaxDuration = 9.2e15;

void split_seconds(double seconds, long long& whole, double& frac) {
    double v = std::isfinite(seconds) ? seconds : 0.0;
    v = std::fmax(-kMaxDuration, std::fmin(kMaxDuration, v));
    whole = static_cast<long long>(v);
    frac = v - static_cast<double>(whole);
}

const char* plural(bool many) {
    return many ? "s" : "";
}

}  // namespace

char* str_duration_human(double seconds, char* buf, size_t len) noexcept {
    if (!PAL_CHECK(buf != nullptr && len > 0, "buf!=NULL && len>0"))
        return buf;
    buf[0] = '\0';
    long long r;
    double frac;
    split_seconds(seconds, r, frac);
    if (r >= 86400) {
        const long long days = r / 86400;
        strcat_printf2(buf, len, "%lld day%s ", days, plural(days > 1));
        r %= 86400;
    }
    if (r >= 3600) {
        const long long hours = r / 3600;
        strcat_printf2(buf, len, "%lld hour%s ", hours, plural(hours > 1));
        r %= 3600;
    }
    if (r < 60) {
        const double v = static_cast<double>(r) + frac;
        strcat_printf2(buf, len, "%0.3f second%s", v, plural(v > 1.0));
    } else {
        const long long minutes = r / 60;
        strcat_printf2(buf, len, "%lld minute%s", minutes, plural(minutes > 1));
    }
    return buf;
}

char* str_duration_clock(double seconds, char* buf, size_t len) noexcept {
    long long s;
    double frac;
    split_seconds(seconds, s, frac);
    char tail[8] = "";
    if (std::isfinite(seconds) && seconds >= 0) {
        // Round to milliseconds before splitting, so that 59.9996 reads 01:00.000 and
        // not 00:59.000 (a fraction rounded up on its own would lose the carry).
        const long long ms = std::llround((static_cast<double>(s) + frac) * 1000.0);
        s = ms / 1000;
        str_sprintf_s(tail, sizeof tail, ".%03lld", ms % 1000);
    }
    long long r = s;
    const long long days = r >= 86400 ? r / 86400 : 0;
    r -= days * 86400;
    const long long hours = r >= 3600 ? r / 3600 : 0;
    r -= hours * 3600;
    const long long minutes = r >= 60 ? r / 60 : 0;
    r -= minutes * 60;
    if (days > 0)
        str_sprintf_s(buf, len, "%lld_%02lld:%02lld:%02lld%s", days, hours, minutes, r, tail);
    else if (hours > 0)
        str_sprintf_s(buf, len, "%02lld:%02lld:%02lld%s", hours, minutes, r, tail);
    else
        str_sprintf_s(buf, len, "%02lld:%02lld%s", minutes, r, tail);
    return buf;
}

char* str_hours_human(uint64_t hours, char* buf, size_t len) noexcept {
    if (!PAL_CHECK(buf != nullptr && len > 0, "buf!=NULL && len>0"))
        return buf;
    buf[0] = '\0';
    const struct {
        uint64_t hours;
        const char* word;
    } units[] = {{8760, "year"}, {720, "month"}, {24, "day"}};
    for (const auto& u : units) {
        if (hours >= u.hours) {
            const uint64_t n = hours / u.hours;
            strcat_printf2(buf, len, "%llu %s%s ", static_cast<unsigned long long>(n), u.word,
                           plural(n > 1));
            hours %= u.hours;
        }
    }
    strcat_printf2(buf, len, "%llu hour%s ", static_cast<unsigned long long>(hours),
                   plural(hours >= 2));
    return buf;
}
