// Number literals: the table of texts to kinds and values, the failure messages with
// verbose on and silence with it off, the integer kinds at the 2^31, 2^32, 2^63 and 2^64
// edges, floating point against an independent reader (fixtures/num_literal_fixtures.txt
// from fixtures/make_num_literal_fixtures.py), and a process locale with a decimal comma.
#include "libpal/value/num_literal.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace {

// Feeds texts to the number parser and compares the kind and the value it returns. A row stores
// its expected value as 64 raw bits; bits_of brings a parsed value into that form according to its
// type, and dbits does the same for a double, so one integer comparison serves every kind. A
// refused text comes back as an unsigned 64-bit zero, which the type tells apart from a real "0",
// a 32-bit int. Log captures around the calls show whether a reason was reported.
struct lit {
    const char* text;
    int base;
    int type;
    uint64_t bits;  // the member the type names, widened (double: its bit pattern)
};

// A 32-bit int goes through uint32_t and is therefore zero-extended: -5 becomes
// 0x00000000fffffffb. A 64-bit int keeps its full sign, so -16 becomes 0xfffffffffffffff0.
// Expected values in the table have to be written the same way.
uint64_t bits_of(const value2& v) {
    switch (v.type) {
        case VALUE_TYPE_I32:
            return static_cast<uint32_t>(v.value.i32);
        case VALUE_TYPE_U32:
            return v.value.u32;
        case VALUE_TYPE_I64:
            return static_cast<uint64_t>(v.value.i64);
        case VALUE_TYPE_DOUBLE: {
            uint64_t b;
            memcpy(&b, &v.value.dbl, sizeof b);
            return b;
        }
        default:
            return v.value.u64;
    }
}

