// Opening the write cache: the source name, the source itself, the cache path (memory,
// the default name under VZ_CACHE, or a configured name), the cache file, and its head
// and block table checked before they are used.
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "libpal/env/os_env.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vars.h"
#include "libvzi/fcache_impl.h"

namespace {

constexpr char kMemory[] = "memory";

// A name for a log line: secrets hidden.
struct hidden {
    char text[URL_TEXT_SIZE];
    explicit hidden(const char* s) {
        str_hide_secrets(s, text, sizeof text);
    }
};

bool is_pow2(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// The directory part of a name: everything up to and including its last "/".
void dir_part(const char* name, char* out, size_t size) {
    str_safecopy_trunc(out, size, name);
    char* q = strchr(out, '?');
    if (q != nullptr)
        *q = '\0';
    char* slash = strrchr(out, '/');
    if (slash != nullptr)
        slash[1] = '\0';
    else
        out[0] = '\0';
}

// The source's name from the open parameters (URL_TEXT_SIZE bytes). -1 when it cannot be
// formed or names the project itself.
int raw_name(const vzi_open_param* p, char* out) {
    if (p->proj_path == nullptr) {
        if (str_safecopy(out, URL_TEXT_SIZE, p->raw_file) != 0)
            return -1;
        // Keys of the cache, not of the source.
        url_del_query(out, "wcache");
        url_del_query(out, "wcache_read");
        url_del_query(out, "wcache_max_size");
    } else {
        hidden r(p->raw_file), q(p->param);
        VZI_LOG(LOG2_DBG, "raw_file=[%s] param=[%s]\n", r.text, q.text);
        if (p->raw_file[0] == '\0')
            return -1;
        if (url_is_absolute(p->raw_file)) {
            if (str_safecopy(out, URL_TEXT_SIZE, p->raw_file) != 0)
                return -1;
        } else {
            dir_part(p->proj_path, out, URL_TEXT_SIZE);
            if (str_safecat(out, URL_TEXT_SIZE, p->raw_file) != 0)
                return -1;
        }
        if (p->param[0] != '\0' && url_append_query(out, p->param) != 0)
            return -1;
    }
    url_del_query(out, "flags");
    url_del_query(out, "sector_off");
    url_del_query(out, "vol_idx");
    hidden u(out);
    VZI_LOG(LOG2_DBG, "url=[%s]\n", u.text);
    return 0;
}

bool names_itself(const vzi_open_param* p, const char* raw) {
    if (p->proj_path == nullptr)
        return false;
    char a[URL_PART_SIZE], b[URL_PART_SIZE];
    if (url_get_path(raw, a) != 0 || url_get_path(p->proj_path, b) != 0)
        return false;
    char ra[PL_MAX_PATH], rb[PL_MAX_PATH];
    path_resolve(a, nullptr, ra);
    path_resolve(b, nullptr, rb);
    return ra[0] != '\0' && strcmp(ra, rb) == 0;
}

// Opens the source read-only and takes its size and sector size.
int open_raw(fcache_ctx* c, const vzi_open_param* p, const char* name) {
    os_file_flags rf =
        p->flags & ~static_cast<os_file_flags>(OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR |
                                               OS_FILE_CREAT | OS_FILE_APPEND | OS_FILE_TRUNC);
    rf |= OS_FILE_RDONLY;
    c->raw_ops = vzi_get_raw_ops();
    c->raw = c->raw_ops->open(name, rf, p->cancel, p->err);
    if (c->raw == nullptr) {
        hidden u(name);
        VZI_LOG(LOG2_ERR, "bd_open2s url=%s oflag=0x%x error: %s\n", u.text, rf, errp_msg(p->err));
        return -1;
    }
    uint64_t size = 0;
    uint32_t sector = 0;
    if (c->raw_ops->info(c->raw, &size, &sector) != 0) {
        c->raw_ops->perror(c->raw, p->err);
        return -1;
    }
    if (!is_pow2(sector) || sector > VZI_MAX_BLOCK_SIZE) {
        ERRP_SET(p->err, VERR_PARAM, "source sector size %u", sector);
        return -1;
    }
    c->file_size = size;
    c->sector_size = sector;
    return 0;
}

// The project file beside a cache of the "wcache" form: the cache path with the
// extension of its base name replaced by ".vzi".
void write_side_project(const vzi_open_param* p, const char* cache) {
    char proj[PL_MAX_PATH];
    if (str_safecopy(proj, sizeof proj, cache) != 0)
        return;
    char* base = path_basename(proj);
    char* dot = strrchr(base, '.');
    if (dot != nullptr && dot != base)
        *dot = '\0';
    if (str_safecat(proj, sizeof proj, ".vzi") != 0 || strcmp(proj, cache) == 0)
        return;
    char raw[URL_TEXT_SIZE];
    if (str_safecopy(raw, sizeof raw, p->dev_name ? p->dev_name : p->raw_file) != 0)
        return;
    url_del_query(raw, "flags");
    url_del_query(raw, "wcache");
    // A relative local source was named from the working directory; the project reads
    // relative names from its own directory, so it keeps the absolute path.
    if (url_is_plain_path(raw) && !path_is_absolute(raw)) {
        char* q = strchr(raw, '?');
        char query[URL_TEXT_SIZE] = "";
        if (q != nullptr) {
            str_safecopy_trunc(query, sizeof query, q);
            *q = '\0';
        }
        char abs[PL_MAX_PATH];
        path_resolve(raw, nullptr, abs);
        if (abs[0] == '\0' ||
            str_sprintf_s(raw, sizeof raw, "%s%s", abs, query) >= static_cast<int>(sizeof raw))
            return;
    }
    if (vzi_create_wcache_proj(proj, raw, cache) != 0)
        VZI_LOG(LOG2_ERR | LOG2_F_ERRNO, "vzi_create_wcache_proj error: ");
}

// The cache path into c->path; 1 for memory mode, 0 for a path, -1 on failure.
int choose_cache(fcache_ctx* c, const vzi_open_param* p) {
    const bool wform = p->proj_path == nullptr;
    VZI_LOG(LOG2_DBG, "cache_file=[%s]\n", p->cache_file);
    if (strcmp(p->cache_file, kMemory) == 0)
        return 1;
    char name[PL_MAX_PATH];
    const bool by_default = p->cache_file[0] == '\0';
    if (by_default) {
        char def[PL_MAX_PATH];
        vzi_default_cache_name(wform && p->dev_name ? p->dev_name : p->raw_file, def, sizeof def);
        str_expand_env_pct_buf(def, name, sizeof name);
        VZI_LOG(LOG2_DBG, "cache_file= use default\n");
    } else {
        str_expand_env_pct_buf(p->cache_file, name, sizeof name);
    }
    const char* vzc = os_getenv("VZ_CACHE");
    if (name[0] == '\0' || (by_default && (vzc == nullptr || vzc[0] == '\0'))) {
        ERRP_SET(p->err, VERR_PARAM,
                 "no cache file name: set VZ_CACHE to the directory for cache files, or "
                 "give wcache= a path");
        return -1;
    }
    path_normalize(name);
    VZI_LOG(LOG2_DBG, "cache_file_2=[%s]\n", name);
    char joined[PL_MAX_PATH];
    if (!path_is_absolute(name) && !by_default) {
        char prefix[PL_MAX_PATH];
        if (wform) {
            if (vzc == nullptr || vzc[0] == '\0') {
                ERRP_SET(p->err, VERR_PARAM,
                         "relative cache file [%s] needs VZ_CACHE, which is not set", name);
                return -1;
            }
            VZI_LOG(LOG2_DBG, "t_path=[%s]\n", vzc);
            str_safecopy_trunc(prefix, sizeof prefix, vzc);
        } else {
            dir_part(p->proj_path, prefix, sizeof prefix);
        }
        path_build2(joined, sizeof joined, prefix[0] ? prefix : ".", name);
        str_safecopy_trunc(name, sizeof name, joined);
    }
    // Still relative (a relative VZ_CACHE or project directory): from the working
    // directory, so the cache does not move with later changes of it.
    path_resolve(name, nullptr, joined);
    if (joined[0] == '\0') {
        ERRP_SET(p->err, VERR_PARAM, "cache file path too long");
        return -1;
    }
    str_safecopy_trunc(c->path, sizeof c->path, joined);
    if (wform)
        write_side_project(p, c->path);
    VZI_LOG(LOG2_DBG, "cache_file_real=[%s]\n", c->path);
    if (os_path_is_dir(c->path) == 1) {
        VZI_LOG(LOG2_ERR, "cache_file=[%s] is_dir\n", c->path);
        ERRP_SET(p->err, VERR_PARAM, "cache_file=[%s] is a directory", c->path);
        return -1;
    }
    return 0;
}

// A project file names a cache that holds the copies of the blocks written through it;
// without them a reader would get the source's bytes in their place and take them for
// the project's. A writer may still start the cache (a new project); a "wcache" name
// that finds no cache is a new project too, whose reads come from the source.
int refuse_lost_cache(fcache_ctx* c, const vzi_open_param* p, int code, const char* what) {
    VZI_LOG(LOG2_ERR, "cache file [%s] %s\n", c->path, what);
    ERRP_SET(p->err, code,
             "cache file [%s] %s: the copies of the blocks written through the project are "
             "not there, and its source alone is not what the project holds",
             c->path, what);
    return -1;
}

int open_cache_file(fcache_ctx* c, const vzi_open_param* p) {
    const bool missing = os_path_is_dir(c->path) < 0;
    os_file_flags ff = c->read_only ? OS_FILE_RDONLY : OS_FILE_RDWR;
    if (missing) {
        if (c->read_only && p->proj_path != nullptr)
            return refuse_lost_cache(c, p, VERR_FILE_NOT_FOUND,
                                     "of the project is missing (removed, or never written)");
        c->is_new = 1;
        if (c->read_only)
            return 0;  // a new project: every read comes from the source
        ff |= OS_FILE_CREAT;
    }
    c->file = os_file_open(c->path, ff);
    if (c->file == nullptr) {
        const int eno = errno;
        VZI_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_file_open url=%s oflag=0x%x error: ", c->path, ff);
        ERRP_SET(p->err, os_verr_get(eno), "open %s failed [%s]", c->path, os_errno_str(eno));
        return -1;
    }
    if (os_file_size(c->file) == 0) {
        // Emptied, or made by a writer that stored nothing yet: no head says what it holds.
        if (c->read_only)
            return refuse_lost_cache(c, p, VERR_BAD_FILE_HEAD, "is empty (no head)");
        c->is_new = 1;
    }
    return 0;
}

// The head of an existing cache file, checked against the source.
int load_head(fcache_ctx* c, const vzi_open_param* p) {
    uint8_t h[VZI_HEAD_SIZE];
    const ssize_t n = os_file_pread(c->file, h, sizeof h, 0);
    if (n < 0) {
        const int eno = errno;
        VZI_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_file_pread url=%s error: ", c->path);
        ERRP_SET(p->err, os_verr_get(eno), "read [%s] failed [%s]", c->path, os_errno_str(eno));
        return -1;
    }
    if (n != static_cast<ssize_t>(sizeof h)) {
        ERRP_SET(p->err, VERR_BAD_FILE_HEAD, "[%s] invalid head", c->path);
        return -1;
    }
    if (memcmp(h, "VZI0", 4) == 0)
        c->order = ORDER_BE;
    else if (memcmp(h, "VZI1", 4) == 0)
        c->order = ORDER_LE;
    else {
        ERRP_SET(p->err, VERR_BAD_MAGIC, "[%s] invalid magic", c->path);
        return -1;
    }
    VZI_LOG(LOG2_DBG, "endian=%d\n", c->order);
    const int o = c->order == ORDER_BE ? MEM_ORDER_BE : MEM_ORDER_LE;
    memcpy(c->magic, h, 4);
    c->major = mem_get16(o, h, 4);
    c->minor = mem_get16(o, h, 6);
    const uint32_t sector = mem_get32(o, h, 8);
    c->block_size = mem_get32(o, h, 12);
    const uint64_t size = mem_get64(o, h, 16);
    // Any minor version reads; another major version is a layout this code does not know.
    if (c->major != VZI_MAJOR) {
        ERRP_SET(p->err, VERR_BAD_FILE_HEAD,
                 "[%s] invalid head: major version %u at file offset 4 (this program reads %u)",
                 c->path, c->major, VZI_MAJOR);
        return -1;
    }
    // Sector sizes are those of devices: 512 to 4096 bytes, a power of two.
    if (!is_pow2(sector) || sector < VZI_MIN_SECTOR || sector > VZI_MAX_SECTOR) {
        ERRP_SET(p->err, VERR_BAD_FILE_HEAD,
                 "[%s] invalid head: sector size %u at file offset 8 (a power of two from %u "
                 "to %u)",
                 c->path, sector, VZI_MIN_SECTOR, VZI_MAX_SECTOR);
        return -1;
    }
    if (!is_pow2(c->block_size) || c->block_size > VZI_MAX_BLOCK_SIZE || c->block_size < sector) {
        ERRP_SET(p->err, VERR_BAD_FILE_HEAD, "[%s] invalid head: sector %u block %u", c->path,
                 sector, c->block_size);
        return -1;
    }
    if (size != c->file_size) {
        ERRP_SET(p->err, VERR_VERSION, "[%s] mismatch file_size", c->path);
        return -1;
    }
    c->sector_size = sector;
    return 0;
}

// The block table of an existing file: every entry 0 or a whole block inside the file,
// on a block boundary behind the table.
int load_table(fcache_ctx* c, const vzi_open_param* p) {
    const uint64_t tlen = c->count * 8;
    const int64_t fsize = os_file_size(c->file);
    if (fsize < 0 || static_cast<uint64_t>(fsize) < VZI_HEAD_SIZE + tlen) {
        ERRP_SET(p->err, VERR_BAD_FILE_HEAD, "[%s] invalid head_2", c->path);
        return -1;
    }
    auto* t = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(tlen ? tlen : 1)));
    if (t == nullptr) {
        ERRP_SET(p->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    const ssize_t n = os_file_pread(c->file, t, static_cast<size_t>(tlen), VZI_HEAD_SIZE);
    int rc = 0;
    if (n < 0) {
        const int eno = errno;
        ERRP_SET(p->err, os_verr_get(eno), "read [%s] failed [%s]", c->path, os_errno_str(eno));
        rc = -1;
    } else if (static_cast<uint64_t>(n) != tlen) {
        ERRP_SET(p->err, VERR_BAD_FILE_HEAD, "[%s] invalid head_2", c->path);
        rc = -1;
    }
    const uint64_t first = VZI_HEAD_SIZE + tlen;
    const int o = c->order == ORDER_BE ? MEM_ORDER_BE : MEM_ORDER_LE;
    for (uint64_t i = 0; rc == 0 && i < c->count; ++i) {
        const uint64_t e = mem_get64(o, t, static_cast<size_t>(i) * 8);
        if (e != 0 && (e < first || (e - first) % c->block_size != 0 ||
                       e > static_cast<uint64_t>(fsize) - c->block_size)) {
            ERRP_SET(p->err, VERR_BAD_FILE_HEAD,
                     "[%s] block %" PRIu64 " entry %" PRIu64 " outside the copies", c->path, i, e);
            rc = -1;
        }
        c->table[i] = e;
    }
    os_free(t);
    return rc;
}

thread_local int g_depth = 0;  // opens of this thread in progress: nested projects

int open_steps(fcache_ctx* c, const vzi_open_param* p) {
    char name[URL_TEXT_SIZE];
    if (raw_name(p, name) != 0) {
        ERRP_SET(p->err, VERR_PARAM, "no usable raw_file in the project");
        return -1;
    }
    if (names_itself(p, name)) {
        ERRP_SET(p->err, VERR_PARAM, "project names itself as its raw_file");
        return -1;
    }
    if (open_raw(c, p, name) != 0)
        return -1;
    const int mode = choose_cache(c, p);
    if (mode < 0)
        return -1;
    c->memory = mode == 1;
    c->read_only = (p->flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) == 0;
    if (c->memory) {
        str_safecopy_trunc(c->path, sizeof c->path, kMemory);
        c->is_new = 1;
    } else if (open_cache_file(c, p) != 0) {
        return -1;
    }
    if (c->is_new) {
        memcpy(c->magic, "VZI1", 4);
        c->order = ORDER_LE;
        c->major = VZI_MAJOR;
        c->block_size = VZI_BLOCK_SIZE;
        c->read_limit = p->wcache_max_size;
    } else if (load_head(c, p) != 0) {
        return -1;
    }
    c->count = c->file_size / c->block_size + (c->file_size % c->block_size != 0);
    c->sectors_per_block = static_cast<int32_t>(c->block_size / c->sector_size);
    c->table = static_cast<uint64_t*>(os_calloc(c->count ? c->count : 1, sizeof(uint64_t)));
    if (c->table == nullptr) {
        VZI_LOG(LOG2_ERR, "malloc blen=%zu alloc failed\n", static_cast<size_t>(c->count * 8));
        ERRP_SET(p->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    if (!c->is_new && load_table(c, p) != 0)
        return -1;
    if (!c->memory) {
        c->block = static_cast<uint8_t*>(os_calloc(c->block_size, 1));
        if (c->block == nullptr) {
            ERRP_SET(p->err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
    }
    return 0;
}

}  // namespace

void* libfcache_open(const vzi_open_param* p) noexcept {
    VZI_LOG(LOG2_DBG, "==>\n");
    auto* c = static_cast<fcache_ctx*>(os_calloc(1, sizeof(fcache_ctx)));
    if (c == nullptr) {
        ERRP_SET(p->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    c->order = ORDER_UNKNOWN;
    c->err = p->err;
    c->wcache_read = p->wcache_read;
    // A project's source may itself be a vzi device: nesting is bounded, so a loop of
    // projects ends in a message instead of exhausting the stack.
    if (g_depth >= VZI_MAX_NESTING) {
        ERRP_SET(p->err, VERR_PARAM, "projects nest deeper than %d", VZI_MAX_NESTING);
        libfcache_close(c);
        return nullptr;
    }
    ++g_depth;
    const int rc = open_steps(c, p);
    --g_depth;
    if (rc != 0) {
        libfcache_close(c);
        return nullptr;
    }
    VZI_LOG(LOG2_DBG, "cache_read=%d block_size=%d", c->wcache_read,
            static_cast<int>(c->block_size));
    return c;
}
