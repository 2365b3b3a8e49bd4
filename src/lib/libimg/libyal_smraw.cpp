// The libsmraw back end: split raw images (".000", ".001" and the segments after them).
// It opens a list of segment files that its glob call finds.
#include <libsmraw.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"

namespace {

struct smraw_lib {
    static constexpr int32_t id = LIBYAL_SMRAW;
    static constexpr const char* name = "smraw";
    static constexpr const char* patterns = "*.000;*.001";
    using handle = libsmraw_handle_t;
    using error = libsmraw_error_t;
    static constexpr auto get_version = libsmraw_get_version;
    static constexpr auto error_sprint = libsmraw_error_sprint;
    static constexpr auto error_backtrace_sprint = libsmraw_error_backtrace_sprint;
    static constexpr auto error_free = libsmraw_error_free;
    static constexpr auto initialize = libsmraw_handle_initialize;
    static constexpr auto free = libsmraw_handle_free;
    static constexpr auto glob = libsmraw_glob;
    static constexpr auto glob_free = libsmraw_glob_free;
    static constexpr auto open_list = libsmraw_handle_open;
    static constexpr auto close = libsmraw_handle_close;
    static constexpr auto get_media_size = libsmraw_handle_get_media_size;
    static constexpr auto read_buffer_at_offset = libsmraw_handle_read_buffer_at_offset;
};

}  // namespace

constinit const libyal_backend libyal_backend_smraw = libyal::backend_table<smraw_lib>();
