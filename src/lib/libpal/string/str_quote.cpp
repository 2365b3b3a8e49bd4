// Quoting for configuration lines, URL texts and shells; stripping enclosing quotes.
#include "libpal/string/str_quote.h"

#include <cstring>

#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_wtool.h"

// Wraps values in quotes, or takes quotes off, working on NUL-terminated text. The five fixed
// forms below differ in their quote character and trigger set and hand both to one core, which
// leaves a text that already starts with the quote character as it is, even when it holds a
// trigger: "a b" gains quotes, while a text starting with q is copied. The shell form shares
// nothing with that core: it measures each piece before writing it and reports failure by null.
// Stripping works in place and repeats until the length settles.
char* str_quote_imp(const char* text, const char* set, int q, char* out, size_t size) noexcept {
    const char qc = static_cast<char>(q);
    if (text == nullptr || *text == '\0')
        str_sprintf_s(out, size, "%c%c", qc, qc);
    else if (str_find_any(text, set) != nullptr && *text != qc)
        str_sprintf_s(out, size, "%c%s%c", qc, text, qc);
    else
        str_safecopy(out, size, text);
    return out;
}

char* str_quote_sq(const char* text, char* out, size_t size) noexcept {
    return str_quote_imp(text, " \t;", '\'', out, size);
}

char* str_quote_dq_sp(const char* text, char* out, size_t size) noexcept {
    return str_quote_imp(text, " \t;", '"', out, size);
}

char* str_quote_sq_var(const char* text, char* out, size_t size) noexcept {
    return str_quote_imp(text, " \t$%;", '\'', out, size);
}

char* str_quote_dq_var(const char* text, char* out, size_t size) noexcept {
    return str_quote_imp(text, " \t$%;", '"', out, size);
}

char* str_quote_dq(const char* text, char* out, size_t size) noexcept {
    return str_quote_imp(text, " #;", '"', out, size);
}

// A null text or out gives null before out is touched. Otherwise the result points at the
// terminator, so a caller can go on appending there.
char* str_quote_shell(const char* text, char* out, size_t size) noexcept {
    if (text == nullptr || out == nullptr)
        return nullptr;
    // The empty text still has to stay one (empty) word on the command line.
    if (*text == '\0') {
        if (size < 3) {
            if (size > 0)
                out[0] = '\0';
            return nullptr;
        }
        memcpy(out, "''", 3);
        return out + 2;
    }
    size_t t = 0;
    // Each pass takes a run of plain characters and the run of single quotes after it; at least
    // one of them is not empty, so p advances. For it's the pieces are 'it' (4 bytes), \' (2) and
    // 's' (3): 9 bytes and the terminator.
    for (const char* p = text; *p != '\0';) {
        const size_t plain = strcspn(p, "'");
        const size_t quotes = strspn(p + plain, "'");
        const size_t plain_piece = plain > 0 ? plain + 2 : 0;
        const size_t quote_piece = quotes == 0 ? 0 : quotes == 1 ? 2 : quotes + 2;
        // Both pieces and the terminator must fit before either is written, so nothing lands past
        // size.
        if (t + plain_piece + quote_piece + 1 > size) {
            if (size > 0)
                out[0] = '\0';  // no partial word that could be taken for the whole
            return nullptr;
        }
        if (plain > 0) {
            out[t] = '\'';
            memcpy(out + t + 1, p, plain);
            out[t + plain + 1] = '\'';
        }
        t += plain_piece;
        if (quotes == 1) {
            memcpy(out + t, "\\'", 2);
        } else if (quotes > 1) {
            out[t] = '"';
            memset(out + t + 1, '\'', quotes);
            out[t + quotes + 1] = '"';
        }
        t += quote_piece;
        p += plain + quotes;
    }
    out[t] = '\0';
    return out + t;
}

char* str_strip_quotes(char* text) noexcept {
    if (text == nullptr)
        return text;
    // Comparing lengths is enough to see a change because each step can only remove characters.
    // Two layers such as "' a '" go in one pass, and a further pass that removes nothing ends the
    // loop.
    for (size_t before = strlen(text);;) {
        for (int round = 0; round < 2; round++) {
            str_trim(text);
            str_strip_pair(text, '"', '"');
            str_strip_pair(text, '\'', '\'');
        }
        const size_t after = strlen(text);
        if (after == before)
            return text;
        before = after;
    }
}
