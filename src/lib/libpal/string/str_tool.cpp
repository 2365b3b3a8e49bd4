// In-place text tools: trimming, deleting, case, wiping, guarded appends, small new
// texts, the byte-order-mark skip and the debug comparison.
#include "libpal/string/str_tool.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_safe.h"

namespace {

// In UTF-8 a byte from this value up is part of a multi-byte character, so str_trim_if() and
// str_rtrim_set() stop at it.
constexpr unsigned char kFirstNonAscii = 0x80;

// Brings both sides of a comparison to 0..255. Where char is signed, the byte 0xE9 arrives as -23
// while a caller may pass 233; both become 233 here.
inline unsigned char byte_of(int ch) {
    return static_cast<unsigned char>(ch);
}

// Keeps the bytes for which drop() is false, closing the gaps.
template <typename Drop>
char* compact(char* text, Drop&& drop) {
    if (text == nullptr)
        return text;
    // out never gets ahead of p, so no byte is overwritten before it is read. Dropping 'a' from
    // "banana" writes b, n, n and then the terminator: "bnn".
    char* out = text;
    for (const char* p = text; *p != '\0'; p++) {
        if (!drop(byte_of(*p)))
            *out++ = *p;
    }
    *out = '\0';
    return text;
}

}  // namespace

bool chr_is_space(int ch) noexcept {
    const unsigned char c = byte_of(ch);
    return c == ' ' || (c >= 9 && c <= 13);
}

bool chr_is_quote(int ch) noexcept {
    return ch == '\'' || ch == '"';
}

// With " ab " and white space the tail loop cuts len from 4 to 3, the head loop stops at 1, and
// three bytes, "ab" and the terminator, move to the front.
char* str_trim_if(char* text, chr_pred_fn pred, int ch) noexcept {
    if (text == nullptr || *text == '\0')
        return text;
    // A ch of 0 adds nothing to the test, since no byte inside the text is zero. str_trim() and
    // str_trim_quotes() rely on this.
    const unsigned char c = byte_of(ch);
    // Bytes of 0x80 and above belong to multi-byte characters: never cut into them.
    auto trimmable = [&](unsigned char b) {
        return b < kFirstNonAscii && ((pred != nullptr && pred(b)) || b == c);
    };
    size_t len = strlen(text);
    // The tail goes first: a text made of trimmable bytes alone is empty after this loop, and the
    // head loop then has nothing to walk.
    while (len > 0 && trimmable(byte_of(text[len - 1])))
        text[--len] = '\0';
    size_t head = 0;
    while (head < len && trimmable(byte_of(text[head])))
        head++;
    if (head > 0)
        memmove(text, text + head, len - head + 1);
    return text;
}

char* str_trim(char* text) noexcept {
    return str_trim_if(text, chr_is_space, 0);
}

char* str_trim_quotes(char* text) noexcept {
    return str_trim_if(text, chr_is_quote, 0);
}

// Without a predicate the comparison with ch is the whole test, so a ch of 0x80 or above trims
// nothing.
char* str_trim_chr(char* text, int ch) noexcept {
    return str_trim_if(text, nullptr, ch);
}

char* str_rtrim_set(char* text, const char* set) noexcept {
    if (text == nullptr || set == nullptr)
        return text;
    size_t len = strlen(text);
    while (len > 0) {
        const unsigned char b = byte_of(text[len - 1]);
        // strchr() also finds the terminator of set, but b comes from inside the text and is never
        // 0.
        if (b >= kFirstNonAscii || strchr(set, b) == nullptr)
            break;
        text[--len] = '\0';
    }
    return text;
}

char* str_rtrim_blank(char* text) noexcept {
    return str_rtrim_set(text, " \t\v\f");
}

// Unlike str_rtrim_set(), this compares bytes of 0x80 and above too.
char* str_rtrim_chr(char* text, int ch) noexcept {
    if (text == nullptr)
        return text;
    size_t len = strlen(text);
    while (len > 0 && byte_of(text[len - 1]) == byte_of(ch))
        text[--len] = '\0';
    return text;
}

char* str_del_chr(char* text, int ch) noexcept {
    const unsigned char c = byte_of(ch);
    return compact(text, [c](unsigned char b) { return b == c; });
}

