// Percent-encoding sets and their encoder, the URL-argument escapes and the two
// percent-decoding modes, command-line joining and splitting, first-word helpers and
// the name, key and value character checks.
#include "libpal/string/str_escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"

namespace {

// A set of byte values, one bit each.
struct byte_set {
    // Bits 6 and 7 of the value pick one of the four words and the low six bits the position in
    // it: "%" (37) is bit 37 of word 0, "~" (126) bit 62 of word 1.
    uint64_t bits[4] = {};
    constexpr void add(unsigned c) {
        bits[c >> 6] |= uint64_t{1} << (c & 63);
    }
    // Stops at the terminator, so byte 0 can only enter a set through the numeric add or
    // add_range. The cast keeps a negative char from becoming a huge index.
    constexpr void add(const char* chars) {
        for (; *chars != '\0'; chars++)
            add(static_cast<unsigned char>(*chars));
    }
    // Both ends belong to the range; the counter is wider than a byte, so a range up to 0xFF still
    // ends.
    constexpr void add_range(unsigned lo, unsigned hi) {
        for (unsigned c = lo; c <= hi; c++)
            add(c);
    }
    constexpr bool has(unsigned char c) const {
        return (bits[c >> 6] >> (c & 63)) & 1;
    }
};

// Runs at compile time to fill kPctSets. An index without a case gives an empty set, which encodes
// nothing.
constexpr byte_set make_pct_set(int index) {
    byte_set s;
    switch (index) {
        case 0:
            s.add_range(0x00, 0x1F);
            s.add(" #%?");
            s.add_range(0x7F, 0xFF);
            break;
        case 1:
            s = make_pct_set(0);
            s.add("&+;=");
            break;
        case 2:
            // Only the RFC 3986 unreserved characters stay.
            for (unsigned c = 0; c < 256; c++) {
                const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                  c == '~';
                if (!keep)
                    s.add(c);
            }
            break;
        case 3:
            s.add_range(0x00, 0x1F);
            s.add(" \"#%'");
            s.add_range(0x7F, 0xFF);
            break;
        // "%" is not in this set, so an escape already present in the input passes through
        // unchanged.
        case 4:
            s.add_range(0x00, 0x1F);
            s.add(" \"'");
            s.add_range(0x7F, 0xFF);
            break;
        case 5:
            s.add_range(0x00, 0x1F);
            s.add(" %");
            break;
        default:
            break;
    }
    return s;
}

// The position in the list is the set number callers pass, so the order must match the cases of
// make_pct_set.
constexpr std::array<byte_set, STR_PCT_SET_COUNT> kPctSets = {
    make_pct_set(0), make_pct_set(1), make_pct_set(2),
    make_pct_set(3), make_pct_set(4), make_pct_set(5),
};
// The URL-argument set is what device names carry: guard its members.
static_assert(kPctSets[1].has('&') && kPctSets[1].has('+') && kPctSets[1].has('=') &&
              kPctSets[1].has(';') && kPctSets[1].has('?') && kPctSets[1].has('#') &&
              kPctSets[1].has('%') && kPctSets[1].has(' ') && kPctSets[1].has(0x7F) &&
              kPctSets[1].has(0x80) && kPctSets[1].has(0x00) && !kPctSets[1].has('/') &&
              !kPctSets[1].has('~') && !kPctSets[1].has(':') && !kPctSets[1].has('@'));
static_assert(!kPctSets[5].has(0x80) && !kPctSets[5].has('/') && kPctSets[5].has('%'));
static_assert(!kPctSets[0].has('&') && !kPctSets[4].has('%') && kPctSets[3].has('%'));

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr int kUrlArgsSet = 1;

// Percent-decoding of both modes; out holds at least strlen(src) + 1 bytes.
void pct_decode(const char* src, char* out, bool uri) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    // Each pass consumes one to three bytes and writes at most one, so o never overtakes the read
    // position and strlen(src) + 1 bytes are enough.
    size_t o = 0;
    while (*p != '\0') {
        unsigned char c = *p;
        if (c != '%') {
            out[o++] = static_cast<char>(c);
            p++;
            // The "?" is stored before the loop ends: "a%20b?c=%31" gives "a b?" in URI mode.
            if (uri && c == '?')
                break;
            continue;
        }
        // Must come before p[2] is looked at, which would lie beyond the terminator here.
        if (p[1] == '\0')
            break;  // "%" cut off by the end
        const int hi = hex_char_value(p[1]);
        // "%%41" gives "%41": the second "%" is copied and skipped, so it does not start an escape
        // of its own.
        if (hi < 0) {
            // Not an escape: the "%" goes, the character stays (even a second "%").
            c = p[1];
            out[o++] = static_cast<char>(c);
            p += 2;
            if (uri && c == '?')
                break;
            continue;
        }
        if (p[2] == '\0')
            break;  // "%H" cut off by the end
        const int lo = hex_char_value(p[2]);
        // Moves past the escape before the digit is judged, so the continue below makes progress:
        // "%4g1" leaves just "1".
        p += 3;
        if (lo < 0)
            continue;  // "%H" and a non-hex character: all three go
        c = static_cast<unsigned char>(hi << 4 | lo);
        if (c == '\0')
            break;
        out[o++] = static_cast<char>(c);
        if (uri && c == '?')
            break;
    }
    out[o] = '\0';
}

