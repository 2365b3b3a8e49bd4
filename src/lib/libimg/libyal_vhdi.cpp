// The libvhdi back end: VHD and VHDX images (fixed, dynamic and differencing).
#include <libvhdi.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

struct vhdi_lib {
    static constexpr int32_t id = LIBYAL_VHDI;
    static constexpr const char* name = "vhdi";
    static constexpr const char* patterns = "*.vhd;*.vhdx";
    using handle = libvhdi_file_t;
    using error = libvhdi_error_t;
    static constexpr auto get_version = libvhdi_get_version;
    static constexpr auto error_sprint = libvhdi_error_sprint;
    static constexpr auto error_backtrace_sprint = libvhdi_error_backtrace_sprint;
    static constexpr auto error_free = libvhdi_error_free;
    static constexpr auto initialize = libvhdi_file_initialize;
    static constexpr auto free = libvhdi_file_free;
    static constexpr auto open = libvhdi_file_open;
    static constexpr auto close = libvhdi_file_close;
    static constexpr auto get_bytes_per_sector = libvhdi_file_get_bytes_per_sector;
    static constexpr auto get_media_size = libvhdi_file_get_media_size;
    static constexpr auto read_buffer_at_offset = libvhdi_file_read_buffer_at_offset;
};

}  // namespace

constinit const libyal_backend libyal_backend_vhdi = libyal::backend_table<vhdi_lib>();
