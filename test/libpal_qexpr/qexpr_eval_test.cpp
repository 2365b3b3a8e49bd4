// Rule evaluation: the combination truth tables of both modes, the operators over text
// and over numeric variables of every width, ignore-case, the variable table, failing
// callbacks, the trace lines, and the regular-expression operators against grep -E.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_map.h"
#include "test_support.h"

namespace {

using vars_t = std::map<std::string, value2>;

// Variable callback over the map passed as user: 0 with *v filled, or -1 for an unknown name,
// which the evaluator logs as a failed read. The entry is copied, but a text value still points at
// the characters it was made from.
int lookup(const char* name, value2* v, void* user) {
    const auto* vars = static_cast<const vars_t*>(user);
    const auto it = vars->find(name);
    if (it == vars->end())
        return -1;
    *v = it->second;
    return 0;
}

value2 text_value(const char* s) {
    value2 v{};
    v.type = VALUE_TYPE_STRING;
    // Only the pointer is kept, so the text must outlive the value; the callers pass literals.
    v.value.str = s;
    return v;
}
// Builds a number of the given width. The cast keeps only the low bits that fit, and types not
// listed are stored as 64 bits.
value2 num(int type, uint64_t n) {
    value2 v{};
    v.type = type;
    switch (type) {
        case VALUE_TYPE_U8:
            v.value.u8 = static_cast<uint8_t>(n);
            break;
        case VALUE_TYPE_U16:
            v.value.u16 = static_cast<uint16_t>(n);
            break;
        case VALUE_TYPE_U32:
            v.value.u32 = static_cast<uint32_t>(n);
            break;
        default:
            v.value.u64 = n;
            break;
    }
    return v;
}

// Loads the rules into a new evaluator and returns its verdict: 1 to drop, 0 to keep. Each call
// starts from nothing, so no rule or mode carries over between table rows.
int drop(const std::string& rules, const vars_t& vars, qexpr_vars* table = nullptr) {
    qexpr* q = qexpr_new(table, nullptr);
    char err[QEXPR_ERR_SIZE];
    EXPECT_EQ(qexpr_load_rules_str(q, rules.c_str(), err), 0) << err;
    // The callback argument is a plain void*, hence the const_cast; lookup only reads the map.
    const int r = qexpr_filter_drop(q, lookup, const_cast<vars_t*>(&vars), nullptr);
    qexpr_free(q);
    return r;
}

TEST(QexprEval, CombinationTruthTables) {
    // One rule: mode x plain/negated x holds/fails.
    struct row {
        // With a single rule the two modes agree: the result is 0 exactly when the rule, after its
        // negation, is satisfied. For example, "!level == 3" with level 4 keeps and with level 3
        // drops.
        const char* mode;
        const char* neg;
        uint64_t level;
        int want;
    } rows[] = {
        {"or", "", 3, 0},  {"or", "", 4, 1},  {"or", "!", 3, 1},  {"or", "!", 4, 0},
        {"and", "", 3, 0}, {"and", "", 4, 1}, {"and", "!", 3, 1}, {"and", "!", 4, 0},
    };
    for (const auto& r : rows) {
        const vars_t v{{"level", num(VALUE_TYPE_U32, r.level)}};
        EXPECT_EQ(drop(std::string("@ rule_mode ") + r.mode + "; " + r.neg + "level == 3", v),
                  r.want)
            << r.mode << r.neg << r.level;
    }
    // Two rules: the first decisive one wins, else the last evaluated one decides.
    struct row2 {
        // In or mode a comparison that is true decides at once, and the negation turns the verdict
        // round: "!a == 1; b == 2" with a=1, b=2 drops although b matches. A rule marked ~ takes
        // no part, so "~ a == 1; b == 2" with a=1, b=9 is judged on b alone and drops.
        const char* rules;
        uint64_t a, b;
        int want;
    } rows2[] = {
        {"@ rule_mode and; a == 1; b == 2", 1, 2, 0},
        {"@ rule_mode and; a == 1; b == 2", 1, 3, 1},
        {"@ rule_mode and; a == 1; b == 2", 5, 2, 1},
        {"@ rule_mode and; a == 1; !b == 2", 1, 2, 1},  // all hold, the last is negated
        {"@ rule_mode and; a == 1; !b == 2", 1, 3, 0},
        {"a == 1; b == 2", 1, 9, 0},
        {"a == 1; b == 2", 9, 2, 0},
        {"a == 1; b == 2", 9, 9, 1},
        {"a == 1; !b == 2", 9, 9, 0},
        {"!a == 1; b == 2", 1, 2, 1},
        {"~ a == 1; b == 2", 1, 9, 1},
    };
    for (const auto& r : rows2) {
        const vars_t v{{"a", num(VALUE_TYPE_U32, r.a)}, {"b", num(VALUE_TYPE_U32, r.b)}};
        EXPECT_EQ(drop(r.rules, v), r.want) << r.rules << " a=" << r.a << " b=" << r.b;
    }
}

TEST(QexprEval, AndModeStopsBeforeReadingLaterVariables) {
    // b is unknown to the callback: reading it would log a failure line.
    const vars_t v{{"a", num(VALUE_TYPE_U32, 5)}};
    log_capture cap;
    EXPECT_EQ(drop("@ rule_mode and; a == 1; b == 2", v), 1);
    // The result 1 alone would not prove the early stop, as it also fits a set evaluated to its
    // end. The missing log line shows that b was not asked for.
    EXPECT_FALSE(cap.contains("get_arg1"));
}

TEST(QexprEval, EmptyAndUncountedSets) {
    const vars_t none;
    // Rules marked ~ do not count, so a set made only of them acts like an empty one: or mode
    // drops, and mode keeps. The empty text gives the same result as an explicit or.
    for (const char* rules : {"", "~ a == 1", "@ rule_mode or", "~ a == 1; ~ !b == 2"})
        EXPECT_EQ(drop(rules, none), 1) << rules;
    for (const char* rules : {"@ rule_mode and", "@ rule_mode and; ~ a == 1"})
        EXPECT_EQ(drop(rules, none), 0) << rules;
    log_capture cap;
    // A failed read does not end the evaluation: all three variables are tried and logged. The
    // verdict is then 0, so unreadable variables lead to keeping, not dropping.
    EXPECT_EQ(drop("a == 1; b == 2; c == 3", none), 0);
    EXPECT_EQ(cap.count("var_proc get_arg1 ["), 3);
    EXPECT_TRUE(cap.contains("var_proc get_arg1 [b] failed\n"));
}

struct op_row {
    const char* var;
    const char* op;
    const char* operand;
    int want;
};

// Goes through the operator's name, so a row checks the mapping from name to code as well as the
// operator itself.
int operate_text(const char* var, const char* op, const char* operand, int icase) {
    return expr_operate_str(var, operand, qexpr_op_from_name(op), icase, 0);
}

TEST(QexprEval, TextOperators) {
    // Comparisons here follow text order, so "10" is less than "9". In findhex a single ? stands
    // for one arbitrary byte: "4d?" matches M and then Z. A glob operand may list alternatives
    // separated by |. The pattern "(" is not a valid expression, and match then gives 0.
    const op_row rows[] = {
        {"abc", "==", "abc", 1},
        {"abc", "==", "ABC", 0},
        {"abc", "!=", "abd", 1},
        {"10", "<", "9", 1},
        {"b", ">", "a", 1},
        {"a", "<=", "a", 1},
        {"a", ">=", "b", 0},
        {"an err here", "find", "err", 1},
        {"an err here", "!find", "err", 0},
        {"an error", "gfind", "err", 0},
        {"an err. x", "gfind", "err", 1},
        {"an error", "!gfind", "err", 1},
        {"MZ\x90", "findhex", "4d5a", 1},
        {"MZ", "findhex", "5a4d", 0},
        {"MZ", "findhex", "4d?", 1},
        {"MZ", "!findhex", "zz", 1},
        {"host.lan", "endswith", ".lan", 1},
        {"host.lan", "!endswith", ".lan", 0},
        {"host.lan", "startswith", "host", 1},
        {"host.lan", "!startswith", "x", 1},
        {"a.log", "glob", "*.txt|*.log", 1},
        {"a.log", "!glob", "*.txt", 1},
        {"E42 disk", "match", "^E[0-9]+ ", 1},
        {"E42 disk", "!match", "^E[0-9]+ ", 0},
        {"x", "match", "(", 0},
    };
    log_capture cap;
    for (const auto& r : rows)
        EXPECT_EQ(operate_text(r.var, r.op, r.operand, 0), r.want)
            << r.var << " " << r.op << " " << r.operand;
    // Ignore case raises every code from 2 on: findhex is never affected.
    EXPECT_EQ(expr_operate_str("abc", "ABC", 2, 1, 0), 1);
    EXPECT_EQ(expr_operate_str("abc", "ABC", 2, 0, 0), 0);
    EXPECT_EQ(operate_text("An ERR here", "find", "err", 1), 1);
    EXPECT_EQ(operate_text("Host.LAN", "endswith", ".lan", 1), 1);
    EXPECT_EQ(operate_text("A.LOG", "glob", "*.log", 1), 1);
    EXPECT_EQ(operate_text("e42", "match", "^E", 1), 1);
    // By character code B (66) comes before a (97) and the comparison would hold. With case
    // ignored b follows a, so the result is 0.
    EXPECT_EQ(operate_text("B", "<", "a", 1), 0);
    EXPECT_EQ(expr_operate_str("x", "y", 38, 0, 0), 0);
    EXPECT_EQ(expr_operate_str("x", "y", 99, 0, 0), 0);
    // Drops what the calls above logged, so the check below sees only the line of the traced call,
    // whose last argument is 1.
    cap.clear();
    expr_operate_str("abc", "ab", 14, 0, 1);
    EXPECT_TRUE(cap.contains("find [abc] [ab]\n"));
}

TEST(QexprEval, NumericVariablesCompareAtTheirWidth) {
    // Comparisons cut the operand to the variable's width, so 65616 = 65536 + 80 equals a 16-bit
    // 80, and -1 equals the largest 64-bit value. The text operators see the decimal digits: 80
    // starts with 8. The findhex operator sees the bytes, highest first and at full width: 80 in
    // 16 bits is 00 50, and 305419896 is 12 34 56 78, which contains 34 56 but not 56 34.
    struct row {
        int type;
        uint64_t value;
        const char* rule;
        int holds;
    } rows[] = {
        {VALUE_TYPE_U16, 80, "v == 80", 1},
        {VALUE_TYPE_U16, 80, "v == 65616", 1},  // the operand cut to 16 bits
        {VALUE_TYPE_U16, 80, "v == 0x50", 1},
        {VALUE_TYPE_U16, 80, "v startswith 8", 1},
        {VALUE_TYPE_U16, 80, "v findhex 0050", 1},
        {VALUE_TYPE_U16, 80, "v !findhex 5000", 1},
        {VALUE_TYPE_U32, 305419896, "v findhex 3456", 1},
        {VALUE_TYPE_U32, 305419896, "v findhex 5634", 0},
        {VALUE_TYPE_U32, 305419896, "v findhex 12?56", 1},
        {VALUE_TYPE_U32, 305419896, "v findhex 12??56", 0},  // ?? is two bytes
        {VALUE_TYPE_U64, 0x0102030405060708, "v findhex 0708", 1},
        {VALUE_TYPE_U64, 0x0102030405060708, "v findhex 0102", 1},
        {VALUE_TYPE_U8, 200, "v == 456", 1},  // 456 & 0xff
        {VALUE_TYPE_U8, 200, "v > 100", 1},
        {VALUE_TYPE_U32, 10, "v < 9", 0},  // numeric, not text order
        {VALUE_TYPE_U32, 10, "v >= 010", 1},
        {VALUE_TYPE_U32, 10, "v <= junk", 0},  // not a number: 0
        {VALUE_TYPE_U32, 10, "v != 10", 0},
        {VALUE_TYPE_U64, 18446744073709551615u, "v == -1", 1},
        {VALUE_TYPE_U64, 18446744073709551615u, "v endswith 615", 1},
        {VALUE_TYPE_U32, 1234, "v match '^12[0-9]+$'", 1},
        {VALUE_TYPE_U32, 1234, "v glob 1*4", 1},
        {VALUE_TYPE_U32, 1234, "v find 23", 1},
        {VALUE_TYPE_U32, 1234, "v gfind 23", 0},
    };
    for (const auto& r : rows) {
        const vars_t v{{"v", num(r.type, r.value)}};
        // Or mode with one plain rule: drop (1) exactly when the operator fails.
        EXPECT_EQ(drop(r.rule, v), r.holds ? 0 : 1) << r.type << " " << r.value << " " << r.rule;
    }
    // Other variable types make every operator false.
    value2 i{};
    // The value is zero, so "v == 0" would hold if this type were supported. The drop shows a
    // comparison that came out false, not a failed read, which would have kept.
    i.type = VALUE_TYPE_I32;
    const vars_t other{{"v", i}};
    EXPECT_EQ(drop("v == 0", other), 1);
    EXPECT_EQ(drop("!v == 0", other), 0);
}

TEST(QexprEval, IgnoreCaseAndTraceFromTheVariableTable) {
    str_map text{};
    str_map_init(&text, 0x101);
    str_map_set(&text, "msg", "an err here");
    str_map typed{};
    str_map_init(&typed, 0x1);
    value2 port = num(VALUE_TYPE_U16, 80);
    str_map_set(&typed, "port", &port);
    qexpr_vars table{};
    table.text = &text;
    table.typed = &typed;
    table.icase = 1;
    const vars_t none;
    // No callback is passed, so each variable has to come from the table. The table is captured by
    // reference and handed to a new evaluator each time, so changes to icase and trace between the
    // calls take effect on the next run.
    auto run = [&](const char* rules) {
        qexpr* q = qexpr_new(&table, nullptr);
        char err[QEXPR_ERR_SIZE];
        EXPECT_EQ(qexpr_load_rules_str(q, rules, err), 0) << err;
        const int r = qexpr_filter_drop(q, nullptr, nullptr, nullptr);
        qexpr_free(q);
        return r;
    };
    EXPECT_EQ(run("msg find ERR"), 0);
    EXPECT_EQ(run("port == 80"), 0);
    table.icase = 0;
    // The same rule and text gave 0 above; only icase has changed, so the upper-case operand no
    // longer finds "err".
    EXPECT_EQ(run("msg find ERR"), 1);
    EXPECT_EQ(run("msg find err"), 0);
    table.trace = 1;
    log_capture cap;
    EXPECT_EQ(run("!port == 81"), 0);  // or: no rule held, the last was negated
    EXPECT_TRUE(cap.contains("!== port[80] [81] = 0\n")) << cap.text();
    // Without a callback and without a table no variable can be read.
    qexpr* bare = qexpr_new(nullptr, nullptr);
    char err[QEXPR_ERR_SIZE];
    ASSERT_EQ(qexpr_load_rules_str(bare, "msg find x", err), 0);
    // The unreadable variable leads to keeping, as in the sets of unknown variables above.
    EXPECT_EQ(qexpr_filter_drop(bare, nullptr, nullptr, nullptr), 0);
    // Without a table ignore-case is on: ERR finds err.
    ASSERT_EQ(qexpr_load_rules_str(bare, "msg find ERR", err), 0);
    // This text does contain "err" but not "ERR", so the result 0 below can only come from a
    // search that ignores case.
    vars_t v{{"msg", text_value("an err here")}};
    EXPECT_EQ(qexpr_filter_drop(bare, lookup, &v, nullptr), 0);
    qexpr_free(bare);
    str_map_destroy(&text);
    str_map_destroy(&typed);
}

// grep -E over the same lines is the oracle of match and !match.
TEST(QexprEval, MatchAgreesWithGrepE) {
    temp_dir dir;
    const std::vector<std::string> lines = {"E42 disk failed", "warning: e42", "ok",
                                            "sda1 sdb12",      "a+b",          "x.y",
                                            "(paren)",         "tab\there",    "end$"};
    // The patterns are used with case respected on both sides: "e4?2" hits "warning: e42" but not
    // "E42 disk failed". "a\+b" tests an escaped operator, and the bracket classes and the {2}
    // count test the extended syntax.
    const std::vector<std::string> patterns = {
        "^E[0-9]+",    "[0-9]{2}", "sd[a-z][0-9]+$", "a\\+b", "^x.y$",
        "\\(paren\\)", "(ok|end)", "^[^ ]+$",        "e4?2",  "[[:digit:]]+ [a-z]+"};
    const std::string file = dir.file("lines");
    {
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (const auto& l : lines)
            fprintf(f, "%s\n", l.c_str());
        // Closing writes out the buffered lines, which has to happen before grep opens the file.
        fclose(f);
    }
    for (const auto& p : patterns) {
        // The pattern goes through a file because it contains $, |, backslashes and parentheses,
        // which the shell or its quoting might change. The same file is overwritten in each round.
        const std::string pf = dir.file("pattern");
        FILE* f = fopen(pf.c_str(), "w");
        fprintf(f, "%s\n", p.c_str());
        fclose(f);
        // The C locale fixes the meaning of ranges such as [a-z], and -n puts the line number in
        // front of each hit.
        const std::string cmd = "LC_ALL=C grep -n -E -f '" + pf + "' '" + file + "'";
        FILE* g = popen(cmd.c_str(), "r");
        ASSERT_NE(g, nullptr);
        std::vector<int> hit(lines.size(), 0);
        char buf[256];
        // Each output line looks like "3:ok"; atoi stops at the colon, and 3 - 1 = 2 is the index
        // in lines. The buffer must hold a whole output line, since the rest of a split one would
        // be read as another number.
        while (fgets(buf, sizeof buf, g) != nullptr)
            hit[static_cast<size_t>(atoi(buf) - 1)] = 1;
        pclose(g);
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(expr_operate_str(lines[i].c_str(), p.c_str(), QEXPR_OP_MATCH, 0, 0), hit[i])
                << p << " on " << lines[i];
            // For a valid pattern !match must be the exact opposite of match, so one grep run
            // checks both operators.
            EXPECT_EQ(expr_operate_str(lines[i].c_str(), p.c_str(), QEXPR_OP_NMATCH, 0, 0),
                      1 - hit[i]);
        }
    }
}

}  // namespace
