// The operand table against what each operand is meant to do: every key and every word of
// the comma lists, parsed on a default options record, changes exactly the fields and flag
// bits written down here, and nothing else. A key or word added to the tables without a
// line here (or dropped from them) fails the coverage checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/string/str_size.h"
#include "test_support.h"
#include "vzdd_args.h"

namespace {

struct options {
    dd_options o;
    options() {
        dd_opts_default(&o);
    }
    ~options() {
        dd_opts_free(&o);
    }
    options(const options&) = delete;
    options& operator=(const options&) = delete;
};

const char* str(const char* s) {
    return s != nullptr ? s : "(null)";
}

// Every field that differs, by name.
std::string differences(const dd_options& got, const dd_options& want) {
    std::string out;
    auto num = [&](const char* name, long long g, long long w) {
        if (g != w) {
            out += std::string(name) + ": got " + std::to_string(g) + ", want " +
                   std::to_string(w) + "\n";
        }
    };
    auto text = [&](const char* name, const char* g, const char* w) {
        if (std::string(str(g)) != str(w) || (g == nullptr) != (w == nullptr)) {
            out += std::string(name) + ": got " + str(g) + ", want " + str(w) + "\n";
        }
    };
    num("mode", got.mode, want.mode);
    num("flags", got.flags, want.flags);
    text("if", got.if_, want.if_);
    text("of", got.of, want.of);
    text("proxy", got.proxy, want.proxy);
    text("proxy_url", got.proxy_url, want.proxy_url);
    num("count", got.count, want.count);
    num("seek", got.seek, want.seek);
    num("skip", got.skip, want.skip);
    num("ibs", got.ibs, want.ibs);
    num("obs", got.obs, want.obs);
    num("hash_bs", got.hash_bs, want.hash_bs);
    num("bs_count", got.bs_count, want.bs_count);
    num("bad_retry_count", got.bad_retry_count, want.bad_retry_count);
    num("bad_skip_sectors", got.bad_skip_sectors, want.bad_skip_sectors);
    text("bad_fill_str", got.bad_fill_str, want.bad_fill_str);
    num("retry_mode", got.retry_mode, want.retry_mode);
    num("retry_delay_seconds", got.retry_delay_seconds, want.retry_delay_seconds);
    num("retry_timeout_minutes", got.retry_timeout_minutes, want.retry_timeout_minutes);
    num("retry_open", got.retry_open, want.retry_open);
    num("disable_os_hibernate", got.disable_os_hibernate, want.disable_os_hibernate);
    num("disable_pack_transport", got.disable_pack_transport, want.disable_pack_transport);
    num("cool_run_ms", got.cool_run_ms, want.cool_run_ms);
    num("cool_rest_ms", got.cool_rest_ms, want.cool_rest_ms);
    num("clear_fill", got.clear_fill, want.clear_fill);
    num("hash_set", got.hash_set, want.hash_set);
    num("bcount_param", got.bcount_param, want.bcount_param);
    num("diff_unit", got.diff_unit, want.diff_unit);
    num("diff_max", got.diff_max, want.diff_max);
    num("thread_attr", got.thread_attr != nullptr, want.thread_attr != nullptr);
    return out;
}

char* dup(const char* s) {
    return strdup(s);
}

// One key: operands given first (to move a field off its default), the operand itself,
// and what it does to the options the first ones left.
struct key_case {
    const char* key;
    std::vector<std::string> before;
    std::string value;
    std::function<void(dd_options&)> effect;
};

const std::vector<key_case>& key_cases() {
    static const std::vector<key_case> cases = {
        {"bs", {}, "3k", [](dd_options& o) { o.ibs = o.obs = 3072; }},
        {"ibs", {}, "5k", [](dd_options& o) { o.ibs = 5120; }},
        {"obs", {}, "7b", [](dd_options& o) { o.obs = 7 * 512; }},
        {"mbs", {}, "1M", [](dd_options& o) { o.hash_bs = 1 << 20; }},
        {"count",
         {},
         "11",
         [](dd_options& o) {
             o.count = 11;
             o.flags |= DD_FLAG_COUNT;
         }},
        {"seek", {}, "13", [](dd_options& o) { o.seek = 13; }},
        {"skip", {}, "17", [](dd_options& o) { o.skip = 17; }},
        {"offset",
         {},
         "19k",
         [](dd_options& o) {
             o.seek = o.skip = 19 * 1024;
             o.flags |= DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES;
         }},
        {"if", {}, "/in", [](dd_options& o) { o.if_ = dup("/in"); }},
        {"of", {}, "/out", [](dd_options& o) { o.of = dup("/out"); }},
        {"proxy", {}, "p1", [](dd_options& o) { o.proxy = dup("p1"); }},
        {"proxy_url", {}, "http://h:1", [](dd_options& o) { o.proxy_url = dup("http://h:1"); }},
        {"conv", {}, "fsync,swab", [](dd_options& o) { o.flags |= DD_FLAG_FSYNC | DD_FLAG_SWAB; }},
        {"iflag", {}, "direct", [](dd_options& o) { o.flags |= DD_FLAG_IDIRECT; }},
        {"oflag", {}, "direct", [](dd_options& o) { o.flags |= DD_FLAG_ODIRECT; }},
        {"status", {}, "sha1", [](dd_options& o) { o.flags |= DD_FLAG_STATUS_SHA1; }},
        {"level", {}, "warn", [](dd_options&) {}},  // the log context's level, checked below
        {"retry_open",
         {},
         "3",
         [](dd_options& o) {
             o.retry_open = 3;
             o.retry_mode = 2;
         }},
        {"retry_timeout_minutes",
         {"retry_open=3"},
         "31",
         [](dd_options& o) {
             o.retry_timeout_minutes = 31;
             o.retry_mode = 1;
         }},
        {"retry_delay_seconds", {}, "37", [](dd_options& o) { o.retry_delay_seconds = 37; }},
        {"bad_fill_str", {}, "ab", [](dd_options& o) { strcpy(o.bad_fill_str, "ab"); }},
        {"bad_skip_sectors", {}, "23", [](dd_options& o) { o.bad_skip_sectors = 23; }},
        {"bad_retry_count", {}, "29", [](dd_options& o) { o.bad_retry_count = 29; }},
        {"disable_os_hibernate", {}, "0", [](dd_options& o) { o.disable_os_hibernate = 0; }},
        {"disable_pack_transport", {}, "1", [](dd_options& o) { o.disable_pack_transport = 1; }},
        {"cool_down",
         {},
         "5-2",
         [](dd_options& o) {
             o.cool_run_ms = 300000;
             o.cool_rest_ms = 120000;
         }},
        {"bs_count", {}, "41", [](dd_options& o) { o.bs_count = 41; }},
        {"clear_mode",
         {},
         "ab",
         [](dd_options& o) {
             o.mode = DD_MODE_CLEAR;
             o.clear_fill = 0xab;
         }},
        {"hash_mode",
         {},
         "sha1",
         [](dd_options& o) {
             o.mode = DD_MODE_HASH;
             o.hash_set = static_cast<int32_t>(HASH_MODE_SHA1);
             o.bs_count = 32;
         }},
        {"bcount_mode",
         {},
         "u8",
         [](dd_options& o) {
             o.mode = DD_MODE_BCOUNT;
             o.bs_count = 32;
         }},
        {"diff_mode",
         {"diff_mode=bin", "bs_count=3"},
         "bs",
         [](dd_options& o) {
             o.mode = DD_MODE_DIFF;
             o.diff_unit = 4;
             o.diff_max = 8;
             o.bs_count = 1024;
             o.hash_bs = 65536;
         }},
        {"diff_mode",
         {},
         "byte",
         [](dd_options& o) {
             o.mode = DD_MODE_DIFF;
             o.diff_unit = 2;
             o.diff_max = 8;
             o.bs_count = 1024;
             o.hash_bs = 65536;
         }},
        {"diff_mode",
         {},
         "bin",
         [](dd_options& o) {
             o.mode = DD_MODE_DIFF_BIN;
             o.diff_unit = 2;
             o.diff_max = 8;
             o.bs_count = 1024;
             o.hash_bs = 65536;
         }},
        {"diff_max_count", {}, "43", [](dd_options& o) { o.diff_max = 43; }},
        {"sync_mode",
         {"hash_mode=md5"},
         "auto",
         [](dd_options& o) {
             o.mode = DD_MODE_SYNC;
             o.bs_count = 1024;
             o.hash_bs = 65536;
         }},
        // hash_mode= after sync_mode= names the sync's digest and changes nothing else.
        {"hash_mode",
         {"sync_mode=auto", "bs_count=3"},
         "psha1",
         [](dd_options& o) { o.hash_set = static_cast<int32_t>(HASH_MODE_PSHA1); }},
        // Quiet runs without a digest or a printed result.
        {"status",
         {"clear_mode=ab"},
         "none",
         [](dd_options& o) { o.flags |= DD_FLAG_STATUS_NONE; }},
        {"status",
         {"diff_mode=byte"},
         "none,noxfer",
         [](dd_options& o) { o.flags |= DD_FLAG_STATUS_NONE | DD_FLAG_STATUS_NOXFER; }},
    };
    return cases;
}

// The state the operands of before leave, to which a case's effect is added.
void parse_all(dd_options* o, const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        ASSERT_EQ(dd_parse_operand(o, a.c_str(), nullptr), VZDD_ARG_OK) << a;
    }
}

