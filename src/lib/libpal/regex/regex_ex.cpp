// POSIX extended regular expressions: the match test and the replace-every-match helper.
#include "libpal/regex/regex_ex.h"

#include <regex.h>

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

// The C library compiles a repetition by copying its operand ("a+" becomes "aa*",
// "a{3}" three copies), so repetitions of repetitions grow exponentially: a filter of 60
// characters such as "E++++...+" would take gigabytes. Copies of a part that can match
// the empty text cost far more again: the library's closure over empty moves is
// computed per copy, and "^ *+++++" takes seconds, "^(((((a*)+)+)+)+)+" minutes.
// Before compiling, the size of the expanded expression is estimated and a pattern
// above this bound is refused as a bad repetition:
//   - each atom counts 1, a group the sum of its parts;
//   - "+" and "{m,n}" multiply their operand by 2 and by max(m, n) + 1, and a "*" or "?"
//     after another repetition by 2;
//   - when the operand copied can match the empty text, by 8 more.
// The bound leaves room for any filter a person writes ("[0-9]{1,3}" four times is 64,
// "(a*b)+" 4, "(a|b*)+" 32).
constexpr double kMaxExpansion = 4096;
constexpr double kEmptyCopyCost = 8;
constexpr int kMaxDepth = 64;

// The number after a brace at p (up to ',' or '}'), or 0.
double brace_number(const char*& p) {
    double v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        p++;
    }
    return v;
}

// One group being read (depth 0 is the whole pattern).
struct group_state {
    double weight = 0;          // size of the group so far
    double last = 0;            // size of its last operand (0: nothing to repeat)
    bool last_empty = false;    // the last operand can match the empty text
    int solid = 0;              // operands of this alternative that cannot match empty
    bool empty_alt = false;     // an earlier alternative can match empty
    bool after_repeat = false;  // the last thing read was a repetition
};

bool too_large(const char* pattern) {
    group_state g[kMaxDepth];
    int depth = 0;
    auto atom = [&](double w, bool empty) {
        group_state& s = g[depth];
        s.weight += w;
        s.last = w;
        s.last_empty = empty;
        s.solid += empty ? 0 : 1;
        s.after_repeat = false;
    };
    for (const char* p = pattern; *p != '\0'; p++) {
        group_state& s = g[depth];
        double factor = 0;
        bool makes_empty = false;
        switch (*p) {
            case '\\':
                if (p[1] != '\0')
                    p++;
                atom(1, false);
                continue;
            case '[': {
                const char* q = p + 1;
                if (*q == '^')
                    q++;
                if (*q == ']')
                    q++;
                while (*q != '\0' && *q != ']')
                    q++;
                p = *q == '\0' ? q - 1 : q;
                atom(1, false);
                continue;
            }
            case '^':
            case '$':
                atom(1, true);  // anchors match no text
                continue;
            case '(':
                if (depth + 1 >= kMaxDepth)
                    return true;
                depth++;
                g[depth] = group_state{};
                continue;
            case ')': {
                if (depth == 0) {  // unmatched: an ordinary character
                    atom(1, false);
                    continue;
                }
                const group_state inner = g[depth];
                depth--;
                atom(inner.weight < 1 ? 1 : inner.weight, inner.empty_alt || inner.solid == 0);
                continue;
            }
            case '|':
                s.empty_alt = s.empty_alt || s.solid == 0;
                s.solid = 0;
                s.last = 0;
                s.last_empty = false;
                s.after_repeat = false;
                continue;
            case '+':
                factor = 2;
                break;
            case '{': {
                const char* q = p + 1;
                const double m = brace_number(q);
                double n = m;
                if (*q == ',') {
                    q++;
                    n = brace_number(q);
                }
                factor = (m > n ? m : n) + 1;
                makes_empty = m == 0;
                while (*q != '\0' && *q != '}')
                    q++;
                p = *q == '\0' ? q - 1 : q;
                break;
            }
            case '*':
            case '?':
                // Plain after an operand; after another repetition the library copies too.
                makes_empty = true;
                factor = s.after_repeat ? 2 : 1;
                break;
            default:
                atom(1, false);
                continue;
        }
        // A repetition of the last operand (an atom or a group).
        if (s.last > 0) {
            if (factor > 1) {
                const double grown = s.last * factor * (s.last_empty ? kEmptyCopyCost : 1);
                s.weight += grown - s.last;
                s.last = grown;
            }
            if (makes_empty && !s.last_empty) {
                s.last_empty = true;
                s.solid--;
            }
        }
        s.after_repeat = true;
        if (s.weight > kMaxExpansion)
            return true;
    }
    double total = 0;
    for (int d = depth; d >= 0; d--)
        total += g[d].weight;
    return total > kMaxExpansion;
}

