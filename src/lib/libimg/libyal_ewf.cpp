// The libewf back end: EWF images (E01, Ex01, L01, Lx01, S01), read and written. This
// libewf reads and writes at an offset through read_random and write_random, and has
// no compression-method call (deflate is its only method), so that slot stays empty.
// Images are written in the EnCase 6 format, the first that stores a SHA-1 beside the MD5.
#include <libewf.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

// The calls of libewf that the shared wrappers in libyal_wrap.h serve.
struct ewf_lib {
    using handle = libewf_handle_t;
    using error = libewf_error_t;
    static constexpr auto error_sprint = libewf_error_sprint;
    static constexpr auto error_backtrace_sprint = libewf_error_backtrace_sprint;
    static constexpr auto error_free = libewf_error_free;
    static constexpr auto initialize = libewf_handle_initialize;
    static constexpr auto free_handle = libewf_handle_free;
    static constexpr auto close = libewf_handle_close;
    static constexpr auto get_media_size = libewf_handle_get_media_size;
    static constexpr auto read_at = libewf_handle_read_random;
    static constexpr auto open_list = libewf_handle_open;
    static constexpr auto glob_free = libewf_glob_free;
    static constexpr auto get_bytes_per_sector = libewf_handle_get_bytes_per_sector;
};

libewf_handle_t* hd(void* handle) {
    return libyal::handle_of<ewf_lib>(handle);
}
int ly_glob_format(const char* name, size_t len, uint8_t format, char*** names, int* count,
                   void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_glob(name, len, format, names, count, eo.p());
}
int ly_set_bytes_per_sector(void* handle, uint32_t size, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_set_bytes_per_sector(hd(handle), size, eo.p());
}
int64_t ly_write(void* handle, const void* buf, size_t len, int64_t off, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_write_random(hd(handle), buf, len, off, eo.p());
}
int ly_set_media_size(void* handle, uint64_t size, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_set_media_size(hd(handle), size, eo.p());
}
int64_t ly_write_finalize(void* handle, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_write_finalize(hd(handle), eo.p());
}
int ly_get_header(void* handle, const uint8_t* id, size_t id_len, uint8_t* buf, size_t size,
                  void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_get_utf8_header_value(hd(handle), id, id_len, buf, size, eo.p());
}
int ly_set_header(void* handle, const uint8_t* id, size_t id_len, const uint8_t* value,
                  size_t value_len, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_set_utf8_header_value(hd(handle), id, id_len, value, value_len, eo.p());
}
int ly_get_hash(void* handle, const uint8_t* id, size_t id_len, uint8_t* buf, size_t size,
                void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_get_utf8_hash_value(hd(handle), id, id_len, buf, size, eo.p());
}
int ly_set_hash(void* handle, const uint8_t* id, size_t id_len, const uint8_t* value,
                size_t value_len, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_set_utf8_hash_value(hd(handle), id, id_len, value, value_len, eo.p());
}
int ly_set_maximum_segment_size(void* handle, uint64_t size, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_set_maximum_segment_size(hd(handle), size, eo.p());
}
int ly_get_offset(void* handle, int64_t* out, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    off64_t o = 0;
    const int r = libewf_handle_get_offset(hd(handle), &o, eo.p());
    *out = o;
    return r;
}
int ly_set_compression_values(void* handle, int8_t level, uint8_t flags, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_set_compression_values(hd(handle), level, flags, eo.p());
}
int ly_set_format(void* handle, uint8_t format, void** e) {
    libyal::err_out<libewf_error_t> eo(e);
    return libewf_handle_set_format(hd(handle), format, eo.p());
}

}  // namespace

const libyal_backend libyal_backend_ewf = {
    .id = LIBYAL_EWF,
    .name = "ewf",
    .patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01",
    .get_version = libewf_get_version,
    .error_sprint = libyal::error_sprint<ewf_lib>,
    .error_backtrace_sprint = libyal::error_backtrace_sprint<ewf_lib>,
    .initialize = libyal::initialize<ewf_lib>,
    .free = libyal::free<ewf_lib>,
    .glob = nullptr,
    .glob_format = ly_glob_format,
    .glob_free = libyal::glob_free<ewf_lib>,
    .open = nullptr,
    .open_list = libyal::open_list<ewf_lib>,
    .open_extent_data_files = nullptr,
    .close = libyal::close<ewf_lib>,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = libyal::get_bytes_per_sector<ewf_lib>,
    .get_media_size = libyal::get_media_size<ewf_lib>,
    .read_buffer_at_offset = libyal::read<ewf_lib>,
    .write_buffer_at_offset = ly_write,
    .set_media_size = ly_set_media_size,
    .write_finalize = ly_write_finalize,
    .get_utf8_header_value = ly_get_header,
    .set_utf8_header_value = ly_set_header,
    .get_utf8_hash_value = ly_get_hash,
    .set_utf8_hash_value = ly_set_hash,
    .set_maximum_segment_size = ly_set_maximum_segment_size,
    .get_offset = ly_get_offset,
    .set_bytes_per_sector = ly_set_bytes_per_sector,
    .set_compression_method = nullptr,
    .set_compression_values = ly_set_compression_values,
    .error_free = libyal::error_free<ewf_lib>,
    .set_format = ly_set_format,
};
