// The libvmdk back end: VMDK images (sparse, stream-optimised and flat extents).
//
// The extent files of an image are found here, not by the name the descriptor gives
// alone. A hosted sparse file ("KDMV": monolithicSparse, streamOptimized) carries its
// descriptor inside, and that descriptor names the file as it was called when written;
// renamed, the library would look for the old name, and beside a copy it would read the
// original. Such an image whose descriptor names one sparse extent is read from the file
// opened, handed to the library as a file pool. A descriptor file (monolithicFlat,
// twoGbMaxExtent...) keeps its extents beside it, as the library finds them (the folder
// of the descriptor and the file name of each extent); an extent there that is the
// descriptor file itself under another name is refused, since the library would read
// the descriptor text as disk data.
#include <fcntl.h>
#include <libbfio.h>
#include <libvmdk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"
#include "libpal/os/os_lib.h"
#include "libpal/string/str_safe.h"

namespace {

int close_releasing(libvmdk_handle_t* handle, libvmdk_error_t** error);

struct vmdk_lib {
    static constexpr int32_t id = LIBYAL_VMDK;
    static constexpr const char* name = "vmdk";
    static constexpr const char* patterns = "*.vmdk";
    static constexpr const char* soname = VZ_SONAME_VMDK;
    using handle = libvmdk_handle_t;
    using error = libvmdk_error_t;
    static inline decltype(&libvmdk_get_version) get_version = nullptr;
    static inline decltype(&libvmdk_error_sprint) error_sprint = nullptr;
    static inline decltype(&libvmdk_error_backtrace_sprint) error_backtrace_sprint = nullptr;
    static inline decltype(&libvmdk_error_free) error_free = nullptr;
    static inline decltype(&libvmdk_handle_initialize) initialize = nullptr;
    static inline decltype(&libvmdk_handle_free) free = nullptr;
    static inline decltype(&libvmdk_handle_open) open = nullptr;
    static inline decltype(&libvmdk_handle_open_extent_data_files) open_extent_data_files = nullptr;
    static inline decltype(&libvmdk_handle_open_extent_data_files_file_io_pool) open_from_pool =
        nullptr;
    static inline decltype(&libvmdk_handle_close) handle_close = nullptr;
    // The close of the table also lets go of the file pool an open handed over.
    static constexpr auto close = close_releasing;
    static inline decltype(&libvmdk_handle_set_extent_data_files_path) set_extent_data_files_path =
        nullptr;
    static inline decltype(&libvmdk_handle_get_media_size) get_media_size = nullptr;
    static inline decltype(&libvmdk_handle_read_buffer_at_offset) read_buffer_at_offset = nullptr;
    static inline decltype(&libvmdk_handle_get_number_of_extents) number_of_extents = nullptr;
    static inline decltype(&libvmdk_handle_get_extent_descriptor) extent_descriptor = nullptr;
    static inline decltype(&libvmdk_extent_descriptor_free) extent_free = nullptr;
    static inline decltype(&libvmdk_extent_descriptor_get_type) extent_type = nullptr;
    static inline decltype(&libvmdk_extent_descriptor_get_utf8_filename) extent_name = nullptr;
    // libbfio's calls, found through libvmdk (the loader searches the libraries it links),
    // so that the pool handed over is of the very libbfio that libvmdk uses.
    static inline decltype(&libbfio_file_initialize) bfio_file_initialize = nullptr;
    static inline decltype(&libbfio_file_set_name) bfio_file_set_name = nullptr;
    static inline decltype(&libbfio_handle_free) bfio_handle_free = nullptr;
    static inline decltype(&libbfio_pool_initialize) bfio_pool_initialize = nullptr;
    static inline decltype(&libbfio_pool_append_handle) bfio_pool_append_handle = nullptr;
    static inline decltype(&libbfio_pool_close_all) bfio_pool_close_all = nullptr;
    static inline decltype(&libbfio_pool_free) bfio_pool_free = nullptr;
    static inline decltype(&libbfio_error_sprint) bfio_error_sprint = nullptr;
    static inline decltype(&libbfio_error_free) bfio_error_free = nullptr;
    // The calls above, found by name in the library; the loader checks that each is
    // bound.
    static bool fill(os_lib_binder& b) {
        return b.bind("libvmdk_get_version", get_version) &&
               b.bind("libvmdk_error_sprint", error_sprint) &&
               b.bind("libvmdk_error_backtrace_sprint", error_backtrace_sprint) &&
               b.bind("libvmdk_error_free", error_free) &&
               b.bind("libvmdk_handle_initialize", initialize) &&
               b.bind("libvmdk_handle_free", free) && b.bind("libvmdk_handle_open", open) &&
               b.bind("libvmdk_handle_open_extent_data_files", open_extent_data_files) &&
               b.bind("libvmdk_handle_open_extent_data_files_file_io_pool", open_from_pool) &&
               b.bind("libvmdk_handle_close", handle_close) &&
               b.bind("libvmdk_handle_set_extent_data_files_path", set_extent_data_files_path) &&
               b.bind("libvmdk_handle_get_media_size", get_media_size) &&
               b.bind("libvmdk_handle_read_buffer_at_offset", read_buffer_at_offset) &&
               b.bind("libvmdk_handle_get_number_of_extents", number_of_extents) &&
               b.bind("libvmdk_handle_get_extent_descriptor", extent_descriptor) &&
               b.bind("libvmdk_extent_descriptor_free", extent_free) &&
               b.bind("libvmdk_extent_descriptor_get_type", extent_type) &&
               b.bind("libvmdk_extent_descriptor_get_utf8_filename", extent_name) &&
               b.bind("libbfio_file_initialize", bfio_file_initialize) &&
               b.bind("libbfio_file_set_name", bfio_file_set_name) &&
               b.bind("libbfio_handle_free", bfio_handle_free) &&
               b.bind("libbfio_pool_initialize", bfio_pool_initialize) &&
               b.bind("libbfio_pool_append_handle", bfio_pool_append_handle) &&
               b.bind("libbfio_pool_close_all", bfio_pool_close_all) &&
               b.bind("libbfio_pool_free", bfio_pool_free) &&
               b.bind("libbfio_error_sprint", bfio_error_sprint) &&
               b.bind("libbfio_error_free", bfio_error_free);
    }
    static inline os_lib lib{soname, fill, 27};
};

// The file pools handed to open handles: libvmdk reads through a pool it was given but
// never frees it, so the close frees it once the handle has let go.
std::mutex g_pools_mu;
std::vector<std::pair<libvmdk_handle_t*, libbfio_pool_t*>>* g_pools = nullptr;

void free_pool(libbfio_pool_t* pool) {
    libbfio_error_t* e = nullptr;
    vmdk_lib::bfio_pool_close_all(pool, &e);
    vmdk_lib::bfio_error_free(&e);
    vmdk_lib::bfio_pool_free(&pool, &e);
    vmdk_lib::bfio_error_free(&e);
}

bool remember_pool(libvmdk_handle_t* handle, libbfio_pool_t* pool) {
    std::lock_guard<std::mutex> lk(g_pools_mu);
    try {
        if (g_pools == nullptr)
            g_pools = new std::vector<std::pair<libvmdk_handle_t*, libbfio_pool_t*>>;
        g_pools->emplace_back(handle, pool);
        return true;
    } catch (...) {
        return false;
    }
}

int close_releasing(libvmdk_handle_t* handle, libvmdk_error_t** error) {
    const int r = vmdk_lib::handle_close(handle, error);
    libbfio_pool_t* pool = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_pools_mu);
        if (g_pools != nullptr) {
            for (auto it = g_pools->begin(); it != g_pools->end(); ++it) {
                if (it->first == handle) {
                    pool = it->second;
                    g_pools->erase(it);
                    break;
                }
            }
        }
    }
    if (pool != nullptr)
        free_pool(pool);
    return r;
}

