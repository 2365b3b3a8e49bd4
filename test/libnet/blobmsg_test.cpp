// TLV messages: byte-exact messages as a table, nesting, shrinking, the 24-bit limit,
// padding that never carries bytes of an earlier message, failed growth, and the parses
// over well-formed and malformed bodies.
#include "libnet/blobmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// A message buffer released at the end of the test.
struct message {
    // Starts zeroed, with no storage; blob_buf_begin allocates it. root(), size() and wire() read
    // through b.buf, so a test may call them only after a begin that succeeded.
    msg_buf b{};
    ~message() {
        blob_buf_release(&b);
    }
    unsigned size() const {
        // The padded length is used because the padding after the last field belongs to the
        // expected bytes. Comparing it is what exposes stale bytes there.
        return blob_padded_len(root());
    }
    const blob_attr* root() const {
        return reinterpret_cast<const blob_attr*>(b.buf);
    }
    bytes wire() const {
        return bytes(b.buf, b.buf + size());
    }
    // The fields of the root.
    const void* body() const {
        // Skips the root's four-byte header, since the parse functions take a bare run of fields
        // and not the attribute that encloses them.
        return b.buf + 4;
    }
    // Matches body(): a root of raw length 36 has 32 bytes of fields.
    unsigned body_len() const {
        return blob_raw_len(root()) - 4;
    }
};

