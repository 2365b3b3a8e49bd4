// The image-library driver: chooses the back end by the file name, opens the image
// through its library and moves bytes at offsets. An EWF output is written strictly in
// order, and on close it receives the MD5 and SHA-1 of the bytes written, so that the
// stored digests cover the whole image.
#include "libimg/bdrv_smif.h"

#include <unistd.h>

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
#include "libimg/libyal_backend.h"
#include "libpal/comm/verr.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_url_query.h"

namespace {

constexpr const char* kSmifPatterns =
    "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.l01|*.lx01|*.qcow|*.qcow2|*.qcow3";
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
    pl_md5_ctx md5{};
    pl_sha1_ctx sha1{};
    int64_t next = 0;  // the offset the next write must have
    int32_t sector_size = 512;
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
    return str_glob_list_match2(local, kSmifPatterns) != 0 ? 0 : 1;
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

// The write settings of a new EWF image. nullptr-free: 0, or the failing step's text.
const char* ewf_write_setup(bd_dev* dev, smif_handle* h, const char* name, void** err,
                            bool* param_bad) {
    const libyal_backend* be = h->be;
    pl_md5_init(&h->md5);
    pl_sha1_init(&h->sha1);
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
    char level[32];
    url_get_query_str(name, "pack_level", "0", level, sizeof level);
    char* end = nullptr;
    errno = 0;
    const long lv = strtol(level, &end, 10);
    if (level[0] == '\0' || end == level || *end != '\0' || errno != 0 || lv < 0 || lv > 2) {
        ERRP_SET(&dev->err, VERR_GENERAL, "url param %s=%s invalid", "pack_level", level);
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
    const auto flags = static_cast<uint32_t>(args->flags);
    const bool write = (flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0;
    if (be->id == LIBYAL_EWF) {
        if ((flags & OS_FILE_APPEND) != 0) {
            remember_refused(path);
            ERRP_SET(&dev->err, VERR_GENERAL, "This format does not support resume");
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
            ERRP_SET(&dev->err, VERR_GENERAL, "This format does not support resume");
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
    void* err = nullptr;
    if (be->initialize(&h->lib, &err) != 1)
        return fail_step(dev, h, &err, "handle_init failed\n");
    if (be->id == LIBYAL_EWF) {
        char** names = nullptr;
        int count = 0;
        char base[URL_PART_SIZE];
        char* one[1] = {base};
        int access_flags = kAccessRead;
        if (!write) {
            if (be->glob_format(path, strlen(path), 0, &names, &count, &err) != 1)
                return fail_step(dev, h, &err, "ewf_glob failed\n");
        } else {
            if (remove_old_image(dev, be, path) != 0) {
                bdrv_smif_close(h);
                return nullptr;
            }
            str_safecopy_trunc(base, path);
            path_del_ext(base);
            access_flags = kAccessWrite;
        }
        const int r = be->open_list(h->lib, names != nullptr ? names : one,
                                    names != nullptr ? count : 1, access_flags, &err);
        if (names != nullptr) {
            void* gerr = nullptr;
            be->glob_free(names, count, &gerr);
            be->error_free(&gerr);
        }
        if (r != 1)
            return fail_step(dev, h, &err, "handle_glob_open failed\n");
        h->opened = true;
        if (write) {
            bool param_bad = false;
            const char* step = ewf_write_setup(dev, h, name, &err, &param_bad);
            if (param_bad) {
                bdrv_smif_close(h);
                return nullptr;
            }
            if (step != nullptr)
                return fail_step(dev, h, &err, step);
            h->writing = true;
            h->sector_size = dev->sector_size;
            return h;
        }
    } else if (be->id == LIBYAL_SMRAW) {
        char** names = nullptr;
        int count = 0;
        if (be->glob(path, strlen(path), &names, &count, &err) != 1)
            return fail_step(dev, h, &err, "smraw_glob failed\n");
        const int r = be->open_list(h->lib, names, count, kAccessRead, &err);
        void* gerr = nullptr;
        be->glob_free(names, count, &gerr);
        be->error_free(&gerr);
        if (r != 1)
            return fail_step(dev, h, &err, "handle_glob_open failed\n");
        h->opened = true;
    } else {
        if (be->open(h->lib, path, kAccessRead, &err) != 1)
            return fail_step(dev, h, &err, "handle_open failed\n");
        h->opened = true;
    }
    uint64_t media = 0;
    if (be->get_media_size(h->lib, &media, &err) != 1 || media > static_cast<uint64_t>(INT64_MAX))
        return fail_step(dev, h, &err, "get_msize failed\n");
    dev->size = static_cast<int64_t>(media);
    if (be->open_extent_data_files != nullptr) {
        if (be->open_extent_data_files(h->lib, &err) != 1)
            return fail_step(dev, h, &err, "handle_openex failed\n");
    } else if (be->get_bytes_per_sector != nullptr) {
        uint32_t bps = 0;
        if (be->get_bytes_per_sector(h->lib, &bps, &err) != 1)
            return fail_step(dev, h, &err, "get_sector_size failed\n");
        if (bd_sector_size_valid(bps) != 0)
            dev->sector_size = static_cast<int32_t>(bps);
    }
    return h;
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
            pl_md5_final(&h->md5, d);
            hex_digest(d, 16, text, sizeof text);
            if (be->set_utf8_hash_value(h->lib, reinterpret_cast<const uint8_t*>("MD5"), 3,
                                        reinterpret_cast<const uint8_t*>(text), 32, &err) != 1)
                log_backtrace(be, err);
            be->error_free(&err);
            pl_sha1_final(&h->sha1, d);
            hex_digest(d, 20, text, sizeof text);
            if (be->set_utf8_hash_value(h->lib, reinterpret_cast<const uint8_t*>("SHA1"), 4,
                                        reinterpret_cast<const uint8_t*>(text), 40, &err) != 1)
                log_backtrace(be, err);
            be->error_free(&err);
            if (be->write_finalize(h->lib, &err) < 0)
                log_backtrace(be, err);
            be->error_free(&err);
        }
        if (h->opened && be->close(h->lib, &err) != 0)
            log_backtrace(be, err);
        be->error_free(&err);
        be->free(&h->lib, &err);
        be->error_free(&err);
    }
    delete h;
    return 0;
}

int64_t bdrv_smif_read(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len) {
    auto* h = static_cast<smif_handle*>(handle);
    if (off == -1)
        off = dev->vol_start + dev->offset;
    if (off < 0 || off >= dev->size)
        return 0;
    if (dev->size - off < len)
        len = static_cast<uint32_t>(dev->size - off);
    void* err = nullptr;
    const int64_t n = h->be->read_buffer_at_offset(h->lib, buf, len, off, &err);
    if (n < 0) {
        set_lib_error(dev, h->be, &err, "read failed");
        return -1;
    }
    h->be->error_free(&err);
    return n;
}

int64_t bdrv_smif_write(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len) {
    auto* h = static_cast<smif_handle*>(handle);
    if (!h->writing || h->be->write_buffer_at_offset == nullptr) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Only read-only operations are supported");
        return -1;
    }
    if (off == -1)
        off = dev->vol_start + dev->offset;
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
    pl_md5_update(&h->md5, data, static_cast<size_t>(n));
    pl_sha1_update(&h->sha1, data, static_cast<size_t>(n));
    h->next += n;
    return n < static_cast<int64_t>(len) ? n : len;
}

int64_t bdrv_smif_size(bd_dev* dev, void* /*handle*/) {
    return dev->size;
}

int bdrv_smif_ioctl(bd_dev* dev, void* handle, int code, void* arg, uint32_t len) {
    if (code == BLOCK_COMPLETE)
        return 0;
    const auto* h = static_cast<const smif_handle*>(handle);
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
};

int bdrv_smif_register() noexcept {
    if (bd_init() != 0)
        return -1;
    static std::once_flag once;
    std::call_once(once, [] { g_state.store(libyal_smif_init() < 0 ? 2 : 1); });
    return bd_drv_register(&bdrv_smif);
}
