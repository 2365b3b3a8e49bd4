// Backslash escapes: the JSON, tab-field, double-NUL list and CSV escapers with their
// overflow, and the backslash decoder with its edge cases (lone backslash, long hex
// runs, unknown escapes, too small buffers, NUL bytes).
#include "libpal/string/str_escape2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

TEST(StrEscapeJson, MapsQuotesBackslashesAndControls) {
    char out[64];
    EXPECT_STREQ(str_escape_json("\"\\\t\x01/\x1f\xe9", out, sizeof out),
                 "\\\"\\\\\\t\\u0001/\\u001F\xe9");
    EXPECT_STREQ(str_escape_json("\b\f\n\r", out, sizeof out), "\\b\\f\\n\\r");
    EXPECT_EQ(str_escape_json_imp("a\n", 2, nullptr, 0), 4u);
    // Exactly len bytes, a NUL among them.
    EXPECT_EQ(str_escape_json_imp("a\0b", 3, out, sizeof out), 9u);
    EXPECT_STREQ(out, "a\\u0000b");
    strcpy(out, "junk");
    EXPECT_STREQ(str_escape_json(nullptr, out, sizeof out), "");
    EXPECT_STREQ(str_escape_json("", out, sizeof out), "");
}

TEST(StrEscapeJson, OverflowEmptiesOutWithOneLine) {
    char out[4];
    log_capture cap;
    EXPECT_STREQ(str_escape_json("abcd", out, sizeof out), "");
    EXPECT_EQ(cap.count("need_size="), 1);
    // Exactly fitting is no overflow.
    EXPECT_STREQ(str_escape_json("abc", out, sizeof out), "abc");
    // An escape piece never goes in half.
    char two[3];
    EXPECT_STREQ(str_escape_json("a\"", two, sizeof two), "");
}

TEST(StrEscapeJson, DupAllocatesTheCount) {
    char* s = str_escape_json_dup("x\"y");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "x\\\"y");
    os_free(s);
    s = str_escape_json_dup(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    os_free(s);
}

TEST(StrEscapeTab, Forms) {
    char out[64];
    EXPECT_STREQ(str_escape_tab_buf("a\x01"
                                    "b",
                                    out, sizeof out),
                 "a\\\x01"
                 "b");
    EXPECT_STREQ(str_escape_tab_buf("\t\n\\x\r\b\f", out, sizeof out), "\\t\\n\\\\x\\r\\b\\f");
    EXPECT_EQ(str_escape_tab_imp("a\x01"
                                 "b",
                                 3, nullptr, 0),
              5u);
    char* dup = str_escape_dup(
        "a\x01"
        "b");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(strlen(dup) + 1, 5u);
    os_free(dup);
    EXPECT_EQ(str_escape_tab_imp("\0", 1, out, sizeof out), 3u);
    EXPECT_STREQ(out, "\\0");
}

TEST(StrEscapeTab, DoubleNulLists) {
    char out[64];
    EXPECT_STREQ(str_escape_tab_zz_buf("x\0y\0", 0, out, sizeof out), "x\\0y\\0\\0");
    EXPECT_STREQ(str_escape_tab_zz_buf("\0", 0, out, sizeof out), "\\0\\0");
    log_capture cap;
    const char no_end[4] = {'a', 'b', 'c', 'd'};  // no NUL at all within max
    EXPECT_STREQ(str_escape_tab_zz_buf(no_end, sizeof no_end, out, sizeof out), "\\0\\0");
    EXPECT_TRUE(cap.contains("[abcd] error: not zz end"));
}

TEST(StrEscapeTab, RoundTripsThroughTheDecoder) {
    // Every byte but the raw control bytes the escaper keeps behind a backslash, which
    // the decoder reports as unknown escapes.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; i++) {
        std::string text;
        const int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; k++) {
            const char pool[] = "ab\\\t\n\r\b\f\"'?x0\xff";
            text.push_back(pool[rng() % (sizeof pool - 1)]);
        }
        char esc[512];
        str_escape_tab_buf(text.c_str(), esc, sizeof esc);
        char back[512];
        size_t nback = 0;
        str_unescape_cstr_buf(esc, back, sizeof back, &nback);
        EXPECT_EQ(std::string(back, nback - 1), text);
    }
}

TEST(StrEscapeCsv, QuotesWhenACommaIsThere) {
    char out[64];
    EXPECT_STREQ(str_escape_csv("a,b", out, sizeof out), "\"a,b\"");
    EXPECT_STREQ(str_escape_csv("\",", out, sizeof out), "\"\\\",\"");
    EXPECT_STREQ(str_escape_csv("abc", out, sizeof out), "abc");
    EXPECT_STREQ(str_escape_csv(nullptr, out, sizeof out), "");
    char* dup = str_escape_csv_dup("x,y");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "\"x,y\"");
    os_free(dup);
}

