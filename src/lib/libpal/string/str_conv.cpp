// Text encoding conversion: the per-character decoders and encoders of each code, the
// utf_conv() loop over them, the 16-bit string helpers and the whole-text wrappers.
#include "libpal/string/str_conv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libpal/comm/pal_log.h"

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kReplacement = 0xFFFD;

constexpr bool is_high_surrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool is_low_surrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
constexpr bool is_surrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDFFF;
}

bool source_supported(int code) {
    switch (code) {
        case UTF_CODE_UTF16BE:
        case UTF_CODE_UTF16LE:
        case UTF_CODE_UTF32:
        case UTF_CODE_UTF8:
        case UTF_CODE_ASCII:
            return true;
        default:
            // The legacy four-byte codes took only the first byte of each character as the
            // code point; nothing uses them, so they are refused rather than half-read.
            return false;
    }
}

bool dest_supported(int code) {
    return code == UTF_CODE_UTF16BE || code == UTF_CODE_UTF16LE || code == UTF_CODE_UTF32 ||
           code == UTF_CODE_UTF8 || code == UTF_CODE_ASCII;
}

// One 16-bit unit in the byte order the code names (even: big-endian).
uint16_t get_u16(const unsigned char* p, int code) {
    return (code & 1) ? static_cast<uint16_t>(p[0] | p[1] << 8)
                      : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A decoded character: its code point and the input bytes it took.
struct decoded {
    uint32_t c;
    size_t n;
};

int decode_utf16(const unsigned char* p, size_t left, int code, decoded& d) {
    if (left < 2)
        return EINVAL;
    const uint32_t u = get_u16(p, code);
    if (is_low_surrogate(u))
        return EILSEQ;
    if (!is_high_surrogate(u)) {
        d = {u, 2};
        return 0;
    }
    if (left < 4)
        return EINVAL;
    const uint32_t lo = get_u16(p + 2, code);
    if (!is_low_surrogate(lo))
        return EILSEQ;  // a high surrogate must be followed by a low one
    d = {0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), 4};
    return 0;
}

// Checks the bytes of a multi-byte UTF-8 sequence that are present before deciding that
// a short input merely ends inside a character: EINVAL must mean "more input could
// complete it", so a prefix that can never become valid is EILSEQ at once.
int decode_utf8(const unsigned char* p, size_t left, decoded& d) {
    const unsigned b0 = p[0];
    size_t len;
    uint32_t c;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07;
    } else {
        return EILSEQ;  // continuation byte, 5- and 6-byte leads, 0xFE, 0xFF
    }
    if (b0 == 0xC0 || b0 == 0xC1 || b0 > 0xF4)
        return EILSEQ;  // overlong two-byte forms; leads of values above U+10FFFF
    const size_t have = std::min(left, len);
    for (size_t i = 1; i < have; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return EILSEQ;
    }
    if (have >= 2) {
        const unsigned b1 = p[1];
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xF0 && b1 < 0x90))
            return EILSEQ;  // overlong
        if (b0 == 0xED && b1 >= 0xA0)
            return EILSEQ;  // encoded surrogate
        if (b0 == 0xF4 && b1 >= 0x90)
            return EILSEQ;  // above U+10FFFF
        if (have >= 3 && b0 == 0xEF && b1 == 0xBF && p[2] >= 0xBE)
            return EILSEQ;  // U+FFFE and U+FFFF are refused in UTF-8 input
    }
    if (left < len)
        return EINVAL;
    for (size_t i = 1; i < len; i++)
        c = c << 6 | (p[i] & 0x3F);
    d = {c, len};
    return 0;
}

// Reads one character at p: 0, or the errno value of the failure.
int decode_one(int from, const unsigned char* p, size_t left, decoded& d) {
    int rc;
    switch (from) {
        case UTF_CODE_UTF16BE:
        case UTF_CODE_UTF16LE:
            rc = decode_utf16(p, left, from, d);
            break;
        case UTF_CODE_UTF32: {
            if (left < 4)
                return EINVAL;
            uint32_t u;
            memcpy(&u, p, sizeof u);  // host byte order by definition of the code
            d = {u, 4};
            rc = 0;
            break;
        }
        case UTF_CODE_ASCII:
            if (p[0] >= 0x80)
                return EILSEQ;
            d = {p[0], 1};
            return 0;
        default:  // UTF_CODE_UTF8; the codes were checked on entry
            if (p[0] < 0x80) {
                d = {p[0], 1};
                return 0;
            }
            rc = decode_utf8(p, left, d);
            break;
    }
    if (rc == 0 && (is_surrogate(d.c) || d.c > kMaxCodePoint))
        return EILSEQ;
    return rc;
}

// Bytes the character takes in the destination code.
size_t encoded_size(int to, uint32_t c) {
    switch (to) {
        case UTF_CODE_UTF16BE:
        case UTF_CODE_UTF16LE:
            return c < 0x10000 ? 2 : 4;
        case UTF_CODE_UTF32:
            return 4;
        case UTF_CODE_UTF8:
            return utf8_put(nullptr, c);
        default:  // UTF_CODE_ASCII
            return 2;
    }
}

