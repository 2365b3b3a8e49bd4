// Replacing substrings and characters.
#include "libpal/string/str_replace.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

// Replaces substrings into another buffer and single characters in place. The substring forms
// share one core that counts the matches, works out the exact result size, and then repeats the
// same left-to-right search while copying, so the count and the copy must agree on how matches are
// found. The character forms keep the length and need no buffer.
static_assert(sizeof(wchar_t) == 4, "wide texts are 32-bit characters");

namespace {

// Non-overlapping occurrences of from in text, at most limit (0: no limit). An empty
// from has no occurrence: it would match everywhere without advancing.
size_t count_occurrences(const char* text, const char* from, size_t from_len, unsigned limit) {
    if (from_len == 0)
        return 0;
    size_t k = 0;
    // The search resumes after the whole match, so "aa" occurs once in "aaa", not twice.
    for (const char* p = strstr(text, from); p != nullptr; p = strstr(p + from_len, from)) {
        k++;
        if (limit != 0 && k == limit)
            break;
    }
    return k;
}

}  // namespace

// The size is checked, or the memory obtained, before the first write; a null result therefore
// leaves a given out unchanged. The copy reads text again while writing, which is why the two must
// not overlap.
char* str_replace_imp(const char* text, const char* from, const char* to, unsigned max, char* out,
                      size_t out_size) noexcept {
    if (!PAL_CHECK(text != nullptr && from != nullptr && to != nullptr, "str&&from&&to"))
        return nullptr;
    const size_t len = strlen(text), from_len = strlen(from), to_len = strlen(to);
    const size_t k = count_occurrences(text, from, from_len, max);
    // Without the terminator: "a.b.c" with "." replaced by "--" needs 5 - 2 + 4 = 7 bytes, or 6
    // when max is 1. The subtraction cannot go below zero, since counted matches do not overlap.
    const size_t need = len - k * from_len + k * to_len;
    if (out != nullptr) {
        if (out_size < need + 1)
            return nullptr;
    } else {
        out = static_cast<char*>(os_malloc(need + 1));
        if (out == nullptr)
            return nullptr;
    }
    char* w = out;
    const char* r = text;
    for (size_t i = 0; i < k; i++) {
        // Not null here: this is the same search that counted k matches.
        const char* at = strstr(r, from);
        memcpy(w, r, static_cast<size_t>(at - r));
        w += at - r;
        memcpy(w, to, to_len);
        w += to_len;
        r = at + from_len;
    }
    // Takes the terminator along, and with it any matches beyond max, unreplaced.
    memcpy(w, r, strlen(r) + 1);
    return out;
}

char* str_replace_buf(const char* text, const char* from, const char* to, char* out,
                      size_t out_size) noexcept {
    if (!PAL_CHECK(out != nullptr, "out"))
        return nullptr;
    return str_replace_imp(text, from, to, 0, out, out_size);
}

char* str_replace_dup(const char* text, const char* from, const char* to) noexcept {
    return str_replace_imp(text, from, to, 0, nullptr, 0);
}

char* str_replace_chr(char* text, int from, int to) noexcept {
    return str_replace_chr_n(text, 0, from, to);
}

char* str_replace_chr_n(char* text, unsigned n, int from, int to) noexcept {
    if (text == nullptr)
        return text;
    const char f = static_cast<char>(from), t = static_cast<char>(to);
    unsigned done = 0;
    for (char* p = text; *p != '\0'; p++) {
        if (*p == f) {
            *p = t;
            // done is already 1 at the first comparison, so an n of 0 does not stop the loop there
            // and the scan runs on to the end.
            if (++done == n)
                break;
        }
    }
    return text;
}

// A ch of 0 shortens the text by one character.
char* str_set_last_chr(char* text, int ch) noexcept {
    if (text != nullptr && *text != '\0')
        text[strlen(text) - 1] = static_cast<char>(ch);
    return text;
}

wchar_t* wstr_replace_chr(wchar_t* text, wchar_t from, wchar_t to) noexcept {
    if (text == nullptr)
        return text;
    for (wchar_t* p = text; *p != 0; p++) {
        if (*p == from)
            *p = to;
    }
    return text;
}
