// The write cache: choosing and opening the cache file (or memory), loading and checking
// its head and block table, first-touch copies of source blocks, merged reads, and the
// default cache name.
#include "libvzi/fcache.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_env.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vars.h"
#include "libvzi/fcache_impl.h"

namespace {

int mem_order(const fcache_ctx* c) {
    return c->order == ORDER_BE ? MEM_ORDER_BE : MEM_ORDER_LE;
}

void set_os_err(fcache_ctx* c, const char* fmt_what) {
    const int eno = errno;
    ERRP_SET(c->err, os_verr_get(eno), "%s [%s] failed [%s]", fmt_what, c->path, os_errno_str(eno));
}

// A failed change of the cache file, with the system's own reason: the errno of the call
// that failed, taken before anything else can change it (0, a write that stored nothing
// without one, is a full disk). A file too large for its file system is full as well: no
// retry changes either.
void write_failed(fcache_ctx* c, int eno, const char* what, uint64_t off) {
    if (eno == 0)
        eno = ENOSPC;
    VZI_LOG(LOG2_ERR, "[%s] %s at %" PRIu64 " error: %s\n", c->path, what, off, os_errno_str(eno));
    ERRP_SET(c->err, eno == EFBIG ? VERR_DISK_FULL : os_verr_get(eno),
             "[%s] %s at %" PRIu64 " failed [%s]", c->path, what, off, os_errno_str(eno));
}

// Whole transfers on the cache file: a short write is continued, as a full disk answers
// with a short write first and with ENOSPC only at the next one.
bool file_write(fcache_ctx* c, const void* buf, size_t len, uint64_t off) {
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
        errno = 0;
        const ssize_t n =
            os_file_pwrit(c->file, p + done, len - done, static_cast<int64_t>(off + done));
        if (n <= 0) {
            write_failed(c, n < 0 ? errno : 0, "write", off + done);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void put_head(const fcache_ctx* c, uint8_t* h) {
    const int o = mem_order(c);
    memcpy(h, c->magic, 4);
    mem_put16(o, h, 4, c->major);
    mem_put16(o, h, 6, c->minor);
    mem_put32(o, h, 8, c->sector_size);
    mem_put32(o, h, 12, c->block_size);
    mem_put64(o, h, 16, c->file_size);
}

// Head and the whole table, written with the first write into a new cache.
bool store_head(fcache_ctx* c) {
    uint8_t h[VZI_HEAD_SIZE];
    put_head(c, h);
    if (!file_write(c, h, sizeof h, 0))
        return false;
    const size_t tlen = static_cast<size_t>(c->count) * 8;
    auto* t = static_cast<uint8_t*>(os_calloc(tlen ? tlen : 1, 1));
    if (t == nullptr) {
        ERRP_SET(c->err, VERR_DISK_FULL, "[%s] table buffer", c->path);
        return false;
    }
    for (uint64_t i = 0; i < c->count; ++i)
        mem_put64(mem_order(c), t, static_cast<size_t>(i) * 8, c->table[i]);
    const bool ok = file_write(c, t, tlen, VZI_HEAD_SIZE);
    os_free(t);
    return ok;
}

bool store_entry(fcache_ctx* c, uint64_t block) {
    uint8_t e[8];
    mem_put64(mem_order(c), e, 0, c->table[block]);
    return file_write(c, e, sizeof e, VZI_HEAD_SIZE + block * 8);
}

uint64_t block_src_len(const fcache_ctx* c, uint64_t block) {
    const uint64_t start = block * c->block_size;
    const uint64_t left = c->file_size - start;
    return left < c->block_size ? left : c->block_size;
}

// Source bytes, whole or failed: a short read takes the source's error.
bool raw_read(fcache_ctx* c, void* buf, size_t len, uint64_t off) {
    const ssize_t n = c->raw_ops->pread(c->raw, buf, len, off);
    if (n == static_cast<ssize_t>(len))
        return true;
    c->raw_ops->perror(c->raw, c->err);
    if (c->err != nullptr && c->err->code == 0)
        ERRP_SET(c->err, VERR_DEV_IO, "short read of the source at %" PRIu64, off);
    return false;
}

// The first touch of a block: a complete copy of the source block, its entry stored.
// Any failure leaves the block uncached (no entry in memory or in the file, and the file
// at its former size).
bool first_touch(fcache_ctx* c, uint64_t block) {
    const auto slen = static_cast<size_t>(block_src_len(c, block));
    if (c->memory) {
        auto* copy = static_cast<uint8_t*>(os_calloc(c->block_size, 1));
        if (copy == nullptr) {
            VZI_LOG(LOG2_ERR, "malloc %d failed\n", static_cast<int>(c->block_size));
            ERRP_SET(c->err, VERR_DISK_FULL, "[%s] no memory for a block", c->path);
            return false;
        }
        if (!raw_read(c, copy, slen, block * c->block_size)) {
            os_free(copy);
            return false;
        }
        c->table[block] = reinterpret_cast<uintptr_t>(copy);
        return true;
    }
    const int64_t end = os_file_size(c->file);
    errno = 0;
    if (end < 0 || os_file_ftruncate(c->file, end + c->block_size) != 1) {
        write_failed(c, errno, "extension", end < 0 ? 0 : static_cast<uint64_t>(end));
        return false;
    }
    memset(c->block + slen, 0, c->block_size - slen);
    bool ok = raw_read(c, c->block, slen, block * c->block_size) &&
              file_write(c, c->block, c->block_size, static_cast<uint64_t>(end));
    if (ok) {
        c->table[block] = static_cast<uint64_t>(end);
        ok = store_entry(c, block);
        if (!ok)
            c->table[block] = 0;
    }
    if (!ok)
        os_file_ftruncate(c->file, end);  // best effort: the block is not in the table
    return ok;
}

// Alignment and range of a transfer: 0, or -1 with -2 recorded. A source whose size is
// not a multiple of the sector size ends in a part sector, which a transfer may end with.
int check_range(fcache_ctx* c, size_t len, uint64_t off) {
    if (off % c->sector_size != 0 || off > c->file_size || len > c->file_size - off ||
        (len % c->sector_size != 0 && off + len != c->file_size)) {
        ERRP_SET(c->err, VERR_PARAM, nullptr);
        return -1;
    }
    return 0;
}

}  // namespace

int vzi_default_cache_name(const char* name, char* buf, size_t size) noexcept {
    const char* n = name ? name : "";
    const uint32_t crc = hash_crc32(n, strlen(n), 0);
    str_sprintf_s(buf, size, "%%%s%%/%x.cache", "VZ_CACHE", crc);
    return 0;
}

uint64_t libfcache_size(void* h) noexcept {
    return static_cast<fcache_ctx*>(h)->file_size;
}

int32_t libfcache_sector_size(void* h) noexcept {
    return static_cast<int32_t>(static_cast<fcache_ctx*>(h)->sector_size);
}

int libfcache_sync(void* h) noexcept {
    auto* c = static_cast<fcache_ctx*>(h);
    if (c->file == nullptr)
        return 0;  // nothing on disk to flush
    if (os_file_fsync(c->file) != 1) {
        set_os_err(c, "sync");
        return -1;
    }
    return 0;
}

int libfcache_close(void* h) noexcept {
    auto* c = static_cast<fcache_ctx*>(h);
    VZI_LOG(LOG2_DBG, "==>\n");
    if (c == nullptr)
        return 0;
    if (c->raw != nullptr)
        c->raw_ops->close(c->raw);
    if (c->file != nullptr)
        os_file_close(c->file);
    if (c->memory && c->table != nullptr)
        for (uint64_t i = 0; i < c->count; ++i)
            os_free(reinterpret_cast<void*>(static_cast<uintptr_t>(c->table[i])));
    os_free(c->table);
    os_free(c->block);
    os_free(c);
    return 0;
}

ssize_t libfcache_pwrite(void* h, const void* buf, size_t len, uint64_t off) noexcept {
    auto* c = static_cast<fcache_ctx*>(h);
    if (check_range(c, len, off) != 0)
        return -1;
    if (c->read_only) {
        ERRP_SET(c->err, VERR_WRITE_PROTECT, "[%s] opened without write access", c->path);
        return -1;
    }
    if (c->is_new && c->file != nullptr) {
        if (!store_head(c))
            return -1;
        c->is_new = 0;
    }
    const auto* src = static_cast<const uint8_t*>(buf);
    uint64_t pos = off;
    size_t left = len;
    while (left > 0) {
        const uint64_t block = pos / c->block_size;
        const auto in = static_cast<size_t>(pos % c->block_size);
        const size_t chunk = left < c->block_size - in ? left : c->block_size - in;
        if (c->table[block] == 0 && !first_touch(c, block))
            return -1;
        if (c->memory) {
            memcpy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c->table[block])) + in, src,
                   chunk);
        } else if (!file_write(c, src, chunk, c->table[block] + in)) {
            return -1;
        }
        src += chunk;
        pos += chunk;
        left -= chunk;
    }
    return static_cast<ssize_t>(len);
}

