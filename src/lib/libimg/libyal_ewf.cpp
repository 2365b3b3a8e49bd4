// The libewf back end: EWF images (E01, Ex01, L01, Lx01, S01), read and written. This
// libewf reads at an offset through read_random and has no compression-method call
// (deflate is its only method), so that slot stays empty. Images are written in the
// EnCase 6 format, the first that stores a SHA-1 beside the MD5.
//
// Writes go through write_buffer, at the library's own position: the driver allows
// only writes that follow on, and write_random cannot seek while a chunk is half full,
// so any write that did not end on a chunk boundary made the next one fail.
#include <libewf.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

// The driver has checked that the write follows on from the last one.
ssize_t write_in_order(libewf_handle_t* handle, const void* buf, size_t len, off64_t /*off*/,
                       libewf_error_t** error) {
    return libewf_handle_write_buffer(handle, buf, len, error);
}

struct ewf_lib {
    static constexpr int32_t id = LIBYAL_EWF;
    static constexpr const char* name = "ewf";
    static constexpr const char* patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01";
    using handle = libewf_handle_t;
    using error = libewf_error_t;
    static constexpr auto get_version = libewf_get_version;
    static constexpr auto error_sprint = libewf_error_sprint;
    static constexpr auto error_backtrace_sprint = libewf_error_backtrace_sprint;
    static constexpr auto error_free = libewf_error_free;
    static constexpr auto initialize = libewf_handle_initialize;
    static constexpr auto free = libewf_handle_free;
    static constexpr auto glob_format = libewf_glob;
    static constexpr auto glob_free = libewf_glob_free;
    static constexpr auto open_list = libewf_handle_open;
    static constexpr auto close = libewf_handle_close;
    static constexpr auto get_bytes_per_sector = libewf_handle_get_bytes_per_sector;
    static constexpr auto get_media_size = libewf_handle_get_media_size;
    static constexpr auto read_buffer_at_offset = libewf_handle_read_random;
    static constexpr auto write_buffer_at_offset = write_in_order;
    static constexpr auto set_media_size = libewf_handle_set_media_size;
    static constexpr auto write_finalize = libewf_handle_write_finalize;
    static constexpr auto get_utf8_header_value = libewf_handle_get_utf8_header_value;
    static constexpr auto set_utf8_header_value = libewf_handle_set_utf8_header_value;
    static constexpr auto get_utf8_hash_value = libewf_handle_get_utf8_hash_value;
    static constexpr auto set_utf8_hash_value = libewf_handle_set_utf8_hash_value;
    static constexpr auto set_maximum_segment_size = libewf_handle_set_maximum_segment_size;
    static constexpr auto get_offset = libewf_handle_get_offset;
    static constexpr auto set_bytes_per_sector = libewf_handle_set_bytes_per_sector;
    static constexpr auto set_compression_values = libewf_handle_set_compression_values;
    static constexpr auto set_format = libewf_handle_set_format;
    static constexpr auto set_read_zero_chunk_on_error = libewf_handle_set_read_zero_chunk_on_error;
    static constexpr auto segment_files_corrupted = libewf_handle_segment_files_corrupted;
    static constexpr auto get_number_of_checksum_errors =
        libewf_handle_get_number_of_checksum_errors;
    static constexpr auto get_checksum_error = libewf_handle_get_checksum_error;
};

}  // namespace

constinit const libyal_backend libyal_backend_ewf = libyal::backend_table<ewf_lib>();