TEST(VzddArgsTable, EveryKeyHasACaseAndEveryCaseAKey) {
    std::set<std::string> table;
    for (const vzdd_operand& op : vzdd_operands()) {
        EXPECT_TRUE(table.insert(op.name).second) << "key twice: " << op.name;
    }
    std::set<std::string> cased;
    for (const key_case& c : key_cases()) {
        cased.insert(c.key);
    }
    EXPECT_EQ(table, cased);
    EXPECT_EQ(table.size(), 33u);
}

TEST(VzddArgsTable, EveryKeyLandsInItsFieldsAndNowhereElse) {
    const int saved_level = log2_get_level(nullptr);
    for (const key_case& c : key_cases()) {
        const std::string arg = std::string(c.key) + "=" + c.value;
        SCOPED_TRACE(arg);
        options got;
        options want;
        parse_all(&got.o, c.before);
        parse_all(&want.o, c.before);
        c.effect(want.o);
        ASSERT_EQ(dd_parse_operand(&got.o, arg.c_str(), nullptr), VZDD_ARG_OK);
        EXPECT_EQ(differences(got.o, want.o), "");
    }
    EXPECT_EQ(log2_get_level(nullptr), log2_level_parse("warn"));  // level=warn
    log2_set_level(nullptr, saved_level);
}

