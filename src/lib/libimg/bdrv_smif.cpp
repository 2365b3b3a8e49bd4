// The image-library driver: chooses the back end by the file name, opens the image
// through its library and moves bytes at offsets. An EWF output is written strictly in
// order, and on close it receives the MD5 and SHA-1 of the bytes written, so that the
// stored digests cover the whole image; the two digests run on threads of their own
// (libpal/tframe/digest_pipe.h), each over a copy of the bytes the library took, in
// order, while the writing goes on.
//
// Damage is never passed off as data. A read the library fails, a read that ends short
// inside the media, and (EWF) a chunk that fails its checksum are format errors
// (VERR_BAD_FILE_BODY) naming the image and the offset; libewf's zero-filling of such
// chunks is switched off, and an EWF image whose segment files the library finds
// damaged or unfinished is refused at open (VERR_BAD_FILE_HEAD). After a failed read
// the library handle is opened anew before the next read, because a library's caches
// are not to be trusted once it has met damage.
#include "libimg/bdrv_smif.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "libblock/block_log.h"
#include "libimg/img_check.h"
#include "libimg/img_check_split.h"
#include "libimg/libyal_backend.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_console.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_url_query.h"
#include "libpal/tframe/digest_pipe.h"

namespace {

constexpr int kAccessRead = 1;     // the libraries' read access flag
constexpr int kAccessWrite = 2;    // libewf's write access flag
constexpr uint8_t kEwfFormat = 6;  // EnCase 6: stores SHA-1 as well as MD5

// 0 not yet, 1 done, 2 failed.
std::atomic<int> g_state{0};

// EWF outputs this process refused to continue: a later creating open of the same path
// is refused too, so that a retry never removes what the earlier pass wrote.
std::mutex g_refused_mu;
std::set<std::string>* g_refused = nullptr;

void remember_refused(const char* path) {
    std::lock_guard<std::mutex> lk(g_refused_mu);
    if (g_refused == nullptr)
        g_refused = new (std::nothrow) std::set<std::string>;
    if (g_refused == nullptr)
        return;
    try {
        g_refused->insert(path);
    } catch (...) {
    }
}

bool was_refused(const char* path) {
    std::lock_guard<std::mutex> lk(g_refused_mu);
    try {
        return g_refused != nullptr && g_refused->count(path) != 0;
    } catch (...) {
        return true;
    }
}

struct smif_handle {
    void* lib = nullptr;  // the library handle
    const libyal_backend* be = nullptr;
    uint32_t flags = 0;
    bool writing = false;  // an EWF image opened for writing
    bool opened = false;   // the library opened the image
    bool damaged = false;  // a read met damage: open the library handle anew first
    int64_t next = 0;      // the offset the next write must have
    uint32_t pad = 0;      // zeros that completed the source's last sector
    int32_t sector_size = 512;
    uint32_t bps = 512;          // the library's bytes per sector (checksum ranges)
    char path[URL_PART_SIZE]{};  // the image, for messages and to open it anew
    // A new EWF image is started (an older one removed, the first segment made) at the
    // first write, from the device name with its keys kept here.
    std::unique_ptr<char[]> name;
    // The MD5 and SHA-1 of the bytes the image took, on threads of their own.
    digest_pipe* digests = nullptr;
};

// The text after the first ':' of a library error text (the whole text without one),
// without leading blanks and the trailing line end.
void error_tail(const char* text, char* out, size_t size) {
    const char* p = strchr(text, ':');
    p = p != nullptr ? p + 1 : text;
    while (*p == ' ')
        ++p;
    str_safecopy_trunc(out, size, p);
    size_t n = strlen(out);
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r'))
        out[--n] = '\0';
}

// Records the library error as the device error (code -1) and frees it.
void set_lib_error(bd_dev* dev, const libyal_backend* be, void** err, const char* what) {
    char text[4096] = "";
    if (*err != nullptr)
        be->error_sprint(*err, text, sizeof text);
    char tail[4096];
    error_tail(text[0] != '\0' ? text : what, tail, sizeof tail);
    ERRP_SET(&dev->err, VERR_GENERAL, "%s", tail);
    be->error_free(err);
}

void log_backtrace(const libyal_backend* be, void* err) {
    if (err == nullptr)
        return;
    auto bt = std::unique_ptr<char[]>(new (std::nothrow) char[8192]);
    if (bt == nullptr)
        return;
    bt[0] = '\0';
    be->error_backtrace_sprint(err, bt.get(), 8192);
    BLK_ERR("%s\n", bt.get());
}

void hex_digest(const uint8_t* d, size_t n, char* out, size_t size) {
    str_bin_encode_hex(d, static_cast<ptrdiff_t>(n), out, size);
}

int bdrv_smif_close(void* handle);

// A failing open step: logs and renders the library error, closes the handle; null.
void* fail_step(bd_dev* dev, smif_handle* h, void** err, const char* step) {
    BLK_DBG("%s", step);
    if (*err != nullptr) {
        auto bt = std::unique_ptr<char[]>(new (std::nothrow) char[8192]);
        if (bt != nullptr) {
            bt[0] = '\0';
            h->be->error_backtrace_sprint(*err, bt.get(), 8192);
            BLK_ERR("--------------------------------------------\n");
            BLK_ERR("%s", bt.get());
            BLK_ERR("--------------------------------------------\n");
        }
    }
    set_lib_error(dev, h->be, err, step);
    h->writing = false;  // nothing was written: no digests to store
    bdrv_smif_close(h);
    return nullptr;
}

int bdrv_smif_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    if (path == nullptr || url_get_type(path) != URL_TYPE_FILE)
        return 1;
    char local[URL_PART_SIZE];
    if (url_get_path(path, local) != 0)
        return 1;
    return libyal_backend_find(local) != nullptr ? 0 : 1;
}

