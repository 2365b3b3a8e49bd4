// Backslash escapes: the JSON, tab-field, double-NUL list and CSV escapers over one
// shared three-mode core, and the backslash-sequence decoder with its buffer, heap and
// in-place forms.
#include "libpal/string/str_escape2.h"

#include <cstdint>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_zz.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// One byte's escaped piece: up to 6 characters, never a NUL byte.
struct piece {
    char text[8];
    size_t len;
};

piece json_piece(unsigned char c) noexcept {
    piece p{};
    const auto two = [&p](char second) {
        p.text[0] = '\\';
        p.text[1] = second;
        p.len = 2;
    };
    switch (c) {
        case '"':
            two('"');
            break;
        case '\\':
            two('\\');
            break;
        case 0x08:
            two('b');
            break;
        case 0x09:
            two('t');
            break;
        case 0x0A:
            two('n');
            break;
        case 0x0C:
            two('f');
            break;
        case 0x0D:
            two('r');
            break;
        default:
            if (c < 0x20) {
                memcpy(p.text, "\\u00", 4);
                p.text[4] = kHexUpper[c >> 4];
                p.text[5] = kHexUpper[c & 0xF];
                p.len = 6;
            } else {
                p.text[0] = static_cast<char>(c);
                p.len = 1;
            }
    }
    return p;
}

piece tab_piece(unsigned char c) noexcept {
    piece p{};
    p.text[0] = '\\';
    p.len = 2;
    switch (c) {
        case 0x00:
            p.text[1] = '0';
            break;
        case 0x08:
            p.text[1] = 'b';
            break;
        case 0x09:
            p.text[1] = 't';
            break;
        case 0x0A:
            p.text[1] = 'n';
            break;
        case 0x0C:
            p.text[1] = 'f';
            break;
        case 0x0D:
            p.text[1] = 'r';
            break;
        case '\\':
            p.text[1] = '\\';
            break;
        default:
            // Other control bytes stay raw behind the backslash: the reader only needs to
            // know that they are not field separators.
            if (c < 0x20) {
                p.text[1] = static_cast<char>(c);
            } else {
                p.text[0] = static_cast<char>(c);
                p.len = 1;
            }
    }
    return p;
}

// The three modes of the escapers (see the header). Pieces are written at a tracked
// position rather than appended with strlen each time; the first piece that does not fit
// goes through the strict append, so the overflow is logged and out emptied exactly as
// a strict append would.
template <typename Map>
size_t escape_core(const char* text, size_t len, char* out, size_t size, Map map) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t need = 1;
    for (size_t i = 0; i < len; i++)
        need += map(bytes[i]).len;
    if (out == nullptr)
        return need;
    size_t pos = 0;
    for (size_t i = 0; i < len; i++) {
        piece p = map(bytes[i]);
        if (size != 0 && pos + p.len + 1 > size) {
            out[pos] = '\0';
            str_safecat(out, size, p.text);
            return need;
        }
        memcpy(out + pos, p.text, p.len);
        pos += p.len;
    }
    out[pos] = '\0';
    return need;
}

bool empty_text(const char* text) noexcept {
    return text == nullptr || *text == '\0';
}

char* new_empty_text() noexcept {
    return static_cast<char*>(os_zalloc(1));
}

}  // namespace

size_t str_escape_json_imp(const char* text, size_t len, char* out, size_t size) noexcept {
    return escape_core(text, len, out, size, json_piece);
}

char* str_escape_json(const char* text, char* out, size_t size) noexcept {
    PAL_CHECK_FATAL(out != nullptr, "dst!=NULL");
    if (empty_text(text)) {
        out[0] = '\0';
        return out;
    }
    str_escape_json_imp(text, strlen(text), out, size);
    return out;
}

char* str_escape_json_dup(const char* text) noexcept {
    if (empty_text(text))
        return new_empty_text();
    const size_t len = strlen(text);
    auto* out = static_cast<char*>(os_malloc(str_escape_json_imp(text, len, nullptr, 0)));
    if (out != nullptr)
        str_escape_json_imp(text, len, out, 0);
    return out;
}

size_t str_escape_tab_imp(const char* text, size_t len, char* out, size_t size) noexcept {
    return escape_core(text, len, out, size, tab_piece);
}

char* str_escape_tab_buf(const char* text, char* dst, size_t size) noexcept {
    PAL_CHECK_FATAL(dst != nullptr, "dst!=NULL");
    if (empty_text(text)) {
        dst[0] = '\0';
        return dst;
    }
    str_escape_tab_imp(text, strlen(text), dst, size);
    return dst;
}

char* str_escape_dup(const char* text) noexcept {
    if (empty_text(text))
        return new_empty_text();
    const size_t len = strlen(text);
    auto* out = static_cast<char*>(os_malloc(str_escape_tab_imp(text, len, nullptr, 0)));
    if (out != nullptr)
        str_escape_tab_imp(text, len, out, 0);
    return out;
}

char* str_escape_tab_zz_buf(const char* list, size_t max, char* out, size_t size) noexcept {
    PAL_CHECK_FATAL(out != nullptr, "dst!=NULL");
    const int n = str_zz_len(list, max);
    if (n > 0) {
        // The n bytes plus the closing pair: every separator and both closing NULs show.
        str_escape_tab_imp(list, static_cast<size_t>(n) + 2, out, size);
        return out;
    }
    if (n < 0) {
        // The list may hold no NUL at all within max: print no further than that.
        const size_t shown = list == nullptr ? 0 : os_strnlen(list, max == 0 ? 65536 : max);
        PAL_ERR("[%.*s] error: not zz end", static_cast<int>(shown), list ? list : "");
        pl_dump_stack();
    }
    str_safecopy(out, size, "\\0\\0");
    return out;
}