// Writes the character; the caller has checked the room (encoded_size).
void encode_one(int to, uint32_t c, char* out) {
    switch (to) {
        case UTF_CODE_UTF16BE:
        case UTF_CODE_UTF16LE:
            if (c < 0x10000) {
                utf_put_u16(out, static_cast<uint16_t>(c), to);
            } else {
                utf_put_u16(out, static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)), to);
                utf_put_u16(out + 2, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)), to);
            }
            break;
        case UTF_CODE_UTF32:
            memcpy(out, &c, sizeof c);  // host byte order by definition of the code
            break;
        case UTF_CODE_UTF8:
            utf8_put(out, c);
            break;
        default:  // UTF_CODE_ASCII: 16-bit big-endian units
            utf_put_u16(out, static_cast<uint16_t>(c < 0x80 ? c : kReplacement), UTF_CODE_UTF16BE);
            break;
    }
}

// Converts a whole buffer: the output size, or -1 unless every input byte was consumed.
ssize_t convert_whole(int from, int to, const void* in, size_t in_len, void* out, size_t out_len) {
    const char* ip = static_cast<const char*>(in);
    size_t il = in_len;
    char* op = static_cast<char*>(out);
    size_t ol = out_len;
    const ssize_t r = utf_conv(from, to, &ip, &il, out != nullptr ? &op : nullptr, &ol);
    return r >= 0 && il == 0 ? r : -1;
}

}  // namespace

ssize_t utf_conv(int from, int to, const char** in, size_t* in_left, char** out,
                 size_t* out_left) noexcept {
    if (!source_supported(from) || !dest_supported(to)) {
        errno = EBADF;
        return -1;
    }
    if (in == nullptr || *in == nullptr || in_left == nullptr || *in_left == 0)
        return 0;
    const bool writing = out != nullptr && *out != nullptr;
    if (writing && !PAL_CHECK(out_left != nullptr, "out_left")) {
        errno = EINVAL;
        return -1;
    }
    ssize_t total = 0;
    while (*in_left > 0) {
        decoded d{};
        const int rc = decode_one(from, reinterpret_cast<const unsigned char*>(*in), *in_left, d);
        if (rc != 0) {
            errno = rc;
            return rc == EINVAL ? total : -1;
        }
        const size_t need = encoded_size(to, d.c);
        if (writing) {
            if (*out_left < need) {
                errno = E2BIG;
                return -1;
            }
            encode_one(to, d.c, *out);
            *out += need;
            *out_left -= need;
        }
        *in += d.n;
        *in_left -= d.n;
        total += static_cast<ssize_t>(need);
    }
    return total;
}

size_t utf8_put(char* buf, uint32_t cp) noexcept {
    unsigned char b[4];
    size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<unsigned char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        b[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp <= kMaxCodePoint) {
        b[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
        b[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        b[0] = '?';
        n = 1;
    }
    if (buf != nullptr)
        memcpy(buf, b, n);
    return n;
}

void utf_put_u16(void* buf, uint16_t unit, int code) noexcept {
    auto* p = static_cast<unsigned char*>(buf);
    const auto hi = static_cast<unsigned char>(unit >> 8);
    const auto lo = static_cast<unsigned char>(unit & 0xFF);
    p[0] = (code & 1) ? lo : hi;
    p[1] = (code & 1) ? hi : lo;
}

size_t u16_strlen(const uint16_t* s) noexcept {
    size_t n = 0;
    while (s[n] != 0)
        n++;
    return n;
}

uint16_t* u16_strcpy(uint16_t* dest, const uint16_t* src) noexcept {
    memmove(dest, src, (u16_strlen(src) + 1) * sizeof *src);
    return dest;
}

uint16_t* u16_strcat(uint16_t* dest, const uint16_t* src) noexcept {
    u16_strcpy(dest + u16_strlen(dest), src);
    return dest;
}

char* u16_to_utf8(const uint16_t* s, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(s != nullptr && buf != nullptr, "s!=NULL && buf!=NULL"))
        return nullptr;
    return convert_whole(UTF_CODE_UTF16LE, UTF_CODE_UTF8, s, (u16_strlen(s) + 1) * 2, buf, size) >=
                   0
               ? buf
               : nullptr;
}

ssize_t u16_to_utf8_len(const uint16_t* s) noexcept {
    if (!PAL_CHECK(s != nullptr, "s!=NULL"))
        return -1;
    return convert_whole(UTF_CODE_UTF16LE, UTF_CODE_UTF8, s, (u16_strlen(s) + 1) * 2, nullptr, 0);
}

uint16_t* utf8_to_u16(const char* text, uint16_t* buf, size_t size) noexcept {
    if (!PAL_CHECK(text != nullptr && buf != nullptr, "text!=NULL && buf!=NULL"))
        return nullptr;
    return convert_whole(UTF_CODE_UTF8, UTF_CODE_UTF16LE, text, strlen(text) + 1, buf, size) >= 0
               ? buf
               : nullptr;
}

ssize_t utf8_to_u16_len(const char* text) noexcept {
    if (!PAL_CHECK(text != nullptr, "text!=NULL"))
        return -1;
    return convert_whole(UTF_CODE_UTF8, UTF_CODE_UTF16LE, text, strlen(text) + 1, nullptr, 0);
}

int u16_to_utf8_buf(char* buf, size_t* size, const uint16_t* s) noexcept {
    if (size == nullptr)
        return 0;
    if (buf != nullptr)
        return u16_to_utf8(s, buf, *size) != nullptr ? 1 : 0;
    const ssize_t n = u16_to_utf8_len(s);
    if (n < 0)
        return 0;
    *size = static_cast<size_t>(n);
    return 1;
}
