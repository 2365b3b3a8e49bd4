// Hash-mode set: the table against the fixed bits, names, lengths and order; name lists
// parsed (unknown names ignored with a warn line) and printed, and every one of the 4096
// sets printed and parsed back; the line finder and the block-list splitter; the text
// builder; and a run's state text built from running digests, cut, found again line by
// line and resumed to the one-pass digests; the per-mode digests against OpenSSL and
// xxHash.
#include "libpal/hash/hash_mode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "digest_oracle.h"
#include "libpal/string/str_vector.h"
#include "test_support.h"

namespace {

using digest_oracle::bytes;
using digest_oracle::random_bytes;

// High half of the byte first, two digits for each: 0x0a gives "0a".
std::string hex(const bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// The digest of a plain mode's algorithm by an independent implementation.
bytes oracle(uint32_t plain, const uint8_t* p, size_t n) {
    // Keyed by plain bits alone, and at() throws for others, so a caller with a p mode has to pass
    // the plain member of its record. XXH3 has no EVP digest; its null entry makes the oracle use
    // xxHash.
    const std::map<uint32_t, digest_oracle::evp_fn> evp = {
        {HASH_MODE_XXH3, nullptr},      {HASH_MODE_MD5, EVP_md5},       {HASH_MODE_SHA1, EVP_sha1},
        {HASH_MODE_SHA256, EVP_sha256}, {HASH_MODE_SHA512, EVP_sha512}, {HASH_MODE_SM3, EVP_sm3},
    };
    return digest_oracle::digest(evp.at(plain), p, n);
}

// The rows stand in table order, which is also the order of printing and joining: six plain modes,
// then their p partners. The last column ties each p mode to its algorithm, as psha256 with bit
// 0x20 to 0x10.
TEST(HashMode, TableOfBitsNamesLengthsAndOrder) {
    const struct {
        const char* name;
        uint32_t bit;
        uint32_t len;
        uint32_t plain;
    } want[] = {
        {"md5", 0x1, 16, 0x1},       {"sha1", 0x2, 20, 0x2},     {"sha256", 0x10, 32, 0x10},
        {"sha512", 0x40, 64, 0x40},  {"sm3", 0x100, 32, 0x100},  {"xxh3", 0x400, 16, 0x400},
        {"pmd5", 0x4, 16, 0x1},      {"psha1", 0x8, 20, 0x2},    {"psha256", 0x20, 32, 0x10},
        {"psha512", 0x80, 64, 0x40}, {"psm3", 0x200, 32, 0x100}, {"pxxh3", 0x800, 16, 0x400},
    };
    // A mode added to the library without a row here stops the build instead of going untested.
    static_assert(std::size(want) == HASH_MODE_COUNT);
    for (size_t i = 0; i < HASH_MODE_COUNT; ++i) {
        const hash_mode_info* m = hash_mode_at(i);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, want[i].name);
        EXPECT_EQ(m->bit, want[i].bit) << m->name;
        EXPECT_EQ(m->digest_len, want[i].len) << m->name;
        EXPECT_EQ(m->plain, want[i].plain) << m->name;
        // Pointers are compared, not contents: lookup by bit and by name must lead to the same
        // record that the index gives.
        EXPECT_EQ(hash_mode_get(m->bit), m);
        EXPECT_EQ(hash_mode_find(m->name), m);
    }
    EXPECT_EQ(hash_mode_at(HASH_MODE_COUNT), nullptr);
    // The lookup takes exactly one known bit. Refused are no bit, two bits (0x3), a bit beyond the
    // table (0x1000) and the full set.
    for (uint32_t bad : {0u, 0x3u, 0x1000u, 0xfffu})
        EXPECT_EQ(hash_mode_get(bad), nullptr) << bad;
    // Names match whole and with case: a capital, a trailing blank or a mere first letter finds
    // nothing.
    for (const char* bad : {"MD5", "md5 ", "", "p", "sha265"})
        EXPECT_EQ(hash_mode_find(bad), nullptr) << bad;
    EXPECT_EQ(HASH_MODE_PLAIN | HASH_MODE_P, HASH_MODE_ALL);
}

// Only the comma separates, so "md5|sha1" is one unknown name. Repeated names set their bit once:
// "sha1,psha1,sha1" is 0x2 | 0x8 = 0xa. Empty items are skipped without a warning, and a list that
// leaves no known name gives -1 rather than an empty set.
TEST(HashMode, ParseNameLists) {
    const struct {
        const char* text;
        int32_t want;
        const char* warned;  // the name in the warn line, or none
    } cases[] = {
        {"md5", 0x1, nullptr},
        {"md5,pmd5", 0x5, nullptr},
        {"sha1,psha1,sha1", 0xa, nullptr},
        {"md5,foo", 0x1, "foo"},
        {"sha265,sha256", 0x10, "sha265"},
        {"MD5", -1, "MD5"},
        {" md5", -1, " md5"},
        {"md5 ", -1, "md5 "},
        {"", -1, nullptr},
        {",", -1, nullptr},
        {"md5,,sm3,", 0x101, nullptr},
        {"md5|sha1", -1, "md5|sha1"},
        {"md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha1,psha256,psha512,psm3,pxxh3", 0xfff, nullptr},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the line of one list from being counted for the next.
        log_capture cap;
        EXPECT_EQ(file_hash_mode_parse(c.text), c.want) << "[" << c.text << "]";
        const auto lines = cap.lines();
        if (c.warned == nullptr) {
            EXPECT_TRUE(lines.empty()) << "[" << c.text << "] " << cap.text();
        } else {
            // This one has to stop the test, since the checks after it read lines[0].
            ASSERT_EQ(lines.size(), 1u) << "[" << c.text << "]";
            // The level sits in the low byte of the flags; the mask drops whatever else is set
            // there.
            EXPECT_EQ(lines[0].flags & 0xff, 4);  // warn
            EXPECT_EQ(lines[0].tag, "pal");
            EXPECT_EQ(lines[0].text, std::string("unknown hash_mode [") + c.warned + "] ignored\n");
        }
    }
    EXPECT_EQ(file_hash_mode_parse(nullptr), -1);
}

// The order is that of the table, not of the bit values: xxh3 (0x400) comes before pmd5 (0x4).
// Bits outside the table are left out, so 0x1000 | 0x800 prints as "pxxh3" alone.
TEST(HashMode, PrintInTheFixedOrder) {
    const struct {
        uint32_t bits;
        const char* want;
    } cases[] = {
        {0x0, ""},
        {0x1 | 0x4 | 0x400, "md5|xxh3|pmd5"},
        {0xa, "sha1|psha1"},
        {0xfff, "md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3"},
        {HASH_MODE_P, "pmd5|psha1|psha256|psha512|psm3|pxxh3"},
        {0xfffff000, ""},
        {0x1000 | 0x800, "pxxh3"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(file_hash_mode_str(c.bits), c.want) << std::hex << c.bits;
}

// Every set prints to a list that parses back to it.
TEST(HashMode, EverySetPrintsAndParsesBack) {
    // Starts at 1 because the empty set does not survive the round trip: it prints as an empty
    // text, which the parser answers with -1.
    for (uint32_t bits = 1; bits <= HASH_MODE_ALL; ++bits) {
        // Copied into a string because the text lives in a buffer that the next call on this
        // thread writes again, and because the loop below edits it.
        std::string list = file_hash_mode_str(bits);
        // Printing joins with '|' while the parser splits at ',', so the separators are exchanged
        // before parsing.
        for (char& ch : list) {
            if (ch == '|')
                ch = ',';
        }
        ASSERT_EQ(file_hash_mode_parse(list.c_str()), static_cast<int32_t>(bits)) << list;
    }
}

// A line counts when the whole name is followed by a blank, so "sha" does not find "sha1". The
// return value tells an empty remainder (xxh3, 0) from a missing line (sm3, -1); the buffer is
// empty in both cases.
TEST(HashMode, FindALineOfAStateText) {
    const char* text = "md5 A1\nsha1 B2\npsha1 C3\nsha1 D4\nsm3\nxxh3 \npxxh3 E5";
    const struct {
        const char* name;
        int ret;
        const char* want;
    } cases[] = {
        {"md5", 0, "A1"},   {"sha1", 0, "B2"},   // the first of two lines
        {"psha1", 0, "C3"}, {"pxxh3", 0, "E5"},  // the last line, no newline
        {"xxh3", 0, ""},    {"sm3", -1, ""},     // a name without its blank is no line
        {"sha", -1, ""},    {"sha256", -1, ""}, {"md", -1, ""},
    };
    for (const auto& c : cases) {
        char out[64];
        // Junk in the buffer shows that a failed search writes the empty text itself instead of
        // leaving the buffer alone.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(file_hash_find_ctx(text, c.name, out, sizeof out), c.ret) << c.name;
        EXPECT_STREQ(out, c.want) << c.name;
    }
    // A remainder longer than the buffer is cut to it.
    char small[4];
    // Four bytes hold three characters and the terminator. The cut still returns 0, so a caller
    // cannot tell it from a complete line.
    EXPECT_EQ(file_hash_find_ctx("md5 123456\n", "md5", small, sizeof small), 0);
    EXPECT_STREQ(small, "123");
    EXPECT_EQ(file_hash_find_ctx(nullptr, "md5", small, sizeof small), -1);
    // The buffer held "123" from the call before, so a null text clears it as well.
    EXPECT_STREQ(small, "");
}

TEST(HashMode, SplitABlockDigestLine) {
    str_vector vec;
    // One vector serves all the cases. The falling counts, 3 then 1 then 0, show that each
    // successful split replaces the earlier items instead of adding to them.
    str_vector_init(&vec, 0);
    {
        // The line has to be a writable array. The name is skipped up to the blank and splitting
        // ends at the newline, so the psha1 blocks do not join the list.
        char line[] = "pmd5 aa|bb|cc\npsha1 dd|ee";
        ASSERT_EQ(file_hash_split_list(line, &vec), 0);
        ASSERT_EQ(vec.count, 3u);
        EXPECT_STREQ(vec.items[0], "aa");
        EXPECT_STREQ(vec.items[2], "cc");
        // The first '|' has become a terminator. Whoever still needs the full text must copy it
        // before the split.
        EXPECT_STREQ(line, "pmd5 aa");  // cut in place
    }
    {
        char line[] = "pxxh3 0123";
        ASSERT_EQ(file_hash_split_list(line, &vec), 0);
        ASSERT_EQ(vec.count, 1u);
        EXPECT_STREQ(vec.items[0], "0123");
    }
    {
        // The blank after the name is enough for a valid line; with nothing behind it the result
        // is an empty list, not an error.
        char line[] = "psm3 \npmd5 aa";  // a range without blocks
        ASSERT_EQ(file_hash_split_list(line, &vec), 0);
        EXPECT_EQ(vec.count, 0u);
    }
    // Without a blank on the first line the call fails; the blank in the second line of
    // "pmd5\npsha1 aa" does not count.
    for (const char* bad : {"pmd5", "pmd5\npsha1 aa", ""}) {
        // The splitter writes into its argument, so the literal goes through a copy.
        std::string copy = bad;
        EXPECT_EQ(file_hash_split_list(copy.data(), &vec), -1) << bad;
    }
    str_vector_destroy(&vec);
}

int fixed_text(void*, uint32_t bit, char* buf, size_t size) {
    return snprintf(buf, size, "T%x", bit) < static_cast<int>(size) ? 0 : -1;
}

TEST(HashMode, JoinLinesInTheFixedOrder) {
    char out[256];
    // The newline stands between lines and not after the last one.
    ASSERT_EQ(hash_mode_text_join(0x1 | 0x4, fixed_text, nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "md5 T1\npmd5 T4");
    ASSERT_EQ(hash_mode_text_join(0xfff, fixed_text, nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out,
                 "md5 T1\nsha1 T2\nsha256 T10\nsha512 T40\nsm3 T100\nxxh3 T400\n"
                 "pmd5 T4\npsha1 T8\npsha256 T20\npsha512 T80\npsm3 T200\npxxh3 T800");
    ASSERT_EQ(hash_mode_text_join(0, fixed_text, nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // Too long for the buffer: empty, with the strict copy's line.
    {
        log_capture cap;
        // The text has 6 + 1 + 7 = 14 characters and needs a terminator, so this buffer is short
        // by exactly one byte.
        char small[14];  // "md5 T1\npmd5 T4" needs 15
        EXPECT_EQ(hash_mode_text_join(0x5, fixed_text, nullptr, small, sizeof small), -1);
        EXPECT_STREQ(small, "");
        EXPECT_TRUE(cap.contains("need_size="));
    }
    // A mode whose text fails spoils the whole text.
    auto fail_sha1 = [](void*, uint32_t bit, char* buf, size_t size) {
        // In the set 0x3 the md5 line comes first and succeeds, so the empty result checked below
        // shows that lines already made are dropped too.
        return bit == HASH_MODE_SHA1 ? -1 : fixed_text(nullptr, bit, buf, size);
    };
    EXPECT_EQ(hash_mode_text_join(0x3, fail_sha1, nullptr, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}

TEST(HashMode, DigestsOfEveryMode) {
    const bytes data = random_bytes(777, 31);
    for (size_t i = 0; i < HASH_MODE_COUNT; ++i) {
        const hash_mode_info* m = hash_mode_at(i);
        bytes d(m->digest_len);
        // For one range of bytes a p mode gives the digest of its plain algorithm, which is why
        // the oracle is asked with m->plain.
        ASSERT_EQ(hash_mode_digest(m->bit, data.data(), data.size(), d.data(), d.size()), 0);
        EXPECT_EQ(hex(d), hex(oracle(m->plain, data.data(), data.size()))) << m->name;
        // One byte less than the digest length is refused; the digest is not cut to fit.
        EXPECT_EQ(hash_mode_digest(m->bit, data.data(), data.size(), d.data(), d.size() - 1), -1);
    }
    uint8_t d[64];
    EXPECT_EQ(hash_mode_digest(0x3, data.data(), 1, d, sizeof d), -1);
    // Running states exist for plain modes only; a p mode gets a null pointer.
    EXPECT_EQ(hash_mode_state_new(HASH_MODE_PMD5), nullptr);
    EXPECT_EQ(hash_mode_state_new(0), nullptr);
    log_capture cap;
    // The failed assertion is logged and the call returns -1, so the test goes on. The digest
    // buffer merely serves as a non-null state pointer.
    EXPECT_EQ(hash_mode_state_update(HASH_MODE_PMD5, d, data.data(), 1), -1);
    EXPECT_TRUE(cap.contains("expr[plain hash mode]: assert failed"));
}

// What a hash run does with its plain modes: hash a first range, build the state text,
// then, as a later run, find each mode's line, load it into new states, hash the rest
// and finish: the digests of one pass.
TEST(HashMode, StateTextOfARunResumes) {
    const bytes data = random_bytes(5000, 32);
    // 3001 leaves 57 bytes over for 64-byte as well as 128-byte blocks, so the saved states carry
    // a partly filled buffer and not just chaining values.
    const size_t cut = 3001;
    // The plain modes fill the first half of the table, so states[i] belongs to hash_mode_at(i)
    // throughout this test.
    std::vector<void*> states(HASH_MODE_COUNT / 2);
    for (size_t i = 0; i < states.size(); ++i) {
        states[i] = hash_mode_state_new(hash_mode_at(i)->bit);
        ASSERT_NE(states[i], nullptr);
        ASSERT_EQ(hash_mode_state_update(hash_mode_at(i)->bit, states[i], data.data(), cut), 0);
    }
    // The join hands over a bit, not an index, so the state is looked up by its bit. A bit without
    // a state returns -1, which would fail the whole join.
    auto state_text = [](void* user, uint32_t bit, char* buf, size_t size) {
        auto& st = *static_cast<std::vector<void*>*>(user);
        for (size_t i = 0; i < st.size(); ++i) {
            if (hash_mode_at(i)->bit == bit)
                return hash_mode_state_get(bit, st[i], buf, size);
        }
        return -1;
    };
    std::vector<char> text(8192);
    ASSERT_EQ(hash_mode_text_join(HASH_MODE_PLAIN, state_text, &states, text.data(), text.size()),
              0);
    // Released before the second half starts, so the resumed run has nothing but the text to go
    // on.
    for (size_t i = 0; i < states.size(); ++i)
        hash_mode_state_free(hash_mode_at(i)->bit, states[i]);
    const std::string saved = text.data();
    // Six lines need five newlines.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 5);
    EXPECT_NE(saved.back(), '\n');
    EXPECT_EQ(saved.rfind("md5 ", 0), 0u);

    for (size_t i = 0; i < HASH_MODE_COUNT / 2; ++i) {
        const hash_mode_info* m = hash_mode_at(i);
        char line[HASH_MODE_LINE_MAX];
        ASSERT_EQ(file_hash_find_ctx(saved.c_str(), m->name, line, sizeof line), 0) << m->name;
        void* st = hash_mode_state_new(m->bit);
        ASSERT_EQ(hash_mode_state_set(m->bit, st, line), 0) << m->name;
        ASSERT_EQ(hash_mode_state_update(m->bit, st, data.data() + cut, data.size() - cut), 0);
        bytes d(m->digest_len);
        // A refused final must leave the state usable: the next call, with the right size, still
        // has to give the correct digest.
        EXPECT_EQ(hash_mode_state_final(m->bit, st, d.data(), d.size() - 1), -1);
        ASSERT_EQ(hash_mode_state_final(m->bit, st, d.data(), d.size()), 0);
        EXPECT_EQ(hex(d), hex(oracle(m->bit, data.data(), data.size()))) << m->name;
        hash_mode_state_free(m->bit, st);
    }
}

}  // namespace
