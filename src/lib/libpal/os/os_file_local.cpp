// Local file kind ("file": regular files, block and character devices, FIFOs given by
// path), ending in its table.
//
// Local handles are descriptor + 1 (os_handle.h). The size and transfer-unit probes
// work with positioned reads on 4096-aligned buffers, so they neither move the position
// nor fail on a descriptor opened for direct transfers, and they are skipped on objects
// that cannot seek, whose data a probe would consume.
#include "libpal/os/os_file_local.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/os_path.h"

namespace {

constexpr size_t kProbeBlock = 4096;

inline int fd_of(os_handle_t h) {
    return os_handle_to_fd(h);
}

// True when the descriptor has a position (files and block devices; not pipes,
// sockets or terminals).
bool seekable(int fd) {
    return lseek(fd, 0, SEEK_CUR) >= 0;
}

// One positioned probe read of a whole block; true when it came back full.
bool probe_full(int fd, void* buf, size_t len, int64_t off) {
    ssize_t n;
    do {
        n = pread(fd, buf, len, off);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len);
}

}  // namespace

// ---- local kind -------------------------------------------------------------------

os_handle_t os_local_file_init(const char* path, os_file_flags flags) noexcept {
    if (!PAL_CHECK(path != nullptr, "path"))
        return 0;
    int sys = O_RDONLY;
    if ((flags & OS_FILE_RDONLY) != 0)
        sys = O_RDONLY;
    else if ((flags & OS_FILE_WRONLY) != 0)
        sys = O_WRONLY;
    else if ((flags & OS_FILE_RDWR) != 0)
        sys = O_RDWR;
    mode_t mode = 0;
    if ((flags & OS_FILE_CREAT) != 0) {
        sys |= O_CREAT;
        mode = 0644;
    }
    if ((flags & OS_FILE_APPEND) != 0)
        sys |= O_APPEND;
    if ((flags & OS_FILE_TRUNC) != 0)
        sys |= O_TRUNC;
    if ((flags & OS_FILE_DIRECT) != 0)
        sys |= O_DIRECT;
    // Non-blocking for the open only, so that a FIFO or a terminal given by path does
    // not hang the open; child processes do not inherit the descriptor.
    sys |= O_LARGEFILE | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, sys, mode);
    if (fd < 0 && (flags & OS_FILE_CREAT) != 0 && errno != EPERM && errno != EACCES) {
        os_mkdir_parent(path);
        fd = open(path, sys, mode);
    }
    if (fd < 0)
        return 0;
    // Transfers block as usual: a FIFO or tape given by path then waits for data instead
    // of failing with EAGAIN.
    if (const int fl = fcntl(fd, F_GETFL); fl >= 0 && (fl & O_NONBLOCK) != 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return os_fd_to_handle(fd);
}

os_handle_t os_local_file_open_ex(const char* path, uint32_t access, uint32_t /*share*/,
                                  uint32_t disposition, uint32_t /*attributes*/) noexcept {
    if (disposition == OS_CREATE_NEW && os_path_is_file(path) != -1) {
        errno = EEXIST;
        return 0;
    }
    return os_local_file_init(path, os_cflag2pf(access, disposition));
}

os_handle_t os_local_file_open_posix(const char* path, int sys_flags, uint32_t mode) noexcept {
    const int fd = open(path, sys_flags, static_cast<mode_t>(mode));
    return fd < 0 ? 0 : os_fd_to_handle(fd);
}

int os_local_file_exit(os_handle_t h) noexcept {
    if (!PAL_CHECK(h != 0, "file"))
        return 0;
    return close(fd_of(h)) == 0 ? 1 : 0;
}

