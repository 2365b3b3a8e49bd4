// Rule sets: loading and replacing, commands, one level of include from files in a
// temporary directory, file loads that fail without touching the rules in force, adding
// and committing, copies and walks, $ expansion, the dump texts and their CRC against
// an independent computation (fixtures/make_qexpr_crc_fixtures.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/basic/dict.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_map.h"
#include "test_support.h"

namespace {

// The section markers begin with #, so the parser skips them as comments and a dump can be loaded
// again as rules.
const std::string kHead = "#main----------------------\n";
const std::string kInc = "#include-------------------\n";
const std::string kEnd = "#end-----------------------\n";

// Takes ownership of the text from a dump or format call: copies it, then releases it with
// os_free. A null result becomes "<null>", so a failed call shows up as a mismatch in the
// comparison.
std::string take(char* text) {
    std::string s = text != nullptr ? text : "<null>";
    os_free(text);
    return s;
}

std::string dump(qexpr* q) {
    return take(qexpr_dump_rules_str(q));
}

// Builds the full dump text. The include marker is there even when no included rules exist, so inc
// may stay empty.
std::string dump_of(const std::string& mode, const std::string& main, const std::string& inc = "") {
    return "# rule_mode=" + mode + "\n" + kHead + main + kInc + inc + kEnd;
}

// The temporary stream is closed at the end of the statement, so the file is complete before a
// test loads it.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Owns one rule set and frees it when the scope ends, also when an ASSERT leaves the test early.
// It must not be copied, because both copies would free the same q.
struct rule_set {
    qexpr* q;
    explicit rule_set(qexpr_vars* vars = nullptr) : q(qexpr_new(vars, nullptr)) {}
    ~rule_set() {
        qexpr_free(q);
    }
    // The error text comes back empty if the load wrote none.
    int load(const std::string& text, std::string* err = nullptr) {
        char e[QEXPR_ERR_SIZE] = "";
        const int rc = qexpr_load_rules_str(q, text.c_str(), e);
        if (err != nullptr)
            *err = e;
        return rc;
    }
};

TEST(QexprSet, LoadReplacesTheRulesAndDumpShowsThem) {
    rule_set s;
    EXPECT_EQ(dump(s.q), dump_of("or", ""));
    EXPECT_EQ(qexpr_has_rules(s.q), 0);
    ASSERT_EQ(s.load("a == 1; !b find x\n@ rule_mode and"), 0);
    EXPECT_EQ(dump(s.q), dump_of("and", "a == 1\n!b find x\n@ rule_mode and\n"));
    // The main dump has the same head and end but leaves out the include section with its marker.
    EXPECT_EQ(take(qexpr_dump_main_rules(s.q)),
              "# rule_mode=and\n" + kHead + "a == 1\n!b find x\n@ rule_mode and\n" + kEnd);
    // Commands count as statements here: two conditions and the rule_mode line make 3.
    EXPECT_EQ(qexpr_main_count(s.q), 3);
    EXPECT_EQ(qexpr_has_rules(s.q), 1);
    ASSERT_EQ(s.load("~ c == 2; @ rule_mode or"), 0);
    EXPECT_EQ(dump(s.q), dump_of("or", "~ c == 2\n@ rule_mode or\n"));
    EXPECT_EQ(qexpr_has_rules(s.q), 0);  // only a disabled condition and a command
    ASSERT_EQ(s.load(""), 0);
    EXPECT_EQ(qexpr_main_count(s.q), 0);
}

// Three of the four rows switch the mode to "and" before they fail, so a mode applied too early
// would show as a changed head line in the dump.
TEST(QexprSet, FailedLoadsLeaveRulesAndModeInForce) {
    rule_set s;
    ASSERT_EQ(s.load("a == 1"), 0);
    const std::string before = dump(s.q);
    struct row {
        const char* text;
        const char* err;
    } rows[] = {
        {"@ rule_mode and; b == ", "1:0 mode=8 Incomplete expression error"},
        {"@ rule_mode and; @ rule_mode AND", "rule_mode = AND error, [or and]"},
        {"@ rule_mode and; @ reboot now", "unsupprot cmd [reboot] error"},
        {"b == 2;;", "1:8 [;-0x3b] error: Var must start with letter or underscore"},
    };
    log_capture cap;
    for (const auto& r : rows) {
        std::string err;
        EXPECT_EQ(s.load(r.text, &err), -1) << r.text;
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(dump(s.q), before) << r.text;  // rule_mode "or" kept as well
    }
    ASSERT_EQ(s.load("~ @ rule_mode AND; ~ @ bogus x; @ rule_mode and"), 0);  // disabled: not run
    // The head line "# rule_mode=and" with its newline is 16 characters long, so only the mode is
    // compared.
    EXPECT_EQ(dump(s.q).substr(0, 16), "# rule_mode=and\n");
}

// Each fixture line holds the rules in hex, the expected dump in hex and the CRC as a hex number,
// split by tabs. Hex lets rules with tabs and newlines fit on one line.
TEST(QexprSet, DumpCrcMatchesTheIndependentComputation) {
    const auto path =
        std::filesystem::path(__FILE__).parent_path() / "fixtures" / "qexpr_crc_fixtures.txt";
    std::ifstream in(path);
    auto unhex = [](const std::string& h) {
        std::string out;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return out;
    };
    int n = 0;
    for (std::string line; std::getline(in, line); n++) {
        const auto t1 = line.find('\t');
        const auto t2 = line.find('\t', t1 + 1);
        const std::string rules = unhex(line.substr(0, t1));
        const std::string want = unhex(line.substr(t1 + 1, t2 - t1 - 1));
        const uint64_t crc = std::stoull(line.substr(t2 + 1), nullptr, 16);
        rule_set s;
        ASSERT_EQ(s.load(rules), 0) << rules;
        EXPECT_EQ(dump(s.q), want);
        EXPECT_EQ(qexpr_rules_crc(s.q), crc) << rules;
        // The dump reads back as the same rules.
        rule_set again;
        ASSERT_EQ(again.load(want), 0);
        EXPECT_EQ(dump(again.q), want);
    }
    // Without this count a fixture file that cannot be opened would give no lines, and the test
    // would pass without checking anything.
    EXPECT_EQ(n, 5);
}

TEST(QexprSet, NullRuleSetIsACheckedFault) {
    log_capture cap;
    EXPECT_EQ(qexpr_dump_rules_str(nullptr), nullptr);
    EXPECT_EQ(qexpr_dump_main_rules(nullptr), nullptr);
    EXPECT_EQ(qexpr_rules_crc(nullptr), 0u);
    // Each of the three calls above must log the failed check exactly once.
    EXPECT_EQ(cap.count("expr[h!=NULL]: assert failed\n"), 3);
}

// The path of an include is expanded to open the file, but the dump keeps the operand as written.
// The included file's rule_mode applies to the whole set, which is why the first dump says "and"
// although the main rules name no mode. An unreadable path is reported in both forms, as written
// and expanded.
TEST(QexprSet, OneLevelOfIncludeFromAFile) {
    temp_dir dir;
    write_file(dir.file("inc.rules"), "host endswith .lan\n@ rule_mode and\n");
    write_file(dir.file("nested.rules"), "x == 1; @ include " + dir.file("inc.rules"));
    write_file(dir.file("bad.rules"), "x == ");
    // The variable belongs to the whole process, so it is removed again at the end of the test.
    setenv("QX_TEST_DIR", dir.path().c_str(), 1);
    rule_set s;
    ASSERT_EQ(s.load("a == 1; @ include $QX_TEST_DIR/inc.rules"), 0);
    EXPECT_EQ(dump(s.q), dump_of("and", "a == 1\n@ include $QX_TEST_DIR/inc.rules\n",
                                 "host endswith .lan\n@ rule_mode and\n"));
    const std::string good = dump(s.q);
    struct row {
        std::string text;
        std::string err;
    } rows[] = {
        {"@ include " + dir.file("nested.rules"), "Only one level of include is supported"},
        {"@ include " + dir.file("bad.rules"), "1:0 mode=8 Incomplete expression error"},
        {"@ include $QX_TEST_DIR/none",
         "include [$QX_TEST_DIR/none][" + dir.file("none") + "] error: No such file or directory"},
    };
    log_capture cap;
    for (const auto& r : rows) {
        std::string err;
        EXPECT_EQ(s.load(r.text, &err), -1) << r.text;
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(dump(s.q), good);
    }
    ASSERT_EQ(s.load("b == 2"), 0);  // a load without include empties the include section
    // The mode stays "and" from the earlier load, since the new text has no rule_mode command to
    // change it.
    EXPECT_EQ(dump(s.q), dump_of("and", "b == 2\n"));
    unsetenv("QX_TEST_DIR");
}

TEST(QexprSet, FileLoadsKeepTheRulesInForceWhenTheyCannotRead) {
    temp_dir dir;
    write_file(dir.file("r.rules"), "port == 80 # web\n");
    write_file(dir.file("empty.rules"), "");
    write_file(dir.file("bad.rules"), "port = = 80");
    rule_set s;
    char err[QEXPR_ERR_SIZE];
    ASSERT_EQ(qexpr_load_rules_file(s.q, dir.file("r.rules").c_str(), err), 0);
    const std::string good = dump(s.q);
    EXPECT_EQ(good, dump_of("or", "port == 80\n"));
    EXPECT_EQ(qexpr_load_rules_file(s.q, dir.file("missing").c_str(), err), -1);
    EXPECT_STREQ(err, "file open failed");
    EXPECT_EQ(qexpr_add_rules_file(s.q, dir.path().c_str(), err), -1);  // a directory
    // An empty file reports success but leaves the rules as they were, as the dump comparison
    // below shows. This differs from loading an empty string, which clears the main rules.
    EXPECT_EQ(qexpr_load_rules_file(s.q, dir.file("empty.rules").c_str(), err), 0);
    EXPECT_EQ(qexpr_load_rules_file(s.q, dir.file("bad.rules").c_str(), err), -1);
    // The operator ends at the blank, so "port = = 80" is refused for the single equals sign.
    EXPECT_STREQ(err, "1:0 opcode=[=] Unsupported");
    EXPECT_EQ(dump(s.q), good);
    EXPECT_EQ(qexpr_check_syntax_file(dir.file("missing").c_str(), err), -1);
    EXPECT_STREQ(err, "file open failed");
    EXPECT_EQ(qexpr_check_syntax_file(dir.file("r.rules").c_str(), err), 0);
    EXPECT_EQ(qexpr_format_rules_file(dir.file("missing").c_str(), err), nullptr);
    EXPECT_STREQ(err, "file open failed");
    EXPECT_EQ(take(qexpr_format_rules_file(dir.file("r.rules").c_str(), err)), "port == 80\n");
}

// A condition's operand is expanded at load time, so its dump shows the result: with QX_HOME set
// to /h, $QX_HOME/x becomes /h/x. The braces in ${QX_HOME}y mark where the name ends, giving /hy.
TEST(QexprSet, OperandsExpandUnlessSingleQuoted) {
    setenv("QX_HOME", "/h", 1);
    dict* d = dict_new(DICT_F_COPY_KEY | DICT_F_STR_VALUE);
    dict_set(d, "QX_HOME", "/dict");  // the dictionary comes first
    dict_set(d, "site", "lan");
    qexpr_vars vars{};
    vars.expand = d;
    str_map text{};
    str_map_init(&text, 0x101);
    // With a variable table given, a condition loads only if its name is known, so each name used
    // below is entered here; x is left out on purpose to get the error.
    for (const char* name : {"a", "b", "c", "d", "e"})
        str_map_set(&text, name, "");
    vars.text = &text;
    // Without a variable table names are not checked and expansion falls back on the environment.
    rule_set plain;
    ASSERT_EQ(plain.load("a == $QX_HOME/x; b == '$QX_HOME/x'; c == ${QX_HOME}y"), 0);
    EXPECT_EQ(dump(plain.q), dump_of("or", "a == /h/x\nb == '$QX_HOME/x'\nc == /hy\n"));
    rule_set with_vars(&vars);
    ASSERT_EQ(with_vars.load("a == $QX_HOME; b endswith .$site; c == $today"), 0);
    char today[16];
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // $today is expected as the local date in year-month-day form, so the test builds the same
    // text with localtime_r.
    strftime(today, sizeof today, "%Y-%m-%d", &tm);
    EXPECT_EQ(dump(with_vars.q),
              dump_of("or", "a == /dict\nb endswith .lan\nc == " + std::string(today) + "\n"));
    std::string err;
    EXPECT_EQ(with_vars.load("x == 1", &err), -1);
    EXPECT_EQ(err, "var [x] does not exist");
    EXPECT_EQ(with_vars.load("@ rule_mode and"), 0);  // commands need no variable
    unsetenv("QX_HOME");
    dict_exit(d);
    str_map_destroy(&text);
}

// The enabled and command flags are written side by side without a separator:
// "11|rule_mode|0|and|0" is an enabled command. A walk gives commands kind 0 and marks them by the
// flag, whereas the parser callback marks them by kind 2.
int collect(int enabled, int is_command, const char* name, int op, const char* value, int kind,
            void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(
        std::to_string(enabled) + std::to_string(is_command) + "|" + name + "|" +
        std::to_string(op) + "|" + value + "|" + std::to_string(kind));
    return 0;
}

TEST(QexprSet, AddCommitCopyAndWalk) {
    rule_set s;
    log_capture cap;
    EXPECT_EQ(qexpr_add_rules(s.q, 1, "level", "==", "3", 0), 0);
    // QX_NONE has no value, so the reference is kept in its braced form ${QX_NONE} and shows that
    // way in both the dump and the walk.
    EXPECT_EQ(qexpr_add_rules(s.q, 0, "msg", "!find", "$QX_NONE", 1), 0);
    // For kind 2 the operator text is not looked up, so "ignored" is accepted and the stored code
    // is 0.
    EXPECT_EQ(qexpr_add_rules(s.q, 1, "rule_mode", "ignored", "and", 2), 0);
    EXPECT_EQ(qexpr_add_rules(s.q, 1, "x", "=~", "1", 0), -1);
    EXPECT_TRUE(cap.contains("opcode=[=~] Unsupported"));
    EXPECT_EQ(qexpr_main_count(s.q), 0);  // pending until committed
    char err[QEXPR_ERR_SIZE];
    ASSERT_EQ(qexpr_commit(s.q, err), 0);
    // A value that holds a $ is dumped in '...', so that reading it back expands nothing.
    EXPECT_EQ(dump(s.q),
              dump_of("and", "level == 3\n~ !msg !find '${QX_NONE}'\n@ rule_mode and\n"));
    std::vector<std::string> walked;
    qexpr_walk_rules(s.q, collect, &walked);
    EXPECT_EQ(walked, (std::vector<std::string>{"10|level|2|3|0", "00|msg|15|${QX_NONE}|1",
                                                "11|rule_mode|0|and|0"}));
    rule_set copy;
    ASSERT_EQ(copy.load("z == 9"), 0);
    // The copy replaces the z == 9 already in the target and carries the mode along, so the dumps
    // and CRCs agree.
    ASSERT_EQ(qexpr_copy_rules(copy.q, s.q), 0);
    EXPECT_EQ(dump(copy.q), dump(s.q));
    EXPECT_EQ(qexpr_rules_crc(copy.q), qexpr_rules_crc(s.q));
    // A failed commit drops the pending statements and keeps the active ones.
    EXPECT_EQ(qexpr_add_rules(s.q, 1, "rule_mode", "", "xor", 2), 0);
    EXPECT_EQ(qexpr_commit(s.q, err), -1);
    EXPECT_STREQ(err, "rule_mode = xor error, [or and]");
    EXPECT_EQ(dump(s.q), dump(copy.q));
    // Pending statements come before those of the next load.
    EXPECT_EQ(qexpr_add_rules(s.q, 1, "first", "==", "1", 0), 0);
    ASSERT_EQ(s.load("second == 2"), 0);
    EXPECT_EQ(dump(s.q), dump_of("and", "first == 1\nsecond == 2\n"));
    EXPECT_EQ(qexpr_add_rules(s.q, 1, "dropped", "==", "1", 0), 0);
    qexpr_reset_pending(s.q);
    // A commit puts the pending list in place of the active rules, so committing an empty list
    // leaves no main rules.
    ASSERT_EQ(qexpr_commit(s.q, err), 0);
    EXPECT_EQ(qexpr_main_count(s.q), 0);
    // Setting the mode acts at once, without a commit.
    qexpr_set_mode(s.q, QEXPR_MODE_OR);
    EXPECT_EQ(dump(s.q), dump_of("or", ""));
}

// Makes a different allocation fail in each round. A load must either fail and keep the old rules
// or succeed with the complete new set, never leave a mix. Both outcomes are accepted, because a
// high nth may lie beyond the allocations the load makes.
TEST(QexprSet, ShortMemoryFailsTheLoadAndKeepsTheRules) {
    rule_set s;
    ASSERT_EQ(s.load("a == 1"), 0);
    const std::string good = dump(s.q);
    for (int nth = 1; nth <= 12; nth++) {
        std::string err;
        int rc = 0;
        {
            // Both helpers end with this inner block, so the dump below, which allocates its text,
            // runs without the forced failure.
            log_capture cap;
            alloc_fail fail(nth);
            rc = s.load("b == 2; c find 'x y'", &err);
        }
        if (rc == 0) {
            EXPECT_EQ(dump(s.q), dump_of("or", "b == 2\nc find \"x y\"\n")) << nth;
            // Puts the starting rules back, so the next round compares against the same dump.
            ASSERT_EQ(s.load("a == 1"), 0);
        } else {
            EXPECT_EQ(dump(s.q), good) << nth;
        }
    }
}

}  // namespace
