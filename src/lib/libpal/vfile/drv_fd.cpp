// The descriptor driver: the handle is the descriptor number itself. It has no open
// (vzfile_fdopen makes the stream) and no close: the descriptor stays the caller's.
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "libpal/vfile/vzfile.h"

namespace {

int fd_of(void* h) {
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

int64_t fd_seek(void* h, int64_t off, int whence) {
    return lseek(fd_of(h), off, whence);
}

int64_t fd_read(void* h, void* buf, uint32_t len) {
    ssize_t n;
    do {
        n = read(fd_of(h), buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

int64_t fd_write(void* h, const void* buf, uint32_t len) {
    ssize_t n;
    do {
        n = write(fd_of(h), buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

int fd_flush(void* h) {
    return fsync(fd_of(h)) == 0 ? 0 : -1;
}

}  // namespace

const vzfile_drv vzfile_drv_fd = {
    .mount = nullptr,
    .umount = nullptr,
    .open = nullptr,
    .close = nullptr,
    .seek = fd_seek,
    .read = fd_read,
    .write = fd_write,
    .flush = fd_flush,
    .ctx = nullptr,
};
