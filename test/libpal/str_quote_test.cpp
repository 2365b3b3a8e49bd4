// Quoting: the five quoting forms and their overflow, POSIX shell quoting checked by a
// real shell for random texts, and stripping enclosing quotes.
#include "libpal/string/str_quote.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "test_support.h"

namespace {

TEST(StrQuote, Forms) {
    using quote_fn = char* (*)(const char*, char*, size_t);
    struct row {
        quote_fn fn;
        const char* text;
        const char* want;
    };
    const row rows[] = {
        {str_quote_sq, "", "''"},
        {str_quote_sq, nullptr, "''"},
        {str_quote_sq, "a b", "'a b'"},
        {str_quote_sq, "'a b'", "'a b'"},  // starts with the quote: counts as quoted
        {str_quote_sq, "ab", "ab"},
        {str_quote_sq, "a\tb", "'a\tb'"},
        {str_quote_sq, "a;b", "'a;b'"},
        {str_quote_sq, "a'b c", "'a'b c'"},  // inner quotes are not escaped
        {str_quote_sq, "a#b", "a#b"},
        {str_quote_dq_sp, "a b", "\"a b\""},
        {str_quote_dq_sp, "\"a b", "\"a b"},
        {str_quote_dq_sp, "", "\"\""},
        {str_quote_sq_var, "$HOME", "'$HOME'"},
        {str_quote_sq_var, "100%", "'100%'"},
        {str_quote_sq_var, "plain", "plain"},
        {str_quote_dq_var, "a$b", "\"a$b\""},
        {str_quote_dq, "x#y", "\"x#y\""},
        {str_quote_dq, "a\tb", "a\tb"},  // tab is not in this set
        {str_quote_dq, "a b", "\"a b\""},
        {str_quote_dq, "", "\"\""},
    };
    for (const auto& r : rows) {
        const size_t need = strlen(r.want) + 1;
        auto out = std::make_unique<char[]>(need);
        EXPECT_EQ(r.fn(r.text, out.get(), need), out.get());
        EXPECT_STREQ(out.get(), r.want) << (r.text ? r.text : "<null>");
    }
}

TEST(StrQuote, OverflowLeavesOutEmpty) {
    auto out = std::make_unique<char[]>(5);
    log_capture cap;
    errno = 0;
    EXPECT_EQ(str_quote_sq("a b c", out.get(), 5), out.get());
    EXPECT_STREQ(out.get(), "");
    EXPECT_EQ(cap.count("need_size=8 buf_size=5 fmt=[%c%s%c]\n"), 1);
    cap.clear();
    EXPECT_STREQ(str_quote_sq("abcde", out.get(), 5), "");
    EXPECT_EQ(cap.count("need_size=6 buf_size=5 head=[abcde]\n"), 1);
    EXPECT_EQ(errno, ERANGE);
}

TEST(StrQuote, ShellExamples) {
    struct row {
        const char* text;
        const char* want;
    };
    const row rows[] = {
        {"it's", "'it'\\''s'"},
        {"one's two", "'one'\\''s two'"},
        {"a''", "'a'\"''\""},
        {"'", "\\'"},
        {"'''x", "\"'''\"'x'"},
        {"plain", "'plain'"},
        {"", "''"},
    };
    for (const auto& r : rows) {
        const size_t need = strlen(r.want) + 1;
        auto out = std::make_unique<char[]>(need);
        EXPECT_EQ(str_quote_shell(r.text, out.get(), need), out.get() + need - 1) << r.text;
        EXPECT_STREQ(out.get(), r.want);
        auto small = std::make_unique<char[]>(need - 1);
        EXPECT_EQ(str_quote_shell(r.text, small.get(), need - 1), nullptr) << r.text;
        EXPECT_STREQ(small.get(), "");
    }
}

// What sh -c '<command>' writes on its standard output.
std::string shell_output(const std::string& command) {
    return command_output(command);
}

std::string shell_quoted(const std::string& text) {
    std::string out(text.size() * 4 + 3, '\0');
    EXPECT_NE(str_quote_shell(text.c_str(), out.data(), out.size()), nullptr);
    return out.c_str();
}

TEST(StrQuote, ShellRoundTripsThroughARealShell) {
    std::mt19937 rng(20240513);
    const std::string nasty = "'\"\\$`!*?[]{}();&|<> \t\n#~=%";
    for (int i = 0; i < 150; i++) {
        std::string text(rng() % 24, 'x');
        for (auto& c : text) {
            // Mostly characters a shell treats specially, some plain and high bytes.
            const unsigned pick = rng() % 4;
            c = pick < 2 ? nasty[rng() % nasty.size()]
                         : static_cast<char>(pick == 2 ? 'a' + rng() % 26 : 1 + rng() % 255);
        }
        const std::string q = shell_quoted(text);
        EXPECT_EQ(shell_output("printf %s " + q), text) << "quoted: " << q;
    }
    // The empty text stays one word.
    EXPECT_EQ(shell_output("printf '[%s]' a " + shell_quoted("") + " b"), "[a][][b]");
}

TEST(StrQuote, StripQuotes) {
    struct row {
        const char* text;
        const char* want;
    };
    const row rows[] = {
        {" \"'x'\" ", "x"},     {"'\" x \"'", "x"}, {"\" ' \" ' x ' \" ' \"", "x"},
        {"\"a\"b", "\"a\"b"},   {"\"", "\""},       {"''", ""},
        {"  plain\t", "plain"}, {"", ""},
    };
    for (const auto& r : rows) {
        std::string s = r.text;
        EXPECT_STREQ(str_strip_quotes(s.data()), r.want) << r.text;
    }
}

}  // namespace
