// The standard I/O driver: a new temporary FILE (removed by the system when closed);
// path and flags are ignored.
#include <cstdio>

#include "libpal/vfile/vzfile.h"

namespace {

// Maps the driver slots onto a C library FILE that serves as the handle from open to close,
// turning library results into the driver's counts, positions and -1. A null from tmpfile is
// passed on as the failed open.
void* stdio_open(void*, const char*, uint32_t) {
    return tmpfile();
}

int stdio_close(void* h) {
    return fclose(static_cast<FILE*>(h));
}

int64_t stdio_seek(void* h, int64_t off, int whence) {
    auto* fp = static_cast<FILE*>(h);
    if (fseeko(fp, off, whence) != 0)
        return -1;
    // fseeko reports only success, so the new position needs a second call.
    return ftello(fp);
}

int64_t stdio_read(void* h, void* buf, uint32_t len) {
    auto* fp = static_cast<FILE*>(h);
    const size_t n = fread(buf, 1, len, fp);
    // Bytes read before an error are still delivered; zero without an error means end of file.
    if (n == 0 && ferror(fp) != 0)
        return -1;
    return static_cast<int64_t>(n);
}

int64_t stdio_write(void* h, const void* buf, uint32_t len) {
    auto* fp = static_cast<FILE*>(h);
    const size_t n = fwrite(buf, 1, len, fp);
    // A zero-length write is no failure.
    if (n == 0 && len != 0)
        return -1;
    return static_cast<int64_t>(n);
}

int stdio_flush(void* h) {
    return fflush(static_cast<FILE*>(h)) == 0 ? 0 : -1;
}

}  // namespace

const vzfile_drv vzfile_drv_stdio = {
    .mount = nullptr,
    .umount = nullptr,
    .open = stdio_open,
    .close = stdio_close,
    .seek = stdio_seek,
    .read = stdio_read,
    .write = stdio_write,
    .flush = stdio_flush,
    .ctx = nullptr,
};