// A refused value, and a comma list with one unknown word, leave every field as it was.
TEST(VzddArgsTable, ARefusedOperandChangesNothing) {
    for (const char* arg :
         {"bs=abc", "ibs=3G", "count=x", "offset=-1", "if", "retry_open=ten", "bs_count=0",
          "disable_os_hibernate=", "cool_down=5", "clear_mode=101", "hash_mode=nothing",
          "diff_mode=words", "conv=notrunc,nosuch", "iflag=file,seek_bytes", "status=md5,",
          // mode words that are not the key's
          "sync_mode=xyz", "sync_mode=", "sync_mode=AUTO", "bcount_mode=1", "bcount_mode=",
          // sizes only one of GNU dd and the size parser reads, or reads otherwise
          "bs=1kk", "bs=1e3", "bs=1.5M", "bs=1xk", "count=0.5k", "skip=1m", "seek=1kb", "obs=1B",
          "mbs=1KiB", "count=+5", "count= 5", "skip=2x3",
          // negative counts, times and sectors of the retries
          "retry_open=-1", "bad_retry_count=-1", "retry_delay_seconds=-5",
          "retry_timeout_minutes=-1", "bad_skip_sectors=-128",
          // on/off keys take 1 or 0 only
          "disable_os_hibernate=-1", "disable_os_hibernate=2", "disable_os_hibernate=255",
          "disable_os_hibernate=01", "disable_pack_transport=-1", "disable_pack_transport=2",
          "disable_pack_transport=255", "disable_pack_transport=1,0",
          // another mode, or a quiet run that would hide the hash it is asked for
          "diff_mode=byte", "bcount_mode=u8", "clear_mode=0", "status=none"}) {
        SCOPED_TRACE(arg);
        options got;
        options want;
        parse_all(&got.o, {"hash_mode=md5", "bs=1k"});
        parse_all(&want.o, {"hash_mode=md5", "bs=1k"});
        EXPECT_NE(dd_parse_operand(&got.o, arg, nullptr), VZDD_ARG_OK);
        EXPECT_EQ(differences(got.o, want.o), "");
    }
}

