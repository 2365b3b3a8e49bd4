// Percent-encoding sets, URL-argument escaping and both decoding modes (malformed
// escapes included), command-line joining and splitting, first-word helpers and the
// name, key and value checks.
#include "libpal/string/str_escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// Runs the encoder twice. The first call, with a null output, measures the space including the
// NUL, and the second writes and returns the length without it, so n + 1 must equal the measured
// size. For "a b/c" with set 2 that is 10 measured and 9 returned. The result is read back as a C
// string, so it would stop at a NUL byte in the output.
std::string pct(const std::string& data, int set) {
    std::vector<char> out(str_escape_pct_imp(nullptr, data.data(), data.size(), set));
    const size_t n = str_escape_pct_imp(out.data(), data.data(), data.size(), set);
    EXPECT_EQ(n + 1, out.size());
    return out.data();
}

TEST(StrEscapePct, Sets) {
    EXPECT_EQ(pct("a b/c", 2), "a%20b%2Fc");
    EXPECT_EQ(pct("a b/c", 5), "a%20b/c");
    // Three characters for the encoded byte plus the NUL, so set 0 encodes bytes above 0x7F, while
    // set 5 below passes them through.
    EXPECT_EQ(str_escape_pct_imp(nullptr, "\xe9", 1, 0), 4u);
    EXPECT_EQ(pct("\xe9\x7f%", 5), "\xe9\x7f%25");
    EXPECT_EQ(pct("a&b=c'd\"", 0), "a&b=c'd\"");
    EXPECT_EQ(pct("a&b=c'd\"", 1), "a%26b%3Dc'd\"");
    EXPECT_EQ(pct("#%'\"", 3), "%23%25%27%22");
    // Set 4 encodes both quotes but leaves the percent sign alone, so its output cannot be decoded
    // without ambiguity: the first "%" here is literal and the second starts an escape.
    EXPECT_EQ(pct("#%'\"", 4), "#%%27%22");
    EXPECT_EQ(pct("-._~AZaz09", 2), "-._~AZaz09");
    // The explicit length is needed, because a plain literal would end at the NUL and give an
    // empty string.
    EXPECT_EQ(pct(std::string("\0", 1), 1), "%00");
    EXPECT_TRUE(str_pct_set_has(1, '+'));
    EXPECT_FALSE(str_pct_set_has(6, '+'));
}

TEST(StrEscapeUrlArgs, Escape) {
    char out[64];
    EXPECT_EQ(str_escape_url_args("a b&c=d", out, sizeof out), 0);
    EXPECT_STREQ(out, "a%20b%26c%3Dd");
    EXPECT_EQ(str_escape_url_args("~/x", out, sizeof out), 0);
    EXPECT_STREQ(out, "~/x");
    char* dup = str_escape_url_args_dup("1+1;?#");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "1%2B1%3B%3F%23");
    os_free(dup);

    log_capture cap;
    // Filled beforehand, so the empty string below shows that the failing call cleared the buffer.
    char small[4] = "xyz";
    EXPECT_EQ(str_escape_url_args("a b", small, sizeof small), -1);  // needs 6
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("expr[rlen<=bsize]: assert failed"));
    char exact[6];
    EXPECT_EQ(str_escape_url_args("a b", exact, sizeof exact), 0);
}

