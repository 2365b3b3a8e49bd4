// The AFF4 driver over the loadable reader library. The library is looked for only by
// its bare name, so the loader searches the system's library path (never the working
// directory), and a failed load is not tried again in the process.
#include "libimg/bdrv_aff4.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "libblock/block_log.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

using aff4_version_fn = const char* (*)();
using aff4_init_fn = void (*)();
using aff4_open_fn = int (*)(const char* path);
using aff4_close_fn = int (*)(int handle);
using aff4_size_fn = int64_t (*)(int handle);
using aff4_read_fn = int64_t (*)(int handle, int64_t off, void* buf, int64_t len);

// The library's entry points, filled in by libaff4_init under g_lib_mu. They are called without
// the lock afterwards, which holds because nothing writes them once state has left 0, and because
// a handle to read or close exists only after a successful open.
struct aff4_lib {
    int state = 0;  // 0 not tried, 1 loaded, 2 failed
    aff4_open_fn open = nullptr;
    aff4_close_fn close = nullptr;
    aff4_size_fn object_size = nullptr;
    aff4_read_fn read = nullptr;
};

aff4_lib g_lib;
std::mutex g_lib_mu;

// A missing symbol comes back as null for the caller to test. Nothing checks F against the symbol,
// so each call must pair the name with the matching alias above.
template <typename F>
F sym(void* dl, const char* name) {
    return reinterpret_cast<F>(os_dlsym(dl, name));
}

// Loads the library once per process; the load state afterwards.
int libaff4_init() {
    std::lock_guard<std::mutex> lk(g_lib_mu);
    if (g_lib.state != 0)
        return g_lib.state;
    // Set ahead of the work, and each failing step below overwrites it with 2. The lock is held
    // until return, so no other thread sees the early 1.
    g_lib.state = 1;
    BLK_DBG("==>\n");
    void* dl = os_dlopen2(AFF4_LIB_NAME);
    if (dl == nullptr) {
        const char* why = os_dlerror();
        BLK_DBG("os_dlopen2 libaff4.dll error: %s\n", why != nullptr ? why : strerror(errno));
        g_lib.state = 2;
        return g_lib.state;
    }
    auto version = sym<aff4_version_fn>(dl, "AFF4_version");
    if (version == nullptr) {
        BLK_DBG("os_dlsym AFF4_version failed\n");
        g_lib.state = 2;
        return g_lib.state;
    }
    const char* v = version();
    BLK_DBG("aff4_version=[%s]\n", v != nullptr ? v : "");
    auto init = sym<aff4_init_fn>(dl, "AFF4_init");
    if (init == nullptr) {
        BLK_DBG("os_dlsym AFF4_init failed\n");
        g_lib.state = 2;
        return g_lib.state;
    }
    init();
    g_lib.open = sym<aff4_open_fn>(dl, "AFF4_open");
    g_lib.close = sym<aff4_close_fn>(dl, "AFF4_close");
    g_lib.object_size = sym<aff4_size_fn>(dl, "AFF4_object_size");
    g_lib.read = sym<aff4_read_fn>(dl, "AFF4_read");
    // All four or none: a partly filled table can stay in g_lib, and state 2 is what keeps
    // bdrv_aff4_open from calling through it.
    if (g_lib.open == nullptr || g_lib.close == nullptr || g_lib.object_size == nullptr ||
        g_lib.read == nullptr) {
        BLK_DBG("os_dlsym AFF4_open ... failed\n");
        g_lib.state = 2;
        return g_lib.state;
    }
    BLK_DBG("<==\n");
    return g_lib.state;
}

// An eno of 0 becomes EIO, because the library can fail without setting errno and strerror(0)
// would describe a success.
void set_os_error(bd_dev* dev, int eno, const char* what) {
    if (eno == 0)
        eno = EIO;
    ERRP_SET(&dev->err, os_verr_get(eno), "%s: %s", what, strerror(eno));
}

// Returns 0 to take the path and 1 to decline it: a local "disk.aff4" gives 0, "disk.e01" gives 1.
int bdrv_aff4_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    if (path == nullptr || url_get_type(path) != URL_TYPE_FILE)
        return 1;
    char local[URL_PART_SIZE];
    if (url_get_path(path, local) != 0)
        return 1;
    return str_iends_with(local, ".aff4") != 0 ? 0 : 1;
}

