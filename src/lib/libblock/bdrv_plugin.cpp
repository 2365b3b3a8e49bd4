// Disk plug-ins: loading a shared library by its absolute path, looking up its
// vz_disk_plug_ entry points, and the driver table that serves it through the adapter.
#include <cstring>

#include "libblock/block_log.h"
#include "libblock/plug_comm.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

// Looks one entry point up into slot; false when it is missing.
template <typename Fn>
bool find(void* lib, const char* name, Fn* slot) {
    void* sym = os_dlsym(lib, name);
    if (sym == nullptr)
        return false;
    *slot = reinterpret_cast<Fn>(sym);
    return true;
}

// The constant false lets a caller log the name and fail in one expression, either as a return
// value or as the right side of an ||.
bool missing(const char* name) {
    BLK_DBG("os_dlsym %s failed", name);
    return false;
}

// Every entry point in the order of the plug-in interface; the informational ones are
// called and logged as they are found.
bool bind(void* lib, bd_plug_library* r, const char* path) {
    if (!find(lib, "vz_disk_plug_name", &r->name)) {
        BLK_DBG("os_dlsym [%s] vz_disk_plug_name failed", path);
        return false;
    }
    // The pointer is kept, not copied, and later becomes the driver table's name, so the plug-in's
    // string must stay valid as long as the table is used.
    r->plugin_name = r->name();
    if (r->plugin_name == nullptr || r->plugin_name[0] == '\0') {
        BLK_ERR("[%s] gives no plug-in name\n", path);
        return false;
    }
    BLK_DBG("plugin_name=[%s]\n", r->plugin_name);
    if (!find(lib, "vz_disk_plug_version", &r->version))
        return missing("vz_disk_plug_version");
    const char* version = r->version();
    BLK_DBG("plugin_version=[%s]\n", version ? version : "");
    if (!find(lib, "vz_disk_plug_support_exts", &r->support_exts))
        return missing("vz_disk_plug_support_exts");
    const char* exts = r->support_exts();
    BLK_DBG("exts=[%s]\n", exts ? exts : "");
    if (!find(lib, "vz_disk_plug_support_open", &r->support_open))
        return missing("vz_disk_plug_support_open");
    BLK_DBG("support_open=[%d]\n", r->support_open());
    if (!find(lib, "vz_disk_plug_init", &r->init))
        return missing("vz_disk_plug_init");
    // The plug-in receives the record's size and the log function here, before the lookups below,
    // so its init has already run even when one of those fails and the load is refused.
    const vz_disk_plug_init_rec init = {sizeof(vz_disk_plug_init_rec), log2_plugin_printf};
    r->init(&init);
    // The chain stops at the first entry point not found: missing() logs that name and its false
    // ends the whole expression.
    return (find(lib, "vz_disk_plug_probe", &r->probe) || missing("vz_disk_plug_probe")) &&
           (find(lib, "vz_disk_plug_open", &r->open) || missing("vz_disk_plug_open")) &&
           (find(lib, "vz_disk_plug_close", &r->close) || missing("vz_disk_plug_close")) &&
           (find(lib, "vz_disk_plug_last_errno", &r->last_errno) ||
            missing("vz_disk_plug_last_errno")) &&
           (find(lib, "vz_disk_plug_fsize", &r->fsize) || missing("vz_disk_plug_fsize")) &&
           (find(lib, "vz_disk_plug_sector_size", &r->sector_size) ||
            missing("vz_disk_plug_sector_size")) &&
           (find(lib, "vz_disk_plug_is_fixed_size", &r->is_fixed_size) ||
            missing("vz_disk_plug_is_fixed_size")) &&
           (find(lib, "vz_disk_plug_pread", &r->pread) || missing("vz_disk_plug_pread")) &&
           (find(lib, "vz_disk_plug_pwrite", &r->pwrite) || missing("vz_disk_plug_pwrite"));
}

}  // namespace

