// The block device core: offsets and the volume window, transfers (plain, compressed and
// sequential) with the sector cipher, position and size, the control-code dispatch of
// bd_ioctl, the hash, byte-count and fill routines over a device, compressed-transport
// negotiation, the extension test, unaligned reads and closing. Each transfer slot of a
// driver is called in one place, where its result is checked against the slot's written
// contract (block.h). The hooks that higher layers fill live here as well.
#include "libblock/block.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "libblock/block_int.h"
#include "libblock/block_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

std::atomic<const bd_cipher_ops*> g_cipher_ops{nullptr};
std::atomic<bd_volume_fn> g_volume_fn{nullptr};
std::atomic<bd_cache_name_fn> g_cache_name_fn{nullptr};
std::atomic<bd_image_name_fn> g_image_name_fn{nullptr};

const char* drv_name(const bd_dev* dev) {
    return dev->drv != nullptr && dev->drv->name != nullptr ? dev->drv->name : "none";
}

bool is_remote(const bd_dev* dev) {
    return dev->drv != nullptr && dev->drv->type == BD_DRV_VZSD;
}

// The driver lacks a slot: -37 naming the driver and the operation.
int missing_slot(bd_dev* dev, const char* op) {
    ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported: driver [%s] has no %s", drv_name(dev),
             op);
    return -1;
}

// A driver that broke its slot's written contract (block.h): a result longer than the
// request, or a write that moved part of its length without failing. Format class: the
// same driver breaks it again, so neither a retry nor a fill would help.
// The record is the device's, or the caller's for the reads of several threads.
int contract_error(bd_dev* dev, const char* slot, int64_t got, uint32_t asked, int64_t off,
                   errp* e = nullptr) {
    ERRP_SET(e != nullptr ? e : &dev->err, VERR_DEV_BAD_LENGTH,
             "driver [%s] broke the %s contract: %lld bytes for a request of %u at offset=%lld",
             drv_name(dev), slot, static_cast<long long>(got), asked, static_cast<long long>(off));
    return -1;
}

int invalid_offset(bd_dev* dev, int64_t off) {
    ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter: offset=%lld", static_cast<long long>(off));
    return -1;
}

// The helpers of a transfer marked hot run on every block of a copy (a small block costs
// as much in calls as in work): they are inlined into the transfer, and only their failure
// paths are calls.

// bd_abs_offset.
[[gnu::always_inline]] inline int64_t abs_offset(const bd_dev* dev, int64_t off) {
    if (off == -1)
        return dev->pos_track != 0 ? -1 : dev->vol_start + dev->offset;
    return dev->vol_start + off;
}

// Device offset to driver offset with the checks that bd_abs_offset cannot report:
// only -1 may be negative, and the sum must not overflow. -1 with the record filled,
// else 0 and *drv_off. Hot.
[[gnu::always_inline]] inline int to_driver_offset(bd_dev* dev, int64_t off, int64_t* drv_off) {
    if (off < -1 || (off >= 0 && off > INT64_MAX - dev->vol_start)) [[unlikely]]
        return invalid_offset(dev, off);
    *drv_off = abs_offset(dev, off);
    return 0;
}

// The driver position of a position-tracking driver (for the cipher's data-unit number
// of a sequential transfer): the raw information's offset, or -1.
int64_t driver_position(bd_dev* dev) {
    if (dev->drv->bdrv_ioctl == nullptr)
        return -1;
    bd_raw_info raw{};
    if (dev->drv->bdrv_ioctl(dev, dev->handle, BLOCK_GET_RAW_INFO, &raw, sizeof raw) < 0)
        return -1;
    return raw.offset;
}

// The fill writer writes through the device at device offsets.
int64_t pwx_write(void* handle, const void* buf, size_t len, int64_t off) {
    if (len > UINT32_MAX)
        len = UINT32_MAX;
    return bd_pwrite(static_cast<bd_dev*>(handle), buf, static_cast<uint32_t>(len), off);
}

// The hash and count contexts read through the device at device offsets.
int64_t tframe_read(void* handle, void* buf, size_t len, int64_t off) {
    if (len > UINT32_MAX)
        len = UINT32_MAX;
    return bd_pread(static_cast<bd_dev*>(handle), buf, static_cast<uint32_t>(len), off);
}

// The same from several threads at once (hashing and counting read ahead on threads).
int64_t tframe_pread_mt(void* handle, void* buf, size_t len, int64_t off, errp* e) {
    auto* dev = static_cast<bd_dev*>(handle);
    if (len > UINT32_MAX)
        len = UINT32_MAX;
    if (off < 0 || off > INT64_MAX - dev->vol_start) {
        ERRP_SET(e, VERR_PARAM, "Invalid parameter: offset=%lld", static_cast<long long>(off));
        return -1;
    }
    const int64_t doff = bd_abs_offset(dev, off);
    const int64_t n =
        dev->drv->bdrv_pread_mt(dev->handle, doff, buf, static_cast<uint32_t>(len), e);
    if (n > static_cast<int64_t>(len))
        return contract_error(dev, "read", n, static_cast<uint32_t>(len), doff, e);
    return n;
}

// The read for several threads when the device allows it: a local driver's positioned
// reads of a plain file or device, with no cipher on the way.
tframe_pread_mt_fn concurrent_read(bd_dev* dev) {
    errp e{};
    if (dev->cipher != nullptr || dev->drv->bdrv_pread_mt == nullptr ||
        dev->drv->bdrv_pread_mt(dev->handle, 0, nullptr, 0, &e) != 0)
        return nullptr;
    return tframe_pread_mt;
}

// The scratch buffer of encrypted writes, grown to len.
unsigned char* crypt_scratch(bd_dev* dev, uint32_t len) {
    if (dev->crypt_buf_size < len) {
        void* p = os_realloc(dev->crypt_buf, len);
        if (p == nullptr)
            return nullptr;
        dev->crypt_buf = static_cast<unsigned char*>(p);
        dev->crypt_buf_size = len;
    }
    return dev->crypt_buf;
}