// Turns pairs of hex digits into bytes; spaces may stand between bytes, so "0002 6664" gives 00 02
// 66 64. Digits must pair up inside a group, because p moves two characters at a time and a space
// or the final zero is looked for only at the start of a pair.
bytes hex(const char* text) {
    bytes out;
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// One message and its exact bytes. build gets a buffer already begun with root id 2, so it only
// appends, and wire includes the root's header.
struct golden_case {
    const char* what;
    std::function<void(msg_buf*)> build;
    const char* wire;
};

// An attribute starts with a big-endian word: the id in the top byte, the length in the lower 24
// bits. The length counts the header but not the attribute's own trailing padding to a multiple of
// four. A message field has 0x80 plus its type on top, then a two-byte name length, the name, a
// zero byte and padding, then the data. For "int64 fd" that is 4 + (2 + 2 + 1, padded to 8) + 8 =
// 20 = 0x14, and the root is 4 + 20 = 24 = 0x18.
const golden_case kGolden[] = {
    {"empty root", [](msg_buf*) {}, "02000004"},
    {"int64 fd", [](msg_buf* b) { blobmsg_put_u64(b, "fd", 0x0102030405060708ull); },
     "02000018 85000014 0002 6664 00 000000 0102030405060708"},
    {"binary without a name",
     [](msg_buf* b) { blobmsg_put_field(b, BLOBMSG_TYPE_BINARY, nullptr, "ab", 2); },
     "02000010 8300000a 0000 00 00 6162 0000"},
    {"empty string", [](msg_buf* b) { blobmsg_put_string(b, "s", ""); },
     "02000010 84000009 0001 73 00 00 000000"},
    {"int32, int16, int8",
     [](msg_buf* b) {
         // The three fields have raw lengths 12, 10 and 9, yet each takes 12 bytes once padded, so
         // the root is 4 + 3 * 12 = 40 = 0x28. The raw length keeps the true data size readable:
         // 10 - 8 = 2 bytes for the int16.
         blobmsg_put_u32(b, "n", 0x11223344);
         blobmsg_put_u16(b, "h", 0xa1b2);
         blobmsg_put_u8(b, "c", 0x7f);
     },
     "02000028 8600000c 0001 6e 00 11223344 8700000a 0001 68 00 a1b2 0000 88000009 0001 63 00 "
     "7f000000"},
    {"formatted string", [](msg_buf* b) { blobmsg_put_format(b, "v", "%d-%s", 7, "x"); },
     "02000010 8400000c 0001 76 00 372d7800"},
    {"name of five letters", [](msg_buf* b) { blobmsg_put_string(b, "hello", "ok"); },
     "02000014 8400000f 0005 68656c6c6f 00 6f6b00 00"},
    {"table t {a, b}",
     [](msg_buf* b) {
         // The returned value must go back to blob_nest_end, which closes the table and makes the
         // root the current container again. The table's length counts its padded fields: 4 + 4 +
         // 12 + 12 = 32 = 0x20.
         const int c = blobmsg_open_nested(b, "t", false);
         blobmsg_put_u32(b, "a", 1);
         blobmsg_put_u32(b, "b", 2);
         blob_nest_end(b, c);
     },
     "02000024 82000020 0001 74 00 8600000c 0001 61 00 00000001 8600000c 0001 62 00 00000002"},
    {"array of two int8",
     [](msg_buf* b) {
         // Passing true opens an array, type 1 instead of 2. Its elements have no name but still
         // carry a four-byte name part of zeros, so an int8 element is 4 + 4 + 1 = 9 bytes long
         // and takes 12.
         const int c = blobmsg_open_nested(b, "l", true);
         blobmsg_put_u8(b, nullptr, 5);
         blobmsg_put_u8(b, nullptr, 6);
         blob_nest_end(b, c);
     },
     "02000024 81000020 0001 6c 00 88000009 0000 00 00 05000000 88000009 0000 00 00 06000000"},
    {"plain attributes and a nested id",
     [](msg_buf* b) {
         // Plain attributes have neither the 0x80 bit nor a name part: the data follows the header
         // word directly, so "xyz" has length 7. Null data with a length, as two lines below,
         // reserves zeroed bytes.
         blob_put_data(b, 9, "xyz", 3);
         const int c = blob_nest_begin(b, 3);
         blob_put_data(b, 1, nullptr, 2);
         blob_nest_end(b, c);
     },
     "02000018 09000007 78797a00 0300000c 01000006 00000000"},
};

TEST(Blobmsg, GoldenBytes) {
    for (const auto& c : kGolden) {
        message m;
        // The result is asserted because a failed begin leaves no storage, and the accessors below
        // would then read through a null pointer.
        ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
        c.build(&m.b);
        EXPECT_EQ(m.wire(), hex(c.wire)) << c.what;
        // head points at the container now being filled. If a nesting stayed open it would still
        // point at that one, and later fields would land inside it.
        EXPECT_EQ(m.b.head, m.root()) << c.what << ": every nesting closed";
    }
}

// A reused storage holds the bytes of an earlier, larger message: every golden message
// built over it is byte for byte the one built in fresh storage.
TEST(Blobmsg, ReusedStorageLeaksNothing) {
    message m;
    for (const auto& c : kGolden) {
        ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
        // 600 bytes do not fit in the first 256-byte block, so the storage grows here, and the
        // filler reaches well past the longest golden message of 40 bytes.
        void* dirt = blobmsg_reserve_binary(&m.b, "dirt", 600);
        ASSERT_NE(dirt, nullptr);
        memset(dirt, 0xee, 600);
        // A second begin keeps the storage and only starts a new root, so the 0xee bytes are still
        // in place under the message built next. Any padding byte that is not written explicitly
        // shows up as ee.
        ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
        c.build(&m.b);
        EXPECT_EQ(m.wire(), hex(c.wire)) << c.what;
    }
    // A shrunk field and a string ended short zero their padding too.
    ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
    memset(blobmsg_reserve_binary(&m.b, "dirt", 600), 0xee, 600);
    ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
    void* data = nullptr;
    // The field is filled to 40 bytes and cut to 5, so its raw length is 4 + 4 + 5 = 13 = 0x0d.
    // The three bytes after it held 0xee a moment ago and have to be zeroed by the shrink itself.
    blob_attr* f = blobmsg_put_binary(&m.b, "d", 40, &data);
    memset(data, 0xee, 40);
    ASSERT_EQ(blobmsg_set_data_len(&m.b, f, 5), 0);
    // Room for 100 bytes is asked for but two are used. blobmsg_string_end is given no length, so
    // the field's size follows from the text: 4 + 4 + 2 = 10 = 0x0a. The root ends at 4 + 16 + 12
    // = 32 = 0x20.
    char* s = blobmsg_string_begin(&m.b, "s", 100);
    strcpy(s, "x");
    blobmsg_string_end(&m.b);
    EXPECT_EQ(m.wire(), hex("02000020 8300000d 0001 64 00 eeeeeeeeee 000000 8400000a 0001 73 00 "
                            "7800 0000"));
}

// "data" of 100 bytes shrunk to 10: the field's padded length goes from 112 to 24 and
// the root's length falls by 88.
TEST(Blobmsg, ShrinkTheLastField) {
    message m;
    ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
    blobmsg_put_u32(&m.b, "x", 1);
    void* data = nullptr;
    // The name part of "data" is 2 + 4 + 1 = 7, padded to 8, so the field is 4 + 8 + 100 = 112
    // bytes. With 10 data bytes it is 22 raw and 24 padded.
    blob_attr* f = blobmsg_put_binary(&m.b, "data", 100, &data);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(blob_padded_len(f), 112u);
    // 4 + 12 + 112 = 128 here, and 40 after the shrink. The root counts its last field with
    // padding, so it falls by the difference of the padded lengths, not by the 90 data bytes
    // removed.
    const unsigned before = blob_raw_len(m.root());
    ASSERT_EQ(blobmsg_set_data_len(&m.b, f, 10), 0);
    EXPECT_EQ(blob_padded_len(f), 24u);
    EXPECT_EQ(blob_raw_len(m.root()), before - 88);
    EXPECT_EQ(blobmsg_data_size(f), 10u);
    // Growing a field, or shrinking one that is not the last, is refused.
    EXPECT_EQ(blobmsg_set_data_len(&m.b, f, 11), -1);
    // The first field sits right behind the root's header. Shrinking it would leave a gap before
    // "data", since fields are found by stepping over padded lengths.
    blob_attr* first = reinterpret_cast<blob_attr*>(m.b.buf + 4);
    EXPECT_EQ(blobmsg_set_data_len(&m.b, first, 2), -1);
    // Both refusals leave the root's length alone, so a caller can carry on with the message after
    // a -1.
    EXPECT_EQ(blob_raw_len(m.root()), before - 88);
}

// A table with a one-letter name and two int32 fields leaves the root at 36 bytes; the
// table parses and checks as a list of int32 fields.
TEST(Blobmsg, NestedTablesAndArrays) {
    message m;
    ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
    const int t = blobmsg_open_nested(&m.b, "t", false);
    // Zero is the failure value of blobmsg_open_nested, so it must not be handed to blob_nest_end
    // as if a table had been opened.
    ASSERT_NE(t, 0);
    blobmsg_put_u32(&m.b, "a", 10);
    blobmsg_put_u32(&m.b, "b", 20);
    blob_nest_end(&m.b, t);
    EXPECT_EQ(blob_raw_len(m.root()), 36u);

    const int l = blobmsg_open_nested(&m.b, "l", true);
    blobmsg_put_u32(&m.b, nullptr, 1);
    // Nestings are closed in the reverse order of opening: the table first, then the array. Each
    // close hands the current position back to the container around it, so swapping the two calls
    // would put "after" in the wrong place.
    const int inner = blobmsg_open_nested(&m.b, nullptr, false);  // a table inside the array
    blobmsg_put_string(&m.b, "deep", "yes");
    blob_nest_end(&m.b, inner);
    blob_nest_end(&m.b, l);
    blobmsg_put_u8(&m.b, "after", 1);

    const blobmsg_rule rules[] = {
        {"t", BLOBMSG_TYPE_TABLE}, {"l", BLOBMSG_TYPE_ARRAY}, {"after", BLOBMSG_TYPE_INT8}};
    blob_attr* tb[3];
    // blobmsg_parse_all returns 0 only when every rule found its field, so the three slots can be
    // used below without a null check.
    ASSERT_EQ(blobmsg_parse_all(rules, 3, tb, m.body(), m.body_len()), 0);
    EXPECT_TRUE(blobmsg_check_list(tb[0], BLOBMSG_TYPE_INT32));
    EXPECT_FALSE(blobmsg_check_list(tb[0], BLOBMSG_TYPE_INT64));
    EXPECT_FALSE(blobmsg_check_list(tb[1], BLOBMSG_TYPE_INT32));  // holds a table too
    EXPECT_FALSE(blobmsg_check_list(tb[2], BLOBMSG_TYPE_INT8));   // not a list

    // The rules name b before a, the opposite of the order in the message. Slots follow the rules,
    // so in[0] is b with 20 and in[1] is a with 10.
    const blobmsg_rule inner_rules[] = {{"b", BLOBMSG_TYPE_INT32}, {"a", BLOBMSG_TYPE_INT32}};
    blob_attr* in[2];
    ASSERT_EQ(
        blobmsg_parse_all(inner_rules, 2, in, blobmsg_data_ptr(tb[0]), blobmsg_data_size(tb[0])),
        0);
    EXPECT_EQ(blobmsg_get_u32(in[0]), 20u);
    EXPECT_EQ(blobmsg_get_u32(in[1]), 10u);

    // Array elements have no names, so these rules carry only types. blobmsg_parse_list goes
    // through rules and elements in step: the int32 fills slot 0 and the table fills slot 1.
    const blobmsg_rule list_rules[] = {{nullptr, BLOBMSG_TYPE_INT32},
                                       {nullptr, BLOBMSG_TYPE_TABLE}};
    blob_attr* li[2];
    ASSERT_EQ(
        blobmsg_parse_list(list_rules, 2, li, blobmsg_data_ptr(tb[1]), blobmsg_data_size(tb[1])),
        0);
    ASSERT_NE(li[0], nullptr);
    ASSERT_NE(li[1], nullptr);
    EXPECT_EQ(blobmsg_get_u32(li[0]), 1u);
    // Second level of descent: the slot found in the array is parsed like the outer table. The
    // slots point into the message's own bytes, so m must outlive them.
    const blobmsg_rule deep_rule[] = {{"deep", BLOBMSG_TYPE_STRING}};
    blob_attr* deep[1];
    ASSERT_EQ(
        blobmsg_parse_all(deep_rule, 1, deep, blobmsg_data_ptr(li[1]), blobmsg_data_size(li[1])),
        0);
    EXPECT_STREQ(static_cast<const char*>(blobmsg_data_ptr(deep[0])), "yes");
}

TEST(Blobmsg, StringsWrittenInPlace) {
    message m;
    ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
    // Reserves room for the text without committing the field. Until blobmsg_string_end is called
    // the text can still be grown, and the root's length stays at 4.
    char* s = blobmsg_string_begin(&m.b, "path", 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(blob_raw_len(m.root()), 4u);  // not yet part of the message
    const std::string long_text(5000, 'q');
    // 5001 bytes cannot fit in the first 256, so the storage is enlarged and may move. The
    // returned pointer has to replace s; writing through the old one could touch released memory.
    s = blobmsg_string_grow(&m.b, static_cast<unsigned>(long_text.size() + 1));
    ASSERT_NE(s, nullptr);
    memcpy(s, long_text.c_str(), long_text.size() + 1);
    blobmsg_string_end(&m.b);
    // A field after the string checks that the end call committed its full padded length. With a
    // wrong length the parse below would not find "z" where it was written.
    blobmsg_put_u8(&m.b, "z", 3);
    const blobmsg_rule rules[] = {{"path", BLOBMSG_TYPE_STRING}, {"z", BLOBMSG_TYPE_INT8}};
    blob_attr* tb[2];
    ASSERT_EQ(blobmsg_parse_all(rules, 2, tb, m.body(), m.body_len()), 0);
    EXPECT_EQ(static_cast<const char*>(blobmsg_data_ptr(tb[0])), long_text);
    EXPECT_EQ(blobmsg_get_u8(tb[1]), 3);
}

TEST(Blobmsg, DefaultGrowth) {
    msg_buf b{};
    // Growth goes in blocks of 256. A request for 4 adds one block to the empty buffer; the
    // request for 256 below adds two, giving 256 + 512 = 768.
    ASSERT_TRUE(blob_grow_default(&b, 4));
    EXPECT_EQ(b.buflen, 256);
    ASSERT_TRUE(blob_grow_default(&b, 256));
    EXPECT_EQ(b.buflen, 768);
    // Bytes added by growth must arrive zeroed, just like those of the first block.
    for (int i = 0; i < 768; i++)
        ASSERT_EQ(b.buf[i], 0);
    // Release also resets the pointer and the length, so the same msg_buf can be begun again, as
    // the next step does.
    blob_buf_release(&b);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.buflen, 0);

    // The first begin allocates 256 bytes; later begins keep the storage.
    ASSERT_EQ(blob_buf_begin(&b, 2), 0);
    EXPECT_EQ(b.buflen, 256);
    // The test never sets grow and b started zeroed, so the library itself has put the default in
    // place.
    EXPECT_EQ(b.grow, blob_grow_default);
    unsigned char* storage = b.buf;
    // Only the root header is rewritten: the pointer stays the same while the id changes from 2 to
    // 7.
    ASSERT_EQ(blob_buf_begin(&b, 7), 0);
    EXPECT_EQ(b.buf, storage);
    EXPECT_EQ(blob_id(reinterpret_cast<blob_attr*>(b.buf)), 7);
    blob_buf_release(&b);
}

TEST(Blobmsg, FailedGrowthKeepsTheMessage) {
    msg_buf b{};
    {
        // The guard lives only within these braces, so the begin after them can allocate. The
        // failed begin leaves buf null and needs no release before the retry.
        alloc_fail fail(1);
        EXPECT_EQ(blob_buf_begin(&b, 2), -1);
    }
    EXPECT_EQ(b.buf, nullptr);
    ASSERT_EQ(blob_buf_begin(&b, 2), 0);
    ASSERT_EQ(blobmsg_put_u32(&b, "n", 5), 0);
    // The whole message so far: 4 bytes of root and 12 for the int32 field "n".
    const bytes before(b.buf, b.buf + 16);
    {
        // Only 240 of the 256 bytes are free, so each of the four appends below has to grow the
        // storage and meets the failure. They report it differently: null where a pointer is
        // returned, -1 where a status is.
        alloc_fail fail(1, true);
        void* data = nullptr;
        EXPECT_EQ(blobmsg_put_binary(&b, "big", 10000, &data), nullptr);
        const std::string big(1000, 'x');
        EXPECT_EQ(blobmsg_put_field(&b, BLOBMSG_TYPE_STRING, "big", big.c_str(), 1001), -1);
        EXPECT_EQ(blob_put_data(&b, 1, nullptr, 300), nullptr);
        EXPECT_EQ(blobmsg_string_begin(&b, "s", 300), nullptr);
    }
    EXPECT_EQ(b.buflen, 256);
    // Still 4 + 12. Lengths may change only once the room is there; otherwise the message would
    // claim bytes it does not have.
    EXPECT_EQ(blob_raw_len(reinterpret_cast<blob_attr*>(b.buf)), 16u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), b.buf));
    EXPECT_EQ(b.head, reinterpret_cast<blob_attr*>(b.buf));
    blob_buf_release(&b);
}

