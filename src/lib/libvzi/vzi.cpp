// vzi devices: the project-type list, opening by project file or by "wcache" query,
// the forwarding calls, and writing a project file.
#include "libvzi/vzi.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

#include "libconf/conf.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_url.h"
#include "libvzcli/vz_conf_file.h"
#include "libvzi/fcache.h"
#include "libvzi/fcache_impl.h"

namespace {

const vzi_type g_cache_wfile = {
    .name = VZI_TYPE_CACHE_WFILE,          // the only project type
    .open = libfcache_open,                //
    .close = libfcache_close,              //
    .size = libfcache_size,                // the source's size
    .sector_size = libfcache_sector_size,  // the cache head's sector size
    .pread = libfcache_pread,              //
    .pwrite = libfcache_pwrite,            //
    .sync = libfcache_sync,                //
};

// Stays null until vzi_types_init runs; open_type fills it on first use when registration did not.
// It points at a static record, so nothing frees it.
const vzi_type* g_types = nullptr;  // the type list: set at driver registration

// Opens through the type list's record and wraps the type handle.
vzi* open_type(const vzi_open_param* p) {
    if (g_types == nullptr)
        vzi_types_init();
    void* th = g_types->open(p);
    if (th == nullptr)
        return nullptr;
    // The type's handle is already open here and has no other owner, so a failed wrapper
    // allocation must close it through the same record that opened it.
    auto* v = static_cast<vzi*>(os_malloc(sizeof(vzi)));
    if (v == nullptr) {
        g_types->close(th);
        return nullptr;
    }
    v->type = g_types;
    v->th = th;
    return v;
}

// Opens a device from its project file. The full name, query included, goes on as proj_path: a
// non-null proj_path is what makes libfcache_open resolve relative names from the project's
// directory and refuse a read-only open whose cache is missing.
vzi* open_project(const char* name, os_file_flags flags, void* cancel, errp* err) {
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0) {
        ERRP_SET(err, VERR_PARAM, "no path in the device name");
        return nullptr;
    }
    conf* cf = conf_load(path);
    if (cf == nullptr) {
        // Taken before the log call can change it; a load that failed without setting errno is
        // reported as ENOENT, so the error record does not get a code made from 0.
        const int eno = errno ? errno : ENOENT;
        VZI_LOG(LOG2_ERR, "conf_load [%s] failed", path);
        ERRP_SET(err, os_verr_get(eno), "conf_load [%s] failed [%s]", path, os_errno_str(eno));
        return nullptr;
    }
    const char* type = conf_get_str(cf, "base", "type", "");
    if (strcmp(type, VZI_TYPE_CACHE_WFILE) != 0) {
        ERRP_SET(err, VERR_PARAM, "Unsupported type=[%s]", type);
        conf_free(cf);
        return nullptr;
    }
    const char* q = strchr(name, '?');
    // Fields not set below stay zero: reads are not stored in the cache and dev_name is null.
    vzi_open_param p{};
    p.raw_file = conf_get_str(cf, VZI_TYPE_CACHE_WFILE, "raw_file", "");
    p.cache_file = conf_get_str(cf, VZI_TYPE_CACHE_WFILE, "cache_file", "");
    p.proj_path = name;
    // For "a.vzi?x=1" this is "x=1", which raw_name appends to the source's query; without a query
    // it is empty and nothing is appended.
    p.param = q ? q + 1 : "";
    p.flags = flags;
    p.cancel = cancel;
    p.err = err;
    vzi* v = open_type(&p);
    // Freed only after the open has returned, because p.raw_file and p.cache_file were obtained
    // from cf and are not copied here.
    conf_free(cf);
    return v;
}

// A line break inside a value would start a new line in the project file, which is line based. The
// cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and being rejected.
bool has_control(const char* s) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            return true;
    return false;
}

// True when an existing file at path is a project of ours (or no file is there).
bool may_replace(const char* path) {
    const int kind = os_path_is_dir(path);
    if (kind < 0)
        return true;
    if (kind == 1)
        return false;
    // A file that does not load as a configuration counts as foreign and is kept.
    conf* cf = conf_load(path);
    if (cf == nullptr)
        return false;
    const bool ours = strcmp(conf_get_str(cf, "base", "type", ""), VZI_TYPE_CACHE_WFILE) == 0;
    conf_free(cf);
    return ours;
}

// The project text written with mode 0600 from the start: it may hold a secret.
int write_private(const char* path, const char* text) {
    os_file* f = os_file_open(path, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC);
    if (f == nullptr)
        return -1;
    const size_t len = strlen(text);
    // The chain stops at the first failure, and the mode is set before any byte is written, so the
    // text never sits in a file with wider permissions.
    const bool ok = os_file_chmod(f, 0600) == 1 &&
                    os_file_pwrit(f, text, len, 0) == static_cast<ssize_t>(len) &&
                    os_file_fsync(f) == 1;
    // The close may overwrite errno, and write_side_project logs the value left by the failed
    // step.
    const int eno = errno;
    const bool closed = os_file_close(f) == 1;
    errno = eno;
    return ok && closed ? 0 : -1;
}

}  // namespace

void vzi_types_init() noexcept {
    g_types = &g_cache_wfile;
}

