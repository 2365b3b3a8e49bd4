// Typed TLV messages: the bodies of the remote-disk protocol's requests and replies.
//
// An attribute is a big-endian header word (bit 31 named flag, bits 30..24 type, bits
// 23..0 length counting the header and not the padding) and its payload, padded with
// zero bytes to a multiple of 4. A named field (flag set) starts its payload with a name
// header: 2-byte big-endian name length n, the name, a zero byte, zeros up to
// D = 4 + ((n + 6) & ~3); its data follows at D. Integer data is big-endian.
//
// Messages are built in a growable buffer (msg_buf): blob_buf_begin writes the root
// attribute, fields are appended to the head (the root, or an open nested table or
// array), and the message is the root's padded length from the start of the storage.
// An append that would take any length past 24 bits fails and writes nothing.
//
// Received bodies are parsed against rule tables (blobmsg_parse) into one slot per rule;
// every step of a parse is bounded by the buffer handed in, and malformed fields that a
// rule would take make the parse fail.
//
// Attributes are addressed by the position of their first byte (blob_attr is never
// dereferenced as a record: its bytes are read through the byte-order helpers).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "liblog/log2.h"
#include "libpal/memory/mem_endian.h"

// Field types of named fields (bits 30..24 of their header word); fixed on the wire.
enum blobmsg_type : int {
    BLOBMSG_TYPE_UNSPEC = 0,  // any bytes
    BLOBMSG_TYPE_ARRAY = 1,   // fields without names
    BLOBMSG_TYPE_TABLE = 2,   // named fields
    BLOBMSG_TYPE_BINARY = 3,  // any bytes
    BLOBMSG_TYPE_STRING = 4,  // text and a zero byte
    BLOBMSG_TYPE_INT64 = 5,   // 8 bytes, big-endian
    BLOBMSG_TYPE_INT32 = 6,   // 4 bytes, big-endian
    BLOBMSG_TYPE_INT16 = 7,   // 2 bytes, big-endian
    BLOBMSG_TYPE_INT8 = 8,    // 1 byte
    BLOBMSG_TYPE_LAST = 8,
};

// Attribute types: the checks that data of a field type gets. The integer types run in
// the opposite order to the field types.
enum blob_attr_type : int {
    BLOB_ATTR_UNSPEC = 0,  // any length
    BLOB_ATTR_NESTED = 1,  // any length
    BLOB_ATTR_BINARY = 2,  // any length
    BLOB_ATTR_STRING = 3,  // at least 1 byte, the last one zero
    BLOB_ATTR_INT8 = 4,    // exactly 1 byte
    BLOB_ATTR_INT16 = 5,   // exactly 2
    BLOB_ATTR_INT32 = 6,   // exactly 4
    BLOB_ATTR_INT64 = 7,   // exactly 8
    BLOB_ATTR_LAST = 8,
};

inline constexpr uint32_t BLOB_ATTR_NAMED = 0x80000000u;    // named flag of the header word
inline constexpr uint32_t BLOB_ATTR_ID_MASK = 0x7f000000u;  // type bits
inline constexpr int BLOB_ATTR_ID_SHIFT = 24;
inline constexpr uint32_t BLOB_ATTR_LEN_MASK = 0x00ffffffu;  // length bits
// Added to a head's offset to make a nesting cookie (never 0 for a real offset).
inline constexpr int BLOB_COOKIE = 0x01234567;

struct blob_attr;  // an attribute, addressed by its first byte
struct msg_buf;

// Grow operation: makes room for at least minlen more bytes; false when it cannot.
using blob_grow_fn = bool (*)(msg_buf* buf, int minlen);

// The message buffer, fields in this order. Zero-fill it before the first begin; the
// storage and its capacity are kept from one message to the next.
struct msg_buf {
    blob_attr* head;     // where appends go: the root, or the open nested attribute
    blob_grow_fn grow;   // set to blob_grow_default by blob_buf_begin when none is set
    int buflen;          // capacity of the storage in bytes
    unsigned char* buf;  // the storage, owned; the message starts here
};

// Field rule of blobmsg_parse: a name (nullptr leaves the slot unused) and a field type
// (0 takes any type).
struct blobmsg_rule {
    const char* name;
    int type;
};

// Id rule of blob_parse_ids: attribute type (BLOB_ATTR_LAST or more: no type check),
// minimum and maximum payload length (0: none) and a validate operation (or nullptr)
// that judges the child attribute.
struct blob_rule {
    int type;
    unsigned minlen;
    unsigned maxlen;
    bool (*validate)(const blob_rule* rule, const blob_attr* attr);
};

// ---- reading an attribute ----------------------------------------------------------------