// ---- the slots ------------------------------------------------------------------------
// The only calls of the transfer slots: each checks the slot is there and the result
// against the slot's contract, so that no caller has to trust a driver.

[[gnu::always_inline]] inline int64_t slot_read(bd_dev* dev, int64_t doff, void* buf,
                                                uint32_t len) {
    if (dev->drv->bdrv_read == nullptr) [[unlikely]]
        return missing_slot(dev, "read");
    const int64_t n = dev->drv->bdrv_read(dev, dev->handle, doff, buf, len);
    if (n > static_cast<int64_t>(len)) [[unlikely]]
        return contract_error(dev, "read", n, len, doff);
    return n;
}

int64_t slot_readz(bd_dev* dev, int64_t doff, void* buf, uint32_t len, uint32_t cap,
                   uint32_t* zlen) {
    if (dev->drv->bdrv_readz == nullptr)
        return missing_slot(dev, "compressed read");
    uint32_t z = 0;
    const int64_t n = dev->drv->bdrv_readz(dev, dev->handle, doff, buf, len, cap, &z);
    if (n > static_cast<int64_t>(len))
        return contract_error(dev, "compressed read", n, len, doff);
    if (n > 0 && z > cap)
        return contract_error(dev, "compressed read", z, cap, doff);
    if (n >= 0 && zlen != nullptr)
        *zlen = z;
    return n;
}

int64_t write_missing(bd_dev* dev) {
    ERRP_SET(&dev->err, VERR_NOT_IMPLEMENTED,
             "The request function is not implemented. (driver [%s] has no write)", drv_name(dev));
    return -1;
}

[[gnu::always_inline]] inline int64_t slot_write(bd_dev* dev, int64_t doff, const void* buf,
                                                 uint32_t len) {
    if (dev->drv->bdrv_write == nullptr) [[unlikely]]
        return write_missing(dev);
    const int64_t n = dev->drv->bdrv_write(dev, dev->handle, doff, buf, len);
    if (n >= 0 && n != static_cast<int64_t>(len)) [[unlikely]]
        return contract_error(dev, "write", n, len, doff);
    return n;
}

int64_t slot_writez(bd_dev* dev, int64_t doff, const void* buf, uint32_t len, uint32_t zlen) {
    if (dev->drv->bdrv_writez == nullptr)
        return missing_slot(dev, "compressed write");
    const int64_t n = dev->drv->bdrv_writez(dev, dev->handle, doff, buf, len, zlen);
    if (n >= 0 && n != static_cast<int64_t>(len))
        return contract_error(dev, "compressed write", n, len, doff);
    return n;
}

}  // namespace

// ---- hooks ------------------------------------------------------------------------------

void bd_set_cipher_ops(const bd_cipher_ops* ops) noexcept {
    g_cipher_ops.store(ops);
}
void bd_set_volume_fn(bd_volume_fn fn) noexcept {
    g_volume_fn.store(fn);
}
void bd_set_cache_name_fn(bd_cache_name_fn fn) noexcept {
    g_cache_name_fn.store(fn);
}
const bd_cipher_ops* bd_cipher_hook() noexcept {
    return g_cipher_ops.load();
}
bd_volume_fn bd_volume_hook() noexcept {
    return g_volume_fn.load();
}
bd_cache_name_fn bd_cache_name_hook() noexcept {
    return g_cache_name_fn.load();
}
void bd_set_image_name_fn(bd_image_name_fn fn) noexcept {
    g_image_name_fn.store(fn);
}
bd_image_name_fn bd_image_name_hook() noexcept {
    return g_image_name_fn.load();
}

// ---- record -----------------------------------------------------------------------------

bd_dev* bd_dev_alloc() noexcept {
    auto* dev = static_cast<bd_dev*>(os_zalloc(sizeof(bd_dev)));
    if (dev != nullptr)
        dev->sector_size = 512;
    return dev;
}

void bd_dev_free(bd_dev* dev) noexcept {
    if (dev == nullptr)
        return;
    if (dev->hash != nullptr)
        file_hash_free(dev->hash);
    if (dev->bcount != nullptr)
        file_bcount_free(dev->bcount);
    if (dev->cipher != nullptr) {
        if (const bd_cipher_ops* ops = bd_cipher_hook(); ops != nullptr && ops->close != nullptr)
            ops->close(dev->cipher);
    }
    pwritex_destroy(&dev->pwx);
    if (dev->crypt_buf != nullptr) {
        // The scratch copy held plaintext of the caller.
        std::memset(dev->crypt_buf, 0, dev->crypt_buf_size);
        os_free(dev->crypt_buf);
    }
    os_free(dev->path);
    os_free(dev);
}

// ---- offsets ----------------------------------------------------------------------------

int64_t bd_abs_offset(bd_dev* dev, int64_t off) noexcept {
    return abs_offset(dev, off);
}

int64_t bd_offset_2_rel(bd_dev* dev, int64_t off) noexcept {
    if (off == -1)
        off = 0;
    // A driver or peer reporting a position before the window is refused, not fatal.
    if (off < dev->vol_start) {
        ERRP_SET(&dev->err, VERR_PARAM, "offset=%lld before the window start %lld",
                 static_cast<long long>(off), static_cast<long long>(dev->vol_start));
        return -1;
    }
    return off - dev->vol_start;
}

// ---- transfers --------------------------------------------------------------------------

int bd_crypt_check(bd_dev* dev, uint32_t len, int64_t drv_off) noexcept {
    if (dev->cipher == nullptr)
        return 0;
    if (len % 512 != 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "len=%u crypt must 512 alignment", len);
        return -1;
    }
    if (drv_off % 512 != 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "offset=%lld crypt must 512 alignment",
                 static_cast<long long>(drv_off));
        return -1;
    }
    return 0;
}