// The name of the first segment the library writes for an EWF output of path: the path
// without its extension, and ".E01". False when it does not fit.
bool ewf_written_name(const char* path, char* out, size_t size) {
    char base[URL_PART_SIZE];
    str_safecopy_trunc(base, path);
    path_del_ext(base);
    return str_sprintf_s2(out, size, "%s.E01", base) > 0 && strlen(out) == strlen(base) + 4;
}

// Removes an older EWF image of the path: its first segment and every later one the
// library finds beside it. 0, or -1 with the device error set.
int remove_old_image(bd_dev* dev, const libyal_backend* be, const char* path) {
    if (access(path, F_OK) != 0)
        return 0;
    void* err = nullptr;
    char** names = nullptr;
    int count = 0;
    if (be->glob_format(path, strlen(path), 0, &names, &count, &err) == 1) {
        for (int i = 0; i < count; ++i) {
            if (os_unlink(names[i]) != 0 && errno != ENOENT) {
                ERRP_SET(&dev->err, VERR_GENERAL, "cannot remove old segment [%s]", names[i]);
                be->glob_free(names, count, &err);
                be->error_free(&err);
                return -1;
            }
        }
        be->glob_free(names, count, &err);
    }
    be->error_free(&err);
    if (os_unlink(path) != 0 && errno != ENOENT) {
        ERRP_SET(&dev->err, VERR_GENERAL, "cannot remove old segment [%s]", path);
        return -1;
    }
    return 0;
}

// The compression level of the "pack_level" key (0 to 2, default 0). 0, or -1 with the
// device error set.
int pack_level(bd_dev* dev, const char* name, long* out) {
    char level[32];
    url_get_query_str(name, "pack_level", "0", level, sizeof level);
    char* end = nullptr;
    errno = 0;
    const long lv = strtol(level, &end, 10);
    if (level[0] == '\0' || end == level || *end != '\0' || errno != 0 || lv < 0 || lv > 2) {
        ERRP_SET(&dev->err, VERR_GENERAL, "url param %s=%s invalid", "pack_level", level);
        return -1;
    }
    *out = lv;
    return 0;
}

