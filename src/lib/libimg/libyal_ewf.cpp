// The libewf back end: EWF images (E01, Ex01, L01, Lx01, S01), read and written. This
// libewf reads and writes at an offset through read_random and write_random, and has
// no compression-method call (deflate is its only method), so that slot stays empty.
// Images are written in the EnCase 6 format, the first that stores a SHA-1 beside the MD5.
#include <libewf.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

#define T_H libewf_handle_t
#define T_E libewf_error_t
#define HD(h) static_cast<T_H*>(h)
#define EO libyal::err_out<T_E> eo(e)

int ly_error_sprint(void* err, char* buf, size_t size) {
    return libewf_error_sprint(static_cast<T_E*>(err), buf, size);
}
int ly_error_backtrace_sprint(void* err, char* buf, size_t size) {
    return libewf_error_backtrace_sprint(static_cast<T_E*>(err), buf, size);
}
void ly_error_free(void** err) {
    auto* x = static_cast<T_E*>(*err);
    if (x != nullptr)
        libewf_error_free(&x);
    *err = nullptr;
}
int ly_initialize(void** handle, void** e) {
    EO;
    T_H* h = nullptr;
    const int r = libewf_handle_initialize(&h, eo.p());
    *handle = h;
    return r;
}
int ly_free(void** handle, void** e) {
    EO;
    auto* h = HD(*handle);
    const int r = libewf_handle_free(&h, eo.p());
    *handle = h;
    return r;
}
int ly_close(void* handle, void** e) {
    EO;
    return libewf_handle_close(HD(handle), eo.p());
}
int ly_get_media_size(void* handle, uint64_t* out, void** e) {
    EO;
    size64_t s = 0;
    const int r = libewf_handle_get_media_size(HD(handle), &s, eo.p());
    *out = s;
    return r;
}
int ly_glob_format(const char* name, size_t len, uint8_t format, char*** names, int* count,
                   void** e) {
    EO;
    return libewf_glob(name, len, format, names, count, eo.p());
}
int ly_glob_free(char** names, int count, void** e) {
    EO;
    return libewf_glob_free(names, count, eo.p());
}
int ly_open_list(void* handle, char* const names[], int count, int access, void** e) {
    EO;
    return libewf_handle_open(HD(handle), names, count, access, eo.p());
}
int ly_get_bytes_per_sector(void* handle, uint32_t* out, void** e) {
    EO;
    return libewf_handle_get_bytes_per_sector(HD(handle), out, eo.p());
}
int ly_set_bytes_per_sector(void* handle, uint32_t size, void** e) {
    EO;
    return libewf_handle_set_bytes_per_sector(HD(handle), size, eo.p());
}
int64_t ly_read(void* handle, void* buf, size_t len, int64_t off, void** e) {
    EO;
    return libewf_handle_read_random(HD(handle), buf, len, off, eo.p());
}
int64_t ly_write(void* handle, const void* buf, size_t len, int64_t off, void** e) {
    EO;
    return libewf_handle_write_random(HD(handle), buf, len, off, eo.p());
}
int ly_set_media_size(void* handle, uint64_t size, void** e) {
    EO;
    return libewf_handle_set_media_size(HD(handle), size, eo.p());
}
int64_t ly_write_finalize(void* handle, void** e) {
    EO;
    return libewf_handle_write_finalize(HD(handle), eo.p());
}
int ly_get_header(void* handle, const uint8_t* id, size_t id_len, uint8_t* buf, size_t size,
                  void** e) {
    EO;
    return libewf_handle_get_utf8_header_value(HD(handle), id, id_len, buf, size, eo.p());
}
int ly_set_header(void* handle, const uint8_t* id, size_t id_len, const uint8_t* value,
                  size_t value_len, void** e) {
    EO;
    return libewf_handle_set_utf8_header_value(HD(handle), id, id_len, value, value_len, eo.p());
}
int ly_get_hash(void* handle, const uint8_t* id, size_t id_len, uint8_t* buf, size_t size,
                void** e) {
    EO;
    return libewf_handle_get_utf8_hash_value(HD(handle), id, id_len, buf, size, eo.p());
}
int ly_set_hash(void* handle, const uint8_t* id, size_t id_len, const uint8_t* value,
                size_t value_len, void** e) {
    EO;
    return libewf_handle_set_utf8_hash_value(HD(handle), id, id_len, value, value_len, eo.p());
}
int ly_set_maximum_segment_size(void* handle, uint64_t size, void** e) {
    EO;
    return libewf_handle_set_maximum_segment_size(HD(handle), size, eo.p());
}
int ly_get_offset(void* handle, int64_t* out, void** e) {
    EO;
    off64_t o = 0;
    const int r = libewf_handle_get_offset(HD(handle), &o, eo.p());
    *out = o;
    return r;
}
int ly_set_compression_values(void* handle, int8_t level, uint8_t flags, void** e) {
    EO;
    return libewf_handle_set_compression_values(HD(handle), level, flags, eo.p());
}
int ly_set_format(void* handle, uint8_t format, void** e) {
    EO;
    return libewf_handle_set_format(HD(handle), format, eo.p());
}

}  // namespace

const libyal_backend libyal_backend_ewf = {
    .id = LIBYAL_EWF,
    .name = "ewf",
    .patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01",
    .get_version = libewf_get_version,
    .error_sprint = ly_error_sprint,
    .error_backtrace_sprint = ly_error_backtrace_sprint,
    .initialize = ly_initialize,
    .free = ly_free,
    .glob = nullptr,
    .glob_format = ly_glob_format,
    .glob_free = ly_glob_free,
    .open = nullptr,
    .open_list = ly_open_list,
    .open_extent_data_files = nullptr,
    .close = ly_close,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = ly_get_bytes_per_sector,
    .get_media_size = ly_get_media_size,
    .read_buffer_at_offset = ly_read,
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
    .error_free = ly_error_free,
    .set_format = ly_set_format,
};
