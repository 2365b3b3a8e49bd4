// Bounded copy, append and formatting: results, destination contents, errno and the
// overflow log lines; exact-size heap buffers so that ASan sees any write past size.
#include "libpal/string/str_safe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "libpal/memory/mem_str.h"
#include "test_support.h"

namespace {

// A heap buffer of exactly n bytes, pre-filled with a marker.
std::unique_ptr<char[]> exact(size_t n, const char* init = "") {
    auto b = std::make_unique<char[]>(n);
    memset(b.get(), '#', n);
    strncpy(b.get(), init, n);
    b[n - 1] = b[n - 1] == '#' ? '\0' : b[n - 1];
    return b;
}

TEST(StrSafe, CopyAndConcatenate) {
    enum op { COPY, COPY_TRUNC, CAT, CAT_TRUNC };
    struct row {
        op kind;
        size_t size;
        const char* init;
        const char* src;
        int result;
        const char* want;
        const char* logged;  // nullptr: nothing logged
    };
    const row rows[] = {
        {COPY, 4, "", "abc", 0, "abc", nullptr},
        {COPY, 4, "", "abcd", ERANGE, "", "need_size=5 buf_size=4 head=[abcd]\n"},
        {COPY, 1, "", "", 0, "", nullptr},
        {COPY_TRUNC, 4, "", "abcd", 0, "abc", nullptr},
        {CAT, 5, "ab", "cd", 0, "abcd", nullptr},
        {CAT, 5, "abc", "cd", ERANGE, "", "need_size=6 buf_size=5 head=[cd]\n"},
        {CAT_TRUNC, 5, "abc", "cd", 0, "abcc", nullptr},
        {CAT_TRUNC, 4, "abc", "cd", 0, "abc", nullptr},
        // The head goes through the redaction helper: no password, no secret value.
        {COPY, 8, "", "vzp://u:S3cr3t@host/disk", ERANGE, "",
         "need_size=25 buf_size=8 head=[vzp://u:_@host/disk]\n"},
        {COPY, 8, "", "http://u:S3cr3t-and-more-than-the-head-holds@h/", ERANGE, "",
         "need_size=48 buf_size=8 head=[http://u:_@h/]\n"},
        {CAT, 8, "ab", "x?n=1&key=S3cr3t", ERANGE, "",
         "need_size=19 buf_size=8 head=[x?n=1&key=_]\n"},
    };
    for (const auto& r : rows) {
        log_capture cap;
        auto b = exact(r.size, r.init);
        errno = 0;
        int got = -99;
        switch (r.kind) {
            case COPY:
                got = str_safecopy(b.get(), r.size, r.src);
                break;
            case COPY_TRUNC:
                got = str_safecopy_trunc(b.get(), r.size, r.src);
                break;
            case CAT:
                got = str_safecat(b.get(), r.size, r.src);
                break;
            case CAT_TRUNC:
                got = str_safecat_trunc(b.get(), r.size, r.src);
                break;
        }
        SCOPED_TRACE(std::string(r.init) + "+" + r.src + " size " + std::to_string(r.size));
        EXPECT_EQ(got, r.result);
        EXPECT_STREQ(b.get(), r.want);
        if (r.logged != nullptr) {
            EXPECT_EQ(errno, ERANGE);
            const auto lines = cap.lines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].text, r.logged);
            EXPECT_EQ(lines[0].flags, LOG2_ERR);
            EXPECT_EQ(lines[1].text, "[release no stack info]\n");
        } else {
            EXPECT_TRUE(cap.lines().empty());
        }
    }
}

TEST(StrSafe, CopyLenAndSamePointerAndCharAppend) {
    char b[4];
    EXPECT_EQ(str_safecopy_len(b, "abcd", sizeof b), 3u);
    EXPECT_STREQ(b, "abc");
    EXPECT_EQ(str_safecopy(b, sizeof b, b), 0);
    EXPECT_STREQ(b, "abc");
    EXPECT_EQ(str_safecopy(nullptr, 0, nullptr), 0);  // same pointer wins over the checks

    char c[4] = "ab";
    EXPECT_EQ(str_safecat_char(c, sizeof c, 'x'), 0);
    EXPECT_STREQ(c, "abx");
    log_capture cap;
    EXPECT_EQ(str_safecat_char(c, sizeof c, 'y'), ERANGE);
    EXPECT_STREQ(c, "");
}

