// Substrings, tokens and fields, key/value splitting, line lookups, word lists, boolean
// words and the UTF-16 wrappers.
#include "libpal/string/str_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

std::string take(char* s) {
    if (s == nullptr)
        return "<null>";
    std::string out = s;
    os_free(s);
    return out;
}

TEST(StrSubstr, Forms) {
    char buf[8];
    EXPECT_STREQ(str_substr_buf("abc", 3, 1, buf, sizeof buf), "");
    EXPECT_STREQ(str_substr_buf("abc", 1, 5, buf, 2), "b");
    EXPECT_STREQ(str_substr_buf("abcdef", 2, 3, buf, sizeof buf), "cde");
    EXPECT_EQ(take(str_substr("abcdef", 4, 10)), "ef");
    EXPECT_EQ(take(str_substr("abc", 3, 1)), "<null>");
    char wide[16];
    EXPECT_STREQ(str_get_sep_max_substr_buf("abc/def/ghi", '/', wide, 10), "abc/def");
    EXPECT_STREQ(str_get_sep_max_substr_buf("abc/def/ghi", '/', wide, 4), "abc");
    EXPECT_STREQ(str_get_sep_max_substr_buf("abcdef", '/', wide, 4), "abc");
}

TEST(StrSubstrDeath, ProgrammingErrors) {
    char buf[8];
    EXPECT_FATAL_ASSERT(str_substr_buf("abc", 0, 0, buf, sizeof buf), "length > 0");
    EXPECT_FATAL_ASSERT(str_substr(nullptr, 0, 1), "srcstr != NULL");
    EXPECT_FATAL_ASSERT(str_get_sep_max_substr_buf("a", '/', buf, 1), "blen>=2");
}

TEST(StrTokens, TokensAndFields) {
    char text[] = "a,,b";
    EXPECT_STREQ(str_tok_n(text, ",", 1), "b");
    EXPECT_EQ(take(str_tok_n_dup("a,,b", ",", 1)), "b");
    EXPECT_EQ(take(str_tok_n_dup("a,,b", ",", 2)), "<null>");
    char buf[8];
    EXPECT_STREQ(str_get_field("a,,b", ",", 2, buf, sizeof buf), "b");
    EXPECT_STREQ(str_get_field("a,,b", ",", 1, buf, sizeof buf), "");
    EXPECT_EQ(str_get_field("a,,b", ",", 3, buf, sizeof buf), nullptr);
    EXPECT_EQ(str_get_field("abcdefghij", ",", 0, buf, sizeof buf), nullptr);
    EXPECT_STREQ(str_get_field(",x", ",", 0, buf, sizeof buf), "");
}

TEST(StrTokens, KeyAndValue) {
    char k[8];
    char v[8];
    EXPECT_EQ(str_get_key_and_val("key=val", "=", k, sizeof k, v, sizeof v), 0);
    EXPECT_STREQ(k, "key");
    EXPECT_STREQ(v, "val");
    EXPECT_EQ(str_get_key_and_val("b64=YQ==", "=", k, sizeof k, v, sizeof v), 0);
    EXPECT_STREQ(v, "YQ==");  // the value keeps its own separators
    EXPECT_EQ(str_get_key_and_val("k=", "=", k, sizeof k, v, sizeof v), 0);
    EXPECT_STREQ(v, "");
    EXPECT_EQ(str_get_key_and_val("novalue", "=", k, sizeof k, v, sizeof v), -1);
    log_capture cap;
    EXPECT_EQ(str_get_key_and_val("longerkey=1", "=", k, sizeof k, v, sizeof v), -1);
    EXPECT_EQ(str_get_key_and_val("k=longervalue", "=", k, sizeof k, v, sizeof v), -1);
}

TEST(StrLines, Lookups) {
    const char* mtd =
        "dev:    size   erasesize  name\n"
        "mtd0: 00040000 00020000 \"u-boot\"\n"
        "mtd3: 00800000 00020000 \"rootfs\"\n";
    EXPECT_EQ(take(str_lines_lookup(mtd, " ", "mtd3:", 0, 3)), "\"rootfs\"");
    EXPECT_EQ(take(str_lines_lookup(mtd, " ", "mtd9:", 0, 3)), "<null>");
    EXPECT_EQ(take(str_lines_lookup("k\nk v\n", " ", "k", 0, 1)), "v");  // short line passed over
    EXPECT_EQ(take(str_lines_find_field(mtd, "rootfs", " ", 1)), "00800000");
    EXPECT_EQ(take(str_lines_find_field(mtd, "none", " ", 1)), "<null>");
    EXPECT_EQ(str_list_find("a, b ,c", ",", "b"), 0);
    EXPECT_EQ(str_list_find("a,,c", ",", ""), -1);
    EXPECT_EQ(str_list_find("a,b", ",", "x"), -1);
}

TEST(StrToBool, Words) {
    EXPECT_EQ(str_to_bool("YES"), 1);
    EXPECT_EQ(str_to_bool("Off"), 0);
    EXPECT_EQ(str_to_bool("available"), 1);
    EXPECT_EQ(str_to_bool("unavailable"), 0);
    EXPECT_EQ(str_to_bool(" yes"), -1);
    EXPECT_EQ(str_to_bool(""), -1);
    EXPECT_EQ(str_to_bool("truetruetruetrue"), -1);
    EXPECT_EQ(str_to_bool(nullptr), -1);
}

TEST(StrUtf16, Wrappers) {
    const uint16_t units[] = {0x41, 0x20AC, 0};
    char buf[8];
    EXPECT_STREQ(str_utf16_to_utf8_buf(units, buf, sizeof buf), "A\xe2\x82\xac");
    EXPECT_STREQ(str_utf16_to_utf8_buf(units, buf, 3), "");
    const uint16_t lone[] = {0xD800, 0};
    EXPECT_STREQ(str_utf16_to_utf8_buf(lone, buf, sizeof buf), "");
    uint16_t out[4];
    str_utf8_to_utf16_buf("A\xe2\x82\xac", out, sizeof out);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 0x20AC);
    EXPECT_EQ(out[2], 0);
    str_utf8_to_utf16_buf("\xff", out, sizeof out);
    EXPECT_EQ(out[0], 0);
}

}  // namespace
