// The memory disk driver (type 11, "mem"): a block device that lives only in memory, over
// the sparse paged memory disk. Chosen for names of the scheme "dev" whose host is
// "umem_disk"; the query key "size" gives its size. The data is lost at close.
#include <cstring>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

int bdrv_mem_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    if (path == nullptr || url_get_type(path) != URL_TYPE_DEV)
        return 1;
    char host[URL_PART_SIZE];
    if (url_get_host(path, host) != 0)
        return 1;
    return strcasecmp(host, "umem_disk") == 0 ? 0 : 1;
}

void* bdrv_mem_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    const uint64_t size = url_get_query_size(name, "size", 0);
    if (size < 1 || size > static_cast<uint64_t>(INT64_MAX)) {
        ERRP_SET(&dev->err, VERR_GENERAL, "failed to get mem disk size");
        return nullptr;
    }
    mem_disk* disk = mem_disk_alloc(static_cast<int64_t>(size));
    if (disk == nullptr) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    dev->size = static_cast<int64_t>(size);
    return disk;
}

int bdrv_mem_close(void* handle) {
    mem_disk_free(static_cast<mem_disk*>(handle));
    return 0;
}

// The part of [off, off + len) inside the disk; 0 at or past its end. The core hands
// driver offsets only (the window start already added; never -1: no position of its own).
uint32_t inside(const mem_disk* disk, int64_t off, uint32_t len) {
    if (off < 0 || off >= disk->size)
        return 0;
    const int64_t room = disk->size - off;
    return room < len ? static_cast<uint32_t>(room) : len;
}

int64_t bdrv_mem_read(bd_dev* /*dev*/, void* handle, int64_t off, void* buf, uint32_t len) {
    auto* disk = static_cast<mem_disk*>(handle);
    len = inside(disk, off, len);
    if (len == 0)
        return 0;
    return mem_disk_read(disk, buf, len, off);
}

// The part that fits is kept and a write past the end fails full, as a disk does.
int64_t bdrv_mem_write(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len) {
    auto* disk = static_cast<mem_disk*>(handle);
    const uint32_t n = inside(disk, off, len);
    if (n != 0 && mem_disk_write(disk, buf, n, off) < 0) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, "Memory allocation failed.");
        return -1;
    }
    if (n != len) {
        ERRP_SET(&dev->err, VERR_DISK_FULL, "mem disk of %lld bytes: %u of %u bytes at offset=%lld",
                 static_cast<long long>(disk->size), n, len, static_cast<long long>(off));
        return -1;
    }
    return len;
}

int64_t bdrv_mem_size(bd_dev* dev, void* /*handle*/) {
    return dev->size;
}

int bdrv_mem_ioctl(bd_dev* dev, void* /*handle*/, int code, void* arg, uint32_t len) {
    return bd_drv_ioctl_plain(dev, code, arg, len, BD_KIND_BDEV, "mem");
}

}  // namespace

const bd_drv bdrv_mem = {
    .type = BD_DRV_MEM,            // memory disks
    .user = nullptr,               // no user data
    .name = "mem",                 //
    .exts = nullptr,               // plug-ins only
    .support_open = 0,             // plug-ins only
    .bdrv_probe = bdrv_mem_probe,  // dev://umem_disk
    .bdrv_open = bdrv_mem_open,    //
    .bdrv_close = bdrv_mem_close,  //
    .bdrv_read = bdrv_mem_read,    //
    .bdrv_readz = nullptr,         // no compressed transport
    .bdrv_write = bdrv_mem_write,  //
    .bdrv_writez = nullptr,        // no compressed transport
    .bdrv_size = bdrv_mem_size,    //
    .bdrv_ioctl = bdrv_mem_ioctl,  //
    .caps = 0,
    .bdrv_pread_mt = nullptr,  // reads on one thread
};
