// Ini texts: parsing, the key store, writing back (comments kept, values quoted only
// where needed), round trips and the failure paths of the loader.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libconf/dictionary.h"
#include "libconf/ini_text.h"
#include "libconf/iniparser.h"
#include "test_support.h"

namespace {

// Each test builds a store, usually from a text through parse(), then checks it through getters,
// render() or contents(). A store key is the section name, a tab and the key name, while a section
// is an entry under its bare name. dict_ptr owns each store and frees it through dictionary_del
// when a test ends, early exits included. The round-trip table feeds one parameterized test that
// saves, rereads, changes and saves again. Logged errors are caught by a log_capture, which has to
// exist before the call under test, and the loader's error print goes through a global hook that
// its test sets and resets.
struct dict_del {
    void operator()(dictionary* d) const {
        dictionary_del(d);
    }
};
using dict_ptr = std::unique_ptr<dictionary, dict_del>;

// The length travels with the pointer, so the loader is given the exact extent of the text. A load
// that fails gives a null dict_ptr, which callers test before using the store.
dict_ptr parse(const std::string& text) {
    ini_source in{text.data(), text.size(), 0};
    return dict_ptr(iniparser_load_all(&in));
}

// A failed render is recorded as a test failure but does not stop the caller, which then compares
// whatever text was produced.
std::string render(const dictionary* d) {
    std::string out;
    EXPECT_EQ(ini_render_text(d, out), 0);
    return out;
}

// Every section with its keys and values, in order, as one text to compare stores by.
std::string contents(const dictionary* d) {
    // The tab test after the prefix keeps sections with a common start apart: for "a", the key
    // "ab\tw" matches one character but has "b" where the tab must be. With an empty section name
    // the prefix has length 0, so just keys that begin with a tab match, which are those before
    // the first section.
    std::string out;
    auto keys_of = [&](const char* s) {
        // The loop runs over size, the number of slots, and not over n, the number of entries:
        // removed entries leave null keys in between, and a loop to n could miss entries behind
        // them.
        for (int i = 0; i < d->size; ++i) {
            const char* k = d->key[i];
            const size_t len = strlen(s);
            if (k != nullptr && strncmp(k, s, len) == 0 && k[len] == '\t')
                out += std::string("  ") + (k + len + 1) + "=" + d->val[i] + "\n";
        }
    };
    // Keys without a section come first and get no header line, so they cannot be confused with
    // those of a named section.
    keys_of("");
    for (int n = 0; n < iniparser_getnsec(d); ++n) {
        out += std::string("[") + iniparser_getsecname(d, n) + "]\n";
        keys_of(iniparser_getsecname(d, n));
    }
    return out;
}

// Runs a dump function against a stream in memory and returns what it printed. A plain function
// pointer is taken, so a lambda passed here must not capture anything.
std::string capture_file(void (*fn)(const dictionary*, FILE*), const dictionary* d) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    fn(d, f);
    // Closing flushes the stream and sets buf and len to their final values, so it must come
    // before the copy. The buffer comes from malloc and is released with free once copied.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

TEST(dictionary, one_at_a_time_hash_matches_published_values) {
    EXPECT_EQ(dictionary_hash(""), 0u);
    EXPECT_EQ(dictionary_hash("a"), 0xca2e9442u);
    EXPECT_EQ(dictionary_hash("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
}

// Works on the slot arrays directly, because the position of an entry is what decides the order of
// the written text.
TEST(dictionary, slots_keep_file_order_grow_by_doubling_and_reuse_freed_slots) {
    dict_ptr d(dictionary_new(0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 128);
    // k0 to k127 fill the 128 slots a size of 0 gives. The 129th entry, k128, finds no room,
    // doubles the store to 256 and lands at index 128.
    for (int i = 0; i < 129; ++i)
        ASSERT_EQ(dictionary_set(d.get(), ("k" + std::to_string(i)).c_str(), "v"), 0);
    EXPECT_EQ(d->size, 256);
    EXPECT_STREQ(d->key[128], "k128");
    // Replacing a value keeps the slot and drops the new preceding text.
    ASSERT_EQ(dictionary_set(d.get(), "k3", "new", "# dropped\n"), 0);
    EXPECT_STREQ(d->val[3], "new");
    EXPECT_EQ(d->pre[3], nullptr);
    ASSERT_EQ(dictionary_unset(d.get(), "k5"), 0);
    EXPECT_EQ(dictionary_unset(d.get(), "k5"), -1);
    // 129 entries less k5 leave 128. The second removal of k5 failed and must not have lowered the
    // count again.
    EXPECT_EQ(d->n, 128);
    // The search starts at index n (128, taken), so the next free slot is 129.
    ASSERT_EQ(dictionary_set(d.get(), "later", "x"), 0);
    EXPECT_STREQ(d->key[129], "later");
    EXPECT_STREQ(dictionary_get(d.get(), "later", "def"), "x");
    EXPECT_STREQ(dictionary_get(d.get(), "k5", "def"), "def");
}

// A null value prints as UNDEF in both formats. dictionary_dump right-aligns the key to 20
// columns, where the tab inside "s\tk" counts as one character, hence two blanks fewer on the
// second line.
TEST(dictionary, dump_formats) {
    dict_ptr d(dictionary_new(0));
    EXPECT_EQ(capture_file(dictionary_dump, d.get()), "empty dictionary\n");
    dictionary_set(d.get(), "s", nullptr);
    dictionary_set(d.get(), "s\tk", "v");
    EXPECT_EQ(capture_file(dictionary_dump, d.get()),
              "                   s\t[UNDEF]\n                 s\tk\t[v]\n");
    EXPECT_EQ(capture_file(iniparser_dump, d.get()), "[s]=UNDEF\n[s\tk]=[v]\n");
}

// The section "ab" is there to catch a rename that compares only the prefix: its key w must stay
// where it is. A taken target gives -1 and an unknown source gives -2.
TEST(dictionary, section_rename_moves_keys_and_refuses_existing_names) {
    dict_ptr d = parse("[a]\nx=1\ny=2\n[b]\nz=3\n[ab]\nw=4\n");
    ASSERT_NE(d, nullptr);
    log_capture log;
    EXPECT_EQ(iniparser_secrename(d.get(), "a", "b"), -1);
    EXPECT_TRUE(log.contains("nsec=b exist error\n"));
    EXPECT_EQ(iniparser_secrename(d.get(), "nope", "c"), -2);
    ASSERT_EQ(iniparser_secrename(d.get(), "a", "c"), 0);
    // The renamed section keeps its place ahead of [b], and its keys keep their order.
    EXPECT_EQ(contents(d.get()), "[c]\n  x=1\n  y=2\n[b]\n  z=3\n[ab]\n  w=4\n");
    EXPECT_STREQ(iniparser_getstring(d.get(), "c\ty", nullptr), "2");
}

// Parsed text, and the text written back (no byte-order mark).
struct round_trip_case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    const char* text;
    const char* saved;
};

// A section's entries are followed by a blank line unless the text kept before the next section
// takes its place. Lines that are no entry travel with the entry after them. In the duplicates
// row, x stays in its first slot with the value 4, while z joins the first [a] and brings "# about
// a" along. Without any section, the lines are written as the stored key with its leading tab,
// then " = ".
const round_trip_case kRoundTrips[] = {
    {"comment_section_inline_comment", "; comment\n[Net]\nPort = 80 ; inline\n",
     "; comment\n[Net]\nPort=80\n\n"},
    {"double_quotes_keep_semicolon", "[a]\nk = \"x;y\"\n", "[a]\nk=\"x;y\"\n\n"},
    {"single_quotes_around_double", "[a]\nk = 'say \"hi\"; now'\n", "[a]\nk='say \"hi\"; now'\n\n"},
    {"quoted_blanks_kept", "[a]\nk = \"  padded  \"\n", "[a]\nk=\"  padded  \"\n\n"},
    {"two_quotes_and_nothing_are_empty", "[a]\nk = \"\"\nj =\nl=;c\n", "[a]\nk=\nj=\nl=\n\n"},
    {"continuation_joins_lines", "[s]\nab\\\ncd = 1\n", "[s]\nabcd=1\n\n"},
    {"second_section_set_off", "[a]\nx=1\n[b]\ny=2\n", "[a]\nx=1\n\n[b]\ny=2\n\n"},
    {"comment_before_section_replaces_blank", "[a]\nx=1\n# c\n[b]\ny=2\n",
     "[a]\nx=1\n# c\n[b]\ny=2\n\n"},
    {"duplicates_merge_and_keep_comments", "[a]\nx=1\n[b]\ny=2\n# about a\n[a]\nz=3\nx=4\n",
     "[a]\nx=4\n# about a\nz=3\n\n[b]\ny=2\n\n"},
    {"no_section_form", "k=1\n# c\nj = 2\n", "\tk = 1\n# c\n\tj = 2\n"},
    {"keys_before_first_section_kept", "top=1\n[s]\nk=2\n", "top=1\n[s]\nk=2\n\n"},
    {"unreadable_lines_kept", "[s]\ngarbage\n[s] ; c\n[]\nk=1\n",
     "[s]\ngarbage\n[s] ; c\n[]\nk=1\n\n"},
    {"blank_handling", "  [ s ]  \n\t k \t=\t v \t\n", "[s]\nk=v\n\n"},
    {"crlf_lines", "[s]\r\nk=v\r\n", "[s]\nk=v\n\n"},
    {"byte_order_mark_skipped", "\xEF\xBB\xBF[s]\nk=v\n", "[s]\nk=v\n\n"},
    {"tail_kept", "[s]\nk=v\n\n# end\n", "[s]\nk=v\n\n# end\n"},
    {"case_kept", "[MiXed]\nKeY=VaLuE\n", "[MiXed]\nKeY=VaLuE\n\n"},
    {"indented_comment_kept", "[s]\n   # note\nk=v\n", "[s]\n   # note\nk=v\n\n"},
    {"value_holding_equals", "[s]\nk==x\n", "[s]\nk==x\n\n"},
    {"only_comments", "# a\n\n; b\n", "# a\n\n; b\n"},
};

class ini_round_trip : public ::testing::TestWithParam<round_trip_case> {};

// Checks that one save settles the text: parsing the saved form and saving it again must give the
// same bytes. The second half then repeats the trip with added entries.
TEST_P(ini_round_trip, saves_as_expected_and_reads_back_the_same) {
    const round_trip_case& c = GetParam();
    dict_ptr d = parse(c.text);
    ASSERT_NE(d, nullptr);
    const std::string saved = render(d.get());
    EXPECT_EQ(saved, c.saved);
    dict_ptr again = parse(saved);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(contents(again.get()), contents(d.get()));
    EXPECT_EQ(render(again.get()), saved);

    // Changed, written and read again: the changes and every old entry are there.
    const char* first = iniparser_getsecname(d.get(), 0);
    // A text without sections has no first name, so the key becomes "\tadded", an entry ahead of
    // all sections.
    const std::string in_first = std::string(first != nullptr ? first : "") + "\tadded";
    // The outer blanks and the ";" would both be lost in a plain value, so this one depends on
    // quoting.
    ASSERT_EQ(iniparser_set(d.get(), in_first.c_str(), " x;y "), 0);
    // A null value makes the entry a section, here one that the table's texts do not have.
    ASSERT_EQ(iniparser_set(d.get(), "zz", nullptr), 0);
    // Holding both double quotes and "#", this value needs single quotes around it.
    ASSERT_EQ(iniparser_set(d.get(), "zz\tnew", "say \"hi\" # now"), 0);
    const std::string changed = render(d.get());
    dict_ptr changed_back = parse(changed);
    ASSERT_NE(changed_back, nullptr);
    EXPECT_EQ(contents(changed_back.get()), contents(d.get()));
    EXPECT_STREQ(iniparser_getstring(changed_back.get(), "zz\tnew", nullptr), "say \"hi\" # now");
    // Every comment line of the input is still in the text.
    for (size_t at = 0, end; (end = std::string_view(c.text).find('\n', at)) != std::string::npos;
         at = end + 1) {
        const std::string line(c.text + at, end - at);
        // Only lines with the comment sign in their first column are checked here; an indented
        // comment is covered by the comparison with the expected saved text.
        if (line.find_first_of("#;") == 0) {
            EXPECT_NE(changed.find(line + "\n"), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(table, ini_round_trip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ini_parse, values_of_lines) {
    const std::pair<const char*, const char*> cases[] = {
        {"k = \"a;b\" ; c", "a;b"},      // quotes hold ";", the comment goes
        {"k = 'a#b'", "a#b"},            //
        {"k = \"unclosed", "unclosed"},  // a quote without its partner still opens
        {"k = ''", ""},                  //
        {"k = \"\"x", "\"\"x"},          // empty quotes followed by text: plain value
        {"k = a b ", "a b"},             // inner blanks stay
        {"k = #", ""},                   //
        {"k=", ""},                      //
        {"k = x ; y # z", "x"},          //
    };
    for (const auto& [line, value] : cases) {
        dict_ptr d = parse(std::string("[s]\n") + line + "\n");
        ASSERT_NE(d, nullptr) << line;
        // The default "MISSING" tells an empty value from a key that was not stored at all.
        EXPECT_STREQ(iniparser_getstring(d.get(), "s\tk", "MISSING"), value) << line;
    }
}

TEST(ini_parse, syntax_errors_are_logged_and_skipped_as_entries) {
    log_capture log;
    dict_ptr d = parse("[s]\nno equals here\nk=1\n");
    ASSERT_NE(d, nullptr);
    // Lines are counted from 1 and the section header is the first, so the bad line is number 2.
    // Loading goes on after it, and k is still stored.
    EXPECT_TRUE(log.contains("syntax error in (2):\n-> no equals here\n"));
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "s"), 1);
}

TEST(ini_parse, lines_must_fit_the_line_buffer_with_their_newline) {
    const std::string fits(1022, 'x');
    // "k=" and 1020 characters make 1022, or 1023 with the newline, the longest line accepted.
    dict_ptr ok = parse("[s]\nk=" + fits.substr(2) + "\n");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(strlen(iniparser_getstring(ok.get(), "s\tk", "")), 1020u);

    // 1023 characters need 1024 with the newline and are refused. One such line fails the whole
    // load: the result is null, not a store with the other entries.
    for (const size_t len : {size_t{1023}, size_t{1100}}) {
        log_capture log;
        EXPECT_EQ(parse("[s]\nk=" + std::string(len - 2, 'x') + "\nj=1\n"), nullptr) << len;
        EXPECT_TRUE(log.contains("input line too long in (2): \n")) << len;
    }
    // The last line too: written back with its newline it would no longer fit.
    EXPECT_EQ(parse("[s]\nk=" + std::string(1021, 'x')), nullptr);
    // A continued line counts as one.
    EXPECT_EQ(parse("[s]\nk=" + std::string(600, 'x') + "\\\n" + std::string(600, 'y') + "\n"),
              nullptr);
}

// Moves the failing allocation one step further in each round, so that the load is interrupted at
// different points.
TEST(ini_parse, running_out_of_memory_keeps_the_entries_read_so_far) {
    const std::string text = "[s]\na=1\nb=2\n# c\nc=3\n[t]\nd=4\n";
    dict_ptr full = parse(text);
    const std::string all = contents(full.get());
    bool saw_partial = false;
    for (int nth = 1; nth < 40; ++nth) {
        log_capture log;
        dict_ptr d;
        {
            // The inner block limits the failing allocations to the load; the comparisons below
            // run after it has ended.
            alloc_fail fail(nth, true);
            d = parse(text);
        }
        if (d == nullptr)
            continue;  // the store itself could not be made
        const std::string got = contents(d.get());
        // What was read must be a leading piece of the full listing, such as "[s]" with a=1 alone.
        // An entry that was skipped while a later one was stored would break this.
        EXPECT_EQ(all.compare(0, got.size(), got), 0) << nth;
        if (got != all) {
            saw_partial = true;
            EXPECT_TRUE(log.contains("memory allocation failure\n")) << nth;
        }
    }
    // Without this the test could pass when each round gave either no store or a full one.
    EXPECT_TRUE(saw_partial);
}

// Global because the print hook is a bare function without a context argument. It keeps its lines
// between calls, so a test clears it first.
std::vector<std::string> g_printed;
// Formats into a fixed buffer, so a message longer than 511 characters is cut and would not match
// the expected text.
LOG2_PRINTF_FMT(1, 2) int record_print(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_printed.emplace_back(buf);
    return 0;
}

TEST(ini_load, files_text_and_the_error_print) {
    temp_dir dir;
    const std::string good = dir.file("a.ini");
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // it is loaded.
    std::ofstream(good) << "[s]\nk=v\n";
    const std::string dat = dir.file("a.DAT");
    std::ofstream(dat) << "[s]\nk=v\n";

    g_printed.clear();
    iniparser_set_error_print(record_print);
    dict_ptr d(iniparser_load(good.c_str()));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(iniparser_getstring(d.get(), "s\tk", nullptr), "v");
    // The content is the same as in the .ini file, so the refusal comes from the name's extension.
    // It prints nothing through the hook, as the exact list below shows.
    EXPECT_EQ(dict_ptr(iniparser_load(dat.c_str())), nullptr);  // no decode step
    EXPECT_EQ(dict_ptr(iniparser_load(dir.file("missing.ini").c_str())), nullptr);
    EXPECT_EQ(dict_ptr(iniparser_load_str(nullptr)), nullptr);
    // The hook outlives the test, so it is put back before the results are compared.
    iniparser_set_error_print(nullptr);
    EXPECT_EQ(g_printed,
              (std::vector<std::string>{"iniparser: cannot open " + dir.file("missing.ini") + "\n",
                                        "iniparser: cannot open [str]\n"}));

    dict_ptr s(iniparser_load_str("\xEF\xBB\xBF[s]\nk=w\n"));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(iniparser_getstring(s.get(), "s\tk", nullptr), "w");
}

TEST(ini_read, typed_values) {
    dict_ptr d = parse(
        "[n]\ndec=42\nhex=0x1f\noct=010\nneg=-7\nf=2.5\nyes=Yes\nno=false\n"
        "odd=maybe\none=1\n");
    ASSERT_NE(d, nullptr);
    const dictionary* p = d.get();
    EXPECT_EQ(iniparser_getint(p, "n\tdec", -1), 42);
    EXPECT_EQ(iniparser_getint(p, "n\thex", -1), 31);
    // The prefix picks the number base: 010 is read as octal and gives 8, as 0x1f gives 31.
    EXPECT_EQ(iniparser_getint(p, "n\toct", -1), 8);
    EXPECT_EQ(iniparser_getint(p, "n\tneg", -1), -7);
    EXPECT_EQ(iniparser_getint(p, "n\tmissing", -1), -1);
    EXPECT_DOUBLE_EQ(iniparser_getdouble(p, "n\tf", 0), 2.5);
    EXPECT_DOUBLE_EQ(iniparser_getdouble(p, "n\tmissing", 1.5), 1.5);
    EXPECT_EQ(iniparser_getboolean(p, "n\tyes", -1), 1);
    EXPECT_EQ(iniparser_getboolean(p, "n\tno", -1), 0);
    EXPECT_EQ(iniparser_getboolean(p, "n\tone", -1), 1);
    // A word that is neither yes nor no gives the default, just as a missing key does.
    EXPECT_EQ(iniparser_getboolean(p, "n\todd", -1), -1);
    EXPECT_EQ(iniparser_getboolean(p, "n\tmissing", -1), -1);
    EXPECT_EQ(iniparser_find_entry(p, "n"), 1);
    EXPECT_EQ(iniparser_find_entry(p, "n\tnope"), 0);
    EXPECT_EQ(iniparser_getnsec(p), 1);
    EXPECT_STREQ(iniparser_getsecname(p, 0), "n");
    EXPECT_EQ(iniparser_getsecname(p, 1), nullptr);
    // The count must be confirmed first: iniparser_getseckeys is given no array size, and keys has
    // room for exactly 9.
    ASSERT_EQ(iniparser_getsecnkeys(p, "n"), 9);
    const char* keys[9];
    ASSERT_EQ(iniparser_getseckeys(p, "n", keys), keys);
    // The names come back without their section and in file order.
    EXPECT_STREQ(keys[0], "dec");
    EXPECT_STREQ(keys[8], "one");
    EXPECT_EQ(iniparser_getseckeys(p, "missing", keys), nullptr);
}

// Double quotes are the first choice, and single quotes serve when the value itself holds double
// ones. With both kinds inside and a backslash at the end, neither fits, so " ;" is added: the
// empty comment keeps the backslash from joining the next line and is dropped on reading.
TEST(ini_write, values_are_quoted_only_where_they_would_not_read_back) {
    // value, how its line is written
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "k=plain"},
        {"a;b", "k=\"a;b\""},
        {"x#y", "k=\"x#y\""},
        {" lead", "k=\" lead\""},
        {"trail\t", "k=\"trail\t\""},
        {"say \"hi\"; x", "k='say \"hi\"; x'"},
        {"\"q", "k='\"q'"},
        {"ends\\", "k=\"ends\\\""},
        {"\"\"", "k='\"\"'"},
        {"''", "k=\"''\""},
        {"", "k="},
        {"it's", "k=it's"},
        {"a'b\"c\\", "k=a'b\"c\\ ;"},
    };
    for (const auto& [value, line] : cases) {
        dict_ptr d = parse("[s]\n");
        ASSERT_EQ(iniparser_set(d.get(), "s\tk", value), 0) << value;
        const std::string saved = render(d.get());
        EXPECT_EQ(saved, std::string("[s]\n") + line + "\n\n") << value;
        dict_ptr back = parse(saved);
        // Reading the line back proves that the chosen form loses nothing, beyond matching the
        // expected spelling.
        EXPECT_STREQ(iniparser_getstring(back.get(), "s\tk", nullptr), value) << value;
    }
}

TEST(ini_write, entries_that_cannot_read_back_are_refused) {
    dict_ptr d = parse("[s]\nk=old\n");
    // Even before "k=" is added, 1030 characters exceed the 1022 that a line can hold.
    const std::string long_value(1030, 'v');
    const std::pair<const char*, const char*> refused[] = {
        {"s\tk", "both ' and \" ;"},   // no quote can hold it
        {"s\tk", "line\nbreak"},       //
        {"s\tk", long_value.c_str()},  // longer than a line
        {"s\t", "v"},                  // empty key
        {"s\tk=x", "v"},               // "=" in a key
        {"s\t#k", "v"},                // would read as a comment
        {"s\t k", "v"},                // blanks around a key are lost
        {"bad]name\tk", "v"},          // section name cut at "]"
        {"s", "value of a section"},   // a section entry takes no value
        {"", nullptr},                 // empty section name
    };
    for (const auto& [key, value] : refused)
        EXPECT_EQ(iniparser_set(d.get(), key, value), -1) << key;
    // The refused calls share one store, so the old value and the unchanged text show that none of
    // them left a partial change.
    EXPECT_STREQ(iniparser_getstring(d.get(), "s\tk", nullptr), "old");
    EXPECT_EQ(render(d.get()), "[s]\nk=old\n\n");
}

// New entries take slots behind those of [b], yet the writer gathers keys by section, so "new"
// appears under [a] and ahead of the blank line that belongs to [b].
TEST(ini_write, sections_and_keys_added_later_go_to_their_section) {
    dict_ptr d = parse("# head\n[a]\nx=1\n\n[b]\ny=2\n");
    ASSERT_EQ(iniparser_set(d.get(), "a\tnew", "n"), 0);
    ASSERT_EQ(iniparser_set(d.get(), "c", nullptr), 0);
    ASSERT_EQ(iniparser_set(d.get(), "c\tz", "3"), 0);
    EXPECT_EQ(render(d.get()), "# head\n[a]\nx=1\nnew=n\n\n[b]\ny=2\n\n[c]\nz=3\n\n");
    // Removing a section takes its keys and its preceding text with it, so a single blank line
    // remains between [a] and [c]. A second removal finds nothing and gives -2.
    EXPECT_EQ(iniparser_del_sec(d.get(), "b"), 0);
    EXPECT_EQ(iniparser_del_sec(d.get(), "b"), -2);
    EXPECT_EQ(render(d.get()), "# head\n[a]\nx=1\nnew=n\n\n[c]\nz=3\n\n");
    // The lambda supplies the extra arguments of the section dump so that it fits capture_file.
    // Unlike the full text, this output has no closing blank line.
    EXPECT_EQ(
        capture_file([](const dictionary* p, FILE* f) { iniparser_dumpsection_ini(p, "c", 0, f); },
                     d.get()),
        "[c]\nz=3\n");
}

}  // namespace