namespace {

// The driver offset of a read and the cipher's data-unit position (for a sequential read,
// the position before it). 0, or -1 with the record filled. Hot.
[[gnu::always_inline]] inline int read_prepare(bd_dev* dev, int64_t off, int64_t* doff,
                                               int64_t* cpos) {
    if (to_driver_offset(dev, off, doff) < 0)
        return -1;
    *cpos = *doff;
    if (dev->cipher != nullptr && *doff == -1 && (*cpos = driver_position(dev)) < 0)
        return invalid_offset(dev, *cpos);
    return 0;
}

// Deciphers the n bytes a read of len delivered (read_decrypt, with a cipher and bytes).
int decrypt_read(bd_dev* dev, uint32_t len, int64_t cpos, void* buf, uint32_t n) {
    if (bd_crypt_check(dev, len, cpos) < 0)
        return -1;
    if (bd_cipher_hook()->decrypt(dev->cipher, cpos, buf, n) < 0) {
        ERRP_SET(&dev->err, VERR_INTERNAL_ERROR, "decrypt at offset=%lld failed",
                 static_cast<long long>(cpos));
        return -1;
    }
    return 0;
}

// Deciphers the n bytes a read of len delivered. 0, or -1 with the record filled. A
// cipher that refuses (no key, an offset it cannot take) refuses again: a refused-class
// code, never retried. Hot.
[[gnu::always_inline]] inline int read_decrypt(bd_dev* dev, uint32_t len, int64_t cpos, void* buf,
                                               uint32_t n) {
    if (n == 0 || dev->cipher == nullptr)
        return 0;
    return decrypt_read(dev, len, cpos, buf, n);
}

}  // namespace

int64_t bd_pread(bd_dev* dev, void* buf, uint32_t len, int64_t off) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    int64_t doff = 0;
    int64_t cpos = 0;
    if (read_prepare(dev, off, &doff, &cpos) < 0)
        return -1;
    const int64_t n = slot_read(dev, doff, buf, len);
    if (n > 0 && read_decrypt(dev, len, cpos, buf, static_cast<uint32_t>(n)) < 0)
        return -1;
    return n;
}

namespace {

// Hot: inlined into both entries, a call less on every block read.
[[gnu::always_inline]] inline int64_t pread_full(bd_dev* dev, void* buf, uint32_t len, int64_t off,
                                                 bool decipher, int32_t* fail) {
    int32_t unused = 0;
    int32_t& why = fail != nullptr ? *fail : unused;
    why = 0;
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    int64_t doff = 0;
    int64_t cpos = 0;
    if (read_prepare(dev, off, &doff, &cpos) < 0) {
        why = bd_last_errcode(dev);
        return -1;
    }
    auto* p = static_cast<unsigned char*>(buf);
    uint32_t got = 0;
    while (got < len) {
        const int64_t at = doff == -1 ? -1 : doff + got;
        const int64_t n = slot_read(dev, at, p + got, len - got);
        if (n < 0) {
            why = bd_last_errcode(dev);
            if (why == 0)
                why = VERR_GENERAL;  // a failure is never taken for the end of the data
            if (got == 0)
                return -1;  // the record names the failure
            break;          // what came before it is delivered; the next read meets the failure
        }
        if (n == 0)
            break;  // the data ended
        got += static_cast<uint32_t>(n);
    }
    if (decipher && read_decrypt(dev, len, cpos, p, got) < 0) {
        why = bd_last_errcode(dev);
        return -1;
    }
    return got;
}

}  // namespace

int64_t bd_pread_full(bd_dev* dev, void* buf, uint32_t len, int64_t off, int32_t* fail) noexcept {
    return pread_full(dev, buf, len, off, true, fail);
}

int64_t bd_pread_full_nocipher(bd_dev* dev, void* buf, uint32_t len, int64_t off,
                               int32_t* fail) noexcept {
    if (fail != nullptr)
        *fail = 0;
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (off < 0) {
        const int64_t r = invalid_offset(dev, off);
        if (fail != nullptr)
            *fail = bd_last_errcode(dev);
        return r;
    }
    return pread_full(dev, buf, len, off, false, fail);
}

int bd_cipher_at(bd_dev* dev, int encrypt, int64_t off, void* buf, uint32_t n,
                 uint32_t len) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (dev->cipher == nullptr || n == 0)
        return 0;
    int64_t doff = 0;
    if (off < 0)
        return invalid_offset(dev, off);
    if (to_driver_offset(dev, off, &doff) < 0 || bd_crypt_check(dev, len, doff) < 0)
        return -1;
    const bd_cipher_ops* ops = bd_cipher_hook();
    if ((encrypt != 0 ? ops->encrypt(dev->cipher, doff, buf, n)
                      : ops->decrypt(dev->cipher, doff, buf, n)) < 0) {
        ERRP_SET(&dev->err, VERR_INTERNAL_ERROR, "%s at offset=%lld failed",
                 encrypt != 0 ? "encrypt" : "decrypt", static_cast<long long>(doff));
        return -1;
    }
    return 0;
}

int bd_cipher_start(bd_dev* dev, uint32_t job, int encrypt, int64_t off, void* buf, uint32_t n,
                    uint32_t len, uint32_t budget_us) noexcept {
    if (!BLK_CHECK(dev != nullptr && job < BD_CIPHER_JOBS, "dev && job<BD_CIPHER_JOBS"))
        return -1;
    const bd_cipher_ops* ops = bd_cipher_hook();
    if (dev->cipher == nullptr || n == 0 || ops->start == nullptr || ops->finish == nullptr)
        return bd_cipher_at(dev, encrypt, off, buf, n, len);
    int64_t doff = 0;
    if (off < 0)
        return invalid_offset(dev, off);
    if (to_driver_offset(dev, off, &doff) < 0 || bd_crypt_check(dev, len, doff) < 0)
        return -1;
    if (ops->start(dev->cipher, job, encrypt != 0 ? 0 : 1, doff, buf, n, budget_us) < 0) {
        ERRP_SET(&dev->err, VERR_INTERNAL_ERROR, "%s at offset=%lld failed",
                 encrypt != 0 ? "encrypt" : "decrypt", static_cast<long long>(doff));
        return -1;
    }
    return 0;
}

