// Stream-like kinds: the operations they share (no position, no size, a fixed
// information record) and the standard input, output and error kinds, whose
// descriptors are never closed by their kind. The file ends in their tables.
#include <unistd.h>

#include <cerrno>

#include "libpal/comm/pal_log.h"
#include "libpal/os/os_file_local.h"

// ---- operations shared by the stream-like kinds ---------------------------------

int os_comm_file_sync(os_handle_t h) noexcept {
    // Nothing is buffered here, so a non-zero handle reports success (1) and no system call is
    // made.
    return PAL_CHECK(h != 0, "file") ? 1 : 0;
}

// The length is ignored and nothing is cut: a non-zero handle gives 1, handle 0 gives 0.
int os_comm_file_truncate(os_handle_t h, int64_t /*length*/) noexcept {
    return PAL_CHECK(h != 0, "file") ? 1 : 0;
}

// With no position to move, a seek to 100 from the start returns 0, not 100. Only handle 0 gives
// -1, so a caller cannot use the result to learn whether the stream moved.
int64_t os_comm_file_seek(os_handle_t h, int64_t /*off*/, int /*whence*/) noexcept {
    return PAL_CHECK(h != 0, "file") ? 0 : -1;
}

// Agrees with os_comm_file_seek and with the offset in the information record: 0 for a non-zero
// handle, -1 for handle 0.
int64_t os_comm_file_offset(os_handle_t h) noexcept {
    return PAL_CHECK(h != 0, "file") ? 0 : -1;
}

// A size of 0 does not mean that there is nothing to read; these kinds report it whatever data may
// follow.
int64_t os_comm_file_size(os_handle_t h) noexcept {
    return PAL_CHECK(h != 0, "file") ? 0 : -1;
}

// Returns 1 when the code was answered and 0 otherwise, so a failed check and an unknown code look
// the same to the caller.
int os_comm_file_ioctl(os_handle_t h, int code, void* buf, size_t /*len*/) noexcept {
    if (!PAL_CHECK(h != 0, "file"))
        return 0;
    // Only these two codes write through buf, so only they need it; another code with a null buf
    // goes on to the plain 0 at the end.
    if ((code == OS_FILE_GET_INFO || code == OS_FILE_GET_ERR_CLASS) &&
        !PAL_CHECK(buf != nullptr, "buf"))
        return 0;
    if (code == OS_FILE_GET_INFO) {
        // The code decides the type behind buf: a whole os_file_info here, an int32_t for the
        // error class below. The caller must provide room for that type.
        auto* info = static_cast<os_file_info*>(buf);
        info->type = OS_FILE_TYPE_STREAM;
        info->size = 0;
        info->offset = 0;
        info->sector_size = 512;
        return 1;
    }
    if (code == OS_FILE_GET_ERR_CLASS) {
        *static_cast<int32_t*>(buf) = 0;
        return 1;
    }
    return 0;
}

// ---- standard streams -------------------------------------------------------------

namespace {

// The standard streams are never closed by their kind.
int std_exit(os_handle_t h) {
    // Success leaves the descriptor open, so a later init of the same kind gives the same handle
    // and it still works.
    return PAL_CHECK(h != 0, "file") ? 1 : 0;
}

// The handle is only tested against 0; the descriptor used is fd, which each caller passes as its
// own constant.
ssize_t std_read(int fd, os_handle_t h, void* buf, size_t len) {
    if (!PAL_CHECK(h != 0, "file"))
        return -1;
    // One system call with no retry: the count may be less than len, 0 means end of input, and -1
    // leaves errno from read.
    return read(fd, buf, len);
}

ssize_t std_write(int fd, os_handle_t h, const void* buf, size_t len) {
    if (!PAL_CHECK(h != 0, "file"))
        return -1;
    // A short count is handed back as it is, so a caller that needs all of len written must go on
    // with the rest itself.
    return write(fd, buf, len);
}

int std_sync(int fd, os_handle_t h) {
    if (!PAL_CHECK(h != 0, "file"))
        return 0;
    // Turns the 0 or -1 of fsync into this table's 1 or 0. On a descriptor that cannot be synced,
    // such as a pipe, fsync fails with EINVAL and the result is 0.
    return fsync(fd) == 0 ? 1 : 0;
}

}  // namespace