char* str_del_chrs(char* text, const char* set) noexcept {
    if (set == nullptr)
        return text;
    // Each byte of set counts by itself; a multi-byte character in set is not matched as a unit.
    return compact(text, [set](unsigned char b) { return strchr(set, b) != nullptr; });
}

char* str_del_chr_set(char* text, const char* set) noexcept {
    if (set == nullptr)
        return text;
    for (const char* s = set; *s != '\0'; s++)
        str_del_chr(text, *s);
    return text;
}

char* str_rdelchar(char* text, int ch) noexcept {
    PAL_CHECK_FATAL(text != nullptr, "str!=NULL");
    char* last = strrchr(text, byte_of(ch));
    // For a ch of 0 strrchr() returns the terminator; moving from last + 1 would then read beyond
    // the text.
    if (last != nullptr && *last != '\0')
        memmove(last, last + 1, strlen(last + 1) + 1);
    return text;
}

char* str_squeeze_chr(char* text, int ch) noexcept {
    if (text == nullptr)
        return text;
    const unsigned char c = byte_of(ch);
    char* out = text;
    for (const char* p = text; *p != '\0'; p++) {
        // Compares with the last byte written, not the last one read; out > text keeps out[-1]
        // inside the buffer. With '/', "a//b///c" becomes "a/b/c".
        if (byte_of(*p) == c && out > text && byte_of(out[-1]) == c)
            continue;
        *out++ = *p;
    }
    *out = '\0';
    return text;
}

char* str_del_head_tail(char* text) noexcept {
    if (text == nullptr)
        return text;
    const size_t len = strlen(text);
    // Nothing is left of one or two characters, and the early return keeps len - 2 from wrapping
    // below zero.
    if (len <= 2) {
        text[0] = '\0';
        return text;
    }
    memmove(text, text + 1, len - 2);
    text[len - 2] = '\0';
    return text;
}

char* str_strip_pair(char* text, int first, int last) noexcept {
    if (text == nullptr)
        return text;
    const size_t len = strlen(text);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (len >= 2 && byte_of(text[0]) == byte_of(first) && byte_of(text[len - 1]) == byte_of(last))
        str_del_head_tail(text);
    return text;
}

char* str_del_suffix(char* text, const char* suffix) noexcept {
    if (text == nullptr || suffix == nullptr)
        return text;
    const std::string_view t(text), s(suffix);
    if (t.ends_with(s))
        text[t.size() - s.size()] = '\0';
    return text;
}

char* str_del_range(char* text, size_t pos, size_t n) noexcept {
    return str_copy_del_range(text, text, pos, n);
}

char* str_copy_del_range(char* dst, const char* src, size_t pos, size_t n) noexcept {
    if (dst == nullptr || src == nullptr)
        return dst;
    const size_t len = strlen(src);
    // Nothing is removed, but dst must still receive the whole text.
    if (pos >= len) {
        memmove(dst, src, len + 1);
        return dst;
    }
    // Comparing n with len - pos avoids the sum pos + n, which could wrap for a huge n. For
    // "abcdef", pos 2 and n 100, cut is 4 and "ab" remains.
    const size_t cut = std::min(n, len - pos);
    memmove(dst, src, pos);
    // The + 1 carries the terminator along. When dst is src, the first move changes nothing, so
    // the tail is still intact here.
    memmove(dst + pos, src + pos + cut, len - pos - cut + 1);
    return dst;
}

int str_del_str(char* text, const char* sub) noexcept {
    if (text == nullptr || sub == nullptr)
        return 0;
    if (*sub == '\0')
        return 1;
    char* at = strstr(text, sub);
    if (at == nullptr)
        return 0;
    const size_t n = strlen(sub);
    // The text is not searched again, although the joined ends may form sub anew: removing "ab"
    // from "aabb" leaves "ab".
    memmove(at, at + n, strlen(at + n) + 1);
    return 1;
}

char* str_tolower(char* text) noexcept {
    if (text == nullptr)
        return text;
    for (char* p = text; *p != '\0'; p++) {
        // The explicit range keeps the result independent of the locale and leaves bytes of 0x80
        // and above alone.
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    }
    return text;
}

