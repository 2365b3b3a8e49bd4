// The libvmdk back end: VMDK images (sparse, stream-optimised and flat extents).
#include <libvmdk.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

// The calls of libvmdk that the shared wrappers in libyal_wrap.h serve.
struct vmdk_lib {
    using handle = libvmdk_handle_t;
    using error = libvmdk_error_t;
    static constexpr auto error_sprint = libvmdk_error_sprint;
    static constexpr auto error_backtrace_sprint = libvmdk_error_backtrace_sprint;
    static constexpr auto error_free = libvmdk_error_free;
    static constexpr auto initialize = libvmdk_handle_initialize;
    static constexpr auto free_handle = libvmdk_handle_free;
    static constexpr auto close = libvmdk_handle_close;
    static constexpr auto get_media_size = libvmdk_handle_get_media_size;
    static constexpr auto read_at = libvmdk_handle_read_buffer_at_offset;
    static constexpr auto open = libvmdk_handle_open;
};

int ly_open_extent_data_files(void* handle, void** e) {
    libyal::err_out<libvmdk_error_t> eo(e);
    return libvmdk_handle_open_extent_data_files(libyal::handle_of<vmdk_lib>(handle), eo.p());
}
int ly_set_extent_data_files_path(void* handle, const char* path, size_t len, void** e) {
    libyal::err_out<libvmdk_error_t> eo(e);
    return libvmdk_handle_set_extent_data_files_path(libyal::handle_of<vmdk_lib>(handle), path, len,
                                                     eo.p());
}

}  // namespace

const libyal_backend libyal_backend_vmdk = {
    .id = LIBYAL_VMDK,
    .name = "vmdk",
    .patterns = "*.vmdk",
    .get_version = libvmdk_get_version,
    .error_sprint = libyal::error_sprint<vmdk_lib>,
    .error_backtrace_sprint = libyal::error_backtrace_sprint<vmdk_lib>,
    .initialize = libyal::initialize<vmdk_lib>,
    .free = libyal::free<vmdk_lib>,
    .glob = nullptr,
    .glob_format = nullptr,
    .glob_free = nullptr,
    .open = libyal::open<vmdk_lib>,
    .open_list = nullptr,
    .open_extent_data_files = ly_open_extent_data_files,
    .close = libyal::close<vmdk_lib>,
    .set_extent_data_files_path = ly_set_extent_data_files_path,
    .get_bytes_per_sector = nullptr,
    .get_media_size = libyal::get_media_size<vmdk_lib>,
    .read_buffer_at_offset = libyal::read<vmdk_lib>,
    .write_buffer_at_offset = nullptr,
    .set_media_size = nullptr,
    .write_finalize = nullptr,
    .get_utf8_header_value = nullptr,
    .set_utf8_header_value = nullptr,
    .get_utf8_hash_value = nullptr,
    .set_utf8_hash_value = nullptr,
    .set_maximum_segment_size = nullptr,
    .get_offset = nullptr,
    .set_bytes_per_sector = nullptr,
    .set_compression_method = nullptr,
    .set_compression_values = nullptr,
    .error_free = libyal::error_free<vmdk_lib>,
    .set_format = nullptr,
};
