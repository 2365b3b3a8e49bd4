// Typed records and their frames: schemas, field reads in both byte orders, golden frame
// bytes (computed apart from this code with python3 struct and a short RC4), and the
// frame checks.
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libbsv/bsv_frame.h"
#include "libbsv/bsv_value.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_endian.h"

namespace {

// Builds a frame by hand and compares it with known bytes, then reads it back through the parser
// and the schema-driven field readers. build_frame fills in a source header and a log record
// between bsv_frame_head and bsv_frame_end, which adds the length and checksum and enciphers when
// the cipher is on. bsv_parse_net_type has to run before fields are read, because it checks the
// frame and deciphers it in place. Cipher switch and key are shared by all tests, so the frame
// tests set the cipher before they build or parse.
std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Eight bytes of head (magic, flags 03, length 0052, type 0006), 36 of source header, 37 of log
// record and one checksum byte: 82 in all, which is 0x52.
const char kPlain[] =
    "627376030052000611223344556677880000000000000002000000000000000301020304000002020002680000"
    "000000000000010000000200000003000000040374006e00662e63003700666e006d0a00b1";
// Only the magic and the flag byte, here 07, are in clear. The cipher starts at byte 4, so length
// and type are covered too.
const char kObfuscated[] =
    "62737607e9ce40ff56c02a8853bde04e0edd2a4fd371815df2b742ee8f9ea5daf835e0065b3a491d30018a18"
    "81573ddbb24df96b8795538c3531f2cae79c07a70ab32b0883134d1834d1e87cd0b26c48dbb4";

// The type-2 record and type-6 source header of the golden frames, written field by field.
int build_frame(uint8_t* buf) {
    // The head's size comes back as the position where the body starts.
    int pos = bsv_frame_head(buf, BSV_TYPE_SOURCE_LE);
    uint8_t* s = buf + pos;
    store_be64(s, 0x1122334455667788ULL);
    store_be64(s + 8, 2);
    store_be64(s + 16, 3);
    store_be32(s + 24, 0x01020304);
    store_be16(s + 28, 0);
    s[30] = BSV_OS_LINUX;
    s[31] = BSV_ARCH_X64;
    store_be16(s + 32, BSV_TYPE_LOG_BE);
    // Two bytes, the letter and its NUL, so the log record starts at 34 + 2 = 36.
    memcpy(s + 34, "h", 2);
    uint8_t* r = s + 36;
    store_be64(r, 1);
    store_be32(r + 8, 2);
    store_be32(r + 12, 3);
    store_be32(r + 16, 4);
    r[20] = 3;
    // The literal is split before the 7 because "\07" would be read as one octal escape. With the
    // closing NUL that sizeof counts, the six texts take 16 bytes.
    static const char texts[] =
        "t\0n\0f.c\0"
        "7\0fn\0m\n";
    memcpy(r + 21, texts, sizeof texts);
    pos += 36 + 21 + static_cast<int>(sizeof texts);
    // pos is 8 + 36 + 21 + 16 = 81 here. bsv_frame_end adds the checksum byte and returns 82, or
    // -1 when it refuses.
    return bsv_frame_end(buf, pos);
}

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(BsvSchema, ParsesOffsetsAndRefusesBadTokens) {
    bsv_value* v = bsv_value_init("a-u8,b-u32,c|d-str", 0);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(bsv_value_get_count(v), 4);
    // The u8 puts b at 1 and the u32 puts c at 5. The field d follows a string of unknown length,
    // so it has no constant offset and gets -1. The names c and d share one type through the bar.
    const int offsets[] = {0, 1, 5, -1};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(v->val[i].offset, offsets[i]) << i;
    EXPECT_EQ(v->val[2].type, VALUE_TYPE_STRING);
    EXPECT_STREQ(bsv_value_get_name(v, 3), "d");
    EXPECT_EQ(bsv_value_get_name(v, 4), nullptr);
    bsv_value_exit(v);
    // Among these, "s-str,a-u8" is refused because a number after a string would have no constant
    // offset.
    const char* bad[] = {"a-u24", "nodash", "a-u8,,b-u8", "s-str,a-u8", ""};
    for (const char* s : bad)
        EXPECT_EQ(bsv_value_init(s, 0), nullptr) << s;
    // With no value object to fill, the call just counts the fields.
    EXPECT_EQ(value_get_info(nullptr, "x-u64,y-u16"), 2);
    EXPECT_EQ(bsv_type_open_value(4), nullptr);
    EXPECT_EQ(bsv_type_get_os_endian(2), 1);
    EXPECT_EQ(bsv_type_get_os_endian(3), 0);
}

TEST(BsvFrame, GoldenPlainFrameAndFields) {
    bsv_set_cipher(0);
    uint8_t buf[BSV_FRAME_MAX];
    const int len = build_frame(buf);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), unhex(kPlain));
    ASSERT_EQ(bsv_parse_net_type(buf, len), BSV_TYPE_SOURCE_BE);

    bsv_value* src = bsv_type_open_value(BSV_TYPE_SOURCE_BE);
    ASSERT_NE(src, nullptr);
    const uint8_t* body = buf + BSV_FRAME_HEAD;
    // The body excludes the head and the checksum byte: 82 - 8 - 1 = 73.
    const int blen = len - BSV_FRAME_HEAD - 1;
    EXPECT_EQ(bsv_value_get_u64(src, body, blen, 0), 0x1122334455667788ULL);
    EXPECT_EQ(bsv_value_get_u32(src, body, blen, 3), 0x01020304U);
    EXPECT_STREQ(bsv_value_get_str(src, body, blen, 8), "h");
    bsv_value_result r{};
    ASSERT_EQ(bsv_value_get_by_name(src, body, blen, "type_id", &r), 0);
    EXPECT_EQ(r.type, VALUE_TYPE_U16);
    EXPECT_EQ(r.num, 2U);
    EXPECT_EQ(bsv_value_get_by_name(src, body, blen, "nope", &r), -1);
    bsv_source hdr{};
    ASSERT_EQ(bsv_source_read(buf, len, src, &hdr), 0);
    EXPECT_EQ(hdr.sid, 0x1122334455667788ULL);
    EXPECT_EQ(hdr.stime, 3U);
    EXPECT_EQ(hdr.os_id, BSV_OS_LINUX);
    EXPECT_EQ(hdr.arch_id, BSV_ARCH_X64);
    EXPECT_EQ(hdr.type_id, BSV_TYPE_LOG_BE);
    EXPECT_STREQ(hdr.hostname, "h");
    EXPECT_EQ(hdr.data_len, 37);  // the log record, the CRC byte not counted
    // 40 bytes end inside the numeric part of the source header, which runs to 8 + 34 = 42.
    EXPECT_EQ(bsv_source_read(buf, 40, src, &hdr), -1);
    EXPECT_STREQ(bsv_os_name("2"), "linux");
    EXPECT_STREQ(bsv_arch_name("2"), "x64");
    EXPECT_EQ(bsv_app_id("vzdd"), 0);
    EXPECT_EQ(bsv_app_id("vzbd"), 2);
    bsv_value_exit(src);

    bsv_value* log = bsv_type_open_value(BSV_TYPE_LOG_BE);
    ASSERT_NE(log, nullptr);
    // The extra 2 skips the hostname "h" and its NUL. A longer hostname would move the record.
    const uint8_t* rec = body + BSV_SOURCE_HOST_OFFSET + 2;
    const int rlen = blen - BSV_SOURCE_HOST_OFFSET - 2;
    EXPECT_EQ(bsv_value_get_u64(log, rec, rlen, 0), 1U);  // sec 1 on any host
    EXPECT_EQ(bsv_value_get_u8(log, rec, rlen, 4), 3U);
    const char* texts[] = {"t", "n", "f.c", "7", "fn", "m\n"};
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(bsv_value_get_str(log, rec, rlen, 5 + i), texts[i]) << i;
    // Cut short: the last text loses its NUL and reads as none; nothing past the end.
    EXPECT_EQ(bsv_value_get_str(log, rec, rlen - 1, 10), nullptr);
    // Seven bytes cannot hold the eight-byte field, so the read gives 0 instead of running past
    // the end.
    EXPECT_EQ(bsv_value_get_u64(log, rec, 7, 0), 0U);
    // Wrong type or index: 0 or none.
    EXPECT_EQ(bsv_value_get_str(log, rec, rlen, 0), nullptr);
    EXPECT_EQ(bsv_value_get_u32(log, rec, rlen, 6), 0U);
    EXPECT_EQ(bsv_value_get_u32(log, rec, rlen, 99), 0U);
    bsv_value_exit(log);
}

