// Position arithmetic over a text for the string and command-output drivers.
#include "libpal/vfile/vzfile_text.h"

#include <cstring>

int64_t vzfile_text_seek(vzfile_text* t, int64_t off, int whence) noexcept {
    // Unsigned wraparound lets a negative offset step back: at pos 10, an offset of -3 becomes
    // 0xFFFFFFFD and the sum wraps to 7.
    const auto low = static_cast<uint32_t>(static_cast<uint64_t>(off));
    switch (whence) {
        case 0:
            t->pos = low;
            break;
        case 1:
            t->pos += low;
            break;
        case 2:
            t->pos = t->len + low;
            break;
        default:
            break;
    }
    return t->pos;
}

int64_t vzfile_text_read(vzfile_text* t, void* buf, uint32_t len) noexcept {
    // A seek may leave pos beyond len; without this test the unsigned subtraction below would wrap
    // to a huge count.
    if (t->pos >= t->len)
        return 0;
    const uint32_t left = t->len - t->pos;
    const uint32_t n = len < left ? len : left;
    memcpy(buf, t->text + t->pos, n);
    t->pos += n;
    return n;
}