// Operands that contradict the ones before them: a second mode (hash_mode= and sync_mode=
// join), and status=none with what it would hide. The conflict names the key refused and
// the reason the command prints; the options stay as they were.
TEST(VzddArgsTable, ContradictionsAreRefused) {
    struct conflict_case {
        std::vector<std::string> before;
        const char* arg;
        const char* key;
        const char* reason;
    };
    const conflict_case cases[] = {
        {{"diff_mode=byte"},
         "sync_mode=auto",
         "sync_mode",
         "[diff_mode] and [sync_mode] are two modes; a run has one"},
        {{"sync_mode=auto"},
         "diff_mode=bin",
         "diff_mode",
         "[sync_mode] and [diff_mode] are two modes; a run has one"},
        {{"diff_mode=bs"},
         "hash_mode=md5",
         "hash_mode",
         "[diff_mode] and [hash_mode] are two modes; a run has one"},
        {{"hash_mode=md5"},
         "diff_mode=byte",
         "diff_mode",
         "[hash_mode] and [diff_mode] are two modes; a run has one"},
        {{"hash_mode=md5"},
         "bcount_mode=u8",
         "bcount_mode",
         "[hash_mode] and [bcount_mode] are two modes; a run has one"},
        {{"bcount_mode=u8"},
         "clear_mode=0",
         "clear_mode",
         "[bcount_mode] and [clear_mode] are two modes; a run has one"},
        {{"clear_mode=ff"},
         "sync_mode=auto",
         "sync_mode",
         "[clear_mode] and [sync_mode] are two modes; a run has one"},
        {{"hash_mode=sha1", "sync_mode=auto"},
         "bcount_mode=u8",
         "bcount_mode",
         "[sync_mode] and [bcount_mode] are two modes; a run has one"},
        {{"status=none"},
         "status=md5",
         "status",
         "[status=none] would drop what [status=md5] prints; status=noxfer drops the progress "
         "lines and keeps it"},
        {{}, "status=none,sha1", "status", "[status=none] would drop what [status=sha1] prints"},
        {{"status=md5"},
         "status=noxfer,none",
         "status",
         "[status=none] would drop what [status=md5] prints"},
        {{"status=none"},
         "hash_mode=sha256",
         "hash_mode",
         "[status=none] would drop what [hash_mode] prints"},
        {{"bcount_mode=u8"},
         "status=none",
         "status",
         "[status=none] would drop what [bcount_mode] prints"},
    };
    for (const conflict_case& c : cases) {
        SCOPED_TRACE(c.arg);
        options got;
        options want;
        parse_all(&got.o, c.before);
        parse_all(&want.o, c.before);
        vzdd_arg_error err{};
        EXPECT_EQ(dd_parse_operand(&got.o, c.arg, &err), VZDD_ARG_CONFLICT);
        EXPECT_STREQ(err.key, c.key);
        EXPECT_STREQ(err.word, "");
        EXPECT_EQ(std::string(err.reason).rfind(c.reason, 0), 0u) << err.reason;
        EXPECT_EQ(differences(got.o, want.o), "");
    }
}

std::string with_case(const char* s, int mode) {
    std::string r = s;
    for (char& c : r) {
        c = static_cast<char>(mode == 1 ? tolower(c) : mode == 2 ? toupper(c) : c);
    }
    return r;
}