// Nothing passes the 24-bit length: the append fails and the message stays as it was.
TEST(Blobmsg, TwentyFourBitLimit) {
    message m;
    ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
    void* data = nullptr;
    // With its header and name part in front, data of 0xffffff bytes cannot be described in 24
    // bits. In the next call 0xfffffc + 4 = 0x1000000, one more than the largest length.
    EXPECT_EQ(blobmsg_put_binary(&m.b, "x", 0xffffff, &data), nullptr);
    EXPECT_EQ(blob_put_data(&m.b, 1, nullptr, 0xfffffc), nullptr);
    EXPECT_EQ(blob_raw_len(m.root()), 4u);
    // The storage is still the first block, so the limit is tested before growing and an oversized
    // request costs no allocation.
    EXPECT_EQ(m.b.buflen, 256);

    // A table filled to the limit: the root reaches 0xfffffc exactly, then nothing fits.
    const int t = blobmsg_open_nested(&m.b, "t", false);
    ASSERT_NE(t, 0);
    // 20 bytes of overhead leave 0xfffffc - 20 for the data. 0xfffffc is the largest multiple of
    // four below 2^24, which is why the root can end exactly there.
    const unsigned used = 4 + 8 + 8;  // root, table header and name, field header of "d"
    blob_attr* f = blobmsg_put_binary(&m.b, "d", 0xfffffc - used, &data);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(blobmsg_put_u8(&m.b, "e", 1), -1);
    EXPECT_EQ(blobmsg_open_nested(&m.b, "u", false), 0);
    EXPECT_EQ(blobmsg_string_begin(&m.b, "s", 1), nullptr);
    // The table can still be closed normally after the three refusals inside it, and the root then
    // takes on its full length.
    blob_nest_end(&m.b, t);
    EXPECT_EQ(blob_raw_len(m.root()), 0xfffffcu);
    EXPECT_EQ(blob_put_data(&m.b, 1, "a", 1), nullptr);
    EXPECT_EQ(blobmsg_put_format(&m.b, "f", "%s", "x"), -1);
    EXPECT_EQ(blob_raw_len(m.root()), 0xfffffcu);
}

