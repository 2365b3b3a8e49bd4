// The libqcow back end: QCOW images (versions 1 to 3).
#include <libqcow.h>

#include "libimg/libyal_backend.h"
#include "libimg/libyal_wrap.h"
#include "libpal/os/os_lib.h"

namespace {

// Supplies the back end table with read-only access to QCOW images through libqcow. The static
// pointers are null until fill, handed to lib together with the soname, has looked each call up by
// name, so load must succeed before any other call. An image is opened by a single name; the
// write, glob and sector-size calls have no member here, and a caller has to expect null in those
// table slots.
struct qcow_lib {
    static constexpr int32_t id = LIBYAL_QCOW;
    static constexpr const char* name = "qcow";
    // libyal_backend_find swaps each ';' for '|' and matches in any case, so Disk.QCOW2 is found
    // through the second glob.
    static constexpr const char* patterns = "*.qcow;*.qcow2;*.qcow3";
    static constexpr const char* soname = VZ_SONAME_QCOW;
    using handle = libqcow_file_t;
    using error = libqcow_error_t;
    static inline decltype(&libqcow_get_version) get_version = nullptr;
    static inline decltype(&libqcow_error_sprint) error_sprint = nullptr;
    static inline decltype(&libqcow_error_backtrace_sprint) error_backtrace_sprint = nullptr;
    static inline decltype(&libqcow_error_free) error_free = nullptr;
    static inline decltype(&libqcow_file_initialize) initialize = nullptr;
    static inline decltype(&libqcow_file_free) free = nullptr;
    static inline decltype(&libqcow_file_open) open = nullptr;
    static inline decltype(&libqcow_file_close) close = nullptr;
    static inline decltype(&libqcow_file_get_media_size) get_media_size = nullptr;
    static inline decltype(&libqcow_file_read_buffer_at_offset) read_buffer_at_offset = nullptr;
    // The calls above, found by name in the library; the loader checks that each is
    // bound.
    static bool fill(os_lib_binder& b) {
        // The chain ends at the first bind that returns false, and the pointers after it stay
        // null.
        return b.bind("libqcow_get_version", get_version) &&
               b.bind("libqcow_error_sprint", error_sprint) &&
               b.bind("libqcow_error_backtrace_sprint", error_backtrace_sprint) &&
               b.bind("libqcow_error_free", error_free) &&
               b.bind("libqcow_file_initialize", initialize) && b.bind("libqcow_file_free", free) &&
               b.bind("libqcow_file_open", open) && b.bind("libqcow_file_close", close) &&
               b.bind("libqcow_file_get_media_size", get_media_size) &&
               b.bind("libqcow_file_read_buffer_at_offset", read_buffer_at_offset);
    }
    // 10 is the number of bind calls in fill, so a call added there needs this count raised too.
    static inline os_lib lib{soname, fill, 10};
};

}  // namespace

constinit const libyal_backend libyal_backend_qcow = libyal::backend_table<qcow_lib>();
