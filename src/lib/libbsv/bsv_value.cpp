/*
 * Reads typed binary records through layouts parsed from schema texts such as
 * "sec-u64,tag|msg-str". bsv_value_init runs the parser twice, first to count the fields and then
 * to fill them, and the getters fetch a field by index after checking it against the record
 * length. A layout is working state as well as a description: reading a field notes the record,
 * and reading a text rewrites text offsets, so threads must not share one without a lock. Tables
 * further down tie record types to schemas and numeric ids to names, and bsv_source_read uses such
 * a layout to take a source frame apart.
 */
#include "libbsv/bsv_value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/comm/os_assert.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/string/str_safe.h"

namespace {

#define BSV_LOG(level, ...) LOG2_AT("bsv", level, __VA_ARGS__)

// Logs and dumps the stack but does not stop the process. The caller must act on false, and the
// getters turn it into their failure value.
bool check(bool ok, const char* expr) {
    if (!ok) {
        BSV_LOG(LOG2_ERR, "expr[%s]: assert failed\n", expr);
        pl_dump_stack();
    }
    return ok;
}

// A size of -1 marks text, whose length is known only from the NUL in each record.
struct type_word {
    const char* word;
    int code;
    int size;
};
constexpr type_word kTypes[] = {
    {"str", VALUE_TYPE_STRING, -1}, {"u64", VALUE_TYPE_U64, 8}, {"u32", VALUE_TYPE_U32, 4},
    {"u16", VALUE_TYPE_U16, 2},     {"u8", VALUE_TYPE_U8, 1},
};

// Offset of string field idx in rec, or -1 when a text before it has no NUL inside len.
int string_offset(bsv_value* v, const uint8_t* rec, int len, int idx) {
    // Only the first text has an offset fixed by the schema; each later one starts behind the NUL
    // of the one before. In a log record the tag starts at 21, so with the tag "net" its NUL is at
    // 24 and the thread name starts at 25.
    int off = v->val[v->str_idx].offset;
    for (int k = v->str_idx; k < idx; ++k) {
        if (off < 0 || off >= len)
            return -1;
        const void* nul = memchr(rec + off, 0, static_cast<size_t>(len - off));
        if (nul == nullptr)
            return -1;
        off = static_cast<int>(static_cast<const uint8_t*>(nul) - rec) + 1;
        // Belongs to this record only. The walk starts again from the first text on each call, so
        // a stale offset from another record is never used.
        v->val[k + 1].offset = off;
    }
    // The wanted text needs its own NUL inside len too, because callers use the result as a C
    // string.
    if (off < 0 || off >= len || memchr(rec + off, 0, static_cast<size_t>(len - off)) == nullptr)
        return -1;
    return off;
}

// The caller has already checked that size bytes are there. Sizes come from kTypes, so the default
// branch is the 8-byte case.
uint64_t read_int(const bsv_value* v, const uint8_t* p, int size) {
    const bool big = v->big_endian != 0;
    switch (size) {
        case 1:
            return p[0];
        case 2:
            return big ? load_be16(p) : load_le16(p);
        case 4:
            return big ? load_be32(p) : load_le32(p);
        default:
            return big ? load_be64(p) : load_le64(p);
    }
}

}  // namespace

