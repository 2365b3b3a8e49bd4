// Hex text and byte patterns: the digit table, encoding, the decoders (strict, bounded,
// loose, separated, digit-swapped) and the wildcard patterns with their search.
#include "libpal/string/str_hex.h"

#include <array>
#include <cstring>

#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tool.h"

namespace {

// Output digits are lower-case, while kDigitTable accepts both cases, so decoding "AB" and
// encoding it again gives "ab".
constexpr char kDigits[] = "0123456789abcdef";

// Digit values by byte, -1 for a non-digit. Built at compile time, so that no thread
// ever writes it.
constexpr std::array<int8_t, 256> make_digit_table() {
    std::array<int8_t, 256> t{};
    for (size_t c = 0; c < 256; c++) {
        if (c >= '0' && c <= '9')
            t[c] = static_cast<int8_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            t[c] = static_cast<int8_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            t[c] = static_cast<int8_t>(c - 'A' + 10);
        else
            t[c] = -1;
    }
    return t;
}
constexpr std::array<int8_t, 256> kDigitTable = make_digit_table();
static_assert(kDigitTable['0'] == 0 && kDigitTable['f'] == 15 && kDigitTable['F'] == 15);
// The entry for 0 matters most: a terminator reads as a non-digit, and that stops
// hex_pattern_parse and outside loops over hex_char_value at the end of a text.
static_assert(kDigitTable['g'] == -1 && kDigitTable[0] == -1 && kDigitTable[0xff] == -1);

inline int digit(char c) {
    // Without the cast, a byte of 0x80 or above could be a negative char and index in front of the
    // table.
    return kDigitTable[static_cast<unsigned char>(c)];
}

// The byte of two digit characters, or -1.
inline int pair_value(char hi, char lo) {
    // Valid pairs give 0 to 255, so -1 cannot be mistaken for a byte: "aF" is 10 * 16 + 15 = 175.
    const int h = digit(hi), l = digit(lo);
    return (h < 0 || l < 0) ? -1 : h * 16 + l;
}

// Writes 2 * count digits and a NUL; out holds 2 * count + 1 bytes.
void encode(const unsigned char* in, size_t count, char* out) {
    // With count 0 the input is not read, which is why callers may pass null bytes together with a
    // zero count.
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

// Decodes the whole text into new memory of len / 2 + 1 bytes, the extra byte a NUL
// after the bytes (the text forms need it, the byte forms ignore it).
unsigned char* decode_alloc(const char* text, size_t* count) {
    if (text == nullptr)
        return nullptr;
    // The measuring call checks the length but not the digits. "4a6b" needs 2 + 1 = 3 bytes; "zz"
    // also passes here and fails in the second call, after the memory has been taken.
    const ptrdiff_t need = str_hex_decode_bin(text, 1, nullptr, 0);
    if (need < 0)
        return nullptr;
    auto* out = static_cast<unsigned char*>(os_malloc(static_cast<size_t>(need)));
    if (out == nullptr)
        return nullptr;
    const ptrdiff_t n = str_hex_decode_bin(text, 1, out, static_cast<size_t>(need));
    if (n < 0) {
        os_free(out);
        return nullptr;
    }
    if (count != nullptr)
        *count = static_cast<size_t>(n);
    return out;
}

bool is_loose_sep(char c) {
    return c == ' ' || c == '-' || c == '.' || c == ':' || c == '_';
}

}  // namespace

// A count of -1 means a NUL-terminated text. The two successful results differ by one: for 3
// bytes, a null buf returns the size to provide, 7 with the NUL, while a real encode returns the 6
// digits written. A buffer that is too small is left untouched.
ptrdiff_t str_bin_encode_hex(const void* bytes, ptrdiff_t count, char* buf, size_t size) noexcept {
    if (count == -1) {
        if (bytes == nullptr)
            return -1;
        count = static_cast<ptrdiff_t>(strlen(static_cast<const char*>(bytes)));
    }
    if (count < 0 || (count > 0 && bytes == nullptr))
        return -1;
    const size_t need = 2 * static_cast<size_t>(count) + 1;
    if (buf == nullptr)
        return static_cast<ptrdiff_t>(need);
    if (size < need)
        return -1;
    encode(static_cast<const unsigned char*>(bytes), static_cast<size_t>(count), buf);
    return 2 * count;
}

// Zero bytes give an allocated empty string, so null means bad input or no memory. The caller
// releases the result with os_free.
char* str_bin_encode_hex_dup(const void* bytes, size_t count) noexcept {
    if (count > 0 && bytes == nullptr)
        return nullptr;
    auto* out = static_cast<char*>(os_malloc(2 * count + 1));
    if (out != nullptr)
        encode(static_cast<const unsigned char*>(bytes), count, out);
    return out;
}

char* str_encode_hex_dup(const char* text) noexcept {
    if (text == nullptr)
        return nullptr;
    return str_bin_encode_hex_dup(text, strlen(text));
}

int str_bin2hex_buf(const void* bytes, size_t count, char* buf, size_t size) noexcept {
    if (buf == nullptr || size == 0)
        return 0;
    // Unlike str_bin_encode_hex, a refusal empties the buffer, so it can still be read as a text.
    if (size < 2 * count + 1 || (count > 0 && bytes == nullptr)) {
        buf[0] = '\0';
        return 0;
    }
    encode(static_cast<const unsigned char*>(bytes), count, buf);
    return 1;
}

ptrdiff_t str_hex_decode_bin(const char* text, int terminate, void* buf, size_t size) noexcept {
    if (text == nullptr)
        return -1;
    const size_t len = strlen(text);
    if (len % 2 != 0)
        return -1;
    const size_t n = len / 2;
    const size_t need = n + (terminate ? 1 : 0);
    // The size is reported before any digit is looked at, so a positive answer does not mean that
    // the text is valid.
    if (buf == nullptr)
        return static_cast<ptrdiff_t>(need);
    if (size < need)
        return -1;
    auto* out = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < n; i++) {
        // A bad pair ends the decoding with the earlier bytes already stored, so after -1 the
        // contents of buf must not be used.
        const int v = pair_value(text[2 * i], text[2 * i + 1]);
        if (v < 0)
            return -1;
        out[i] = static_cast<unsigned char>(v);
    }
    if (terminate)
        out[n] = 0;
    return static_cast<ptrdiff_t>(n);
}

