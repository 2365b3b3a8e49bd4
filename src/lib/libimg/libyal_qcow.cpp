// The libqcow back end: QCOW images (versions 1 to 3).
#include <libqcow.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

// The calls of libqcow that the shared wrappers in libyal_wrap.h serve.
struct qcow_lib {
    using handle = libqcow_file_t;
    using error = libqcow_error_t;
    static constexpr auto error_sprint = libqcow_error_sprint;
    static constexpr auto error_backtrace_sprint = libqcow_error_backtrace_sprint;
    static constexpr auto error_free = libqcow_error_free;
    static constexpr auto initialize = libqcow_file_initialize;
    static constexpr auto free_handle = libqcow_file_free;
    static constexpr auto close = libqcow_file_close;
    static constexpr auto get_media_size = libqcow_file_get_media_size;
    static constexpr auto read_at = libqcow_file_read_buffer_at_offset;
    static constexpr auto open = libqcow_file_open;
};

}  // namespace

const libyal_backend libyal_backend_qcow = {
    .id = LIBYAL_QCOW,
    .name = "qcow",
    .patterns = "*.qcow;*.qcow2;*.qcow3",
    .get_version = libqcow_get_version,
    .error_sprint = libyal::error_sprint<qcow_lib>,
    .error_backtrace_sprint = libyal::error_backtrace_sprint<qcow_lib>,
    .initialize = libyal::initialize<qcow_lib>,
    .free = libyal::free<qcow_lib>,
    .glob = nullptr,
    .glob_format = nullptr,
    .glob_free = nullptr,
    .open = libyal::open<qcow_lib>,
    .open_list = nullptr,
    .open_extent_data_files = nullptr,
    .close = libyal::close<qcow_lib>,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = nullptr,
    .get_media_size = libyal::get_media_size<qcow_lib>,
    .read_buffer_at_offset = libyal::read<qcow_lib>,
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
    .error_free = libyal::error_free<qcow_lib>,
    .set_format = nullptr,
};
