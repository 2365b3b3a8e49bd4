// The rule language: texts to statements, error texts with their line and column, the
// end-of-text states, the length limits, the canonical form and its fixed point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "libpal/qexpr/qexpr.h"
#include "test_support.h"

namespace {

// Collects what the callback was given during one parse and holds the value the callback hands
// back.
struct seen {
    std::vector<std::string> lines;  // "enabled|name|op|operand|expand|kind"
    int ret = 0;
};

// Adds the line before returning, so a statement that the callback then refuses is still counted
// in lines.
int record(void* user, int enabled, const char* name, int op, const char* operand, int expand,
           int kind) {
    auto* s = static_cast<seen*>(user);
    s->lines.push_back(std::to_string(enabled) + "|" + name + "|" + std::to_string(op) + "|" +
                       operand + "|" + std::to_string(expand) + "|" + std::to_string(kind));
    return s->ret;
}

struct parse_result {
    int rc;
    std::string err;
    std::vector<std::string> lines;
};

// The buffer starts as "x", so a test that compares the error text fails if the parser returns an
// error without writing one.
parse_result parse(const std::string& text, int cb_ret = 0) {
    seen s;
    s.ret = cb_ret;
    char err[QEXPR_ERR_SIZE] = "x";
    const int rc = qexpr_parse(text.c_str(), record, &s, err);
    return {rc, err, s.lines};
}

// The last field is 0 for a plain condition, 1 for one negated by a leading ! and 2 for a command,
// so "a !findhex 4d5a" keeps kind 0 because its ! belongs to the operator (code 1). The expand
// field is 0 for single-quoted operands and for commands here. Blanks at the start of an operand
// survive in double quotes but not in single quotes. A comment ends at a semicolon as well as at a
// newline, and the end of the text closes an open single quote.
TEST(QexprParse, StatementsAreReadAsTheTableSays) {
    struct row {
        const char* text;
        std::vector<std::string> lines;
    } rows[] = {
        {"level == 3", {"1|level|2|3|1|0"}},
        {"level==3", {"1|level|2|3|1|0"}},
        {"x != 1", {"1|x|3|1|1|0"}},
        {"!host endswith .lan", {"1|host|26|.lan|1|1"}},
        {"~ name find \"a b\"", {"0|name|14|a b|1|0"}},
        {"~!a == 1; ~ @ include f", {"0|a|2|1|1|1", "0|include|0|f|0|2"}},
        {"@ rule_mode and", {"1|rule_mode|0|and|0|2"}},
        {"@rule_mode and", {"1|rule_mode|0|and|0|2"}},
        {"# comment; a == 1", {"1|a|2|1|1|0"}},
        {"a == 1 # tail\nb == 2", {"1|a|2|1|1|0", "1|b|2|2|1|0"}},
        {"a == 'x", {"1|a|2|x|0|0"}},
        {"a == \"  x y\"", {"1|a|2|  x y|1|0"}},
        {"a == \"\"; b == ''", {"1|a|2||1|0", "1|b|2||0|0"}},
        {"a == '  x y'", {"1|a|2|x y|0|0"}},
        {"a == \"x;#\ny\"", {"1|a|2|x;#\ny|1|0"}},
        {"a == x\\ty", {"1|a|2|x\ty|1|0"}},
        {"a == \\x41", {"1|a|2|A|1|0"}},
        {"a.b-c@d_e9 startswith v", {"1|a.b-c@d_e9|22|v|1|0"}},
        {"a >= 5\r\n", {"1|a|11|5|1|0"}},
        {"a match '^x[0-9]+$'", {"1|a|34|^x[0-9]+$|0|0"}},
        {"'quoted; skipped' a == 1", {"1|a|2|1|1|0"}},
        {"a !findhex 4d5a", {"1|a|1|4d5a|1|0"}},
        {"", {}},
        {"  \n\t# only a comment", {}},
    };
    log_capture cap;
    for (const auto& r : rows) {
        const auto got = parse(r.text);
        EXPECT_EQ(got.rc, 0) << r.text << ": " << got.err;
        EXPECT_EQ(got.lines, r.lines) << r.text;
    }
}

TEST(QexprParse, ErrorsNameLineColumnAndCharacter) {
    struct row {
        std::string text;
        std::string err;
        int calls;  // statements checked before the error
    } rows[] = {
        {"x!=1", "1:0 mode=7 Incomplete expression error", 0},
        {"x !=a b", "1:0 opcode=[!=a] Unsupported", 0},
        {"x\t== 1", "1:2 [\t-0x 9] syntax error=2", 0},
        {"a == 1;;b == 2", "1:8 [;-0x3b] error: Var must start with letter or underscore", 1},
        {"a == ", "1:0 mode=8 Incomplete expression error", 0},
        {"a ==", "1:0 mode=7 Incomplete expression error", 0},
        {"a", "1:0 mode=5 Incomplete expression error", 0},
        {"!", "1:0 mode=1 Incomplete expression error", 0},
        {"~", "1:0 mode=4 Incomplete expression error", 0},
        {"1a == 2", "1:1 [1-0x31] error: Var must start with letter or underscore", 0},
        {"! 1", "1:3 [1-0x31] error: Var must start with letter or underscore", 0},
        {"~ 1", "1:3 [1-0x31] error:  ban_cmd character cannot appear", 0},
        {"a == 1\n\nb $= 1", "3:3 [$-0x24] syntax error=3", 1},
        {"a\nb == 1", "1:2 [\n-0x a] syntax error=2", 0},
        {"a ==- 1", "1:5 [--0x2d] syntax error=4", 0},
        {"a ==\n1", "1:5 [\n-0x a] syntax error=4", 0},
        {"a == \n1", "1:6 [\n-0x a] syntax error=5", 0},
        {"a == 1 2", "1:8 [2-0x32] syntax error=6", 1},
        {"a == 1\nb ~= 2", "2:3 [~-0x7e] syntax error=3", 1},
        {"a == \"x\ny\" ;\nb ==", "2:0 mode=7 Incomplete expression error", 1},
        {"a zz 1", "1:0 opcode=[zz] Unsupported", 0},
        {"a == \"'\"", "1:0 mode=8 Incomplete expression error", 0},  // ' toggles the quoting
        {"a\xe9 == 1", "1:2 [\xe9-0xe9] syntax error=2", 0},
        {"a == 1; b == 2; c <> 3", "1:0 opcode=[<>] Unsupported", 2},
        {"  a == 1\n  # c\n   @x y\n  b", "4:0 mode=5 Incomplete expression error", 2},
    };
    log_capture cap;
    for (const auto& r : rows) {
        const auto got = parse(r.text);
        EXPECT_EQ(got.rc, -1) << r.text;
        EXPECT_EQ(got.err, r.err) << r.text;
        EXPECT_EQ(static_cast<int>(got.lines.size()), r.calls) << r.text;
    }
}

// Names and operands may hold 255 characters and operators 63. Both sides of the first two limits
// are tried: 255 characters parse and one more fails.
TEST(QexprParse, LongNamesAndOperandsStopWithAnErrorAtTheirPosition) {
    const std::string name255(255, 'n');
    const std::string op63(63, '=');
    const std::string val255(255, 'v');
    log_capture cap;
    EXPECT_EQ(parse(name255 + " == 1").rc, 0);
    EXPECT_EQ(parse("a == " + val255).rc, 0);
    auto got = parse(name255 + "n == 1");
    EXPECT_EQ(got.rc, -1);
    EXPECT_EQ(got.err, "1:256 [n-0x6e] variable name too long");
    got = parse("a == \"" + val255 + "v\"");
    // Six characters come before the value (a, blank, two equals signs, blank, quote), so its
    // 256th character stands in column 6 + 256 = 262.
    EXPECT_EQ(got.err, "1:262 [v-0x76] operand too long");
    // An operator past its 63 characters never turns into a known one.
    got = parse("a " + op63 + "== 1");
    EXPECT_EQ(got.rc, -1);
    // Only the first 63 characters of the 65 appear in the message.
    EXPECT_EQ(got.err, "1:0 opcode=[" + op63 + "] Unsupported");
}

// The parser turns -2 and -1 from the callback into fixed texts and returns the same number. A
// negative result also ends the parse, so y == 2 never reaches the callback in the second case.
TEST(QexprParse, CallbackResultsBecomeErrorTexts) {
    log_capture cap;
    auto got = parse("x == 1", -2);
    EXPECT_EQ(got.rc, -2);
    EXPECT_EQ(got.err, "var [x] does not exist");
    got = parse("x == 1; y == 2", -1);
    EXPECT_EQ(got.rc, -1);
    EXPECT_EQ(got.err, "expr malloc failed");
    EXPECT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(parse("x == 1", 5).rc, 5);  // the last statement's result at the end
    char err[QEXPR_ERR_SIZE];
    EXPECT_EQ(qexpr_check_syntax("a == 1; b find 'c d'", err), 0);
    EXPECT_EQ(qexpr_check_syntax("a zz 1", err), -1);
    EXPECT_STREQ(err, "1:0 opcode=[zz] Unsupported");
    // The unknown operator fails before a statement is delivered, so the null callback is not
    // needed and the error path runs without a buffer to write to.
    EXPECT_EQ(qexpr_parse("a ?? 1", nullptr, nullptr, nullptr), -1);  // no error buffer
}

// Where an operator has a negated form, that form is the plain code plus one: find is 14 and !find
// is 15. The two arrays are matched by index, so a new operator needs an entry at the same place
// in both and a larger loop bound.
TEST(QexprParse, OperatorNamesAndCodes) {
    const char* names[] = {
        "==",       "!=",        "<",      ">",       "<=",       ">=",         "find",
        "!find",    "gfind",     "!gfind", "findhex", "!findhex", "startswith", "!startswith",
        "endswith", "!endswith", "glob",   "!glob",   "match",    "!match"};
    const int codes[] = {2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 0, 1, 22, 23, 26, 27, 30, 31, 34, 35};
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(qexpr_op_from_name(names[i]), codes[i]) << names[i];
        EXPECT_STREQ(qexpr_op_name(codes[i]), names[i]);
    }
    EXPECT_EQ(qexpr_op_from_name("FIND"), -1);
    EXPECT_EQ(qexpr_op_from_name("=<"), -1);
    EXPECT_EQ(qexpr_op_from_name(nullptr), -1);
    EXPECT_STREQ(qexpr_op_name(4), "unkown(4)");
}

