// Text encoding conversion: every direction against glibc iconv on random text (astral
// characters included), malformed input against iconv's verdict, exact-size buffers for
// E2BIG and the resting place of the pointers, and the whole-text helpers.
#include "libpal/string/str_conv.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using bytes = std::string;

const char* kUtf32Host = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

// The iconv name of a code as a source, and as a destination (code 6 writes UTF-16BE
// units after mapping every non-ASCII character to U+FFFD).
const char* iconv_name(int code) {
    switch (code) {
        case UTF_CODE_UTF16BE:
            return "UTF-16BE";
        case UTF_CODE_UTF16LE:
            return "UTF-16LE";
        case UTF_CODE_UTF32:
            return kUtf32Host;
        case UTF_CODE_UTF8:
            return "UTF-8";
        case UTF_CODE_ASCII:
            return "ASCII";
    }
    return nullptr;
}

struct iconv_out {
    bytes out;
    int err = 0;          // 0, EILSEQ or EINVAL
    size_t consumed = 0;  // input bytes converted before the stop
};

iconv_out run_iconv(const char* to, const char* from, const bytes& in) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
    std::vector<char> buf(in.size() * 4 + 16);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    iconv_out r;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        r.err = errno;
    r.consumed = in.size() - il;
    r.out.assign(buf.data(), op);
    iconv_close(cd);
    return r;
}

bytes from_code_points(const std::vector<uint32_t>& cps, const char* to) {
    bytes raw(reinterpret_cast<const char*>(cps.data()), cps.size() * 4);
    iconv_out r = run_iconv(to, kUtf32Host, raw);
    EXPECT_EQ(r.err, 0);
    return r.out;
}

struct conv_out {
    ssize_t result;
    int err;
    size_t in_used;
    bytes out;
};

// utf_conv into a heap buffer of exactly cap bytes (ASan sees any write past it).
conv_out convert(int from, int to, const bytes& in, size_t cap) {
    auto buf = std::make_unique<char[]>(cap + 1);
    const char* ip = in.data();
    size_t il = in.size();
    char* op = buf.get();
    size_t ol = cap;
    errno = 0;
    conv_out r{utf_conv(from, to, &ip, &il, &op, &ol), errno, in.size() - il, bytes(buf.get(), op)};
    EXPECT_EQ(ip, in.data() + r.in_used);
    EXPECT_EQ(ol, cap - r.out.size());
    return r;
}

ssize_t measure(int from, int to, const bytes& in) {
    const char* ip = in.data();
    size_t il = in.size();
    size_t sentinel = 12345;
    const ssize_t r = utf_conv(from, to, &ip, &il, nullptr, &sentinel);
    EXPECT_EQ(sentinel, 12345u);
    return r;
}

// Random code points from every UTF-8 length class; surrogates never, U+FFFE/U+FFFF
// never (UTF-8 input refuses them, checked apart).
std::vector<uint32_t> random_text(std::mt19937& rng, bool ascii_only) {
    std::uniform_int_distribution<int> len(0, 40), cls(0, 3);
    std::vector<uint32_t> cps(static_cast<size_t>(len(rng)));
    for (auto& c : cps) {
        const int k = ascii_only ? 0 : cls(rng);
        const uint32_t lo[] = {0x00, 0x80, 0x800, 0x10000};
        const uint32_t hi[] = {0x7F, 0x7FF, 0xFFFD, 0x10FFFF};
        do {
            c = std::uniform_int_distribution<uint32_t>(lo[k], hi[k])(rng);
        } while (c >= 0xD800 && c <= 0xDFFF);
    }
    return cps;
}

const int kCodes[] = {UTF_CODE_UTF16BE, UTF_CODE_UTF16LE, UTF_CODE_UTF32, UTF_CODE_UTF8,
                      UTF_CODE_ASCII};

