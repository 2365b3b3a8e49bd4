// Hex text and byte patterns: encoding sizes and refusals, random round trips checked
// against printf's "%02x", the decoders' tables (strict, bounded, loose, separated,
// digit-swapped), the digit functions over all 256 bytes, the allocating forms under
// allocation failure, and pattern parsing and search against a naive model.
#include "libpal/string/str_hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// Reference encoder that is independent of the code under test. The loop variable has to be
// unsigned: a negative char would be widened with its sign, and 0xE9 would print as "ffffffe9" and
// be cut off by the small buffer.
std::string printf_hex(const std::string& bytes) {
    std::string s;
    char b[3];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

TEST(StrHex, EncodeSizes) {
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    char buf[8];
    // Measuring counts the NUL, 2 * 3 + 1 = 7, while a successful write returns 6, the digits
    // alone. A caller must not mix up the two when sizing a buffer.
    EXPECT_EQ(str_bin_encode_hex(bytes, 3, nullptr, 0), 7);
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(str_bin_encode_hex(bytes, 3, buf, 7), 6);
    EXPECT_STREQ(buf, "00abff");
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(str_bin_encode_hex(bytes, 3, buf, 6), -1);
    EXPECT_EQ(buf[0], '#');  // nothing written
    // A length of -1 means that the input is a C string and is read up to its NUL. The -2 below is
    // refused, so not every negative length has that meaning.
    EXPECT_EQ(str_bin_encode_hex("AZ", -1, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "415a");
    EXPECT_EQ(str_bin_encode_hex(bytes, -2, buf, sizeof buf), -1);
    // With no bytes to read the source may be null, but one byte is still needed for the NUL.
    EXPECT_EQ(str_bin_encode_hex(nullptr, 0, buf, 1), 0);
    EXPECT_STREQ(buf, "");

    // Two bytes need five characters with the NUL. This form answers 1 or 0 instead of a length,
    // and on refusal it empties the buffer, where str_bin_encode_hex leaves it untouched.
    EXPECT_EQ(str_bin2hex_buf(bytes, 2, buf, 4), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(str_bin2hex_buf(bytes, 2, buf, 5), 1);
    EXPECT_STREQ(buf, "00ab");
}

TEST(StrHex, RoundTripsAgainstPrintf) {
    std::mt19937 rng(5);
    for (int i = 0; i < 500; i++) {
        // Lengths run from 0 to 69, so empty input can come up as well.
        std::string bytes(rng() % 70, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng());
        const std::string want = printf_hex(bytes);

        char* dup = str_bin_encode_hex_dup(bytes.data(), bytes.size());
        ASSERT_NE(dup, nullptr);
        ASSERT_EQ(std::string(dup), want);
        os_free(dup);

        // Each letter is raised to upper case at random, so the decoders meet mixed case even
        // within one byte.
        std::string upper = want;
        for (char& c : upper)
            c = static_cast<char>(rng() % 2 ? toupper(c) : c);
        // One byte more than the data, because the call below asks for a closing NUL. The returned
        // count leaves that NUL out.
        std::string back(bytes.size() + 1, '#');
        ASSERT_EQ(str_hex_decode_bin(upper.c_str(), 1, back.data(), back.size()),
                  static_cast<ptrdiff_t>(bytes.size()));
        ASSERT_EQ(back.substr(0, bytes.size()), bytes);
        ASSERT_EQ(back[bytes.size()], '\0');

        size_t n = 99;
        void* raw = str_hex_decode_dup(upper.c_str(), &n);
        // This must hold for an empty text too: a null result means failure, and zero bytes are
        // reported through n.
        ASSERT_NE(raw, nullptr);
        ASSERT_EQ(n, bytes.size());
        ASSERT_EQ(memcmp(raw, bytes.data(), n), 0);
        os_free(raw);
    }
}

TEST(StrHex, DecodeBinTable) {
    struct row {
        const char* text;
        int terminate;
        size_t size;
        ptrdiff_t want;
        const char* bytes;  // expected leading bytes when want >= 0
    };
    const row rows[] = {
        {"0aFF", 0, 2, 2, "\x0a\xff"},
        {"0aFF", 1, 2, -1, nullptr},  // no room for the NUL
        {"0aFF", 1, 3, 2, "\x0a\xff"},
        {"abc", 0, 8, -1, nullptr},
        {"0g", 0, 8, -1, nullptr},
        {"g0", 0, 8, -1, nullptr},
        {" 0", 0, 8, -1, nullptr},
        {"", 0, 8, 0, ""},
        {"", 1, 1, 0, ""},
    };
    for (const auto& r : rows) {
        unsigned char buf[8];
        // The fill value makes the byte after the result telling: it must be 0 when a NUL was
        // asked for and still 0x55 when not, which shows that nothing was written past the end.
        memset(buf, 0x55, sizeof buf);
        EXPECT_EQ(str_hex_decode_bin(r.text, r.terminate, buf, r.size), r.want) << r.text;
        if (r.want >= 0) {
            EXPECT_EQ(memcmp(buf, r.bytes, static_cast<size_t>(r.want)), 0) << r.text;
            EXPECT_EQ(buf[r.want], r.terminate ? 0 : 0x55) << r.text;
        }
    }
    // Measuring looks at the length only.
    EXPECT_EQ(str_hex_decode_bin("zzzz", 1, nullptr, 0), 3);
    // An odd length is refused even when measuring, although the digits themselves are not looked
    // at then.
    EXPECT_EQ(str_hex_decode_bin("zzz", 0, nullptr, 0), -1);
    // No data, so the 1 is the NUL alone.
    EXPECT_EQ(str_hex_decode_bin("", 1, nullptr, 0), 1);
}

TEST(StrHex, DecodeAllocatingForms) {
    size_t n = 0;
    // Has to be a writable array, since the white space is removed in place.
    char ws[] = " 0a\tff\r\n01 ";
    void* b = str_hex_decode_dup_ws(ws, &n);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(ws, "0aff01");  // the caller's text lost its white space
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(memcmp(b, "\x0a\xff\x01", 3), 0);
    os_free(b);
    EXPECT_EQ(str_hex_decode_dup("0", &n), nullptr);
    // A "0x" prefix gets no special treatment; the "x" is simply a bad digit.
    EXPECT_EQ(str_hex_decode_dup("0x", &n), nullptr);

    char* s = str_hex_decode_str("414200");
    ASSERT_NE(s, nullptr);
    // The text itself decodes to three bytes, the last of them zero. The fourth byte compared is
    // the NUL that the function adds.
    EXPECT_EQ(memcmp(s, "AB\0\0", 4), 0);
    os_free(s);

    struct row {
        const char* text;
        int keep;
        const char* want;  // null: refused
    };
    // The text is decoded to characters first. With keep 0 they must be digits, and each pair is
    // swapped: "32313433" gives "2143" and then "1234". With keep 1 the order stays and letters
    // are allowed. A zero byte ends the result, so "3132003334" gives only "21", and a result of
    // one character or none is refused.
    const row rows[] = {
        {"32313433", 0, "1234"}, {"32313433", 1, "2143"}, {"3132", 0, "21"},
        {"41", 0, nullptr},      {"41", 1, nullptr},      {"4142", 1, "AB"},
        {"4142", 0, nullptr},    {"3a31", 0, nullptr},    {"", 0, nullptr},
        {"00", 1, nullptr},      {"3132003334", 0, "21"}, {"313", 0, nullptr},
    };
    for (const auto& r : rows) {
        char* d = str_hex_decode_digits(r.text, r.keep);
        if (r.want == nullptr) {
            EXPECT_EQ(d, nullptr) << r.text;
        } else {
            ASSERT_NE(d, nullptr) << r.text;
            EXPECT_STREQ(d, r.want) << r.text;
        }
        // Also reached with null for the refused rows.
        os_free(d);
    }
}

TEST(StrHex, AllocationFailureGivesNull) {
    size_t n = 0;
    uint8_t* bytes = nullptr;
    char* mask = nullptr;
    const unsigned char data[] = {1, 2, 3};
    // Stays in force to the end of the test, so it covers all eight calls and not just the first.
    alloc_fail fail(1, true);
    EXPECT_EQ(str_bin_encode_hex_dup(data, 3), nullptr);
    EXPECT_EQ(str_encode_hex_dup("abc"), nullptr);
    EXPECT_EQ(str_hex_decode_dup("0102", &n), nullptr);
    EXPECT_EQ(str_hex_decode_str("0102"), nullptr);
    EXPECT_EQ(str_hex_decode_digits("3132", 0), nullptr);
    EXPECT_EQ(hex_pattern_new("01??", &bytes, &n, &mask), -1);
    // The bytes 02 03 are in the data, so null here comes from the failed allocation. A caller
    // cannot tell that from a pattern that was not found.
    EXPECT_EQ(mem_find_hex(data, 3, "0203"), nullptr);
    EXPECT_EQ(mem_find_hex(data, 3, "02?"), nullptr);
}

TEST(StrHex, PatternSecondAllocationFails) {
    uint8_t* bytes = nullptr;
    char* mask = nullptr;
    size_t n = 0;
    // The first allocation succeeds and the second fails. The outputs must stay as they were, so
    // the caller is not handed a pointer to half of a result.
    alloc_fail fail(2);
    EXPECT_EQ(hex_pattern_new("01??", &bytes, &n, &mask), -1);
    EXPECT_EQ(fail.failures(), 1);
    EXPECT_EQ(bytes, nullptr);  // untouched
}

TEST(StrHex, DecodeBounded) {
    struct row {
        const char* text;
        size_t size;
        int want;
        size_t count;  // SIZE_MAX: left untouched
    };
    // A leftover digit makes the call fail, but the whole pairs before it are still counted:
    // "0a0b0" returns 0 with a count of 2. A bad digit or too little room fails without touching
    // the count.
    const row rows[] = {
        {"0a0b", 2, 1, 2},  {"0a0b", 1, 0, SIZE_MAX}, {"0a0b0", 2, 0, 2},
        {"0a0b0", 3, 0, 2}, {"0x0b", 4, 0, SIZE_MAX}, {"", 0, 1, 0},
        {"A", 0, 0, 0},     {"abcdef", 3, 1, 3},
    };
    for (const auto& r : rows) {
        unsigned char buf[4] = {};
        // Starts with the marker value, so a count that was never written can be told from a count
        // of 0.
        size_t count = SIZE_MAX;
        EXPECT_EQ(str_hex_decode_n(r.text, strlen(r.text), buf, r.size, &count), r.want) << r.text;
        EXPECT_EQ(count, r.count) << r.text;
    }
    unsigned char buf[4];
    EXPECT_EQ(str_hex_decode_n("0a0bzz", 4, buf, 4, nullptr), 1);  // the length limits
    EXPECT_EQ(memcmp(buf, "\x0a\x0b", 2), 0);
}

TEST(StrHex, DecodeLoose) {
    struct row {
        const char* text;
        size_t size;
        ptrdiff_t want;
        const char* bytes;
    };
    // Separators are skipped only between pairs, so "a:a" fails, while a single digit left at the
    // end is dropped. Room is checked twice: length / 3 must be below the size, and no pair may be
    // left once the buffer is full. "aabbccdd" with size 3 passes the first check, as 8 / 3 is 2,
    // and fails the second. Text shorter than two characters is refused, but "--" gives 0 bytes.
    const row rows[] = {
        {"aa:bb-cc.dd ee_ff", 6, 6, "\xaa\xbb\xcc\xdd\xee\xff"},
        {"aabbc", 4, 2, "\xaa\xbb"},
        {"aabbcc", 2, -1, nullptr},  // length / 3 is not below the size
        {"aabbcc", 3, 3, "\xaa\xbb\xcc"},
        {"aabbccdd", 3, -1, nullptr},  // full buffer with pairs left
        {"a", 4, -1, nullptr},
        {"", 4, -1, nullptr},
        {"a:a", 4, -1, nullptr},
        {"zz", 4, -1, nullptr},
        {"::aa::", 4, 1, "\xaa"},
        {"--", 4, 0, ""},
    };
    for (const auto& r : rows) {
        unsigned char buf[8];
        EXPECT_EQ(str_hex_decode_loose(r.text, strlen(r.text), buf, r.size), r.want) << r.text;
        if (r.want > 0) {
            EXPECT_EQ(memcmp(buf, r.bytes, static_cast<size_t>(r.want)), 0) << r.text;
        }
    }
    unsigned char buf[4];
    EXPECT_EQ(str_hex_decode_loose(nullptr, 4, buf, 4), -1);
    EXPECT_EQ(str_hex_decode_loose("aabb", 4, nullptr, 4), -1);
}

// Here 0 means success and 1 failure, the reverse of str_hex_decode_n.
TEST(StrHex, BytesWithSeparator) {
    struct row {
        const char* text;
        const char* sep;
        size_t size;
        int want;
        size_t count;
        const char* bytes;
    };
    // The separator is one whole string, so "-:" has to appear complete between two bytes. It may
    // also follow the last byte. Null and "" both mean that the digits run on without a break.
    const row rows[] = {
        {"0a:0b", ":", 8, 0, 2, "\x0a\x0b"},
        {"0a;0b", ":", 8, 1, 0, nullptr},
        {"0a0b", nullptr, 8, 0, 2, "\x0a\x0b"},
        {"0a0b", "", 8, 0, 2, "\x0a\x0b"},
        {"0a0b", ":", 8, 1, 0, nullptr},
        {"0A:Ff:", ":", 8, 0, 2, "\x0a\xff"},
        {"0a: b", ":", 8, 1, 0, nullptr},  // a blank is not a digit
        {"0a:b", ":", 8, 1, 0, nullptr},
        {"zz", nullptr, 8, 1, 0, nullptr},
        {"0a-:0b", "-:", 8, 0, 2, "\x0a\x0b"},
        {"010203", nullptr, 2, 1, 0, nullptr},  // more bytes than the buffer holds
        {"", ":", 8, 0, 0, ""},
    };
    for (const auto& r : rows) {
        unsigned char buf[8];
        size_t count = 0;
        EXPECT_EQ(str_hex_to_bytes_sep(r.text, r.sep, buf, r.size, &count), r.want) << r.text;
        // Refused rows carry a null for the bytes, so the comparison may run only on success.
        if (r.want == 0) {
            EXPECT_EQ(count, r.count) << r.text;
            EXPECT_EQ(memcmp(buf, r.bytes, r.count), 0) << r.text;
        }
    }
    unsigned char buf[2] = {7, 7};
    // A null text or a null destination counts as success and writes nothing, so a result of 0
    // does not prove that the buffer was filled.
    EXPECT_EQ(str_hex_to_bytes_sep(nullptr, ":", buf, 2), 0);
    EXPECT_EQ(str_hex_to_bytes_sep("0101", nullptr, nullptr, 2), 0);
    EXPECT_EQ(buf[0], 7);
}

TEST(StrHex, DigitFunctionsOverAllBytes) {
    for (int c = 0; c < 256; c++) {
        const bool is_hex = isxdigit(c) != 0;
        // strtol returns 0 for a character that is no digit, the same as for "0", so isxdigit has
        // to decide first.
        const int want =
            is_hex ? static_cast<int>(strtol(std::string(1, char(c)).c_str(), nullptr, 16)) : -1;
        EXPECT_EQ(hex_char_value(static_cast<unsigned char>(c)), want) << c;
        EXPECT_EQ(hex_digit_value(c), is_hex ? want : 255) << c;
        // The preset 99 shows that a refused character leaves the output alone. The three
        // functions report failure differently: -1, 255, and a return value of 0.
        uint8_t v = 99;
        EXPECT_EQ(hex_digit_to_nibble(&v, c), is_hex ? 1 : 0) << c;
        EXPECT_EQ(v, is_hex ? want : 99) << c;
    }
    EXPECT_EQ(hex_digit_value(-1), 255);
    // The low byte of this value is the digit "1", so cutting the argument to a byte would wrongly
    // give 1.
    EXPECT_EQ(hex_digit_value(256 + '1'), 255);
}

TEST(StrHex, PatternParse) {
    struct row {
        const char* pattern;
        int want;
        const char* mask;
        const char* bytes;
    };
    const row rows[] = {
        {"4d5a??00", 5, "__??_", "\x4d\x5a\x00\x00\x00"},
        {"?", 1, "?", "\x00"},
        {"", 0, "", ""},
        {"Ff?a0", 3, "_?_", "\xff\x00\xa0"},
        {"4d?5", -1, nullptr, nullptr},
        {"4d 5a", -1, nullptr, nullptr},
        {"4d5", -1, nullptr, nullptr},
        {"4g", -1, nullptr, nullptr},
        {"??", 2, "??", "\x00\x00"},
    };
    for (const auto& r : rows) {
        // Without outputs the pattern is still fully checked, so the count can be used to size the
        // buffers.
        EXPECT_EQ(hex_pattern_parse(r.pattern, nullptr, nullptr), r.want) << r.pattern;
        uint8_t bytes[8];
        // One more than the bytes, since the mask ends in a NUL.
        char mask[9];
        EXPECT_EQ(hex_pattern_parse(r.pattern, bytes, mask), r.want) << r.pattern;
        if (r.want >= 0) {
            EXPECT_STREQ(mask, r.mask) << r.pattern;
            EXPECT_EQ(memcmp(bytes, r.bytes, static_cast<size_t>(r.want)), 0) << r.pattern;
        }
        uint8_t* nb = nullptr;
        char* nm = nullptr;
        size_t n = 0;
        const int got = hex_pattern_new(r.pattern, &nb, &n, &nm);
        EXPECT_EQ(got, r.want) << r.pattern;
        // An empty pattern returns 0, which is no error, but hands out no buffers either. Only a
        // positive result comes with memory to free.
        if (got > 0) {
            EXPECT_EQ(n, static_cast<size_t>(got));
            EXPECT_STREQ(nm, r.mask);
            EXPECT_EQ(memcmp(nb, r.bytes, n), 0);
        } else {
            EXPECT_EQ(nb, nullptr);
            EXPECT_EQ(nm, nullptr);
        }
        os_free(nb);
        os_free(nm);
    }
}

// Turns a hit into an offset, so that it can be compared with a plain number. A miss becomes an
// empty optional and stays distinct from a hit at offset 0.
std::optional<size_t> offset_of(const void* hit, const unsigned char* data) {
    if (hit == nullptr)
        return std::nullopt;
    return static_cast<const unsigned char*>(hit) - data;
}

TEST(StrHex, FindHex) {
    const unsigned char data[] = {0x4D, 0x5A, 0x90, 0x00};
    EXPECT_EQ(offset_of(mem_find_hex(data, 4, "5a?00"), data), 1u);
    EXPECT_EQ(offset_of(mem_find_hex(data, 4, "5a90"), data), 1u);
    EXPECT_EQ(offset_of(mem_find_hex(data, 4, "5A90"), data), 1u);
    EXPECT_EQ(offset_of(mem_find_hex(data, 4, "?"), data), 0u);
    EXPECT_EQ(mem_find_hex(data, 4, "5a91"), nullptr);
    // This pattern is four bytes long, and only three are left from the 5A onwards.
    EXPECT_EQ(mem_find_hex(data, 4, "5a??00"), nullptr);
    // An empty pattern is not found anywhere, rather than matching at the start. Malformed and
    // null patterns give the same null as a plain miss.
    EXPECT_EQ(mem_find_hex(data, 4, ""), nullptr);
    EXPECT_EQ(mem_find_hex(data, 4, "5a9"), nullptr);
    EXPECT_EQ(mem_find_hex(data, 4, "5a?0"), nullptr);
    EXPECT_EQ(mem_find_hex(data, 4, nullptr), nullptr);
}

TEST(StrHex, FindHexAgainstNaiveScan) {
    std::mt19937 rng(31);
    for (int i = 0; i < 5000; i++) {
        // At most 29 bytes and sometimes fewer than the pattern has, so searches that cannot fit
        // are covered too.
        std::string data(rng() % 30, '\0');
        for (char& c : data)
            c = static_cast<char>(rng() % 3);  // few values: many partial matches
        // The three strings grow together: the text for the function under test, and for the model
        // one value and one mask character per byte.
        std::string pattern, pat_bytes, mask;
        for (int n = 1 + rng() % 4; n > 0; n--) {
            if (rng() % 3 == 0) {
                pattern += '?';
                pat_bytes += '\0';
                mask += '?';
            } else {
                const unsigned char b = static_cast<unsigned char>(rng() % 3);
                pattern += printf_hex(std::string(1, char(b)));
                pat_bytes += char(b);
                mask += '_';
            }
        }
        std::optional<size_t> want;
        // Stops at the first hit, as the search must return the lowest offset. The bound is
        // written as a sum because data.size() - pat_bytes.size() would wrap round when the
        // pattern is longer than the data.
        for (size_t pos = 0; !want && pos + pat_bytes.size() <= data.size(); pos++) {
            size_t k = 0;
            // The mask is looked at first, so the zero stored for a wildcard is never compared
            // with the data.
            while (k < mask.size() && (mask[k] == '?' || data[pos + k] == pat_bytes[k]))
                k++;
            if (k == mask.size())
                want = pos;
        }
        const auto* d = reinterpret_cast<const unsigned char*>(data.data());
        ASSERT_EQ(offset_of(mem_find_hex(d, data.size(), pattern.c_str()), d), want) << pattern;
    }
}

}  // namespace