// Comparing bits is stricter than comparing doubles: -0.0 equals 0.0 as a number but differs in
// the sign bit.
uint64_t dbits(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

constexpr int I32 = VALUE_TYPE_I32, U32 = VALUE_TYPE_U32, I64 = VALUE_TYPE_I64,
              U64 = VALUE_TYPE_U64, DBL = VALUE_TYPE_DOUBLE;

// Without a suffix an integer takes the first of I32, U32, I64 and U64 that holds its magnitude,
// and the sign is applied after that choice. So "-2147483648" stays U32, because 2147483648 does
// not fit an int, and "-4294967295" wraps to 1 as a U32.
TEST(NumLiteral, TextsToKindsAndValues) {
    // The base argument applies only to texts without a prefix: "010" is octal 8 even with base
    // 10, and "0b10" is binary 2 even with base 16. A fraction or exponent makes leading zeros
    // decimal again, so "010.5" is 10.5. A prefixed fraction needs a p exponent: "0x1.8p1" is 1.5
    // * 2 = 3, while "0x1.8" is refused. Foreign text after a number ends it, as in "12abc", but a
    // malformed suffix such as "10uu" refuses the whole text.
    const lit rows[] = {
        {"010", 10, I32, 8},
        {"08", 10, U64, 0},
        {"0", 10, I32, 0},
        {"0x1F", 10, I32, 31},
        {"0b101", 10, I32, 5},
        {"0B101", 16, I32, 5},
        {"2147483647", 10, I32, 2147483647},
        {"2147483648", 10, U32, 2147483648u},
        {"4294967295", 10, U32, 4294967295u},
        {"4294967296", 10, I64, 4294967296u},
        {"9223372036854775807", 10, I64, 9223372036854775807u},
        {"9223372036854775808", 10, U64, 9223372036854775808u},
        {"18446744073709551615", 10, U64, 18446744073709551615u},
        {"18446744073709551616", 10, I32, 0},  // 2^64 wraps to 0, an int by its bits
        {"18446744073709551617", 10, I32, 1},
        {"0x7fffffff", 10, I32, 0x7fffffff},
        {"0x80000000", 10, U32, 0x80000000u},
        {"0x100000000", 10, I64, 0x100000000u},
        {"0x8000000000000000", 10, U64, 0x8000000000000000u},
        {"10u", 10, U32, 10},
        {"10U", 10, U32, 10},
        {"10l", 10, I32, 10},
        {"10ll", 10, I64, 10},
        {"10LL", 10, I64, 10},
        {"10ull", 10, U64, 10},
        {"10llu", 10, U64, 10},
        {"10lul", 10, U64, 10},
        {"2147483648ll", 10, U64, 2147483648u},  // unsigned int widened
        {"10lll", 10, U64, 0},
        {"10uu", 10, U64, 0},
        {"12abc", 10, I32, 12},
        {"12 34", 10, I32, 12},
        {"  42\t", 10, I32, 42},
        {"", 10, U64, 0},
        {"-", 10, U64, 0},
        {"+5", 10, U64, 0},
        {"abc", 10, U64, 0},
        {"0x", 10, U64, 0},
        {"ff", 16, I32, 255},
        {"0xff", 16, I32, 255},
        {"0b10", 16, I32, 2},
        {"1e3", 10, DBL, dbits(1000.0)},
        {".5", 10, DBL, dbits(0.5)},
        {"1.", 10, DBL, dbits(1.0)},
        {"010.5", 10, DBL, dbits(10.5)},
        {".", 10, U64, 0},
        {"1e", 10, U64, 0},
        {"1e+", 10, U64, 0},
        {"0x1p4", 10, DBL, dbits(16.0)},
        {"0x1.8p1", 10, DBL, dbits(3.0)},
        {"0b1.1p1", 10, DBL, dbits(3.0)},
        {"0b1.2p1", 10, U64, 0},
        {"0x1.8", 10, U64, 0},
        {"0x1p", 10, U64, 0},
        {"0x.p1", 10, U64, 0},
        {"0x1p4zz", 10, DBL, dbits(16.0)},
        {"-5", 10, I32, static_cast<uint32_t>(-5)},
        {"-1", 10, I32, 0xffffffffu},
        {"-1.5", 10, DBL, dbits(-1.5)},
        {"-4294967295", 10, U32, 1},
        {"-2147483648", 10, U32, 2147483648u},
        {"-9223372036854775808", 10, U64, 9223372036854775808u},
        {"-0x10ll", 10, I64, static_cast<uint64_t>(-16)},
        {"-0.0", 10, DBL, dbits(-0.0)},
    };
    log_capture cap;
    for (const auto& r : rows) {
        const value2 v = str_parse_all_number_s(r.text, r.base, 0);
        EXPECT_EQ(v.type, r.type) << "[" << r.text << "]";
        EXPECT_EQ(bits_of(v), r.bits) << "[" << r.text << "]";
    }
    EXPECT_TRUE(cap.lines().empty()) << cap.text();  // verbose 0 logs nothing
}

TEST(NumLiteral, VerboseFailuresLogTheirReason) {
    const std::string long_token(NUM_LITERAL_TOKEN_MAX + 1, '7');
    // The prefix does not count towards the limit: exactly NUM_LITERAL_TOKEN_MAX digits follow it.
    // The leading zeros keep the value at 1 whatever the limit is.
    const std::string max_token = "0x" + std::string(NUM_LITERAL_TOKEN_MAX - 1, '0') + "1";
    struct row {
        std::string text;
        std::string message;
    } rows[] = {
        {"08", "[08] invalid digit\n"},
        {"-0x1.8", "[0x1.8] exponent\n"},  // the text after the sign is quoted
        {"1e", "[1e] exponent digits\n"},
        {"0x1p-", "[0x1p-] exponent digits\n"},
        {long_token, "] number too long\n"},
        {"0." + long_token, "] number too long\n"},
        {"99999999999999999999", "[99999999999999999999] integer constant overflow"},
        {std::string(NUM_LITERAL_TEXT_MAX + 1, '1'), "number too long\n"},
    };
    for (const auto& r : rows) {
        // A fresh capture for each row makes lines[0] the message of this row.
        log_capture cap;
        const value2 v = str_parse_all_number_s(r.text.c_str(), 10, 1);
        EXPECT_TRUE(cap.contains(r.message)) << r.text.substr(0, 20) << ": " << cap.text();
        const auto lines = cap.lines();
        ASSERT_FALSE(lines.empty());
        // Only the low eight bits are compared, so higher flag bits may vary.
        EXPECT_EQ(lines[0].flags & 0xff, 3);
        EXPECT_EQ(lines[0].tag, "pal");
        EXPECT_EQ(lines.size(), 2u);  // message and stack line
        // Overflow is reported but does not refuse the text; the value wraps, as 2^64 + 1 gives 1
        // in the table above. The zero result is therefore checked for the other rows only.
        if (r.message.find("overflow") == std::string::npos) {
            EXPECT_EQ(v.type, VALUE_TYPE_U64);
            EXPECT_EQ(v.value.u64, 0u);
        }
    }
    // A token of exactly the limit is still read.
    log_capture cap;
    const value2 ok = str_parse_all_number_s(max_token.c_str(), 10, 1);
    EXPECT_EQ(ok.type, VALUE_TYPE_I32);
    EXPECT_EQ(ok.value.i32, 1);
    const value2 quiet = str_parse_all_number_s("", 10, 1);  // empty: no message
    EXPECT_EQ(quiet.type, VALUE_TYPE_U64);
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

// The conversion starts from the parsed kind. "-1" is a 32-bit int and is sign-extended to all 64
// bits, "-1.9" is a double and truncates towards zero, and "4294967295" is unsigned, so it does
// not turn into -1.0.
TEST(NumLiteral, WrappersConvertTheParsedValue) {
    EXPECT_EQ(str_num_u64("-1"), UINT64_MAX);
    EXPECT_EQ(str_num_u64("0x10"), 16u);
    EXPECT_EQ(str_num_u64("017"), 15u);
    EXPECT_EQ(str_num_u64("junk"), 0u);
    EXPECT_EQ(str_num_i64("-9223372036854775807"), -9223372036854775807);
    EXPECT_EQ(str_num_i64("-1.9"), -1);
    EXPECT_EQ(str_num_double("0x1p-2"), 0.25);
    EXPECT_EQ(str_num_double("4294967295"), 4294967295.0);
    EXPECT_EQ(str_num_x64("ff"), 255u);
    EXPECT_EQ(str_num_x64("0xff"), 255u);
    EXPECT_EQ(str_num_x64("0b10"), 2u);
    EXPECT_EQ(str_num_x64("FFFFFFFFFFFFFFFF"), UINT64_MAX);
    EXPECT_EQ(str_num_x64(nullptr), 0u);
}

TEST(NumLiteral, FloatsMatchAnIndependentReader) {
    const auto path =
        std::filesystem::path(__FILE__).parent_path() / "fixtures" / "num_literal_fixtures.txt";
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line); n++) {
        const auto tab = line.find('\t');
        // Must stop here: npos + 1 wraps to 0, and the whole line would then be read as the
        // expected number.
        ASSERT_NE(tab, std::string::npos);
        const std::string text = line.substr(0, tab);
        // The expected double is written as Python's float.hex(), which strtod reads.
        const double want = strtod(line.c_str() + tab + 1, nullptr);
        const value2 v = str_parse_all_number_s(text.c_str(), 10, 0);
        ASSERT_EQ(v.type, VALUE_TYPE_DOUBLE) << text;
        // Equal bits are required, so a result one rounding step away fails.
        EXPECT_EQ(dbits(v.value.dbl), dbits(want)) << text << " want " << line.substr(tab + 1);
        // Prefixed texts are left out because strtod has no binary floating form; it would stop
        // after the 0 of "0b1p1".
        if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0 && text.rfind("0b", 0) != 0) {
            // Decimals also against the C library's reader (this test runs in the C locale).
            EXPECT_EQ(dbits(v.value.dbl), dbits(strtod(text.c_str(), nullptr))) << text;
        }
    }
    // Without this bound an absent or shortened fixture file would pass, since the loop would
    // simply run less often or not at all.
    EXPECT_GE(n, 900);
}