// The write settings of a new EWF image. nullptr-free: 0, or the failing step's text.
const char* ewf_write_setup(bd_dev* dev, smif_handle* h, const char* name, void** err,
                            bool* param_bad) {
    const libyal_backend* be = h->be;
    digest_pipe_free(h->digests);  // from an earlier start that failed
    h->digests = digest_pipe_new(HASH_MODE_MD5 | HASH_MODE_SHA1, 0, 0);
    if (h->digests == nullptr)
        return "out of memory for the image digests\n";
    if (be->set_format != nullptr && be->set_format(h->lib, kEwfFormat, err) != 1)
        return "set_format failed\n";
    // The sector size asked for (the "sector_size" key), else 512.
    if (bd_sector_size_valid(dev->sector_size) == 0)
        dev->sector_size = 512;
    if (be->set_bytes_per_sector(h->lib, static_cast<uint32_t>(dev->sector_size), err) != 1)
        return "set_bytes_per_sector failed\n";
    if (be->set_maximum_segment_size(h->lib, 0, err) != 1)
        return "ewf_set_maximum_segment_size failed\n";
    if (be->set_compression_method != nullptr && be->set_compression_method(h->lib, 1, err) != 1)
        return "ewf_set_maximum_segment_size failed\n";
    long lv = 0;
    if (pack_level(dev, name, &lv) != 0) {
        *param_bad = true;
        return "";
    }
    if (be->set_compression_values(h->lib, static_cast<int8_t>(lv), 1, err) != 1)
        return "ewf_set_maximum_segment_size failed\n";
    static const struct {
        const char* key;
        const char* id;
    } headers[] = {
        {"case_number", "case_number"},
        {"evidence_number", "evidence_number"},
        {"description", "description"},
        {"examiner", "examiner_name"},
        {"ewf_notes", "notes"},
        {"acquiry_os_ver", "acquiry_operating_system"},
        {"acquiry_soft_ver", "acquiry_software_version"},
    };
    for (const auto& hv : headers) {
        char value[1024];
        url_get_query_str(name, hv.key, "", value, sizeof value);
        if (value[0] == '\0')
            continue;
        be->set_utf8_header_value(h->lib, reinterpret_cast<const uint8_t*>(hv.id), strlen(hv.id),
                                  reinterpret_cast<const uint8_t*>(value), strlen(value), err);
        be->error_free(err);
    }
    const int64_t fsize = url_get_query_int64(name, "fsize", 0);
    BLK_DBG("fsize=%lld ###", static_cast<long long>(fsize));
    // The image holds whole sectors: a source that ends inside one has its last sector
    // completed with zeros (see bdrv_smif_write), and the digests cover the image as
    // stored.
    const int64_t ss = dev->sector_size;
    if (fsize > 0 && fsize <= INT64_MAX - ss) {
        const auto media = static_cast<uint64_t>((fsize + ss - 1) / ss * ss);
        if (be->set_media_size(h->lib, media, err) != 1)
            return "set_media_size failed\n";
    }
    return nullptr;
}

// Opens the image of h->path read-only through its library: initialise, glob where the
// library finds the segments itself, open, and for VMDK the extent data files; libewf is
// told not to hand out zeros for chunks it cannot read. nullptr, or the failing step.
const char* open_for_reading(smif_handle* h, void** err) {
    const libyal_backend* be = h->be;
    const char* path = h->path;
    if (be->initialize(&h->lib, err) != 1)
        return "handle_init failed\n";
    if (be->id == LIBYAL_EWF || be->id == LIBYAL_SMRAW) {
        char** names = nullptr;
        int count = 0;
        if (be->id == LIBYAL_EWF) {
            if (be->glob_format(path, strlen(path), 0, &names, &count, err) != 1)
                return "ewf_glob failed\n";
        } else if (be->glob(path, strlen(path), &names, &count, err) != 1) {
            return "smraw_glob failed\n";
        }
        const int r = be->open_list(h->lib, names, count, kAccessRead, err);
        void* gerr = nullptr;
        be->glob_free(names, count, &gerr);
        be->error_free(&gerr);
        if (r != 1)
            return "handle_glob_open failed\n";
    } else if (be->open(h->lib, path, kAccessRead, err) != 1) {
        return "handle_open failed\n";
    }
    h->opened = true;
    if (be->set_read_zero_chunk_on_error != nullptr &&
        be->set_read_zero_chunk_on_error(h->lib, 0, err) != 1)
        return "set_read_zero_chunk_on_error failed\n";
    return nullptr;
}