// Common front of both decoding modes. The room is checked against the undecoded length, so "%41"
// needs bsize 4 although its result "A" takes only 2 bytes.
int pct_unescape(const char* src, char* out, size_t bsize, bool uri) noexcept {
    if (!PAL_CHECK(src != nullptr && out != nullptr && bsize > 0, "src && out && bsize"))
        return -1;
    // Emptied before src is measured, so decoding in place is not possible: src and out must be
    // separate buffers.
    out[0] = '\0';
    const size_t len = strlen(src);
    if (!PAL_CHECK(len + 1 <= bsize, "len<=bsize"))
        return -1;
    pct_decode(src, out, uri);
    return 0;
}

// A null text holds none of the characters, so the checks built on this accept null.
bool has_any(const char* text, const char* chars) noexcept {
    return text != nullptr && strpbrk(text, chars) != nullptr;
}

// Shared by str_is_safe_name and str_check_name, which also prints it in its message; a change
// here alters both.
constexpr char kUnsafeNameChars[] = ";/\\\"'?:@# ";

}  // namespace

// An unknown set gives false here, whereas str_escape_pct_imp treats it as fatal.
bool str_pct_set_has(int set, unsigned char c) noexcept {
    return set >= 0 && set < STR_PCT_SET_COUNT && kPctSets[static_cast<size_t>(set)].has(c);
}

size_t str_escape_pct_imp(char* out, const void* data, size_t len, int set) noexcept {
    PAL_CHECK_FATAL(set >= 0 && set < STR_PCT_SET_COUNT, "set<6");
    const byte_set& s = kPctSets[static_cast<size_t>(set)];
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (out == nullptr) {
        // One byte per input byte plus the terminator; each encoded byte adds two more. "a b"
        // needs 3 + 1 + 2 = 6, while the writing call returns 5, the offset of the terminator.
        size_t need = len + 1;
        for (size_t i = 0; i < len; i++)
            need += s.has(bytes[i]) ? 2u : 0u;
        return need;
    }
    // There is no size argument to check against: out must have the room that a call with out null
    // reported for the same data and set.
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = bytes[i];
        if (s.has(c)) {
            out[o++] = '%';
            out[o++] = kHexUpper[c >> 4];
            out[o++] = kHexUpper[c & 0xF];
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = '\0';
    return o;
}

int str_escape_url_args(const char* src, char* out, size_t bsize) noexcept {
    if (!PAL_CHECK(src != nullptr && out != nullptr && bsize > 0, "src && out && bsize"))
        return -1;
    out[0] = '\0';
    const size_t len = strlen(src);
    // Measured first so that a result that does not fit is refused whole instead of being cut
    // inside an escape. rlen already counts the terminator, hence the plain comparison with bsize.
    const size_t rlen = str_escape_pct_imp(nullptr, src, len, kUrlArgsSet);
    if (!PAL_CHECK(rlen <= bsize, "rlen<=bsize"))
        return -1;
    str_escape_pct_imp(out, src, len, kUrlArgsSet);
    return 0;
}

char* str_escape_url_args_dup(const char* text) noexcept {
    if (text == nullptr)
        return nullptr;
    const size_t len = strlen(text);
    auto* out = static_cast<char*>(os_zalloc(str_escape_pct_imp(nullptr, text, len, kUrlArgsSet)));
    if (out != nullptr)
        str_escape_pct_imp(out, text, len, kUrlArgsSet);
    return out;
}

int str_unescape_url_args(const char* src, char* out, size_t bsize) noexcept {
    return pct_unescape(src, out, bsize, false);
}

// The mode matters once a "?" appears: "/a%3Fb?c" becomes "/a?" here but "/a?b?c" with
// str_unescape_url_args.
int str_unescape_uri(const char* src, char* out, size_t bsize) noexcept {
    return pct_unescape(src, out, bsize, true);
}

int str_argv_join(int argc, const char* const* argv, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0 && (argc <= 0 || argv != nullptr),
                   "out && size && argv"))
        return -1;
    out[0] = '\0';
    size_t pos = 0;
    for (int i = 0; i < argc; i++) {
        // A null argument is treated as an empty one and contributes just its blank.
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        char piece[4096];
        int rc;
        if (strchr(arg, ' ') != nullptr)
            rc = str_sprintf_s(piece, sizeof piece, "\"%s\"", arg) < static_cast<int>(sizeof piece)
                     ? 0
                     : -1;
        else
            rc = str_safecopy(piece, sizeof piece, arg);
        // A piece or a join that does not fit ends the join with out empty: a shortened
        // line would show arguments that were never given.
        if (rc != 0) {
            out[0] = '\0';
            return -1;
        }
        const size_t plen = strlen(piece);
        // The 2 stands for the blank and the terminator. "ls" and "-l" give "ls -l " and need size
        // 7: at the second piece 3 + 2 + 2 = 7 still fits.
        if (pos + plen + 2 > size) {
            // The strict appends log the overflow, whichever piece it is.
            if (str_safecat(out, size, piece) == 0)
                str_safecat(out, size, " ");
            out[0] = '\0';
            return -1;
        }
        memcpy(out + pos, piece, plen);
        pos += plen;
        out[pos++] = ' ';
        out[pos] = '\0';
    }
    return 0;
}

