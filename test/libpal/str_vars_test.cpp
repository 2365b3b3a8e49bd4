// Variable expansion: the $ and % forms against a fixed environment, the log lines of
// missing names and unclosed braces, the buffer forms and texts longer than a page.
#include "libpal/string/str_vars.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// Every test runs against the same three facts: HOME is "/h", B is "b" and X is not set. The
// expected texts in the tables are computed from these, so changing a value here changes many
// rows.
class Vars : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", "/h", 1);
        setenv("B", "b", 1);
        unsetenv("X");
    }
    void TearDown() override {
        if (home_ != nullptr)
            setenv("HOME", home_->c_str(), 1);
    }
    // Takes ownership of an expansion result and releases it with os_free, so callers must not use
    // the pointer afterwards. Null becomes "<null>", which makes a failed expansion show up as a
    // text mismatch instead of a crash in std::string.
    static std::string take(char* s) {
        std::string r = s != nullptr ? s : "<null>";
        os_free(s);
        return r;
    }

private:
    // Initialised while the fixture is constructed, before SetUp overwrites HOME. The value is
    // copied because setenv may invalidate what getenv returned. An unset HOME is saved as "/".
    const std::string* home_ = [] {
        static std::string saved;
        const char* h = getenv("HOME");
        saved = h != nullptr ? h : "/";
        return &saved;
    }();
};

struct vrow {
    const char* text;
    const char* want;
    const char* log;  // a message the expansion must log, or nullptr for none
};

// A bare name swallows spaces, so "$HOME x" looks up "HOME x", fails, and comes back in brace
// form. In "a$$B" the first $ has an empty name and vanishes, leaving "a" plus "b". Braces do not
// nest: "${A$B}" is one name, "A$B".
TEST_F(Vars, DollarForms) {
    const vrow rows[] = {
        {"$HOME/x", "/h/x", nullptr},
        {"${HOME}x", "/hx", nullptr},
        {"$HOME:$B", "/h:b", nullptr},
        {"a$$B", "ab", nullptr},
        {"a$-b", "a-b", nullptr},
        {"cost$", "cost", nullptr},
        {"$HOME x", "${HOME x}", "[$HOME x] var=[HOME x] get_failed"},
        {"${X}", "${X}", "[${X}] var=[X] get_failed"},
        {"${HOME", "${HOME", "[${HOME] syntax error"},
        {"${}", "", nullptr},
        {"", "", nullptr},
        {"plain", "plain", nullptr},
        {"$B\\$B=$B", "b\\b=b", nullptr},
        {"${A$B}", "${A$B}", "var=[A$B] get_failed"},
        {"a$B$", "ab", nullptr},
    };
    for (const auto& r : rows) {
        log_capture cap;
        EXPECT_EQ(take(str_expand_env(r.text)), r.want) << r.text;
        if (r.log != nullptr)
            EXPECT_TRUE(cap.contains(r.log)) << r.text << ": " << cap.text();
        else
            EXPECT_EQ(cap.text(), "") << r.text;
    }
}

TEST_F(Vars, MaskTurnsEveryVariableIntoAWildcard) {
    EXPECT_EQ(take(str_expand_vars_mask("log_${DATE}.txt")), "log_?*.txt");
    // A bare name runs on through "." (it ends only at \ - / : = $ or the end).
    EXPECT_EQ(take(str_expand_vars_mask("log_$DATE.txt")), "log_?*");
    // B is set to "b" by the fixture, yet it still becomes ?*, so the mask does not depend on a
    // variable's value.
    EXPECT_EQ(take(str_expand_vars_mask("${A}_${B}-x")), "?*_?*-x");
}

TEST_F(Vars, PercentForms) {
    // Unlike the $ form, an unknown name stays in the text without a log line. A lone % is
    // literal, while "%%" encloses an empty name and disappears.
    const vrow rows[] = {
        {"%HOME%/x", "/h/x", nullptr},   {"%X%", "%X%", nullptr},   {"100%%", "100", nullptr},
        {"50% off", "50% off", nullptr}, {"%B%%B%", "bb", nullptr}, {"", "", nullptr},
    };
    for (const auto& r : rows) {
        log_capture cap;
        EXPECT_EQ(take(str_expand_env_pct(r.text)), r.want) << r.text;
        EXPECT_EQ(cap.text(), "") << r.text;
    }
}

TEST_F(Vars, BufferFormsCopyStrictly) {
    char buf[8];
    EXPECT_STREQ(str_expand_env_buf("$HOME/x", buf, sizeof buf), "/h/x");
    EXPECT_STREQ(str_expand_env_pct_buf("%B%", buf, sizeof buf), "b");
    EXPECT_STREQ(str_expand_vars_mask_buf("a$Q", buf, sizeof buf), "a?*");
    log_capture cap;
    // "/h/longer" needs 10 bytes with its terminator and buf has 8. The result is emptied and
    // logged, not cut short.
    EXPECT_STREQ(str_expand_env_buf("$HOME/longer", buf, sizeof buf), "");
    EXPECT_NE(cap.text(), "");
}

TEST_F(Vars, LongLiteralsAndNamesDoNotOverflow) {
    const std::string lit(10000, 'a');
    EXPECT_EQ(take(str_expand_env((lit + "${B}" + lit).c_str())), lit + "b" + lit);
    const std::string name(6000, 'N');
    log_capture cap;
    EXPECT_EQ(take(str_expand_env(("${" + name + "}").c_str())), "${" + name + "}");
    EXPECT_EQ(take(str_expand_env_pct(("%" + name + "%").c_str())), "%" + name + "%");
}

TEST_F(Vars, CallerLookupGetsTheUserPointer) {
    int calls = 0;
    auto lookup = [](const char* name, void* user) -> char* {
        ++*static_cast<int*>(user);
        return os_strdup(std::string(name) == "k" ? "v" : "w");
    };
    EXPECT_EQ(take(str_expand_vars_imp("$k/${z}", lookup, &calls)), "v/w");
    EXPECT_EQ(take(str_expand_pct_imp("%k%", lookup, &calls)), "v");
    // Two lookups for k and z in the first text, one for k in the second.
    EXPECT_EQ(calls, 3);
}

TEST_F(Vars, OutOfMemoryGivesNull) {
    alloc_fail f(1, true);
    EXPECT_EQ(str_expand_env("$HOME"), nullptr);
}

}  // namespace