TEST(StrConv, EveryDirectionMatchesIconvOnRandomText) {
    std::mt19937 rng(20240513);
    for (int from : kCodes) {
        for (int to : kCodes) {
            for (int iter = 0; iter < 60; iter++) {
                const auto cps = random_text(rng, from == UTF_CODE_ASCII);
                const bytes in = from_code_points(cps, iconv_name(from));
                std::vector<uint32_t> want_cps = cps;
                if (to == UTF_CODE_ASCII) {
                    for (auto& c : want_cps)
                        c = c < 0x80 ? c : 0xFFFD;
                }
                const bytes want =
                    from_code_points(want_cps, to == UTF_CODE_ASCII ? "UTF-16BE" : iconv_name(to));
                SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) + " iter " +
                             std::to_string(iter));

                const conv_out r = convert(from, to, in, want.size());
                ASSERT_EQ(r.result, static_cast<ssize_t>(want.size()));
                EXPECT_EQ(r.in_used, in.size());
                EXPECT_EQ(r.out, want);
                EXPECT_EQ(measure(from, to, in), static_cast<ssize_t>(want.size()));

                if (want.empty())
                    continue;
                // One byte short: E2BIG before the last character, with everything before
                // it converted and the pointers resting at the character's start.
                const conv_out s = convert(from, to, in, want.size() - 1);
                EXPECT_EQ(s.result, -1);
                EXPECT_EQ(s.err, E2BIG);
                EXPECT_EQ(s.out, want.substr(0, s.out.size()));
                EXPECT_LT(s.in_used, in.size());
                EXPECT_EQ(measure(from, to, in.substr(0, s.in_used)),
                          static_cast<ssize_t>(s.out.size()));
            }
        }
    }
}

struct bad_input {
    int code;
    bytes in;
    int err;                 // what utf_conv reports
    size_t consumed;         // bytes converted before the stop
    bool like_iconv = true;  // glibc calls a cut-short prefix EINVAL even when no byte
                             // could complete it; this converter says EILSEQ at once
};

// Malformed input: the verdict (EILSEQ or EINVAL) and the stop position agree with glibc.
TEST(StrConv, MalformedInputAgreesWithIconv) {
    const bad_input rows[] = {
        {UTF_CODE_UTF8, "\x80", EILSEQ, 0},                  // lone continuation byte
        {UTF_CODE_UTF8, "A\xC0\x80", EILSEQ, 1},             // overlong NUL
        {UTF_CODE_UTF8, "\xC1\xBF", EILSEQ, 0},              // overlong two-byte
        {UTF_CODE_UTF8, "\xE0\x80\xAF", EILSEQ, 0},          // overlong three-byte
        {UTF_CODE_UTF8, "\xF0\x80\x80\xAF", EILSEQ, 0},      // overlong four-byte
        {UTF_CODE_UTF8, "\xED\xA0\x80", EILSEQ, 0},          // encoded high surrogate
        {UTF_CODE_UTF8, "\xED\xBF\xBF", EILSEQ, 0},          // encoded low surrogate
        {UTF_CODE_UTF8, "\xED\xA0", EILSEQ, 0, false},       // a surrogate even when cut short
        {UTF_CODE_UTF8, "\xF4\x90", EILSEQ, 0, false},       // beyond U+10FFFF even when cut short
        {UTF_CODE_UTF8, "\xF4\x90\x80\x80", EILSEQ, 0},      // U+110000
        {UTF_CODE_UTF8, "\xF5\x80\x80\x80", EILSEQ, 0},      // lead beyond U+10FFFF
        {UTF_CODE_UTF8, "\xF8\x88\x80\x80\x80", EILSEQ, 0},  // five-byte form
        {UTF_CODE_UTF8, "\xFC\x84\x80\x80\x80\x80", EILSEQ, 0},  // six-byte form
        {UTF_CODE_UTF8, "xy\xFE", EILSEQ, 2},
        {UTF_CODE_UTF8, "\xFF", EILSEQ, 0},
        {UTF_CODE_UTF8, "\xE2\x41\x42", EILSEQ, 0},  // continuation missing
        {UTF_CODE_UTF8, "\xE2\x82\x41", EILSEQ, 0},
        {UTF_CODE_UTF8, "ab\xE2\x82", EINVAL, 2},  // cut short
        {UTF_CODE_UTF8, "\xC3", EINVAL, 0},
        {UTF_CODE_UTF8, "\xF0\x9F\x98", EINVAL, 0},
        {UTF_CODE_UTF16LE, bytes("\x00\xDC", 2), EILSEQ, 0},               // lone low surrogate
        {UTF_CODE_UTF16LE, bytes("A\x00\x3D\xD8\x41\x00", 6), EILSEQ, 2},  // high, then 'A'
        {UTF_CODE_UTF16LE, bytes("\x3D\xD8\x3D\xD8", 4), EILSEQ, 0},       // two highs
        {UTF_CODE_UTF16LE, bytes("A\x00\x3D\xD8", 4), EINVAL, 2},          // high at the end
        {UTF_CODE_UTF16LE, bytes("A\x00\x42", 3), EINVAL, 2},              // odd byte count
        {UTF_CODE_UTF16BE, bytes("\xDC\x00", 2), EILSEQ, 0},
        {UTF_CODE_UTF16BE, bytes("\xD8\x3D\x00\x41", 4), EILSEQ, 0},
        {UTF_CODE_UTF16BE, bytes("\x00\x41\xD8\x3D\xDE", 5), EINVAL, 2},
        {UTF_CODE_ASCII, "ok\x80", EILSEQ, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("code " + std::to_string(r.code) + " row " + std::to_string(&r - rows));
        // glibc's UTF-8 to UTF-8 copy does not validate everything; its decoder to UTF-32
        // does, so that is the reference.
        const iconv_out g = run_iconv(kUtf32Host, iconv_name(r.code), r.in);
        EXPECT_EQ(g.err, r.like_iconv ? r.err : EINVAL);
        EXPECT_EQ(g.consumed, r.consumed);
        for (int to : {UTF_CODE_UTF32, UTF_CODE_UTF8}) {
            const conv_out c = convert(r.code, to, r.in, 64);
            EXPECT_EQ(c.err, r.err) << "to " << to;
            EXPECT_EQ(c.in_used, r.consumed) << "to " << to;
            EXPECT_EQ(c.result, r.err == EINVAL ? static_cast<ssize_t>(c.out.size()) : -1);
            if (to == UTF_CODE_UTF32) {
                EXPECT_EQ(c.out, g.out);
            }
        }
    }
    // UTF-32 input: surrogates and values above U+10FFFF, and a cut unit.
    const uint32_t bad32[] = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF};
    for (uint32_t v : bad32) {
        const bytes in(reinterpret_cast<const char*>(&v), 4);
        const conv_out c = convert(UTF_CODE_UTF32, UTF_CODE_UTF8, in, 16);
        EXPECT_EQ(c.err, EILSEQ) << std::hex << v;
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(run_iconv("UTF-8", kUtf32Host, in).err, EILSEQ) << std::hex << v;
    }
    const conv_out cut = convert(UTF_CODE_UTF32, UTF_CODE_UTF8, bytes("A\0\0\0B\0", 6), 16);
    EXPECT_EQ(cut.result, 1);
    EXPECT_EQ(cut.err, EINVAL);
    EXPECT_EQ(cut.out, "A");
}

