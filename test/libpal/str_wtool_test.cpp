// Searching texts: substring and whole-word searches, the set-order rule of
// str_find_any, counts, list membership and the bounded token copy.
#include "libpal/string/str_wtool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

// Offset of a search result in text, -1 for none.
long off(const char* text, const char* at) {
    // Both pointers must belong to the same text, or the subtraction has no meaning.
    return at == nullptr ? -1 : at - text;
}

TEST(StrWtool, SubstringSearches) {
    enum kind { ISTR, RSTR, WORD, IWORD };
    struct row {
        kind k;
        const char* text;
        const char* sub;
        long at;
    };
    // An empty substring matches at 0 for ISTR and at the last character for RSTR, but never in an
    // empty text and never as a word. RSTR allows overlaps, so "aa" is found at 1 in "aaa". A
    // rejected word candidate does not end the search: in "cat9 (cat)" the first is followed by a
    // digit, and the one at 6 is taken. An underscore counts as a word boundary.
    const row rows[] = {
        {ISTR, "Hello World", "WORLD", 6},
        {ISTR, "ab", "abc", -1},
        {ISTR, "[", "{", -1},  // equal after masking 0xDF, but no letters
        {ISTR, "x@", "`", -1},
        {ISTR, "aaAB", "aab", 1},
        {ISTR, "abc", "", 0},
        {ISTR, "", "", -1},
        {RSTR, "abcabc", "bc", 4},
        {RSTR, "abcabc", "x", -1},
        {RSTR, "abc", "", 2},
        {RSTR, "", "", -1},
        {RSTR, "aaa", "aa", 1},
        {WORD, "cat concat cat", "cat", 0},
        {WORD, "concat", "cat", -1},
        {WORD, "catcat", "cat", -1},
        {WORD, "a_cat", "cat", 2},
        {WORD, "concat cat", "cat", 7},
        {WORD, "cat9 (cat)", "cat", 6},
        {WORD,
         "x\xC3"
         "cat",
         "cat", 2},  // only ASCII letters and digits are word characters
        {WORD, "abc", "", -1},
        {WORD, "", "", -1},
        {IWORD, "the CAT sat", "cat", 4},
        {IWORD, "Concat", "CAT", -1},
        {IWORD, "abc", "", -1},
    };
    for (const auto& r : rows) {
        const char* got = nullptr;
        switch (r.k) {
            case ISTR:
                got = str_istr(r.text, r.sub);
                break;
            case RSTR:
                got = str_rstr(r.text, r.sub);
                break;
            case WORD:
                got = str_find_word(r.text, r.sub);
                break;
            case IWORD:
                got = str_ifind_word(r.text, r.sub);
                break;
        }
        EXPECT_EQ(off(r.text, got), r.at) << r.k << " [" << r.text << "] [" << r.sub << "]";
    }
}

TEST(StrWtool, SetSearchesAndCounts) {
    const char* t = "a;b c";
    // The space is tried first and found at 3, although the semicolon stands earlier, at 1.
    EXPECT_EQ(off(t, str_find_any(t, " ;")), 3);  // the set's order decides
    EXPECT_EQ(off(t, str_find_any(t, "; ")), 1);
    EXPECT_EQ(str_find_any(t, "xyz"), nullptr);
    EXPECT_EQ(str_find_any(t, ""), nullptr);
    EXPECT_EQ(off(t, str_rfind_any(t, ";a")), 1);
    EXPECT_EQ(str_rfind_any("", ";"), nullptr);
    EXPECT_EQ(str_rfind_any(t, "xyz"), nullptr);

    const char* p = "a/b/c/";
    // Occurrences are counted from 1; asking for number 0, or for more than there are, gives null.
    EXPECT_EQ(off(p, str_find_nth_chr(p, '/', 1)), 1);
    EXPECT_EQ(off(p, str_find_nth_chr(p, '/', 3)), 5);
    EXPECT_EQ(str_find_nth_chr(p, '/', 4), nullptr);
    EXPECT_EQ(str_find_nth_chr(p, '/', 0), nullptr);
    EXPECT_EQ(str_count_chr(p, '/'), 3);
    EXPECT_EQ(str_count_chr(p, 'x'), 0);
    // Adds up the hits of all characters in the set: three slashes and one "a".
    EXPECT_EQ(str_count_chrs(p, "/a"), 4);
    EXPECT_EQ(str_count_chrs(p, ""), 0);

    char m[] = "k=v";
    char* at = str_find_any(m, "=");  // the non-const form gives a writable position
    *at = ':';
    EXPECT_STREQ(m, "k:v");
}