// The size parser's reading of a text: false when it refuses it (with its log line).
bool parser_reads(const std::string& text, uint64_t* v) {
    log_capture cap;
    *v = str_to_size(text.c_str());
    return cap.text().empty();
}

// Sizes against GNU dd: every suffix of the size parser's table in three cases, and the
// forms only one of the two reads (fractions, exponents, chained suffixes, signs, blanks,
// products, dd's KiB). An operand is taken exactly when both read it as the same count,
// and then it is that count.
TEST(VzddArgsTable, SizesAreWhatGnuDdAndTheSizeParserAgreeOn) {
    temp_dir dir;
    std::set<std::string> forms = {"1kk", "1e3", "1.5M", "0.5k", "1.",   "1e3k", "1bk",
                                   "1xk", "5x3", "2x1k", "1KiB", "1MiB", "+5",   " 5",
                                   "5 ",  "-5",  "0x10", "1,5k", "",     "k",    "1D",
                                   "1E",  "1EB", "1TD",  "1PD",  "01k",  "007",  "1000P"};
    for (const size_suffix* row = size_suffix_table; row->suffix != nullptr; row++) {
        for (int mode = 0; mode < 3; mode++) {
            for (const char* number : {"0", "1", "3", "1000"}) {
                forms.insert(number + with_case(row->suffix, mode));
            }
        }
    }
    // The size parser reads the number up to its first stray character and dd multiplies
    // the two sides of "x": the same count by chance, not by the same reading.
    // Zero is zero whatever the unit: dd's byte "B" is the parser's block, and dd's
    // "0x10" is 0 times 16 where the parser stops reading at the "x".
    const std::set<std::string> by_chance = {"2x1k", "0B", "0x10"};
    std::set<std::string> taken_suffixes;
    for (const std::string& form : forms) {
        SCOPED_TRACE("[" + form + "]");
        options o;
        const int rc = dd_parse_operand(&o.o, ("seek=" + form).c_str(), nullptr);
        const auto dd = gnu_dd_size(dir, form);
        uint64_t v = 0;
        const bool agree = dd.has_value() && parser_reads(form, &v) && v == *dd;
        if (rc == VZDD_ARG_OK) {
            EXPECT_TRUE(agree) << "dd: " << (dd ? std::to_string(*dd) : "refused") << ", parser "
                               << v;
            EXPECT_EQ(static_cast<uint64_t>(o.o.seek), dd.value_or(0));
            const size_t digits = form.find_first_not_of("0123456789");
            taken_suffixes.insert(digits == std::string::npos ? "" : form.substr(digits));
        } else {
            EXPECT_EQ(rc, VZDD_ARG_USAGE);
            EXPECT_TRUE(!agree || by_chance.count(form) != 0)
                << "both read " << v << " and the operand was refused";
        }
    }
    // c w b k K kB KB kD KD M MB MD G GB GD T TB P PB, and none.
    EXPECT_EQ(taken_suffixes.size(), 20u);
}

// The words of the comma lists and their bits, as the engine reads them. "file" turns
// the image probing of its side off.
struct word_case {
    const char* key;
    const char* word;
    uint32_t bit;
    bool clears;
};

constexpr word_case kWords[] = {
    {"conv", "notrunc", 0x1, false},
    {"conv", "sync", 0x2, false},
    {"conv", "noerror", 0x4, false},
    {"conv", "fsync", 0x8, false},
    {"conv", "swab", 0x10, false},
    {"conv", "resume", 0x20, false},
    {"conv", "bad_read", 0x40, false},
    {"conv", "off_blocks", 0x80, false},
    {"conv", "cal_one_task", 0x100, false},
    {"conv", "cal_force_local", 0x200, false},
    {"iflag", "skip_bytes", 0x10000, false},
    {"iflag", "direct", 0x20000, false},
    {"iflag", "file", 0x40000, true},
    {"iflag", "vss", 0x80000, false},
    {"oflag", "seek_bytes", 0x100000, false},
    {"oflag", "direct", 0x200000, false},
    {"oflag", "file", 0x400000, true},
    {"status", "none", 0x1000000, false},
    {"status", "noxfer", 0x2000000, false},
    {"status", "md5", 0x4000000, false},
    {"status", "sha1", 0x8000000, false},
};

