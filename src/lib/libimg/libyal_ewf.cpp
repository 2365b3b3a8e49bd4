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
#include "libpal/os/os_lib.h"

namespace {

struct ewf_lib {
    static constexpr int32_t id = LIBYAL_EWF;
    static constexpr const char* name = "ewf";
    static constexpr const char* patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01";
    static constexpr const char* soname = VZ_SONAME_EWF;
    using handle = libewf_handle_t;
    using error = libewf_error_t;
    static inline decltype(&libewf_get_version) get_version = nullptr;
    static inline decltype(&libewf_error_sprint) error_sprint = nullptr;
    static inline decltype(&libewf_error_backtrace_sprint) error_backtrace_sprint = nullptr;
    static inline decltype(&libewf_error_free) error_free = nullptr;
    static inline decltype(&libewf_handle_initialize) initialize = nullptr;
    static inline decltype(&libewf_handle_free) free = nullptr;
    static inline decltype(&libewf_glob) glob_format = nullptr;
    static inline decltype(&libewf_glob_free) glob_free = nullptr;
    static inline decltype(&libewf_handle_open) open_list = nullptr;
    static inline decltype(&libewf_handle_close) close = nullptr;
    static inline decltype(&libewf_handle_get_bytes_per_sector) get_bytes_per_sector = nullptr;
    static inline decltype(&libewf_handle_get_media_size) get_media_size = nullptr;
    static inline decltype(&libewf_handle_read_random) read_buffer_at_offset = nullptr;
    static inline decltype(&libewf_handle_write_buffer) write_buffer = nullptr;
    // The driver has checked that the write follows on from the last one.
    static ssize_t write_in_order(libewf_handle_t* handle, const void* buf, size_t len,
                                  off64_t /*off*/, libewf_error_t** error) {
        return write_buffer(handle, buf, len, error);
    }
    static constexpr auto write_buffer_at_offset = write_in_order;
    static inline decltype(&libewf_handle_set_media_size) set_media_size = nullptr;
    static inline decltype(&libewf_handle_write_finalize) write_finalize = nullptr;
    static inline decltype(&libewf_handle_get_utf8_header_value) get_utf8_header_value = nullptr;
    static inline decltype(&libewf_handle_set_utf8_header_value) set_utf8_header_value = nullptr;
    static inline decltype(&libewf_handle_get_utf8_hash_value) get_utf8_hash_value = nullptr;
    static inline decltype(&libewf_handle_set_utf8_hash_value) set_utf8_hash_value = nullptr;
    static inline decltype(&libewf_handle_set_maximum_segment_size) set_maximum_segment_size =
        nullptr;
    static inline decltype(&libewf_handle_get_offset) get_offset = nullptr;
    static inline decltype(&libewf_handle_set_bytes_per_sector) set_bytes_per_sector = nullptr;
    static inline decltype(&libewf_handle_set_compression_values) set_compression_values = nullptr;
    static inline decltype(&libewf_handle_set_format) set_format = nullptr;
    static inline decltype(&libewf_handle_set_read_zero_chunk_on_error)
        set_read_zero_chunk_on_error = nullptr;
    static inline decltype(&libewf_handle_segment_files_corrupted) segment_files_corrupted =
        nullptr;
    static inline decltype(&libewf_handle_get_number_of_checksum_errors)
        get_number_of_checksum_errors = nullptr;
    static inline decltype(&libewf_handle_get_checksum_error) get_checksum_error = nullptr;
    // The calls above, found by name in the library; the loader checks that each is
    // bound.
    static bool fill(os_lib_binder& b) {
        return b.bind("libewf_get_version", get_version) &&
               b.bind("libewf_error_sprint", error_sprint) &&
               b.bind("libewf_error_backtrace_sprint", error_backtrace_sprint) &&
               b.bind("libewf_error_free", error_free) &&
               b.bind("libewf_handle_initialize", initialize) &&
               b.bind("libewf_handle_free", free) && b.bind("libewf_glob", glob_format) &&
               b.bind("libewf_glob_free", glob_free) && b.bind("libewf_handle_open", open_list) &&
               b.bind("libewf_handle_close", close) &&
               b.bind("libewf_handle_get_bytes_per_sector", get_bytes_per_sector) &&
               b.bind("libewf_handle_get_media_size", get_media_size) &&
               b.bind("libewf_handle_read_random", read_buffer_at_offset) &&
               b.bind("libewf_handle_set_media_size", set_media_size) &&
               b.bind("libewf_handle_write_buffer", write_buffer) &&
               b.bind("libewf_handle_write_finalize", write_finalize) &&
               b.bind("libewf_handle_get_utf8_header_value", get_utf8_header_value) &&
               b.bind("libewf_handle_set_utf8_header_value", set_utf8_header_value) &&
               b.bind("libewf_handle_get_utf8_hash_value", get_utf8_hash_value) &&
               b.bind("libewf_handle_set_utf8_hash_value", set_utf8_hash_value) &&
               b.bind("libewf_handle_set_maximum_segment_size", set_maximum_segment_size) &&
               b.bind("libewf_handle_get_offset", get_offset) &&
               b.bind("libewf_handle_set_bytes_per_sector", set_bytes_per_sector) &&
               b.bind("libewf_handle_set_compression_values", set_compression_values) &&
               b.bind("libewf_handle_set_format", set_format) &&
               b.bind("libewf_handle_set_read_zero_chunk_on_error", set_read_zero_chunk_on_error) &&
               b.bind("libewf_handle_segment_files_corrupted", segment_files_corrupted) &&
               b.bind("libewf_handle_get_number_of_checksum_errors",
                      get_number_of_checksum_errors) &&
               b.bind("libewf_handle_get_checksum_error", get_checksum_error);
    }
    static inline os_lib lib{soname, fill, 29};
};

}  // namespace

constinit const libyal_backend libyal_backend_ewf = libyal::backend_table<ewf_lib>();