// Path and flags play no part. Descriptor 0 becomes handle 1, which is why the non-zero checks
// accept standard input.
os_handle_t os_stdin_file_init(const char* /*path*/, os_file_flags /*flags*/) noexcept {
    return os_fd_to_handle(STDIN_FILENO);
}
os_handle_t os_stdout_file_init(const char* /*path*/, os_file_flags /*flags*/) noexcept {
    return os_fd_to_handle(STDOUT_FILENO);
}
os_handle_t os_stderr_file_init(const char* /*path*/, os_file_flags /*flags*/) noexcept {
    return os_fd_to_handle(STDERR_FILENO);
}
int os_stdin_file_exit(os_handle_t h) noexcept {
    return std_exit(h);
}
int os_stdout_file_exit(os_handle_t h) noexcept {
    return std_exit(h);
}
int os_stderr_file_exit(os_handle_t h) noexcept {
    return std_exit(h);
}
ssize_t os_stdin_file_read(os_handle_t h, void* buf, size_t len) noexcept {
    return std_read(STDIN_FILENO, h, buf, len);
}
// Standard input has no position: the offset is ignored.
ssize_t os_stdin_file_pread(os_handle_t h, void* buf, size_t len, int64_t /*off*/) noexcept {
    return std_read(STDIN_FILENO, h, buf, len);
}
ssize_t os_stdout_file_writ(os_handle_t h, const void* buf, size_t len) noexcept {
    return std_write(STDOUT_FILENO, h, buf, len);
}
// The offset is dropped, so the bytes go wherever the stream stands, just as with
// os_stdout_file_writ.
ssize_t os_stdout_file_pwrit(os_handle_t h, const void* buf, size_t len, int64_t /*off*/) noexcept {
    return std_write(STDOUT_FILENO, h, buf, len);
}
ssize_t os_stderr_file_writ(os_handle_t h, const void* buf, size_t len) noexcept {
    return std_write(STDERR_FILENO, h, buf, len);
}
ssize_t os_stderr_file_pwrit(os_handle_t h, const void* buf, size_t len, int64_t /*off*/) noexcept {
    return std_write(STDERR_FILENO, h, buf, len);
}
int os_stdout_file_sync(os_handle_t h) noexcept {
    return std_sync(STDOUT_FILENO, h);
}
int os_stderr_file_sync(os_handle_t h) noexcept {
    return std_sync(STDERR_FILENO, h);
}

// A null slot marks an operation this kind does not have, here both writes. Sync is the shared one
// that does nothing, since input has nothing to flush.
const os_file_ops os_stdin_file_ops = {
    .name = "stdin",
    .init = os_stdin_file_init,
    .open_ex = nullptr,
    .open_posix = nullptr,
    .open_zz = nullptr,
    .exit = os_stdin_file_exit,
    .read = os_stdin_file_read,
    .writ = nullptr,
    .pread = os_stdin_file_pread,
    .pwrit = nullptr,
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

// The mirror of the input table: the read slots are null, and sync reaches fsync through std_sync
// instead of the shared no-op.
const os_file_ops os_stdout_file_ops = {
    .name = "stdout",
    .init = os_stdout_file_init,
    .open_ex = nullptr,
    .open_posix = nullptr,
    .open_zz = nullptr,
    .exit = os_stdout_file_exit,
    .read = nullptr,
    .writ = os_stdout_file_writ,
    .pread = nullptr,
    .pwrit = os_stdout_file_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = os_stdout_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

const os_file_ops os_stderr_file_ops = {
    .name = "stderr",
    .init = os_stderr_file_init,
    .open_ex = nullptr,
    .open_posix = nullptr,
    .open_zz = nullptr,
    .exit = os_stderr_file_exit,
    .read = nullptr,
    .writ = os_stderr_file_writ,
    .pread = nullptr,
    .pwrit = os_stderr_file_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = os_stderr_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};