TEST(StrConv, SurrogatePairsAndNoncharacters) {
    // U+1F600 from UTF-8 to UTF-16LE is the pair D83D DE00, and the pair reads back.
    const bytes smile = "\xF0\x9F\x98\x80";
    const bytes pair("\x3D\xD8\x00\xDE", 4);
    EXPECT_EQ(convert(UTF_CODE_UTF8, UTF_CODE_UTF16LE, smile, 4).out, pair);
    const conv_out back = convert(UTF_CODE_UTF16LE, UTF_CODE_UTF8, pair, 4);
    EXPECT_EQ(back.result, 4);
    EXPECT_EQ(back.out, smile);
    EXPECT_EQ(convert(UTF_CODE_UTF16BE, UTF_CODE_UTF8, bytes("\xD8\x3D\xDE\x00", 4), 4).out, smile);

    // U+FFFF is refused in UTF-8 input but passes through the other codes.
    EXPECT_EQ(convert(UTF_CODE_UTF8, UTF_CODE_UTF16LE, "\xEF\xBF\xBF", 8).err, EILSEQ);
    EXPECT_EQ(convert(UTF_CODE_UTF8, UTF_CODE_UTF16LE, "\xEF\xBF\xBE", 8).err, EILSEQ);
    const conv_out ffff = convert(UTF_CODE_UTF16BE, UTF_CODE_UTF8, bytes("\xFF\xFF", 2), 8);
    EXPECT_EQ(ffff.result, 3);
    EXPECT_EQ(ffff.out, "\xEF\xBF\xBF");
    // The prefix EF BF may still become U+FFFD: cut short, not invalid.
    EXPECT_EQ(convert(UTF_CODE_UTF8, UTF_CODE_UTF16LE, "\xEF\xBF", 8).err, EINVAL);
}

