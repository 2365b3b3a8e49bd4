// Fuzzes the TLV codec in two halves:
// - the input as a received body: every parse stays inside it, and every field a parse
//   hands out is well formed and lies within the input;
// - the input as a script of appends: the message parses back to what was put, and built
//   over a storage dirtied by an earlier message it is byte for byte the same.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libnet/blobmsg.h"
#include "libpal/memory/os_malloc.h"

namespace {

// Uses the same input first as message bytes to read, then as a script for the writer. The first
// half parses a body by name and as a list, and goes down into tables and arrays through the
// mutual recursion of check_body and check_nested, up to a depth limit. In the second half build
// writes the script into two buffers and returns the top-level fields it put, which check_built
// looks up by name in the finished message. A parse may fail in the first half; in the second it
// has to succeed.
bool inside(const blob_attr* a, const uint8_t* data, size_t size) {
    const auto* p = reinterpret_cast<const uint8_t*>(a);
    return p >= data && p + 4 <= data + size &&
           static_cast<size_t>(p - data) + blob_padded_len(a) <= size;
}

// Slot i of a parse result answers rule i, so the table's order matters only through that index.
// Type 0 accepts a field of any type, which is why check_body skips the type comparison for it.
const blobmsg_rule kRules[] = {
    {"", 0},
    {"a", 0},
    {"fd", BLOBMSG_TYPE_INT64},
    {"n", BLOBMSG_TYPE_INT32},
    {"data", BLOBMSG_TYPE_BINARY},
    {"name", BLOBMSG_TYPE_STRING},
    {"t", BLOBMSG_TYPE_TABLE},
    {"l", BLOBMSG_TYPE_ARRAY},
    {nullptr, 0},
};
constexpr int kCount = sizeof kRules / sizeof kRules[0];

void check_nested(const blob_attr* f, int depth);

// Slots are read only after a parse that returned 0. The same bytes go through both parsers, since
// a body does not say here whether it is a table or a list.
void check_body(const void* body, unsigned len, int depth) {
    const auto* data = static_cast<const uint8_t*>(body);
    blob_attr* tb[kCount];
    if (blobmsg_parse(kRules, kCount, tb, body, len) == 0) {
        for (int i = 0; i < kCount; i++) {
            if (tb[i] == nullptr)
                continue;
            // This bounds check comes first because the ones after it read the field's header,
            // name and data.
            FUZZ_EXPECT(inside(tb[i], data, len));
            FUZZ_EXPECT(blobmsg_check_field(tb[i], true));
            FUZZ_EXPECT(kRules[i].type == 0 || blob_id(tb[i]) == kRules[i].type);
            FUZZ_EXPECT(strcmp(blobmsg_name(tb[i]), kRules[i].name) == 0);
            const auto* d = static_cast<const uint8_t*>(blobmsg_data_ptr(tb[i]));
            FUZZ_EXPECT(d + blobmsg_data_size(tb[i]) <= data + len);
            check_nested(tb[i], depth);
        }
    }
    blob_attr* lt[3];
    const blobmsg_rule list[3] = {{nullptr, 0}, {nullptr, BLOBMSG_TYPE_INT32}, {nullptr, 0}};
    if (blobmsg_parse_list(list, 3, lt, body, len) == 0) {
        for (auto* f : lt) {
            if (f == nullptr)
                continue;
            FUZZ_EXPECT(inside(f, data, len) && blobmsg_check_field(f, false));
            check_nested(f, depth);
        }
    }
}

// Depth grows by one per nesting, which bounds the recursion on deeply nested input: a field found
// at depth 8 still has its body checked at depth 9, but nothing nested in that body is followed.
void check_nested(const blob_attr* f, int depth) {
    const int type = blob_id(f);
    if ((type != BLOBMSG_TYPE_TABLE && type != BLOBMSG_TYPE_ARRAY) || depth > 8)
        return;
    // The results are ignored, as any verdict is acceptable; the calls are there to walk the list
    // once for each element type.
    for (int t = 0; t <= BLOBMSG_TYPE_LAST; t++)
        blobmsg_check_list(f, t);
    check_body(blobmsg_data_ptr(f), blobmsg_data_size(f), depth + 1);
}

bool odd_len(const blob_rule*, const blob_attr* a) {
    return blob_len(a) % 2 == 1;
}

void check_received(const uint8_t* data, size_t size) {
    check_body(data, static_cast<unsigned>(size), 0);
    // The input as one attribute, when its header word fits it.
    if (size < 4)
        return;
    const auto* root = reinterpret_cast<const blob_attr*>(data);
    // The size test above must come first, since reading the length needs the 4-byte header. A
    // length under 4 would not even cover that header, and a padded length beyond the input would
    // send the parse and the clone past its end.
    if (blob_raw_len(root) < 4 || blob_padded_len(root) > size)
        return;
    blob_attr* tb[16];
    // Only four rules are written out; the other twelve are zero-initialised.
    const blob_rule rules[16] = {
        {BLOB_ATTR_INT32, 0, 0, nullptr},
        {BLOB_ATTR_STRING, 0, 0, nullptr},
        {BLOB_ATTR_LAST, 2, 6, nullptr},
        {BLOB_ATTR_LAST, 0, 0, odd_len},
    };
    // The cast gives both list elements the same pointer type, which the braced list needs. The
    // first round parses without rules.
    for (const blob_rule* r : {static_cast<const blob_rule*>(nullptr), rules}) {
        const int found = blob_parse_ids(root, tb, r, 16);
        FUZZ_EXPECT(found >= 0 && found <= 16);
        // All 16 slots are read whatever the count says, so the parse has to set the unmatched
        // ones to null.
        for (auto* a : tb)
            FUZZ_EXPECT(a == nullptr || inside(a, data, size));
    }
    blob_attr* copy = blob_clone(root);
    FUZZ_EXPECT(copy != nullptr && blob_equal(copy, root));
    os_free(copy);
}

// The script: op byte (type in the low 4 bits, 0x80 closes the innermost nesting), name
// length byte, the name, data length byte, the data.
struct put {
    std::string name;
    std::vector<uint8_t> data;
    int type;
};

// Runs the script into b and returns what a reader should find at the top level. Nested fields are
// written but not recorded.
std::vector<put> build(msg_buf* b, const uint8_t* data, size_t size) {
    std::vector<put> top;  // fields put at depth 0, in order
    std::vector<int> cookies;
    size_t i = 0;
    // Past the end this yields -1, which the masks turn into the largest length: a script that
    // stops before a data length byte gets 255, and the data loop fills it with zeros.
    auto next = [&]() -> int { return i < size ? data[i++] : -1; };
    while (i < size) {
        const int op = next();
        // With no nesting open, the close bit is ignored and the byte is taken as an ordinary put.
        if ((op & 0x80) != 0 && !cookies.empty()) {
            blob_nest_end(b, cookies.back());
            cookies.pop_back();
            continue;
        }
        const int type = (op & 0x0f) % (BLOBMSG_TYPE_LAST + 1);
        const int nlen = next() & 7;
        std::string name;
        for (int k = 0; k < nlen && i < size; k++)
            name.push_back(static_cast<char>('a' + data[i++] % 26));
        if (type == BLOBMSG_TYPE_TABLE || type == BLOBMSG_TYPE_ARRAY) {
            const int c = blobmsg_open_nested(b, name.c_str(), type == BLOBMSG_TYPE_ARRAY);
            FUZZ_EXPECT(c != 0);
            // Tested before the push: afterwards the stack is never empty, and a top-level table
            // or array would go unrecorded.
            if (cookies.empty())
                top.push_back({name, {}, type});
            cookies.push_back(c);
            continue;
        }
        // Indexed by type: a nonzero entry is the payload size, and such a field reads no length
        // byte from the script; zero means the length byte decides.
        static constexpr size_t kFixed[] = {0, 0, 0, 0, 0, 8, 4, 2, 1};
        size_t dlen = kFixed[type] != 0 ? kFixed[type] : static_cast<size_t>(next() & 0xff);
        std::vector<uint8_t> d;
        for (size_t k = 0; k < dlen; k++)
            d.push_back(i < size ? data[i++] : 0);
        if (type == BLOBMSG_TYPE_STRING)
            d.push_back(0);
        // Five data bytes reserve 42, all set to 0xee before the five are copied in, and the field
        // is then cut back to 5. It is recorded as binary whatever type the op asked for, because
        // that is the call that wrote it.
        if (op & 0x40) {  // reserve more, then shrink to the data
            void* dst = nullptr;
            blob_attr* f =
                blobmsg_put_binary(b, name.c_str(), static_cast<unsigned>(d.size() + 37), &dst);
            FUZZ_EXPECT(f != nullptr);
            memset(dst, 0xee, d.size() + 37);
            if (!d.empty())
                memcpy(dst, d.data(), d.size());
            FUZZ_EXPECT(blobmsg_set_data_len(b, f, static_cast<unsigned>(d.size())) == 0);
            if (cookies.empty())
                top.push_back({name, d, BLOBMSG_TYPE_BINARY});
            continue;
        }
        FUZZ_EXPECT(blobmsg_put_field(b, type, name.c_str(), d.data(),
                                      static_cast<unsigned>(d.size())) == 0);
        if (cookies.empty())
            top.push_back({name, d, type});
    }
    // Closes what the script left open, innermost first, so that the outer lengths cover the
    // finished inner ones.
    while (!cookies.empty()) {
        blob_nest_end(b, cookies.back());
        cookies.pop_back();
    }
    return top;
}

// The second begin on dirty restarts the message over storage full of 0xee. Any byte the writer
// leaves unset, such as padding, would then differ between the two buffers.
void check_built(const uint8_t* data, size_t size) {
    msg_buf fresh{}, dirty{};
    FUZZ_EXPECT(blob_buf_begin(&dirty, 2) == 0);
    memset(blobmsg_reserve_binary(&dirty, "dirt", 4000), 0xee, 4000);
    FUZZ_EXPECT(blob_buf_begin(&dirty, 2) == 0);
    FUZZ_EXPECT(blob_buf_begin(&fresh, 2) == 0);
    const std::vector<put> top = build(&fresh, data, size);
    build(&dirty, data, size);
    const auto* root = reinterpret_cast<const blob_attr*>(fresh.buf);
    // With each nesting closed, the head must be back at the outermost attribute.
    FUZZ_EXPECT(fresh.head == root);
    FUZZ_EXPECT(blob_padded_len(root) <= static_cast<unsigned>(fresh.buflen));
    FUZZ_EXPECT(blob_equal(root, reinterpret_cast<const blob_attr*>(dirty.buf)));

    // Every field put at the top reads back, the first of a name winning.
    for (size_t k = 0; k < top.size(); k++) {
        // A rule named "" takes no field: it meets unnamed fields, which fail as candidates.
        if (top[k].name.empty())
            continue;
        const blobmsg_rule rule = {top[k].name.c_str(), 0};
        blob_attr* f = nullptr;
        FUZZ_EXPECT(blobmsg_parse(&rule, 1, &f, blob_data(root), blob_len(root)) == 0);
        // Stops at k at the latest, as that entry matches itself. For the names a, b, a the third
        // field gives first = 0, so the parse must return the first a and its data.
        size_t first = 0;
        while (top[first].name != top[k].name)
            first++;
        FUZZ_EXPECT(f != nullptr && blob_id(f) == top[first].type);
        // Tables and arrays were recorded without data, so only their type can be compared.
        if (top[first].type != BLOBMSG_TYPE_TABLE && top[first].type != BLOBMSG_TYPE_ARRAY) {
            FUZZ_EXPECT(blobmsg_data_size(f) == top[first].data.size());
            FUZZ_EXPECT(
                top[first].data.empty() ||
                memcmp(blobmsg_data_ptr(f), top[first].data.data(), top[first].data.size()) == 0);
        }
    }
    blob_buf_release(&fresh);
    blob_buf_release(&dirty);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_received(data, size);
    check_built(data, size);
    return 0;
}