int bd_cipher_finish(bd_dev* dev, uint32_t job) noexcept {
    if (!BLK_CHECK(dev != nullptr && job < BD_CIPHER_JOBS, "dev && job<BD_CIPHER_JOBS"))
        return -1;
    const bd_cipher_ops* ops = bd_cipher_hook();
    if (dev->cipher == nullptr || ops->start == nullptr || ops->finish == nullptr)
        return 0;
    if (ops->finish(dev->cipher, job) < 0) {
        ERRP_SET(&dev->err, VERR_INTERNAL_ERROR, "cipher job %u failed", job);
        return -1;
    }
    return 0;
}

int64_t bd_pwrite_nocipher(bd_dev* dev, const void* buf, uint32_t len, int64_t off) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (dev->drv->bdrv_write == nullptr)
        return write_missing(dev);
    int64_t doff = 0;
    if (off < 0)
        return invalid_offset(dev, off);
    if (to_driver_offset(dev, off, &doff) < 0)
        return -1;
    return slot_write(dev, doff, buf, len);
}

namespace {

// The write of a device with a cipher at the driver offset doff.
int64_t pwrite_ciphered(bd_dev* dev, int64_t doff, const void* buf, uint32_t len) {
    int64_t cpos = doff;
    if (doff == -1 && (cpos = driver_position(dev)) < 0)
        return invalid_offset(dev, cpos);
    if (bd_crypt_check(dev, len, cpos) < 0)
        return -1;
    // The caller's buffer may be reused (a fill pattern, a block compared later):
    // encrypt a copy, never the caller's bytes.
    unsigned char* tmp = crypt_scratch(dev, len);
    if (tmp == nullptr) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    std::memcpy(tmp, buf, len);
    if (bd_cipher_hook()->encrypt(dev->cipher, cpos, tmp, len) < 0) {
        ERRP_SET(&dev->err, VERR_INTERNAL_ERROR, "encrypt at offset=%lld failed",
                 static_cast<long long>(cpos));
        return -1;
    }
    return slot_write(dev, doff, tmp, len);
}

// bd_pwrite of a device that is there. Hot.
[[gnu::always_inline]] inline int64_t pwrite_dev(bd_dev* dev, const void* buf, uint32_t len,
                                                 int64_t off) {
    if (dev->drv->bdrv_write == nullptr) [[unlikely]]
        return write_missing(dev);
    int64_t doff = 0;
    if (to_driver_offset(dev, off, &doff) < 0)
        return -1;
    if (dev->cipher != nullptr)
        return pwrite_ciphered(dev, doff, buf, len);
    return slot_write(dev, doff, buf, len);
}

}  // namespace

int64_t bd_pwrite(bd_dev* dev, const void* buf, uint32_t len, int64_t off) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    return pwrite_dev(dev, buf, len, off);
}

int64_t bd_preadz(bd_dev* dev, void* buf, uint32_t len, uint32_t cap, uint32_t* zlen,
                  int64_t off) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (dev->pack_read == 0)
        return bd_pread(dev, buf, len, off);
    if (dev->drv->bdrv_readz == nullptr)
        return missing_slot(dev, "compressed read");
    int64_t doff = 0;
    if (to_driver_offset(dev, off, &doff) < 0)
        return -1;
    return slot_readz(dev, doff, buf, len, cap, zlen);
}

int64_t bd_pwritez(bd_dev* dev, const void* buf, uint32_t len, uint32_t zlen,
                   int64_t off) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (dev->pack_write == 0 || dev->drv->bdrv_write == nullptr)
        return pwrite_dev(dev, buf, len, off);
    if (dev->drv->bdrv_writez == nullptr)
        return missing_slot(dev, "compressed write");
    int64_t doff = 0;
    if (to_driver_offset(dev, off, &doff) < 0)
        return -1;
    return slot_writez(dev, doff, buf, len, zlen);
}

int64_t bd_read(bd_dev* dev, void* buf, uint32_t len) noexcept {
    const int64_t n = bd_pread(dev, buf, len, -1);
    if (n > 0)
        dev->offset += n;
    return n;
}

int64_t bd_readz(bd_dev* dev, void* buf, uint32_t len, uint32_t cap, uint32_t* zlen) noexcept {
    const int64_t n = bd_preadz(dev, buf, len, cap, zlen, -1);
    if (n > 0)
        dev->offset += n;
    return n;
}

int64_t bd_write(bd_dev* dev, const void* buf, uint32_t len) noexcept {
    const int64_t n = bd_pwrite(dev, buf, len, -1);
    if (n > 0)
        dev->offset += n;
    return n;
}

int64_t bd_writez(bd_dev* dev, const void* buf, uint32_t len, uint32_t zlen) noexcept {
    const int64_t n = bd_pwritez(dev, buf, len, zlen, -1);
    if (n > 0)
        dev->offset += n;
    return n;
}

int64_t bd_pread_buf(bd_dev* dev, void* buf, uint32_t len, int64_t off) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (off < 0)
        return invalid_offset(dev, off);
    const int64_t s = dev->sector_size;
    if (s <= 0 || s > (1 << 20))
        return invalid_offset(dev, off);
    auto* bounce = static_cast<unsigned char*>(os_malloc(static_cast<size_t>(s)));
    if (bounce == nullptr) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    auto* out = static_cast<unsigned char*>(buf);
    int64_t sector = (off / s) * s;
    int64_t skip = off % s;
    uint32_t done = 0;
    int64_t result = len;
    while (done < len) {
        const int64_t n = bd_pread(dev, bounce, static_cast<uint32_t>(s), sector);
        if (n < 0) {
            result = -1;
            break;
        }
        // Only bytes that were read are copied; a short sector ends the read.
        const int64_t have = n > skip ? n - skip : 0;
        const auto take = static_cast<uint32_t>(std::min<int64_t>(have, len - done));
        std::memcpy(out + done, bounce + skip, take);
        done += take;
        if (n < s && done < len) {
            result = done;
            break;
        }
        skip = 0;
        sector += s;
    }
    os_free(bounce);
    return result;
}

