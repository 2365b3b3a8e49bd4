// The VDI driver: local paths ending in ".vdi", opened read-only; reads go through the
// reader's seek and read, it has no write slot, and the raw information names the type.
#include "libvdi/bdrv_vdi.h"

#include "libblock/bdrv_pending.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libvdi/vdi.h"

namespace {

constexpr uint32_t kAccess = OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR;

struct vdi_drv_handle {
    vdi_ctx* img;  // the open reader, owned
    int64_t size;  // the disk size
};

int bdrv_vdi_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return bd_local_path_ends(path, ".vdi") ? 0 : 1;
}

void* bdrv_vdi_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    const auto flags = static_cast<uint32_t>(args->flags);
    if ((flags & kAccess) != OS_FILE_RDONLY) {
        ERRP_SET(&dev->err, VERR_GENERAL, "oflag=0x%x Only read-only open files are supported",
                 flags);
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    path_normalize(path);
    auto* h = static_cast<vdi_drv_handle*>(os_calloc(1, sizeof(vdi_drv_handle)));
    if (h == nullptr) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    // Only the read access reaches the file: direct transfers would refuse the reader's
    // unaligned map and chunk reads.
    h->img = vdi_open(path, OS_FILE_RDONLY, &dev->err);
    if (h->img == nullptr) {
        os_free(h);
        return nullptr;
    }
    const uint64_t size = vdi_get_size(h->img);
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        ERRP_SET(&dev->err, VERR_GENERAL, "failed to get VDI file size");
        vdi_close(h->img);
        os_free(h);
        return nullptr;
    }
    h->size = static_cast<int64_t>(size);
    dev->size = h->size;
    return h;
}

int bdrv_vdi_close(void* handle) {
    auto* h = static_cast<vdi_drv_handle*>(handle);
    if (h == nullptr)
        return 0;
    vdi_close(h->img);
    os_free(h);
    return 0;
}

int64_t bdrv_vdi_read(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len) {
    auto* h = static_cast<vdi_drv_handle*>(handle);
    if (off < 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter.");
        return -1;
    }
    if (off >= h->size)
        return 0;
    if (static_cast<int64_t>(len) > h->size - off)
        len = static_cast<uint32_t>(h->size - off);
    if (vdi_seek(h->img, off, 0) < 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter.");
        return -1;
    }
    const ssize_t n = vdi_read(h->img, buf, len);
    return n < 0 ? -1 : n;
}

int64_t bdrv_vdi_size(bd_dev* /*dev*/, void* handle) {
    return static_cast<vdi_drv_handle*>(handle)->size;
}

int bdrv_vdi_ioctl(bd_dev* dev, void* /*handle*/, int code, void* arg, uint32_t len) {
    return bd_drv_ioctl_plain(dev, code, arg, len, BD_KIND_BDEV, "vdi");
}

}  // namespace

const bd_drv bdrv_vdi = {
    .type = BD_DRV_VDI,            // VDI images
    .user = nullptr,               // no user data
    .name = "vdi",                 //
    .exts = nullptr,               // plug-ins only
    .support_open = 0,             // plug-ins only
    .bdrv_probe = bdrv_vdi_probe,  // local paths ending in ".vdi"
    .bdrv_open = bdrv_vdi_open,    // read-only
    .bdrv_close = bdrv_vdi_close,  //
    .bdrv_read = bdrv_vdi_read,    // unallocated blocks read as zeros
    .bdrv_readz = nullptr,         // no stored blocks to pass on
    .bdrv_write = nullptr,         // read-only
    .bdrv_writez = nullptr,        //
    .bdrv_size = bdrv_vdi_size,    // the disk size
    .bdrv_ioctl = bdrv_vdi_ioctl,  //
    .caps = 0,
    .bdrv_pread_mt = nullptr,  // reads on one thread
};

int bdrv_vdi_register() noexcept {
    if (bd_init() != 0)
        return -1;
    return bd_drv_register(&bdrv_vdi);
}