ssize_t os_local_file_read(os_handle_t h, void* buf, size_t len) noexcept {
    if (!PAL_CHECK(h != 0 && buf != nullptr, "file && data"))
        return -1;
    const int fd = fd_of(h);
    ssize_t n = read(fd, buf, len);
    struct stat st {};
    if (n != 0 || len == 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return n;
    // A FIFO opened by path without waiting has no writer until one opens it, and a read
    // then returns 0 as at the end of the data. The end is a writer that came and went:
    // poll says so at once (POLLHUP), and waits while no writer has come yet.
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if ((p.revents & POLLIN) != 0)
        n = read(fd, buf, len);
    return n;
}

ssize_t os_local_file_writ(os_handle_t h, const void* buf, size_t len) noexcept {
    if (!PAL_CHECK(h != 0 && buf != nullptr, "file && data"))
        return -1;
    return write(fd_of(h), buf, len);
}

ssize_t os_local_file_pread(os_handle_t h, void* buf, size_t len, int64_t off) noexcept {
    if (!PAL_CHECK(h != 0, "file"))
        return -1;
    return pread(fd_of(h), buf, len, off);
}

ssize_t os_local_file_pwrit(os_handle_t h, const void* buf, size_t len, int64_t off) noexcept {
    if (!PAL_CHECK(h != 0, "file"))
        return -1;
    return pwrite(fd_of(h), buf, len, off);
}

ssize_t os_local_file_readv(os_handle_t h, const struct iovec* iov, int count) noexcept {
    if (!PAL_CHECK(h != 0 && iov != nullptr && count != 0, "file && list && size"))
        return -1;
    return readv(fd_of(h), iov, count);
}

ssize_t os_local_file_writv(os_handle_t h, const struct iovec* iov, int count) noexcept {
    if (!PAL_CHECK(h != 0 && iov != nullptr && count != 0, "file && list && size"))
        return -1;
    return writev(fd_of(h), iov, count);
}

// The positioned vector transfers are the system's own: they leave the shared
// position alone, so they may run beside other positioned transfers.
ssize_t os_local_file_preadv(os_handle_t h, const struct iovec* iov, int count,
                             int64_t off) noexcept {
    if (!PAL_CHECK(h != 0 && iov != nullptr && count != 0, "file && list && size"))
        return -1;
    return preadv(fd_of(h), iov, count, off);
}

ssize_t os_local_file_pwritv(os_handle_t h, const struct iovec* iov, int count,
                             int64_t off) noexcept {
    if (!PAL_CHECK(h != 0 && iov != nullptr && count != 0, "file && list && size"))
        return -1;
    return pwritev(fd_of(h), iov, count, off);
}

int os_local_file_sync(os_handle_t h) noexcept {
    if (!PAL_CHECK(h != 0, "file"))
        return 0;
    return fsync(fd_of(h)) == 0 ? 1 : 0;
}

int os_local_file_truncate(os_handle_t h, int64_t length) noexcept {
    if (!PAL_CHECK(h != 0, "file"))
        return 0;
    return ftruncate(fd_of(h), length) == 0 ? 1 : 0;
}

int64_t os_local_file_seek(os_handle_t h, int64_t off, int whence) noexcept {
    if (!PAL_CHECK(h != 0, "file"))
        return -1;
    return lseek(fd_of(h), off, whence);
}

int64_t os_local_file_offset(os_handle_t h) noexcept {
    if (!PAL_CHECK(h != 0, "file"))
        return -1;
    return lseek(fd_of(h), 0, SEEK_CUR);
}

// Size of an object the system records no size for, by reads of whole 4096-byte
// blocks: doubling until a read is short, then bisection. A partial last block is not
// counted. An object that never ends (or one beyond the 64-bit range) gives 0.
int64_t os_local_file_size_probe(int fd) noexcept {
    alignas(kProbeBlock) static thread_local unsigned char buf[kProbeBlock];
    constexpr int64_t blk = kProbeBlock;
    int64_t low = 0;
    int64_t high = blk;
    int budget = 102401;
    while (probe_full(fd, buf, sizeof buf, high)) {
        low = high;
        if (--budget == 0 || high > INT64_MAX / 2 - blk)
            return 0;
        high *= 2;
    }
    while (high >= low) {
        const int64_t mid = (low + high) / (2 * blk) * blk;
        if (probe_full(fd, buf, sizeof buf, mid)) {
            low = mid + blk;
        } else {
            if (mid == 0)
                break;
            high = mid - blk;
        }
    }
    if (probe_full(fd, buf, sizeof buf, low))
        low += blk;
    return low;
}

// Smallest of 512, 1024, 2048 and 4096 bytes that a read at the start returns in full;
// 0 when none does (or the object cannot seek).
uint32_t os_local_file_probe_sector(int fd) noexcept {
    alignas(kProbeBlock) static thread_local unsigned char buf[kProbeBlock];
    if (!seekable(fd))
        return 0;
    for (uint32_t unit = 512; unit <= kProbeBlock; unit *= 2)
        if (probe_full(fd, buf, unit, 0))
            return unit;
    return 0;
}

int64_t os_local_file_size(os_handle_t h) noexcept {
    const int fd = fd_of(h);
    const off_t cur = lseek(fd, 0, SEEK_CUR);
    if (cur >= 0) {
        const off_t end = lseek(fd, 0, SEEK_END);
        lseek(fd, cur, SEEK_SET);
        if (end != 0 && end != -1)
            return end;
    }
    struct stat s {};
    if (fstat(fd, &s) != 0) {
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "fstat error: ");
        return -1;
    }
    if (S_ISBLK(s.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            return static_cast<int64_t>(bytes);
        unsigned long sectors = 0;
        if (ioctl(fd, BLKGETSIZE, &sectors) == 0)
            return static_cast<int64_t>(sectors) * 512;
        return 0;
    }
    if (s.st_size != 0)
        return s.st_size;
    if (cur < 0)
        return 0;  // a pipe, socket or terminal: the size is not known, and reading would lose data
    return os_local_file_size_probe(fd);
}

namespace {

int local_get_info(int fd, os_file_info* info) {
    struct stat s {};
    if (fstat(fd, &s) != 0)
        return 0;
    uint32_t sector = 0;
    if (S_ISDIR(s.st_mode)) {
        info->type = OS_FILE_TYPE_DIR;
        sector = 512;
    } else if (S_ISBLK(s.st_mode)) {
        info->type = OS_FILE_TYPE_BLOCK;
        int ssz = 0;
        if (ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0)
            sector = static_cast<uint32_t>(ssz);
    } else {
        info->type = OS_FILE_TYPE_FILE;
    }
    if (sector == 0)
        sector = os_local_file_probe_sector(fd);
    info->sector_size = sector != 0 ? sector : 512;
    int64_t size = s.st_size;
    if (size == 0)
        size = os_local_file_size(os_fd_to_handle(fd));
    info->size = size < 0 ? 0 : static_cast<uint64_t>(size);
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    info->offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
    return 1;
}

int local_stat(int fd, os_file_stat_rec* st) {
    struct stat s {};
    if (fstat(fd, &s) != 0) {
        log2_printf(nullptr, LOG2_DBG | LOG2_F_ERRNO, PAL_TAG, __FILE__, __LINE__,
                    "os_local_file_stat", "fstat error: ");
        return 0;
    }
    os_stat_to_info(&s, st);
    return 1;
}

// A time whose seconds are 0 is left as it is.
int local_set_times(int fd, const os_file_times* t) {
    const auto conv = [](const os_file_time& ft) {
        struct timespec ts {};
        ts.tv_sec = ft.sec;
        ts.tv_nsec = ft.sec == 0 ? UTIME_OMIT : static_cast<long>(ft.nsec);
        return ts;
    };
    const struct timespec ts[2] = {conv(t->atime), conv(t->mtime)};
    if (futimens(fd, ts) == 0)
        return 1;
    if (errno != ENOSYS)
        return 0;
    // futimes cannot leave a time alone: a kept time is passed as it is now.
    struct stat s {};
    if (fstat(fd, &s) != 0)
        return 0;
    struct timeval tv[2]{};
    tv[0].tv_sec = t->atime.sec != 0 ? t->atime.sec : s.st_atim.tv_sec;
    tv[0].tv_usec = t->atime.sec != 0 ? t->atime.nsec / 1000 : s.st_atim.tv_nsec / 1000;
    tv[1].tv_sec = t->mtime.sec != 0 ? t->mtime.sec : s.st_mtim.tv_sec;
    tv[1].tv_usec = t->mtime.sec != 0 ? t->mtime.nsec / 1000 : s.st_mtim.tv_nsec / 1000;
    return futimes(fd, tv) == 0 ? 1 : 0;
}

}  // namespace

int os_local_file_ioctl(os_handle_t h, int code, void* buf, size_t /*len*/) noexcept {
    if (!PAL_CHECK(h != 0, "file"))
        return 0;
    const int fd = fd_of(h);
    // These codes read or fill a record.
    const bool needs_record =
        (code >= OS_FILE_GET_INFO && code <= OS_FILE_RANGE_LOCK) || code == OS_FILE_CHOWN;
    if (needs_record && !PAL_CHECK(buf != nullptr, "buf")) {
        errno = EINVAL;
        return code == OS_FILE_RANGE_LOCK ? -1 : 0;
    }
    switch (code) {
        case OS_FILE_GET_INFO:
            return local_get_info(fd, static_cast<os_file_info*>(buf));
        case OS_FILE_GET_ERR_CLASS:
            *static_cast<int32_t*>(buf) = os_type_pair_map(2, errno);
            return 1;
        case OS_FILE_GET_STAT:
            return local_stat(fd, static_cast<os_file_stat_rec*>(buf));
        case OS_FILE_SET_TIMES:
            return local_set_times(fd, static_cast<const os_file_times*>(buf));
        case OS_FILE_RANGE_LOCK: {
            const auto* r = static_cast<const os_file_lock_rec*>(buf);
            if (r->type == OS_FILE_UNLOCK)
                return os_file_unlock(fd, r->type, r->start, r->length);
            return os_file_lock(fd, r->type, r->start, r->length);
        }
        case OS_FILE_READ_TIMEOUT:
        case OS_FILE_WRITE_TIMEOUT:
            return 1;  // transfers on local objects have no time-out of their own
        case OS_FILE_CHMOD:
            return fchmod(fd, static_cast<mode_t>(reinterpret_cast<uintptr_t>(buf))) == 0 ? 1 : 0;
        case OS_FILE_CHOWN: {
            const auto* o = static_cast<const os_file_owner*>(buf);
            return fchown(fd, o->uid, o->gid) == 0 ? 1 : 0;
        }
        default:
            errno = EPERM;
            return 0;
    }
}

const os_file_ops os_local_file_ops = {
    .name = "file",
    .init = os_local_file_init,
    .open_ex = os_local_file_open_ex,
    .open_posix = os_local_file_open_posix,
    .open_zz = nullptr,
    .exit = os_local_file_exit,
    .read = os_local_file_read,
    .writ = os_local_file_writ,
    .pread = os_local_file_pread,
    .pwrit = os_local_file_pwrit,
    .readv = os_local_file_readv,
    .writv = os_local_file_writv,
    .preadv = os_local_file_preadv,
    .pwritv = os_local_file_pwritv,
    .sync = os_local_file_sync,
    .truncate = os_local_file_truncate,
    .seek = os_local_file_seek,
    .offset = os_local_file_offset,
    .size = os_local_file_size,
    .ioctl = os_local_file_ioctl,
};
