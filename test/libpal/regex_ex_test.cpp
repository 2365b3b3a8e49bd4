// Regular expressions: the match test with its flags, and the replace helper with its
// compile errors and patterns that match the empty text.
#include "libpal/regex/regex_ex.h"

#include <gtest/gtest.h>

#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

TEST(Regmatch, Flags) {
    EXPECT_EQ(regmatch("abc", "b"), 1);
    EXPECT_EQ(regmatch("abc", "^b"), 0);
    EXPECT_EQ(regmatch("a\nb", "^b"), 1);  // REG_NEWLINE
    EXPECT_EQ(regmatch("ABC", "b"), 0);
    EXPECT_EQ(regmatch_icase("ABC", "b"), 1);
    EXPECT_EQ(regmatch("a+b", "a\\+b"), 1);
    EXPECT_EQ(regmatch("aab", "a+b"), 1);  // extended syntax
    log_capture cap;
    EXPECT_EQ(regmatch("x", "("), 0);
    EXPECT_TRUE(cap.contains("regcomp"));
}

std::string replaced(const char* text, const char* pattern, const char* replacement) {
    char* s = cns_reg(text, pattern, replacement);
    if (s == nullptr)
        return "<null>";
    std::string out = s;
    os_free(s);
    return out;
}

TEST(CnsReg, Replaces) {
    EXPECT_EQ(replaced("a-b-c", "-", "+"), "a+b+c");
    EXPECT_EQ(replaced("a-b-c", "z", "+"), "a-b-c");
    EXPECT_EQ(replaced("a-b-c", "-", "-"), "a-b-c");
    EXPECT_EQ(replaced("aXbXXc", "X+", "--"), "a--b--c");
    EXPECT_EQ(replaced("a.b", "\\.", "\\1"), "a\\1b");  // literal, no group references
    EXPECT_EQ(replaced("", "x", "y"), "");
    EXPECT_EQ(replaced("abab", "^ab", "X"), "XX");  // "^" matches at each new start
    log_capture cap;
    EXPECT_EQ(replaced("abc", "(", "y"), "<null>");
    EXPECT_TRUE(cap.contains(": regex '('"));
}

TEST(CnsReg, EmptyMatchesMoveOn) {
    // Each of these looped for ever when the search did not advance past an empty match.
    EXPECT_EQ(replaced("abc", "x*", "-"), "-a-b-c-");
    EXPECT_EQ(replaced("baaac", "a*", "-"), "-b-c-");
    EXPECT_EQ(replaced("abc", "x*", ""), "abc");
    EXPECT_EQ(replaced("", "x*", "-"), "-");
    EXPECT_EQ(replaced("ab", "$", "!"), "ab!");
    EXPECT_EQ(replaced("aaa", "a*", "a"), "a");
}

}  // namespace

// Repetitions of repetitions would make the C library copy the operand exponentially:
// such patterns are refused before compiling, ordinary ones still match.
TEST(RegexExpansion, RepeatedRepetitionsAreRefused) {
    log_capture cap;
    EXPECT_EQ(regmatch("EEEE1", "^E++++++++++++++++++++++++++++++++++++++++[0-9]+"), 0);
    EXPECT_EQ(regmatch("aaa", "((((((((((((((((((((a+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)"),
              0);
    EXPECT_EQ(regmatch("aaa", "(a{1000}){1000}"), 0);
    // Copies of parts that can match empty: each of these took the library seconds to
    // minutes, and the unmatched ")" is an ordinary character that can be repeated too.
    for (const char* slow : {"^ *+++++m++", "^E+**********L*+++++++", "^(((((a*)+)+)+)+)+",
                             "((((a|)+)+)+)+", ")+++++++++++++++++++++++$!$$"})
        EXPECT_EQ(regmatch("aaa", slow), 0) << slow;
    EXPECT_TRUE(cap.contains("too large"));
    EXPECT_EQ(regmatch("10.0.0.1", "^([0-9]{1,3}\\.){3}[0-9]{1,3}$"), 1);
    EXPECT_EQ(regmatch("abbcac", "^(ab*c)+$"), 1);
    EXPECT_EQ(regmatch("abba", "^(a|b*)+$"), 1);
    EXPECT_EQ(regmatch("port 8080", "^port [0-9]{2,5}$"), 1);
    EXPECT_EQ(regmatch("abcabc", "(abc)+"), 1);
    EXPECT_EQ(regmatch("x[y]", "x\\[y\\]"), 1);
}
