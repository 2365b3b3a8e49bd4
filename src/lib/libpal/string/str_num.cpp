// Strict number parsing: the loading of the work copy, the signed converters, the
// unsigned family (one template, eight members); then the class test, the byte-pattern
// searches and the text-array sorts and searches.
#include "libpal/string/str_num.h"

#include <cstring>
#include <limits>

#include "libpal/basic/array_algo.h"
#include "libpal/comm/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// Every converter works on a trimmed private copy of at most this many bytes.
constexpr size_t kNumBuf = 4096;

using u128 = unsigned __int128;

bool in_class(unsigned char c, int classes) {
    if ((classes & STR_CLASS_ALPHA) && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        return true;
    if ((classes & (STR_CLASS_DIGIT | STR_CLASS_XDIGIT)) && c >= '0' && c <= '9')
        return true;
    return (classes & STR_CLASS_XDIGIT) && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Fills buf with the trimmed copy of text. A text too long for the buffer leaves it
// empty without the bounded copy's own overflow report, so that the refusal is the one
// "null str" line of the caller: a number is never 4096 characters long, and outside
// input should not be able to produce an error line and a stack dump per field.
// A null text reaches the bounded copy, whose fatal check names the programming error.
char* load(const char* text, char (&buf)[kNumBuf]) {
    buf[0] = '\0';
    if (text != nullptr && strnlen(text, kNumBuf) == kNumBuf)
        return buf;
    str_safecopy(buf, text);
    return str_trim(buf);
}

int digit_value(unsigned char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// Signed decimal into [-(limit_neg), limit_pos]; 0 with the log line of the refusal.
int64_t parse_signed(const char* text, uint64_t limit_pos) {
    char buf[kNumBuf];
    const char* s = load(text, buf);
    if (*s == '\0') {
        PAL_WARN("null str [%s]", text);
        return 0;
    }
    const char* trimmed = s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    // A lone sign is not a number either: it is refused like any other stray
    // character, so that no refusal goes unreported.
    if (*s == '\0' || !str_is_class(s, STR_CLASS_DIGIT)) {
        PAL_WARN("illegal char [%s]", trimmed);
        return 0;
    }
    const uint64_t limit = negative ? limit_pos + 1 : limit_pos;
    uint64_t mag = 0;
    for (; *s != '\0'; s++) {
        const u128 next = static_cast<u128>(mag) * 10 + static_cast<unsigned>(*s - '0');
        if (next > limit) {
            PAL_ERR("overflow [%s]", trimmed);
            pl_dump_stack();
            return 0;
        }
        mag = static_cast<uint64_t>(next);
    }
    // -limit_pos - 1 is representable; the negation is done in unsigned arithmetic.
    return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// The unsigned family: the digits are taken from the least significant up. A nonzero
// digit at a position whose weight (base^k) is already above the maximum means more
// significant digits than the width holds ("overlimit"); otherwise a sum above the
// maximum is an "overflow". Leading zeros at any position are accepted.
template <unsigned Base, typename T>
T parse_unsigned(const char* text) {
    PAL_CHECK_FATAL(text != nullptr, "s!=NULL");
    constexpr u128 kMax = std::numeric_limits<T>::max();
    char buf[kNumBuf];
    char* s = load(text, buf);
    if (Base == 16)
        str_tolower(s);
    if (!str_is_class(s, Base == 16 ? STR_CLASS_XDIGIT : STR_CLASS_DIGIT)) {
        PAL_WARN("illegal char [%s]", s);
        return 0;
    }
    if (*s == '\0') {
        PAL_WARN("null str [%s]", text);
        return 0;
    }
    u128 sum = 0;
    u128 weight = 1;  // stays at most kMax * Base, far inside 128 bits
    for (size_t i = strlen(s); i-- > 0;) {
        const int d = digit_value(static_cast<unsigned char>(s[i]));
        if (d != 0) {
            if (weight > kMax) {
                PAL_ERR("overlimit [%s]", s);
                pl_dump_stack();
                return 0;
            }
            sum += weight * static_cast<unsigned>(d);
            if (sum > kMax) {
                PAL_ERR("overflow [%s]", s);
                pl_dump_stack();
                return 0;
            }
        }
        if (weight <= kMax)
            weight *= Base;
    }
    return static_cast<T>(sum);
}

}  // namespace

int str_atoi(const char* text) noexcept {
    return static_cast<int>(parse_signed(text, std::numeric_limits<int32_t>::max()));
}

int64_t str_atoll(const char* text) noexcept {
    return parse_signed(text, std::numeric_limits<int64_t>::max());
}

uint64_t str_ato64u(const char* text) noexcept {
    return parse_unsigned<10, uint64_t>(text);
}
uint32_t str_ato32u(const char* text) noexcept {
    return parse_unsigned<10, uint32_t>(text);
}
uint16_t str_ato16u(const char* text) noexcept {
    return parse_unsigned<10, uint16_t>(text);
}
uint8_t str_ato8u(const char* text) noexcept {
    return parse_unsigned<10, uint8_t>(text);
}
uint64_t str_ato64x(const char* text) noexcept {
    return parse_unsigned<16, uint64_t>(text);
}
uint32_t str_ato32x(const char* text) noexcept {
    return parse_unsigned<16, uint32_t>(text);
}
uint16_t str_ato16x(const char* text) noexcept {
    return parse_unsigned<16, uint16_t>(text);
}
uint8_t str_ato8x(const char* text) noexcept {
    return parse_unsigned<16, uint8_t>(text);
}

int str_is_class(const char* text, int classes) noexcept {
    if (!PAL_CHECK(text != nullptr, "s!=NULL"))
        return 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (!in_class(static_cast<unsigned char>(*p), classes))
            return 0;
    }
    return 1;
}

const void* mem_qsearch(const void* data, size_t len, const void* pat, size_t plen) noexcept {
    if (plen == 0 || plen > len)
        return nullptr;
    const auto* d = static_cast<const unsigned char*>(data);
    const auto* p = static_cast<const unsigned char*>(pat);
    // Shift by the byte just past the window: its last place in the pattern lines it
    // up, a byte absent from the pattern moves the window past it.
    size_t shift[256];
    for (size_t& s : shift)
        s = plen + 1;
    for (size_t j = 0; j < plen; j++)
        shift[p[j]] = plen - j;
    for (size_t pos = 0; pos + plen <= len;) {
        if (memcmp(d + pos, p, plen) == 0)
            return d + pos;
        if (pos + plen == len)
            break;
        pos += shift[d[pos + plen]];
    }
    return nullptr;
}

const void* mem_search_mask(const void* data, size_t len, const void* pat, size_t plen,
                            const char* mask) noexcept {
    if (plen == 0 || plen > len)
        return nullptr;
    if (mask != nullptr && strnlen(mask, plen) < plen)
        return nullptr;
    const auto* d = static_cast<const unsigned char*>(data);
    const auto* p = static_cast<const unsigned char*>(pat);
    for (size_t pos = 0; pos + plen <= len; pos++) {
        size_t i = 0;
        while (i < plen && ((mask != nullptr && mask[i] == '?') || d[pos + i] == p[i]))
            i++;
        if (i == plen)
            return d + pos;
    }
    return nullptr;
}

const void* mem_search(const void* data, size_t len, const void* pat, size_t plen) noexcept {
    return mem_search_mask(data, len, pat, plen, nullptr);
}

const void* mem_find_str(const void* data, size_t len, const char* text) noexcept {
    if (!PAL_CHECK(text != nullptr, "str!=NULL"))
        return nullptr;
    return mem_qsearch(data, len, text, strlen(text));
}

void str_sort_chars(char* array, size_t count) noexcept {
    array_qsort(array, count, sizeof(char), cmp_pchar);
}

void str_array_sort(char** array, size_t count) noexcept {
    array_qsort(array, count, sizeof(char*), cmp_pstr);
}

void str_pair_array_sort(void** array, size_t count) noexcept {
    array_qsort(array, count, sizeof(void*), cmp_ppstr);
}

void ptr_array_sort(void** array, size_t count) noexcept {
    array_qsort(array, count, sizeof(void*), cmp_pptr);
}

int str_array_bsearch(char* const* array, size_t count, const char* key) noexcept {
    return array_bsearch(key, array, count, sizeof(char*), cmp2_pstr);
}

int str_pair_array_bsearch(void* const* array, size_t count, const char* key) noexcept {
    return array_bsearch(key, array, count, sizeof(void*), cmp2_ppstr);
}