// Closes and frees the library handle (not the driver's handle).
void close_library(smif_handle* h) {
    if (h->lib == nullptr)
        return;
    void* err = nullptr;
    if (h->opened && h->be->close(h->lib, &err) != 0)
        log_backtrace(h->be, err);
    h->be->error_free(&err);
    h->be->free(&h->lib, &err);
    h->be->error_free(&err);
    h->lib = nullptr;
    h->opened = false;
}

// The library's verdict on an EWF image as a whole: one whose segment files are damaged
// or unfinished (cut short, or left by a writer that never finished) reads its missing
// chunks as zeros, so it is refused. 0, or -1 with the device error set.
int check_segments(bd_dev* dev, smif_handle* h) {
    if (h->be->segment_files_corrupted == nullptr)
        return 0;
    void* err = nullptr;
    const int c = h->be->segment_files_corrupted(h->lib, &err);
    h->be->error_free(&err);
    if (c == 0)
        return 0;
    ERRP_SET(&dev->err, VERR_BAD_FILE_HEAD,
             "%s: the image is damaged or unfinished (the image library %s)", h->path,
             c > 0 ? "finds its segment files corrupted" : "cannot check its segment files");
    return -1;
}

void* open_read_only(bd_dev* dev, smif_handle* h) {
    void* err = nullptr;
    const libyal_backend* be = h->be;
    static int (*const checks[])(const char*, char*, size_t) = {
        nullptr, img_check_vmdk, img_check_vhd, nullptr, img_check_split, img_check_qcow,
    };
    const auto check = be->id > 0 && be->id < 6 ? checks[be->id] : nullptr;
    // A missing image is not found, as with every other driver, before its library sees
    // the name: the split-raw library's search keeps what it made for a first segment
    // that is not there.
    if (access(h->path, F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        ERRP_SET(&dev->err, VERR_FILE_NOT_FOUND, "open [%s]: %s", h->path, strerror(errno));
        bdrv_smif_close(h);
        return nullptr;
    }
    if (check != nullptr) {
        char why[512];
        if (check(h->path, why, sizeof why) == -1) {
            ERRP_SET(&dev->err, VERR_BAD_FILE_HEAD, "%s: image refused: %s", h->path, why);
            bdrv_smif_close(h);
            return nullptr;
        }
    }
    if (const char* step = open_for_reading(h, &err); step != nullptr)
        return fail_step(dev, h, &err, step);
    if (check_segments(dev, h) < 0) {
        bdrv_smif_close(h);
        return nullptr;
    }
    uint64_t media = 0;
    if (be->get_media_size(h->lib, &media, &err) != 1 || media > static_cast<uint64_t>(INT64_MAX))
        return fail_step(dev, h, &err, "get_msize failed\n");
    dev->size = static_cast<int64_t>(media);
    if (be->open_extents_of != nullptr) {
        char why[1024] = "";
        const int r = be->open_extents_of(h->lib, h->path, why, sizeof why, &err);
        if (r == -2) {
            ERRP_SET(&dev->err, VERR_BAD_FILE_HEAD, "%s: image refused: %s", h->path, why);
            bdrv_smif_close(h);
            return nullptr;
        }
        if (r != 1)
            return fail_step(dev, h, &err, "handle_openex failed\n");
    } else if (be->get_bytes_per_sector != nullptr) {
        uint32_t bps = 0;
        if (be->get_bytes_per_sector(h->lib, &bps, &err) != 1)
            return fail_step(dev, h, &err, "get_sector_size failed\n");
        if (bd_sector_size_valid(bps) != 0)
            dev->sector_size = static_cast<int32_t>(bps);
        if (bps != 0)
            h->bps = bps;
    }
    return h;
}

// Opens the library handle anew after a read met damage, so that nothing the library
// kept of the damaged read is used again. 0, or -1 with the device error set.
int reopen(bd_dev* dev, smif_handle* h) {
    close_library(h);
    void* err = nullptr;
    const char* step = open_for_reading(h, &err);
    char why[1024] = "";
    if (step == nullptr && h->be->open_extents_of != nullptr &&
        h->be->open_extents_of(h->lib, h->path, why, sizeof why, &err) != 1)
        step = "handle_openex failed\n";
    if (step != nullptr) {
        char text[4096] = "";
        if (err != nullptr)
            h->be->error_sprint(err, text, sizeof text);
        else if (why[0] != '\0')
            str_safecopy_trunc(text, why);
        h->be->error_free(&err);
        char tail[4096];
        error_tail(text[0] != '\0' ? text : step, tail, sizeof tail);
        ERRP_SET(&dev->err, VERR_BAD_FILE_BODY, "%s: cannot open the image again: %s", h->path,
                 tail);
        close_library(h);
        return -1;
    }
    h->damaged = false;
    return 0;
}

void* bdrv_smif_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    if (g_state.load() == 2) {
        ERRP_SET(&dev->err, VERR_GENERAL, "libyal init failed\n");
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    path_normalize(path);
    const libyal_backend* be = libyal_backend_find(path);
    if (be == nullptr) {
        ERRP_SET(&dev->err, VERR_GENERAL, "libyal drv init failed\n");
        return nullptr;
    }
    // The library is loaded here, not at registration: a run that opens no image never
    // maps the image libraries. One that cannot be loaded fails this open, naming it,
    // before the image (an output above all) is touched.
    char why[256];
    if (be->load(why, sizeof why) != 0) {
        ERRP_SET(&dev->err, VERR_FILE_NOT_FOUND, "%s", why);
        return nullptr;
    }
    BLK_VERB("lib%s ver=%s\n", be->name, be->get_version());
    const auto flags = static_cast<uint32_t>(args->flags);
    const bool write = (flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0;
    if (be->id == LIBYAL_EWF) {
        if ((flags & OS_FILE_APPEND) != 0) {
            remember_refused(path);
            ERRP_SET(&dev->err, VERR_WRITE_PROTECT, "This format does not support resume");
            return nullptr;
        }
        if (write && (flags & OS_FILE_CREAT) == 0) {
            ERRP_SET(&dev->err, VERR_GENERAL, "Only supports creating and writing files");
            return nullptr;
        }
        // An image is only ever made anew: continuing one (no truncation asked for an
        // existing image) or retrying after such a refusal would leave digests that
        // do not cover the image, or remove what the earlier pass wrote.
        if (write &&
            (((flags & OS_FILE_TRUNC) == 0 && access(path, F_OK) == 0) || was_refused(path))) {
            remember_refused(path);
            ERRP_SET(&dev->err, VERR_WRITE_PROTECT, "This format does not support resume");
            return nullptr;
        }
        // The library names the first segment itself (<name>.E01 in the format written),
        // so a name given with another extension (.s01, .ex01, .e01) is written under
        // that one: a file of that name that the user did not give is never replaced.
        char written[URL_PART_SIZE];
        if (write && ewf_written_name(path, written, sizeof written) &&
            strcmp(written, path) != 0 && access(written, F_OK) == 0) {
            ERRP_SET(&dev->err, VERR_WRITE_PROTECT,
                     "%s is written as %s, which exists and was not named: name %s as the "
                     "output to replace it",
                     path, written, written);
            return nullptr;
        }
    } else if ((flags & (OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)) != OS_FILE_RDONLY) {
        ERRP_SET(&dev->err, VERR_GENERAL, "Only read-only operations are supported");
        return nullptr;
    }
    auto* h = new (std::nothrow) smif_handle;
    if (h == nullptr) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    h->be = be;
    h->flags = flags;
    str_safecopy_trunc(h->path, path);
    if (!write)
        return open_read_only(dev, h);
    // Creating an EWF image: what can be checked without touching the name is checked
    // now; the image itself is started at the first write (start_image).
    long lv = 0;
    if (pack_level(dev, name, &lv) != 0) {
        bdrv_smif_close(h);
        return nullptr;
    }
    if (bd_sector_size_valid(dev->sector_size) == 0)
        dev->sector_size = 512;
    char dir[URL_PART_SIZE];
    str_safecopy_trunc(dir, path);
    char* slash = strrchr(dir, '/');
    if (slash == nullptr)
        str_safecopy_trunc(dir, ".");
    else
        slash[slash == dir ? 1 : 0] = '\0';
    if (access(dir, W_OK) != 0) {
        const int eno = errno;
        ERRP_SET(&dev->err, os_verr_get(eno), "%s: %s", dir, os_errno_str(eno));
        bdrv_smif_close(h);
        return nullptr;
    }
    const size_t n = strlen(name) + 1;
    h->name.reset(new (std::nothrow) char[n]);
    if (h->name == nullptr) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, "Memory allocation failed.");
        bdrv_smif_close(h);
        return nullptr;
    }
    memcpy(h->name.get(), name, n);
    h->writing = true;
    h->sector_size = dev->sector_size;
    return h;
}