// Whether the file is a hosted sparse extent, which carries its descriptor inside.
bool embedded_descriptor(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char magic[4] = {};
    const bool r = pread(fd, magic, sizeof magic, 0) == 4 && memcmp(magic, "KDMV", 4) == 0;
    ::close(fd);
    return r;
}

// The type and file name of extent i (name empty when it has none). 1, or -1.
int extent_at(libvmdk_handle_t* h, int i, int* type, std::string* name, libvmdk_error_t** e) {
    libvmdk_extent_descriptor_t* d = nullptr;
    if (vmdk_lib::extent_descriptor(h, i, &d, e) != 1)
        return -1;
    char text[4096] = "";
    int r = vmdk_lib::extent_type(d, type, e);
    if (r == 1 && vmdk_lib::extent_name(d, reinterpret_cast<uint8_t*>(text), sizeof text, e) < 0)
        r = -1;
    vmdk_lib::extent_free(&d, nullptr);
    if (r == 1)
        name->assign(text);
    return r;
}

// Renders a libbfio error into why and frees it; -2.
int bfio_refusal(libbfio_error_t** e, const char* what, char* why, size_t size) {
    char text[1024] = "";
    if (*e != nullptr)
        vmdk_lib::bfio_error_sprint(*e, text, sizeof text);
    vmdk_lib::bfio_error_free(e);
    str_sprintf_s2(why, size, "%s: %s", what, text);
    return -2;
}

