// Probes of the drivers still to come (vzsd, vzz, vzi, curl, vdi, smif, vmdk2, aff4),
// each in a table with every other slot empty; see bdrv_pending.h.
#include "libblock/bdrv_pending.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "libblock/block_int.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_url.h"

bool bd_local_path_ends(const char* name, const char* suffix) noexcept {
    if (name == nullptr || url_get_type(name) != URL_TYPE_FILE)
        return false;
    char* path = new (std::nothrow) char[URL_PART_SIZE];
    if (path == nullptr)
        return false;
    const bool r = url_get_path(name, path) == 0 && str_iends_with(path, suffix) != 0;
    delete[] path;
    return r;
}

bool bd_name_starts(const char* name, const char* prefix) noexcept {
    return name != nullptr && str_istarts_with(name, prefix) != 0;
}

namespace {

int vzsd_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return bd_name_starts(path, "vzp://") || bd_name_starts(path, "vzps://") ? 0 : 1;
}

int vzz_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return bd_local_path_ends(path, ".vzz") ? 0 : 1;
}

int vzi_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return url_query_has_key(path, "wcache") != 0 || bd_local_path_ends(path, ".vzi") ? 0 : 1;
}

int curl_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    for (const char* s : {"ftp://", "ftps://", "http://", "https://", "scp://", "sftp://"}) {
        if (bd_name_starts(path, s))
            return 0;
    }
    return 1;
}

int vdi_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return bd_local_path_ends(path, ".vdi") ? 0 : 1;
}

// The image names are the image layer's (bd_set_image_name_fn): without it, none.
int smif_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    const bd_image_name_fn is_image = bd_image_name_hook();
    if (is_image == nullptr || path == nullptr || url_get_type(path) != URL_TYPE_FILE)
        return 1;
    char* local = new (std::nothrow) char[URL_PART_SIZE];
    if (local == nullptr)
        return 1;
    const bool r = url_get_path(path, local) == 0 && is_image(local) != 0;
    delete[] local;
    return r ? 0 : 1;
}

int vmdk2_probe(const char* path, uint32_t flags, void* /*user*/) {
    return (flags & OS_FILE_RDONLY) == 0 && bd_local_path_ends(path, ".vmdk") ? 0 : 1;
}

int aff4_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return bd_local_path_ends(path, ".aff4") ? 0 : 1;
}

// A stand-in table: the driver's type, name and probe, and no other slot.
constexpr bd_drv pending(int32_t type, const char* name,
                         int (*probe)(const char* path, uint32_t flags, void* user)) {
    bd_drv d{};
    d.type = type;
    d.name = name;
    d.bdrv_probe = probe;
    return d;
}

}  // namespace

const bd_drv bdrv_pending_vzsd = pending(BD_DRV_VZSD, "vzsd", vzsd_probe);
const bd_drv bdrv_pending_vzz = pending(BD_DRV_VZZ, "vzz", vzz_probe);
const bd_drv bdrv_pending_vzi = pending(BD_DRV_VZI, "vzi", vzi_probe);
const bd_drv bdrv_pending_curl = pending(BD_DRV_CURL, "curl", curl_probe);
const bd_drv bdrv_pending_vdi = pending(BD_DRV_VDI, "vdi", vdi_probe);
const bd_drv bdrv_pending_smif = pending(BD_DRV_SMIF, "smif", smif_probe);
const bd_drv bdrv_pending_vmdk2 = pending(BD_DRV_VMDK2, "vmdk2", vmdk2_probe);
const bd_drv bdrv_pending_aff4 = pending(BD_DRV_AFF4, "aff4", aff4_probe);
