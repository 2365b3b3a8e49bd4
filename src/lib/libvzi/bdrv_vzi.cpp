// The "vzi" driver: its built-in adapter record and table, and the block-device source
// under the write cache.
#include "libvzi/bdrv_vzi.h"

#include "libblock/bdrv_pending.h"
#include "libblock/block.h"
#include "libblock/plug_comm.h"
#include "libpal/string/str_url.h"
#include "libvzi/fcache.h"
#include "libvzi/vzi.h"

namespace {

// ---- the source: a block device opened by name --------------------------------------

void* bd_src_open(const char* name, os_file_flags flags, void* cancel, errp* err) {
    // The operation table passes cancel untyped; it has to be a net_cancel or null, as the cast
    // checks nothing.
    return bd_open2s(name, flags | BD_OPEN_PROBE, static_cast<net_cancel*>(cancel), err);
}

// Both outputs are written only on success; after -1 they hold what the caller put there.
int bd_src_info(void* h, uint64_t* size, uint32_t* sector_size) {
    bd_dev_info info{};
    if (bd_get_dev_info(static_cast<bd_dev*>(h), &info) < 0)
        return -1;
    *size = static_cast<uint64_t>(info.size);
    *sector_size = static_cast<uint32_t>(info.sector_size);
    return 0;
}

ssize_t bd_src_pread(void* h, void* buf, size_t len, uint64_t off) {
    // bd_pread takes a 32-bit length and a signed offset. Without this test the casts would change
    // the request: a length of 4294967297 would become 1. The cache's raw_read treats the -1 as a
    // failed read and then asks for the source's error.
    if (len > UINT32_MAX || off > INT64_MAX)
        return -1;
    return bd_pread(static_cast<bd_dev*>(h), buf, static_cast<uint32_t>(len),
                    static_cast<int64_t>(off));
}

void bd_src_perror(void* h, errp* out) {
    bd_vperror(h, out);
}

int bd_src_close(void* h) {
    return bd_close(static_cast<bd_dev*>(h));
}

// The cache calls through this table for as long as a source is open, so it needs static lifetime.
// A pread that returns less than asked is followed by perror.
const vzi_raw_ops g_bd_source = {
    .open = bd_src_open,      // bd_open2s, every driver probed
    .info = bd_src_info,      // GET_DEV_INFO
    .pread = bd_src_pread,    // bd_pread
    .perror = bd_src_perror,  // bd_vperror
    .close = bd_src_close,    // bd_close
};

// Takes a 32-bit size where vzi_default_cache_name has size_t. The name depends only on the source
// name's checksum, so the same source finds the same cache file again: checksum 0x1a2b gives
// %VZ_CACHE%/1a2b.cache.
int cache_name(const char* src, char* buf, uint32_t size) {
    return vzi_default_cache_name(src, buf, size);
}

// ---- the adapter record -----------------------------------------------------------------

void* rec_open(const char* path, uint32_t flags, void* cancel, errp* err, const char* name) {
    // The handle returned here comes back as h in the other rec_ functions, which cast it to vzi
    // unchecked.
    return vzi_open(path, flags, cancel, err, name);
}
int rec_close(void* h) {
    return vzi_close(static_cast<vzi*>(h));
}
uint64_t rec_size(void* h) {
    return vzi_size(static_cast<vzi*>(h));
}
int32_t rec_sector_size(void* h) {
    return vzi_sector_size(static_cast<vzi*>(h));
}
ssize_t rec_pread(void* h, void* buf, size_t len, uint64_t off) {
    return vzi_pread(static_cast<vzi*>(h), buf, len, off);
}
ssize_t rec_pwrite(void* h, const void* buf, size_t len, uint64_t off) {
    return vzi_pwrite(static_cast<vzi*>(h), buf, len, off);
}
int rec_sync(void* h) {
    return vzi_sync(static_cast<vzi*>(h));
}

// The record and the table point at each other, so one must be declared ahead. Without extern this
// would be a definition of a const object, which needs an initializer.
extern const bd_drv g_bdrv_vzi;

bd_plug_rec g_vzi_rec = {.builtin = {
                             .kind = BD_PLUG_BUILTIN,         // built-in form
                             .drv = &g_bdrv_vzi,              // the table it serves
                             .open = rec_open,                // vzi_open
                             .close = rec_close,              // vzi_close
                             .size = rec_size,                // the source's size
                             .sector_size = rec_sector_size,  // the source's sector size
                             .size_kind = nullptr,            // fixed
                             .pread = rec_pread,              //
                             .pwrite = rec_pwrite,            //
                             .sync = rec_sync,                //
                         }};

const bd_drv g_bdrv_vzi = {
    .type = BD_DRV_VZI,               // driver type
    .user = &g_vzi_rec,               // the adapter record
    .name = "vzi",                    // driver name
    .exts = nullptr,                  // plug-ins only
    .support_open = 0,                // plug-ins only
    .bdrv_probe = bdrv_vzi_probe,     // "wcache" query or ".vzi" path
    .bdrv_open = comm_plugin_open,    // the adapter's slots
    .bdrv_close = plug_comm_close,    //
    .bdrv_read = comm_plugin_read,    //
    .bdrv_readz = nullptr,            // no compressed transport
    .bdrv_write = comm_plugin_write,  //
    .bdrv_writez = nullptr,           // no compressed transport
    .bdrv_size = plug_comm_size,      //
    .bdrv_ioctl = comm_plugin_ioctl,  //
    .caps = 0,
    .bdrv_pread_mt = nullptr,  // reads on one thread
};

}  // namespace

int bdrv_vzi_is_path(const char* name) noexcept {
    char path[URL_PART_SIZE];
    // The conditional applies to the whole && chain, so a null name or a path that cannot be
    // extracted also gives -1. "disk.VZI" matches, "disk.vzi.bak" does not.
    return name != nullptr && url_get_path(name, path) == 0 && str_iends_with(path, ".vzi") ? 0
                                                                                            : -1;
}

int bdrv_vzi_probe(const char* name, uint32_t /*flags*/, void* /*user*/) noexcept {
    if (name == nullptr)
        return -1;
    if (url_query_has_key(name, "wcache"))
        return 0;
    return url_get_type(name) == URL_TYPE_FILE ? bdrv_vzi_is_path(name) : -1;
}

int bdrv_vzi_register() noexcept {
    vzi_types_init();
    vzi_set_raw_ops(&g_bd_source);
    bd_set_cache_name_fn(cache_name);
    // Registered last: from here on an open can reach this driver, and the cache below it needs
    // its types and source operations by then.
    return bd_drv_register(&g_bdrv_vzi);
}
