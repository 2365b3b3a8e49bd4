// The ring of recent text lines.
#include "libpal/string/str_line_ring.h"

#include <cstring>

#include "libpal/comm/pal_log.h"

void str_line_ring_init(str_line_ring* ring, char* buf, size_t size) noexcept {
    PAL_CHECK_FATAL(ring != nullptr && buf != nullptr && size > 0, "ring&&buf&&size>0");
    ring->buf = buf;
    ring->size = size;
    ring->used = 0;
    buf[0] = '\0';
}

size_t str_line_ring_add(str_line_ring* ring, const char* text) noexcept {
    if (text == nullptr)
        return 0;
    const size_t n = strlen(text);
    char* buf = ring->buf;
    if (ring->used + 1 + n > ring->size) {
        // The cut ends just after a line feed and is at least n bytes long; as used < size,
        // the text then fits behind what is left.
        size_t cut = 0;
        do {
            const void* lf = memchr(buf + cut, '\n', ring->used - cut);
            if (lf == nullptr)
                return 0;
            cut = static_cast<size_t>(static_cast<const char*>(lf) - buf) + 1;
        } while (cut < n);
        ring->used -= cut;
        if (ring->used == 0)
            buf[0] = '\0';
        else
            memmove(buf, buf + cut, ring->used);
    }
    const size_t at = ring->used;
    memcpy(buf + at, text, n + 1);
    ring->used += n;
    return at;
}
