// The vzz driver: a vzz image (vzz.h) as a block device. The driver keeps the image's
// logical position (offset -1 is that position), writes split into blocks of the
// image's block length, and the control codes map onto the image library: sync, offset,
// truncation to 0, completion (the side file becomes the trailing table), the pack type
// and the pack information of transport negotiation, the raw device information, and the
// region a cut image has lost.
#include "libvzz/bdrv_vzz.h"

#include <climits>
#include <cstring>

#include "libblock/bdrv_pending.h"
#include "libblock/block_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libvzz/vzz.h"

namespace {

constexpr uint32_t kDefaultBlock = 1 << 20;  // for first writes beyond the largest block

struct vzz_drv_handle {
    vzz_handle* img;  // the open image, owned
};

vzz_handle* img_of(void* handle) {
    return static_cast<vzz_drv_handle*>(handle)->img;
}

int64_t position(vzz_handle* img, int64_t off) {
    return off == -1 ? vzz_get_offset(img) : off;
}

int bdrv_vzz_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return bd_local_path_ends(path, ".vzz") ? 0 : 1;
}

void* bdrv_vzz_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    path_normalize(path);
    vzz_handle* img = vzz_open(path, static_cast<uint32_t>(args->flags), &dev->err);
    if (img == nullptr)
        return nullptr;
    // An unfinished image claims one block more than its records hold: the read of that
    // block fails with the message that the image is unfinished.
    const int64_t size = vzz_read_size(img);
    if (size < 0) {
        BLK_ERR("vzz_size failed\n");
        vzz_close(img);
        return nullptr;
    }
    auto* h = static_cast<vzz_drv_handle*>(os_zalloc(sizeof(vzz_drv_handle)));
    if (h == nullptr) {
        vzz_close(img);
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    h->img = img;
    dev->size = size;
    dev->pos_track = 1;
    return h;
}

// A failed store of the image's length at close reaches the caller.
int bdrv_vzz_close(void* handle) {
    auto* h = static_cast<vzz_drv_handle*>(handle);
    const int r = vzz_close(h->img);
    os_free(h);
    return r;
}

int64_t bdrv_vzz_read(bd_dev* /*dev*/, void* handle, int64_t off, void* buf, uint32_t len) {
    vzz_handle* img = img_of(handle);
    return vzz_pread(img, position(img, off), buf, len);
}

// One stored block; the position moves past it, so that sequential packed reads follow
// one another like plain ones. The buffer's room bounds the stored bytes (a longer record
// is refused by the image library before any byte is copied); a block whose plain length
// exceeds the length asked is refused too, and the position stays.
int64_t bdrv_vzz_readz(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len,
                       uint32_t cap, uint32_t* zlen) {
    vzz_handle* img = img_of(handle);
    const int64_t at = position(img, off);
    int32_t z = 0;
    const int32_t room = cap > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cap);
    const int n = vzz_preadz(img, at, buf, room, &z);
    if (n > 0 && static_cast<uint32_t>(n) > len) {
        ERRP_SET(&dev->err, VERR_PARAM,
                 "vzz block at offset=%lld holds %d plain bytes, more than the %u asked",
                 static_cast<long long>(at), n, len);
        return -1;
    }
    if (n > 0) {
        *zlen = static_cast<uint32_t>(z);
        vzz_set_offset(img, at + n);
    }
    return n;
}

// Plain data in blocks of the image's block length; a last piece shorter than a block
// finishes the image. The whole length, or -1: blocks stored before a failing one stay
// in the image (it only grows at its end), but the caller sees the failure.
int64_t bdrv_vzz_write(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len) {
    vzz_handle* img = img_of(handle);
    const int64_t at = position(img, off);
    // A new image that no pack negotiation gave a geometry (a cipher or a digest keeps
    // compressed transport off) takes the caller's block length from its first write.
    if (vzz_get_block_len(img) == 0 && vzz_get_new_flag(img) != 0 && len != 0)
        vzz_set_block_len(img, len < VZZ_SET_BLOCK_LEN_MAX ? len : kDefaultBlock);
    const auto bl = static_cast<uint32_t>(vzz_get_block_len(img));
    const auto* p = static_cast<const unsigned char*>(buf);
    uint32_t done = 0;
    // Once even for no bytes: the image library prepares a new image at its first write.
    do {
        const uint32_t piece = bl != 0 && len - done > bl ? bl : len - done;
        const int r = vzz_pwrite(img, at + done, p + done,
                                 piece > INT32_MAX ? -1 : static_cast<int32_t>(piece));
        if (r < 0)
            return -1;  // the image library filled the record
        if (static_cast<uint32_t>(r) != piece) {
            ERRP_SET(&dev->err, VERR_DISK_FULL, "vzz image took %d of %u bytes at offset=%lld", r,
                     piece, static_cast<long long>(at + done));
            return -1;
        }
        done += piece;
    } while (done < len);
    return len;
}

int64_t bdrv_vzz_writez(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len,
                        uint32_t zlen) {
    // Plain data in the packed stream (a block the reader repaired, say) is the length the
    // engine's block has, which may hold several of the image's blocks.
    if (zlen == 0)
        return bdrv_vzz_write(dev, handle, off, buf, len);
    vzz_handle* img = img_of(handle);
    if (len > INT32_MAX || zlen > INT32_MAX)
        return vzz_pwritez(img, position(img, off), buf, -1, 0);  // refused with its code
    return vzz_pwritez(img, position(img, off), buf, static_cast<int32_t>(len),
                       static_cast<int32_t>(zlen));
}

