// The os_file driver, the default driver of the stream layer: every path the file
// object opens (files, devices, the standard streams, null, zero, random).
#include "libpal/os/os_file.h"
#include "libpal/vfile/vzfile.h"

namespace {

void* file_open(void*, const char* path, uint32_t flags) {
    return os_file_open(path, flags);
}

int file_close(void* h) {
    return os_file_close(static_cast<os_file*>(h)) != 0 ? 0 : -1;
}

int64_t file_seek(void* h, int64_t off, int whence) {
    return os_file_seek(static_cast<os_file*>(h), off, whence);
}

int64_t file_read(void* h, void* buf, uint32_t len) {
    return os_file_read(static_cast<os_file*>(h), buf, len);
}

int64_t file_write(void* h, const void* buf, uint32_t len) {
    return os_file_write(static_cast<os_file*>(h), buf, len);
}

int file_flush(void* h) {
    return os_file_fsync(static_cast<os_file*>(h)) != 0 ? 0 : -1;
}

}  // namespace

const vzfile_drv vzfile_drv_file = {
    .mount = nullptr,
    .umount = nullptr,
    .open = file_open,
    .close = file_close,
    .seek = file_seek,
    .read = file_read,
    .write = file_write,
    .flush = file_flush,
    .ctx = nullptr,
};