// ---- position and size --------------------------------------------------------------

int bd_set_offset(bd_dev* dev, int64_t off) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (off < 0 || off > INT64_MAX - dev->vol_start)
        return invalid_offset(dev, off);
    int64_t doff = dev->vol_start + off;
    if (dev->pos_track != 0) {
        if (dev->drv->bdrv_ioctl == nullptr)
            return missing_slot(dev, "control calls");
        const int r = dev->drv->bdrv_ioctl(dev, dev->handle, BLOCK_SET_OFFSET, &doff, sizeof doff);
        if (r < 0)
            return r;
    }
    const int64_t rel = bd_offset_2_rel(dev, doff);
    if (rel < 0)
        return -1;
    dev->offset = rel;
    return 0;
}

int bd_seek(bd_dev* dev, int64_t off) noexcept {
    return bd_set_offset(dev, bd_abs_offset(dev, off));
}

int64_t bd_get_offset(bd_dev* dev) noexcept {
    int64_t off = 0;
    return bd_ioctl(dev, BLOCK_GET_OFFSET, &off, sizeof off) < 0 ? -1 : off;
}

int64_t bd_size(bd_dev* dev) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (dev->vol_size != 0)
        return dev->vol_size;
    if (dev->drv->bdrv_size == nullptr)
        return dev->size;
    return dev->drv->bdrv_size(dev, dev->handle);
}

int bd_set_size(bd_dev* dev, int64_t size) noexcept {
    return static_cast<int>(bd_ioctl(dev, BLOCK_SET_SIZE, &size, sizeof size));
}

int bd_sync(bd_dev* dev) noexcept {
    return static_cast<int>(bd_ioctl(dev, BLOCK_SYNC, nullptr, 0));
}

// ---- control ------------------------------------------------------------------------

namespace {

int fill_writer_init(bd_dev* dev, int32_t fill, uint32_t buf_size) {
    dev->pwx.write = pwx_write;
    dev->pwx.vperror = bd_vperror;
    dev->pwx.e = &dev->err;
    return pwritex_init(&dev->pwx, dev, fill, buf_size);
}

int64_t fill_writer_exec(bd_dev* dev, const bd_pwritex_req* req) {
    if (dev->pwx.buf == nullptr) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter: the fill writer is not set up");
        return -1;
    }
    if (req->offset < 0)
        return invalid_offset(dev, req->offset);
    // A request for another fill value re-lays the pattern.
    if (req->fill != dev->pwx.fill && fill_writer_init(dev, req->fill, dev->pwx.buf_size) < 0)
        return -1;
    return pwritex_exec(&dev->pwx, req->offset, req->len);
}

// Codes answered here for local devices; 1 when handled (result in *r).
bool local_code(bd_dev* dev, int code, void* arg, uint32_t len, int64_t* r) {
    switch (code) {
        case BLOCK_IS_FILE:
            if (arg != nullptr)
                *static_cast<int32_t*>(arg) = dev->drv->type == BD_DRV_FILE ? 1 : 0;
            *r = 0;
            return true;
        case BLOCK_PWRITEX_INIT:
            *r = arg == nullptr ? invalid_offset(dev, -2)
                                : fill_writer_init(dev, *static_cast<int32_t*>(arg), len);
            return true;
        case BLOCK_PWRITEX:
            *r = arg == nullptr ? invalid_offset(dev, -2)
                                : fill_writer_exec(dev, static_cast<bd_pwritex_req*>(arg));
            return true;
        case BLOCK_GET_HASH_ALGO:
            if (arg != nullptr)
                *static_cast<int64_t*>(arg) = BD_HASH_ALGO_ALL;
            *r = 0;
            return true;
        default:
            return false;
    }
}

// Codes answered here for every driver; 1 when handled (result in *r).
bool global_code(bd_dev* dev, int code, void* arg, int64_t* r) {
    switch (code) {
        case BLOCK_SET_OFFSET:
            *r = arg == nullptr ? invalid_offset(dev, -2)
                                : bd_set_offset(dev, *static_cast<int64_t*>(arg));
            return true;
        case BLOCK_GET_OFFSET:
        case BLOCK_GET_SECTOR_SIZE:
        case BLOCK_GET_SIZE_TYPE: {
            bd_dev_info info{};
            *r = bd_get_dev_info(dev, &info);
            if (*r >= 0 && arg != nullptr) {
                if (code == BLOCK_GET_OFFSET)
                    *static_cast<int64_t*>(arg) = info.offset;
                else
                    *static_cast<int32_t*>(arg) =
                        code == BLOCK_GET_SECTOR_SIZE ? info.sector_size : info.size_type;
            }
            return true;
        }
        case BLOCK_GET_VOLUME:
            if (arg != nullptr)
                *static_cast<bd_volume*>(arg) = {dev->vol_start, dev->vol_size};
            *r = 0;
            return true;
        case BLOCK_GET_RAW_INFO:
            *r = bd_get_raw_info(dev, static_cast<bd_raw_info*>(arg));
            return true;
        case GET_DEV_INFO:
            *r = bd_get_dev_info(dev, static_cast<bd_dev_info*>(arg));
            return true;
        case BLOCK_GET_LAST_ERROR:
            if (arg != nullptr)
                errp_copy(static_cast<errp*>(arg), &dev->err);
            *r = 0;
            return true;
        case BLOCK_GET_PATH:
            if (arg != nullptr)
                *static_cast<const char**>(arg) = dev->path != nullptr ? dev->path : "";
            *r = 0;
            return true;
        default:
            return false;
    }
}

int cache_name(void* arg) {
    auto* req = static_cast<bd_cache_name_req*>(arg);
    if (req == nullptr || req->src == nullptr || req->buf == nullptr || req->size == 0)
        return VERR_PARAM;
    const bd_cache_name_fn fn = bd_cache_name_hook();
    if (fn == nullptr) {
        BLK_DBG("write-cache names are not available in this build\n");
        return VERR_NOT_SUPPORTED;
    }
    return fn(req->src, req->buf, req->size);
}

}  // namespace

