// Substrings, strtok_r tokens, separator-counted fields, key/value splitting, line
// lookups, word lists, boolean words and the UTF-16 buffer wrappers.
#include "libpal/string/str_token.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

size_t min_size(size_t a, size_t b) noexcept {
    return a < b ? a : b;
}

// A heap copy released at the end of the scope.
class owned_copy {
public:
    // A null text makes a null copy, so callers test get() once and treat a missing text and a
    // failed copy alike.
    explicit owned_copy(const char* text) noexcept : p_(text ? os_strdup(text) : nullptr) {}
    ~owned_copy() {
        os_free(p_);
    }
    // Copying is disabled because two owners of one p_ would each free it.
    owned_copy(const owned_copy&) = delete;
    owned_copy& operator=(const owned_copy&) = delete;
    char* get() const noexcept {
        return p_;
    }

private:
    char* p_;
};

// Token n of a copy of line, trimmed, as a new text; null when the line has fewer.
char* line_token_dup(const char* line, const char* seps, int n) noexcept {
    // strtok_r writes terminators into what it cuts. Working on a copy keeps line whole, so
    // str_lines_lookup can read the key and then the value from the same line.
    owned_copy copy(line);
    if (copy.get() == nullptr)
        return nullptr;
    char* tok = str_tok_n(copy.get(), seps, n);
    // tok points into copy, which is released on return, so the result has to be a text of its
    // own.
    return tok != nullptr ? safe_strdup(str_trim(tok)) : nullptr;
}

// Calls visit(line) for each line of a copy of text until it returns a text.
template <typename Visit>
char* each_line(const char* text, Visit visit) noexcept {
    // What visit returns goes straight to the caller after this copy is released, so it must be a
    // separate heap text, not a pointer into line.
    owned_copy copy(text);
    if (copy.get() == nullptr)
        return nullptr;
    char* save = nullptr;
    // Empty lines are skipped, since strtok_r merges runs of "\n". The position is held in save,
    // so visit may run its own strtok_r on other text without disturbing this loop.
    for (char* line = strtok_r(copy.get(), "\n", &save); line != nullptr;
         line = strtok_r(nullptr, "\n", &save)) {
        if (char* found = visit(line); found != nullptr)
            return found;
    }
    return nullptr;
}

}  // namespace

char* str_substr_buf(const char* text, size_t offset, size_t length, char* buf,
                     size_t size) noexcept {
    PAL_CHECK_FATAL(length > 0, "length > 0");
    PAL_CHECK_FATAL(text != nullptr, "srcstr != NULL");
    if (!PAL_CHECK(buf != nullptr && size > 0, "buf && blen"))
        return buf;
    const size_t len = strlen(text);
    // The offset test comes first because len - offset would wrap for an offset past the end. With
    // "abcdef", offset 2, length 10 and size 4, the minimum goes from 4 to 3 and buf gets "cde".
    const size_t n = offset >= len ? 0 : min_size(min_size(length, len - offset), size - 1);
    if (n > 0)
        memcpy(buf, text + offset, n);
    buf[n] = '\0';
    return buf;
}

char* str_substr(const char* text, size_t offset, size_t length) noexcept {
    PAL_CHECK_FATAL(length > 0, "length > 0");
    PAL_CHECK_FATAL(text != nullptr, "srcstr != NULL");
    const size_t len = strlen(text);
    if (offset >= len)
        return nullptr;
    const size_t n = min_size(length, len - offset);
    auto* out = static_cast<char*>(os_malloc(n + 1));
    if (out != nullptr) {
        memcpy(out, text + offset, n);
        out[n] = '\0';
    }
    return out;
}

