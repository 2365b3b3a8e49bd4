// Key-value texts: typed scanning (copy, in place, quoted) and printing of separated
// values with their refusals, the key lookups and their edge cases, the key-list
// rebuild in every mode with its overflow, and the query append.
#include "libpal/string/str_kv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// The fourth argument picks the shape of the variadic list: with 0 each type takes one pointer,
// with 1 each pointer is followed by the size of its target.
TEST(StrScanfSepVal, CopiesTheValues) {
    uint32_t a = 0;
    uint32_t b = 0;
    char* s = nullptr;
    // "ff" is read as hex because its type is x32, giving 255. The str value is a heap copy that
    // the caller must release with os_free.
    EXPECT_EQ(str_scanf_sep_val("7\tff\tabc", "\t", 0, "u32|x32|str", &a, &b, &s), 3);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 255u);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    os_free(s);
    a = b = 0;
    // The types set the limit here: the third field has no type, so the count is 2.
    EXPECT_EQ(str_scanf_sep_val("7\tff\tabc", "\t", 0, "u32|x32", &a, &b), 2);
    EXPECT_EQ(b, 255u);
    // Fewer fields than types: only the fields.
    uint64_t big = 0;
    int neg = 0;
    EXPECT_EQ(str_scanf_sep_val("18446744073709551615", "|", 0, "u64|int", &big, &neg), 1);
    EXPECT_EQ(big, UINT64_MAX);
    char* e = nullptr;
    uint64_t h = 0;
    // The sizes 8 and 4 match the u64 and int targets, while estr takes 0. Ten hex digits need 40
    // bits, so the value shows that x64 is not cut to 32.
    EXPECT_EQ(
        str_scanf_sep_val("a\\tb|FFFFFFFFFF|-5", "|", 1, "estr|x64|int", &e, 0, &h, 8, &neg, 4), 3);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "a\tb");
    os_free(e);
    EXPECT_EQ(h, 0xFFFFFFFFFFull);
    EXPECT_EQ(neg, -5);
    // Starts as a non-null pointer, so the check below proves that the call itself stored null.
    char* empty = reinterpret_cast<char*>(1);
    EXPECT_EQ(str_scanf_sep_val("||", "|", 0, "estr", &empty), 1);
    EXPECT_EQ(empty, nullptr);  // an empty escaped text gives null
}

TEST(StrScanfSepVal, Refusals) {
    log_capture cap;
    uint64_t v = 0;
    // A size of 4 does not match the eight bytes of a u64, so the scan is refused.
    EXPECT_EQ(str_scanf_sep_val("1", "|", 1, "u64", &v, 4), -1);
    EXPECT_TRUE(cap.contains("expr[vlen==sizeof(uint64_t)]: assert failed"));
    uint16_t small = 0;
    // Cleared first, so that a nonzero value afterwards must come from the call.
    errno = 0;
    EXPECT_EQ(str_scanf_sep_val("1", "|", 0, "u16", &small), -1);
    EXPECT_TRUE(cap.contains("invalid param [u16]"));
    EXPECT_NE(errno, 0);
    uint32_t a = 0;
    errno = 0;
    // A null target fails the scan only when its turn comes, so after -1 the earlier outputs may
    // already have changed.
    EXPECT_EQ(str_scanf_sep_val("1|2", "|", 0, "u32|u32", &a, nullptr), -1);
    EXPECT_EQ(a, 1u);  // stored before the failure
    EXPECT_NE(errno, 0);
}

TEST(StrScanfSepVal, InPlaceAndQuoted) {
    // A writable array, as the scan works inside it. The escape \x41 is the letter A, hence "aA",
    // and nothing is freed afterwards.
    char text[] = "12|a\\x41|name";
    int n = 0;
    char* e = nullptr;
    char* s = nullptr;
    EXPECT_EQ(str_scanf_sep_val_inplace(text, "|", 0, "int|estr|str", &n, &e, &s), 3);
    EXPECT_EQ(n, 12);
    EXPECT_STREQ(e, "aA");
    EXPECT_STREQ(s, "name");
    EXPECT_TRUE(s > text && s < text + sizeof text);  // points into the text

    char* q = nullptr;
    char* r = nullptr;
    uint32_t k = 0;
    // The quotes keep the space in "a b\tc" from splitting the field; they are dropped and the
    // escape becomes a tab. Both texts are heap copies.
    EXPECT_EQ(str_scanf_sep_val_esc("5 \"a b\\tc\" plain", " ", 0, "u32|str|str", &k, &q, &r), 3);
    EXPECT_EQ(k, 5u);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "a b\tc");
    EXPECT_STREQ(r, "plain");
    os_free(q);
    os_free(r);
    log_capture cap;
    EXPECT_EQ(str_scanf_sep_val_esc("\"open", " ", 0, "str", &q), -1);
}