TEST(BsvFrame, GoldenObfuscatedFrame) {
    bsv_set_frame_key(kKey);
    bsv_set_cipher(1);
    uint8_t buf[BSV_FRAME_MAX];
    const int len = build_frame(buf);
    // The switch governs building only. The parse below still deciphers, going by the frame's own
    // flag byte.
    bsv_set_cipher(0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), unhex(kObfuscated));
    EXPECT_EQ(bsv_parse_net_type(buf, len), BSV_TYPE_SOURCE_BE);
    const auto plain = unhex(kPlain);  // deciphered in place: the same record bytes
    // The range leaves out the flag byte and the checksum, which differ between the two golden
    // frames.
    EXPECT_EQ(std::vector<uint8_t>(buf + 4, buf + len - 1),
              std::vector<uint8_t>(plain.begin() + 4, plain.end() - 1));
    // No key: obfuscation is refused both ways, never sent or read in clear.
    bsv_set_frame_key(nullptr);
    bsv_set_cipher(1);
    EXPECT_EQ(build_frame(buf), -1);
    bsv_set_cipher(0);
    auto enc = unhex(kObfuscated);
    EXPECT_EQ(bsv_parse_net_type(enc.data(), static_cast<int>(enc.size())), -1);
}

TEST(BsvFrame, ChecksRefuseBadFrames) {
    bsv_set_cipher(0);
    // In the "length short" row the byte written equals the one already there, so only the cut
    // changes that frame.
    struct row {
        const char* what;
        int at;  // byte to change, -1 none
        uint8_t to;
        int cut;  // bytes removed from the end
    } const rows[] = {
        {"bad magic", 0, 'c', 0},      {"version 1", 3, 0x13, 0},   {"crc flipped", 81, 0x00, 0},
        {"body flipped", 40, 0xff, 0}, {"length short", 0, 'b', 1},
    };
    for (const auto& r : rows) {
        // Each row starts from a fresh copy, so changes do not add up and each refusal has a
        // single cause.
        auto f = unhex(kPlain);
        if (r.at >= 0)
            f[static_cast<size_t>(r.at)] = r.to;
        f.resize(f.size() - static_cast<size_t>(r.cut));
        EXPECT_EQ(bsv_parse_net_type(f.data(), static_cast<int>(f.size())), -1) << r.what;
    }
    auto f = unhex(kPlain);
    EXPECT_EQ(bsv_parse_net_type(f.data(), 15), -1);
    // Length field disagreeing with the received length, CRC right: refused.
    f = unhex(kPlain);
    store_be16(f.data() + 4, 0x51);
    // The checksum runs from byte 3, after the magic, over 78 bytes, up to but not including
    // itself at 81. Recomputing it leaves the wrong length as the sole reason to refuse.
    f[81] = hash_crc8(f.data() + 3, 78, 0);
    EXPECT_EQ(bsv_parse_net_type(f.data(), 82), -1);
    // The counter-check: with 0x52 back in place the same steps give an accepted frame.
    store_be16(f.data() + 4, 0x52);
    f[81] = hash_crc8(f.data() + 3, 78, 0);
    EXPECT_EQ(bsv_parse_net_type(f.data(), 82), BSV_TYPE_SOURCE_BE);
}

TEST(BsvFrame, SizeLimitAt1471) {
    bsv_set_cipher(0);
    uint8_t buf[BSV_FRAME_MAX + 1] = {};
    bsv_frame_head(buf, BSV_TYPE_SOURCE_LE);
    // The checksum byte still has to fit: 1472 + 1 is over the limit, while 1471 + 1 = 1472 just
    // meets it.
    EXPECT_EQ(bsv_frame_end(buf, 1472), -1);
    bsv_frame_head(buf, BSV_TYPE_SOURCE_LE);
    ASSERT_EQ(bsv_frame_end(buf, 1471), 1472);
    // The length field counts the whole frame, head and checksum included.
    EXPECT_EQ(load_be16(buf + 4), 1472);
    EXPECT_EQ(bsv_parse_net_type(buf, 1472), BSV_TYPE_SOURCE_BE);
    std::vector<uint8_t> big(1473, 0);
    memcpy(big.data(), buf, 1472);
    EXPECT_EQ(bsv_parse_net_type(big.data(), 1473), -1);
}

}  // namespace