int str_cmdline_parse(const char* cmdline, char** argv, char* strbuf, int* argc,
                      size_t* nbytes) noexcept {
    if (!PAL_CHECK(cmdline != nullptr && argc != nullptr && nbytes != nullptr,
                   "cmdline && argc && nbytes"))
        return -1;
    // Callers can count first with both null, then call again with *argc entries in argv and
    // *nbytes bytes in strbuf. Nothing here checks those sizes while storing.
    const bool store = argv != nullptr && strbuf != nullptr;
    size_t nb = 0;
    // The program word always counts, even when empty: an empty command line gives *argc 2 and
    // *nbytes 1.
    int ac = 1;
    // Counts whether or not it stores, so both kinds of call walk the same path and report the
    // same *nbytes.
    const auto put = [&](char c) {
        if (store)
            strbuf[nb] = c;
        nb++;
    };
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    if (store)
        argv[0] = strbuf;

    // The program: only double quotes are special (a Windows-style path may hold
    // backslashes).
    const char* p = cmdline;
    // Quotes switch the mode and are not stored. An unclosed quote runs to the end of the text,
    // and a leading blank gives an empty program word. At the terminator p stays put, so the loop
    // below ends at once.
    for (bool quoted = false;; p++) {
        const char c = *p;
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\0') {
            put('\0');
            break;
        } else if (!quoted && is_blank(c)) {
            put('\0');
            p++;
            break;
        } else {
            put(c);
        }
    }

    for (;;) {
        while (is_blank(*p))
            p++;
        if (*p == '\0')
            break;
        if (store)
            argv[ac] = strbuf + nb;
        ac++;
        for (bool quoted = false;;) {
            // The run of backslashes is counted before any is written, because its meaning depends
            // on whether a quote follows.
            size_t n = 0;
            for (; *p == '\\'; p++)
                n++;
            if (*p == '"') {
                for (size_t k = 0; k < n / 2; k++)
                    put('\\');
                // Three backslashes and a quote give n = 3: one backslash is written above and the
                // quote is stored literally, leaving the quoting mode as it was.
                if (n % 2 == 1) {
                    put('"');
                    p++;
                } else if (quoted && p[1] == '"') {
                    // Quoting stays on after the doubled quote, so "a""b" is the single word a"b.
                    put('"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    p++;
                }
                continue;
            }
            for (size_t k = 0; k < n; k++)
                put('\\');
            // The end of the text closes a word even inside quotes. p stays on the blank or
            // terminator for the outer loop to handle.
            if (*p == '\0' || (!quoted && is_blank(*p)))
                break;
            put(*p++);
        }
        // Also reached when nothing was stored, so a bare "" argument yields an empty word.
        put('\0');
    }
    // The null entry takes index ac, which is why *argc is ac + 1: "prog a b" gives *argc 4 and
    // *nbytes 5 + 2 + 2 = 9.
    if (store)
        argv[ac] = nullptr;
    *argc = ac + 1;
    *nbytes = nb;
    return 0;
}