int64_t bd_ioctl(bd_dev* dev, int code, void* arg, uint32_t len) noexcept {
    if (code == BLOCK_CACHE_NAME)
        return cache_name(arg);
    if (!BLK_CHECK(dev != nullptr && dev->drv != nullptr, "dev"))
        return VERR_PARAM;
    int64_t r = 0;
    if (!is_remote(dev) && local_code(dev, code, arg, len, &r))
        return r;
    if (global_code(dev, code, arg, &r))
        return r;
    if (dev->drv->bdrv_ioctl == nullptr) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported: driver [%s] control code %d",
                 drv_name(dev), code);
        return -1;
    }
    return dev->drv->bdrv_ioctl(dev, dev->handle, code, arg, len);
}

int bd_is_plain_file(bd_dev* dev) noexcept {
    int32_t v = 0;
    return bd_ioctl(dev, BLOCK_IS_FILE, &v, sizeof v) < 0 ? 0 : v;
}

int bd_chain_read(void* dev, const void* req, uint32_t req_len, void* rep,
                  uint32_t rep_size) noexcept {
    bd_chain_req r{req, req_len, rep, rep_size};
    return static_cast<int>(bd_ioctl(static_cast<bd_dev*>(dev), BLOCK_CHAIN_READ, &r, sizeof r));
}

int bd_chain_write(void* dev, const void* req, uint32_t req_len, void* rep,
                   uint32_t rep_size) noexcept {
    bd_chain_req r{req, req_len, rep, rep_size};
    return static_cast<int>(bd_ioctl(static_cast<bd_dev*>(dev), BLOCK_CHAIN_WRITE, &r, sizeof r));
}

int bd_pwritex_init(bd_dev* dev, int32_t fill, uint32_t buf_size) noexcept {
    return static_cast<int>(bd_ioctl(dev, BLOCK_PWRITEX_INIT, &fill, buf_size));
}

int64_t bd_pwritex(bd_dev* dev, int32_t fill, uint32_t len, int64_t off) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (off < 0)
        return invalid_offset(dev, off);
    bd_pwritex_req req{fill, off, len};
    return bd_ioctl(dev, BLOCK_PWRITEX, &req, sizeof req);
}

int bd_vperror(void* dev, errp* e) noexcept {
    return static_cast<int>(
        bd_ioctl(static_cast<bd_dev*>(dev), BLOCK_GET_LAST_ERROR, e, sizeof(errp)));
}

int bd_drv_volume(bd_dev* dev, bd_volume* vol) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (dev->drv->bdrv_ioctl == nullptr)
        return missing_slot(dev, "volume query");
    return dev->drv->bdrv_ioctl(dev, dev->handle, BLOCK_GET_VOLUME, vol, sizeof *vol);
}

int bd_last_errcode(const bd_dev* dev) noexcept {
    return dev != nullptr ? dev->err.code : VERR_PARAM;
}

const char* bd_errstr(const bd_dev* dev) noexcept {
    return dev != nullptr ? errp_msg(&dev->err) : verr2str(VERR_PARAM);
}

int32_t bd_dev_drv_type(const bd_dev* dev) noexcept {
    return dev != nullptr && dev->drv != nullptr ? dev->drv->type : BD_DRV_NONE;
}

const char* bd_dev_drv_name(const bd_dev* dev) noexcept {
    return dev != nullptr ? drv_name(dev) : "none";
}

int bd_close(bd_dev* dev) noexcept {
    return bd_close2(dev, nullptr);
}

int bd_close2(bd_dev* dev, errp* e) noexcept {
    if (dev == nullptr)
        return 0;
    int r = 0;
    // The hash and count contexts may still read through the driver: free them first.
    if (dev->hash != nullptr) {
        file_hash_free(dev->hash);
        dev->hash = nullptr;
    }
    if (dev->bcount != nullptr) {
        file_bcount_free(dev->bcount);
        dev->bcount = nullptr;
    }
    // The record then holds the close's own failure, not one from before.
    dev->err = errp{};
    if (dev->handle != nullptr && dev->drv != nullptr && dev->drv->bdrv_close != nullptr)
        r = dev->drv->bdrv_close(dev->handle);
    if (r < 0 && e != nullptr) {
        if (dev->err.code != 0 || dev->err.msg[0] != '\0')
            errp_copy(e, &dev->err);
        else
            ERRP_SET(e, VERR_GENERAL, "close failed (driver %s)", bd_dev_drv_name(dev));
    }
    bd_dev_free(dev);
    return r;
}

// ---- hashing and counting -----------------------------------------------------------

