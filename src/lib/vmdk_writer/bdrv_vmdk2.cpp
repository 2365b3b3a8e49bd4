// The "vmdk2" driver: the built-in adapter record over the VMDK stream writer.
#include "vmdk_writer/bdrv_vmdk2.h"

#include "libblock/bdrv_pending.h"
#include "libblock/block.h"
#include "libblock/plug_comm.h"
#include "vmdk_writer/vmdk_writer.h"

namespace {

vmdk_ctx* ctx(void* h) {
    return static_cast<vmdk_ctx*>(h);
}

void* rec_open(const char* path, uint32_t flags, void* /*cancel*/, errp* err,
               const char* /*name*/) {
    return vmdk_open(path, flags, err);
}
// Finishes the stream of every image not opened complete.
int rec_close(void* h) {
    return vmdk_close(ctx(h));
}
uint64_t rec_size(void* h) {
    return vmdk_size(ctx(h));
}
int32_t rec_sector_size(void* h) {
    return vmdk_sector_size(ctx(h));
}
int32_t rec_size_kind(void* h) {
    return vmdk_size_type(ctx(h));
}
ssize_t rec_pread(void* h, void* buf, size_t len, uint64_t off) {
    return vmdk_pread(ctx(h), buf, len, off);
}
ssize_t rec_pwrite(void* h, const void* buf, size_t len, uint64_t off) {
    return vmdk_pwrite(ctx(h), buf, len, off);
}
int rec_sync(void* h) {
    return vmdk_sync(ctx(h));
}

extern const bd_drv g_bdrv_vmdk2;

bd_plug_rec g_vmdk2_rec = {.builtin = {
                               .kind = BD_PLUG_BUILTIN,         // built-in form
                               .drv = &g_bdrv_vmdk2,            // the table it serves
                               .open = rec_open,                // vmdk_open
                               .close = rec_close,              // finishes, frees
                               .size = rec_size,                // what the writer reports
                               .sector_size = rec_sector_size,  // 512
                               .size_kind = rec_size_kind,      // 5 complete, 2 growing
                               .pread = rec_pread,              // reads nothing
                               .pwrite = rec_pwrite,            // tail writes only
                               .sync = rec_sync,                // nothing to do
                           }};

const bd_drv g_bdrv_vmdk2 = {
    .type = BD_DRV_VMDK2,             // driver type
    .user = &g_vmdk2_rec,             // the adapter record
    .name = "vmdk2",                  // driver name
    .exts = nullptr,                  // plug-ins only
    .support_open = 0,                // plug-ins only
    .bdrv_probe = bdrv_vmdk2_probe,   // writing to a local ".vmdk"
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

int bdrv_vmdk2_probe(const char* name, uint32_t flags, void* /*user*/) noexcept {
    return (flags & OS_FILE_RDONLY) == 0 && bd_local_path_ends(name, ".vmdk") ? 0 : -1;
}

int bdrv_vmdk2_register() noexcept {
    return bd_drv_register(&g_bdrv_vmdk2);
}