TEST(StrEscapeCsv, NeedsTwoSpareBytes) {
    log_capture cap;
    char out[6];  // "a,b" needs 4 for its JSON form, so 6 is the minimum
    EXPECT_STREQ(str_escape_csv("a,b", out, 6), "\"a,b\"");
    EXPECT_STREQ(str_escape_csv("a,b", out, 5), "");
    EXPECT_TRUE(cap.contains("expr[dsize >= (nsize + 2)]: assert failed"));
}

TEST(StrEscapeDeath, NullDestinationsAreProgrammingErrors) {
    EXPECT_FATAL_ASSERT(str_escape_json("a", nullptr, 4), "dst!=NULL");
    EXPECT_FATAL_ASSERT(str_escape_tab_buf("a", nullptr, 4), "dst!=NULL");
    EXPECT_FATAL_ASSERT(str_escape_csv("a", nullptr, 4), "dst!=NULL");
}

TEST(StrUnescape, Sequences) {
    struct row {
        const char* text;
        std::string want;
    };
    const row rows[] = {
        {"\\x41\\102\\n", "AB\n"},
        {"\\a\\b\\e\\f\\n\\r\\t\\v", "\a\b\x1b\f\n\r\t\v"},
        {"\\\"\\'\\\\\\?", "\"'\\?"},
        {"\\0", std::string(1, '\0')},
        {"\\1012", "A2"},               // three octal digits at most
        {"\\x", std::string(1, '\0')},  // no digits give 0
        {"\\u00e9\\U41",
         "\xe9"
         "A"},
        {"\\x123456789ABCDEF41", "A"},  // a long run keeps its low bits
        {"\\XFF", "XFF"},               // upper-case X is no escape (logged)
        {"abc\\", "abc\\"},             // a lone backslash at the end stands for itself
        {"\\", "\\"},
    };
    log_capture cap;
    for (const auto& r : rows) {
        char buf[64];
        size_t n = 0;
        str_unescape_cstr_buf(r.text, buf, sizeof buf, &n);
        EXPECT_EQ(std::string(buf, n - 1), r.want) << r.text;
    }
}

TEST(StrUnescape, UnknownEscapesAreLogged) {
    log_capture cap;
    char buf[16];
    EXPECT_STREQ(str_unescape_cstr_buf("\\q", buf, sizeof buf, nullptr), "q");
    EXPECT_TRUE(cap.contains("unknown escape sequence: '\\q'"));
    str_unescape_cstr_buf("\\\x01", buf, sizeof buf, nullptr);
    EXPECT_TRUE(cap.contains("unknown escape sequence: '\\x1'"));
}

TEST(StrUnescape, CursorStopsAtTheEnd) {
    const char text[] = "a\\";
    str_unescape_cursor cur{text};
    EXPECT_EQ(str_unescape_get_chr(&cur), 'a');
    EXPECT_EQ(str_unescape_get_chr(&cur), '\\');
    EXPECT_EQ(cur.pos, text + 2);
    EXPECT_EQ(str_unescape_get_chr(&cur), -1);
    EXPECT_EQ(str_unescape_get_chr(&cur), -1);
    EXPECT_EQ(cur.pos, text + 2);
    // A hex run that would overflow a signed accumulator never comes back negative.
    str_unescape_cursor big{"\\xFFFFFFFF"};
    const int v = str_unescape_get_chr(&big);
    EXPECT_GE(v, 0);
    EXPECT_EQ(v & 0xFF, 0xFF);
}

TEST(StrUnescape, TooSmallBuffer) {
    log_capture cap;
    char buf[2] = {'x', 'x'};
    size_t n = 99;
    EXPECT_STREQ(str_unescape_cstr_buf("abc", buf, sizeof buf, &n), "");
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(cap.contains("blen=2 error: too small"));
    // Exactly fitting is fine.
    char three[3];
    EXPECT_STREQ(str_unescape_cstr_buf("\\x41z", three, sizeof three, &n), "Az");
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(str_unescape_cstr_buf(nullptr, three, sizeof three, &n), "");
    EXPECT_EQ(n, 1u);
}

TEST(StrUnescape, DupInplaceAndDequote) {
    size_t n = 0;
    char* s = str_unescape_dup("a\\0b", &n);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(s, 3), std::string("a\0b", 3));
    os_free(s);
    EXPECT_EQ(str_unescape_dup("", &n), nullptr);
    EXPECT_EQ(n, 1u);

    char text[] = "\\x41\\tz\\";
    EXPECT_EQ(str_unescape_cstr_inplace(text, &n), text);
    EXPECT_STREQ(text, "A\tz\\");
    EXPECT_EQ(n, 5u);
    // Larger than any stack area the decoder might have used.
    std::string big(20000, 'x');
    big += "\\n";
    EXPECT_STREQ(str_unescape_cstr_inplace(big.data(), &n) + 20000, "\n");
    EXPECT_EQ(n, 20002u);

    s = str_unescape_dequote_dup("\\\"a b\\\"");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a b");
    os_free(s);
    EXPECT_EQ(str_unescape_dequote_dup(""), nullptr);
}

}  // namespace
