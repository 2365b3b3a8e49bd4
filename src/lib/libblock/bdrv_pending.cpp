// Probes of the drivers still to come (vzsd, vzz, vzi, curl, vdi, smif, vmdk2, aff4),
// each in a table with every other slot empty; see bdrv_pending.h.
#include "libblock/bdrv_pending.h"

#include <cstring>
#include <initializer_list>
#include <new>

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

int smif_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    for (const char* s : {".000", ".001", ".vmdk", ".vhd", ".vhdx", ".s01", ".e01", ".ex01", ".l01",
                          ".lx01", ".qcow", ".qcow2", ".qcow3"}) {
        if (bd_local_path_ends(path, s))
            return 0;
    }
    return 1;
}

int vmdk2_probe(const char* path, uint32_t flags, void* /*user*/) {
    return (flags & OS_FILE_RDONLY) == 0 && bd_local_path_ends(path, ".vmdk") ? 0 : 1;
}

int aff4_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return bd_local_path_ends(path, ".aff4") ? 0 : 1;
}

}  // namespace

const bd_drv bdrv_pending_vzsd = {
    .type = BD_DRV_VZSD,       // driver type
    .user = nullptr,           // no user data
    .name = "vzsd",            // driver name
    .exts = nullptr,           // plug-ins only
    .support_open = 0,         // plug-ins only
    .bdrv_probe = vzsd_probe,  // the names this driver will take
    .bdrv_open = nullptr,      // not in this build
    .bdrv_close = nullptr,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

const bd_drv bdrv_pending_vzz = {
    .type = BD_DRV_VZZ,       // driver type
    .user = nullptr,          // no user data
    .name = "vzz",            // driver name
    .exts = nullptr,          // plug-ins only
    .support_open = 0,        // plug-ins only
    .bdrv_probe = vzz_probe,  // the names this driver will take
    .bdrv_open = nullptr,     // not in this build
    .bdrv_close = nullptr,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

const bd_drv bdrv_pending_vzi = {
    .type = BD_DRV_VZI,       // driver type
    .user = nullptr,          // no user data
    .name = "vzi",            // driver name
    .exts = nullptr,          // plug-ins only
    .support_open = 0,        // plug-ins only
    .bdrv_probe = vzi_probe,  // the names this driver will take
    .bdrv_open = nullptr,     // not in this build
    .bdrv_close = nullptr,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

const bd_drv bdrv_pending_curl = {
    .type = BD_DRV_CURL,       // driver type
    .user = nullptr,           // no user data
    .name = "curl",            // driver name
    .exts = nullptr,           // plug-ins only
    .support_open = 0,         // plug-ins only
    .bdrv_probe = curl_probe,  // the names this driver will take
    .bdrv_open = nullptr,      // not in this build
    .bdrv_close = nullptr,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

const bd_drv bdrv_pending_vdi = {
    .type = BD_DRV_VDI,       // driver type
    .user = nullptr,          // no user data
    .name = "vdi",            // driver name
    .exts = nullptr,          // plug-ins only
    .support_open = 0,        // plug-ins only
    .bdrv_probe = vdi_probe,  // the names this driver will take
    .bdrv_open = nullptr,     // not in this build
    .bdrv_close = nullptr,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

const bd_drv bdrv_pending_smif = {
    .type = BD_DRV_SMIF,       // driver type
    .user = nullptr,           // no user data
    .name = "smif",            // driver name
    .exts = nullptr,           // plug-ins only
    .support_open = 0,         // plug-ins only
    .bdrv_probe = smif_probe,  // the names this driver will take
    .bdrv_open = nullptr,      // not in this build
    .bdrv_close = nullptr,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

const bd_drv bdrv_pending_vmdk2 = {
    .type = BD_DRV_VMDK2,       // driver type
    .user = nullptr,            // no user data
    .name = "vmdk2",            // driver name
    .exts = nullptr,            // plug-ins only
    .support_open = 0,          // plug-ins only
    .bdrv_probe = vmdk2_probe,  // the names this driver will take
    .bdrv_open = nullptr,       // not in this build
    .bdrv_close = nullptr,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

const bd_drv bdrv_pending_aff4 = {
    .type = BD_DRV_AFF4,       // driver type
    .user = nullptr,           // no user data
    .name = "aff4",            // driver name
    .exts = nullptr,           // plug-ins only
    .support_open = 0,         // plug-ins only
    .bdrv_probe = aff4_probe,  // the names this driver will take
    .bdrv_open = nullptr,      // not in this build
    .bdrv_close = nullptr,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};