// Starts the new EWF image: an older image of the name is removed, the first segment
// made and the write settings given. 0, or -1 with the device error set and the library
// handle closed (the next write tries again; a close writes nothing).
int start_image(bd_dev* dev, smif_handle* h) {
    const libyal_backend* be = h->be;
    void* err = nullptr;
    const char* step = nullptr;
    bool error_set = false;  // the device error already says what failed
    char base[URL_PART_SIZE];
    char* one[1] = {base};
    str_safecopy_trunc(base, h->path);
    path_del_ext(base);
    if (be->initialize(&h->lib, &err) != 1) {
        step = "handle_init failed\n";
    } else if (remove_old_image(dev, be, h->path) != 0) {
        error_set = true;
    } else if (be->open_list(h->lib, one, 1, kAccessWrite, &err) != 1) {
        step = "handle_glob_open failed\n";
    } else {
        h->opened = true;
        step = ewf_write_setup(dev, h, h->name.get(), &err, &error_set);
    }
    if (step == nullptr && !error_set)
        return 0;
    if (!error_set) {
        log_backtrace(be, err);
        set_lib_error(dev, be, &err, step);
    }
    be->error_free(&err);
    close_library(h);
    return -1;
}

// An EWF image holds whole sectors: a source that ended inside one was completed with
// zeros, so the image is longer than the source and the digests it stores (those
// ewfverify checks) are of the padded data, not of the source's bytes.
void warn_padding(const smif_handle* h, const char* md5, const char* sha1) {
    if (h->pad == 0)
        return;
    os_console_printf(stderr, OS_COLOR_YELLOW,
                      "warning: %s: the input ends inside a %d-byte sector, so the image holds "
                      "%u bytes of zeros after its %lld bytes (%lld in all); the MD5 %s and "
                      "SHA-1 %s the image stores are of those %lld bytes and differ from the "
                      "input's digests\n",
                      h->path, h->sector_size, h->pad, static_cast<long long>(h->next - h->pad),
                      static_cast<long long>(h->next), md5, sha1, static_cast<long long>(h->next));
}

