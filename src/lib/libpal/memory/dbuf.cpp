// The page-rounded growable byte buffer.
#include "libpal/memory/dbuf.h"

#include <cstring>

#include "libpal/memory/os_malloc.h"

namespace {

// The largest capacity the 32-bit fields hold, a whole number of pages.
constexpr size_t kMaxCapacity = size_t{UINT32_MAX} / DBUF_PAGE * DBUF_PAGE;

}  // namespace

int dbuf_init(dbuf* b, size_t size) noexcept {
    *b = dbuf{};
    return dbuf_reserve(b, size);
}

int dbuf_reserve(dbuf* b, size_t size) noexcept {
    if (size <= b->capacity)
        return 0;
    if (size > kMaxCapacity)
        return -1;
    const size_t cap = (size + DBUF_PAGE - 1) / DBUF_PAGE * DBUF_PAGE;
    auto* data = static_cast<uint8_t*>(os_realloc(b->data, cap));
    if (data == nullptr)
        return -1;
    b->data = data;
    b->capacity = static_cast<uint32_t>(cap);
    return 0;
}

int dbuf_append(dbuf* b, const void* bytes, size_t n) noexcept {
    if (n >= kMaxCapacity)
        return -1;
    if (b->capacity == 0 && dbuf_reserve(b, DBUF_PAGE) != 0)
        return -1;
    const size_t need = size_t{b->len} + n + 1;  // the spare byte for a terminator
    if (need > b->capacity) {
        // Twice the need, or at least the need itself near the 32-bit limit.
        const size_t want = need > kMaxCapacity / 2 ? need : 2 * need;
        if (dbuf_reserve(b, want) != 0)
            return -1;
    }
    if (n != 0)
        memcpy(b->data + b->len, bytes, n);
    b->len += static_cast<uint32_t>(n);
    return 0;
}

int dbuf_resize(dbuf* b, size_t length) noexcept {
    if (dbuf_reserve(b, length) != 0)
        return -1;
    b->len = static_cast<uint32_t>(length);
    return 0;
}

int dbuf_clear(dbuf* b) noexcept {
    b->len = 0;
    return 0;
}

int dbuf_free(dbuf* b) noexcept {
    os_free(b->data);
    *b = dbuf{};
    return 0;
}