inline const unsigned char* blob_bytes(const blob_attr* a) noexcept {
    return reinterpret_cast<const unsigned char*>(a);
}
inline unsigned char* blob_bytes(blob_attr* a) noexcept {
    return reinterpret_cast<unsigned char*>(a);
}
inline uint32_t blob_header(const blob_attr* a) noexcept {
    return load_be32(a);
}
// The type (attribute id or field type), 0..127.
inline int blob_id(const blob_attr* a) noexcept {
    return static_cast<int>((blob_header(a) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT);
}
inline bool blob_is_named(const blob_attr* a) noexcept {
    return (blob_header(a) & BLOB_ATTR_NAMED) != 0;
}
// The length: header word and payload, without the padding.
inline unsigned blob_raw_len(const blob_attr* a) noexcept {
    return blob_header(a) & BLOB_ATTR_LEN_MASK;
}
// The payload length (0 for a length below 4) and position.
inline unsigned blob_len(const blob_attr* a) noexcept {
    const unsigned raw = blob_raw_len(a);
    return raw < 4 ? 0 : raw - 4;
}
inline const void* blob_data(const blob_attr* a) noexcept {
    return blob_bytes(a) + 4;
}
inline void* blob_data(blob_attr* a) noexcept {
    return blob_bytes(a) + 4;
}
// The length rounded up to a multiple of 4: where the next attribute starts.
unsigned blob_padded_len(const blob_attr* a) noexcept;

// A named field's name length n, its name (n bytes followed by a zero byte in a field
// that passed blobmsg_check_field), its data position and its data length.
inline unsigned blobmsg_name_len(const blob_attr* f) noexcept {
    return load_be16(blob_bytes(f) + 4);
}
inline const char* blobmsg_name(const blob_attr* f) noexcept {
    return reinterpret_cast<const char*>(blob_bytes(f) + 6);
}
void* blobmsg_data_ptr(const blob_attr* f) noexcept;
unsigned blobmsg_data_size(const blob_attr* f) noexcept;

// Integer data of a checked field of the matching type, big-endian on the wire.
inline uint8_t blobmsg_get_u8(const blob_attr* f) noexcept {
    return *static_cast<const uint8_t*>(blobmsg_data_ptr(f));
}
inline uint16_t blobmsg_get_u16(const blob_attr* f) noexcept {
    return load_be16(blobmsg_data_ptr(f));
}
inline uint32_t blobmsg_get_u32(const blob_attr* f) noexcept {
    return load_be32(blobmsg_data_ptr(f));
}
inline uint64_t blobmsg_get_u64(const blob_attr* f) noexcept {
    return load_be64(blobmsg_data_ptr(f));
}

// ---- building ----------------------------------------------------------------------------

// Default growth: by ((minlen / 256) + 1) * 256 bytes, the new bytes zeroed; false (the
// storage unchanged) when the allocation fails.
bool blob_grow_default(msg_buf* buf, int minlen) noexcept;

// Starts a message: the root {type id, length 4} at the start of the storage becomes the
// head. 0, or -1 when the storage cannot grow.
int blob_buf_begin(msg_buf* buf, int id) noexcept;
// Frees the storage: no storage, capacity 0.
void blob_buf_release(msg_buf* buf) noexcept;

// Appends a named field and copies len bytes of data (when len > 0). 0 or -1. A name of
// nullptr is "". Field types above BLOBMSG_TYPE_LAST and names over 65535 bytes fail.
int blobmsg_put_field(msg_buf* buf, int type, const char* name, const void* data,
                      unsigned len) noexcept;
// Appends a named field of len data bytes without writing them; *data receives their
// position. The new field, or nullptr.
blob_attr* blobmsg_new_field(msg_buf* buf, int type, const char* name, unsigned len,
                             void** data) noexcept;
// A binary field of len data bytes to be written by the caller: the field (with *data),
// or the data position; nullptr on failure.
blob_attr* blobmsg_put_binary(msg_buf* buf, const char* name, unsigned len, void** data) noexcept;
void* blobmsg_reserve_binary(msg_buf* buf, const char* name, unsigned len) noexcept;
// Shrinks the data of the field appended last to len bytes and corrects the head's
// length; the padding after it is zeroed. 0; -1 when the field is not the last one
// appended to the head or len is above the data length it has.
int blobmsg_set_data_len(msg_buf* buf, blob_attr* field, unsigned len) noexcept;

// Opens a nested array (array true) or table field that becomes the head: a cookie for
// blob_nest_end, or 0 when the append fails (the head is then unchanged).
int blobmsg_open_nested(msg_buf* buf, const char* name, bool array) noexcept;
// Opens a nested attribute without a name; cookie or 0.
int blob_nest_begin(msg_buf* buf, int id) noexcept;
// Closes the innermost nested attribute: the enclosing one counts it whole and becomes
// the head again. A cookie that names no enclosing attribute is ignored.
void blob_nest_end(msg_buf* buf, int cookie) noexcept;

// String field written in place: begin reserves room for maxlen bytes (text and its
// zero) after the message and gives where the text goes; grow makes room for maxlen
// bytes and gives the (possibly moved) position; end counts the field with the text as
// written. nullptr when the storage cannot grow.
char* blobmsg_string_begin(msg_buf* buf, const char* name, unsigned maxlen) noexcept;
char* blobmsg_string_grow(msg_buf* buf, unsigned maxlen) noexcept;
void blobmsg_string_end(msg_buf* buf) noexcept;
// A string field holding the formatted text. 0 or -1.
int blobmsg_put_format(msg_buf* buf, const char* name, const char* fmt, ...) noexcept
    LOG2_PRINTF_FMT(3, 4);
int blobmsg_put_vformat(msg_buf* buf, const char* name, const char* fmt, va_list ap) noexcept
    LOG2_PRINTF_FMT(3, 0);

// An attribute without a name holding len bytes of data (zeros for nullptr data); the
// new attribute or nullptr.
blob_attr* blob_put_data(msg_buf* buf, int id, const void* data, unsigned len) noexcept;
// Appends a copy of a whole attribute of len bytes (its header word included). nullptr
// when len is below 4, no bytes are given, or len is not the attribute's length (or its
// padded length).
blob_attr* blob_put_copy(msg_buf* buf, const void* attr, unsigned len) noexcept;

// Typed fields; integers are stored big-endian.
inline int blobmsg_put_string(msg_buf* buf, const char* name, const char* text) noexcept {
    return blobmsg_put_field(buf, BLOBMSG_TYPE_STRING, name, text,
                             static_cast<unsigned>(__builtin_strlen(text) + 1));
}
inline int blobmsg_put_u8(msg_buf* buf, const char* name, uint8_t v) noexcept {
    return blobmsg_put_field(buf, BLOBMSG_TYPE_INT8, name, &v, 1);
}
inline int blobmsg_put_u16(msg_buf* buf, const char* name, uint16_t v) noexcept {
    unsigned char b[2];
    store_be16(b, v);
    return blobmsg_put_field(buf, BLOBMSG_TYPE_INT16, name, b, 2);
}
inline int blobmsg_put_u32(msg_buf* buf, const char* name, uint32_t v) noexcept {
    unsigned char b[4];
    store_be32(b, v);
    return blobmsg_put_field(buf, BLOBMSG_TYPE_INT32, name, b, 4);
}
inline int blobmsg_put_u64(msg_buf* buf, const char* name, uint64_t v) noexcept {
    unsigned char b[8];
    store_be64(b, v);
    return blobmsg_put_field(buf, BLOBMSG_TYPE_INT64, name, b, 8);
}

// ---- parsing and checks ------------------------------------------------------------------

// Fills tb[0..count-1] with the first field matching each rule (name and, unless the
// rule's type is 0, type). 0, or -1 when a field that a rule would take is malformed.
// Bytes after the last whole attribute end the walk silently.
int blobmsg_parse(const blobmsg_rule* rules, int count, blob_attr** tb, const void* data,
                  unsigned len) noexcept;
// blobmsg_parse, then -1 when any slot stayed empty.
int blobmsg_parse_all(const blobmsg_rule* rules, int count, blob_attr** tb, const void* data,
                      unsigned len) noexcept;
// Positional match of fields without names: slot i takes the i-th field of rule i's
// type (0: any). 0 or -1.
int blobmsg_parse_list(const blobmsg_rule* rules, int count, blob_attr** tb, const void* data,
                       unsigned len) noexcept;
// True when the field is well formed: length, name (non-empty when required), its zero
// byte, type and data. The field's padded length must lie in the caller's buffer.
bool blobmsg_check_field(const blob_attr* field, bool name) noexcept;
// True when the array or table holds only well-formed fields of exactly that type.
bool blobmsg_check_list(const blob_attr* field, int type) noexcept;
// Children of attr by id into tb[0..max-1] (the last of an id wins), filtered by the id
// rules when given; the number of distinct ids found.
int blob_parse_ids(const blob_attr* attr, blob_attr** tb, const blob_rule* rules, int max) noexcept;
// True when len bytes of data suit the attribute type.
bool blob_check_payload(const void* data, unsigned len, int type) noexcept;
// True when both are nullptr, or both have the same padded length and bytes over it.
bool blob_equal(const blob_attr* a, const blob_attr* b) noexcept;
// A new copy of the padded length (free with os_free), or nullptr.
blob_attr* blob_clone(const blob_attr* a) noexcept;
