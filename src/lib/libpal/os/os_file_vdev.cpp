// The null sink and the zero and random sources: kinds without a descriptor, which hold
// nothing. The file ends in their tables.
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/prng.h"
#include "libpal/os/os_file_local.h"

// ---- null, zero and random --------------------------------------------------------

// These kinds hold nothing: every open gives the same non-zero handle.
os_handle_t os_vdev_file_init(const char* /*path*/, os_file_flags /*flags*/) noexcept {
    // Any non-zero value would do, as it only has to pass the h != 0 checks of the operations.
    // With no state behind it, all opens can share it.
    return 1;
}

int os_vdev_file_exit(os_handle_t /*h*/) noexcept {
    // There is nothing to release, so the handle is not even checked and closing more than once
    // does no harm.
    return 1;
}

// Reads of the null device find the end at once, as /dev/null does.
ssize_t os_null_file_read(os_handle_t h, void* buf, size_t /*len*/) noexcept {
    // The buffer must be non-null even though no byte is stored, which keeps the precondition the
    // same as for the zero and random reads.
    if (!PAL_CHECK(h != 0 && buf != nullptr, "file && data"))
        return -1;
    return 0;
}

ssize_t os_null_file_pread(os_handle_t h, void* buf, size_t len, int64_t /*off*/) noexcept {
    return os_null_file_read(h, buf, len);
}

// The data is dropped, but the full len is reported as written, so a caller that loops until
// everything is taken finishes after one call.
ssize_t os_null_file_writ(os_handle_t h, const void* buf, size_t len) noexcept {
    if (!PAL_CHECK(h != 0 && buf != nullptr, "file && data"))
        return -1;
    return static_cast<ssize_t>(len);
}

ssize_t os_null_file_pwrit(os_handle_t h, const void* buf, size_t len, int64_t /*off*/) noexcept {
    return os_null_file_writ(h, buf, len);
}

// A read here is never short and never reaches an end: a request for 100 bytes fills 100 zero
// bytes and returns 100. A caller that reads until 0 would not stop.
ssize_t os_zero_file_read(os_handle_t h, void* buf, size_t len) noexcept {
    if (!PAL_CHECK(h != 0 && buf != nullptr, "file && data"))
        return -1;
    memset(buf, 0, len);
    return static_cast<ssize_t>(len);
}

// Each position holds the same zeros, so the offset can be dropped without changing the result.
ssize_t os_zero_file_pread(os_handle_t h, void* buf, size_t len, int64_t /*off*/) noexcept {
    return os_zero_file_read(h, buf, len);
}

// Unpredictable bytes from the kernel: whoever reads the random device expects them.
ssize_t os_random_file_read(os_handle_t h, void* buf, size_t len) noexcept {
    if (!PAL_CHECK(h != 0 && buf != nullptr, "file && buf"))
        return -1;
    // An empty request is answered before os_random_bytes is called, so it cannot fail for lack of
    // random data.
    if (len == 0)
        return 0;
    // All or nothing: a failure gives -1 and no partial count, so the buffer's content must not be
    // used then.
    if (os_random_bytes(buf, len) != 0)
        return -1;
    return static_cast<ssize_t>(len);
}

// The offset selects nothing: reading the same offset twice asks for new bytes each time.
ssize_t os_random_file_pread(os_handle_t h, void* buf, size_t len, int64_t /*off*/) noexcept {
    if (!PAL_CHECK(h != 0 && buf != nullptr, "file && data"))
        return -1;
    return os_random_file_read(h, buf, len);
}

// The only one of the three tables here with write slots. Sync and truncate are the shared no-ops,
// which report success because there is nothing to flush or cut.
const os_file_ops os_null_file_ops = {
    .name = "null",
    .init = os_vdev_file_init,
    .open_ex = nullptr,
    .open_posix = nullptr,
    .open_zz = nullptr,
    .exit = os_vdev_file_exit,
    .read = os_null_file_read,
    .writ = os_null_file_writ,
    .pread = os_null_file_pread,
    .pwrit = os_null_file_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = os_comm_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// A source only: the write, sync and truncate slots are null, so a caller must test a slot before
// calling through it. Seek, offset and size still answer 0.
const os_file_ops os_zero_file_ops = {
    .name = "zero",
    .init = os_vdev_file_init,
    .open_ex = nullptr,
    .open_posix = nullptr,
    .open_zz = nullptr,
    .exit = os_vdev_file_exit,
    .read = os_zero_file_read,
    .writ = nullptr,
    .pread = os_zero_file_pread,
    .pwrit = nullptr,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = nullptr,
    .truncate = nullptr,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// Has the same empty slots as the zero table; the two differ only in name and in their read
// functions.
const os_file_ops os_random_file_ops = {
    .name = "random",
    .init = os_vdev_file_init,
    .open_ex = nullptr,
    .open_posix = nullptr,
    .open_zz = nullptr,
    .exit = os_vdev_file_exit,
    .read = os_random_file_read,
    .writ = nullptr,
    .pread = os_random_file_pread,
    .pwrit = nullptr,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = nullptr,
    .truncate = nullptr,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};
