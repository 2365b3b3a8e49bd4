// Wildcard matching: the edge cases of classes, escapes and stars, case folding, the
// "|"-list forms, and agreement with the C library's fnmatch(3) on random patterns
// built from the syntax both share.
#include "libpal/string/str_glob.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_support.h"

namespace {

// A pattern has to cover the whole text, so "*.txt" does not match "a.txt.bak". A star also
// crosses slashes, a "]" right after the opening bracket or the "!" is a member, and "^" is an
// ordinary member rather than a negation.
TEST(PlGlobMatch, Table) {
    struct row {
        const char* pattern;
        const char* text;
        int icase;
        int want;
    };
    const row rows[] = {
        {"*.txt", "a.txt", 0, 1},
        {"*.txt", "a.txt.bak", 0, 0},
        {"a*b*c", "axbyc", 0, 1},
        {"a*b*c", "abcx", 0, 0},
        {"?", "", 0, 0},
        {"?", "x", 0, 1},
        {"", "", 0, 1},
        {"", "x", 0, 0},
        {"*", "", 0, 1},
        {"*", "a/b", 0, 1},
        {"a*", "a", 0, 1},
        {"**a", "ba", 0, 1},
        {"*a*a*a", "aaba", 0, 1},
        {"[a-c]x", "bx", 0, 1},
        {"[!a-c]x", "bx", 0, 0},
        {"[!a-c]x", "dx", 0, 1},
        {"[]]x", "]x", 0, 1},
        {"[!]]x", "]x", 0, 0},
        {"[^a]x", "^x", 0, 1},
        {"[^a]x", "bx", 0, 0},
        {"[a-]", "-", 0, 1},
        {"[c-a]", "b", 0, 0},  // a reversed range holds nothing
        {"[ab", "[ab", 0, 1},  // left open: "[" is ordinary
        {"[ab", "a", 0, 0},
        {"[a-", "[a-", 0, 1},
        {"[a]", "", 0, 0},
        {"a\\*b", "a*b", 0, 1},
        {"a\\*b", "axb", 0, 0},
        {"abc\\", "abc", 0, 1},  // the escaped terminator ends both
        {"\\?", "?", 0, 1},
        {"\\?", "x", 0, 0},
        {"*.txt", "FILE.TXT", 1, 1},
        {"*.txt", "FILE.TXT", 0, 0},
        {"[A-E]x", "bx", 1, 1},
        {"[a-e]X", "BX", 1, 1},
        {"[A-E]x", "bx", 0, 0},
        {"\xe9*", "\xe9t\xe9", 0, 1},
        {"[\x80-\xff]", "\xe9", 0, 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(pl_glob_match(r.pattern, r.text, r.icase, 0), r.want)
            << r.pattern << " / " << r.text << " icase " << r.icase;
    // A null on either side is no match, even though an empty pattern matches an empty text.
    EXPECT_EQ(pl_glob_match(nullptr, "x", 0, 0), 0);
    EXPECT_EQ(pl_glob_match("x", nullptr, 0, 0), 0);
}

TEST(PlGlobMatch, DebugLines) {
    log_capture cap;
    EXPECT_EQ(pl_glob_match("?", "", 0, 1), 0);
    EXPECT_TRUE(cap.contains("Wildcard: anything but nul"));
    EXPECT_EQ(pl_glob_match("[a]", "", 0, 1), 0);
    EXPECT_TRUE(cap.contains("Character class: No possible match"));
    // The star makes back_pat 1. After "b" fails against "c", the star takes the "c" as well, and
    // the final failure is "b" against the end of the text, which is why c is empty in the line.
    // Without a star the first mismatch is final, as in the next case.
    EXPECT_EQ(pl_glob_match("a*b", "ac", 0, 1), 0);
    EXPECT_TRUE(cap.contains("d=[b] c=[] back_pat=1 return false"));
    EXPECT_EQ(pl_glob_match("ab", "ax", 0, 1), 0);
    EXPECT_TRUE(cap.contains("d=[b] c=[x] back_pat=0 return false"));
    // Drops the earlier lines, so the count below covers only the call with debugging off.
    cap.clear();
    EXPECT_EQ(pl_glob_match("x", "y", 0, 0), 0);
    EXPECT_EQ(cap.lines().size(), 0u);
}

TEST(PlGlobMatch, LongTextsStayLinearPerStar) {
    // The classic exponential case for recursive matchers.
    const std::string text(5000, 'a');
    // No "b" exists, so each way of spreading the stars fails. A matcher that goes back only to
    // the latest star gives up after one sweep of the text.
    EXPECT_EQ(pl_glob_match("*a*a*a*a*a*a*a*b", text.c_str(), 0, 0), 0);
    // The last "a" has to land on the final character, so if the earlier stars take nothing, the
    // last one stretches over 4992 characters.
    EXPECT_EQ(pl_glob_match("*a*a*a*a*a*a*a*a", text.c_str(), 0, 0), 1);
}

// The text comes first and the list second, the reverse of pl_glob_match. An empty alternative
// matches only the empty text, and an empty list counts as one such alternative. The forms with a
// 2 in their name ignore case.
TEST(StrGlobList, Alternatives) {
    EXPECT_EQ(str_glob_list_match("log.1", "*.0|*.1"), 1);
    EXPECT_EQ(str_glob_list_match("c", "a|b"), 0);
    EXPECT_EQ(str_glob_list_match("", "a||b"), 1);
    EXPECT_EQ(str_glob_list_match("", "a|b"), 0);
    EXPECT_EQ(str_glob_list_match("", ""), 1);
    EXPECT_EQ(str_glob_list_match("x", ""), 0);
    EXPECT_EQ(str_glob_list_match2("D:/dir", "?:*"), 1);
    EXPECT_EQ(str_glob_list_match("IMG.E01", "*.e01|*.E01"), 1);
    EXPECT_EQ(str_glob_list_match("IMG.E01", "*.e01"), 0);
    EXPECT_EQ(str_glob_list_match2("IMG.E01", "*.vmdk|*.e01"), 1);
    EXPECT_EQ(str_glob_list_match(nullptr, "*"), 0);
    log_capture cap;
    EXPECT_EQ(str_glob_list_match_dbg("c", "a|b"), 0);
    // One line for each alternative, which shows that both were tried.
    EXPECT_EQ(cap.count("back_pat=0 return false"), 2);
    EXPECT_EQ(str_glob_list_match2_dbg("A", "b|a"), 1);
}

// A random pattern in the syntax that this matcher and fnmatch(3) without flags read the
// same way: no backslash inside classes, "!" as the only negation, no "[:", "[=", "[.",
// and no class left open.
std::string random_pattern(std::mt19937& rng) {
    // Indexes stay below 5, so the literal's NUL is never picked.
    const char letters[] = "abc.-";
    std::string p;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; i++) {
        switch (rng() % 6) {
            case 0:
                p += '*';
                break;
            case 1:
                p += '?';
                break;
            case 2:
                // A letter always follows, so no pattern ends in a lone backslash.
                p += '\\';
                p += letters[rng() % 5];
                break;
            case 3: {
                p += '[';
                if (rng() % 3 == 0)
                    p += '!';
                // At least one member is needed: in "[]" the bracket would count as a member and
                // leave the class open.
                const int members = 1 + static_cast<int>(rng() % 3);
                for (int k = 0; k < members; k++) {
                    p += "abc"[rng() % 3];
                    if (rng() % 3 == 0) {
                        p += '-';
                        // The end may sort before the start, as in "c-a", so reversed ranges are
                        // compared as well. The dash always stands between two letters here and is
                        // never a member itself.
                        p += "abc"[rng() % 3];
                    }
                }
                p += ']';
                break;
            }
            default:
                p += letters[rng() % 5];
                break;
        }
    }
    return p;
}

TEST(PlGlobMatch, AgreesWithFnmatch) {
    // The fixed seed makes a failure repeat with the same pattern and text.
    std::mt19937 rng(3);
    int matches = 0;
    for (int i = 0; i < 20000; i++) {
        const std::string pattern = random_pattern(rng);
        std::string text;
        const int n = static_cast<int>(rng() % 7);
        for (int k = 0; k < n; k++)
            text += "abc.-"[rng() % 5];
        // fnmatch returns 0 for a match, so the result is turned round. With no flags set, it
        // gives neither a slash nor a leading dot special treatment, which suits a matcher whose
        // star takes anything.
        const int want = fnmatch(pattern.c_str(), text.c_str(), 0) == 0 ? 1 : 0;
        matches += want;
        ASSERT_EQ(pl_glob_match(pattern.c_str(), text.c_str(), 0, 0), want)
            << pattern << " / " << text;
        const int want_icase = fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
        // Patterns and texts hold only lower-case letters, so this pass shows that folding does no
        // harm to them; upper against lower case is covered by the table.
        ASSERT_EQ(pl_glob_match(pattern.c_str(), text.c_str(), 1, 0), want_icase);
    }
    EXPECT_GT(matches, 1000);  // the texts are not all misses
}

}  // namespace