TEST(StrWtool, InList) {
    struct row {
        const char* word;
        const char* list;
        char sep;
        int result;
    };
    // Here 0 means found and -1 not found, so the result must not be used as a truth value. Only
    // whole entries match: "vz" is not found through "vzp". An empty word needs an empty entry, as
    // in "a,,c", and an empty list counts as one such entry.
    const row rows[] = {
        {"b", "a,b,c", ',', 0},
        {"bc", "a,b,c", ',', -1},
        {"", "a,,c", ',', 0},
        {"", "a,c", ',', -1},
        {"a", "a", ',', 0},
        {"c", "a,b,c", ',', 0},
        {"vzps", "tcp|tcps|http|https|vzp|vzps", '|', 0},
        {"vz", "tcp|tcps|http|https|vzp|vzps", '|', -1},
        {"", "", ',', 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(str_in_list(r.word, r.list, r.sep), r.result) << r.word << " in " << r.list;
}

// True takes at least two colons, adjacent or not; the single colon of "host:80" gives false, and
// so does null.
TEST(StrWtool, HasOneColon) {
    EXPECT_TRUE(str_has_one_colon("fe80::1"));
    EXPECT_TRUE(str_has_one_colon("a:b:c"));
    EXPECT_FALSE(str_has_one_colon("host:80"));
    EXPECT_FALSE(str_has_one_colon("host"));
    EXPECT_FALSE(str_has_one_colon(nullptr));
}

TEST(StrWtool, Ctok) {
    const char* text = "key=value";
    {
        // A heap block of the exact size lets a memory checker catch even one byte written too
        // far.
        auto out = std::make_unique<char[]>(4);  // exactly the 3 characters and a terminator
        // The returned position is the separator itself, so a caller reading the next token has to
        // step over it.
        EXPECT_EQ(str_ctok(text, "=", out.get(), 4), text + 3);
        EXPECT_STREQ(out.get(), "key");
    }
    {
        auto out = std::make_unique<char[]>(3);
        // The marker text shows that a token which does not fit leaves the output untouched
        // instead of storing a shortened copy.
        memcpy(out.get(), "##", 3);
        log_capture cap;
        EXPECT_EQ(str_ctok(text, "=", out.get(), 3), nullptr);
        EXPECT_STREQ(out.get(), "##");
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "need_len=4 req_len=3 head=[key=_]\n");
        EXPECT_EQ(lines[0].flags, LOG2_ERR);
    }
    {
        auto out = std::make_unique<char[]>(10);
        // Without a separator the result points at the text's terminator, offset 9, and the copy
        // needs 10 bytes.
        EXPECT_EQ(str_ctok(text, ";,", out.get(), 10), text + 9);  // no separator: all of it
        EXPECT_STREQ(out.get(), "key=value");
        const char* empty = "";
        EXPECT_EQ(str_ctok(empty, ",", out.get(), 1), empty);
        EXPECT_STREQ(out.get(), "");
    }
    {
        char out[4];
        log_capture cap;
        EXPECT_EQ(str_ctok("a,b", ",", out, -1), nullptr);  // a negative size never fits
        EXPECT_EQ(cap.count("need_len=2 req_len=-1 head=[a,b]\n"), 1);
        // The token is all 40 characters, so 41 bytes are needed. The log shows at most 31
        // characters of the text, which keeps the line short for long input.
        std::string long_text(40, 'x');
        EXPECT_EQ(str_ctok(long_text.c_str(), ",", out, 4), nullptr);
        EXPECT_EQ(cap.count("need_len=41 req_len=4 head=[" + std::string(31, 'x') + "]\n"), 1);
    }
}

TEST(StrWtoolDeath, NullArgumentsAreFatal) {
    const char* none = nullptr;
    // The expected messages name the parameter that was null, so each case proves which check
    // fired. They are regular expressions, hence the escaped brackets.
    EXPECT_FATAL_ASSERT(str_istr(none, "a"), "expr\\[pstr!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(str_istr("a", nullptr), "expr\\[psubstr!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(str_rstr(none, "a"), "expr\\[dst\\]: assert failed");
    EXPECT_FATAL_ASSERT(str_rstr("a", nullptr), "expr\\[src\\]: assert failed");
}

}  // namespace