// Each source goes through both decoders. The args form decodes the whole text, while the uri form
// ends its result just after the first question mark, whether that was literal or came from "%3F".
TEST(StrEscapeUrlArgs, Unescape) {
    struct row {
        const char* src;
        const char* args;
        const char* uri;
    };
    // Malformed escapes are dropped rather than refused. In "%zz" only the percent sign goes, in
    // "%4zab" the valid first digit and the bad second one go with it, and in "%%41" the second
    // percent sign is kept as text and starts no escape of its own.
    const row rows[] = {
        {"a%20b", "a b", "a b"},
        {"%41%42", "AB", "AB"},
        {"%4a%4A", "JJ", "JJ"},
        {"a+b", "a+b", "a+b"},
        {"%zz", "zz", "zz"},
        {"%4zab", "ab", "ab"},
        {"100%", "100", "100"},
        {"a%4", "a", "a"},
        {"%%41", "%41", "%41"},
        {"a%00b", "a", "a"},
        {"p?q%20r", "p?q r", "p?"},
        {"p%3Fq", "p?q", "p?"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        char out[32] = "junk";
        EXPECT_EQ(str_unescape_url_args(r.src, out, sizeof out), 0);
        EXPECT_STREQ(out, r.args) << r.src;
        EXPECT_EQ(str_unescape_uri(r.src, out, sizeof out), 0);
        EXPECT_STREQ(out, r.uri) << r.src;
    }
    log_capture cap;
    // The decoded "AB" and its NUL would fit in three bytes, yet the call must fail. The room
    // check does not go by the decoded length, so a buffer sized for the result alone can be
    // refused.
    char small[3] = "xy";
    EXPECT_EQ(str_unescape_url_args("%41%42", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("expr[len<=bsize]: assert failed"));
}

// Every argument is followed by a blank, the last one included. An empty argument adds only that
// blank and gets no quotes, so it would be lost if the line were split again.
TEST(StrArgvJoin, QuotesArgumentsWithBlanks) {
    const char* argv[] = {"a", "b c", ""};
    char out[32];
    EXPECT_EQ(str_argv_join(2, argv, out, sizeof out), 0);
    EXPECT_STREQ(out, "a \"b c\" ");
    EXPECT_EQ(str_argv_join(3, argv, out, sizeof out), 0);
    EXPECT_STREQ(out, "a \"b c\"  ");
    EXPECT_EQ(str_argv_join(0, argv, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST(StrArgvJoin, OverflowLeavesNoPartialLine) {
    log_capture cap;
    const char* argv[] = {"abc", "def", "g"};
    // The joined line "abc def g " takes 10 characters and a NUL, so the eight bytes run out after
    // some arguments have already fitted.
    char out[8];
    EXPECT_EQ(str_argv_join(3, argv, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("need_size="));
    std::string huge(5000, 'x');
    const char* big[] = {huge.c_str(), "y"};
    // The line needs 5003 characters and a NUL, which this buffer could hold. The refusal
    // therefore comes from a limit other than the destination size.
    char wide[8192];
    EXPECT_EQ(str_argv_join(2, big, wide, sizeof wide), -1);
    EXPECT_STREQ(wide, "");
}

// Here argc counts the closing null pointer as well as the words, and nbytes covers the characters
// of the words with one NUL each.
struct parsed {
    int argc = 0;
    size_t nbytes = 0;
    std::vector<std::string> words;
};

// Uses the two-pass protocol: a call with null outputs gives the sizes, then a second call on the
// same line fills buffers of just that size. Both passes must report the same numbers, or the
// second could write past the end.
parsed parse(const char* line) {
    parsed p;
    EXPECT_EQ(str_cmdline_parse(line, nullptr, nullptr, &p.argc, &p.nbytes), 0);
    std::vector<char*> argv(static_cast<size_t>(p.argc));
    std::vector<char> buf(p.nbytes);
    int argc2 = 0;
    size_t nbytes2 = 0;
    EXPECT_EQ(str_cmdline_parse(line, argv.data(), buf.data(), &argc2, &nbytes2), 0);
    EXPECT_EQ(argc2, p.argc);
    EXPECT_EQ(nbytes2, p.nbytes);
    EXPECT_EQ(argv.back(), nullptr);
    // The last slot is the null pointer, from which no string may be built, so the loop ends one
    // short.
    for (int i = 0; i + 1 < p.argc; i++)
        p.words.emplace_back(argv[static_cast<size_t>(i)]);
    return p;
}

TEST(StrCmdlineParse, CountsAndSplits) {
    const parsed p = parse("prog a  b");
    // Three words and the null pointer make 4. The bytes are 5 for "prog" and 2 each for "a" and
    // "b", and the double blank adds nothing.
    EXPECT_EQ(p.argc, 4);
    EXPECT_EQ(p.nbytes, 9u);
    EXPECT_EQ(p.words, (std::vector<std::string>{"prog", "a", "b"}));
}

TEST(StrCmdlineParse, QuotesAndBackslashes) {
    struct row {
        const char* line;
        std::vector<std::string> words;
    };
    // An unclosed quote runs to the end of the line. An empty or blank line still gives one empty
    // word, so the first word is present in each of these cases.
    const row rows[] = {
        {"p a \"b c\" d", {"p", "a", "b c", "d"}},
        {"p a\\\\\"b", {"p", "a\\b"}},         // 2 backslashes + quote: quoting on
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},     // 3 backslashes + quote: literal quote
        {"p \"x\"\"y\"", {"p", "x\"y"}},       // "" inside quotes
        {"p a\\b c\\", {"p", "a\\b", "c\\"}},  // other backslashes stay
        {"\"C:\\Program Files\\x\" -v", {"C:\\Program Files\\x", "-v"}},
        {"p\t\ta\t", {"p", "a"}},
        {"p \"unclosed word", {"p", "unclosed word"}},
        {"", {""}},
        {"  ", {""}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse(r.line).words, r.words) << r.line;
}

TEST(StrWords, CutTokenAndFirstWord) {
    char a[] = "\"a b\" c";
    // The blank after the token, at index 5, is overwritten with a NUL and its address returned;
    // the quotes stay in the token. Null means that no blank ends the token, as with a single word
    // or an unclosed quote.
    char* cut = str_cut_token(a);
    ASSERT_EQ(cut, a + 5);
    EXPECT_STREQ(a, "\"a b\"");
    char b[] = "ab cd";
    EXPECT_EQ(str_cut_token(b), b + 2);
    EXPECT_STREQ(b, "ab");
    char c[] = "abc";
    EXPECT_EQ(str_cut_token(c), nullptr);
    char d[] = "\"abc";
    EXPECT_EQ(str_cut_token(d), nullptr);

    char buf[8];
    EXPECT_STREQ(str_first_word("cmd -x", buf, sizeof buf), "cmd");
    // A word that is too long is cut to three characters and a NUL, without an error.
    EXPECT_STREQ(str_first_word("abcdefghij k", buf, 4), "abc");
    EXPECT_STREQ(str_first_word("abc", buf, sizeof buf), "abc");
    char line[32];
    EXPECT_STREQ(str_replace_first_word("old -a -b", "new", line, sizeof line), "new -a -b");
    EXPECT_STREQ(str_replace_first_word("old", "new", line, sizeof line), "new");
}

TEST(StrChecks, Characters) {
    // An empty string passes, so a caller that needs at least one digit has to check for that
    // itself.
    EXPECT_EQ(str_is_digits(""), 1);
    EXPECT_EQ(str_is_digits("0123"), 1);
    EXPECT_EQ(str_is_digits("12a"), 0);
    EXPECT_EQ(str_has_two_colons("::1"), 1);
    EXPECT_EQ(str_has_two_colons("fe80::1%eth0"), 1);
    EXPECT_EQ(str_has_two_colons("host:80"), 0);
    EXPECT_EQ(str_has_two_colons("host"), 0);
    // Null is accepted too, so this check does not show that a name is present.
    EXPECT_EQ(str_is_safe_name(nullptr), 1);
    EXPECT_EQ(str_is_safe_name("disk_1.img"), 1);
    for (const char* bad : {"a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a:b", "a@b", "a#b", "a b"})
        EXPECT_EQ(str_is_safe_name(bad), 0) << bad;
    EXPECT_EQ(str_is_safe_query_key("key"), 1);
    EXPECT_EQ(str_is_safe_query_key("a=b"), 0);
    EXPECT_EQ(str_is_safe_query_key("a&b"), 0);
    EXPECT_EQ(str_is_safe_query_key("a:b"), 0);
    // "=" and ":" are refused in a key but accepted in a value; "&" is refused in both.
    EXPECT_EQ(str_is_safe_query_value("a=b:c"), 1);
    EXPECT_EQ(str_is_safe_query_value("a&b"), 0);
}

TEST(StrChecks, CheckNameMessages) {
    // No size is passed to the check, so the buffer has to have this full size.
    char msg[STR_CHECK_MSG_SIZE];
    EXPECT_EQ(str_check_name("a=b", 0x6, msg), 0);
    // The message lists the whole refused set, not just the character that was found: the name
    // holds only "=".
    EXPECT_STREQ(msg, "Can't Contain [&=]");
    EXPECT_EQ(str_check_name("", 0x1, msg), 0);
    EXPECT_STREQ(msg, "Can't be empty");
    EXPECT_EQ(str_check_name("a b", 0x1f, msg), 0);
    EXPECT_STREQ(msg, "Can't Contain [;/\\\"'?:@# ]");
    EXPECT_EQ(str_check_name("a&b", 0x8, msg), 0);
    EXPECT_STREQ(msg, "Can't Contain [&]");
    EXPECT_EQ(str_check_name("[::1]", 0x10, msg), 0);
    // The outer brackets belong to the message, the inner pair are the refused characters.
    EXPECT_STREQ(msg, "Can't Contain [[]]");
    EXPECT_EQ(str_check_name("ok", 0x1f, msg), 1);
    EXPECT_EQ(str_check_name("", 0x1e, msg), 1);  // empty is fine unless 0x1 asks
}

}  // namespace