void* str_hex_decode_dup(const char* text, size_t* count) noexcept {
    return decode_alloc(text, count);
}

void* str_hex_decode_dup_ws(char* text, size_t* count) noexcept {
    if (text == nullptr)
        return nullptr;
    // Blanks have to go first because the decoder counts every character: "4a 6b" has the odd
    // length 5 and would be refused. The caller's text is changed, even when decoding then fails.
    str_del_chrs(text, " \t\r\n");
    return decode_alloc(text, count);
}

char* str_hex_decode_str(const char* text) noexcept {
    return reinterpret_cast<char*>(decode_alloc(text, nullptr));
}

// With keep_order 0 the decoded characters must be decimal digits and each pair is swapped:
// "32313433" decodes to "2143" and becomes "1234". Otherwise only a non-empty, even length is
// required. A decoded zero byte ends the string, so strlen counts up to there.
char* str_hex_decode_digits(const char* text, int keep_order) noexcept {
    char* s = str_hex_decode_str(text);
    if (s == nullptr)
        return nullptr;
    const size_t len = strlen(s);
    bool ok = len > 0 && len % 2 == 0;
    for (size_t i = 0; ok && !keep_order && i < len; i += 2) {
        ok = s[i] >= '0' && s[i] <= '9' && s[i + 1] >= '0' && s[i + 1] <= '9';
        if (ok) {
            const char t = s[i];
            s[i] = s[i + 1];
            s[i + 1] = t;
        }
    }
    if (!ok) {
        os_free(s);
        return nullptr;
    }
    return s;
}

// Works on exactly len characters and adds no NUL. An odd length still decodes the full pairs and
// sets *count, but returns 0: "abc" stores one byte. A bad digit or a full buffer returns 0 with
// *count unchanged.
int str_hex_decode_n(const char* text, size_t len, void* buf, size_t size, size_t* count) noexcept {
    if (text == nullptr || (buf == nullptr && len >= 2))
        return 0;
    auto* out = static_cast<unsigned char*>(buf);
    size_t n = 0, i = 0;
    for (; len - i >= 2; i += 2) {
        if (n == size)
            return 0;
        const int v = pair_value(text[i], text[i + 1]);
        if (v < 0)
            return 0;
        out[n++] = static_cast<unsigned char>(v);
    }
    if (count != nullptr)
        *count = n;
    return i == len ? 1 : 0;
}

ptrdiff_t str_hex_decode_loose(const char* text, size_t len, void* buf, size_t size) noexcept {
    // The early size test assumes three characters per byte: "aa:bb:cc" has 8, 8 / 3 = 2, so size
    // must be at least 3. Packed digits yield more bytes than that estimate, hence the second test
    // against size in the loop.
    if (text == nullptr || buf == nullptr || len < 2 || len / 3 >= size)
        return -1;
    auto* out = static_cast<unsigned char*>(buf);
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        if (is_loose_sep(text[i])) {
            i++;
            continue;
        }
        if (i + 1 == len)
            break;  // a lone last character is ignored
        // Separators may stand between pairs but not inside one: "a:bc" pairs 'a' with ':' and
        // fails.
        const int v = pair_value(text[i], text[i + 1]);
        if (v < 0 || n == size)
            return -1;
        out[n++] = static_cast<unsigned char>(v);
        i += 2;
    }
    return static_cast<ptrdiff_t>(n);
}

