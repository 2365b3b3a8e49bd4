// The libvhdi back end: VHD and VHDX images (fixed, dynamic and differencing).
#include <libvhdi.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"
#include "libpal/os/os_lib.h"

namespace {

// Supplies the back end table with read access to VHD and VHDX images through libvhdi. Load binds
// the pointers by name through lib and fill; after that an image is opened by its one file name,
// asked for its sector and media size, and read at byte offsets. There are no write or glob
// members.
struct vhdi_lib {
    static constexpr int32_t id = LIBYAL_VHDI;
    static constexpr const char* name = "vhdi";
    // Both globs are needed, as "*.vhd" must match up to the end of the name and so misses
    // disk.vhdx.
    static constexpr const char* patterns = "*.vhd;*.vhdx";
    static constexpr const char* soname = VZ_SONAME_VHDI;
    using handle = libvhdi_file_t;
    using error = libvhdi_error_t;
    static inline decltype(&libvhdi_get_version) get_version = nullptr;
    static inline decltype(&libvhdi_error_sprint) error_sprint = nullptr;
    static inline decltype(&libvhdi_error_backtrace_sprint) error_backtrace_sprint = nullptr;
    static inline decltype(&libvhdi_error_free) error_free = nullptr;
    static inline decltype(&libvhdi_file_initialize) initialize = nullptr;
    // Hides the C library's free inside this struct, so the plain name free in fill means this
    // pointer; open and close work the same way.
    static inline decltype(&libvhdi_file_free) free = nullptr;
    static inline decltype(&libvhdi_file_open) open = nullptr;
    static inline decltype(&libvhdi_file_close) close = nullptr;
    static inline decltype(&libvhdi_file_get_bytes_per_sector) get_bytes_per_sector = nullptr;
    static inline decltype(&libvhdi_file_get_media_size) get_media_size = nullptr;
    static inline decltype(&libvhdi_file_read_buffer_at_offset) read_buffer_at_offset = nullptr;
    // The calls above, found by name in the library; the loader checks that each is
    // bound.
    static bool fill(os_lib_binder& b) {
        return b.bind("libvhdi_get_version", get_version) &&
               b.bind("libvhdi_error_sprint", error_sprint) &&
               b.bind("libvhdi_error_backtrace_sprint", error_backtrace_sprint) &&
               b.bind("libvhdi_error_free", error_free) &&
               b.bind("libvhdi_file_initialize", initialize) && b.bind("libvhdi_file_free", free) &&
               b.bind("libvhdi_file_open", open) && b.bind("libvhdi_file_close", close) &&
               b.bind("libvhdi_file_get_bytes_per_sector", get_bytes_per_sector) &&
               b.bind("libvhdi_file_get_media_size", get_media_size) &&
               b.bind("libvhdi_file_read_buffer_at_offset", read_buffer_at_offset);
    }
    // 11 equals the bind calls in fill; change the two together.
    static inline os_lib lib{soname, fill, 11};
};

}  // namespace

// constinit makes the compiler reject a table that needs code run at start-up, so its address and
// contents are ready before any dynamic initialiser. The addresses found by load therefore cannot
// be stored in it and stay in the struct's pointers.
constinit const libyal_backend libyal_backend_vhdi = libyal::backend_table<vhdi_lib>();