// With a null layout this only counts. With one, val must have room for that count and str_idx
// must be -1 on entry. Returns the number of fields, 0 for an empty schema and -1 for a null or
// malformed one.
int value_get_info(bsv_value* layout, const char* schema) noexcept {
    if (schema == nullptr)
        return -1;
    int count = 0, offset = 0;
    const char* p = schema;
    while (*p != '\0') {
        const char* comma = strchr(p, ',');
        size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        char tok[256];
        // An entry longer than 255 bytes is cut to fit, while p still moves on by its full length.
        const size_t take = n < sizeof tok - 1 ? n : sizeof tok - 1;
        memcpy(tok, p, take);
        tok[take] = '\0';
        p += n;
        if (*p == ',')
            ++p;
        // The first dash ends the name, so a field name cannot contain one.
        char* dash = strchr(tok, '-');
        if (dash == nullptr) {
            BSV_LOG(LOG2_ERR, "buf=[%s] info=[%s] error\n", tok, schema);
            return -1;
        }
        *dash = '\0';
        const char* word = dash + 1;
        const type_word* t = nullptr;
        for (const auto& row : kTypes)
            if (strcmp(word, row.word) == 0)
                t = &row;
        if (t == nullptr) {
            BSV_LOG(LOG2_ERR, "type=[%s] error\n", word);
            return -1;
        }
        // One text entry can name several fields joined by '|', and each counts as a field of its
        // own: "tag|msg-str" gives two.
        if (t->size < 0) {
            bool first = true;
            for (char* name = tok; name != nullptr;) {
                char* bar = strchr(name, '|');
                if (bar != nullptr)
                    *bar = '\0';
                if (layout != nullptr) {
                    bsv_value_field& f = layout->val[count];
                    str_safecopy_trunc(f.name, sizeof f.name, name);
                    f.type = t->code;
                    f.size = -1;
                    // The first text begins where the fixed fields end, which is 8 + 4 + 4 + 4 + 1
                    // = 21 for the log schema. The others stay at -1 until string_offset has
                    // walked a record.
                    f.offset = first ? offset : -1;
                    if (first && layout->str_idx < 0)
                        layout->str_idx = count;
                }
                first = false;
                ++count;
                name = bar != nullptr ? bar + 1 : nullptr;
            }
        } else {
            if (layout != nullptr) {
                // Tested only when filling, so a schema with a number after a text passes the
                // counting run and fails in the second one.
                if (layout->str_idx >= 0) {
                    BSV_LOG(LOG2_ERR, "buf=[%s] info=[%s] error\n", tok, schema);
                    return -1;  // fixed fields after strings have no offset
                }
                bsv_value_field& f = layout->val[count];
                str_safecopy_trunc(f.name, sizeof f.name, tok);
                f.type = t->code;
                f.size = t->size;
                f.offset = offset;
            }
            offset += t->size;
            ++count;
        }
    }
    return count;
}

bsv_value* bsv_value_init(const char* schema, int big_endian) noexcept {
    BSV_LOG(LOG2_VERB, "==>\n");
    const int count = value_get_info(nullptr, schema);
    // Covers a null or malformed schema (-1) and an empty one (0), so the array below has at least
    // one entry.
    if (count <= 0) {
        BSV_LOG(LOG2_DBG, "value_get_info failed\n");
        return nullptr;
    }
    auto* v = new (std::nothrow) bsv_value{};
    if (v == nullptr)
        return nullptr;
    v->val = new (std::nothrow) bsv_value_field[static_cast<size_t>(count)]{};
    if (v->val == nullptr) {
        delete v;
        return nullptr;
    }
    // Must come before the second parse: with the zero left by the initialiser, the first fixed
    // field would look as if it followed a text.
    v->str_idx = -1;
    v->big_endian = big_endian != 0 ? 1 : 0;
    if (value_get_info(v, schema) != count) {
        BSV_LOG(LOG2_DBG, "value_get_info failed\n");
        bsv_value_exit(v);
        return nullptr;
    }
    v->count_idx = count;
    // The function is noexcept, so an allocation failure in here has to be caught or it would end
    // the process.
    try {
        v->schema = schema;
        // Names map to index + 1, and bsv_value_get_by_name takes the 1 off again.
        for (int i = 0; i < count; ++i)
            v->names.emplace(v->val[i].name, i + 1);
    } catch (...) {
        bsv_value_exit(v);
        return nullptr;
    }
    return v;
}

// Unlike delete, a null layout is reported with a stack dump before it is ignored.
void bsv_value_exit(bsv_value* layout) noexcept {
    if (!check(layout != nullptr, "ctx!=NULL"))
        return;
    delete[] layout->val;
    delete layout;
}

int bsv_value_get_count(const bsv_value* layout) noexcept {
    return layout->count_idx;
}

const char* bsv_value_get_name(const bsv_value* layout, int idx) noexcept {
    if (!check(idx >= 0 && idx < layout->count_idx, "idx < ctx->count_idx"))
        return nullptr;
    return layout->val[idx].name;
}

