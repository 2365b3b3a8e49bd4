// The libsmraw back end: split raw images (".000", ".001" and the segments after them).
#include <libsmraw.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

#define T_H libsmraw_handle_t
#define T_E libsmraw_error_t
#define HD(h) static_cast<T_H*>(h)
#define EO libyal::err_out<T_E> eo(e)

int ly_error_sprint(void* err, char* buf, size_t size) {
    return libsmraw_error_sprint(static_cast<T_E*>(err), buf, size);
}
int ly_error_backtrace_sprint(void* err, char* buf, size_t size) {
    return libsmraw_error_backtrace_sprint(static_cast<T_E*>(err), buf, size);
}
void ly_error_free(void** err) {
    auto* x = static_cast<T_E*>(*err);
    if (x != nullptr)
        libsmraw_error_free(&x);
    *err = nullptr;
}
int ly_initialize(void** handle, void** e) {
    EO;
    T_H* h = nullptr;
    const int r = libsmraw_handle_initialize(&h, eo.p());
    *handle = h;
    return r;
}
int ly_free(void** handle, void** e) {
    EO;
    auto* h = HD(*handle);
    const int r = libsmraw_handle_free(&h, eo.p());
    *handle = h;
    return r;
}
int ly_close(void* handle, void** e) {
    EO;
    return libsmraw_handle_close(HD(handle), eo.p());
}
int ly_get_media_size(void* handle, uint64_t* out, void** e) {
    EO;
    size64_t s = 0;
    const int r = libsmraw_handle_get_media_size(HD(handle), &s, eo.p());
    *out = s;
    return r;
}
int ly_glob(const char* name, size_t len, char*** names, int* count, void** e) {
    EO;
    return libsmraw_glob(name, len, names, count, eo.p());
}
int ly_glob_free(char** names, int count, void** e) {
    EO;
    return libsmraw_glob_free(names, count, eo.p());
}
int ly_open_list(void* handle, char* const names[], int count, int access, void** e) {
    EO;
    return libsmraw_handle_open(HD(handle), names, count, access, eo.p());
}
int64_t ly_read(void* handle, void* buf, size_t len, int64_t off, void** e) {
    EO;
    return libsmraw_handle_read_buffer_at_offset(HD(handle), buf, len, off, eo.p());
}

}  // namespace

const libyal_backend libyal_backend_smraw = {
    .id = LIBYAL_SMRAW,
    .name = "smraw",
    .patterns = "*.000;*.001",
    .get_version = libsmraw_get_version,
    .error_sprint = ly_error_sprint,
    .error_backtrace_sprint = ly_error_backtrace_sprint,
    .initialize = ly_initialize,
    .free = ly_free,
    .glob = ly_glob,
    .glob_format = nullptr,
    .glob_free = ly_glob_free,
    .open = nullptr,
    .open_list = ly_open_list,
    .open_extent_data_files = nullptr,
    .close = ly_close,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = nullptr,
    .get_media_size = ly_get_media_size,
    .read_buffer_at_offset = ly_read,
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
    .error_free = ly_error_free,
    .set_format = nullptr,
};
