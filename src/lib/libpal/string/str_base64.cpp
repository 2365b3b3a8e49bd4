// Base64: the encoder over both alphabets with its buffer, heap, text and appending
// forms, and the decoder that reads both alphabets.
#include "libpal/string/str_base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_safe.h"

namespace {

struct alphabet {
    const char* chars;  // the 64 characters of values 0 to 63
    char pad;
};
// The padding character belongs to the alphabet, so picking kStandard or kUrlSafe settles both the
// two last digits and how a short final group is filled.
constexpr alphabet kStandard{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                             '='};
constexpr alphabet kUrlSafe{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                            ','};

// Inputs of this size or more are refused: their text length would not fit 32 bits.
constexpr size_t kMaxEncodeIn = 0x3FFFFFFF;

// Encodes len bytes (out holds PL_BASE64_ENCODE_LEN(len)); returns the text length.
size_t encode_raw(const unsigned char* in, size_t len, char* out, const alphabet& a) noexcept {
    // Whole groups only: three bytes form a 24-bit number that is cut into four 6-bit indexes,
    // highest first. "Man" is 0x4D616E, giving 19, 22, 5, 46, hence "TWFu".
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        out[o++] = a.chars[v >> 18 & 63];
        out[o++] = a.chars[v >> 12 & 63];
        out[o++] = a.chars[v >> 6 & 63];
        out[o++] = a.chars[v & 63];
    }
    // One or two bytes remain. The missing ones count as zero bits and their characters become
    // padding: "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < len) {
        const bool two = i + 1 < len;
        const uint32_t v = uint32_t{in[i]} << 16 | (two ? uint32_t{in[i + 1]} << 8 : 0);
        out[o++] = a.chars[v >> 18 & 63];
        out[o++] = a.chars[v >> 12 & 63];
        out[o++] = two ? a.chars[v >> 6 & 63] : a.pad;
        out[o++] = a.pad;
    }
    out[o] = '\0';
    return o;
}

// Value of a character of either alphabet, -1 for any other.
constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> t{};
    // Every entry starts as -1, since 0 is the valid value of 'A'. The standard alphabet is then
    // filled in and '-' and '_' are added as second spellings of 62 and 63, so the decoder needs
    // no alphabet argument.
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; i++)
        t[static_cast<unsigned char>(kStandard.chars[i])] = static_cast<int8_t>(i);
    t['-'] = 62;
    t['_'] = 63;
    return t;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();
// Checked while compiling: both spellings of 63 agree, and the pad '=' and the blank stay outside
// the alphabet.
static_assert(kDecode['A'] == 0 && kDecode['/'] == 63 && kDecode['_'] == 63 && kDecode['-'] == 62 &&
              kDecode['='] == -1 && kDecode[' '] == -1);

// The size limit is tested before the length is computed and allocated. A null input is caught by
// str_base64_encode_imp, whose -1 leads to the buffer being freed and null returned. The caller
// releases the result with os_free.
char* encode_dup(const void* in, size_t in_len, int urlsafe) noexcept {
    if (in_len >= kMaxEncodeIn)
        return nullptr;
    const size_t size = PL_BASE64_ENCODE_LEN(in_len);
    auto* out = static_cast<char*>(os_zalloc(size));
    if (out != nullptr && str_base64_encode_imp(in, in_len, out, size, urlsafe) < 0) {
        os_free(out);
        out = nullptr;
    }
    return out;
}

}  // namespace

int str_base64_encode_imp(const void* in, size_t in_len, char* out, size_t out_size,
                          int urlsafe) noexcept {
    if (!PAL_CHECK(in != nullptr && out != nullptr &&
                       !(in_len >= kMaxEncodeIn || out_size < PL_BASE64_ENCODE_LEN(in_len)),
                   "ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))"))
        return -1;
    // The cast cannot overflow: the largest input accepted above encodes to fewer than 1.5 billion
    // characters.
    return static_cast<int>(encode_raw(static_cast<const unsigned char*>(in), in_len, out,
                                       urlsafe != 0 ? kUrlSafe : kStandard));
}

int str_base64_encode(const void* in, size_t in_len, char* out, size_t out_size) noexcept {
    return str_base64_encode_imp(in, in_len, out, out_size, 0);
}

int str_base64_encode2(const void* in, size_t in_len, char* out, size_t out_size) noexcept {
    return str_base64_encode_imp(in, in_len, out, out_size, 1);
}

char* str_base64_encode_dup(const void* in, size_t in_len) noexcept {
    return encode_dup(in, in_len, 0);
}

char* str_base64_encode_dup2(const void* in, size_t in_len) noexcept {
    return encode_dup(in, in_len, 1);
}