// Owns one compiled expression.
class compiled {
public:
    compiled() = default;
    compiled(const compiled&) = delete;
    compiled& operator=(const compiled&) = delete;
    ~compiled() {
        if (ok_)
            regfree(&re_);
    }
    int compile(const char* pattern, int flags) noexcept {
        if (too_large(pattern)) {
            PAL_ERR("regular expression too large once its repetitions are expanded\n");
            ok_ = false;
            return REG_BADRPT;
        }
        const int rc = regcomp(&re_, pattern, flags);
        ok_ = rc == 0;
        return rc;
    }
    regex_t* get() noexcept {
        return &re_;
    }
    const char* error(int rc, char* buf, size_t size) const noexcept {
        regerror(rc, &re_, buf, size);
        return buf;
    }

private:
    regex_t re_{};
    bool ok_ = false;
};

// current[0, at) + replacement + current[at + cut, end): a new text; current is freed.
char* splice(char* current, size_t at, size_t cut, const char* replacement) noexcept {
    const size_t clen = strlen(current);
    const size_t rlen = strlen(replacement);
    auto* next = static_cast<char*>(safe_calloc(clen - cut + rlen + 1, 1));
    memcpy(next, current, at);
    memcpy(next + at, replacement, rlen);
    memcpy(next + at + rlen, current + at + cut, clen - at - cut);
    os_free(current);
    return next;
}

}  // namespace

int regmatch_imp(const char* pattern, const char* text, int icase) noexcept {
    if (!PAL_CHECK(pattern != nullptr && text != nullptr, "pattern && str"))
        return 0;
    compiled re;
    if (re.compile(pattern, REG_EXTENDED | REG_NEWLINE | (icase != 0 ? REG_ICASE : 0)) != 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "regcomp");
        return 0;
    }
    regmatch_t m[1];
    return regexec(re.get(), text, 1, m, 0) == 0 ? 1 : 0;
}

int regmatch(const char* text, const char* pattern) noexcept {
    return regmatch_imp(pattern, text, 0);
}

int regmatch_icase(const char* text, const char* pattern) noexcept {
    return regmatch_imp(pattern, text, 1);
}

char* cns_reg(const char* text, const char* pattern, const char* replacement) noexcept {
    if (!PAL_CHECK(text != nullptr && pattern != nullptr && replacement != nullptr,
                   "str && pattern && replace"))
        return nullptr;
    if (strcmp(pattern, replacement) == 0)
        return safe_strdup(text);
    // One compilation serves every pass: the expression does not change between them.
    compiled re;
    char err[256];
    if (const int rc = re.compile(pattern, REG_EXTENDED); rc != 0) {
        PAL_ERR("%s: regex '%s'\n", re.error(rc, err, sizeof err), pattern);
        return nullptr;
    }
    char* current = safe_strdup(text);
    size_t offset = 0;
    bool after_match = false;  // offset is where a non-empty match just ended
    const size_t rlen = strlen(replacement);
    for (;;) {
        regmatch_t m[10];
        const int rc = regexec(re.get(), current + offset, 10, m, 0);
        if (rc == REG_NOMATCH)
            return current;
        if (rc != 0) {
            PAL_ERR("%s: regcomp('%s')\n", re.error(rc, err, sizeof err), current + offset);
            os_free(current);
            return nullptr;
        }
        const auto so = static_cast<size_t>(m[0].rm_so);
        const auto eo = static_cast<size_t>(m[0].rm_eo);
        if (so == eo && so == 0 && after_match) {
            // An empty match right behind the previous match is not a new one.
        } else {
            current = splice(current, offset + so, eo - so, replacement);
            offset += so + rlen;
            after_match = eo > so;
            if (after_match)
                continue;
        }
        // An empty match: step over one character so that the search moves on.
        if (current[offset] == '\0')
            return current;
        offset++;
        after_match = false;
    }
}
