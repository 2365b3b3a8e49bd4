// Parsing and checking TLV messages: the walk over a sequence of attributes, the field and
// payload checks, the rule-table parses and the id parse, comparison and cloning.
//
// Every walk reads a header word only when four bytes remain and takes an attribute only
// when its padded length lies within what remains; a field's name and data are read only
// after blobmsg_check_field has bounded them by the field's length.
#include <cstring>

#include "libnet/blobmsg.h"
#include "libpal/memory/os_malloc.h"

namespace {

// Calls visit(attr) for each whole attribute of the sequence; visit returns false to stop.
template <typename Visit>
void walk(const void* data, size_t len, Visit visit) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len >= 4) {
        const auto* a = reinterpret_cast<const blob_attr*>(p);
        const size_t padded = blob_padded_len(a);
        if (padded < 4 || padded > len)
            break;
        if (!visit(a))
            break;
        p += padded;
        len -= padded;
    }
}

// The attribute type whose checks apply to the data of a field type, or -1 for arrays
// and tables, whose data is not checked here.
int attr_type_of(int field_type) {
    switch (field_type) {
        case BLOBMSG_TYPE_UNSPEC:
        case BLOBMSG_TYPE_BINARY:
            return BLOB_ATTR_BINARY;
        case BLOBMSG_TYPE_STRING:
            return BLOB_ATTR_STRING;
        case BLOBMSG_TYPE_INT64:
            return BLOB_ATTR_INT64;
        case BLOBMSG_TYPE_INT32:
            return BLOB_ATTR_INT32;
        case BLOBMSG_TYPE_INT16:
            return BLOB_ATTR_INT16;
        case BLOBMSG_TYPE_INT8:
            return BLOB_ATTR_INT8;
        default:
            return -1;
    }
}

blob_attr* mutable_attr(const blob_attr* a) {
    return const_cast<blob_attr*>(a);
}

}  // namespace

bool blob_check_payload(const void* data, unsigned len, int type) noexcept {
    switch (type) {
        case BLOB_ATTR_INT8:
            return len == 1;
        case BLOB_ATTR_INT16:
            return len == 2;
        case BLOB_ATTR_INT32:
            return len == 4;
        case BLOB_ATTR_INT64:
            return len == 8;
        case BLOB_ATTR_STRING:
            return len >= 1 && static_cast<const unsigned char*>(data)[len - 1] == 0;
        case BLOB_ATTR_UNSPEC:
        case BLOB_ATTR_NESTED:
        case BLOB_ATTR_BINARY:
            return true;
        default:
            return false;
    }
}

bool blobmsg_check_field(const blob_attr* field, bool name) noexcept {
    const size_t len = blob_raw_len(field);
    if (len < 6)
        return false;
    const size_t n = blobmsg_name_len(field);
    if (name && n == 0)
        return false;
    // The name and its zero byte lie inside the field.
    if (n + 7 > len || blob_bytes(field)[6 + n] != 0)
        return false;
    const int type = blob_id(field);
    if (type > BLOBMSG_TYPE_LAST)
        return false;
    if (type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE)
        return true;
    const size_t d = 4 + ((n + 6) & ~size_t{3});
    if (d > len)
        return false;
    return blob_check_payload(blob_bytes(field) + d, static_cast<unsigned>(len - d),
                              attr_type_of(type));
}

bool blobmsg_check_list(const blob_attr* field, int type) noexcept {
    const int own = blob_id(field);
    if (own != BLOBMSG_TYPE_ARRAY && own != BLOBMSG_TYPE_TABLE)
        return false;
    const size_t len = blob_raw_len(field);
    if (len < 6)
        return false;
    const size_t d = 4 + ((size_t{blobmsg_name_len(field)} + 6) & ~size_t{3});
    if (d > len)
        return false;
    const bool names = own == BLOBMSG_TYPE_TABLE;
    bool ok = true;
    walk(blob_bytes(field) + d, len - d, [&](const blob_attr* child) {
        if (blob_id(child) != type || !blobmsg_check_field(child, names)) {
            ok = false;
            return false;
        }
        return true;
    });
    return ok;
}

