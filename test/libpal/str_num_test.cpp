// Strict number parsing: tables of accepted and refused texts with the exact log line of
// each refusal, every converter against std::from_chars on random valid texts, the
// null-text stops, the character classes, both byte searches against a naive model and
// the text-array sorts and searches.
#include "libpal/string/str_num.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

// The comparison in run_logged is against the whole line, so the newline belongs to the constant.
constexpr const char* kStackLine = "[release no stack info]\n";

// What one conversion logged: the refusal lines apart from the stack line, and whether
// the stack line came after them.
struct logged {
    std::vector<captured_line> msgs;
    bool stack = false;
};

// The callable hands its result back through its own reference captures; only the log comes back
// as the return value. The capture must exist before f runs and is read before it goes out of
// scope.
template <typename F>
logged run_logged(F&& f) {
    log_capture cap;
    f();
    logged out;
    for (const auto& l : cap.lines()) {
        // The stack line sets a flag and is not stored, so an overflow, which logs two lines,
        // still counts as one message.
        if (l.text == kStackLine)
            out.stack = true;
        else
            out.msgs.push_back(l);
    }
    return out;
}

// A refusal gives exactly one message line, with the level and the stack line of its kind.
void expect_refusal(const logged& got, const std::string& want, const std::string& what) {
    // A failed ASSERT returns from this helper only, which keeps msgs[0] below from being read on
    // an empty vector. The calling test goes on with its next row.
    ASSERT_EQ(got.msgs.size(), 1u) << what;
    EXPECT_EQ(got.msgs[0].text, want) << what;
    EXPECT_EQ(got.msgs[0].tag, "pal") << what;
    // The kind is taken from the start of the wanted text: rfind with position 0 can match only at
    // the front. "overflow [256]" therefore needs LOG2_ERR and a stack line, while "null str []"
    // needs LOG2_WARN and no stack line.
    const bool severe = want.rfind("overflow", 0) == 0 || want.rfind("overlimit", 0) == 0;
    EXPECT_EQ(got.msgs[0].flags, severe ? LOG2_ERR : LOG2_WARN) << what;
    EXPECT_EQ(got.stack, severe) << what;
}

// Both signed tables use this row, so want is 64 bits wide and can hold the smallest int64_t as
// well as the int results.
struct signed_row {
    std::string text;
    int64_t want;
    std::string msg;  // empty: accepted without a line
};

// The rows also fix what the message quotes. Outer blanks are dropped for an illegal character or
// an overflow, so " + " logs [+] and " 10000000000 " logs [10000000000]. A text of blanks alone is
// quoted as it came, [ \t ].
TEST(StrNum, SignedTable) {
    const signed_row rows[] = {
        {" \t42 \n", 42, ""},
        {"+7", 7, ""},
        {"-0", 0, ""},
        {"-15", -15, ""},
        {"007", 7, ""},
        {"2147483647", 2147483647, ""},
        {"-2147483648", -2147483648LL, ""},
        {"-", 0, "illegal char [-]"},
        {" + ", 0, "illegal char [+]"},
        {"4 2", 0, "illegal char [4 2]"},
        {"+-5", 0, "illegal char [+-5]"},
        {"0x10", 0, "illegal char [0x10]"},
        {"12k", 0, "illegal char [12k]"},
        {"1.5", 0, "illegal char [1.5]"},
        {"", 0, "null str []"},
        {" \t ", 0, "null str [ \t ]"},
        {"2147483648", 0, "overflow [2147483648]"},
        {"-2147483649", 0, "overflow [-2147483649]"},
        {" 10000000000 ", 0, "overflow [10000000000]"},
    };
    for (const auto& r : rows) {
        // No row wants -1, so a result that was never assigned fails the comparison instead of
        // passing as a refusal's 0.
        int v = -1;
        const logged got = run_logged([&] { v = str_atoi(r.text.c_str()); });
        EXPECT_EQ(v, r.want) << r.text;
        if (r.msg.empty())
            EXPECT_TRUE(got.msgs.empty() && !got.stack) << r.text;
        else
            expect_refusal(got, r.msg, r.text);
    }
}

