// Packing texts and buffers into a bounded record, refusing or cutting what does not fit.
#include "libpal/memory/mem_str.h"

#include <cstdarg>
#include <cstring>

#include "libpal/comm/pal_log.h"

// Packs pieces back to back into a caller's buffer of room bytes and returns the bytes used. The
// mem_add_* forms go through mem_add_str, which accepts a piece that fills the room exactly and
// writes nothing of one that is too long. The mem_cat_* forms go through cat_piece, which cuts
// instead and ends the packing. Text forms store each terminating NUL, so the packed texts stay
// separable.
int mem_add_str(void* dest, size_t room, const void* src, size_t length) noexcept {
    if (!PAL_CHECK(length <= room, "slen <= blen"))
        return -1;
    if (length > 0)
        memcpy(dest, src, length);
    return static_cast<int>(length);
}

int mem_add_strs(void* dest, size_t room, ...) noexcept {
    auto* out = static_cast<unsigned char*>(dest);
    size_t used = 0;
    va_list ap;
    va_start(ap, room);
    // The list ends at a null pointer read as const char*, so callers must pass a real pointer
    // such as nullptr as the last argument. "ab" and "c" pack to 5 bytes, both NULs included.
    for (const char* s = va_arg(ap, const char*); s != nullptr; s = va_arg(ap, const char*)) {
        const int n = mem_add_str(out + used, room - used, s, strlen(s) + 1);
        if (n < 0) {
            va_end(ap);
            return -1;
        }
        used += static_cast<size_t>(n);
    }
    va_end(ap);
    return static_cast<int>(used);
}

int mem_add_bufs(void* dest, size_t room, const mem_buf* list, int count) noexcept {
    auto* out = static_cast<unsigned char*>(dest);
    size_t used = 0;
    for (int i = 0; i < count; i++) {
        // Checked before the cast to size_t, which would turn a negative length into a huge one.
        // Pieces copied earlier stay in dest.
        if (list[i].length < 0)
            return -1;
        const int n =
            mem_add_str(out + used, room - used, list[i].data, static_cast<size_t>(list[i].length));
        if (n < 0)
            return -1;
        used += static_cast<size_t>(n);
    }
    return static_cast<int>(used);
}

namespace {

// Copies one piece behind used; when it reaches the last byte of the room, copies
// what fits, sets the last byte to NUL and reports that packing must stop.
bool cat_piece(unsigned char* out, size_t room, size_t& used, const void* src, size_t n) {
    // Strictly less: a piece that ends exactly at the room also takes the cutting path. With room
    // 4, the bytes "wxyz" are stored as "wxy" and a NUL, and the total is 4.
    if (used + n < room) {
        memcpy(out + used, src, n);
        used += n;
        return true;
    }
    // Both callers test used < room first, so at least one byte is left and room - 1 cannot wrap.
    memcpy(out + used, src, room - used);
    out[room - 1] = '\0';
    used = room;
    return false;
}

}  // namespace

int mem_cat_strs(void* dest, size_t room, ...) noexcept {
    auto* out = static_cast<unsigned char*>(dest);
    size_t used = 0;
    va_list ap;
    va_start(ap, room);
    for (const char* s = va_arg(ap, const char*); s != nullptr && used < room;
         s = va_arg(ap, const char*)) {
        if (!cat_piece(out, room, used, s, strlen(s) + 1))
            break;
    }
    va_end(ap);
    return static_cast<int>(used);
}

int mem_cat_bufs(void* dest, size_t room, const mem_buf* list, int count) noexcept {
    auto* out = static_cast<unsigned char*>(dest);
    size_t used = 0;
    for (int i = 0; i < count && used < room; i++) {
        // A negative length counts as an empty piece here, whereas mem_add_bufs refuses the whole
        // list.
        const size_t n = list[i].length > 0 ? static_cast<size_t>(list[i].length) : 0;
        if (!cat_piece(out, room, used, list[i].data, n))
            break;
    }
    return static_cast<int>(used);
}