int64_t bdrv_vzz_size(bd_dev* /*dev*/, void* handle) {
    return vzz_read_size(img_of(handle));
}

int set_pack_info(bd_dev* dev, vzz_handle* img, const bd_pack_info* pi) {
    if (vzz_set_pack_type(img, pi->pack_type) < 0 ||
        vzz_set_block_len(img, static_cast<uint32_t>(pi->block_len)) < 0) {
        if (dev->err.code == 0)
            ERRP_SET(&dev->err, VERR_PARAM, "pack information refused by the image");
        return -1;
    }
    vzz_set_sector_size(img, static_cast<uint32_t>(pi->sector_size));
    dev->sector_size = vzz_get_sector_size(img);
    return 0;
}

int raw_info(bd_dev* /*dev*/, vzz_handle* img, bd_raw_info* raw) {
    const int64_t off = vzz_get_offset(img);
    if (off < 0)
        return -1;
    raw->offset = off;
    raw->kind = vzz_get_size_type(img);  // 5 finished (fixed), 2 still growing
    str_safecopy_trunc(raw->text, "bd_type=vzz");
    return 0;
}

// Control results follow the block layer: 0 or negative.
int bdrv_vzz_ioctl(bd_dev* dev, void* handle, int code, void* arg, uint32_t len) {
    vzz_handle* img = img_of(handle);
    const auto need = [&](size_t n) {
        if (arg != nullptr && len >= n)
            return true;
        ERRP_SET(&dev->err, VERR_PARAM, "control code %d: argument of %u bytes", code, len);
        return false;
    };
    switch (code) {
        case BLOCK_SYNC:
            return vzz_sync(img) == 1 ? 0 : -1;
        case BLOCK_SET_OFFSET:
            if (!need(sizeof(int64_t)))
                return -1;
            return vzz_set_offset(img, *static_cast<int64_t*>(arg)) == 0 ? 0 : -1;
        case BLOCK_SET_SIZE:
            if (!need(sizeof(int64_t)))
                return -1;
            return vzz_truncate(img, *static_cast<int64_t*>(arg)) == 1 ? 0 : -1;
        case BLOCK_COMPLETE:
            return vzz_woff_cache_write_to_file(img);
        case BLOCK_GET_PACK_TYPE:
            if (!need(sizeof(int32_t)))
                return -1;
            *static_cast<int32_t*>(arg) = vzz_get_pack_type(img);
            return 0;
        case BLOCK_GET_PACK_INFO: {
            if (!need(sizeof(bd_pack_info)))
                return -1;
            auto* pi = static_cast<bd_pack_info*>(arg);
            pi->new_image = vzz_get_new_flag(img);
            pi->pack_type = vzz_get_pack_type(img);
            pi->sector_size = dev->sector_size;
            pi->block_len = vzz_get_block_len(img);
            return 0;
        }
        case BLOCK_SET_PACK_INFO:
            if (!need(sizeof(bd_pack_info)))
                return -1;
            return set_pack_info(dev, img, static_cast<const bd_pack_info*>(arg));
        case BLOCK_GET_RAW_INFO:
            if (!need(sizeof(bd_raw_info)))
                return -1;
            return raw_info(dev, img, static_cast<bd_raw_info*>(arg));
        case BLOCK_GET_MISSING: {
            if (!need(sizeof(bd_extent)))
                return -1;
            // The records of a cut image end before its data: from there to the read size
            // nothing is in the file.
            auto* x = static_cast<bd_extent*>(arg);
            const int64_t end =
                x->start >= 0 ? vzz_missing_end(img, static_cast<uint64_t>(x->start)) : -1;
            x->end = end;
            x->start = end >= 0 ? vzz_missing_start(img) : 0;
            if (end < 0)
                x->end = 0;
            return 0;
        }
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported.");
            return -1;
    }
}

}  // namespace

const bd_drv bdrv_vzz = {
    .type = BD_DRV_VZZ,                          // vzz images
    .user = nullptr,                             // no user data
    .name = "vzz",                               //
    .exts = nullptr,                             // plug-ins only
    .support_open = 0,                           // plug-ins only
    .bdrv_probe = bdrv_vzz_probe,                // local paths ending in ".vzz"
    .bdrv_open = bdrv_vzz_open,                  // opens or creates the image
    .bdrv_close = bdrv_vzz_close,                //
    .bdrv_read = bdrv_vzz_read,                  // decompressed bytes
    .bdrv_readz = bdrv_vzz_readz,                // one stored block, unchanged
    .bdrv_write = bdrv_vzz_write,                // compress and append
    .bdrv_writez = bdrv_vzz_writez,              // append a stored block
    .bdrv_size = bdrv_vzz_size,                  // uncompressed length
    .bdrv_ioctl = bdrv_vzz_ioctl,                //
    .caps = BD_CAP_PACK_STORE | BD_CAP_MISSING,  // stores packed blocks, names lost regions
    .bdrv_pread_mt = nullptr,                    // reads on one thread
};

int bdrv_vzz_register() noexcept {
    if (bd_init() != 0)
        return -1;
    return bd_drv_register(&bdrv_vzz);
}