char* str_toupper(char* text) noexcept {
    if (text == nullptr)
        return text;
    for (char* p = text; *p != '\0'; p++) {
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    }
    return text;
}

// The length is taken from the terminator, so wipe a secret before cutting its text short.
void str_wipe(char* text) noexcept {
    // explicit_bzero: the compiler may not drop the clearing of a dying password.
    if (text != nullptr)
        explicit_bzero(text, strlen(text));
}

// Reverses bytes, so the bytes of a multi-byte character change order too.
void str_reverse(char* text) noexcept {
    if (text != nullptr)
        std::reverse(text, text + strlen(text));
}

// With ch '/', "abc" in 5 bytes becomes "abc/", while in 4 bytes it becomes "ab/".
int str_add_chr_not_exist_tail(char* text, size_t size, int ch) noexcept {
    // The text must end inside its buffer: strnlen never reads past size, and a text
    // without room for its terminator is refused instead of written past.
    const size_t len = text != nullptr ? strnlen(text, size) : size;
    // A null text was given len = size above and fails here with the unterminated ones.
    if (!PAL_CHECK(text != nullptr && len < size && size >= 2, "len+1 <= slen || slen >= 2"))
        return -1;
    const char c = static_cast<char>(ch);
    // Handled apart because text[len - 1] would lie before the buffer.
    if (len == 0) {
        text[0] = c;
        text[1] = '\0';
    } else if (text[len - 1] == c) {
        // already there
    } else if (len + 1 == size) {
        text[len - 1] = c;  // full buffer: the last character gives way
    } else {
        text[len] = c;
        text[len + 1] = '\0';
    }
    return 0;
}

int str_insert_head(char* text, size_t size, const char* prefix) noexcept {
    if (text == nullptr || prefix == nullptr)
        return -1;
    // The copy is needed because writing the prefix overwrites the text.
    char* old = os_strdup(text);
    if (old == nullptr)
        return -1;
    // Stop at the first piece that does not fit: the strict copies have emptied the text
    // and logged, and appending the old text alone would pass for a success.
    int rc = str_safecopy(text, size, prefix);
    if (rc == 0)
        rc = str_safecat(text, size, old);
    os_free(old);
    return rc == 0 ? 0 : -1;
}

char* str_concat_dup(const char* a, const char* b) noexcept {
    if (a == nullptr)
        return nullptr;
    if (b == nullptr)
        return os_strdup(a);
    const size_t la = strlen(a), lb = strlen(b);
    auto* out = static_cast<char*>(os_malloc(la + lb + 1));
    if (out == nullptr)
        return nullptr;
    memcpy(out, a, la);
    // lb + 1 bytes, so the terminator of b closes the new text.
    memcpy(out + la, b, lb + 1);
    return out;
}

char* str_add_chr_dup(const char* text, int ch) noexcept {
    // Tests the low byte, the one that would be stored, so 256 is refused like 0.
    if (text == nullptr || byte_of(ch) == 0)
        return nullptr;
    const size_t len = strlen(text);
    auto* out = static_cast<char*>(os_malloc(len + 2));
    if (out == nullptr)
        return nullptr;
    memcpy(out, text, len);
    out[len] = static_cast<char>(ch);
    out[len + 1] = '\0';
    return out;
}

const char* str_skip_utf8_bom(const char* text) noexcept {
    // The tests stop at the first mismatch, so a text shorter than three bytes is not read past
    // its terminator.
    if (text != nullptr && byte_of(text[0]) == 0xEF && byte_of(text[1]) == 0xBB &&
        byte_of(text[2]) == 0xBF)
        return text + 3;
    return text;
}

int str_cmp_show_dbg(const char* a, const char* b) noexcept {
    if (a == nullptr || b == nullptr)
        return 0;
    const size_t la = strlen(a);
    const size_t lb = strnlen(b, la);  // never read past a shorter b
    for (size_t i = 0; i < la; i++) {
        const char cb = i < lb ? b[i] : '\0';
        if (a[i] != cb)
            PAL_ERR("off=%zu %c=%c\n", i, a[i], cb);
    }
    // The result is 0 with or without differences; they show in the log alone.
    return 0;
}
