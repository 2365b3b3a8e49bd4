// Random numbers and GUIDs: the sequences the generators must keep, the random texts and
// their refusals, the system generator filler, GUID uniqueness and text.
#include "libpal/hash/prng.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "libpal/hash/guid.h"
#include "test_support.h"

namespace {

// Compares the generators with fixed or replayed sequences, so a change in their arithmetic or in
// the order of their draws shows up as a different value. The xorshift, rand and additive
// generators keep state between calls, and each sequence check therefore seeds its generator
// first. The text functions draw from the xorshift state, which lets their first characters be
// computed by hand. System random bytes and GUIDs have no fixed values and are checked for
// filling, difference and form.
TEST(Prng, XorshiftSequence) {
    random_seed(2);  // state 1
    // From state 1: 1 ^ (1 << 13) = 8193, the right shift by 17 adds nothing, and 8193 ^ (8193 <<
    // 5) = 270369.
    EXPECT_EQ(random_next(), 270369u);
    EXPECT_EQ(random_next(), 67634689u);
    random_seed(0x100000002ull);  // only the low 32 bits count
    EXPECT_EQ(random_next(), 270369u);
    // Shifts and exclusive-ors of 0 give 0, so the generator can never leave this state without a
    // new seed.
    random_seed(1);  // state 0 stays 0
    EXPECT_EQ(random_next(), 0u);
    EXPECT_EQ(random_next(), 0u);
}

TEST(Prng, RandPairs) {
    srand(7);
    // Two statements fix the order of the draws: the first supplies the high half, the second the
    // low 16 bits.
    const auto a = static_cast<uint32_t>(rand());
    const auto b = static_cast<uint32_t>(rand());
    srand(7);
    EXPECT_EQ(random_u32(), (a << 16) | (b & 0xffff));
    srand(7);
    EXPECT_EQ(random_u32_gen(), (a << 16) | (b & 0xffff));
}

TEST(Prng, RangeKeepsItsDrawsAndEndsOnNarrowRanges) {
    // Replays the draws: a value is taken whole or by its low 16 bits.
    srand(99);
    uint32_t want = 0;
    for (;;) {
        const uint32_t v = (static_cast<uint32_t>(rand()) << 16) | (rand() & 0xffff);
        // The whole value is tested before its low half, and the upper bound is excluded. For 100
        // to 5000 the low half does nearly all the work, as 4900 of its 65536 values fit.
        if (v >= 100 && v < 5000) {
            want = v;
            break;
        }
        if ((v & 0xffff) >= 100 && (v & 0xffff) < 5000) {
            want = v & 0xffff;
            break;
        }
    }
    srand(99);
    EXPECT_EQ(random_range(100, 5000), want);

    for (int i = 0; i < 200; ++i) {
        const uint32_t v = random_range(100, 110);
        ASSERT_TRUE(v >= 100 && v < 110) << v;
    }
    // The low 16 bits reach 65535 at most, so only one whole value in 2^32 would fit. The call
    // must still end, with the single value the range holds.
    EXPECT_EQ(random_range(70000, 70001), 70000u);  // neither test can hit it in time
    const uint32_t hi = random_range(0xfffffff0u, 0xffffffffu);
    EXPECT_TRUE(hi >= 0xfffffff0u && hi < 0xffffffffu);

    log_capture cap;
    // An empty or reversed range logs the assertion and returns its lower bound.
    EXPECT_EQ(random_range(5, 5), 5u);
    EXPECT_EQ(random_range(9, 3), 9u);
    EXPECT_EQ(cap.count("expr[low<high]: assert failed\n"), 2);
}

TEST(Prng, AlnumAndHexTexts) {
    static const char alnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char one[1] = {'#'};
    // The size includes the terminator, so a size of 1 leaves no room for text, and the buffer is
    // not touched at all.
    random_str_alnum(one, 1);
    EXPECT_EQ(one[0], '#');

    char b[9];
    memset(b, '#', sizeof b);
    random_seed(2);
    random_str_alnum(b, sizeof b);
    EXPECT_EQ(strlen(b), 8u);
    // 270369 % 62 = 49, which is 'N', and 67634689 % 62 = 5, which is '5'.
    EXPECT_EQ(b[0], alnum[270369u % 62]);
    EXPECT_EQ(b[1], alnum[67634689u % 62]);
    for (char c : std::string(b))
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));

    random_seed(2);
    random_str_hex(b, sizeof b);
    // 270369 % 16 = 1, so the text starts with '1'.
    EXPECT_EQ(b[0], "0123456789abcdef"[270369u % 16]);
    EXPECT_EQ(std::string(b).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(strlen(b), 8u);
}