namespace {

// What tells hashing from counting where both go the same way: the remote control codes,
// the device's context and flag, the local context's calls and the words of its errors.
template <class C>
struct cal_kind {
    int init_code;                                // sets the remote side up
    int cal_code;                                 // one step on the remote side
    C* bd_dev::*ctx;                              // the local context
    uint8_t bd_dev::*local;                       // computed here even on a remote disk
    const char* none;                             // the error of a step without a context
    const char* text_name;                        // the state text, in its error
    int (*cal)(C*, uint64_t, uint32_t) noexcept;  // one local step
    uint64_t (*range_len)(const C*) noexcept;     // bytes the last local step covered
    int (*get_str)(C*, char*, size_t) noexcept;   // the state text
    int (*free_ctx)(C*) noexcept;                 //
};

constexpr cal_kind<file_hash> kHash{
    .init_code = BLOCK_HASH_INIT,
    .cal_code = BLOCK_HASH_CAL,
    .ctx = &bd_dev::hash,
    .local = &bd_dev::hash_local,
    .none = "no hash context",
    .text_name = "hash state text",
    .cal = file_hash_cal,
    .range_len = file_hash_range_len,
    .get_str = file_hash_get_str,
    .free_ctx = file_hash_free,
};
constexpr cal_kind<file_bcount> kCount{
    .init_code = BLOCK_COUNT_INIT,
    .cal_code = BLOCK_COUNT_CAL,
    .ctx = &bd_dev::bcount,
    .local = &bd_dev::bcount_local,
    .none = "no byte-count context",
    .text_name = "counter text",
    .cal = file_bcount_cal,
    .range_len = file_bcount_range_len,
    .get_str = file_bcount_get_str,
    .free_ctx = file_bcount_free,
};

// The start of an init: the request goes to the remote side (1 with *r its result), or the
// old local context is freed and the saved state copied into state (0).
template <class C, class Req, size_t N>
int init_start(bd_dev* dev, const cal_kind<C>& k, const Req* req, char (&state)[N], int* r) {
    dev->*k.local = req->force_local;
    if (is_remote(dev) && req->force_local == 0) {
        *r = static_cast<int>(bd_ioctl(dev, k.init_code, const_cast<Req*>(req), sizeof *req));
        return 1;
    }
    if (dev->*k.ctx != nullptr) {
        k.free_ctx(dev->*k.ctx);
        dev->*k.ctx = nullptr;
    }
    static_assert(sizeof req->ctx_str == N);
    std::memcpy(state, req->ctx_str, N);
    state[N - 1] = '\0';  // the request's text may lack its end
    return 0;
}

// The parameters both local contexts take alike: reads through the device, on threads
// where it allows, from the saved state.
template <class P, class Req>
void source_params(bd_dev* dev, const Req* req, const char* state, P* p) {
    p->handle = dev;
    p->read = tframe_read;
    p->vperror = bd_vperror;
    p->pread_mt = concurrent_read(dev);
    p->block_size = req->block_size;
    p->use_thread_pool = req->use_thread_pool;
    p->ctx_str = state[0] != '\0' ? state : nullptr;
}

// One step of hashing or counting [off, off + len): by the remote side (its offset
// converted here) unless computed here; text receives the state after it. 0 or -1.
template <class C>
int cal_step(bd_dev* dev, const cal_kind<C>& k, int64_t off, uint32_t len, char* text,
             uint32_t text_size) {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (off < 0)
        return invalid_offset(dev, off);
    if (is_remote(dev) && dev->*k.local == 0) {
        dev->cal_len = -1;
        bd_cal_req r{bd_abs_offset(dev, off), len, text, text_size};
        return static_cast<int>(bd_ioctl(dev, k.cal_code, &r, sizeof r));
    }
    C* c = dev->*k.ctx;
    if (c == nullptr) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter: %s", k.none);
        return -1;
    }
    if (k.cal(c, static_cast<uint64_t>(off), len) < 0)
        return -1;
    dev->cal_len = static_cast<int64_t>(k.range_len(c));
    if (text != nullptr && k.get_str(c, text, text_size) < 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "%s does not fit %u bytes", k.text_name, text_size);
        return -1;
    }
    return 0;
}

}  // namespace

int bd_hash_init(bd_dev* dev, const bd_hash_req* req) noexcept {
    if (!BLK_CHECK(dev != nullptr && req != nullptr, "dev && req"))
        return -1;
    char state[BD_HASH_STATE_SIZE];
    int r = 0;
    if (init_start(dev, kHash, req, state, &r) != 0)
        return r;
    file_hash_param p{};
    source_params(dev, req, state, &p);
    p.mode = req->mode;
    p.size_limit = std::max<int64_t>(bd_size(dev), 0);
    // conv=cal_one_task: every digest on one thread, as the option promises.
    p.one_task = req->use_thread_pool == 0 ? 1 : 0;
    dev->hash = file_hash_open(&p, &dev->err);
    return dev->hash != nullptr ? 0 : -1;
}

int bd_hash_cal(bd_dev* dev, int64_t off, uint32_t len, char* text, uint32_t text_size) noexcept {
    return cal_step(dev, kHash, off, len, text, text_size);
}

int bd_hash_update(bd_dev* dev, uint32_t bits, void* buf, uint32_t size) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (is_remote(dev) && dev->hash_local == 0) {
        bd_hash_out_req r{bits, buf, size};
        return static_cast<int>(bd_ioctl(dev, BLOCK_HASH_GET_DIGEST, &r, sizeof r));
    }
    if (dev->hash == nullptr || file_hash_get_digest(dev->hash, bits, buf, size) < 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter: no digest for mode 0x%x", bits);
        return -1;
    }
    return 0;
}

int bd_hash_bs_get(bd_dev* dev, char* buf, uint32_t size) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if (is_remote(dev) && dev->hash_local == 0) {
        bd_hash_out_req r{0, buf, size};
        return static_cast<int>(bd_ioctl(dev, BLOCK_HASH_GET_PSTR, &r, sizeof r));
    }
    if (buf == nullptr)
        return 0;
    if (dev->hash == nullptr || file_hash_get_pstr(dev->hash, buf, size) < 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "block digest list does not fit %u bytes", size);
        return -1;
    }
    return 0;
}

int bd_count_init(bd_dev* dev, const bd_count_req* req) noexcept {
    if (!BLK_CHECK(dev != nullptr && req != nullptr, "dev && req"))
        return -1;
    char state[BD_COUNT_STATE_SIZE];
    int r = 0;
    if (init_start(dev, kCount, req, state, &r) != 0)
        return r;
    file_bcount_param p{};
    source_params(dev, req, state, &p);
    dev->bcount = file_bcount_open(&p, &dev->err);
    if (dev->bcount == nullptr) {
        if (dev->err.code == 0)
            ERRP_SET(&dev->err, VERR_NO_MEMORY, "byte counting could not be set up");
        return -1;
    }
    return 0;
}

int bd_count_cal(bd_dev* dev, int64_t off, uint32_t len, char* text, uint32_t text_size) noexcept {
    return cal_step(dev, kCount, off, len, text, text_size);
}