int bdrv_smif_close(void* handle) {
    auto* h = static_cast<smif_handle*>(handle);
    if (h == nullptr)
        return 0;
    if (h->lib != nullptr) {
        void* err = nullptr;
        const libyal_backend* be = h->be;
        if (h->writing) {
            uint8_t d[20];
            char text[41];
            char md5[33] = "";
            text[0] = '\0';
            // Waits for the digest threads to hash every byte written.
            if (digest_pipe_final(h->digests, HASH_MODE_MD5, d, sizeof d) == 0) {
                hex_digest(d, 16, text, sizeof text);
                str_safecopy_trunc(md5, text);
                if (be->set_utf8_hash_value(h->lib, reinterpret_cast<const uint8_t*>("MD5"), 3,
                                            reinterpret_cast<const uint8_t*>(text), 32, &err) != 1)
                    log_backtrace(be, err);
                be->error_free(&err);
            }
            text[0] = '\0';
            if (digest_pipe_final(h->digests, HASH_MODE_SHA1, d, sizeof d) == 0) {
                hex_digest(d, 20, text, sizeof text);
                if (be->set_utf8_hash_value(h->lib, reinterpret_cast<const uint8_t*>("SHA1"), 4,
                                            reinterpret_cast<const uint8_t*>(text), 40, &err) != 1)
                    log_backtrace(be, err);
                be->error_free(&err);
            }
            if (be->write_finalize(h->lib, &err) < 0)
                log_backtrace(be, err);
            be->error_free(&err);
            warn_padding(h, md5, text);
        }
        close_library(h);
    }
    digest_pipe_free(h->digests);
    delete h;
    return 0;
}