TEST(StrSprintfSepVal, Prints) {
    char buf[64];
    // The result counts the values printed, not the characters.
    EXPECT_EQ(str_sprintf_sep_val(buf, sizeof buf, "|", "u32|u32|str", 1u, 2u, "abc"), 3);
    EXPECT_STREQ(buf, "1|2|abc");
    // The 64-bit arguments are typed explicitly because a variadic call does not convert them to
    // the width the format names.
    EXPECT_EQ(str_sprintf_sep_val(buf, sizeof buf, "\t", "u64|x64|x32|int", uint64_t{1} << 40,
                                  uint64_t{255}, 0xABu, -3),
              4);
    EXPECT_STREQ(buf, "1099511627776\tff\tab\t-3");
    EXPECT_EQ(str_sprintf_sep_val(buf, sizeof buf, ", ", "str", "x, "), 1);
    EXPECT_STREQ(buf, "x, ");  // only the separator added after the last value goes
}

TEST(StrSprintfSepVal, RefusalsLeaveTheBuffer) {
    log_capture cap;
    char buf[8] = "keep";
    // The valid u32 comes first, yet its "1" must not reach the buffer when a later type is
    // refused.
    EXPECT_EQ(str_sprintf_sep_val(buf, sizeof buf, "|", "u32|estr", 1u, "x"), -1);
    EXPECT_TRUE(cap.contains("invalid param [estr]"));
    EXPECT_STREQ(buf, "keep");
    // "abcd|efgh" is 9 characters plus the terminator, so 10 bytes; "abc|def" below takes exactly
    // 8 and fits.
    EXPECT_EQ(str_sprintf_sep_val(buf, sizeof buf, "|", "str|str", "abcd", "efgh"), -1);
    EXPECT_TRUE(cap.contains("need_size=10 buf_size=8"));
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(str_sprintf_sep_val(buf, sizeof buf, "|", "str|str", "abc", "def"), 2);
    EXPECT_STREQ(buf, "abc|def");
}

// Returns "<absent>" on failure, so a missing key differs from an empty value; "junk" would show
// up if a successful lookup wrote nothing.
std::string find(const char* text, const char* seps, const char* key) {
    char buf[64] = "junk";
    return str_kv_get(text, seps, key, buf, sizeof buf) == 0 ? buf : "<absent>";
}