TEST(VzddArgsTable, EveryWordOfTheTablesHasACase) {
    std::set<std::string> table;
    for (const vzdd_operand& op : vzdd_operands()) {
        if (op.kind != vzdd_kind::words) {
            continue;
        }
        for (const vzdd_word& w : op.words) {
            if (strcmp(w.key, op.name) == 0) {
                EXPECT_TRUE(table.insert(std::string(w.key) + "=" + w.word).second) << w.word;
            }
        }
    }
    std::set<std::string> cased;
    for (const word_case& c : kWords) {
        cased.insert(std::string(c.key) + "=" + c.word);
    }
    EXPECT_EQ(table, cased);
}

TEST(VzddArgsTable, EveryWordSetsOrClearsItsBitAlone) {
    std::map<std::string, std::string> lists;
    std::map<std::string, uint32_t> set_by_list;
    std::map<std::string, uint32_t> cleared_by_list;
    for (const word_case& c : kWords) {
        const std::string arg = std::string(c.key) + "=" + c.word;
        SCOPED_TRACE(arg);
        options got;
        options want;
        ASSERT_EQ(dd_parse_operand(&got.o, arg.c_str(), nullptr), VZDD_ARG_OK);
        want.o.flags = c.clears ? want.o.flags & ~c.bit : want.o.flags | c.bit;
        EXPECT_EQ(differences(got.o, want.o), "");
        if (c.clears) {
            EXPECT_NE(options().o.flags & c.bit, 0u);  // on by default
        }
        // status=none contradicts the digests of its list (ContradictionsAreRefused).
        if (c.bit == DD_FLAG_STATUS_NONE) {
            continue;
        }
        std::string& list = lists[c.key];
        list += (list.empty() ? "" : ",") + std::string(c.word);
        (c.clears ? cleared_by_list : set_by_list)[c.key] |= c.bit;
    }
    // All the words of a key in one list, and the same list again: the union of the bits.
    for (const auto& [key, list] : lists) {
        const std::string arg = key + "=" + list;
        SCOPED_TRACE(arg);
        options got;
        ASSERT_EQ(dd_parse_operand(&got.o, arg.c_str(), nullptr), VZDD_ARG_OK);
        ASSERT_EQ(dd_parse_operand(&got.o, arg.c_str(), nullptr), VZDD_ARG_OK);
        const uint32_t want = (options().o.flags & ~cleared_by_list[key]) | set_by_list[key];
        EXPECT_EQ(got.o.flags, want);
    }
}

// A word of another list, a misspelt or empty word is refused with the word and the key
// the command's message names; a key that is not an operand (some the usage text names)
// is the usage exit.
TEST(VzddArgsTable, UnknownWordsAndKeysAreRefused) {
    struct bad_word {
        const char* arg;
        const char* word;
        const char* key;
    };
    for (const bad_word& c :
         {bad_word{"conv=nosuch", "nosuch", "conv"}, bad_word{"conv=notrunc,,sync", "", "conv"},
          bad_word{"conv=NOTRUNC", "NOTRUNC", "conv"},
          bad_word{"iflag=seek_bytes", "seek_bytes", "iflag"},
          bad_word{"iflag=direct,file,vss,direct ", "direct ", "iflag"},
          bad_word{"oflag=skip_bytes", "skip_bytes", "oflag"},
          bad_word{"oflag=vss", "vss", "oflag"}, bad_word{"status=sha256", "sha256", "status"},
          bad_word{"status=", "", "status"}}) {
        SCOPED_TRACE(c.arg);
        options o;
        vzdd_arg_error err{};
        EXPECT_EQ(dd_parse_operand(&o.o, c.arg, &err), VZDD_ARG_BAD_WORD);
        EXPECT_STREQ(err.word, c.word);
        EXPECT_STREQ(err.key, c.key);
    }
    for (const char* arg : {"nokey=1", "retry=3", "proxy_name=x", "BS=1k", "bs =1k", " bs=1k", "=1",
                            "conv", "iflags=direct", "cool_down_=1-1", "hash=md5"}) {
        SCOPED_TRACE(arg);
        options o;
        vzdd_arg_error err{};
        EXPECT_EQ(dd_parse_operand(&o.o, arg, &err), VZDD_ARG_USAGE);
        EXPECT_STREQ(err.word, "");
    }
}