// Returns the set of classes found in s. The extra characters are tested first, so a digit listed
// there counts as extra and not as a digit.
unsigned classes_of(const std::string& s, const char* extra) {
    unsigned c = 0;
    for (char ch : s) {
        if (extra != nullptr && strchr(extra, ch) != nullptr)
            c |= RANDOM_CLASS_EXTRA;
        else if (isdigit(static_cast<unsigned char>(ch)))
            c |= RANDOM_CLASS_DIGIT;
        else if (islower(static_cast<unsigned char>(ch)))
            c |= RANDOM_CLASS_LOWER;
        else if (isupper(static_cast<unsigned char>(ch)))
            c |= RANDOM_CLASS_UPPER;
        else
            c |= 0x100;  // a character of no class asked for
    }
    return c;
}

// Extra characters join the alphabet and become required even when their class bit is not set, as
// the second and last rows show. The first row is the tightest fit: size 3 leaves two characters
// for two classes. Each row runs 50 times because the texts are random.
TEST(Prng, ClassTextsHoldEveryRequestedClassAndNothingElse) {
    struct row {
        size_t size;
        const char* extra;
        unsigned classes;
        unsigned want;
    };
    const row rows[] = {
        {3, nullptr, RANDOM_CLASS_DIGIT | RANDOM_CLASS_UPPER,
         RANDOM_CLASS_DIGIT | RANDOM_CLASS_UPPER},
        {16, "!@#", RANDOM_CLASS_LOWER, RANDOM_CLASS_LOWER | RANDOM_CLASS_EXTRA},
        {5, nullptr, 15 & ~RANDOM_CLASS_EXTRA, 7},
        {2, "-", 0, RANDOM_CLASS_EXTRA},
    };
    for (const auto& r : rows) {
        for (int i = 0; i < 50; ++i) {
            std::string b(r.size, '#');
            ASSERT_EQ(random_str_class(b.data(), b.size(), r.extra, r.classes), 0);
            const std::string text = b.c_str();
            // Reading up to the terminator and comparing lengths shows that the text fills the
            // buffer exactly.
            ASSERT_EQ(text.size(), r.size - 1);
            ASSERT_EQ(classes_of(text, r.extra), r.want) << text;
        }
    }
    // Extra characters that are digits still count as the extra class.
    char b[8];
    EXPECT_EQ(random_str_class(b, sizeof b, "0123", RANDOM_CLASS_DIGIT), 0);
    // An extra text longer than the alphabet's room is cut, not overrun.
    const std::string longer(400, '*');
    EXPECT_EQ(random_str_class(b, sizeof b, longer.c_str(), RANDOM_CLASS_UPPER), 0);
}

TEST(Prng, ClassRequestsThatCannotBeMetAreRefused) {
    char b[8] = "#######";
    char tiny[1] = {'#'};
    // A size of 1 counts as success even though nothing is written, not as a refusal.
    EXPECT_EQ(random_str_class(tiny, 1, nullptr, RANDOM_CLASS_DIGIT), 0);
    EXPECT_EQ(tiny[0], '#');
    log_capture cap;
    EXPECT_EQ(random_str_class(b, sizeof b, nullptr, 0), -1);
    // A refused request empties the buffer, so the old content cannot be taken for a result.
    EXPECT_STREQ(b, "");
    EXPECT_EQ(random_str_class(b, sizeof b, "", RANDOM_CLASS_EXTRA), -1);
    // The four class bits add up to 15, so 16 lies outside them.
    EXPECT_EQ(random_str_class(b, sizeof b, nullptr, 16), -1);
    EXPECT_EQ(random_str_class(b, 3, "x", 7), -1);  // two characters, four classes
    EXPECT_EQ(cap.count("assert failed"), 4);
    // A generator stuck at 0 cannot reach two classes: the tries end.
    cap.clear();
    random_seed(1);
    // Each draw is 0 and picks the same character, so every try holds a single class and the limit
    // on tries ends the loop.
    EXPECT_EQ(random_str_class(b, sizeof b, nullptr, RANDOM_CLASS_DIGIT | RANDOM_CLASS_LOWER), -1);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(cap.count("classes=0x3 not reached in 100000 tries\n"), 1);
    // The state is shared by the whole process. Without a new seed, later draws would all be 0.
    random_seed(12345);
}

