// The libvhdi back end: VHD and VHDX images (fixed, dynamic and differencing).
#include <libvhdi.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

// The calls of libvhdi that the shared wrappers in libyal_wrap.h serve.
struct vhdi_lib {
    using handle = libvhdi_file_t;
    using error = libvhdi_error_t;
    static constexpr auto error_sprint = libvhdi_error_sprint;
    static constexpr auto error_backtrace_sprint = libvhdi_error_backtrace_sprint;
    static constexpr auto error_free = libvhdi_error_free;
    static constexpr auto initialize = libvhdi_file_initialize;
    static constexpr auto free_handle = libvhdi_file_free;
    static constexpr auto close = libvhdi_file_close;
    static constexpr auto get_media_size = libvhdi_file_get_media_size;
    static constexpr auto read_at = libvhdi_file_read_buffer_at_offset;
    static constexpr auto open = libvhdi_file_open;
    static constexpr auto get_bytes_per_sector = libvhdi_file_get_bytes_per_sector;
};

}  // namespace

const libyal_backend libyal_backend_vhdi = {
    .id = LIBYAL_VHDI,
    .name = "vhdi",
    .patterns = "*.vhd;*.vhdx",
    .get_version = libvhdi_get_version,
    .error_sprint = libyal::error_sprint<vhdi_lib>,
    .error_backtrace_sprint = libyal::error_backtrace_sprint<vhdi_lib>,
    .initialize = libyal::initialize<vhdi_lib>,
    .free = libyal::free<vhdi_lib>,
    .glob = nullptr,
    .glob_format = nullptr,
    .glob_free = nullptr,
    .open = libyal::open<vhdi_lib>,
    .open_list = nullptr,
    .open_extent_data_files = nullptr,
    .close = libyal::close<vhdi_lib>,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = libyal::get_bytes_per_sector<vhdi_lib>,
    .get_media_size = libyal::get_media_size<vhdi_lib>,
    .read_buffer_at_offset = libyal::read<vhdi_lib>,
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
    .error_free = libyal::error_free<vhdi_lib>,
    .set_format = nullptr,
};
