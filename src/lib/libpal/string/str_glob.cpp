// Wildcard matching: the single-backtrack matcher and its "|"-list forms.
#include "libpal/string/str_glob.h"

#include <cstdint>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_vector.h"

namespace {

using uchar = unsigned char;

unsigned fold(unsigned c, int icase) noexcept {
    return icase != 0 && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Reads the class that starts after "[" at p. Returns the position after its "]" and
// sets *member when c (already folded) belongs to it (inversion applied); returns null
// when a terminator comes before the closing "]".
const uchar* read_class(const uchar* p, unsigned c, int icase, bool* member) noexcept {
    bool invert = false;
    if (*p == '!') {
        invert = true;
        p++;
    }
    bool in = false;
    for (bool first = true;; first = false) {
        const unsigned a = *p;
        if (a == '\0')
            return nullptr;
        if (a == ']' && !first) {
            *member = in != invert;
            return p + 1;
        }
        p++;
        unsigned b = a;
        if (p[0] == '-' && p[1] != ']') {
            if (p[1] == '\0')
                return nullptr;
            b = p[1];
            p += 2;
        }
        if (fold(a, icase) <= c && c <= fold(b, icase))
            in = true;
    }
}

}  // namespace

int pl_glob_match(const char* pattern, const char* text, int icase, int debug) noexcept {
    if (pattern == nullptr || text == nullptr)
        return 0;
    const auto* p = reinterpret_cast<const uchar*>(pattern);
    const auto* t = reinterpret_cast<const uchar*>(text);
    // The one backtrack point: the pattern after the last "*" and where its match began.
    const uchar* back_pat = nullptr;
    const uchar* back_str = nullptr;
    for (;;) {
        const unsigned c = *t;
        unsigned d = *p++;
        switch (d) {
            case '?':
                if (c == '\0') {
                    if (debug != 0)
                        PAL_DBG("Wildcard: anything but nul");
                    return 0;
                }
                t++;
                continue;
            case '*':
                if (*p == '\0')
                    return 1;
                back_pat = p;
                back_str = t;
                continue;
            case '[': {
                if (c == '\0') {
                    if (debug != 0)
                        PAL_DBG("Character class: No possible match");
                    return 0;
                }
                bool member = false;
                const uchar* after = read_class(p, fold(c, icase), icase, &member);
                if (after == nullptr)
                    break;  // left open: the "[" is an ordinary character
                if (member) {
                    p = after;
                    t++;
                    continue;
                }
                goto mismatch;
            }
            case '\\':
                // The escaped character, possibly the terminator (which is not stepped over).
                d = *p;
                if (d != '\0')
                    p++;
                break;
            default:
                break;
        }
        if (fold(c, icase) == fold(d, icase)) {
            if (d == '\0')
                return 1;
            t++;
            continue;
        }
    mismatch:
        if (c == '\0' || back_pat == nullptr) {
            if (debug != 0) {
                // As texts, so that a terminator shows as nothing instead of ending the line.
                const char dt[2] = {static_cast<char>(d), '\0'};
                const char ct[2] = {static_cast<char>(c), '\0'};
                PAL_DBG("d=[%s] c=[%s] back_pat=%d return false", dt, ct,
                        back_pat != nullptr ? 1 : 0);
            }
            return 0;
        }
        // The star takes one more character and the rest is tried again.
        t = ++back_str;
        p = back_pat;
    }
}

int str_glob_list_match_imp(const char* text, const char* patterns, int icase, int debug) noexcept {
    if (text == nullptr || patterns == nullptr)
        return 0;
    str_vector alternatives{};  // flags 0: empty alternatives stay
    int found = 0;
    if (str_vector_split(patterns, "|", &alternatives) == 0) {
        for (uint32_t i = 0; i < alternatives.count && found == 0; i++)
            found = pl_glob_match(alternatives.items[i], text, icase, debug);
    }
    str_vector_destroy(&alternatives);
    return found;
}

int str_glob_list_match(const char* text, const char* patterns) noexcept {
    return str_glob_list_match_imp(text, patterns, 0, 0);
}

int str_glob_list_match2(const char* text, const char* patterns) noexcept {
    return str_glob_list_match_imp(text, patterns, 1, 0);
}

int str_glob_list_match_dbg(const char* text, const char* patterns) noexcept {
    return str_glob_list_match_imp(text, patterns, 0, 1);
}

int str_glob_list_match2_dbg(const char* text, const char* patterns) noexcept {
    return str_glob_list_match_imp(text, patterns, 1, 1);
}
