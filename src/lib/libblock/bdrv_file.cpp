// The file driver (type 1, "file"): regular files, block and character device nodes and
// the OS layer's virtual streams through the portable file object. It is the default
// driver of plain paths and the last one probed for any other name; its probe takes
// every name.
//
// Transfers: a write moves the whole block or fails (short writes are continued, an
// interrupted call is repeated, so a signal never duplicates or drops bytes of a stream; a
// call that moves nothing is a full medium), and a
// final block that is not a whole number of sectors is written without O_DIRECT, as GNU
// dd does. Reads return what one read call gives (a short read is the caller's to see;
// bd_pread_full gathers).
//
// A FIFO, socket or character device that cannot seek, given by its path, is a stream:
// transfers go through read and write in order, a positioned transfer is accepted only at
// the stream's own position (the bytes moved so far), and moving the position anywhere else
// is refused instead of failing with "Illegal seek" at the first block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libblock/block_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_chain.h"

namespace {

struct file_handle {
    os_file* f;            // the open file
    os_file_info info;     // OS_FILE_GET_INFO at open
    file_chain_ops chain;  // callbacks of the batch executors
    uint32_t flags;        // open flags
    uint8_t stream;        // no position: FIFO, socket, unseekable character device
    int64_t pos;           // stream: bytes moved so far
    errp* err;             // the device's record: where a failed close says why
};

// True for an object that has no position to seek to.
bool is_stream(os_file* f) {
    const int fd = os_file_fd(f);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return true;
    return S_ISCHR(st.st_mode) && lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

// True when the kind the OS layer chose for the name can move data the way the open
// asks: writes for an open that writes (an output opened read-write is still written,
// never read), else reads. The virtual sources have no writes (zero, random) and the
// standard streams only their own direction; such a name opened the other way is the
// kernel's device node, as dd opens it: /dev/zero and /dev/random take writes and drop
// them, /dev/stdin written is whatever it names.
bool kind_serves(const os_file* f, uint32_t flags) {
    const os_file_ops* ops = f->ops;
    if ((flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0)
        return ops->writ != nullptr && ops->pwrit != nullptr;
    return ops->read != nullptr && ops->pread != nullptr;
}

// A positioned transfer on a stream: only at the stream's position. 0, or -1 recorded.
int stream_at(bd_dev* dev, const file_handle* h, int64_t off) {
    if (off == -1 || off == h->pos)
        return 0;
    ERRP_SET(&dev->err, VERR_PARAM,
             "offset=%lld: [%s] is a stream (pipe or FIFO) at byte %lld and cannot seek",
             static_cast<long long>(off), dev->path != nullptr ? dev->path : "",
             static_cast<long long>(h->pos));
    return -1;
}

int64_t chain_pread(void* h, void* buf, size_t len, int64_t off) {
    return os_file_pread(static_cast<os_file*>(h), buf, len, off);
}

int64_t chain_pwrite(void* h, const void* buf, size_t len, int64_t off) {
    return os_file_pwrit(static_cast<os_file*>(h), buf, len, off);
}

int chain_vperror(void* h, errp* e) {
    return os_file_last_vperror(static_cast<os_file*>(h), e);
}

// The operating-system error of a failed call, with the call and the offset.
int os_error(errp* e, const char* call, int64_t off) {
    const int eno = errno;
    ERRP_SET_APPEND(e, os_verr_get(eno), os_errno_str(eno), "%s offset=%lld:", call,
                    static_cast<long long>(off));
    errno = eno;
    return -1;
}

int os_error(bd_dev* dev, const char* call, int64_t off) {
    return os_error(&dev->err, call, off);
}

// A time-out option in milliseconds; the OS layer keeps it within 1 to 600 seconds, so
// a value past that range only needs to stay past it without overflowing.
int timeout_ms(const char* name, const char* key, int def) {
    const int64_t sec = url_get_query_int64(name, key, def);
    if (sec <= 0)
        return 0;
    return sec > INT_MAX / 1000 ? INT_MAX : static_cast<int>(sec * 1000);
}

int bdrv_file_probe(const char* /*path*/, uint32_t /*flags*/, void* /*user*/) {
    return 0;
}

void* bdrv_file_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    const auto flags = static_cast<uint32_t>(args->flags);
    errno = 0;
    os_file* f = os_file_open(path, flags);
    if (f != nullptr && !kind_serves(f, flags)) {
        os_file_close(f);
        errno = 0;
        f = os_file_open_node(path, flags);
    }
    if (f == nullptr) {
        const int eno = errno;
        char shown[URL_TEXT_SIZE];
        url_hide_cipher_fmt(path, shown);
        BLK_LOG(LOG2_DBG | LOG2_F_ERRNO, "os_file_open [%s] error: ", shown);
        ERRP_SET_APPEND(&dev->err, os_verr_get(eno), os_errno_str(eno), "open [%s]:", shown);
        return nullptr;
    }
    os_file_info info{};
    if (os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info) == 0) {
        const int eno = errno;
        BLK_LOG(LOG2_DBG | LOG2_F_ERRNO, "OS_FILE_GET_INFO error: ");
        ERRP_SET_APPEND(&dev->err, os_verr_get(eno), os_errno_str(eno), "OS_FILE_GET_INFO:");
        os_file_close(f);
        return nullptr;
    }
    // A character device node (/dev/full, /dev/zero opened for writing, a terminal) has no
    // length to keep or cut, like the OS layer's own streams: described as one, it is never
    // truncated, and dd's truncation applies to regular files only.
    if (struct stat st{}; info.type == OS_FILE_TYPE_FILE && os_file_fd(f) >= 0 &&
                          fstat(os_file_fd(f), &st) == 0 && S_ISCHR(st.st_mode))
        info.type = OS_FILE_TYPE_STREAM;
    os_file_set_read_timeout(f, timeout_ms(name, "read_timeout", 15));
    os_file_set_write_timeout(f, timeout_ms(name, "write_timeout", 8));
    auto* h = static_cast<file_handle*>(os_zalloc(sizeof(file_handle)));
    if (h == nullptr) {
        os_file_close(f);
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    h->f = f;
    h->info = info;
    h->chain = {chain_pread, chain_pwrite, chain_vperror};
    h->flags = flags;
    h->stream = is_stream(f) ? 1 : 0;
    h->err = &dev->err;
    if (dev->sector_size == 0)
        dev->sector_size = static_cast<int32_t>(info.sector_size);
    dev->size = static_cast<int64_t>(info.size);
    dev->pos_track = 1;
    return h;
}

int bdrv_file_close(void* handle) {
    auto* h = static_cast<file_handle*>(handle);
    errno = 0;
    const int r = os_file_close(h->f) != 0 ? 0 : -1;
    if (r < 0) {
        const int eno = errno;
        ERRP_SET_APPEND(h->err, os_verr_get(eno), os_errno_str(eno), "close:");
    }
    os_free(h);
    return r;
}

// ---- direct transfers at a file's tail ------------------------------------------------
//
// O_DIRECT transfers must be whole sectors of the device under the file, and that device
// may have 4096-byte sectors where the file reports 512. The tail of a file that is not
// whole sectors then meets EINVAL: GNU dd reads it whole (it asks for a whole block and
// gets the tail back short; the engine asks for the bytes left) and writes its final
// partial block without O_DIRECT. These helpers are reached only on EINVAL.

// Sets or clears O_DIRECT on the descriptor. The flags it had before, or -1.
int set_direct(int fd, bool on) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return -1;
    const int want = on ? (fl | O_DIRECT) : (fl & ~O_DIRECT);
    if (want != fl && fcntl(fd, F_SETFL, want) != 0)
        return -1;
    return fl;
}

// A direct read refused with EINVAL (errno) that reaches the end of the file is read
// again without O_DIRECT, which is set again for the reads after it. The count read, or
// -1 with errno: EINVAL as it came when the read was not such a tail (an unaligned
// offset or block is refused, as GNU dd refuses it).
ssize_t read_tail_undirect(file_handle* h, void* buf, uint32_t len, int64_t off) {
    const int fd = os_file_fd(h->f);
    const int64_t size = os_file_size(h->f);
    int64_t at = off;
    if (at == -1 && fd >= 0)
        at = lseek(fd, 0, SEEK_CUR);
    const int fl = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (fl < 0 || (fl & O_DIRECT) == 0 || size < 0 || at < 0 || at + int64_t{len} < size) {
        errno = EINVAL;
        return -1;
    }
    if (set_direct(fd, false) < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = off == -1 ? os_file_read(h->f, buf, len) : os_file_pread(h->f, buf, len, off);
    } while (n < 0 && errno == EINTR);
    const int eno = errno;
    set_direct(fd, true);
    errno = eno;
    return n;
}

// A direct write refused with EINVAL whose block is not whole 4096-byte sectors (the
// largest in use): it is the file's partial last block for the device under it, and
// O_DIRECT is dropped for it and what follows, as drop_direct_for does for a block that
// is not whole 512-byte sectors. True when the write is to be repeated; false with errno
// still EINVAL.
bool write_tail_undirect(file_handle* h, uint32_t len) {
    constexpr uint32_t kLargestSector = 4096;
    const int fd = os_file_fd(h->f);
    const int fl = fd >= 0 && len % kLargestSector != 0 ? fcntl(fd, F_GETFL) : -1;
    if (fl < 0 || (fl & O_DIRECT) == 0 || set_direct(fd, false) < 0) {
        errno = EINVAL;
        return false;
    }
    h->flags &= ~static_cast<uint32_t>(OS_FILE_DIRECT);
    return true;
}

int64_t bdrv_file_read(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len) {
    auto* h = static_cast<file_handle*>(handle);
    if (h->stream != 0) {
        if (stream_at(dev, h, off) < 0)
            return -1;
        off = -1;
    }
    ssize_t n;
    do {
        n = off == -1 ? os_file_read(h->f, buf, len) : os_file_pread(h->f, buf, len, off);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EINVAL)
        n = read_tail_undirect(h, buf, len, off);
    if (n < 0)
        return os_error(dev, off == -1 ? "read" : "pread", off);
    h->pos += n;
    return n;
}

// Positioned reads of a regular file or block device from several threads: pread leaves
// the shared position alone, and each failure goes to the caller's record.
int64_t bdrv_file_pread_mt(void* handle, int64_t off, void* buf, uint32_t len, errp* e) {
    auto* h = static_cast<file_handle*>(handle);
    struct stat st {};
    const int fd = os_file_fd(h->f);
    if (buf == nullptr && len == 0) {
        return h->stream == 0 && fd >= 0 && fstat(fd, &st) == 0 &&
                       (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
                   ? 0
                   : -1;
    }
    ssize_t n;
    do {
        n = os_file_pread(h->f, buf, len, off);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EINVAL)
        n = read_tail_undirect(h, buf, len, off);
    if (n < 0)
        return os_error(e, "pread", off);
    return n;
}

// A block that is not a whole number of sectors cannot go through O_DIRECT: the flag
// is dropped for it (and what follows), as GNU dd does for a final partial block.
void drop_direct_for(file_handle* h, uint32_t len) {
    if ((h->flags & OS_FILE_DIRECT) == 0)
        return;
    const uint32_t unit = h->info.sector_size > 512 ? h->info.sector_size : 512;
    if (len % unit == 0)
        return;
    const int fd = os_file_fd(h->f);
    if (fd < 0)
        return;
    if (const int fl = fcntl(fd, F_GETFL); fl >= 0 && (fl & O_DIRECT) != 0)
        fcntl(fd, F_SETFL, fl & ~O_DIRECT);
    h->flags &= ~static_cast<uint32_t>(OS_FILE_DIRECT);
}

int64_t bdrv_file_write(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len) {
    auto* h = static_cast<file_handle*>(handle);
    if (h->stream != 0) {
        if (stream_at(dev, h, off) < 0)
            return -1;
        off = -1;
    }
    drop_direct_for(h, len);
    const auto* p = static_cast<const unsigned char*>(buf);
    uint32_t done = 0;
    while (done < len) {
        const ssize_t n = off == -1 ? os_file_write(h->f, p + done, len - done)
                                    : os_file_pwrit(h->f, p + done, len - done, off + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EINVAL && done == 0 && write_tail_undirect(h, len))
            continue;
        if (n < 0)
            return os_error(dev, off == -1 ? "write" : "pwrite", off == -1 ? off : off + done);
        if (n == 0) {
            // No progress and no reason: taken for a full medium, as GNU dd does; the bytes
            // before it stay written.
            h->pos += done;
            errno = ENOSPC;
            return os_error(dev, off == -1 ? "write" : "pwrite", off == -1 ? off : off + done);
        }
        done += static_cast<uint32_t>(n);
    }
    h->pos += done;
    return done;
}

int64_t bdrv_file_size(bd_dev* dev, void* handle) {
    const int64_t n = os_file_size(static_cast<file_handle*>(handle)->f);
    if (n < 0)
        return os_error(dev, "size", 0);
    return n;
}

int file_raw_info(bd_dev* dev, file_handle* h, bd_raw_info* raw) {
    errno = 0;
    int64_t off = h->stream != 0 ? h->pos : os_file_offset(h->f);
    if (off < 0) {
        // A pipe or terminal has no position: it is always at its start.
        if (errno != ESPIPE)
            return os_error(dev, "offset", 0);
        off = 0;
    }
    const int64_t size = bdrv_file_size(dev, h);
    raw->offset = off;
    raw->size = size < 0 ? 0 : size;
    raw->kind = static_cast<int32_t>(h->info.type);
    raw->sector_size = dev->sector_size;
    str_safecopy_trunc(raw->text, h->info.model);
    return 0;
}

int bdrv_file_ioctl(bd_dev* dev, void* handle, int code, void* arg, uint32_t /*len*/) {
    auto* h = static_cast<file_handle*>(handle);
    switch (code) {
        case BLOCK_SYNC:
            if (h->stream != 0)
                return 0;  // nothing to flush: the bytes are in the pipe
            return os_file_fsync(h->f) != 0 ? 0 : os_error(dev, "fsync", 0);
        case BLOCK_SET_OFFSET: {
            const int64_t off = *static_cast<int64_t*>(arg);
            if (h->stream != 0)
                return stream_at(dev, h, off);
            return os_file_seek(h->f, off, SEEK_SET) >= 0 ? 0 : os_error(dev, "seek", off);
        }
        case BLOCK_SET_SIZE: {
            const int64_t size = *static_cast<int64_t*>(arg);
            if (h->stream != 0)
                return stream_at(dev, h, size);  // a stream ends where it was written
            return os_file_ftruncate(h->f, size) != 0 ? 0 : os_error(dev, "ftruncate", size);
        }
        case BLOCK_COMPLETE:
            return 0;
        case BLOCK_GET_PACK_TYPE:
            *static_cast<int32_t*>(arg) = 0;
            return 0;
        case BLOCK_CHAIN_READ: {
            const auto* r = static_cast<const bd_chain_req*>(arg);
            return file_chain_cpread_buf(h->f, &h->chain, r->req, r->req_len, r->rep, r->rep_size,
                                         &dev->err);
        }
        case BLOCK_CHAIN_WRITE: {
            const auto* r = static_cast<const bd_chain_req*>(arg);
            return file_chain_cpwrite_buf(h->f, &h->chain, r->req, r->req_len, r->rep, r->rep_size,
                                          &dev->err);
        }
        case BLOCK_GET_RAW_INFO:
            return file_raw_info(dev, h, static_cast<bd_raw_info*>(arg));
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported: file driver control code %d",
                     code);
            return -1;
    }
}

}  // namespace

const bd_drv bdrv_file = {
    .type = BD_DRV_FILE,            // files and device nodes
    .user = nullptr,                // no user data
    .name = "file",                 //
    .exts = nullptr,                // plug-ins only
    .support_open = 0,              // plug-ins only
    .bdrv_probe = bdrv_file_probe,  // takes every name
    .bdrv_open = bdrv_file_open,    //
    .bdrv_close = bdrv_file_close,  //
    .bdrv_read = bdrv_file_read,    //
    .bdrv_readz = nullptr,          // no compressed transport
    .bdrv_write = bdrv_file_write,  //
    .bdrv_writez = nullptr,         // no compressed transport
    .bdrv_size = bdrv_file_size,    //
    .bdrv_ioctl = bdrv_file_ioctl,  //
    .caps = BD_CAP_EXTEND,          // its size may be tested by growing it
    .bdrv_pread_mt = bdrv_file_pread_mt,
};