TEST(StrConv, CodesAndEmptyInput) {
    const bytes a = "A";
    const int bad_codes[] = {-1, 2, 3, 7};
    for (int bad : bad_codes) {
        EXPECT_EQ(convert(bad, UTF_CODE_UTF8, a, 8).result, -1) << bad;
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(convert(UTF_CODE_UTF8, bad, a, 8).result, -1) << bad;
        EXPECT_EQ(errno, EBADF);
    }
    // Empty or absent input: 0, errno untouched.
    const char* p = "x";
    size_t zero = 0, one = 1;
    errno = 1234;
    EXPECT_EQ(utf_conv(UTF_CODE_UTF8, UTF_CODE_UTF8, &p, &zero, nullptr, nullptr), 0);
    EXPECT_EQ(utf_conv(UTF_CODE_UTF8, UTF_CODE_UTF8, nullptr, &one, nullptr, nullptr), 0);
    const char* none = nullptr;
    EXPECT_EQ(utf_conv(UTF_CODE_UTF8, UTF_CODE_UTF8, &none, &one, nullptr, nullptr), 0);
    EXPECT_EQ(errno, 1234);

    // UTF-8 to code 6: non-ASCII becomes the big-endian unit FFFD.
    EXPECT_EQ(convert(UTF_CODE_UTF8, UTF_CODE_ASCII,
                      "\xC3\xA9"
                      "A",
                      4)
                  .out,
              bytes("\xFF\xFD\x00\x41", 4));
}

TEST(StrConv, UnitWriters) {
    const struct {
        uint32_t cp;
        size_t len;
    } rows[] = {{0x7F, 1},   {0x80, 2},    {0x7FF, 2},    {0x800, 3},
                {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}, {0x110000, 1}};
    for (const auto& r : rows) {
        char b[4] = {};
        EXPECT_EQ(utf8_put(nullptr, r.cp), r.len) << std::hex << r.cp;
        EXPECT_EQ(utf8_put(b, r.cp), r.len);
        if (r.cp <= 0x10FFFF) {
            const std::vector<uint32_t> one{r.cp};
            EXPECT_EQ(bytes(b, r.len), from_code_points(one, "UTF-8"));
        } else {
            EXPECT_EQ(b[0], '?');
        }
    }
    unsigned char u[2];
    utf_put_u16(u, 0x1234, 0);
    EXPECT_EQ(u[0], 0x12);
    EXPECT_EQ(u[1], 0x34);
    utf_put_u16(u, 0x1234, 1);
    EXPECT_EQ(u[0], 0x34);
    EXPECT_EQ(u[1], 0x12);
}

TEST(StrConv, SixteenBitStrings) {
    uint16_t buf[8] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    const uint16_t ab[] = {'a', 'b', 0};
    const uint16_t cd[] = {'c', 0xD83D, 0};
    EXPECT_EQ(u16_strlen(ab), 2u);
    EXPECT_EQ(u16_strcpy(buf, ab), buf);
    EXPECT_EQ(u16_strcat(buf, cd), buf);
    const uint16_t want[] = {'a', 'b', 'c', 0xD83D, 0, 0xAAAA};
    EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
    EXPECT_EQ(u16_strlen(buf), 4u);
}

TEST(StrConv, WholeTextHelpers) {
    // "A€" to UTF-16LE: 41 00 AC 20 00 00.
    const char* text = "A\xE2\x82\xAC";
    EXPECT_EQ(utf8_to_u16_len(text), 6);
    auto u = std::make_unique<uint16_t[]>(3);
    ASSERT_EQ(utf8_to_u16(text, u.get(), 6), u.get());
    EXPECT_EQ(bytes(reinterpret_cast<const char*>(u.get()), 6), bytes("A\x00\xAC\x20\x00\x00", 6));
    EXPECT_EQ(utf8_to_u16(text, u.get(), 5), nullptr);  // no room for the terminator
    EXPECT_EQ(utf8_to_u16_len("\xE2\x82"), -1);         // cut short is a failure here

    // And back, with an astral character through a surrogate pair.
    const uint16_t s[] = {'A', 0x20AC, 0xD83D, 0xDE00, 0};
    const char* want = "A\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(u16_to_utf8_len(s), 9);
    auto out = std::make_unique<char[]>(9);
    ASSERT_EQ(u16_to_utf8(s, out.get(), 9), out.get());
    EXPECT_STREQ(out.get(), want);
    EXPECT_EQ(u16_to_utf8(s, out.get(), 8), nullptr);
    const uint16_t lone[] = {'A', 0xDC00, 0};
    EXPECT_EQ(u16_to_utf8_len(lone), -1);
    EXPECT_EQ(u16_to_utf8(lone, out.get(), 9), nullptr);

    size_t n = 0;
    EXPECT_EQ(u16_to_utf8_buf(nullptr, &n, s), 1);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(u16_to_utf8_buf(out.get(), &n, s), 1);
    EXPECT_STREQ(out.get(), want);
    n = 8;
    EXPECT_EQ(u16_to_utf8_buf(out.get(), &n, s), 0);
    EXPECT_EQ(u16_to_utf8_buf(out.get(), nullptr, s), 0);
    EXPECT_EQ(u16_to_utf8_buf(nullptr, &n, lone), 0);
}

}  // namespace
