// The libvmdk back end: VMDK images (sparse, stream-optimised and flat extents).
#include <libvmdk.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"
#include "libpal/os/os_lib.h"

namespace {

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
    static inline decltype(&libvmdk_handle_close) close = nullptr;
    static inline decltype(&libvmdk_handle_set_extent_data_files_path) set_extent_data_files_path =
        nullptr;
    static inline decltype(&libvmdk_handle_get_media_size) get_media_size = nullptr;
    static inline decltype(&libvmdk_handle_read_buffer_at_offset) read_buffer_at_offset = nullptr;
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
               b.bind("libvmdk_handle_close", close) &&
               b.bind("libvmdk_handle_set_extent_data_files_path", set_extent_data_files_path) &&
               b.bind("libvmdk_handle_get_media_size", get_media_size) &&
               b.bind("libvmdk_handle_read_buffer_at_offset", read_buffer_at_offset);
    }
    static inline os_lib lib{soname, fill, 12};
};

}  // namespace

constinit const libyal_backend libyal_backend_vmdk = libyal::backend_table<vmdk_lib>();