// ---- parsing -----------------------------------------------------------------------------

// A body of hand-written attributes (header words big-endian).
bytes body(std::initializer_list<const char*> parts) {
    bytes out;
    for (const char* p : parts) {
        const bytes b = hex(p);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// One body parsed against a single rule. found is compared only when result is 0.
struct parse_case {
    const char* what;
    bytes data;
    blobmsg_rule rule;
    int result;
    bool found;
};

// "n" as int32 with 3 data bytes, "s" as a string without its zero, "k" well formed.
const char* kInt32Short = "8600000b 0001 6e 00 112233 00";
// Raw length 10 leaves two data bytes, "xx". The zeros behind them are padding and do not count as
// the string's end.
const char* kStringNoZero = "8400000a 0001 73 00 7878 0000";
const char* kGoodK = "8600000c 0001 6b 00 00000009";

TEST(BlobmsgParse, RuleCases) {
    // The rows pin down the order of checks. An unusable header, a type above 8 or a bad name part
    // fails the parse. A field is then compared with the rule by type and name length, and its
    // payload is checked before the name's text: the short "n" fails against "m" but is skipped
    // for "mm". A name length past the field is likewise an error only when the rule's name is
    // equally long. A last attribute that overruns the body, or trailing bytes too few for a
    // header, just end the walk and keep what was found.
    const parse_case cases[] = {
        {"well formed", body({kGoodK}), {"k", BLOBMSG_TYPE_INT32}, 0, true},
        {"type 0 takes any type", body({kGoodK}), {"k", 0}, 0, true},
        {"other type: skipped", body({kGoodK}), {"k", BLOBMSG_TYPE_STRING}, 0, false},
        {"short int32 meets its rule", body({kInt32Short}), {"n", BLOBMSG_TYPE_INT32}, -1, false},
        {"short int32 meets a rule of type 0 and the same name length",
         body({kInt32Short}),
         {"m", 0},
         -1,
         false},
        {"short int32, other name length", body({kInt32Short}), {"mm", 0}, 0, false},
        {"string without its zero", body({kStringNoZero}), {"s", BLOBMSG_TYPE_STRING}, -1, false},
        {"last attribute longer than the rest",
         body({kGoodK, "86000010 0001 6a 00 00000001"}),
         {"k", BLOBMSG_TYPE_INT32},
         0,
         true},
        {"trailing bytes", body({kGoodK, "0000"}), {"k", BLOBMSG_TYPE_INT32}, 0, true},
        {"name length past the field", body({"860000 0c 0009 6b 00 00000009"}), {"k", 0}, 0, false},
        {"name length past the field, same length rule",
         body({"8600000c 0006 6b 00 00000009"}),
         {"abcdef", 0},
         -1,
         false},
        {"name without its zero byte", body({"8600000c 0001 6b 01 00000009"}), {"k", 0}, -1, false},
        {"type above 8", body({"8900000c 0001 6b 00 00000009"}), {"k", 0}, -1, false},
        {"header word only", body({"86000004", kGoodK}), {"k", 0}, -1, false},
        {"length below the header", body({"86000001", kGoodK}), {"k", 0}, -1, false},
        {"zero length ends the walk", body({"86000000", kGoodK}), {"k", 0}, 0, false},
        {"empty name against a rule", body({"86000008 0000 00 00 01020304"}), {"", 0}, -1, false},
    };
    for (const auto& c : cases) {
        // The slot starts as a non-null dummy, so a null after the call proves that the parser
        // cleared it and not that it was null before.
        blob_attr* tb[1] = {reinterpret_cast<blob_attr*>(1)};
        EXPECT_EQ(
            blobmsg_parse(&c.rule, 1, tb, c.data.data(), static_cast<unsigned>(c.data.size())),
            c.result)
            << c.what;
        if (c.result == 0) {
            EXPECT_EQ(tb[0] != nullptr, c.found) << c.what;
        }
    }
}

TEST(BlobmsgParse, FirstFieldWinsAndSlotsShareFields) {
    message m;
    ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
    blobmsg_put_u32(&m.b, "id", 1);
    blobmsg_put_u32(&m.b, "id", 2);
    blobmsg_put_string(&m.b, "Id", "case");
    // Both "id" rules receive the first "id" field, since a field is not used up by a match and a
    // filled slot is not overwritten. The rule without a name stays empty, and "Id" is distinct
    // from "id" because names are compared with case.
    const blobmsg_rule rules[] = {{"id", BLOBMSG_TYPE_INT32},
                                  {"id", 0},
                                  {nullptr, 0},
                                  {"Id", BLOBMSG_TYPE_STRING},
                                  {"missing", 0}};
    blob_attr* tb[5];
    ASSERT_EQ(blobmsg_parse(rules, 5, tb, m.body(), m.body_len()), 0);
    ASSERT_NE(tb[0], nullptr);
    EXPECT_EQ(blobmsg_get_u32(tb[0]), 1u);
    EXPECT_EQ(tb[1], tb[0]);
    EXPECT_EQ(tb[2], nullptr);
    ASSERT_NE(tb[3], nullptr);
    EXPECT_STREQ(static_cast<const char*>(blobmsg_data_ptr(tb[3])), "case");
    EXPECT_EQ(tb[4], nullptr);
    // The missing slots that blobmsg_parse accepts make blobmsg_parse_all fail. With the first two
    // rules alone every slot is filled and it returns 0.
    EXPECT_EQ(blobmsg_parse_all(rules, 5, tb, m.body(), m.body_len()), -1);
    EXPECT_EQ(blobmsg_parse_all(rules, 2, tb, m.body(), m.body_len()), 0);
    // No data at all: empty slots.
    EXPECT_EQ(blobmsg_parse(rules, 5, tb, nullptr, 0), 0);
    EXPECT_EQ(tb[0], nullptr);
}

TEST(BlobmsgParse, ListMatchesByPosition) {
    message m;
    ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
    blobmsg_put_string(&m.b, nullptr, "skip");
    blobmsg_put_u32(&m.b, nullptr, 7);
    blobmsg_put_u64(&m.b, nullptr, 8);
    blobmsg_put_u32(&m.b, nullptr, 9);
    // The current rule moves on only after a match. "skip" does not fit the int32 rule and is
    // passed over, 7 fills slot 0, 8 fills the slot that takes any type, and 9 comes after the
    // last rule.
    const blobmsg_rule rules[] = {{nullptr, BLOBMSG_TYPE_INT32}, {nullptr, 0}};
    blob_attr* tb[2];
    ASSERT_EQ(blobmsg_parse_list(rules, 2, tb, m.body(), m.body_len()), 0);
    EXPECT_EQ(blobmsg_get_u32(tb[0]), 7u);
    EXPECT_EQ(blobmsg_get_u64(tb[1]), 8u);
    const bytes bad = body({kInt32Short});
    // The type matches the first rule, so the three-byte payload is checked and fails the whole
    // list instead of being skipped.
    EXPECT_EQ(blobmsg_parse_list(rules, 2, tb, bad.data(), static_cast<unsigned>(bad.size())), -1);
}

TEST(BlobmsgParse, ChecksOfPayloads) {
    // Integers need their exact size, not just enough bytes. A string needs at least one byte and
    // a zero as its last: "a" with length 1 fails because the literal's own zero lies outside the
    // length. Binary and nested data have no size rule here, and the types 8 and -1 are out of
    // range.
    struct {
        int type;
        const char* data;
        unsigned len;
        bool ok;
    } const cases[] = {
        {BLOB_ATTR_INT8, "a", 1, true},
        {BLOB_ATTR_INT8, "ab", 2, false},
        {BLOB_ATTR_INT16, "ab", 2, true},
        {BLOB_ATTR_INT32, "abc", 3, false},
        {BLOB_ATTR_INT64, "abcdefgh", 8, true},
        {BLOB_ATTR_STRING, "", 1, true},
        {BLOB_ATTR_STRING, "a", 1, false},
        {BLOB_ATTR_STRING, "", 0, false},
        {BLOB_ATTR_BINARY, "", 0, true},
        {BLOB_ATTR_NESTED, "xyz", 3, true},
        {BLOB_ATTR_UNSPEC, "x", 1, true},
        {8, "", 0, false},
        {-1, "", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blob_check_payload(c.data, c.len, c.type), c.ok) << c.type << " " << c.len;
}

// Matches the callback type of blob_rule. blob_len counts the data without the header, so "abc"
// gives 3 and is accepted.
bool validate_odd(const blob_rule*, const blob_attr* a) {
    return blob_len(a) % 2 == 1;
}

TEST(BlobmsgParse, ChildrenById) {
    message m;
    ASSERT_EQ(blob_buf_begin(&m.b, 2), 0);
    blob_put_data(&m.b, 0, "zz", 2);
    blob_put_data(&m.b, 1, "a", 1);
    blob_put_data(&m.b, 1, "b", 1);  // the last of an id wins
    blob_put_data(&m.b, 2, "abcd", 4);
    blob_put_data(&m.b, 3, "abc", 3);
    blob_put_data(&m.b, 9, "x", 1);  // beyond the slots
    blob_attr* tb[5];
    // The id is the slot index. Ids 0 to 3 fill four slots; the second attribute with id 1
    // replaces the first without being counted again, and id 9 is ignored because there are only
    // five slots.
    EXPECT_EQ(blob_parse_ids(m.root(), tb, nullptr, 5), 4);
    EXPECT_EQ(*static_cast<const char*>(blob_data(tb[1])), 'b');
    EXPECT_EQ(tb[4], nullptr);

    // A rule holds a type, a minimum, a maximum and an optional callback. BLOB_ATTR_LAST asks for
    // no particular type, and a maximum of 0 sets no upper bound. An attribute that breaks its
    // rule leaves its slot null without failing the parse, so the count drops from 4 to 2.
    const blob_rule rules[] = {
        {BLOB_ATTR_INT16, 0, 0, nullptr},      // "zz": 2 bytes, an int16
        {BLOB_ATTR_INT32, 0, 0, nullptr},      // 1 byte: refused
        {BLOB_ATTR_LAST, 5, 0, nullptr},       // 4 bytes, below the minimum
        {BLOB_ATTR_LAST, 0, 3, validate_odd},  // 3 bytes, odd: taken
        {BLOB_ATTR_LAST, 0, 0, nullptr},
    };
    EXPECT_EQ(blob_parse_ids(m.root(), tb, rules, 5), 2);
    EXPECT_NE(tb[0], nullptr);
    EXPECT_EQ(tb[1], nullptr);
    EXPECT_EQ(tb[2], nullptr);
    EXPECT_NE(tb[3], nullptr);
}

TEST(BlobmsgParse, EqualCloneAndCopy) {
    message a, b;
    ASSERT_EQ(blob_buf_begin(&a.b, 2), 0);
    ASSERT_EQ(blob_buf_begin(&b.b, 2), 0);
    blobmsg_put_string(&a.b, "name", "value");
    const auto* field = reinterpret_cast<const blob_attr*>(a.b.buf + 4);
    // The length passed is the raw one, 4 + 8 + 6 = 18, while the copy takes 20 bytes. The wire
    // comparison below therefore also covers the padding that was not part of the request.
    ASSERT_NE(blob_put_copy(&b.b, field, blob_raw_len(field)), nullptr);
    EXPECT_TRUE(blob_equal(a.root(), b.root()));
    EXPECT_EQ(a.wire(), b.wire());
    EXPECT_TRUE(blob_equal(nullptr, nullptr));
    EXPECT_FALSE(blob_equal(a.root(), nullptr));

    // The clone has its own allocation, outside both messages, so the test must release it with
    // os_free.
    blob_attr* copy = blob_clone(a.root());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(blob_equal(copy, a.root()));
    blobmsg_put_u8(&b.b, "x", 1);
    EXPECT_FALSE(blob_equal(copy, b.root()));
    os_free(copy);

    // A length that is not the attribute's own is refused.
    EXPECT_EQ(blob_put_copy(&b.b, field, blob_raw_len(field) + 4), nullptr);
    // 3 is less than a header word, so no attribute can have that length.
    EXPECT_EQ(blob_put_copy(&b.b, field, 3), nullptr);
    EXPECT_EQ(blob_put_copy(&b.b, nullptr, 8), nullptr);
}

}  // namespace