// Returns 0 when the plug-in accepts the name and -1 otherwise. user is the record that
// libplugin_init stored in the table, and its kind is checked before the library part is used.
int bdrv_plugin_probe(const char* path, uint32_t flags, void* user) noexcept {
    auto* rec = static_cast<bd_plug_rec*>(user);
    if (rec == nullptr || bd_plug_kind(rec) != BD_PLUG_LIBRARY)
        return -1;
    bd_plug_library& l = rec->library;
    if (l.probe(path, flags) != 0)
        return -1;
    // The flag lives in the plug-in's record, so the choice is logged at the first match and not
    // at each later probe.
    if (!l.announced) {
        BLK_LOG(LOG2_DBG | LOG2_F_NET, "use plugin [%s] [%s]\n", l.path, l.plugin_name);
        l.announced = 1;
    }
    return 0;
}

// Returns a table that the caller releases with libplugin_free, or null on failure. The record is
// filled first and the table last, so no half-filled table is handed out.
bd_drv* libplugin_init(const char* path) noexcept {
    // Null is tested first because the other two tests read the string. "/opt/p.so" passes, while
    // "p.so" and "./p.so" are refused by the slash test.
    if (path == nullptr || !path_is_absolute(path) || path[0] != '/') {
        // A bare or relative name would be searched for by the loader, also in places
        // the user did not name.
        BLK_ERR("plug-in [%s] refused: give the library by its absolute path\n", path ? path : "");
        return nullptr;
    }
    auto* rec = static_cast<bd_plug_rec*>(os_calloc(1, sizeof(bd_plug_rec)));
    if (rec == nullptr)
        return nullptr;
    rec->library.kind = BD_PLUG_LIBRARY;
    BLK_DBG("[%s] ==>\n", path);
    void* lib = os_dlopen2(path);
    if (lib == nullptr) {
        const char* why = os_dlerror();
        BLK_DBG("os_dlopen2 [%s] error: %s", path, why ? why : "");
        os_free(rec);
        return nullptr;
    }
    bd_plug_library& l = rec->library;
    if (!bind(lib, &l, path)) {
        os_free(rec);
        return nullptr;
    }
    // Sync is the one optional entry point: without it the plug-in still loads, and the null slot
    // records its absence.
    if (!find(lib, "vz_disk_plug_sync", &l.sync)) {
        BLK_DBG("os_dlsym vz_disk_plug_sync failed\n");
        l.sync = nullptr;
    }
    // The length includes the terminator, which the memcpy below relies on: "/p.so" has 5
    // characters, so 6 bytes are allocated and copied.
    const size_t plen = strlen(path) + 1;
    l.path = static_cast<char*>(os_malloc(plen));
    auto* drv = static_cast<bd_drv*>(os_calloc(1, sizeof(bd_drv)));
    // Both allocations are tested together, so either pointer may be null when it is freed here.
    if (l.path == nullptr || drv == nullptr) {
        os_free(l.path);
        os_free(drv);
        os_free(rec);
        return nullptr;
    }
    memcpy(l.path, path, plen);
    l.announced = 0;
    drv->type = BD_DRV_PLUGIN;
    drv->user = rec;
    drv->name = l.plugin_name;
    drv->exts = l.support_exts();
    drv->support_open = l.support_open();
    // Slots not set here stay null from os_calloc. With no bdrv_pread_mt, for instance, the core's
    // concurrent_read gives no threaded read, and zero caps make bd_extend_test return 0 at once.
    drv->bdrv_probe = bdrv_plugin_probe;
    drv->bdrv_open = comm_plugin_open;
    drv->bdrv_close = plug_comm_close;
    drv->bdrv_read = comm_plugin_read;
    drv->bdrv_write = comm_plugin_write;
    drv->bdrv_size = plug_comm_size;
    drv->bdrv_ioctl = comm_plugin_ioctl;
    return drv;
}

void libplugin_free(bd_drv* drv) noexcept {
    if (drv == nullptr)
        return;
    // The record is fetched before the table goes, and its path is freed before the record itself.
    // The name and extension strings came from the plug-in and are not freed here.
    auto* rec = static_cast<bd_plug_rec*>(drv->user);
    if (rec != nullptr && bd_plug_kind(rec) == BD_PLUG_LIBRARY)
        os_free(rec->library.path);
    os_free(rec);
    os_free(drv);
}
