// The driver registry: the built-in list in registration order, the plug-in list, the
// default driver (file) and the first-probe driver (vzi); start-up and shut-down of the
// block layer, and the one place where a driver is chosen for a name.
//
// Drivers that this build does not hold yet are registered as placeholders
// (bdrv_pending.cpp): their probes take their names, their open slot is empty, so such a
// name fails with the not-supported code naming the driver instead of being read as a
// plain file. A driver registered later under the same name takes the placeholder's
// place in the order.
#include <cstring>
#include <new>
#include <vector>

#include "libblock/bdrv_pending.h"
#include "libblock/block.h"
#include "libblock/block_client.h"
#include "libblock/block_int.h"
#include "libblock/block_log.h"
#include "libblock/plug_comm.h"
#include "libconf/conf.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

struct registry {
    std::vector<const bd_drv*> builtins;  // registration order
    std::vector<const bd_drv*> plugins;   // load order
    const bd_drv* first_probe = nullptr;  // vzi
    bool initialised = false;
};

registry& reg() {
    static registry r;
    return r;
}

bool same_name(const bd_drv* a, const bd_drv* b) {
    return a->name != nullptr && b->name != nullptr && std::strcmp(a->name, b->name) == 0;
}

bool takes(const bd_drv* drv, const char* path, uint32_t flags) {
    return drv != nullptr && drv->bdrv_probe != nullptr &&
           drv->bdrv_probe(path, flags, drv->user) == 0;
}

// Every driver type once: a number given to two kinds stops the build here (a duplicate
// case value), and a kind added to the enum but not here is a -Wswitch warning.
constexpr bool drv_type_listed(bd_drv_type t) {
    switch (t) {
        case BD_DRV_NONE:
        case BD_DRV_FILE:
        case BD_DRV_VZSD:
        case BD_DRV_CURL:
        case BD_DRV_VZZ:
        case BD_DRV_VZI:
        case BD_DRV_VDI:
        case BD_DRV_VMDK2:
        case BD_DRV_SMIF:
        case BD_DRV_AFF4:
        case BD_DRV_PLUGIN:
        case BD_DRV_MEM:
            return true;
    }
    return false;
}
static_assert(drv_type_listed(BD_DRV_VDI) && drv_type_listed(BD_DRV_MEM));

}  // namespace

int bd_drv_register(const bd_drv* drv) noexcept {
    if (!BLK_CHECK(drv != nullptr, "drv"))
        return -1;
    registry& r = reg();
    if (drv->name != nullptr && std::strcmp(drv->name, "vzi") == 0)
        r.first_probe = drv;
    for (const bd_drv*& d : r.builtins) {
        if (same_name(d, drv)) {
            d = drv;
            return 0;
        }
    }
    try {
        r.builtins.push_back(drv);
    } catch (const std::bad_alloc&) {
        BLK_ERR("driver [%s] not registered: out of memory\n", drv->name);
        return -1;
    }
    return 0;
}

int bd_init() noexcept {
    registry& r = reg();
    if (r.initialised)
        return 0;
    r.initialised = true;
    bd_client_find_dir();
    // The order decides the choice: probed from the last to the first, the file driver
    // (which takes every name) last.
    bd_drv_register(&bdrv_file);
    bd_drv_register(&bdrv_mem);
    bd_drv_register(&bdrv_pending_vzsd);
    bd_drv_register(&bdrv_pending_vzz);
    bd_drv_register(&bdrv_pending_vzi);
    bd_drv_register(&bdrv_pending_curl);
    bd_drv_register(&bdrv_pending_vdi);
    bd_drv_register(&bdrv_pending_smif);
    bd_drv_register(&bdrv_pending_vmdk2);
    bd_drv_register(&bdrv_pending_aff4);
    return 0;
}

int bd_fini() noexcept {
    registry& r = reg();
    // The drivers' own shut-downs come with the drivers that need one (vzsd, curl). The
    // initialised flag stays: the layer is started once per process, and after this no
    // name has a driver.
    for (const bd_drv* d : r.plugins)
        libplugin_free(const_cast<bd_drv*>(d));
    r.plugins.clear();
    r.plugins.shrink_to_fit();
    r.builtins.clear();
    r.builtins.shrink_to_fit();
    r.first_probe = nullptr;
    return 0;
}

const bd_drv* bd_drv_default() noexcept {
    return &bdrv_file;
}

const bd_drv* bd_drv_select(const char* path, uint32_t flags) noexcept {
    if (path == nullptr)
        return nullptr;
    registry& r = reg();
    if (takes(r.first_probe, path, flags))
        return r.first_probe;
    for (const bd_drv* d : r.plugins) {
        if (takes(d, path, flags))
            return d;
    }
    for (auto it = r.builtins.rbegin(); it != r.builtins.rend(); ++it) {
        if (takes(*it, path, flags))
            return *it;
    }
    return nullptr;
}

const bd_drv* bd_drv_for_path(const char* name) noexcept {
    if (name == nullptr)
        return nullptr;
    char* path = new (std::nothrow) char[URL_TEXT_SIZE];
    if (path == nullptr)
        return nullptr;
    errp e{};
    const bd_drv* drv = nullptr;
    if (bd_client_resolve(name, path, URL_TEXT_SIZE, &e) == 0)
        drv = bd_drv_select(path, OS_FILE_RDONLY);
    delete[] path;
    return drv;
}

int32_t bd_drv_type_of(const char* name) noexcept {
    const bd_drv* d = bd_drv_for_path(name);
    return d != nullptr ? d->type : BD_DRV_NONE;
}

const char* bd_drv_name_of(const char* name) noexcept {
    const bd_drv* d = bd_drv_for_path(name);
    return d != nullptr && d->name != nullptr ? d->name : "unkown";
}

int bd_load_plugin_list(const char* text) noexcept {
    if (text == nullptr)
        return 0;
    registry& r = reg();
    const char* p = text;
    while (*p != '\0') {
        const char* bar = std::strchr(p, '|');
        const size_t n = bar != nullptr ? static_cast<size_t>(bar - p) : std::strlen(p);
        char path[4096];
        if (n != 0 && n < sizeof path) {
            std::memcpy(path, p, n);
            path[n] = '\0';
            bd_drv* drv = libplugin_init(path);
            if (drv != nullptr) {
                try {
                    r.plugins.push_back(drv);
                } catch (const std::bad_alloc&) {
                    libplugin_free(drv);
                }
            }
        }
        p += n;
        if (*p == '|')
            ++p;
    }
    return 0;
}

int bd_load_conf_plugins(const char* path) noexcept {
    conf* c = conf_load(path);
    if (c == nullptr) {
        BLK_DBG("load [%s] failed\n", path != nullptr ? path : "");
        return -1;
    }
    char list[4096] = "";
    for (int i = 0;; ++i) {
        char key[16];
        str_sprintf_s(key, sizeof key, "%d", i);
        if (conf_has_key(c, "bd_plugins_load", key) == 0)
            break;
        const char* v = conf_get_str(c, "bd_plugins_load", key, "");
        if (list[0] != '\0')
            str_safecat_trunc(list, sizeof list, "|");
        str_safecat_trunc(list, sizeof list, v);
    }
    conf_free(c);
    BLK_DBG("bd_plug_list=[%s]\n", list);
    if (list[0] != '\0')
        bd_load_plugin_list(list);
    return 0;
}