// The first sector range the library found failing its checksum that overlaps the n
// bytes read at off: true with the first damaged byte offset in *at and the range.
bool checksum_damage(smif_handle* h, int64_t off, int64_t n, int64_t* at, uint64_t* first,
                     uint64_t* count) {
    const libyal_backend* be = h->be;
    if (be->get_number_of_checksum_errors == nullptr || be->get_checksum_error == nullptr)
        return false;
    void* err = nullptr;
    uint32_t ranges = 0;
    if (be->get_number_of_checksum_errors(h->lib, &ranges, &err) != 1) {
        be->error_free(&err);
        return false;
    }
    const auto lo = static_cast<uint64_t>(off);
    const auto hi = static_cast<uint64_t>(off + n);
    bool found = false;
    for (uint32_t i = 0; i < ranges; ++i) {
        uint64_t s = 0, k = 0;
        if (be->get_checksum_error(h->lib, i, &s, &k, &err) != 1) {
            be->error_free(&err);
            continue;
        }
        uint64_t b = 0, e = 0;
        if (__builtin_mul_overflow(s, uint64_t{h->bps}, &b) ||
            __builtin_mul_overflow(s + k, uint64_t{h->bps}, &e) || s + k < s)
            e = UINT64_MAX;
        if (b >= hi || e <= lo)
            continue;
        const int64_t here = static_cast<int64_t>(std::max(b, lo));
        if (!found || here < *at) {
            *at = here;
            *first = s;
            *count = k;
        }
        found = true;
    }
    return found;
}

int64_t bdrv_smif_read(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len) {
    auto* h = static_cast<smif_handle*>(handle);
    if (off < 0 || off >= dev->size)
        return 0;
    if (dev->size - off < len)
        len = static_cast<uint32_t>(dev->size - off);
    if (len == 0)
        return 0;
    if ((h->damaged || h->lib == nullptr) && !h->writing && reopen(dev, h) < 0)
        return -1;
    void* err = nullptr;
    const int64_t n = h->be->read_buffer_at_offset(h->lib, buf, len, off, &err);
    if (n < 0) {
        char text[4096] = "";
        if (err != nullptr)
            h->be->error_sprint(err, text, sizeof text);
        h->be->error_free(&err);
        char tail[4096];
        error_tail(text[0] != '\0' ? text : "read failed", tail, sizeof tail);
        h->damaged = true;
        ERRP_SET(&dev->err, VERR_BAD_FILE_BODY,
                 "%s: damaged image data at offset %lld (%u bytes): %s", h->path,
                 static_cast<long long>(off), len, tail);
        return -1;
    }
    h->be->error_free(&err);
    if (n != static_cast<int64_t>(len)) {
        // The media size says the bytes are there: an image that gives fewer ends early.
        h->damaged = true;
        ERRP_SET(&dev->err, VERR_BAD_FILE_BODY,
                 "%s: %u bytes at offset %lld read as %lld: the image data ends early", h->path,
                 len, static_cast<long long>(off), static_cast<long long>(n));
        return -1;
    }
    int64_t at = 0;
    uint64_t first = 0, count = 0;
    if (checksum_damage(h, off, n, &at, &first, &count)) {
        h->damaged = true;
        ERRP_SET(&dev->err, VERR_BAD_FILE_BODY,
                 "%s: damaged chunk at offset %lld: sectors %llu-%llu fail their checksum", h->path,
                 static_cast<long long>(at), static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(first + count - 1));
        return -1;
    }
    return n;
}