bool vzi_is_vzi_name(const char* name) noexcept {
    if (name == nullptr)
        return false;
    // Tested first, so a remote source with this key counts as well; the suffix test below takes
    // plain paths only.
    if (url_query_has_key(name, "wcache"))
        return true;
    char path[URL_PART_SIZE];
    return url_is_plain_path(name) && url_get_path(name, path) == 0 && str_iends_with(path, ".vzi");
}

vzi* vzi_open(const char* name, os_file_flags flags, void* cancel, errp* err,
              const char* name_given) noexcept {
    if (name == nullptr || strlen(name) > 8191) {
        ERRP_SET(err, VERR_PARAM, "device name missing or too long");
        return nullptr;
    }
    // The key wins over the suffix: "a.vzi?wcache=memory" puts a memory cache over the device
    // a.vzi instead of opening the project directly. raw_name removes the key before the source is
    // opened.
    if (!url_query_has_key(name, "wcache"))
        return open_project(name, flags, cancel, err);
    char cache[4096];
    // An empty value, as in "wcache=", makes choose_cache use the default name under VZ_CACHE.
    url_get_query_str(name, "wcache", "", cache, sizeof cache);
    vzi_open_param p{};
    p.raw_file = name;
    // The name as the caller gave it is used for the default cache name and the side project,
    // while raw_file is the one opened.
    p.dev_name = name_given ? name_given : name;
    p.cache_file = cache;
    p.param = "";
    p.flags = flags;
    p.wcache_read = url_get_query_int(name, "wcache_read", 0) != 0;
    // The size parser gives 0 (no limit) for a text it refuses: such a limit, a negative
    // one among them, is refused here rather than read as none.
    char limit[64];
    url_get_query_str(name, "wcache_max_size", "", limit, sizeof limit);
    if (limit[0] != '\0' && !str_size_valid(limit)) {
        ERRP_SET(err, VERR_PARAM,
                 "Invalid parameter: wcache_max_size=%s (a size in bytes, with an optional "
                 "unit suffix)",
                 limit);
        return nullptr;
    }
    p.wcache_max_size = url_get_query_size(name, "wcache_max_size", 0);
    p.cancel = cancel;
    p.err = err;
    return open_type(&p);
}

int vzi_close(vzi* v) noexcept {
    if (v == nullptr)
        return 0;
    // The wrapper is freed whatever the type's close returns, so v must not be used again even
    // after an error.
    const int rc = v->type->close(v->th);
    os_free(v);
    return rc;
}

// Unlike vzi_close, this and the forwarding calls below need a non-null v.
uint64_t vzi_size(vzi* v) noexcept {
    return v->type->size(v->th);
}

int32_t vzi_sector_size(vzi* v) noexcept {
    return v->type->sector_size(v->th);
}

ssize_t vzi_pread(vzi* v, void* buf, size_t len, uint64_t off) noexcept {
    return v->type->pread(v->th, buf, len, off);
}

ssize_t vzi_pwrite(vzi* v, const void* buf, size_t len, uint64_t off) noexcept {
    return v->type->pwrite(v->th, buf, len, off);
}

int vzi_sync(vzi* v) noexcept {
    return v->type->sync(v->th);
}

int vzi_create_wcache_proj(const char* proj_path, const char* raw_file,
                           const char* cache_file) noexcept {
    if (proj_path == nullptr || raw_file == nullptr || cache_file == nullptr ||
        has_control(raw_file) || has_control(cache_file)) {
        VZI_LOG(LOG2_ERR, "project [%s]: a value holds control characters\n",
                proj_path ? proj_path : "");
        errno = EINVAL;
        return -1;
    }
    if (!may_replace(proj_path)) {
        VZI_LOG(LOG2_ERR, "[%s] exists and is not a %s project: left as it is\n", proj_path,
                VZI_TYPE_CACHE_WFILE);
        errno = EEXIST;
        return -1;
    }
    // A cache beside its project is stored by base name, so both can be moved together:
    // "/d/a.cache" for "/d/a.vzi" becomes "a.cache", which choose_cache joins to the project's
    // directory again.
    const char* cache =
        path_same_dir(proj_path, cache_file) ? path_basename(cache_file) : cache_file;
    char raw_q[8192], cache_q[8192];
    str_quote_dq(raw_file, raw_q, sizeof raw_q);
    str_quote_dq(cache, cache_q, sizeof cache_q);
    // The fixed text takes 61 characters and the terminator one, so 64 leaves two spare; a longer
    // template needs a larger number.
    const size_t need = strlen(raw_q) + strlen(cache_q) + 64;
    auto* text = static_cast<char*>(os_malloc(need));
    if (text == nullptr)
        return -1;
    str_sprintf_s(text, need,
                  "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n", raw_q,
                  cache_q);
    char hidden[URL_TEXT_SIZE];
    // The masked copy serves the warning and also detects a secret: it differs from raw_file only
    // if something was hidden. The file itself gets the unmasked name.
    str_hide_secrets(raw_file, hidden, sizeof hidden);
    // Said at the console's default level, once per project in a process (a run opens
    // its devices again on retries), and without the secret itself.
    if (strcmp(hidden, raw_file) != 0 && vz_conf_first_secret_warning(proj_path))
        VZI_LOG(LOG2_ERR,
                "warning: project file [%s] stores a key or password: it keeps the source [%s] "
                "with its secret in the clear and is readable by its owner only (mode 0600); for "
                "remote sources name a saved session instead of credentials\n",
                proj_path, hidden);
    const int rc = write_private(proj_path, text);
    os_free(text);
    return rc;
}
