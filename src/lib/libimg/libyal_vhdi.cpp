// The libvhdi back end: VHD and VHDX images (fixed, dynamic and differencing).
#include <libvhdi.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

#define T_H libvhdi_file_t
#define T_E libvhdi_error_t
#define HD(h) static_cast<T_H*>(h)
#define EO libyal::err_out<T_E> eo(e)

int ly_error_sprint(void* err, char* buf, size_t size) {
    return libvhdi_error_sprint(static_cast<T_E*>(err), buf, size);
}
int ly_error_backtrace_sprint(void* err, char* buf, size_t size) {
    return libvhdi_error_backtrace_sprint(static_cast<T_E*>(err), buf, size);
}
void ly_error_free(void** err) {
    auto* x = static_cast<T_E*>(*err);
    if (x != nullptr)
        libvhdi_error_free(&x);
    *err = nullptr;
}
int ly_initialize(void** handle, void** e) {
    EO;
    T_H* h = nullptr;
    const int r = libvhdi_file_initialize(&h, eo.p());
    *handle = h;
    return r;
}
int ly_free(void** handle, void** e) {
    EO;
    auto* h = HD(*handle);
    const int r = libvhdi_file_free(&h, eo.p());
    *handle = h;
    return r;
}
int ly_close(void* handle, void** e) {
    EO;
    return libvhdi_file_close(HD(handle), eo.p());
}
int ly_get_media_size(void* handle, uint64_t* out, void** e) {
    EO;
    size64_t s = 0;
    const int r = libvhdi_file_get_media_size(HD(handle), &s, eo.p());
    *out = s;
    return r;
}
int ly_open(void* handle, const char* name, int access, void** e) {
    EO;
    return libvhdi_file_open(HD(handle), name, access, eo.p());
}
int64_t ly_read(void* handle, void* buf, size_t len, int64_t off, void** e) {
    EO;
    return libvhdi_file_read_buffer_at_offset(HD(handle), buf, len, off, eo.p());
}
int ly_get_bytes_per_sector(void* handle, uint32_t* out, void** e) {
    EO;
    return libvhdi_file_get_bytes_per_sector(HD(handle), out, eo.p());
}

}  // namespace

const libyal_backend libyal_backend_vhdi = {
    .id = LIBYAL_VHDI,
    .name = "vhdi",
    .patterns = "*.vhd;*.vhdx",
    .get_version = libvhdi_get_version,
    .error_sprint = ly_error_sprint,
    .error_backtrace_sprint = ly_error_backtrace_sprint,
    .initialize = ly_initialize,
    .free = ly_free,
    .glob = nullptr,
    .glob_format = nullptr,
    .glob_free = nullptr,
    .open = ly_open,
    .open_list = nullptr,
    .open_extent_data_files = nullptr,
    .close = ly_close,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = ly_get_bytes_per_sector,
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
