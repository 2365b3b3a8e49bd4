// Building TLV messages in a msg_buf: growth, appends at the head, named fields, nesting,
// in-place strings and copies.
//
// Positions are kept as offsets into the storage across every growth (the storage may
// move). The whole message never passes the 24-bit length of its root, so no length of
// any attribute in it can wrap; an append that would pass it fails and writes nothing.
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnet/blobmsg.h"
#include "libpal/memory/os_malloc.h"

namespace {

// The largest message: the root's padded length must fit the 24-bit length field.
constexpr size_t kMaxMsg = BLOB_ATTR_LEN_MASK & ~size_t{3};
// Storage never grows beyond this, whatever a caller reserves.
constexpr int kMaxStorage = 1 << 25;

constexpr size_t pad4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// Size of a name header for a name of n bytes: D - 4.
constexpr size_t name_hdr(size_t n) {
    return (n + 6) & ~size_t{3};
}

unsigned char* at(msg_buf* buf, size_t off) {
    return buf->buf + off;
}

size_t offset_of(const msg_buf* buf, const blob_attr* a) {
    return static_cast<size_t>(blob_bytes(a) - buf->buf);
}

void set_header(unsigned char* p, bool named, int id, size_t len) {
    store_be32(p, (named ? BLOB_ATTR_NAMED : 0u) |
                      ((static_cast<uint32_t>(id) << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
                      (static_cast<uint32_t>(len) & BLOB_ATTR_LEN_MASK));
}

void set_len(blob_attr* a, size_t len) {
    store_be32(a, (blob_header(a) & ~BLOB_ATTR_LEN_MASK) |
                      (static_cast<uint32_t>(len) & BLOB_ATTR_LEN_MASK));
}

// Makes room for `needed` more bytes through the grow operation; the head keeps its
// offset in the (possibly moved) storage.
bool buf_reserve(msg_buf* buf, size_t needed) {
    if (needed > static_cast<size_t>(kMaxStorage))
        return false;
    const size_t head = buf->head != nullptr ? offset_of(buf, buf->head) : 0;
    if (!buf->grow(buf, static_cast<int>(needed)))
        return false;
    buf->head = reinterpret_cast<blob_attr*>(at(buf, head));
    return true;
}

// An attribute {id, length payload + 4} at offset off, its padding zeroed, the payload
// left as it is. Offset of the attribute, or -1 when it would pass the message limit or
// the storage cannot grow (nothing is written then).
ptrdiff_t add_at(msg_buf* buf, size_t off, int id, size_t payload) {
    if (payload > kMaxMsg || off + 4 + payload > kMaxMsg)
        return -1;
    const size_t end = off + 4 + payload;
    // Room for the padding too, which is written below.
    const size_t cap = static_cast<size_t>(buf->buflen);
    if (pad4(end) > cap && !buf_reserve(buf, pad4(end) - cap))
        return -1;
    unsigned char* p = at(buf, off);
    set_header(p, false, id, 4 + payload);
    memset(at(buf, end), 0, pad4(end) - end);
    return static_cast<ptrdiff_t>(off);
}

// Appends after the head's padded end; the head then counts the new attribute padded.
blob_attr* append(msg_buf* buf, int id, size_t payload) {
    if (buf->head == nullptr)
        return nullptr;
    const size_t head = offset_of(buf, buf->head);
    const ptrdiff_t off = add_at(buf, head + blob_padded_len(buf->head), id, payload);
    if (off < 0)
        return nullptr;
    auto* a = reinterpret_cast<blob_attr*>(at(buf, static_cast<size_t>(off)));
    set_len(buf->head, blob_padded_len(buf->head) + blob_padded_len(a));
    return a;
}

// The field that lies just after the head's padded end: the uncounted string field.
blob_attr* pending_field(msg_buf* buf) {
    return reinterpret_cast<blob_attr*>(blob_bytes(buf->head) + blob_padded_len(buf->head));
}

}  // namespace

unsigned blob_padded_len(const blob_attr* a) noexcept {
    return (blob_raw_len(a) + 3) & ~3u;
}

void* blobmsg_data_ptr(const blob_attr* f) noexcept {
    const size_t d = 4 + name_hdr(blobmsg_name_len(f));
    return const_cast<unsigned char*>(blob_bytes(f)) + d;
}

unsigned blobmsg_data_size(const blob_attr* f) noexcept {
    const size_t d = 4 + name_hdr(blobmsg_name_len(f));
    const size_t raw = blob_raw_len(f);
    return raw > d ? static_cast<unsigned>(raw - d) : 0;
}

bool blob_grow_default(msg_buf* buf, int minlen) noexcept {
    if (minlen < 0)
        return false;
    const long delta = (static_cast<long>(minlen) / 256 + 1) * 256;
    const long size = static_cast<long>(buf->buflen) + delta;
    if (size > kMaxStorage)
        return false;
    auto* p = static_cast<unsigned char*>(os_realloc(buf->buf, static_cast<size_t>(size)));
    if (p == nullptr)
        return false;
    memset(p + buf->buflen, 0, static_cast<size_t>(delta));
    buf->buf = p;
    buf->buflen = static_cast<int>(size);
    return true;
}

int blob_buf_begin(msg_buf* buf, int id) noexcept {
    if (buf->grow == nullptr)
        buf->grow = blob_grow_default;
    buf->head = reinterpret_cast<blob_attr*>(buf->buf);
    if (add_at(buf, 0, id, 0) < 0)
        return -1;
    buf->head = reinterpret_cast<blob_attr*>(buf->buf);
    return 0;
}

void blob_buf_release(msg_buf* buf) noexcept {
    os_free(buf->buf);
    buf->buf = nullptr;
    buf->buflen = 0;
    buf->head = nullptr;
}

blob_attr* blobmsg_new_field(msg_buf* buf, int type, const char* name, unsigned len,
                             void** data) noexcept {
    if (type < 0 || type > BLOBMSG_TYPE_LAST)
        return nullptr;
    if (name == nullptr)
        name = "";
    const size_t n = strlen(name);
    if (n > 0xffff)
        return nullptr;
    const size_t hdr = name_hdr(n);
    blob_attr* f = append(buf, type, hdr + len);
    if (f == nullptr)
        return nullptr;
    unsigned char* p = blob_bytes(f);
    store_be32(p, blob_header(f) | BLOB_ATTR_NAMED);
    store_be16(p + 4, static_cast<uint16_t>(n));
    memcpy(p + 6, name, n);
    memset(p + 6 + n, 0, 4 + hdr - (6 + n));  // the name's zero byte and the zeros up to D
    if (data != nullptr)
        *data = p + 4 + hdr;
    return f;
}

int blobmsg_put_field(msg_buf* buf, int type, const char* name, const void* data,
                      unsigned len) noexcept {
    if (len > 0 && data == nullptr)
        return -1;
    void* dst = nullptr;
    if (blobmsg_new_field(buf, type, name, len, &dst) == nullptr)
        return -1;
    if (len > 0)
        memcpy(dst, data, len);
    return 0;
}

blob_attr* blobmsg_put_binary(msg_buf* buf, const char* name, unsigned len, void** data) noexcept {
    return blobmsg_new_field(buf, BLOBMSG_TYPE_BINARY, name, len, data);
}

void* blobmsg_reserve_binary(msg_buf* buf, const char* name, unsigned len) noexcept {
    void* data = nullptr;
    return blobmsg_put_binary(buf, name, len, &data) != nullptr ? data : nullptr;
}

int blobmsg_set_data_len(msg_buf* buf, blob_attr* field, unsigned len) noexcept {
    if (buf->head == nullptr || field == nullptr)
        return -1;
    // Only the last field appended to the head ends where the head does.
    const size_t head_end = offset_of(buf, buf->head) + blob_raw_len(buf->head);
    if (offset_of(buf, field) + blob_padded_len(field) != head_end)
        return -1;
    const unsigned old = blobmsg_data_size(field);
    if (len > old)
        return -1;
    const unsigned padded = blob_padded_len(field);
    const size_t raw = blob_raw_len(field) - old + len;
    set_len(field, raw);
    // The bytes given back may hold data that must not leave as padding.
    memset(blob_bytes(field) + raw, 0, pad4(raw) - raw);
    set_len(buf->head, blob_raw_len(buf->head) + blob_padded_len(field) - padded);
    return 0;
}

int blobmsg_open_nested(msg_buf* buf, const char* name, bool array) noexcept {
    if (buf->head == nullptr)
        return 0;
    const size_t head = offset_of(buf, buf->head);
    blob_attr* f =
        blobmsg_new_field(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, nullptr);
    if (f == nullptr)
        return 0;
    // Until the close, the enclosing attribute counts only the new field's header word.
    const size_t hdr = name_hdr(blobmsg_name_len(f));
    set_len(buf->head, blob_padded_len(buf->head) - hdr);
    buf->head = f;
    return static_cast<int>(head) + BLOB_COOKIE;
}

int blob_nest_begin(msg_buf* buf, int id) noexcept {
    if (buf->head == nullptr)
        return 0;
    const size_t head = offset_of(buf, buf->head);
    blob_attr* a = append(buf, id, 0);
    if (a == nullptr)
        return 0;
    buf->head = a;
    return static_cast<int>(head) + BLOB_COOKIE;
}

void blob_nest_end(msg_buf* buf, int cookie) noexcept {
    if (buf->head == nullptr)
        return;
    const long off = static_cast<long>(cookie) - BLOB_COOKIE;
    const size_t head = offset_of(buf, buf->head);
    if (off < 0 || static_cast<size_t>(off) >= head)
        return;  // not an attribute that encloses the head
    auto* a = reinterpret_cast<blob_attr*>(at(buf, static_cast<size_t>(off)));
    set_len(a, blob_padded_len(a) + blob_raw_len(buf->head) - 4);
    buf->head = a;
}

char* blobmsg_string_begin(msg_buf* buf, const char* name, unsigned maxlen) noexcept {
    void* data = nullptr;
    blob_attr* f = blobmsg_new_field(buf, BLOBMSG_TYPE_STRING, name, maxlen, &data);
    if (f == nullptr)
        return nullptr;
    // The field stays after the head's end, not yet part of the message.
    set_len(buf->head, blob_raw_len(buf->head) - blob_padded_len(f));
    set_len(f, blob_raw_len(f) - maxlen);
    return static_cast<char*>(data);
}

char* blobmsg_string_grow(msg_buf* buf, unsigned maxlen) noexcept {
    if (buf->head == nullptr)
        return nullptr;
    const size_t field = offset_of(buf, pending_field(buf));
    const size_t data = field + blob_padded_len(pending_field(buf));
    if (data + maxlen > kMaxMsg)
        return nullptr;
    const size_t cap = static_cast<size_t>(buf->buflen);
    if (data + maxlen > cap && !buf_reserve(buf, data + maxlen - cap))
        return nullptr;
    return reinterpret_cast<char*>(at(buf, data));
}

void blobmsg_string_end(msg_buf* buf) noexcept {
    if (buf->head == nullptr)
        return;
    blob_attr* f = pending_field(buf);
    const size_t data = offset_of(buf, f) + blob_raw_len(f);
    const size_t cap = static_cast<size_t>(buf->buflen);
    // The text ends at its zero byte; one that runs to the end of the storage or to the
    // message limit is cut there.
    const size_t limit = cap < kMaxMsg ? cap : kMaxMsg;
    if (data >= limit)
        return;  // no room for even the zero byte
    const size_t room = limit - data;
    char* text = reinterpret_cast<char*>(at(buf, data));
    size_t len = strnlen(text, room);
    if (len == room) {
        len = room - 1;
        text[len] = '\0';
    }
    const size_t raw = blob_raw_len(f) + len + 1;
    set_len(f, raw);
    const size_t end = offset_of(buf, f) + raw;
    memset(at(buf, end), 0, (pad4(end) <= cap ? pad4(end) : cap) - end);
    set_len(buf->head, blob_raw_len(buf->head) + blob_padded_len(f));
}

int blobmsg_put_vformat(msg_buf* buf, const char* name, const char* fmt, va_list ap) noexcept {
    va_list ap2;
    va_copy(ap2, ap);
    char probe[1];
    const int len = vsnprintf(probe, sizeof probe, fmt, ap2);
    va_end(ap2);
    if (len < 0 || len >= INT_MAX)
        return -1;
    char* text = blobmsg_string_begin(buf, name, static_cast<unsigned>(len) + 1);
    if (text == nullptr)
        return -1;
    vsnprintf(text, static_cast<size_t>(len) + 1, fmt, ap);
    blobmsg_string_end(buf);
    return 0;
}

int blobmsg_put_format(msg_buf* buf, const char* name, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    const int r = blobmsg_put_vformat(buf, name, fmt, ap);
    va_end(ap);
    return r;
}

blob_attr* blob_put_data(msg_buf* buf, int id, const void* data, unsigned len) noexcept {
    blob_attr* a = append(buf, id, len);
    if (a == nullptr)
        return nullptr;
    // Without data the payload is zeroed: a reused storage holds an earlier message.
    if (data != nullptr)
        memcpy(blob_data(a), data, len);
    else
        memset(blob_data(a), 0, len);
    return a;
}

blob_attr* blob_put_copy(msg_buf* buf, const void* attr, unsigned len) noexcept {
    if (attr == nullptr || len < 4)
        return nullptr;
    const auto* src = static_cast<const blob_attr*>(attr);
    const unsigned raw = blob_raw_len(src);
    if (raw < 4 || raw > len || pad4(raw) != pad4(len))
        return nullptr;
    if (buf->head == nullptr)
        return nullptr;
    const size_t head = offset_of(buf, buf->head);
    const ptrdiff_t off = add_at(buf, head + blob_padded_len(buf->head), 0, len - 4);
    if (off < 0)
        return nullptr;
    auto* a = reinterpret_cast<blob_attr*>(at(buf, static_cast<size_t>(off)));
    // Counted padded like every append, so that the head keeps ending on a 4-byte
    // boundary and the copy makes the same message as building the attribute anew.
    set_len(buf->head, blob_padded_len(buf->head) + pad4(len));
    // The attribute's own bytes; whatever lay in its padding is not copied.
    memcpy(a, attr, raw);
    memset(blob_bytes(a) + raw, 0, len - raw);
    return a;
}