char* str_get_sep_max_substr_buf(const char* text, int sep, char* buf, size_t size) noexcept {
    PAL_CHECK_FATAL(size >= 2, "blen>=2");
    if (!PAL_CHECK(text != nullptr && buf != nullptr, "str && buf"))
        return buf;
    // The search covers just the part that fits: "abc/def/ghi" with size 10 is first cut to
    // "abc/def/g", then at the second slash. A text that fits whole is cut too, so "abc/def" gives
    // "abc" even in a large buffer.
    size_t n = min_size(strlen(text), size - 1);
    // i stays one above the index it tests, so the unsigned count ends at 0 without wrapping.
    for (size_t i = n; i > 0; i--) {
        if (text[i - 1] == static_cast<char>(sep)) {
            n = i - 1;
            break;
        }
    }
    memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

// The result points into text and lives as long as it does. Leading separators are skipped as
// well: token 1 of "a,,b" is "b", where str_get_field finds an empty field 1.
char* str_tok_n(char* text, const char* seps, int n) noexcept {
    if (text == nullptr || seps == nullptr || n < 0)
        return nullptr;
    char* save = nullptr;
    char* tok = strtok_r(text, seps, &save);
    for (int i = 0; i < n && tok != nullptr; i++)
        tok = strtok_r(nullptr, seps, &save);
    return tok;
}

char* str_tok_n_dup(const char* text, const char* seps, int n) noexcept {
    owned_copy copy(text);
    // A null copy needs no test here because str_tok_n returns null for it.
    char* tok = str_tok_n(copy.get(), seps, n);
    return tok != nullptr ? safe_strdup(tok) : nullptr;
}

char* str_get_field(const char* text, const char* seps, int n, char* buf, size_t size) noexcept {
    if (text == nullptr || seps == nullptr || buf == nullptr || size == 0 || n < 0)
        return nullptr;
    const char* start = text;
    // The loop ends at field n or at the end of the text. An empty text still has one field, field
    // 0, which is empty.
    for (int i = 0;; i++) {
        const size_t len = strcspn(start, seps);
        if (i == n) {
            // The terminator counts: a field of 8 characters needs size 9. A field that is too
            // long empties buf, while a missing field leaves it untouched.
            if (len + 1 > size) {
                buf[0] = '\0';
                return nullptr;
            }
            memcpy(buf, start, len);
            buf[len] = '\0';
            return buf;
        }
        // This must precede the step below, which would otherwise move start past the terminator.
        if (start[len] == '\0')
            return nullptr;
        start += len + 1;
    }
}

int str_get_key_and_val(const char* text, const char* seps, char* key, size_t key_size, char* value,
                        size_t value_size) noexcept {
    if (text == nullptr || seps == nullptr || key == nullptr || value == nullptr || key_size == 0 ||
        value_size == 0)
        return -1;
    const size_t klen = strcspn(text, seps);
    if (text[klen] == '\0')
        return -1;
    // A key that is too long is refused before either buffer is written.
    if (klen + 1 > key_size)
        return -1;
    memcpy(key, text, klen);
    key[klen] = '\0';
    // The strict copy empties value when it does not fit, but key is already filled by then, so
    // its content means nothing after -1. "a=b=c" splits into "a" and "b=c".
    return str_safecopy(value, value_size, text + klen + 1) == 0 ? 0 : -1;
}

char* str_lines_lookup(const char* text, const char* seps, const char* key, int key_field,
                       int value_field) noexcept {
    if (key == nullptr || seps == nullptr)
        return nullptr;
    return each_line(text, [&](const char* line) -> char* {
        char* k = line_token_dup(line, seps, key_field);
        const bool match = k != nullptr && strcmp(k, key) == 0;
        os_free(k);
        // A matching line without the value token yields null, which makes each_line go on to the
        // next line.
        return match ? line_token_dup(line, seps, value_field) : nullptr;
    });
}

char* str_lines_find_field(const char* text, const char* sub, const char* seps, int n) noexcept {
    if (sub == nullptr || seps == nullptr)
        return nullptr;
    return each_line(text, [&](const char* line) -> char* {
        // sub may appear anywhere in the line, not just in token n, and the comparison is
        // case-sensitive.
        return strstr(line, sub) != nullptr ? line_token_dup(line, seps, n) : nullptr;
    });
}

int str_list_find(const char* text, const char* seps, const char* word) noexcept {
    if (word == nullptr || seps == nullptr)
        return -1;
    owned_copy copy(text);
    if (copy.get() == nullptr)
        return -1;
    char* save = nullptr;
    for (char* tok = strtok_r(copy.get(), seps, &save); tok != nullptr;
         tok = strtok_r(nullptr, seps, &save)) {
        str_trim(tok);
        // Tokens left empty by trimming are skipped, so an empty word is never found.
        if (tok[0] != '\0' && strcmp(tok, word) == 0)
            return 0;
    }
    return -1;
}

int str_to_bool(const char* text) noexcept {
    // Words in these lists are compared whole, after lower-casing.
    static constexpr const char* kTrue[] = {"true", "t",       "yes",     "y",        "on",
                                            "up",   "running", "enabled", "available"};
    static constexpr const char* kFalse[] = {"false", "f",      "no",       "n",          "off",
                                             "down",  "unused", "disabled", "unavailable"};
    char word[16];
    // The length test makes the strcpy below fit: at most 15 characters and the terminator. The
    // longest listed word, "unavailable", has 11.
    if (text == nullptr || strlen(text) >= sizeof word)
        return -1;
    strcpy(word, text);
    str_tolower(word);
    for (const char* w : kTrue) {
        if (strcmp(word, w) == 0)
            return 1;
    }
    for (const char* w : kFalse) {
        if (strcmp(word, w) == 0)
            return 0;
    }
    return -1;
}

char* str_utf16_to_utf8_buf(const uint16_t* text, char* buf, size_t size) noexcept {
    if (buf == nullptr || size == 0)
        return buf;
    buf[0] = '\0';
    // buf is emptied again on failure so that no partial conversion is left in it.
    if (text != nullptr && u16_to_utf8(text, buf, size) == nullptr)
        buf[0] = '\0';
    return buf;
}

uint16_t* str_utf8_to_utf16_buf(const char* text, uint16_t* buf, size_t size) noexcept {
    // size counts bytes, not units, so a buffer of 8 units is passed as 16. Below 2 bytes there is
    // no room even for the terminator, and buf is returned unwritten.
    if (buf == nullptr || size < sizeof(uint16_t))
        return buf;
    buf[0] = 0;
    if (text != nullptr && utf8_to_u16(text, buf, size) == nullptr)
        buf[0] = 0;
    return buf;
}