// For a text, *out receives the address of the bytes inside rec, not a copy, so it lasts only as
// long as the record does. On failure *out is 0.
int bsv_value_get(uint64_t* out, bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept {
    *out = 0;
    if (!check(idx >= 0 && idx < layout->count_idx, "idx<ctx->count_idx") || rec == nullptr)
        return -1;
    layout->last = rec;
    const bsv_value_field& f = layout->val[idx];
    if (f.type == VALUE_TYPE_STRING) {
        const int off = string_offset(layout, rec, len, idx);
        if (off < 0)
            return -1;
        *out = reinterpret_cast<uintptr_t>(rec + off);
        return 0;
    }
    // The whole field must lie inside the record: the level at offset 20 with size 1 needs len 21
    // or more.
    if (f.offset < 0 || len < 0 || f.offset + f.size > len)
        return -1;
    *out = read_int(layout, rec + f.offset, f.size);
    return 0;
}

namespace {

// A failed read and a stored 0 both come back as 0. A caller that has to tell them apart must use
// bsv_value_get.
uint64_t get_int(bsv_value* v, const uint8_t* rec, int len, int idx) {
    if (!check(idx >= 0 && idx < v->count_idx, "idx<ctx->count_idx"))
        return 0;
    if (!check(v->val[idx].type != VALUE_TYPE_STRING, "ctx->val[idx].type!=VALUE_TYPE_STRING"))
        return 0;
    uint64_t out = 0;
    bsv_value_get(&out, v, rec, len, idx);
    return out;
}

}  // namespace

// The typed getters do not compare their width with the field's. A wider field loses its high
// bits, so 0x1234 read as u8 gives 0x34.
uint8_t bsv_value_get_u8(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept {
    return static_cast<uint8_t>(get_int(layout, rec, len, idx));
}
uint16_t bsv_value_get_u16(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept {
    return static_cast<uint16_t>(get_int(layout, rec, len, idx));
}
uint32_t bsv_value_get_u32(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept {
    return static_cast<uint32_t>(get_int(layout, rec, len, idx));
}
uint64_t bsv_value_get_u64(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept {
    return get_int(layout, rec, len, idx);
}

// Points into rec. Null means a bad index, a field that is not text, or a text that does not end
// inside len.
const char* bsv_value_get_str(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept {
    if (!check(idx >= 0 && idx < layout->count_idx, "idx<ctx->count_idx"))
        return nullptr;
    if (!check(layout->val[idx].type == VALUE_TYPE_STRING, "ctx->val[idx].type==VALUE_TYPE_STRING"))
        return nullptr;
    uint64_t out = 0;
    if (bsv_value_get(&out, layout, rec, len, idx) != 0)
        return nullptr;
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(out));
}

// Only an unknown name gives -1. For a record that is too short the result is 0 with the type set
// and the value left empty, so callers must be ready for a null str.
int bsv_value_get_by_name(bsv_value* layout, const uint8_t* rec, int len, const char* name,
                          bsv_value_result* out) noexcept {
    *out = bsv_value_result{};
    const auto it = layout->names.find(name);
    if (it == layout->names.end())
        return -1;
    const int idx = it->second - 1;
    out->type = layout->val[idx].type;
    uint64_t v = 0;
    if (bsv_value_get(&v, layout, rec, len, idx) != 0)
        return 0;  // the field is named but the record is too short for it
    if (out->type == VALUE_TYPE_STRING)
        out->str = reinterpret_cast<const char*>(static_cast<uintptr_t>(v));
    else
        out->num = v;
    return 0;
}

int bsv_value_stub(uint64_t* out) noexcept {
    *out = 0;
    return 0;
}

namespace {

constexpr const char* kLogSchema =
    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
// cpu_num at 20 and irql at 22 push the level to 23 and the texts to 24, the positions
// bsv_log_record_build3 writes.
constexpr const char* kLogCpuSchema =
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,"
    "tag|tid_name|file|line|func|msg-str";
// The numbers take 8 + 8 + 8 + 4 + 2 + 1 + 1 + 2 = 34 bytes. bsv_source_read relies on the order
// of these ten fields and on their count.
constexpr const char* kSourceSchema =
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,"
    "hostname|data-str";

struct type_row {
    int type;
    const char* schema;
    int big;
};
// Types 1 and 2, and 5 and 6, share a schema and differ only in byte order. bsv_frame_head depends
// on the big-endian twin being the next number.
constexpr type_row kRecordTypes[] = {
    {1, kLogSchema, 0},    {2, kLogSchema, 1},    {3, kLogCpuSchema, 0},
    {5, kSourceSchema, 0}, {6, kSourceSchema, 1},
};

struct id_row {
    int id;
    const char* name;
};
// These ids travel in the source header, so changing one makes the two ends of a connection
// disagree about the sender.
constexpr id_row kApps[] = {{1, "vzsd"},     {2, "vzbd"},       {3, "vzdk"}, {4, "vzdk-gui"},
                            {5, "vzdk-mnt"}, {6, "vzdk-setup"}, {7, "vzue"}, {8, "vzai"},
                            {9, "vzvl"},     {10, "vzpplug"}};
constexpr id_row kOses[] = {
    {1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"}};
constexpr id_row kArchs[] = {{1, "x86"},   {2, "x64"},          {10, "arm64"},      {12, "armv4tl"},
                             {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"}};

template <size_t N>
const char* id_name(const char* id, const id_row (&table)[N]) {
    // One buffer per thread and table: the text for an unlisted id lasts until the next unlisted
    // id looked up in that table on the same thread.
    thread_local char fallback[32];
    char* end = nullptr;
    const long v = id != nullptr ? strtol(id, &end, 10) : -1;
    // The whole text has to be a number: "2" finds its row, while "2x" and "" fall through to the
    // fallback, which keeps at most 31 characters.
    if (id != nullptr && end != id && *end == '\0')
        for (const auto& row : table)
            if (row.id == v)
                return row.name;
    snprintf(fallback, sizeof fallback, "unkown(%s)", id != nullptr ? id : "");
    return fallback;
}

}  // namespace

// Each call makes a new layout, which the caller releases with bsv_value_exit.
bsv_value* bsv_type_open_value(int type) noexcept {
    for (const auto& row : kRecordTypes)
        if (row.type == type)
            return bsv_value_init(row.schema, row.big);
    BSV_LOG(LOG2_ERR, "type=%d error: not found\n", type);
    return nullptr;
}

int bsv_type_get_os_endian(int type) noexcept {
    switch (type) {
        case 1:
        case 3:
            return 0;
        case 2:
            return 1;
        default:
            BSV_LOG(LOG2_ERR, "type=%d error: not found\n", type);
            return 0;
    }
}

// The match is exact and case-sensitive. 0 is not used by any row, so it can stand for an unlisted
// name.
int bsv_app_id(const char* name) noexcept {
    if (name == nullptr || name[0] == '\0')
        return 0;
    for (const auto& row : kApps)
        if (strcmp(row.name, name) == 0)
            return row.id;
    return 0;
}

const char* bsv_app_name(const char* id) noexcept {
    return id_name(id, kApps);
}
const char* bsv_os_name(const char* id) noexcept {
    return id_name(id, kOses);
}
const char* bsv_arch_name(const char* id) noexcept {
    return id_name(id, kArchs);
}

// Expects a frame already deciphered by bsv_parse_net_type and a layout in the frame's byte order.
// hostname and data point into the frame, so they must not outlive it.
int bsv_source_read(const uint8_t* frame, int len, bsv_value* layout, bsv_source* out) noexcept {
    *out = bsv_source{};
    if (frame == nullptr || layout == nullptr || len < 8 || layout->count_idx != 10)
        return -1;
    const int crc = (frame[3] & 0x02) != 0 ? 1 : 0;
    const uint8_t* body = frame + 8;
    const int blen = len - 8 - crc;
    // Guarantees that all fixed fields are present, so a 0 read below is a value from the frame
    // and not a failed read.
    if (blen <= BSV_SOURCE_HOST_OFFSET)
        return -1;
    out->sid = bsv_value_get_u64(layout, body, blen, 0);
    out->bid = bsv_value_get_u64(layout, body, blen, 1);
    out->stime = bsv_value_get_u64(layout, body, blen, 2);
    out->ver_id = bsv_value_get_u32(layout, body, blen, 3);
    out->app_id = bsv_value_get_u16(layout, body, blen, 4);
    out->os_id = bsv_value_get_u8(layout, body, blen, 5);
    out->arch_id = bsv_value_get_u8(layout, body, blen, 6);
    out->type_id = bsv_value_get_u16(layout, body, blen, 7);
    out->hostname = bsv_value_get_str(layout, body, blen, 8);
    if (out->hostname == nullptr)
        return -1;
    // The data is taken by length, not as a text, because a binary record may contain zero bytes.
    // A 148-byte frame with CRC has a body of 139; host "web1" puts the data at 34 + 4 + 1 = 39
    // and leaves 100 bytes. The NUL was found inside the body, so data_len can be 0 but not
    // negative.
    const int data_off = BSV_SOURCE_HOST_OFFSET + static_cast<int>(strlen(out->hostname)) + 1;
    out->data = body + data_off;
    out->data_len = blen - data_off;
    return 0;
}