char* str_base64_encode_buf_imp(const char* text, char* out, size_t size, int urlsafe) noexcept {
    if (!PAL_CHECK(text != nullptr && out != nullptr && size > 0, "ib && ob"))
        return out;
    out[0] = '\0';
    // The terminator is encoded with the text, so decoding gives back a terminated string: "M"
    // becomes "TQA=", not "TQ==". str_base64_encode_cat leaves it out, so the two outputs differ
    // for the same text.
    if (str_base64_encode_imp(text, strlen(text) + 1, out, size, urlsafe) < 0) {
        // The text may be a secret (a proxy URL with its login): shown redacted.
        char shown[256];
        PAL_ERR("str_base64_encode ib=[%s] failed", str_hide_head(text, shown, sizeof shown));
        pl_dump_stack();
        out[0] = '\0';
    }
    return out;
}

char* str_base64_encode_str(const char* text, char* out, size_t size) noexcept {
    return str_base64_encode_buf_imp(text, out, size, 0);
}

char* str_base64_encode_str2(const char* text, char* out, size_t size) noexcept {
    return str_base64_encode_buf_imp(text, out, size, 1);
}

char* str_base64_encode_cat(const char* text, char* out, size_t size) noexcept {
    if (!PAL_CHECK(text != nullptr && out != nullptr && size > 0, "ib && ob"))
        return out;
    out[0] = '\0';
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const size_t len = strlen(text);
    if (len < kMaxEncodeIn && PL_BASE64_ENCODE_LEN(len) <= size) {
        encode_raw(in, len, out, kStandard);
        return out;
    }
    // Write the groups that fit, then append the first one that does not with the
    // strict append: it logs the overflow and leaves out empty.
    const size_t groups = (size - 1) / 4;
    encode_raw(in, groups * 3, out, kStandard);
    // One group of four characters and its terminator.
    char next[5];
    encode_raw(in + groups * 3, len - groups * 3 < 3 ? len - groups * 3 : 3, next, kStandard);
    str_safecat(out, size, next);
    return out;
}

// Returns the number of bytes written, or -1 for a foreign character or a full buffer, in which
// case bytes already decoded remain in out. No terminator is added.
int str_base64_decode(const char* text, void* out, size_t out_size) noexcept {
    if (!PAL_CHECK(text != nullptr && out != nullptr, "ib && ob"))
        return -1;
    auto* o = static_cast<unsigned char*>(out);
    size_t written = 0;
    uint32_t acc = 0;
    for (size_t i = 0;; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The pad of either alphabet ends the text like its terminator does, and whatever follows
        // is not read. Padding is therefore optional: "TQ" decodes like "TQ==".
        if (c == '\0' || c == ',' || c == '=')
            break;
        const int v = kDecode[c];
        if (v < 0) {
            PAL_ERR("invalid chr=0x%x [%c]", c, c);
            pl_dump_stack();
            return -1;
        }
        // Old bits run off the top of acc harmlessly, as at most the low 12 are used below.
        acc = acc << 6 | static_cast<uint32_t>(v);
        // The first character of a group holds only 6 bits, too few for a byte. Each of the next
        // three completes one, with 4, 2 and 0 bits left over, which the shift drops. For "TW",
        // acc is 19 * 64 + 22 = 1238, and 1238 >> 4 is 77, 'M'.
        const size_t phase = i % 4;
        if (phase == 0)
            continue;
        if (written >= out_size)
            return -1;
        o[written++] = static_cast<unsigned char>(acc >> (6 - 2 * phase));
    }
    if (written > static_cast<size_t>(INT32_MAX))
        return -1;
    return static_cast<int>(written);
}

char* str_base64_decode_buf(const char* text, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0, "ob"))
        return out;
    // Stays the result when nothing is decoded. Otherwise the terminator has to come from the
    // encoded data, as str_base64_encode_str puts it there.
    out[0] = '\0';
    if (str_base64_decode(text, out, size) < 0) {
        // Encoded secrets are not recognisable, and anyone can decode them: the length only.
        PAL_ERR("str_base64_decode ib=[%zu bytes] failed", text != nullptr ? strlen(text) : 0);
        pl_dump_stack();
        out[0] = '\0';  // no half-decoded bytes for the caller
    }
    return out;
}

void* str_base64_decode_dup(const char* text, size_t* n) noexcept {
    if (n != nullptr)
        *n = 0;
    if (text == nullptr)
        return nullptr;
    // The text length is always room enough, since four characters give at most three bytes. For
    // an empty text one byte is allocated, so that success with *n at 0 differs from the null of a
    // failure.
    const size_t len = strlen(text);
    void* out = os_malloc(len > 0 ? len : 1);
    if (out == nullptr)
        return nullptr;
    const int got = str_base64_decode(text, out, len);
    if (got < 0) {
        os_free(out);
        return nullptr;
    }
    if (n != nullptr)
        *n = static_cast<size_t>(got);
    return out;
}