char* str_cut_token(char* text) noexcept {
    if (text == nullptr)
        return nullptr;
    char* cut = nullptr;
    if (text[0] == '"') {
        char* close = strchr(text + 1, '"');
        // The quotes stay in the token. When the closing quote is the last character, the cut
        // falls on the existing terminator, so a caller must not step past the returned position
        // without knowing that more text follows.
        if (close != nullptr)
            cut = close + 1;
    } else {
        cut = strchr(text, ' ');
    }
    if (cut != nullptr)
        *cut = '\0';
    return cut;
}

char* str_first_word(const char* text, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(text != nullptr && buf != nullptr && size > 0, "text && buf && size"))
        return buf;
    const char* blank = strchr(text, ' ');
    if (blank == nullptr) {
        str_safecopy(buf, size, text);
        return buf;
    }
    size_t n = static_cast<size_t>(blank - text);
    // A word too long is shortened silently: "hello world" with size 4 gives "hel".
    if (n > size - 1)
        n = size - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

char* str_replace_first_word(const char* cmdline, const char* word, char* buf,
                             size_t size) noexcept {
    if (!PAL_CHECK(cmdline != nullptr && word != nullptr && buf != nullptr && size > 0,
                   "cmdline && word && buf"))
        return buf;
    // Stops here when the word does not fit, so the rest is never appended to a failed copy.
    if (str_safecopy(buf, size, word) != 0)
        return buf;
    // The rest keeps its leading blank, so "ls -l" with "dir" gives "dir -l". Quotes are not
    // considered: a blank inside a quoted program name counts too.
    const char* rest = strchr(cmdline, ' ');
    if (rest != nullptr)
        str_safecat(buf, size, rest);
    return buf;
}

// Null gives 0 but an empty text 1, so a caller about to convert a number must test for empty
// separately. Signs and blanks are refused.
int str_is_digits(const char* text) noexcept {
    if (text == nullptr)
        return 0;
    for (; *text != '\0'; text++) {
        if (*text < '0' || *text > '9')
            return 0;
    }
    return 1;
}

int str_has_two_colons(const char* text) noexcept {
    if (text == nullptr)
        return 0;
    // The colons need not be adjacent: "a:1:2" gives 1, "host:80" gives 0.
    const char* first = strchr(text, ':');
    return first != nullptr && strchr(first + 1, ':') != nullptr ? 1 : 0;
}

int str_is_safe_name(const char* text) noexcept {
    return has_any(text, kUnsafeNameChars) ? 0 : 1;
}

int str_is_safe_query_key(const char* key) noexcept {
    return str_is_safe_name(key) && !has_any(key, "&=") ? 1 : 0;
}

int str_is_safe_query_value(const char* value) noexcept {
    return has_any(value, "&") ? 0 : 1;
}

int str_check_name(const char* text, int flags, char* msg) noexcept {
    // The checks in their order: flag and the characters it forbids.
    struct check {
        int flag;
        const char* chars;
    };
    static constexpr check kChecks[] = {
        {STR_CHECK_SAFE_NAME, kUnsafeNameChars},  // names of files and sessions
        {STR_CHECK_NO_KV, "&="},                  // query keys
        {STR_CHECK_NO_AMP, "&"},                  // query values
        {STR_CHECK_NO_BRACKET, "[]"},             // bracketed host forms
    };
    if (msg != nullptr)
        msg[0] = '\0';
    // Without this flag a null or empty text passes all the checks, since has_any finds nothing in
    // it.
    if ((flags & STR_CHECK_NOT_EMPTY) != 0 && (text == nullptr || *text == '\0')) {
        if (msg != nullptr)
            str_safecopy(msg, STR_CHECK_MSG_SIZE, "Can't be empty");
        return 0;
    }
    // The first failing check decides the message: "a&b" with both STR_CHECK_NO_KV and
    // STR_CHECK_NO_AMP reports "Can't Contain [&=]".
    for (const check& c : kChecks) {
        if ((flags & c.flag) != 0 && has_any(text, c.chars)) {
            if (msg != nullptr)
                str_sprintf_s(msg, STR_CHECK_MSG_SIZE, "Can't Contain [%s]", c.chars);
            return 0;
        }
    }
    return 1;
}