TEST(NumLiteral, DecimalsIgnoreTheProcessLocale) {
    // A German locale compiled into a temporary directory: its decimal point is a comma.
    temp_dir dir;
    const std::string loc = dir.file("de_DE.UTF-8");
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + loc + "' >/dev/null 2>&1";
    // The tool or its locale sources may not be installed, which is no failure of the parser.
    if (system(cmd.c_str()) != 0)
        GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
    // LOCPATH tells the C library where to look for locales and is needed only during setlocale.
    // It is removed before the result is asserted, so a failed assertion does not leave it set.
    setenv("LOCPATH", dir.path().c_str(), 1);
    const bool set = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    unsetenv("LOCPATH");
    ASSERT_TRUE(set);
    EXPECT_STREQ(localeconv()->decimal_point, ",");
    EXPECT_EQ(strtod("1.5", nullptr), 1.0);  // the plain reader follows the locale
    const value2 v = str_parse_all_number_s("1.5", 10, 0);
    const value2 w = str_parse_all_number_s("2,5", 10, 0);
    // Both texts are already parsed, so the locale goes back before the results are checked and
    // later tests see the C locale.
    setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(v.type, VALUE_TYPE_DOUBLE);
    EXPECT_EQ(v.value.dbl, 1.5);
    EXPECT_EQ(w.type, VALUE_TYPE_I32);  // the comma ends the number
    EXPECT_EQ(w.value.i32, 2);
}

}  // namespace