char* str_escape_csv(const char* text, char* out, size_t size) noexcept {
    PAL_CHECK_FATAL(out != nullptr, "dst!=NULL");
    if (empty_text(text)) {
        out[0] = '\0';
        return out;
    }
    const size_t len = strlen(text);
    const size_t need = str_escape_json_imp(text, len, nullptr, 0);
    if (!PAL_CHECK(size >= need + 2, "dsize >= (nsize + 2)")) {
        if (size > 0)
            out[0] = '\0';
        return out;
    }
    str_escape_json_imp(text, len, out, size);
    if (strchr(out, ',') != nullptr && out[0] != '"') {
        const size_t elen = need - 1;
        memmove(out + 1, out, elen + 1);
        out[0] = '"';
        out[elen + 1] = '"';
        out[elen + 2] = '\0';
    }
    return out;
}

char* str_escape_csv_dup(const char* text) noexcept {
    if (empty_text(text))
        return new_empty_text();
    const size_t size = str_escape_json_imp(text, strlen(text), nullptr, 0) + 2;
    auto* out = static_cast<char*>(os_malloc(size));
    return out != nullptr ? str_escape_csv(text, out, size) : nullptr;
}

namespace {

// The value of the escape whose letter c has been read; p is past c and moves past the
// digits of numeric escapes.
int escape_value(unsigned char c, const unsigned char*& p) noexcept {
    switch (c) {
        case 'a':
            return 7;
        case 'b':
            return 8;
        case 'e':
            return 27;
        case 'f':
            return 12;
        case 'n':
            return 10;
        case 'r':
            return 13;
        case 't':
            return 9;
        case 'v':
            return 11;
        case '"':
        case '\'':
        case '\\':
        case '?':
            return c;
        case 'x':
        case 'u':
        case 'U': {
            // An unsigned accumulator: a long run keeps its low bits instead of overflowing.
            uint32_t acc = 0;
            for (int v; (v = hex_char_value(*p)) >= 0; p++)
                acc = (acc << 4) | static_cast<uint32_t>(v);
            return static_cast<int>(acc & 0x7FFFFFFFu);
        }
        default:
            break;
    }
    if (c >= '0' && c <= '7') {
        int value = c - '0';
        for (int digits = 1; digits < 3 && *p >= '0' && *p <= '7'; digits++, p++)
            value = value * 8 + (*p - '0');
        return value;
    }
    if (c >= 0x21 && c <= 0x7E)
        PAL_ERR("unknown escape sequence: '\\%c'\n", c);
    else
        PAL_ERR("unknown escape sequence: '\\x%x'", c);
    pl_dump_stack();
    return c;
}

}  // namespace

int str_unescape_get_chr(str_unescape_cursor* cursor) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(cursor->pos);
    if (*p == '\0')
        return -1;
    if (*p != '\\') {
        cursor->pos++;
        return *p;
    }
    p++;
    if (*p == '\0') {
        // A lone backslash ends the text: it stands for itself and the cursor stops at
        // the terminator instead of stepping past it.
        cursor->pos = reinterpret_cast<const char*>(p);
        return '\\';
    }
    const unsigned char c = *p++;
    const int value = escape_value(c, p);
    cursor->pos = reinterpret_cast<const char*>(p);
    return value;
}

char* str_unescape_cstr_buf(const char* text, char* buf, size_t blen, size_t* n) noexcept {
    if (!PAL_CHECK(buf != nullptr && blen > 0, "buf && blen>0")) {
        if (n != nullptr)
            *n = 1;
        return buf;
    }
    size_t pos = 0;
    if (text != nullptr) {
        str_unescape_cursor cur{text};
        for (int c; (c = str_unescape_get_chr(&cur)) >= 0;) {
            if (pos + 2 > blen) {
                PAL_ERR("blen=%zu error: too small", blen);
                pl_dump_stack();
                pos = 0;
                break;
            }
            buf[pos++] = static_cast<char>(c & 0xFF);
        }
    }
    buf[pos] = '\0';
    if (n != nullptr)
        *n = pos + 1;
    return buf;
}

char* str_unescape_dup(const char* text, size_t* n) noexcept {
    if (n != nullptr)
        *n = 1;
    if (text == nullptr)
        return nullptr;
    // The decoded form is never longer than the text.
    const size_t size = strlen(text) + 1;
    auto* out = static_cast<char*>(os_malloc(size));
    if (out == nullptr)
        return nullptr;
    size_t used = 1;
    str_unescape_cstr_buf(text, out, size, &used);
    if (n != nullptr)
        *n = used;
    if (used == 1) {
        os_free(out);
        return nullptr;
    }
    return out;
}

char* str_unescape_cstr_inplace(char* text, size_t* n) noexcept {
    if (text == nullptr) {
        if (n != nullptr)
            *n = 1;
        return text;
    }
    // Each decoded byte consumes at least one text byte, so writing never overtakes
    // reading and no work area is needed.
    str_unescape_cursor cur{text};
    size_t pos = 0;
    for (int c; (c = str_unescape_get_chr(&cur)) >= 0;)
        text[pos++] = static_cast<char>(c & 0xFF);
    text[pos] = '\0';
    if (n != nullptr)
        *n = pos + 1;
    return text;
}

char* str_unescape_dequote_dup(const char* text) noexcept {
    char* out = str_unescape_dup(text, nullptr);
    if (out != nullptr)
        str_strip_pair(out, '"', '"');
    return out;
}
