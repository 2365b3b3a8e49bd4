// The string driver: a read-only stream over the caller's text (not copied; it must
// outlive the stream). Positions are 32-bit.
#include <cstring>

#include "libpal/memory/os_malloc.h"
#include "libpal/vfile/vzfile.h"
#include "libpal/vfile/vzfile_text.h"

namespace {

void* str_open(void*, const char* text, uint32_t) {
    auto* r = static_cast<vzfile_text*>(os_calloc(1, sizeof(vzfile_text)));
    if (r == nullptr)
        return nullptr;
    r->text = text;
    r->pos = 0;
    r->len = static_cast<uint32_t>(strlen(text));
    return r;
}

int str_close(void* h) {
    os_free(h);
    return 0;
}

int64_t str_seek(void* h, int64_t off, int whence) {
    return vzfile_text_seek(static_cast<vzfile_text*>(h), off, whence);
}

int64_t str_read(void* h, void* buf, uint32_t len) {
    return vzfile_text_read(static_cast<vzfile_text*>(h), buf, len);
}

}  // namespace

const vzfile_drv vzfile_drv_str = {
    .mount = nullptr,
    .umount = nullptr,
    .open = str_open,
    .close = str_close,
    .seek = str_seek,
    .read = str_read,
    .write = nullptr,
    .flush = nullptr,
    .ctx = nullptr,
};
