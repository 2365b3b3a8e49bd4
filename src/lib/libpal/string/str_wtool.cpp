// Searching texts: substring, whole-word and character-set searches, counts, list
// membership and the bounded token copy.
#include "libpal/string/str_wtool.h"

#include <cstring>
#include <string_view>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_safe.h"

namespace {

// Bytes from 0x80 up become 128 to 255 here, where a signed char would hand on negative values.
inline unsigned char byte_of(int ch) {
    return static_cast<unsigned char>(ch);
}

// Equal bytes, or two ASCII letters that differ only in case. Masking with 0xDF folds
// the case of letters only; '[' and '{' fold together too, hence the range test.
inline bool same_letter_ci(unsigned char a, unsigned char b) {
    if (a == b)
        return true;
    const unsigned char fa = a & 0xDF;
    return fa == (b & 0xDF) && fa >= 'A' && fa <= 'Z';
}

// Plain ASCII ranges, independent of the locale. An underscore and bytes from 0x80 up count as
// word boundaries, so the word "foo" is found in "foo_bar".
inline bool is_word_chr(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using find_fn = const char* (*)(const char* text, const char* sub);

const char* find_exact(const char* text, const char* sub) {
    return strstr(text, sub);
}

// Lets find propose hits and accepts the first one with no letter or digit on either side. For
// "cat" in "concat cat" the hit at 3 is refused because of the "n" before it, the search resumes
// at 6 and the hit at 7 is returned.
const char* find_word_with(const char* text, const char* word, find_fn find) {
    if (text == nullptr || word == nullptr || *word == '\0')
        return nullptr;  // an empty word would match everywhere and never advance
    const size_t n = strlen(word);
    for (const char* from = text;;) {
        const char* at = find(from, word);
        if (at == nullptr)
            return nullptr;
        // The test against text, not from, comes first: it keeps at[-1] inside the text, and after
        // a resumed search the byte before the hit is still looked at.
        const bool start_ok = at == text || !is_word_chr(byte_of(at[-1]));
        const bool end_ok = !is_word_chr(byte_of(at[n]));  // the terminator is no word character
        if (start_ok && end_ok)
            return at;
        from = at + n;
    }
}

}  // namespace

const char* str_istr(const char* text, const char* sub) noexcept {
    PAL_CHECK_FATAL(text != nullptr, "pstr!=NULL");
    PAL_CHECK_FATAL(sub != nullptr, "psubstr!=NULL");
    const size_t tl = strlen(text), sl = strlen(sub);
    // An empty text gives null even for an empty sub; in any other text an empty sub matches at
    // the start.
    if (tl < sl || tl == 0)
        return nullptr;
    for (size_t i = 0; i + sl <= tl; i++) {
        size_t k = 0;
        while (k < sl && same_letter_ci(byte_of(text[i + k]), byte_of(sub[k])))
            k++;
        if (k == sl)
            return text + i;
    }
    return nullptr;
}

const char* str_rstr(const char* text, const char* sub) noexcept {
    PAL_CHECK_FATAL(text != nullptr, "dst");
    PAL_CHECK_FATAL(sub != nullptr, "src");
    const std::string_view t(text), s(sub);
    if (t.empty())
        return nullptr;
    // rfind would give the terminator's position for an empty sub; this returns the last character
    // instead.
    if (s.empty())
        return text + t.size() - 1;
    const size_t at = t.rfind(s);
    return at == std::string_view::npos ? nullptr : text + at;
}

const char* str_find_word(const char* text, const char* word) noexcept {
    return find_word_with(text, word, find_exact);
}

const char* str_ifind_word(const char* text, const char* word) noexcept {
    return find_word_with(text, word, [](const char* t, const char* w) { return str_istr(t, w); });
}

const char* str_find_any(const char* text, const char* set) noexcept {
    if (text == nullptr || set == nullptr)
        return nullptr;
    // The order of set decides, not the position in text: "a-b:c" with ":-" gives the colon at 3,
    // although the dash stands at 1.
    for (const char* s = set; *s != '\0'; s++) {
        const char* at = strchr(text, *s);
        if (at != nullptr)
            return at;
    }
    return nullptr;
}

const char* str_rfind_any(const char* text, const char* set) noexcept {
    if (text == nullptr || set == nullptr)
        return nullptr;
    // i stays one above the index, so the unsigned counter ends at 0 without wrapping and the
    // terminator, which strchr would find in any set, is not tested.
    for (size_t i = strlen(text); i > 0; i--) {
        if (strchr(set, text[i - 1]) != nullptr)
            return text + i - 1;
    }
    return nullptr;
}

const char* str_find_nth_chr(const char* text, int ch, unsigned n) noexcept {
    if (text == nullptr || n == 0)
        return nullptr;
    const char c = static_cast<char>(ch);
    for (const char* p = text; *p != '\0'; p++) {
        // n counts from 1 and drops only on a match: the 2nd "." of "a.b.c" is at index 3.
        if (*p == c && --n == 0)
            return p;
    }
    return nullptr;
}

int str_count_chr(const char* text, int ch) noexcept {
    if (text == nullptr)
        return 0;
    const char c = static_cast<char>(ch);
    int count = 0;
    for (const char* p = text; *p != '\0'; p++)
        count += *p == c;
    return count;
}

int str_count_chrs(const char* text, const char* set) noexcept {
    if (text == nullptr || set == nullptr)
        return 0;
    int count = 0;
    // A byte counts once even if set repeats it.
    for (const char* p = text; *p != '\0'; p++)
        count += strchr(set, *p) != nullptr;
    return count;
}

int str_in_list(const char* word, const char* list, int sep) noexcept {
    if (word == nullptr || list == nullptr)
        return -1;
    const std::string_view w(word);
    std::string_view rest(list);
    const char s = static_cast<char>(sep);
    for (;;) {
        const size_t end = rest.find(s);
        // Compared before the end test, so the last entry is checked too: npos makes substr take
        // all that is left. An empty word matches an empty entry, as in "a,,b" or an empty list.
        if (rest.substr(0, end) == w)
            return 0;
        if (end == std::string_view::npos)
            return -1;
        rest.remove_prefix(end + 1);
    }
}

bool str_has_one_colon(const char* text) noexcept {
    if (text == nullptr)
        return false;
    const char* first = strchr(text, ':');
    // True from two colons up: "a:b" gives false, "a:b:c" true.
    return first != nullptr && first != strrchr(text, ':');
}

// Returns the place where the token ended, on the separator or the terminator, so a caller looping
// over tokens must step past the separator itself.
const char* str_ctok(const char* text, const char* seps, char* out, int req_len) noexcept {
    if (!PAL_CHECK(text != nullptr && seps != nullptr && out != nullptr, "str&&sep&&out"))
        return nullptr;
    const size_t off = strcspn(text, seps);
    // Room for the token and its terminator: "ab,c" cut at "," needs 3. The signed type makes a
    // negative req_len fail the test as well, and out is not written then.
    const long long need = static_cast<long long>(off) + 1;
    if (req_len < need) {
        char head[32];
        PAL_ERR("need_len=%lld req_len=%d head=[%s]\n", need, req_len,
                str_hide_head(text, head, sizeof head));
        pl_dump_stack();
        return nullptr;
    }
    memcpy(out, text, off);
    out[off] = '\0';
    return text + off;
}