int64_t bd_cal_len(const bd_dev* dev) noexcept {
    return dev != nullptr ? dev->cal_len : -1;
}

// ---- compressed transport -------------------------------------------------------------

namespace {

// The negotiated mode (0 or 1), or -1.
int negotiate(bd_dev* in, bd_dev* out, bd_pack_rec* rec) {
    int32_t a = 0;
    int32_t b = 0;
    if (bd_ioctl(in, BLOCK_GET_PACK_TYPE, &a, sizeof a) < 0 ||
        bd_ioctl(out, BLOCK_GET_PACK_TYPE, &b, sizeof b) < 0)
        return -1;
    // The image side of the agreement: a driver that stores packed blocks.
    const bool in_store = (in->drv->caps & BD_CAP_PACK_STORE) != 0;
    const bool out_store = (out->drv->caps & BD_CAP_PACK_STORE) != 0;
    bd_pack_info oi{};
    bd_pack_info ii{};
    if (out_store && bd_ioctl(out, BLOCK_GET_PACK_INFO, &oi, sizeof oi) < 0)
        return -1;
    if (in_store && bd_ioctl(in, BLOCK_GET_PACK_INFO, &ii, sizeof ii) < 0)
        return -1;
    if (out_store && in_store) {
        if (oi.new_image == 0) {
            // An existing image takes only blocks of its own length: another one passed on
            // as stored would end it (a shorter block) or be refused (a longer one).
            rec->block_len = oi.block_len;
            return a == oi.pack_type && ii.block_len == oi.block_len ? 1 : 0;
        }
        // The new image takes the stored blocks as they are; the buffers must hold one.
        oi.pack_type = ii.pack_type;
        oi.block_len = ii.block_len;
        rec->block_len = std::max(rec->block_len, ii.block_len);
        oi.sector_size = rec->sector_size;
        return bd_ioctl(out, BLOCK_SET_PACK_INFO, &oi, sizeof oi) < 0 ? -1 : 1;
    }
    if (out_store) {
        if (oi.new_image == 0) {
            rec->block_len = oi.block_len;
            return a != 0 && a == oi.pack_type ? 1 : 0;
        }
        const int mode = a != 0 ? 1 : 0;
        if (a != 0)
            oi.pack_type = a;
        oi.block_len = rec->block_len;
        oi.sector_size = rec->sector_size;
        return bd_ioctl(out, BLOCK_SET_PACK_INFO, &oi, sizeof oi) < 0 ? -1 : mode;
    }
    if (in_store) {
        rec->block_len = ii.block_len;
        return b != 0 && b == ii.pack_type ? 1 : 0;
    }
    return a != 0 && b != 0 && a == b ? 1 : 0;
}

}  // namespace

int bd_set_best_pack_mode(bd_dev* in, bd_dev* out, bd_pack_rec* rec) noexcept {
    if (!BLK_CHECK(in != nullptr && out != nullptr && rec != nullptr, "in && out && rec"))
        return -1;
    // Compressed blocks would bypass the cipher: with one on either side plain blocks
    // move instead.
    const int mode = in->cipher != nullptr || out->cipher != nullptr ? 0 : negotiate(in, out, rec);
    if (mode < 0)
        return -1;
    rec->mode = mode;
    in->pack_read = static_cast<uint8_t>(mode);
    out->pack_write = static_cast<uint8_t>(mode);
    return 0;
}

int bd_clear_pack_mode(bd_dev* in, bd_dev* out) noexcept {
    if (in != nullptr)
        in->pack_read = 0;
    if (out != nullptr)
        out->pack_write = 0;
    return 0;
}

// ---- lost regions -------------------------------------------------------------------------

int bd_missing_extent(bd_dev* dev, int64_t off, int64_t* start, int64_t* end) noexcept {
    if (!BLK_CHECK(dev != nullptr && start != nullptr && end != nullptr && off >= 0,
                   "dev && start && end && off >= 0"))
        return 0;
    // Asked only of a driver that answers: the code's refusal would replace the error
    // record of the read that failed.
    if ((dev->drv->caps & BD_CAP_MISSING) == 0 || dev->drv->bdrv_ioctl == nullptr)
        return 0;
    bd_extent e{dev->vol_start + off, 0};
    if (dev->drv->bdrv_ioctl(dev, dev->handle, BLOCK_GET_MISSING, &e, sizeof e) < 0 ||
        e.end <= e.start)
        return 0;
    int64_t s = e.start - dev->vol_start;
    int64_t n = e.end - dev->vol_start;
    if (s < 0)
        s = 0;
    if (dev->vol_size != 0 && n > dev->vol_size)
        n = dev->vol_size;
    if (s > off || n <= off)
        return 0;
    *start = s;
    *end = n;
    return 1;
}

// ---- extension test ---------------------------------------------------------------------

int bd_extend_test(bd_dev* dev, int64_t off, int64_t len) noexcept {
    if (!BLK_CHECK(dev != nullptr, "dev"))
        return -1;
    if ((dev->drv->caps & BD_CAP_EXTEND) == 0) {
        BLK_DBG("not support\n");
        return 0;
    }
    bd_dev_info info{};
    if (bd_get_dev_info(dev, &info) < 0) {
        BLK_DBG("bd_ioctl GET_DEV_INFO failed\n");
        return -1;
    }
    if (info.size_type == BLOCK_SIZE_UNLIMITED)
        return 0;
    // The live size, not the size recorded at open: putting back an older size would cut
    // off what was written since.
    const int64_t size = bd_size(dev);
    if (size < 0)
        return -1;
    const int64_t end = (off == -1 ? info.offset : off) + len;
    if (end <= size)
        return 0;
    if (info.size_type == BLOCK_SIZE_FIXED) {
        BLK_DBG("type==BLOCK_SIZE_FIXED failed\n");
        return 1;
    }
    const int grown = bd_set_size(dev, end);
    bd_set_size(dev, size);
    bd_set_offset(dev, info.offset);
    return grown < 0 ? 1 : 0;
}