TEST(Prng, AdditiveGeneratorSequence) {
    random_lfg_seed(42);
    const uint32_t first[] = {0x41e9d785, 0x457686de, 0x1b7ed31d, 0x4b114b80, 0x78af306a};
    std::vector<uint32_t> got;
    for (int i = 0; i < 40; ++i)
        got.push_back(random_lfg_next());
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(got[i], first[i]) << i;
    // Past the wrap of both indexes.
    EXPECT_EQ(got[30], 0x47b0c1b8u);
    EXPECT_EQ(got[31], 0x5825fdffu);
    EXPECT_EQ(got[39], 0x416ee5e4u);
    for (uint32_t v : got)
        EXPECT_LT(v, 0x80000000u);
    // Seeding again after 40 draws must reset the whole state, so the sequence starts over.
    random_lfg_seed(42);
    EXPECT_EQ(random_lfg_next(), first[0]);
}

TEST(Prng, SystemGeneratorFillsEveryByte) {
    EXPECT_EQ(os_random_bytes(nullptr, 0), 0);
    // More than one getrandom call returns (32 MiB - 1): the loop must go on.
    const size_t n = (33u << 20) + 5;
    std::vector<uint8_t> a(n, 0);
    // One getrandom call returns at most 33554431 bytes, which leaves 1048582 for further calls.
    // The last 4096 bytes lie in that rest and would all be 0 if the loop stopped early.
    ASSERT_EQ(os_random_bytes(a.data(), n), 0);
    size_t zeros = 0;
    for (size_t i = n - 4096; i < n; ++i)
        zeros += a[i] == 0;
    EXPECT_LT(zeros, 64u);  // about 16 expected
    std::vector<uint8_t> b(32, 0), c(32, 0);
    ASSERT_EQ(os_random_bytes(b.data(), b.size()), 0);
    ASSERT_EQ(os_random_bytes(c.data(), c.size()), 0);
    EXPECT_NE(b, c);

    log_capture cap;
    // A null buffer is accepted for length 0 alone.
    EXPECT_EQ(os_random_bytes(nullptr, 4), -1);
    EXPECT_EQ(cap.count("expr[buf]: assert failed\n"), 1);
}

TEST(Guid, UniqueWithinOneSecondAndFormatted) {
    std::set<std::string> seen;
    const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    for (int i = 0; i < 1000; ++i) {
        uint8_t g[PL_GUID_LEN];
        ASSERT_EQ(guid_get_buf(g, sizeof g), 0);
        char text[PL_GUID_MAX_STR];
        ASSERT_EQ(guid_fmt_str(g, text, sizeof text), text);
        ASSERT_TRUE(std::regex_match(text, form)) << text;
        // A set drops duplicates, so 1000 entries at the end mean that no two GUIDs were equal.
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Guid, TextReadsGroupsMostSignificantByteFirst) {
    char text[PL_GUID_MAX_STR];
    const uint8_t zero[16] = {};
    EXPECT_STREQ(guid_fmt_str(zero, text, sizeof text), "{00000000-0000-0000-0000-000000000000}");
    uint8_t g[16];
    for (int i = 0; i < 16; ++i)
        g[i] = static_cast<uint8_t>(i * 0x11);
    // The bytes run 00, 11, 22 up to FF, so any swap within a group would show in the text.
    EXPECT_STREQ(guid_fmt_str(g, text, sizeof text), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    // 32 hex digits, four dashes and two braces.
    EXPECT_EQ(strlen(text), 38u);
}

TEST(GuidDeath, WrongLengthsAreFatal) {
    uint8_t g[16] = {};
    char text[64];
    EXPECT_FATAL_ASSERT(guid_get_buf(g, 15), "expr\\[len==16\\]: assert failed");
    // 39 bytes would hold the 38 characters and the terminator, but the length is checked against
    // PL_GUID_MAX_STR, not against the space needed.
    EXPECT_FATAL_ASSERT(guid_fmt_str(g, text, 39), "expr\\[len>=PL_GUID_MAX_STR\\]: assert failed");
}

}  // namespace
