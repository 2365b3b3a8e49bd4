// The libvmdk back end: VMDK images (sparse, stream-optimised and flat extents).
#include <libvmdk.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

struct vmdk_lib {
    static constexpr int32_t id = LIBYAL_VMDK;
    static constexpr const char* name = "vmdk";
    static constexpr const char* patterns = "*.vmdk";
    using handle = libvmdk_handle_t;
    using error = libvmdk_error_t;
    static constexpr auto get_version = libvmdk_get_version;
    static constexpr auto error_sprint = libvmdk_error_sprint;
    static constexpr auto error_backtrace_sprint = libvmdk_error_backtrace_sprint;
    static constexpr auto error_free = libvmdk_error_free;
    static constexpr auto initialize = libvmdk_handle_initialize;
    static constexpr auto free = libvmdk_handle_free;
    static constexpr auto open = libvmdk_handle_open;
    static constexpr auto open_extent_data_files = libvmdk_handle_open_extent_data_files;
    static constexpr auto close = libvmdk_handle_close;
    static constexpr auto set_extent_data_files_path = libvmdk_handle_set_extent_data_files_path;
    static constexpr auto get_media_size = libvmdk_handle_get_media_size;
    static constexpr auto read_buffer_at_offset = libvmdk_handle_read_buffer_at_offset;
};

}  // namespace

constinit const libyal_backend libyal_backend_vmdk = libyal::backend_table<vmdk_lib>();