// Returns "<null>" when formatting fails, which keeps a failure apart from the empty string that
// an empty text gives. The formatted text belongs to the caller and is released with os_free once
// it has been copied.
std::string format(const std::string& text, std::string* err = nullptr) {
    char e[QEXPR_ERR_SIZE] = "";
    char* f = qexpr_format_rules(text.c_str(), e);
    if (err != nullptr)
        *err = e;
    if (f == nullptr)
        return "<null>";
    std::string s = f;
    os_free(f);
    return s;
}

// Quotes are chosen so that reading the output gives the same value and the same expand flag.
// '$HOME' keeps its single quotes because bare $HOME would be expanded, while 'x y' style blanks
// need double quotes. A quote character inside a value is written as octal \042 or \047. In \x22b
// the digits make 0x22b, whose low byte 0x2b is the plus sign. The blank in '\040$x' must be
// escaped, since a leading blank in single quotes is dropped on reading.
TEST(QexprParse, CanonicalFormIsOneLinePerStatementAndAFixedPoint) {
    struct row {
        const char* text;
        const char* want;
    } rows[] = {
        {"level == 3; ~ name find \"a b\"", "level == 3\n~ name find \"a b\"\n"},
        {"!a==b\n@rule_mode and #c", "!a == b\n@ rule_mode and\n"},
        {"~@ include \"/x y/r.txt\"", "~ @ include \"/x y/r.txt\"\n"},
        {"a == \"x;y\"", "a == \"x;y\"\n"},
        {"a == \"#\"", "a == \"#\"\n"},
        {"a == \\042b", "a == \"\\042b\"\n"},
        {"a == \\x22b", "a == +\n"},  // \x takes every hex digit that follows
        {"a == \"x \\x22\"", "a == \"x \\042\"\n"},
        {"a == 'x\ty'", "a == x\\ty\n"},
        {"a == \\\\", "a == \\\\\n"},
        {"a == $HOME", "a == $HOME\n"},
        {"a == '$HOME'", "a == '$HOME'\n"},
        {"a == 'it''s'", "<null>"},
        {"a == \"it's $X\"", "a == \"it's $X\"\n"},
        {"a == '$X it\\x27s'", "a == '$X it\\047s'\n"},
        {"a == ''; @ x \"\"", "a == \"\"\n@ x \"\"\n"},
        {"a == \\047", "a == \"\\047\"\n"},
        {"a == ' \\040$x'", "a == '\\040$x'\n"},
        {"a == \"\\x27 x\"", "a == \"\\047 x\"\n"},
        {"", ""},
    };
    log_capture cap;
    for (const auto& r : rows) {
        const std::string once = format(r.text);
        EXPECT_EQ(once, r.want) << r.text;
        if (once != "<null>") {
            // Formatting the output again must change nothing, which shows that the chosen quoting
            // and escapes are read back as they were meant.
            EXPECT_EQ(format(once), once) << r.text;
        }
    }
    std::string err;
    EXPECT_EQ(format("a == 1;;", &err), "<null>");
    EXPECT_EQ(err, "1:8 [;-0x3b] error: Var must start with letter or underscore");
}

}  // namespace