int str_hex_to_bytes_sep(const char* text, const char* sep, void* buf, size_t size,
                         size_t* count) noexcept {
    if (text == nullptr || buf == nullptr)
        return 0;
    const size_t slen = sep != nullptr ? strlen(sep) : 0;
    auto* out = static_cast<unsigned char*>(buf);
    size_t n = 0;
    for (const char* p = text; *p != '\0';) {
        // Both characters must be digits: a blank or a missing second digit is a
        // malformed text, not a byte of 0.
        const int v = p[1] != '\0' ? pair_value(p[0], p[1]) : -1;
        if (v < 0 || n == size)
            return 1;
        out[n++] = static_cast<unsigned char>(v);
        p += 2;
        if (slen > 0 && *p != '\0') {
            // Once a separator is given, it must follow each pair unless the text ends there: with
            // ":", "aabb" is refused, while "aa:bb" and "aa:" are accepted.
            if (strncmp(p, sep, slen) != 0)
                return 1;
            p += slen;
        }
    }
    if (count != nullptr)
        *count = n;
    return 0;
}

uint8_t hex_digit_value(int ch) noexcept {
    // The range test covers negative arguments such as EOF; they give 255, the non-digit mark of
    // this unsigned result.
    const int v = (ch >= 0 && ch < 256) ? kDigitTable[static_cast<size_t>(ch)] : -1;
    return v < 0 ? 255 : static_cast<uint8_t>(v);
}

int hex_digit_to_nibble(uint8_t* out, int ch) noexcept {
    const uint8_t v = hex_digit_value(ch);
    if (v == 255)
        return 0;
    if (out != nullptr)
        *out = v;
    return 1;
}

int hex_char_value(unsigned char ch) noexcept {
    return kDigitTable[ch];
}

// One "?" stands for a whole byte: "4a?6b" gives the bytes 4a 00 6b, the mask "_?_" and 3, while
// "4?" is malformed. Both outputs are optional, and no size is passed: bytes needs room for n
// entries and mask for n + 1.
int hex_pattern_parse(const char* pattern, uint8_t* bytes, char* mask) noexcept {
    if (pattern == nullptr)
        return -1;
    int n = 0;
    for (const char* p = pattern; *p != '\0'; n++) {
        uint8_t v = 0;
        char m = '?';
        if (*p == '?') {
            p++;
        } else {
            const int b = pair_value(p[0], p[1]);  // p[1] is the NUL at worst
            if (b < 0)
                return -1;
            v = static_cast<uint8_t>(b);
            m = '_';
            p += 2;
        }
        if (bytes != nullptr)
            bytes[n] = v;
        if (mask != nullptr)
            mask[n] = m;
    }
    if (mask != nullptr)
        mask[n] = '\0';
    return n;
}

int hex_pattern_new(const char* pattern, uint8_t** bytes, size_t* count, char** mask) noexcept {
    const int n = hex_pattern_parse(pattern, nullptr, nullptr);
    // An empty pattern returns 0 and a malformed one -1, both before the outputs are set, so
    // callers must use *bytes and *mask only after a positive result.
    if (n <= 0)
        return n;
    auto* b = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(n)));
    auto* m = static_cast<char*>(os_malloc(static_cast<size_t>(n) + 1));
    if (b == nullptr || m == nullptr) {
        os_free(b);
        os_free(m);
        return -1;
    }
    // The first pass already validated the same pattern, so this result needs no check.
    hex_pattern_parse(pattern, b, m);
    *bytes = b;
    *mask = m;
    if (count != nullptr)
        *count = static_cast<size_t>(n);
    return n;
}

const void* mem_find_hex(const void* data, size_t len, const char* pattern) noexcept {
    if (pattern == nullptr)
        return nullptr;
    const void* hit = nullptr;
    // A pattern without wildcards takes the plain byte search; one "?" is enough to need the mask.
    // Null also covers a malformed pattern or a failed allocation, not just a missing match.
    if (strchr(pattern, '?') == nullptr) {
        size_t n = 0;
        void* pat = str_hex_decode_dup(pattern, &n);
        if (pat == nullptr)
            return nullptr;
        hit = mem_qsearch(data, len, pat, n);
        os_free(pat);
        return hit;
    }
    uint8_t* pat = nullptr;
    char* mask = nullptr;
    size_t n = 0;
    if (hex_pattern_new(pattern, &pat, &n, &mask) <= 0)
        return nullptr;
    hit = mem_search_mask(data, len, pat, n, mask);
    os_free(pat);
    os_free(mask);
    return hit;
}
