// The libqcow back end: QCOW images (versions 1 to 3).
#include <libqcow.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

struct qcow_lib {
    static constexpr int32_t id = LIBYAL_QCOW;
    static constexpr const char* name = "qcow";
    static constexpr const char* patterns = "*.qcow;*.qcow2;*.qcow3";
    using handle = libqcow_file_t;
    using error = libqcow_error_t;
    static constexpr auto get_version = libqcow_get_version;
    static constexpr auto error_sprint = libqcow_error_sprint;
    static constexpr auto error_backtrace_sprint = libqcow_error_backtrace_sprint;
    static constexpr auto error_free = libqcow_error_free;
    static constexpr auto initialize = libqcow_file_initialize;
    static constexpr auto free = libqcow_file_free;
    static constexpr auto open = libqcow_file_open;
    static constexpr auto close = libqcow_file_close;
    static constexpr auto get_media_size = libqcow_file_get_media_size;
    static constexpr auto read_buffer_at_offset = libqcow_file_read_buffer_at_offset;
};

}  // namespace

constinit const libyal_backend libyal_backend_qcow = libyal::backend_table<qcow_lib>();