// The usage text, built from the tables, word for word.
TEST(VzddArgsTable, UsageTextIsUnchanged) {
    const char* want =
        "vzdd v1.7.5.0 (2024-5-13) [big] - convert and copy a file [staic]\n"
        "vzdd is free to use for imaging and migrating disks; it comes without warranty.\n"
        "\n"
        "usage: vzdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
        "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
        "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
        "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
        "\tbs=BYTES    read and write BYTES bytes at a time\n"
        "\tibs=N       Read N bytes at a time\n"
        "\tobs=N       Write N bytes at a time\n"
        "\tmbs=N       Sync Diff N bytes at a time\n"
        "\tcount=N     copy only N input blocksn\n"
        "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
        "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
        "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
        "\tif=FILE     read from FILE instead of stdin\n"
        "\tof=FILE     write to FILE instead of stdout\n"
        "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
        "\tconv=notrunc   Don't truncate output file\n"
        "\tconv=noerror   Stop at the first read error (no fill, no retry)\n"
        "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
        "\tconv=sync      Pad blocks with zeros\n"
        "\tconv=fsync     Physically write data out before finishing\n"
        "\tconv=swab      Swap every pair of bytes\n"
        "\tconv=resume    Continue writing at the end of the output file\n"
        "\tconv=off_blocks offset=N is in BLOCKS\n"
        "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
        "\tconv=cal_force_local [hash bcount] force local calculation\n"
        "\tiflag=skip_bytes skip=N is in bytes\n"
        "\toflag=seek_bytes seek=N is in bytes\n"
        "\tiflag=direct   use direct I/O for data\n"
        "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
        "\tiflag=vss   use windows shadow copy file\n"
        "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
        "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
        "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
        "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
        "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
        "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
        "\tdisable_pack_transport=[1|0] disable pack transport\n"
        "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
        "\tbs_count=[1-4096] The number of hash blocks is cal each time\n"
        "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
        "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
        "\tbcount_mode=[u8] Calculate the distribution of data\n"
        "\tdiff_mode=[byte|bs|bin] Compare mode\n"
        "\tdiff_max_count=[1-8192] Record the maximum number of different positions\n"
        "\tsync_mode=[auto] Synchronize file data into an existing output (never created)\n"
        "\tdiff exit status: 0 same data, 5 different data, 6 unequal length\n"
        "\tstatus=noxfer  Suppress rate output\n"
        "\tstatus=none    Suppress all output\n"
        "\tstatus=md5     output MD5 value of copy data\n"
        "\tproxy_name=[name] vz_proxy.ini proxy_name\n"
        "\tproxy_url=[http|sock4|sock5] set proxy url\n"
        "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
        "\n"
        "\n"
        "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n"
        "\n"
        "exit status:\n"
        "\t0   done (diff: both sides hold the same data)\n"
        "\t1   usage or set-up error, fatal error, damaged input, short copy\n"
        "\t2   a device could not be opened\n"
        "\t3   input/output error\n"
        "\t4   write error\n"
        "\t5   diff: the data differ\n"
        "\t6   diff: the lengths differ\n"
        "\t7   nothing to copy, or the end of the device was reached\n"
        "\t8   stopped (SIGINT, SIGPIPE)\n"
        "\t9   copied to the end; unreadable blocks were filled with zeros, see bad_bytes\n"
        "\t253 ended by SIGTERM or SIGQUIT\n"
        "\t254 ended by a crash (a fatal signal or a failed check)\n";
    EXPECT_EQ(std::string(vzdd_usage_text()), want);
}

}  // namespace
