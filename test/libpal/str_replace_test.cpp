// Replacing substrings and characters: counts and limits, exact-size output buffers
// (ASan sees any write past them), the empty from, allocation failure.
#include "libpal/string/str_replace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

std::string dup_and_free(char* s) {
    std::string r = s != nullptr ? s : "<null>";
    os_free(s);
    return r;
}

TEST(StrReplace, Substrings) {
    struct row {
        const char* text;
        const char* from;
        const char* to;
        unsigned max;
        const char* want;
    };
    const row rows[] = {
        {"aXbXc", "X", "YY", 0, "aYYbYYc"},
        {"aXbXc", "X", "YY", 1, "aYYbXc"},
        {"aXbXc", "X", "YY", 5, "aYYbYYc"},
        {"aaaa", "aa", "b", 0, "bb"},  // no overlap
        {"aaa", "aa", "b", 0, "ba"},
        {"abc", "abc", "", 0, ""},
        {"abc", "x", "y", 0, "abc"},
        {"abc", "", "y", 0, "abc"},  // an empty from never matches
        {"", "a", "b", 0, ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(dup_and_free(str_replace_imp(r.text, r.from, r.to, r.max, nullptr, 0)), r.want)
            << r.text << " " << r.from << "->" << r.to << " max " << r.max;
        // The same into an out of exactly the needed size, and one byte short.
        const size_t need = strlen(r.want) + 1;
        auto out = std::make_unique<char[]>(need);
        EXPECT_EQ(str_replace_imp(r.text, r.from, r.to, r.max, out.get(), need), out.get());
        EXPECT_STREQ(out.get(), r.want);
        if (need > 1) {
            auto small = std::make_unique<char[]>(need - 1);
            memset(small.get(), '#', need - 1);
            EXPECT_EQ(str_replace_imp(r.text, r.from, r.to, r.max, small.get(), need - 1), nullptr);
            EXPECT_EQ(small[0], '#');  // untouched
        }
    }
    EXPECT_EQ(dup_and_free(str_replace_dup("a.b.c", ".", "::")), "a::b::c");
    char out[8];
    EXPECT_STREQ(str_replace_buf("aXbXc", "X", "YY", out, sizeof out), "aYYbYYc");
    EXPECT_EQ(str_replace_buf("aXbXc", "X", "YY", out, 7), nullptr);
}

TEST(StrReplace, AllocationFailure) {
    alloc_fail fail(1);
    EXPECT_EQ(str_replace_dup("aXb", "X", "Y"), nullptr);
}

TEST(StrReplace, Characters) {
    char a[] = "a/b/c/d";
    EXPECT_STREQ(str_replace_chr(a, '/', '\\'), "a\\b\\c\\d");
    char b[] = "a/b/c/d";
    EXPECT_STREQ(str_replace_chr_n(b, 2, '/', '-'), "a-b-c/d");
    char c[] = "a/b/c/d";
    EXPECT_STREQ(str_replace_chr_n(c, 0, '/', '-'), "a-b-c-d");
    char d[] = "a,b,";
    str_replace_chr(d, ',', '\0');  // a separated list becomes a double-NUL list
    EXPECT_EQ(memcmp(d, "a\0b\0", 5), 0);

    char e[] = "ab,";
    EXPECT_STREQ(str_set_last_chr(e, '\0'), "ab");
    char f[] = "";
    EXPECT_STREQ(str_set_last_chr(f, 'x'), "");

    wchar_t w[] = L"a\\b\\c";
    EXPECT_EQ(std::wstring(wstr_replace_chr(w, L'\\', L'/')), L"a/b/c");
}

}  // namespace