void* bdrv_aff4_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    BLK_DBG("==>\n");
    if ((static_cast<uint32_t>(args->flags) & (OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)) !=
        OS_FILE_RDONLY) {
        ERRP_SET(&dev->err, VERR_GENERAL, "Only read-only operations are supported");
        return nullptr;
    }
    // The state is never 0 after the call, so anything but 2 means the entry points are usable.
    if (libaff4_init() == 2) {
        ERRP_SET(&dev->err, VERR_GENERAL, "libaff4 init failed\n");
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (url_get_type(name) != URL_TYPE_FILE || url_get_path(name, path) != 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    path_normalize(path);
    // Cleared so that a stale value is not reported as the cause, and copied right after the call,
    // before logging can change it.
    errno = 0;
    const int h = g_lib.open(path);
    const int eno = errno;
    BLK_DBG("open [%s] h=%d errno=%d\n", path, h, eno);
    if (h < 0) {
        set_os_error(dev, eno, "AFF4_open");
        return nullptr;
    }
    // The library's handle is boxed on the heap: 0 counts as a valid handle here, and cast
    // straight to a pointer it would look like the null of a failed open.
    auto* hp = new (std::nothrow) int(h);
    if (hp == nullptr) {
        // Nothing else owns h yet, so it is closed here.
        g_lib.close(h);
        ERRP_SET(&dev->err, VERR_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    // The size is asked for once and kept in dev->size, which bounds every read. A negative answer
    // becomes 0, and reads then return 0 at once.
    const int64_t size = g_lib.object_size(h);
    dev->size = size > 0 ? size : 0;
    return hp;
}

int bdrv_aff4_close(void* handle) {
    auto* hp = static_cast<int*>(handle);
    if (hp == nullptr)
        return 0;
    g_lib.close(*hp);
    delete hp;
    return 0;
}

// Returns the bytes read, 0 for an offset outside the image, or -1 with the device error set.
int64_t bdrv_aff4_read(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len) {
    const int h = *static_cast<int*>(handle);
    if (off < 0 || off >= dev->size)
        return 0;
    // Cuts a read that crosses the end: with size 1000, off 900 and len 512, the 100 bytes left
    // become len. The check above keeps the difference positive, and the cast fits because the
    // result is below len.
    if (dev->size - off < len)
        len = static_cast<uint32_t>(dev->size - off);
    errno = 0;
    const int64_t n = g_lib.read(h, off, buf, len);
    if (n < 0) {
        set_os_error(dev, errno, "AFF4_read");
        return -1;
    }
    // Never reports more than was asked for; a shorter count is passed on as it is.
    return n > len ? len : n;
}

int64_t bdrv_aff4_size(bd_dev* dev, void* /*handle*/) {
    return dev->size;
}

int bdrv_aff4_ioctl(bd_dev* dev, void* /*handle*/, int code, void* arg, uint32_t len) {
    return bd_drv_ioctl_plain(dev, code, arg, len, BD_KIND_BDEV, "aff4");
}

}  // namespace

const bd_drv bdrv_aff4 = {
    .type = BD_DRV_AFF4,            // AFF4 images
    .user = nullptr,                // no user data
    .name = "aff4",                 //
    .exts = nullptr,                // plug-ins only
    .support_open = 0,              // plug-ins only
    .bdrv_probe = bdrv_aff4_probe,  // local paths ending in ".aff4"
    .bdrv_open = bdrv_aff4_open,    //
    .bdrv_close = bdrv_aff4_close,  //
    .bdrv_read = bdrv_aff4_read,    //
    .bdrv_readz = nullptr,          // read-only, no compressed transport
    .bdrv_write = nullptr,          //
    .bdrv_writez = nullptr,         //
    .bdrv_size = bdrv_aff4_size,    //
    .bdrv_ioctl = bdrv_aff4_ioctl,  //
    .caps = 0,
    .bdrv_pread_mt = nullptr,  // reads on one thread
};

// The reader library is not touched here, so its absence shows up as a failing open, not a failing
// registration.
int bdrv_aff4_register() noexcept {
    if (bd_init() != 0)
        return -1;
    return bd_drv_register(&bdrv_aff4);
}
