// In-place text tools: trimming and deleting (one table of input and expected text),
// the guarded append of one character on exact-size heap buffers, prefix insertion,
// new texts under allocation failure, the byte-order-mark skip and the debug compare.
#include "libpal/string/str_tool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "liblog/log2.h"
#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// A heap buffer of exactly n bytes holding text (the rest marked with '#').
std::unique_ptr<char[]> exact(size_t n, const std::string& text) {
    auto b = std::make_unique<char[]>(n);
    memset(b.get(), '#', n);
    memcpy(b.get(), text.c_str(), std::min(n, text.size() + 1));
    return b;
}

// Runs an in-place tool on an exact-size copy of input and gives the text left.
std::string run(const std::function<void(char*)>& tool, const std::string& input) {
    auto b = exact(input.size() + 1, input);
    tool(b.get());
    return b.get();
}

TEST(StrTool, InPlaceEdits) {
    struct row {
        const char* what;
        std::function<void(char*)> tool;
        std::string input;
        std::string want;
    };
    const row rows[] = {
        {"trim", [](char* t) { str_trim(t); }, "  a b \n", "a b"},
        {"trim blanks only", [](char* t) { str_trim(t); }, " \t\r\n\v\f ", ""},
        {"trim empty", [](char* t) { str_trim(t); }, "", ""},
        {"trim stops at non-ASCII", [](char* t) { str_trim(t); }, " a \xC3", "a \xC3"},
        {"trim keeps leading non-ASCII", [](char* t) { str_trim(t); }, "\xA0 x ", "\xA0 x"},
        {"trim quotes", [](char* t) { str_trim_quotes(t); }, "\"'a'b\"\"", "a'b"},
        {"trim chr", [](char* t) { str_trim_chr(t, '/'); }, "//a/b//", "a/b"},
        {"trim chr none", [](char* t) { str_trim_chr(t, '/'); }, "a", "a"},
        {"rtrim set", [](char* t) { str_rtrim_set(t, "x;"); }, "ax;x;", "a"},
        {"rtrim blank keeps CR LF", [](char* t) { str_rtrim_blank(t); }, "a\r\n \t", "a\r\n"},
        {"rtrim blank", [](char* t) { str_rtrim_blank(t); }, "a \t\v\f", "a"},
        {"rtrim chr", [](char* t) { str_rtrim_chr(t, '0'); }, "100200", "1002"},
        {"del chr", [](char* t) { str_del_chr(t, '-'); }, "-a--b-", "ab"},
        {"del chrs", [](char* t) { str_del_chrs(t, " \t"); }, " a\tb c ", "abc"},
        {"del chr set", [](char* t) { str_del_chr_set(t, " \t"); }, " a\tb c ", "abc"},
        {"rdelchar", [](char* t) { str_rdelchar(t, 'a'); }, "banana", "banan"},
        {"rdelchar none", [](char* t) { str_rdelchar(t, 'x'); }, "banana", "banana"},
        {"squeeze", [](char* t) { str_squeeze_chr(t, '/'); }, "//a///b/c//", "/a/b/c/"},
        {"del head tail", [](char* t) { str_del_head_tail(t); }, "[abc]", "abc"},
        {"del head tail two", [](char* t) { str_del_head_tail(t); }, "ab", ""},
        {"del head tail one", [](char* t) { str_del_head_tail(t); }, "a", ""},
        {"strip pair", [](char* t) { str_strip_pair(t, '[', ']'); }, "[x]", "x"},
        {"strip pair only pair", [](char* t) { str_strip_pair(t, '"', '"'); }, "\"\"", ""},
        {"strip pair lone quote", [](char* t) { str_strip_pair(t, '"', '"'); }, "\"", "\""},
        {"strip pair unmatched", [](char* t) { str_strip_pair(t, '[', ']'); }, "[x)", "[x)"},
        {"del suffix", [](char* t) { str_del_suffix(t, ".e01"); }, "img.e01", "img"},
        {"del suffix absent", [](char* t) { str_del_suffix(t, ".e01"); }, "img.E01", "img.E01"},
        {"del suffix longer", [](char* t) { str_del_suffix(t, "xabc"); }, "abc", "abc"},
        {"del range", [](char* t) { str_del_range(t, 1, 2); }, "abcde", "ade"},
        {"del range past end", [](char* t) { str_del_range(t, 3, 99); }, "abcde", "abc"},
        {"del range pos at end", [](char* t) { str_del_range(t, 5, 1); }, "abcde", "abcde"},
        {"del str", [](char* t) { EXPECT_EQ(str_del_str(t, "ca"), 1); }, "abcabc", "abbc"},
        {"del str absent", [](char* t) { EXPECT_EQ(str_del_str(t, "x"), 0); }, "abc", "abc"},
        {"del str empty", [](char* t) { EXPECT_EQ(str_del_str(t, ""), 1); }, "abc", "abc"},
        {"tolower", [](char* t) { str_tolower(t); }, "AbZ@[\xC3", "abz@[\xC3"},
        {"toupper", [](char* t) { str_toupper(t); }, "aBz`{\xE3", "ABZ`{\xE3"},
        {"reverse", [](char* t) { str_reverse(t); }, "abc", "cba"},
        {"reverse empty", [](char* t) { str_reverse(t); }, "", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(run(r.tool, r.input), r.want) << r.what;
}

TEST(StrTool, CopyDelRange) {
    char dst[8];
    EXPECT_STREQ(str_copy_del_range(dst, "abcdef", 2, 2), "abef");
    EXPECT_STREQ(str_copy_del_range(dst, "abc", 3, 2), "abc");
    char same[] = "abcdef";
    EXPECT_STREQ(str_copy_del_range(same, same, 0, 1), "bcdef");
}

TEST(StrTool, WipeClearsEveryCharacter) {
    auto b = exact(8, "secret");
    str_wipe(b.get());
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(b[i], '\0') << i;
    EXPECT_EQ(b[7], '#');  // nothing past the text
    str_wipe(nullptr);
}

TEST(StrTool, AddChrNotExistTail) {
    struct row {
        size_t size;
        std::string text;
        int result;
        std::string want;
    };
    const row rows[] = {
        {3, "ab", 0, "a\n"},  // full buffer: the last character gives way
        {4, "ab", 0, "ab\n"}, {4, "ab\n", 0, "ab\n"}, {2, "", 0, "\n"},
        {2, "a", 0, "\n"},    {1, "", -1, ""},  // no room for a character and its terminator
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text + " in " + std::to_string(r.size));
        auto b = exact(r.size, r.text);
        log_capture cap;
        EXPECT_EQ(str_add_chr_not_exist_tail(b.get(), r.size, '\n'), r.result);
        EXPECT_EQ(std::string(b.get()), r.want);
        EXPECT_EQ(cap.count("expr[len+1 <= slen || slen >= 2]: assert failed\n"), r.result ? 1 : 0);
    }
    // A text that does not end within size is refused, never written past.
    auto b = std::make_unique<char[]>(4);
    memcpy(b.get(), "abcd", 4);
    log_capture cap;
    EXPECT_EQ(str_add_chr_not_exist_tail(b.get(), 4, '\n'), -1);
    EXPECT_EQ(memcmp(b.get(), "abcd", 4), 0);
    EXPECT_EQ(cap.count("assert failed"), 1);
}

TEST(StrTool, InsertHead) {
    auto b = exact(8, "def");
    EXPECT_EQ(str_insert_head(b.get(), 8, "abc"), 0);
    EXPECT_STREQ(b.get(), "abcdef");
    {
        log_capture cap;  // the old text no longer fits behind the prefix
        EXPECT_EQ(str_insert_head(b.get(), 8, "xy"), -1);
        EXPECT_STREQ(b.get(), "");
        EXPECT_EQ(cap.count("need_size=9 buf_size=8"), 1);
    }
    {
        auto c = exact(4, "ab");
        log_capture cap;  // the prefix alone is too long: the old text is not kept alone
        EXPECT_EQ(str_insert_head(c.get(), 4, "wxyz"), -1);
        EXPECT_STREQ(c.get(), "");
    }
    auto d = exact(8, "x");
    alloc_fail fail(1);
    EXPECT_EQ(str_insert_head(d.get(), 8, "a"), -1);
    EXPECT_STREQ(d.get(), "x");
}

TEST(StrTool, NewTexts) {
    char* s = str_concat_dup("ab", "cd");
    EXPECT_STREQ(s, "abcd");
    os_free(s);
    s = str_concat_dup("ab", nullptr);
    EXPECT_STREQ(s, "ab");
    os_free(s);
    EXPECT_EQ(str_concat_dup(nullptr, "cd"), nullptr);
    s = str_add_chr_dup("ab", '/');
    EXPECT_STREQ(s, "ab/");
    os_free(s);
    EXPECT_EQ(str_add_chr_dup("ab", 0), nullptr);
    EXPECT_EQ(str_add_chr_dup(nullptr, 'x'), nullptr);
    log_capture quiet;
    alloc_fail fail(1, true);
    EXPECT_EQ(str_concat_dup("ab", "cd"), nullptr);
    EXPECT_EQ(str_concat_dup("ab", nullptr), nullptr);
    EXPECT_EQ(str_add_chr_dup("ab", 'x'), nullptr);
}

TEST(StrTool, SkipUtf8Bom) {
    const char bom[] = "\xEF\xBB\xBFx";
    EXPECT_EQ(str_skip_utf8_bom(bom), bom + 3);
    const char part[] = "\xEF\xBB";
    EXPECT_EQ(str_skip_utf8_bom(part), part);
    const char plain[] = "x";
    EXPECT_EQ(str_skip_utf8_bom(plain), plain);
}

TEST(StrTool, CmpShowDbgLogsEachDifference) {
    log_capture cap;
    EXPECT_EQ(str_cmp_show_dbg("abcd", "abXdY"), 0);
    EXPECT_EQ(cap.text(), "off=2 c=X\n");
    cap.clear();
    EXPECT_EQ(str_cmp_show_dbg("abc", "aB"), 0);  // a shorter b is not read past its end
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "off=1 b=B\n");
    EXPECT_EQ(lines[0].flags, LOG2_ERR);
    EXPECT_EQ(lines[1].text.substr(0, 6), "off=2 ");
}

TEST(StrTool, Predicates) {
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(chr_is_space(c), c == ' ' || (c >= 9 && c <= 13)) << c;
        EXPECT_EQ(chr_is_quote(c), c == '"' || c == '\'') << c;
    }
}

TEST(StrToolDeath, NullRdelcharIsFatal) {
    EXPECT_FATAL_ASSERT(str_rdelchar(nullptr, 'x'), "expr\\[str!=NULL\\]: assert failed");
}

}  // namespace