// The limits are tested in pairs one apart: ...807 is accepted and ...808 refused, and on the
// negative side ...808 is accepted and ...809 refused. Leading zeros do not count towards the
// range, so a text longer than 19 digits can still give -1.
TEST(StrNum, Signed64Table) {
    const signed_row rows[] = {
        {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
        {"  -000000000000000000000001", -1, ""},
        {"9223372036854775808", 0, "overflow [9223372036854775808]"},
        {"-9223372036854775809", 0, "overflow [-9223372036854775809]"},
        {"99999999999999999999999999999", 0, "overflow [99999999999999999999999999999]"},
        {"--1", 0, "illegal char [--1]"},
    };
    for (const auto& r : rows) {
        int64_t v = -1;
        const logged got = run_logged([&] { v = str_atoll(r.text.c_str()); });
        EXPECT_EQ(v, r.want) << r.text;
        if (r.msg.empty())
            EXPECT_TRUE(got.msgs.empty() && !got.stack) << r.text;
        else
            expect_refusal(got, r.msg, r.text);
    }
}

using conv_fn = std::function<uint64_t(const char*)>;

// One converter with what a test needs to predict it. The result is widened to uint64_t so that
// one loop can drive all the widths, and max keeps the limit of the real return type.
struct unsigned_member {
    const char* name;
    conv_fn fn;
    // Used twice by the random test, to choose the digits it generates and to tell std::from_chars
    // how to read them, so both sides agree on the base.
    unsigned base;
    uint64_t max;
};

// The list is a function-local static, built on the first call and kept until exit, so the
// references that member() gives out stay valid. The braces in uint64_t{...} admit no narrowing,
// so a converter that began to return a signed type would be diagnosed when compiling.
const std::vector<unsigned_member>& members() {
    static const std::vector<unsigned_member> m = {
        {"64u", [](const char* s) { return uint64_t{str_ato64u(s)}; }, 10, UINT64_MAX},
        {"32u", [](const char* s) { return uint64_t{str_ato32u(s)}; }, 10, UINT32_MAX},
        {"16u", [](const char* s) { return uint64_t{str_ato16u(s)}; }, 10, UINT16_MAX},
        {"8u", [](const char* s) { return uint64_t{str_ato8u(s)}; }, 10, UINT8_MAX},
        {"64x", [](const char* s) { return uint64_t{str_ato64x(s)}; }, 16, UINT64_MAX},
        {"32x", [](const char* s) { return uint64_t{str_ato32x(s)}; }, 16, UINT32_MAX},
        {"16x", [](const char* s) { return uint64_t{str_ato16x(s)}; }, 16, UINT16_MAX},
        {"8x", [](const char* s) { return uint64_t{str_ato8x(s)}; }, 16, UINT8_MAX},
    };
    return m;
}

const unsigned_member& member(const std::string& name) {
    for (const auto& m : members())
        if (name == m.name)
            return m;
    // A mistyped name in a table ends the test with an exception that carries the name, instead of
    // running some other converter.
    throw std::logic_error(name);
}

// Two refusals exist for numbers that are too big. For 8u, "999" has three digits and their sum
// passes 255: overflow. In "1005" the lower three digits sum to only 5, and the fourth is past the
// longest 8-bit number: overlimit. A hex number of full length always fits, so the hex rows show
// only overlimit, as "100" does for 8x. Hex messages quote the text in lower case: "G1" logs [g1].
TEST(StrNum, UnsignedTable) {
    struct row {
        const char* member;
        std::string text;
        uint64_t want;
        std::string msg;
    };
    const row rows[] = {
        {"8u", "255", 255, ""},
        {"8u", " 0000255\t", 255, ""},
        {"8u", "0", 0, ""},
        {"8u", "256", 0, "overflow [256]"},
        {"8u", "300", 0, "overflow [300]"},
        {"8u", "999", 0, "overflow [999]"},
        {"8u", "1005", 0, "overlimit [1005]"},
        {"8u", "+1", 0, "illegal char [+1]"},
        {"8u", "-1", 0, "illegal char [-1]"},
        {"8u", "", 0, "null str []"},
        {"8u", "  ", 0, "null str [  ]"},
        {"8x", "FF", 255, ""},
        {"8x", "ff", 255, ""},
        {"8x", "0ff", 255, ""},
        {"8x", "0x10", 0, "illegal char [0x10]"},
        {"8x", "100", 0, "overlimit [100]"},
        {"8x", "G1", 0, "illegal char [g1]"},
        {"16u", "65535", 65535, ""},
        {"16u", "65536", 0, "overflow [65536]"},
        {"16u", "100000", 0, "overlimit [100000]"},
        {"16x", "FfFf", 65535, ""},
        {"16x", "10000", 0, "overlimit [10000]"},
        {"32u", "4294967295", 4294967295u, ""},
        {"32u", "4294967296", 0, "overflow [4294967296]"},
        {"32u", "1 2", 0, "illegal char [1 2]"},
        {"32x", "DEADBEEF", 0xdeadbeef, ""},
        {"32x", "100000000", 0, "overlimit [100000000]"},
        {"64u", "18446744073709551615", UINT64_MAX, ""},
        {"64u", "18446744073709551616", 0, "overflow [18446744073709551616]"},
        {"64u", "000000000000000000000000000018446744073709551615", UINT64_MAX, ""},
        // From the least significant digit up, the sum is over the maximum before the
        // twenty-first digit is looked at.
        {"64u", "99999999999999999999999", 0, "overflow [99999999999999999999999]"},
        {"64u", "100000000000000000000", 0, "overlimit [100000000000000000000]"},
        {"64x", "ffffffffffffffff", UINT64_MAX, ""},
        {"64x", "10000000000000000", 0, "overlimit [10000000000000000]"},
        {"64x", "0123456789abcdef", 0x0123456789abcdefULL, ""},
    };
    for (const auto& r : rows) {
        // 77 is wanted by no row, so neither an accepted value nor the 0 of a refusal can be
        // mistaken for the start value.
        uint64_t v = 77;
        const logged got = run_logged([&] { v = member(r.member).fn(r.text.c_str()); });
        const std::string what = std::string(r.member) + " [" + r.text + "]";
        EXPECT_EQ(v, r.want) << what;
        if (r.msg.empty())
            EXPECT_TRUE(got.msgs.empty() && !got.stack) << what;
        else
            expect_refusal(got, r.msg, what);
    }
}

// The two lengths bracket the limit: 4095 characters are converted, 5000 are refused. Both '7' and
// '0' are digits in base 10 and base 16, so the same texts serve every member, and the length
// alone decides.
TEST(StrNum, TextTooLongIsOneNullStrLine) {
    const std::string digits(5000, '7');
    const std::string fits(4095, '0');
    for (const auto& m : members()) {
        uint64_t v = 1;
        logged got = run_logged([&] { v = m.fn(digits.c_str()); });
        EXPECT_EQ(v, 0u) << m.name;
        // The expected line holds all 5000 digits, so this also checks that a long text is logged
        // whole.
        expect_refusal(got, "null str [" + digits + "]", m.name);
        // Zeros keep the value at 0 for every width, so a range refusal cannot interfere; the
        // empty log is what tells acceptance from refusal here.
        got = run_logged([&] { v = m.fn(fits.c_str()); });
        EXPECT_EQ(v, 0u) << m.name;
        EXPECT_TRUE(got.msgs.empty()) << m.name;
    }
    int v = 1;
    const logged got = run_logged([&] { v = str_atoi(digits.c_str()); });
    EXPECT_EQ(v, 0);
    expect_refusal(got, "null str [" + digits + "]", "atoi");
    // One zero gives way to the sign, so the text is again 4095 characters long.
    EXPECT_EQ(str_atoll(("-" + fits.substr(1)).c_str()), 0);
}

// Null is not handled like an empty text: "" gives 0 and a warning line, null is a fatal assert.
// The brackets are escaped because the expected text is a pattern, and the empty pattern accepts
// any message.
TEST(StrNum, NullTextStops) {
    EXPECT_FATAL_ASSERT(str_ato32u(nullptr), "expr\\[s!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(str_ato64x(nullptr), "expr\\[s!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(str_atoi(nullptr), "");
    EXPECT_FATAL_ASSERT(str_atoll(nullptr), "");
}

// A random valid-looking text: optional blanks, optional sign (signed only), a run of
// digits of the member's base with random case and leading zeros.
std::string random_text(std::mt19937_64& rng, unsigned base, bool sign, std::string* bare) {
    static const char kBlank[] = " \t\r\n\v\f";
    const char* digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    // Must equal the length of the digits string: 10 digits plus 6 letters in each case make 22.
    const size_t ndig = base == 16 ? 22 : 10;
    std::string s;
    // The draw stands in the loop's initialiser, so the count, 0 to 2, is chosen once and not
    // again on each pass.
    for (int n = static_cast<int>(rng() % 3); n > 0; n--)
        s += kBlank[rng() % 6];
    std::string num;
    // About a third of the signed texts carry a sign, minus or plus equally often. For unsigned
    // members the test stops at sign, so no random number is used up.
    if (sign && rng() % 3 == 0)
        num += (rng() % 2) ? '-' : '+';
    // A quarter of the texts get up to four leading zeros, which may push the length over the
    // digit limit without changing the value.
    for (int z = rng() % 4 == 0 ? static_cast<int>(rng() % 5) : 0; z > 0; z--)
        num += '0';
    // Lengths run to 18 hex or 21 decimal digits, just past the 16 and 20 of the largest uint64_t,
    // so the 64-bit members meet refusals too. The minimum of 1 ensures that bare is never empty
    // or a lone sign.
    const int len = 1 + static_cast<int>(rng() % (base == 16 ? 18 : 21));
    for (int i = 0; i < len; i++)
        num += digits[rng() % ndig];
    s += num;
    for (int n = static_cast<int>(rng() % 3); n > 0; n--)
        s += kBlank[rng() % 6];
    *bare = num;
    return s;
}

TEST(StrNum, UnsignedAgainstFromChars) {
    // The fixed seed makes each run use the same texts. One generator serves all members in turn,
    // so adding or moving a member changes the texts of those after it.
    std::mt19937_64 rng(20240513);
    for (const auto& m : members()) {
        for (int i = 0; i < 4000; i++) {
            std::string bare;
            const std::string text = random_text(rng, m.base, false, &bare);
            uint64_t ref = 0;
            // The reference is read as uint64_t whatever the member's width, and the width is
            // applied afterwards. "300" for 8u reads without error as 300, but 300 > 255 makes
            // fits false.
            const auto [p, ec] = std::from_chars(bare.data(), bare.data() + bare.size(), ref,
                                                 static_cast<int>(m.base));
            // from_chars moves past all matching digits even when the value is out of range.
            // Stopping earlier would mean that the generator made something that is no digit of
            // this base.
            ASSERT_EQ(p, bare.data() + bare.size());
            const bool fits = ec == std::errc() && ref <= m.max;
            uint64_t v = 1;
            const logged got = run_logged([&] { v = m.fn(text.c_str()); });
            if (fits) {
                ASSERT_EQ(v, ref) << m.name << " [" << text << "]";
                ASSERT_TRUE(got.msgs.empty()) << m.name << " [" << text << "]";
            } else {
                ASSERT_EQ(v, 0u) << m.name << " [" << text << "]";
                ASSERT_EQ(got.msgs.size(), 1u) << m.name << " [" << text << "]";
                const std::string& msg = got.msgs[0].text;
                // Either refusal passes, since the choice between them depends on the lower
                // digits; UnsignedTable fixes the exact kind for chosen texts.
                EXPECT_TRUE(msg.rfind("overflow [", 0) == 0 || msg.rfind("overlimit [", 0) == 0)
                    << msg;
            }
        }
    }
}

TEST(StrNum, SignedAgainstFromChars) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; i++) {
        std::string bare;
        const std::string text = random_text(rng, 10, true, &bare);
        // from_chars takes no '+': drop it for the reference.
        const std::string ref_text = bare[0] == '+' ? bare.substr(1) : bare;
        int64_t ref64 = 0;
        const auto r64 = std::from_chars(ref_text.data(), ref_text.data() + ref_text.size(), ref64);
        int32_t ref32 = 0;
        // Here from_chars checks the 32-bit range itself. For "2147483648" r64 succeeds and r32
        // reports an error, so one text can be accepted by str_atoll and refused by str_atoi.
        const auto r32 = std::from_chars(ref_text.data(), ref_text.data() + ref_text.size(), ref32);
        ASSERT_EQ(r64.ptr, ref_text.data() + ref_text.size());

        int64_t v64 = 1;
        logged got = run_logged([&] { v64 = str_atoll(text.c_str()); });
        if (r64.ec == std::errc()) {
            ASSERT_EQ(v64, ref64) << text;
            ASSERT_TRUE(got.msgs.empty()) << text;
        } else {
            ASSERT_EQ(v64, 0) << text;
            // The message is built from bare and not from ref_text, because it quotes the sign and
            // the leading zeros as written. Signed converters have no overlimit, so the whole line
            // can be predicted.
            expect_refusal(got, "overflow [" + bare + "]", text);
        }
        int v32 = 1;
        got = run_logged([&] { v32 = str_atoi(text.c_str()); });
        if (r32.ec == std::errc()) {
            ASSERT_EQ(v32, ref32) << text;
            ASSERT_TRUE(got.msgs.empty()) << text;
        } else {
            ASSERT_EQ(v32, 0) << text;
            expect_refusal(got, "overflow [" + bare + "]", text);
        }
    }
}

// The rows show classes as a bit set: 1 for letters, 2 for decimal digits, 4 for hex digits, where
// a character passes if any given class holds it. "a1" passes with 3 but not with 1 or 2. An empty
// text passes even with no class.
TEST(StrNum, ClassTest) {
    struct row {
        const char* text;
        int classes;
        int want;
    };
    // "@[`{" are the ASCII neighbours of A, Z, a and z, and "/:" those of 0 and 9, so a range that
    // is one too wide fails. Bytes above 0x7f belong to no class.
    const row rows[] = {
        {"", 0, 1},     {"", 7, 1},   {"1aF", 4, 1},      {"1g", 4, 0}, {"a1", 3, 1}, {"a1", 1, 0},
        {"a1", 2, 0},   {"Zz", 1, 1}, {"09", 2, 1},       {"09", 4, 1}, {"ab", 2, 0}, {"a-b", 7, 0},
        {"@[`{", 1, 0}, {"/:", 2, 0}, {"\xC3\xA9", 7, 0}, {"Gg", 4, 0}, {"x", 0, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(str_is_class(r.text, r.classes), r.want) << r.text << " " << r.classes;
}

// Naive scan: the first start where every byte matches (a '?' in mask matches any).
std::optional<size_t> naive(const std::string& data, const std::string& pat, const char* mask) {
    // An empty pattern counts as not found, unlike in std::string::find, because the searches
    // under test return null for it.
    if (pat.empty() || pat.size() > data.size())
        return std::nullopt;
    // The bound is written as a sum, so the last possible start is included and no unsigned
    // subtraction can wrap.
    for (size_t pos = 0; pos + pat.size() <= data.size(); pos++) {
        size_t i = 0;
        // The mask is read at each pattern index, so it must be at least as long as the pattern.
        // For "ab" in "aab", start 0 fails on its second byte and start 1 matches both, giving 1.
        while (i < pat.size() && ((mask && mask[i] == '?') || data[pos + i] == pat[i]))
            i++;
        if (i == pat.size())
            return pos;
    }
    return std::nullopt;
}

// Turns a search result into the form naive() returns, so the two compare directly. The hit must
// point into data's own buffer, otherwise the subtraction has no meaning.
std::optional<size_t> offset_of(const void* hit, const std::string& data) {
    if (hit == nullptr)
        return std::nullopt;
    return static_cast<const char*>(hit) - data.data();
}

TEST(StrNum, SearchEdges) {
    const std::string xab = "xab", ab = "ab", aab = "aab";
    EXPECT_EQ(offset_of(mem_qsearch(xab.data(), 3, "ab", 2), xab), 1u);
    EXPECT_EQ(offset_of(mem_qsearch(ab.data(), 2, "ab", 2), ab), 0u);
    EXPECT_EQ(mem_qsearch(ab.data(), 2, "abc", 3), nullptr);
    EXPECT_EQ(mem_qsearch(ab.data(), 2, "", 0), nullptr);
    EXPECT_EQ(mem_qsearch(ab.data(), 0, "a", 1), nullptr);
    EXPECT_EQ(offset_of(mem_search_mask(aab.data(), 3, "ab", 2, nullptr), aab), 1u);
    // The '?' lets 'z' match 'a', while the '_' still demands an exact 'b'.
    EXPECT_EQ(offset_of(mem_search_mask(ab.data(), 2, "zb", 2, "?_"), ab), 0u);
    // A mask shorter than its pattern finds nothing; the missing part is not taken as exact match.
    EXPECT_EQ(mem_search_mask(ab.data(), 2, "zb", 2, "?"), nullptr);
    EXPECT_EQ(mem_search_mask(ab.data(), 2, "", 0, ""), nullptr);
    EXPECT_EQ(offset_of(mem_search(aab.data(), 3, "ab", 2), aab), 1u);
    EXPECT_EQ(offset_of(mem_find_str(xab.data(), 3, "b"), xab), 2u);
    EXPECT_EQ(mem_find_str(xab.data(), 3, ""), nullptr);
    // Bytes above 0x7f and NUL bytes are data like any other.
    const std::string bin("\x00\xff\x00\xfe\xff", 5);
    // The buffer is 00 ff 00 fe ff. The ff at index 1 is followed by 00, so the pair fe ff is
    // first found at 3.
    EXPECT_EQ(offset_of(mem_qsearch(bin.data(), bin.size(), "\xfe\xff", 2), bin), 3u);
    // The 00 at index 0 is followed by ff, so the match is at 2. A search that stopped at NUL
    // would never get there.
    EXPECT_EQ(offset_of(mem_qsearch(bin.data(), bin.size(), "\x00\xfe", 2), bin), 2u);
}

TEST(StrNum, SearchesAgainstNaiveScan) {
    std::mt19937 rng(99);
    for (int i = 0; i < 20000; i++) {
        const int alphabet = 1 + rng() % 4;  // few letters: many partial matches
        // Data has 0 to 39 bytes and the pattern 0 to 5, so empty patterns and patterns longer
        // than the data are compared as well.
        std::string data(rng() % 40, 'a'), pat(rng() % 6, 'a');
        for (char& c : data)
            c = static_cast<char>('a' + rng() % alphabet);
        for (char& c : pat)
            c = static_cast<char>('a' + rng() % alphabet);
        // The mask gets the pattern's length because a shorter one would make mem_search_mask find
        // nothing.
        std::string mask(pat.size(), '_');
        for (char& c : mask)
            c = rng() % 4 == 0 ? '?' : '_';
        ASSERT_EQ(offset_of(mem_qsearch(data.data(), data.size(), pat.data(), pat.size()), data),
                  naive(data, pat, nullptr))
            << data << " / " << pat;
        ASSERT_EQ(offset_of(mem_search_mask(data.data(), data.size(), pat.data(), pat.size(),
                                            mask.c_str()),
                            data),
                  naive(data, pat, mask.c_str()))
            << data << " / " << pat << " / " << mask;
    }
}

TEST(StrNum, ArraySortsAndSearches) {
    char chars[] = {'b', static_cast<char>(0xC3), 'a', '\x01', 'b'};
    str_sort_chars(chars, 5);
    // As signed char 0xC3 is -61 and sorts before 1. The literal is split because a hex escape
    // takes every hex digit that follows, so \x01abb would be read as one character.
    EXPECT_EQ(std::string(chars, 5), std::string("\xC3\x01"
                                                 "abb"));  // signed: 0xC3 first

    std::vector<std::string> words = {"pear", "apple", "fig", "kiwi", "banana", "cherry"};
    // The array holds pointers into the strings of words, so words must not be changed or resized
    // while arr is in use.
    std::vector<char*> arr;
    for (auto& w : words)
        arr.push_back(w.data());
    str_array_sort(arr.data(), arr.size());
    // The reference order is made on a copy: sorting words itself would change the texts behind
    // the pointers in arr.
    std::vector<std::string> sorted(words);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < arr.size(); i++)
        EXPECT_EQ(arr[i], sorted[i]);
    for (size_t i = 0; i < sorted.size(); i++)
        EXPECT_EQ(str_array_bsearch(arr.data(), arr.size(), sorted[i].c_str()), int(i));
    // "grape" belongs between "fig" and "kiwi", so the search has to narrow down to a gap inside
    // the array and not just miss at an end.
    EXPECT_EQ(str_array_bsearch(arr.data(), arr.size(), "grape"), -1);
    // With a count of 0 the result is -1 although the array does hold "fig".
    EXPECT_EQ(str_array_bsearch(arr.data(), 0, "fig"), -1);

    // The pair functions get only void pointers, so the key has to be the first member, where the
    // record's address is also the address of its key pointer.
    struct rec {
        const char* key;
        int value;
    };
    rec recs[] = {{"m", 1}, {"c", 2}, {"x", 3}, {"a", 4}};
    std::vector<void*> prs;
    for (auto& r : recs)
        prs.push_back(&r);
    str_pair_array_sort(prs.data(), prs.size());
    const char* want[] = {"a", "c", "m", "x"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_STREQ(static_cast<rec*>(prs[i])->key, want[i]);
        EXPECT_EQ(str_pair_array_bsearch(prs.data(), prs.size(), want[i]), int(i));
    }
    EXPECT_EQ(str_pair_array_bsearch(prs.data(), prs.size(), "b"), -1);

    // The cells are never given values, because only their addresses are sorted.
    int cells[4];
    std::vector<void*> ptrs = {&cells[3], &cells[0], &cells[2], &cells[1]};
    ptr_array_sort(ptrs.data(), ptrs.size());
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ptrs[i], &cells[i]);
}

}  // namespace
