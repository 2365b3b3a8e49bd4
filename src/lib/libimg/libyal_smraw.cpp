// The libsmraw back end: split raw images (".000", ".001" and the segments after them).
// It opens a list of segment files that its glob call finds.
#include <libsmraw.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"
#include "libpal/os/os_lib.h"

namespace {

// Supplies the back end table with read access to raw images split over segment files. Unlike the
// back ends that open one name, it goes through a list: glob turns the name of one segment into
// the names of the set, open_list takes these names with their count, and glob_free releases them.
// The pointers are null until fill has bound them during load.
struct smraw_lib {
    static constexpr int32_t id = LIBYAL_SMRAW;
    static constexpr const char* name = "smraw";
    // Just the first segment's name selects this back end: disk.001 matches, disk.002 does not, so
    // a set has to be opened by its first file.
    static constexpr const char* patterns = "*.000;*.001";
    static constexpr const char* soname = VZ_SONAME_SMRAW;
    using handle = libsmraw_handle_t;
    using error = libsmraw_error_t;
    // decltype takes the signature from the library's header without using the function itself, so
    // this line creates no link-time need for libsmraw.
    static inline decltype(&libsmraw_get_version) get_version = nullptr;
    static inline decltype(&libsmraw_error_sprint) error_sprint = nullptr;
    static inline decltype(&libsmraw_error_backtrace_sprint) error_backtrace_sprint = nullptr;
    static inline decltype(&libsmraw_error_free) error_free = nullptr;
    static inline decltype(&libsmraw_handle_initialize) initialize = nullptr;
    static inline decltype(&libsmraw_handle_free) free = nullptr;
    static inline decltype(&libsmraw_glob) glob = nullptr;
    static inline decltype(&libsmraw_glob_free) glob_free = nullptr;
    // Sits in the open_list slot, not open, because libsmraw_handle_open takes an array of names
    // and a count.
    static inline decltype(&libsmraw_handle_open) open_list = nullptr;
    static inline decltype(&libsmraw_handle_close) close = nullptr;
    static inline decltype(&libsmraw_handle_get_media_size) get_media_size = nullptr;
    static inline decltype(&libsmraw_handle_read_buffer_at_offset) read_buffer_at_offset = nullptr;
    // The calls above, found by name in the library; the loader checks that each is
    // bound.
    static bool fill(os_lib_binder& b) {
        return b.bind("libsmraw_get_version", get_version) &&
               b.bind("libsmraw_error_sprint", error_sprint) &&
               b.bind("libsmraw_error_backtrace_sprint", error_backtrace_sprint) &&
               b.bind("libsmraw_error_free", error_free) &&
               b.bind("libsmraw_handle_initialize", initialize) &&
               b.bind("libsmraw_handle_free", free) && b.bind("libsmraw_glob", glob) &&
               b.bind("libsmraw_glob_free", glob_free) &&
               b.bind("libsmraw_handle_open", open_list) &&
               b.bind("libsmraw_handle_close", close) &&
               b.bind("libsmraw_handle_get_media_size", get_media_size) &&
               b.bind("libsmraw_handle_read_buffer_at_offset", read_buffer_at_offset);
    }
    // Has to stand below soname and fill, since the initialiser of a static member sees just the
    // names declared before it. 12 matches the bind calls in fill.
    static inline os_lib lib{soname, fill, 12};
};

}  // namespace

constinit const libyal_backend libyal_backend_smraw = libyal::backend_table<smraw_lib>();