// Opens the one sparse extent of the image from path itself.
int open_self(libvmdk_handle_t* h, const char* path, char* why, size_t size, libvmdk_error_t** e) {
    libbfio_error_t* be = nullptr;
    libbfio_handle_t* file = nullptr;
    if (vmdk_lib::bfio_file_initialize(&file, &be) != 1)
        return bfio_refusal(&be, "cannot make a file handle", why, size);
    libbfio_pool_t* pool = nullptr;
    int entry = 0;
    if (vmdk_lib::bfio_file_set_name(file, path, strlen(path), &be) != 1 ||
        vmdk_lib::bfio_pool_initialize(&pool, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES,
                                       &be) != 1 ||
        vmdk_lib::bfio_pool_append_handle(pool, &entry, file, LIBBFIO_OPEN_READ, &be) != 1) {
        const int r = bfio_refusal(&be, "cannot hand the file to the image library", why, size);
        vmdk_lib::bfio_handle_free(&file, nullptr);
        if (pool != nullptr)
            free_pool(pool);
        return r;
    }
    // The pool holds the file handle from here on.
    if (vmdk_lib::open_from_pool(h, pool, e) != 1) {
        free_pool(pool);
        return -1;
    }
    if (!remember_pool(h, pool)) {
        str_safecopy_trunc(why, size, "out of memory");
        libvmdk_error_t* ce = nullptr;
        vmdk_lib::handle_close(h, &ce);
        vmdk_lib::error_free(&ce);
        free_pool(pool);
        return -2;
    }
    return 1;
}

// The refusal of a descriptor file that names itself, under any name, as an extent. 0
// when none does, -1 when the library cannot list the extents, -2 with why.
int refuse_self_extent(libvmdk_handle_t* h, const char* path, int count, char* why, size_t size,
                       libvmdk_error_t** e) {
    struct stat self {};
    if (stat(path, &self) != 0)
        return 0;
    const char* slash = strrchr(path, '/');
    const std::string dir = slash != nullptr ? std::string(path, slash + 1) : std::string();
    for (int i = 0; i < count; ++i) {
        int type = 0;
        std::string name;
        if (extent_at(h, i, &type, &name, e) != 1)
            return -1;
        if (name.empty())
            continue;
        const size_t cut = name.find_last_of("/\\");
        const std::string file = dir + (cut == std::string::npos ? name : name.substr(cut + 1));
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
            str_sprintf_s2(why, size,
                           "extent %d of the descriptor, \"%s\", is the descriptor file itself",
                           i + 1, name.c_str());
            return -2;
        }
    }
    return 0;
}

int open_extents_of(void* handle, const char* path, char* why, size_t size, void** error) {
    libyal::err_out<libvmdk_error_t> eo(error);
    auto* h = static_cast<libvmdk_handle_t*>(handle);
    int count = 0;
    if (vmdk_lib::number_of_extents(h, &count, eo.p()) != 1)
        return -1;
    if (embedded_descriptor(path)) {
        int type = 0;
        std::string name;
        if (count == 1) {
            if (extent_at(h, 0, &type, &name, eo.p()) != 1)
                return -1;
            if (type == LIBVMDK_EXTENT_TYPE_SPARSE)
                return open_self(h, path, why, size, eo.p());
        }
    } else if (const int r = refuse_self_extent(h, path, count, why, size, eo.p()); r != 0) {
        return r;
    }
    return vmdk_lib::open_extent_data_files(h, eo.p());
}

constexpr libyal_backend vmdk_table() {
    libyal_backend be = libyal::backend_table<vmdk_lib>();
    be.open_extents_of = open_extents_of;
    return be;
}

}  // namespace

constinit const libyal_backend libyal_backend_vmdk = vmdk_table();