TEST(StrSafe, HeadRemovesLineBreaks) {
    char h[8];
    EXPECT_STREQ(str_get_head("a\r\nbcdefghij", h, sizeof h), "abcde");
    EXPECT_STREQ(str_get_head("", h, sizeof h), "");
    char one[1];
    EXPECT_STREQ(str_get_head("xyz", one, 1), "");
}

TEST(StrSafe, Formatting) {
    {
        log_capture cap;
        auto b = exact(4);
        EXPECT_EQ(str_sprintf_s(b.get(), 4, "%s", "abcdef"), 6);
        EXPECT_STREQ(b.get(), "");
        EXPECT_EQ(cap.count("need_size=7 buf_size=4 fmt=[%s]\n"), 1);
    }
    {
        auto b = exact(4);
        EXPECT_EQ(str_sprintf_s2(b.get(), 4, "%s", "abcdef"), 3);
        EXPECT_STREQ(b.get(), "abc");
        EXPECT_EQ(str_sprintf_s(b.get(), 4, "%s", "xyz"), 3);  // exactly size - 1 fits
        EXPECT_STREQ(b.get(), "xyz");
    }
    {
        auto b = exact(10, "abc");
        EXPECT_EQ(strcat_printf(b.get(), 10, "%d", 42), 5);
        EXPECT_STREQ(b.get(), "abc42");
        auto c = exact(5, "abc");
        EXPECT_EQ(strcat_printf2(c.get(), 5, "%d", 4242), 4);
        EXPECT_STREQ(c.get(), "abc4");
        char full[4] = {'a', 'b', 'c', 'd'};  // no terminator within size
        EXPECT_EQ(strcat_printf2(full, sizeof full, "%d", 1), -1);
    }
}

void cat_unterminated() {
    char nt[2] = {'a', 'b'};
    str_safecat(nt, sizeof nt, "c");
}

void strict_append_overflow() {
    char s[6] = "abc";
    strcat_printf(s, sizeof s, "%s", "toolong");
}

TEST(StrSafeDeath, ProgrammingErrorsAreFatal) {
    char b[4];
    EXPECT_FATAL_ASSERT(str_safecopy(b, 0, "x"),
                        "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_FATAL_ASSERT(str_safecopy(b, sizeof b, nullptr),
                        "expr\\[_Expr_val\\]: \\(src\\) != NULL");
    EXPECT_FATAL_ASSERT(str_sprintf_s(nullptr, 4, "x"), "\\(dest\\) != NULL");
    EXPECT_FATAL_ASSERT(cat_unterminated(), "String is not null terminated");
    EXPECT_FATAL_ASSERT(strict_append_overflow(), "expr\\[ret<clen\\]: assert failed");
}

TEST(MemStr, PackingForms) {
    unsigned char b[8];
    memset(b, 0x7f, sizeof b);
    EXPECT_EQ(mem_cat_strs(b, 4, "ab", "cd", nullptr), 4);
    EXPECT_EQ(memcmp(b, "ab\0\0", 4), 0);
    memset(b, 0x7f, sizeof b);
    EXPECT_EQ(mem_cat_strs(b, 8, "ab", "cd", nullptr), 6);
    EXPECT_EQ(memcmp(b, "ab\0cd\0", 6), 0);
    EXPECT_EQ(b[6], 0x7f);

    {
        log_capture cap;
        EXPECT_EQ(mem_add_strs(b, 5, "ab", "cd", nullptr), -1);
        EXPECT_EQ(cap.count("expr[slen <= blen]: assert failed"), 1);
    }
    EXPECT_EQ(mem_add_strs(b, 6, "ab", "cd", nullptr), 6);

    const mem_buf bufs[] = {{"xyz", 3}, {"12", 2}};
    EXPECT_EQ(mem_add_bufs(b, 5, bufs, 2), 5);
    EXPECT_EQ(memcmp(b, "xyz12", 5), 0);
    memset(b, 0x7f, sizeof b);
    EXPECT_EQ(mem_cat_bufs(b, 4, bufs, 2), 4);
    EXPECT_EQ(memcmp(b, "xyz\0", 4), 0);
}

}  // namespace