ssize_t libfcache_pread(void* h, void* buf, size_t len, uint64_t off) noexcept {
    auto* c = static_cast<fcache_ctx*>(h);
    if (check_range(c, len, off) != 0)
        return -1;
    auto* dst = static_cast<uint8_t*>(buf);
    uint64_t pos = off;
    size_t left = len;
    while (left > 0) {
        const uint64_t block = pos / c->block_size;
        const auto in = static_cast<size_t>(pos % c->block_size);
        const size_t chunk = left < c->block_size - in ? left : c->block_size - in;
        const uint64_t e = c->table[block];
        if (e == 0) {
            if (!raw_read(c, dst, chunk, pos))
                return -1;
            // Storing what was read needs a place to store it: a writable cache file or
            // memory. A read-only device, or one without a cache file, stores nothing.
            const bool can_store = !c->read_only && (c->memory || c->file != nullptr);
            if (c->wcache_read && can_store &&
                (c->read_limit == 0 || c->read_stored < c->read_limit) &&
                libfcache_pwrite(c, dst, chunk, pos) == static_cast<ssize_t>(chunk))
                c->read_stored += chunk;
        } else if (c->memory) {
            memcpy(dst, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(e)) + in, chunk);
        } else {
            const ssize_t n = os_file_pread(c->file, dst, chunk, static_cast<int64_t>(e + in));
            if (n != static_cast<ssize_t>(chunk)) {
                VZI_LOG(LOG2_ERR | LOG2_F_ERRNO,
                        "pread offset=%llilen=%d rlen=%d  error: ", static_cast<long long>(e + in),
                        static_cast<int>(chunk), static_cast<int>(n));
                ERRP_SET(c->err, VERR_DEV_NO_DEVICE, "[%s] short read at %" PRIu64, c->path,
                         e + in);
                return -1;
            }
        }
        dst += chunk;
        pos += chunk;
        left -= chunk;
    }
    return static_cast<ssize_t>(len);
}
