// The source under a write cache: the table the block layer fills with its device
// opener, and the built-in source used until then (local files and block devices read
// through the file object, and nested vzi names through vzi_open).
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_url.h"
#include "libvzi/vzi.h"

namespace {

struct raw_local {
    os_file* file;  // a local path, or
    vzi* nested;    // a vzi device
    errp err;       // the last failure
};

void set_os_err(errp* e, const char* what, const char* path) {
    const int eno = errno;
    ERRP_SET(e, os_verr_get(eno), "%s [%s] failed [%s]", what, path, os_errno_str(eno));
}

void* local_open(const char* name, os_file_flags flags, void* cancel, errp* err) {
    auto* h = static_cast<raw_local*>(os_calloc(1, sizeof(raw_local)));
    if (h == nullptr) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    if (vzi_is_vzi_name(name)) {
        h->nested = vzi_open(name, flags, cancel, &h->err, name);
    } else {
        char path[URL_PART_SIZE];
        if (!url_is_plain_path(name) || url_get_path(name, path) != 0) {
            ERRP_SET(&h->err, VERR_NOT_SUPPORTED, "no device layer for this source");
        } else {
            h->file = os_file_open(path, OS_FILE_RDONLY);
            if (h->file == nullptr)
                set_os_err(&h->err, "open", path);
        }
    }
    if (h->file == nullptr && h->nested == nullptr) {
        errp_copy(err, &h->err);
        os_free(h);
        return nullptr;
    }
    return h;
}

int local_info(void* p, uint64_t* size, uint32_t* sector_size) {
    auto* h = static_cast<raw_local*>(p);
    if (h->nested != nullptr) {
        *size = vzi_size(h->nested);
        *sector_size = static_cast<uint32_t>(vzi_sector_size(h->nested));
        return 0;
    }
    os_file_info info{};
    if (os_file_ioctl(h->file, OS_FILE_GET_INFO, &info, sizeof info) != 1) {
        set_os_err(&h->err, "info", os_file_path(h->file));
        return -1;
    }
    *size = info.size;
    *sector_size = info.sector_size ? info.sector_size : 512;
    return 0;
}

ssize_t local_pread(void* p, void* buf, size_t len, uint64_t off) {
    auto* h = static_cast<raw_local*>(p);
    if (h->nested != nullptr)
        return vzi_pread(h->nested, buf, len, off);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = os_file_pread(h->file, static_cast<uint8_t*>(buf) + done, len - done,
                                        static_cast<int64_t>(off + done));
        if (n < 0) {
            set_os_err(&h->err, "read", os_file_path(h->file));
            return -1;
        }
        if (n == 0) {
            ERRP_SET(&h->err, VERR_EOF, "[%s] ends before offset %" PRIu64, os_file_path(h->file),
                     off + len);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void local_perror(void* p, errp* out) {
    errp_copy(out, &static_cast<raw_local*>(p)->err);
}

int local_close(void* p) {
    auto* h = static_cast<raw_local*>(p);
    if (h->nested != nullptr)
        vzi_close(h->nested);
    if (h->file != nullptr)
        os_file_close(h->file);
    os_free(h);
    return 0;
}

const vzi_raw_ops g_local_ops = {
    .open = local_open,      // local paths and nested vzi names
    .info = local_info,      // size and sector size
    .pread = local_pread,    // whole, short at the end, or -1
    .perror = local_perror,  // the handle's last failure
    .close = local_close,    //
};

const vzi_raw_ops* g_raw_ops = &g_local_ops;

}  // namespace

const vzi_raw_ops* vzi_set_raw_ops(const vzi_raw_ops* ops) noexcept {
    const vzi_raw_ops* old = g_raw_ops;
    g_raw_ops = ops ? ops : &g_local_ops;
    return old;
}

const vzi_raw_ops* vzi_get_raw_ops() noexcept {
    return g_raw_ops;
}
