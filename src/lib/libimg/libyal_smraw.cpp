// The libsmraw back end: split raw images (".000", ".001" and the segments after them).
#include <libsmraw.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

// The calls of libsmraw that the shared wrappers in libyal_wrap.h serve.
struct smraw_lib {
    using handle = libsmraw_handle_t;
    using error = libsmraw_error_t;
    static constexpr auto error_sprint = libsmraw_error_sprint;
    static constexpr auto error_backtrace_sprint = libsmraw_error_backtrace_sprint;
    static constexpr auto error_free = libsmraw_error_free;
    static constexpr auto initialize = libsmraw_handle_initialize;
    static constexpr auto free_handle = libsmraw_handle_free;
    static constexpr auto close = libsmraw_handle_close;
    static constexpr auto get_media_size = libsmraw_handle_get_media_size;
    static constexpr auto read_at = libsmraw_handle_read_buffer_at_offset;
    static constexpr auto open_list = libsmraw_handle_open;
    static constexpr auto glob_free = libsmraw_glob_free;
};

int ly_glob(const char* name, size_t len, char*** names, int* count, void** e) {
    libyal::err_out<libsmraw_error_t> eo(e);
    return libsmraw_glob(name, len, names, count, eo.p());
}

}  // namespace

const libyal_backend libyal_backend_smraw = {
    .id = LIBYAL_SMRAW,
    .name = "smraw",
    .patterns = "*.000;*.001",
    .get_version = libsmraw_get_version,
    .error_sprint = libyal::error_sprint<smraw_lib>,
    .error_backtrace_sprint = libyal::error_backtrace_sprint<smraw_lib>,
    .initialize = libyal::initialize<smraw_lib>,
    .free = libyal::free<smraw_lib>,
    .glob = ly_glob,
    .glob_format = nullptr,
    .glob_free = libyal::glob_free<smraw_lib>,
    .open = nullptr,
    .open_list = libyal::open_list<smraw_lib>,
    .open_extent_data_files = nullptr,
    .close = libyal::close<smraw_lib>,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = nullptr,
    .get_media_size = libyal::get_media_size<smraw_lib>,
    .read_buffer_at_offset = libyal::read<smraw_lib>,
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
    .error_free = libyal::error_free<smraw_lib>,
    .set_format = nullptr,
};