int blobmsg_parse(const blobmsg_rule* rules, int count, blob_attr** tb, const void* data,
                  unsigned len) noexcept {
    if (count <= 0)
        return 0;
    const auto slots = static_cast<size_t>(count);
    memset(tb, 0, slots * sizeof *tb);
    if (data == nullptr)
        return 0;
    // Rule name lengths, measured once for the first rules of the table.
    constexpr size_t kKept = 64;
    size_t name_lens[kKept];
    for (size_t i = 0; i < slots && i < kKept; i++)
        name_lens[i] = rules[i].name != nullptr ? strlen(rules[i].name) : 0;
    int ret = 0;
    walk(data, len, [&](const blob_attr* a) {
        const int type = blob_id(a);
        for (size_t i = 0; i < slots; i++) {
            const blobmsg_rule& r = rules[i];
            if (r.name == nullptr || (r.type != 0 && r.type != type))
                continue;
            // Too short to hold a name length: a malformed candidate.
            if (blob_raw_len(a) < 6) {
                ret = -1;
                return false;
            }
            const size_t n = blobmsg_name_len(a);
            if (n != (i < kKept ? name_lens[i] : strlen(r.name)))
                continue;
            if (!blobmsg_check_field(a, true)) {
                ret = -1;
                return false;
            }
            if (tb[i] != nullptr)
                continue;  // the first matching field wins
            if (memcmp(blobmsg_name(a), r.name, n) == 0)
                tb[i] = mutable_attr(a);
        }
        return true;
    });
    return ret;
}

int blobmsg_parse_all(const blobmsg_rule* rules, int count, blob_attr** tb, const void* data,
                      unsigned len) noexcept {
    blobmsg_parse(rules, count, tb, data, len);
    for (int i = 0; i < count; i++)
        if (tb[i] == nullptr)
            return -1;
    return 0;
}

int blobmsg_parse_list(const blobmsg_rule* rules, int count, blob_attr** tb, const void* data,
                       unsigned len) noexcept {
    if (count <= 0)
        return 0;
    const auto slots = static_cast<size_t>(count);
    memset(tb, 0, slots * sizeof *tb);
    if (data == nullptr)
        return 0;
    int ret = 0;
    size_t i = 0;
    walk(data, len, [&](const blob_attr* a) {
        if (rules[i].type != 0 && rules[i].type != blob_id(a))
            return true;
        if (!blobmsg_check_field(a, false)) {
            ret = -1;
            return false;
        }
        tb[i++] = mutable_attr(a);
        return i < slots;
    });
    return ret;
}

int blob_parse_ids(const blob_attr* attr, blob_attr** tb, const blob_rule* rules,
                   int max) noexcept {
    if (max <= 0)
        return 0;
    memset(tb, 0, static_cast<size_t>(max) * sizeof *tb);
    int found = 0;
    walk(blob_data(attr), blob_len(attr), [&](const blob_attr* child) {
        const int id = blob_id(child);
        if (id >= max)
            return true;
        if (blob_raw_len(child) < 4)
            return false;  // a length that does not even cover its header word
        const unsigned plen = blob_len(child);
        if (rules != nullptr) {
            const blob_rule& r = rules[id];
            if (r.type < BLOB_ATTR_LAST && !blob_check_payload(blob_data(child), plen, r.type))
                return true;
            if (r.minlen != 0 && plen < r.minlen)
                return true;
            if (r.maxlen != 0 && plen > r.maxlen)
                return true;
            if (r.validate != nullptr && !r.validate(&r, child))
                return true;
        }
        if (tb[id] == nullptr)
            found++;
        tb[id] = mutable_attr(child);
        return true;
    });
    return found;
}

bool blob_equal(const blob_attr* a, const blob_attr* b) noexcept {
    if (a == nullptr || b == nullptr)
        return a == b;
    const unsigned len = blob_padded_len(a);
    return len == blob_padded_len(b) && memcmp(a, b, len) == 0;
}

blob_attr* blob_clone(const blob_attr* a) noexcept {
    const unsigned len = blob_padded_len(a);
    void* p = os_malloc(len);
    if (p == nullptr)
        return nullptr;
    memcpy(p, a, len);
    return static_cast<blob_attr*>(p);
}