TEST(StrKvFind, Lookups) {
    EXPECT_EQ(find("a=1&b=2", "&", "b"), "2");
    EXPECT_EQ(find("a=1&junk&b=2", "&", "b"), "<absent>");  // a bare entry ends the walk
    EXPECT_EQ(find("a = 1 ", "&", "a"), "1");
    // Empty entries are skipped, unlike the bare entry above.
    EXPECT_EQ(find("&&a=1", "&", "a"), "1");
    // Only the first "=" splits the entry; later ones belong to the value.
    EXPECT_EQ(find("a=1=2", "&", "a"), "1=2");
    EXPECT_EQ(find("A=1", "&", "a"), "<absent>");
    EXPECT_EQ(find("a=", "&", "a"), "");
    EXPECT_EQ(find("", "&", "a"), "<absent>");
    EXPECT_EQ(find("x=1\r\ny=2\r\n", "\r\n", "y"), "2");
    char buf[16];
    EXPECT_EQ(str_kv_get_line("k1=v1\r\nk2 = v2\r\n", "k2", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "v2");
    EXPECT_EQ(str_kv_find("a:1;b:2", ";", ':', "b", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "2");
    // The reverse lookup, from value to key, passes over the bare entry that stops str_kv_get.
    EXPECT_EQ(str_kv_find_key("a=1&junk&b=2", "&", '=', "2", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "b");
    EXPECT_EQ(str_kv_find_key("a=1", "&", '=', "2", buf, sizeof buf), -1);
}

TEST(StrKvFind, ValueTooLongIsNotFound) {
    log_capture cap;
    char buf[4] = "xyz";
    // Five characters cannot fit in 4 bytes; the buffer is emptied, neither truncated nor left
    // with its old text.
    EXPECT_EQ(str_kv_get("a=12345", "&", "a", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    const std::string huge = "a=" + std::string(STR_KV_WORK_SIZE, 'x') + "&b=1";
    char ok[8];
    EXPECT_EQ(str_kv_get(huge.c_str(), "&", "b", ok, sizeof ok), -1);  // the token is too long
}

TEST(StrKvFind, UnquoteAndBrackets) {
    char buf[32];
    EXPECT_EQ(str_kv_get_unquote("name='x y'\n", "name", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "x y");
    // A lone quote has no partner, so it stays, as does the mismatched pair below.
    EXPECT_EQ(str_kv_get_unquote("name=\"\n", "name", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "\"");
    EXPECT_EQ(str_kv_get_unquote("v=[a]\n", "v", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(str_kv_get_unquote("v='a\"\n", "v", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "'a\"");
    // The outermost brackets delimit the value, so the inner pair is kept.
    EXPECT_EQ(str_kv_get_bracket("x=1\nv=[1,[2]]\n", "v", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1,[2]");
    strcpy(buf, "keep");
    // Without the closing bracket the lookup fails and, unlike str_kv_get with a long value,
    // leaves the buffer alone.
    EXPECT_EQ(str_kv_get_bracket("v=[1,2\n", "v", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "keep");
    // Four characters and the terminator fill the 5 bytes; one more digit is refused.
    EXPECT_EQ(str_kv_get_bracket("v=[1234]", "v", buf, 5), 0);
    EXPECT_STREQ(buf, "1234");
    strcpy(buf, "keep");
    EXPECT_EQ(str_kv_get_bracket("v=[12345]", "v", buf, 5), -1);
    EXPECT_STREQ(buf, "keep");
}

TEST(StrKvFind, QueryUnescaped) {
    char buf[32];
    EXPECT_EQ(url_get_query_unescaped("k=a%20b&n=1", "k", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "a b");
    EXPECT_EQ(url_get_query_unescaped("k=a", "z", buf, sizeof buf), -1);
}

// Expects 0 even where the mode leaves the list unchanged; the text is copied first because
// str_kv_set rebuilds it in place.
std::string kv_set(const char* start, int mode, const char* key, const char* value,
                   const char* sep = "&") {
    char buf[128];
    strcpy(buf, start);
    EXPECT_EQ(str_kv_set(buf, sizeof buf, sep, mode, key, value), 0);
    return buf;
}

TEST(StrKvSet, Modes) {
    EXPECT_EQ(kv_set("a=1&b=2", URL_QUERY_SET_ALWAYS, "b", "3"), "a=1&b=3");
    EXPECT_EQ(kv_set("a=1&b=2", URL_QUERY_SET_NOT_EXIST, "b", "3"), "a=1&b=2");
    EXPECT_EQ(kv_set("a=1&b=2", URL_QUERY_SET_EXIST, "c", "3"), "a=1&b=2");
    EXPECT_EQ(kv_set("a=1&b=2", URL_QUERY_SET_EXIST, "b", "9"), "a=1&b=9");
    EXPECT_EQ(kv_set("a=1&b=2", URL_QUERY_SET_ALWAYS, "c", "3"), "a=1&b=2&c=3");
    EXPECT_EQ(kv_set("a=1&b=2", URL_QUERY_DEL_EXIST, "a", ""), "b=2");
    EXPECT_EQ(kv_set("", URL_QUERY_SET_ALWAYS, "b", "3"), "b=3");
    // The rebuild drops empty entries, so the doubled and trailing separators vanish.
    EXPECT_EQ(kv_set("a=1&&b=2&", URL_QUERY_SET_NOT_EXIST, "c", "3"), "a=1&b=2&c=3");
    // Keys match whole, so "ab" is untouched, and every duplicate of "a" gets the new value.
    EXPECT_EQ(kv_set("ab=1&a=2&a=3", URL_QUERY_SET_ALWAYS, "a", "x"), "ab=1&a=x&a=x");
    EXPECT_EQ(kv_set("x=1\r\ny=2", URL_QUERY_SET_ALWAYS, "y", "3", "\r\n"), "x=1\r\ny=3");
    EXPECT_STREQ(str_kv_mode_name(URL_QUERY_DEL_EXIST), "del_exist");
    EXPECT_STREQ(str_kv_mode_name(9), "unkown(9)");
}

TEST(StrKvSet, OverflowIsRefused) {
    log_capture cap;
    char buf[8] = "a=1";
    // "a=1&b=222" needs 9 characters plus the terminator, so 10 bytes.
    EXPECT_EQ(str_kv_set(buf, sizeof buf, "&", URL_QUERY_SET_ALWAYS, "b", "222"), -1);
    EXPECT_STREQ(buf, "a=1");
    EXPECT_TRUE(cap.contains("need_size=10 buf_size=8"));
    EXPECT_EQ(str_kv_set(buf, sizeof buf, "&", 7, "b", "2"), -1);
    EXPECT_STREQ(buf, "a=1");
}

TEST(UrlQueryAppend, EscapesAndRefusesOverflow) {
    char buf[32] = "";
    EXPECT_STREQ(url_query_append(buf, sizeof buf, "k", "a b"), "k=a%20b");
    // The separator goes in only when the buffer already has text; the value's own "&" becomes %26
    // so it cannot end the pair.
    EXPECT_STREQ(url_query_append(buf, sizeof buf, "n", "&"), "k=a%20b&n=%26");
    log_capture cap;
    // The 13 characters present plus 22 for "&long=0123456789abcdef" and the terminator make 36
    // bytes, over 32, so the earlier query is returned unchanged.
    EXPECT_STREQ(url_query_append(buf, sizeof buf, "long", "0123456789abcdef"), "k=a%20b&n=%26");
    EXPECT_TRUE(cap.contains("need_size="));
}

}  // namespace