int64_t bdrv_smif_write(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len) {
    auto* h = static_cast<smif_handle*>(handle);
    if (!h->writing || h->be->write_buffer_at_offset == nullptr) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Only read-only operations are supported");
        return -1;
    }
    if (h->lib == nullptr && start_image(dev, h) != 0)
        return -1;
    if (off != h->next) {
        ERRP_SET(&dev->err, VERR_GENERAL,
                 "EWF images are written in order: write at %" PRId64 ", expected %" PRId64, off,
                 h->next);
        return -1;
    }
    // A write that ends inside a sector is the source's last: the sector is completed
    // with zeros, and a later write no longer follows on.
    const auto ss = static_cast<uint32_t>(h->sector_size);
    std::unique_ptr<uint8_t[]> padded;
    const void* data = buf;
    size_t size = len;
    if (len % ss != 0) {
        size = (static_cast<size_t>(len) / ss + 1) * ss;
        padded.reset(new (std::nothrow) uint8_t[size]());
        if (padded == nullptr) {
            ERRP_SET(&dev->err, VERR_NO_MEMORY, "Memory allocation failed.");
            return -1;
        }
        memcpy(padded.get(), buf, len);
        data = padded.get();
    }
    void* err = nullptr;
    const int64_t n = h->be->write_buffer_at_offset(h->lib, data, size, off, &err);
    if (n < 0) {
        log_backtrace(h->be, err);
        set_lib_error(dev, h->be, &err, "write failed");
        return -1;
    }
    h->be->error_free(&err);
    if (n == static_cast<int64_t>(size))
        h->pad = static_cast<uint32_t>(size - len);
    digest_pipe_feed(h->digests, data, static_cast<size_t>(n));
    h->next += n;
    if (n < static_cast<int64_t>(len)) {
        ERRP_SET(&dev->err, VERR_DISK_FULL, "%s: the image took %lld of %u bytes at offset %lld",
                 h->path, static_cast<long long>(n), len, static_cast<long long>(off));
        return -1;
    }
    return len;
}

int64_t bdrv_smif_size(bd_dev* dev, void* /*handle*/) {
    return dev->size;
}

int bdrv_smif_ioctl(bd_dev* dev, void* handle, int code, void* arg, uint32_t len) {
    if (code == BLOCK_COMPLETE)
        return 0;
    auto* h = static_cast<smif_handle*>(handle);
    // A new image cut to nothing: a run that wrote no block still leaves an (empty) image.
    if (code == BLOCK_SET_SIZE && h->writing && arg != nullptr && len == sizeof(int64_t)) {
        int64_t size = 0;
        memcpy(&size, arg, sizeof size);
        if (size == 0 && h->next == 0)
            return h->lib == nullptr && start_image(dev, h) != 0 ? -1 : 0;
    }
    const bool ro = (h->flags & (OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)) == OS_FILE_RDONLY;
    return bd_drv_ioctl_plain(dev, code, arg, len, ro ? BD_KIND_BDEV : BD_KIND_FILE, h->be->name);
}

}  // namespace

const bd_drv bdrv_smif = {
    .type = BD_DRV_SMIF,            // images through the image libraries
    .user = nullptr,                // no user data
    .name = "smif",                 //
    .exts = nullptr,                // plug-ins only
    .support_open = 0,              // plug-ins only
    .bdrv_probe = bdrv_smif_probe,  // the image file names
    .bdrv_open = bdrv_smif_open,    //
    .bdrv_close = bdrv_smif_close,  //
    .bdrv_read = bdrv_smif_read,    //
    .bdrv_readz = nullptr,          // no compressed transport
    .bdrv_write = bdrv_smif_write,  // EWF only, in order
    .bdrv_writez = nullptr,         // no compressed transport
    .bdrv_size = bdrv_smif_size,    //
    .bdrv_ioctl = bdrv_smif_ioctl,  //
    .caps = 0,
    .bdrv_pread_mt = nullptr,  // reads on one thread
};

int bdrv_smif_register() noexcept {
    if (bd_init() != 0)
        return -1;
    static std::once_flag once;
    std::call_once(once, [] { g_state.store(libyal_smif_init() < 0 ? 2 : 1); });
    return bd_drv_register(&bdrv_smif);
}
