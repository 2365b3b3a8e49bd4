// Builds a back-end table from a description of one image library, so that each back
// end states only what its library has. A description is a struct holding:
//   id, name, patterns          the table's first three fields
//   using handle, using error   the library's handle and error types
//   one static pointer per call the library has, of the type its header declares, named
//   after the table slot it fills (close for libqcow_file_close, read_buffer_at_offset
//   for libewf_handle_read_random), null until the library is loaded
//   soname, and lib, an os_lib whose fill binds each of those pointers by the call's name
// backend_table<L>() wraps each call in the table's shape (the handle and error object
// travel as void*; the error object a call leaves is handed back once it returns) and
// leaves the slots of the calls a description lacks null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libimg/libyal_backend.h"
#include "libpal/os/os_lib.h"

namespace libyal {

template <typename E>
class err_out {
public:
    explicit err_out(void** out) : out_(out) {}
    ~err_out() {
        if (out_ != nullptr)
            *out_ = e_;
    }
    err_out(const err_out&) = delete;
    err_out& operator=(const err_out&) = delete;
    E** p() {
        return &e_;
    }

private:
    void** out_;
    E* e_ = nullptr;
};

template <typename L>
typename L::handle* handle_of(void* h) {
    return static_cast<typename L::handle*>(h);
}

// A call on an open handle: R F(handle*, A..., error**) as R (void*, A..., void**).
template <typename L, typename R, typename... A>
struct on_handle {
    template <auto& F>
    static R call(void* handle, A... a, void** e) {
        err_out<typename L::error> eo(e);
        return F(handle_of<L>(handle), a..., eo.p());
    }
};

// A call without a handle (the glob calls): R F(A..., error**) as R (A..., void**).
template <typename L, typename R, typename... A>
struct on_library {
    template <auto& F>
    static R call(A... a, void** e) {
        err_out<typename L::error> eo(e);
        return F(a..., eo.p());
    }
};

// The type a getter writes through its pointer (the library's size64_t or off64_t).
template <typename H, typename T, typename E>
T got_type(int (*)(H*, T*, E**));

// A getter of one value: it lands in a variable of the library's type first and is
// copied out whatever the call returns.
template <typename L, typename T, auto& F>
int get_value(void* handle, T* out, void** e) {
    err_out<typename L::error> eo(e);
    decltype(got_type(F)) v = 0;
    const int r = F(handle_of<L>(handle), &v, eo.p());
    *out = v;
    return r;
}

template <typename L>
int error_sprint(void* err, char* buf, size_t size) {
    return L::error_sprint(static_cast<typename L::error*>(err), buf, size);
}
template <typename L>
int error_backtrace_sprint(void* err, char* buf, size_t size) {
    return L::error_backtrace_sprint(static_cast<typename L::error*>(err), buf, size);
}
template <typename L>
void error_free(void** err) {
    auto* x = static_cast<typename L::error*>(*err);
    if (x != nullptr)
        L::error_free(&x);
    *err = nullptr;
}
template <typename L>
int initialize(void** handle, void** e) {
    err_out<typename L::error> eo(e);
    typename L::handle* h = nullptr;
    const int r = L::initialize(&h, eo.p());
    *handle = h;
    return r;
}
template <typename L>
int free(void** handle, void** e) {
    err_out<typename L::error> eo(e);
    auto* h = handle_of<L>(*handle);
    const int r = L::free(&h, eo.p());
    *handle = h;
    return r;
}

template <typename L>
const char* get_version() {
    return L::get_version();
}
template <typename L>
int load(char* why, size_t size) {
    return os_lib_load(&L::lib, why, size);
}

// The table of the library L describes. Every library has the error calls, initialize,
// free, close, get_media_size and read_buffer_at_offset; the rest only some, and none of
// these libraries has set_compression_method, so that slot is always null.
template <typename L>
constexpr libyal_backend backend_table() {
    using u8p = const uint8_t*;
    libyal_backend be{};
    be.id = L::id;
    be.name = L::name;
    be.patterns = L::patterns;
    be.soname = L::soname;
    be.load = load<L>;
    be.get_version = get_version<L>;
    be.error_sprint = error_sprint<L>;
    be.error_backtrace_sprint = error_backtrace_sprint<L>;
    be.initialize = initialize<L>;
    be.free = free<L>;
    if constexpr (requires { L::glob; })
        be.glob = on_library<L, int, const char*, size_t, char***, int*>::template call<L::glob>;
    if constexpr (requires { L::glob_format; })
        be.glob_format = on_library<L, int, const char*, size_t, uint8_t, char***,
                                    int*>::template call<L::glob_format>;
    if constexpr (requires { L::glob_free; })
        be.glob_free = on_library<L, int, char**, int>::template call<L::glob_free>;
    if constexpr (requires { L::open; })
        be.open = on_handle<L, int, const char*, int>::template call<L::open>;
    if constexpr (requires { L::open_list; })
        be.open_list = on_handle<L, int, char* const*, int, int>::template call<L::open_list>;
    be.close = on_handle<L, int>::template call<L::close>;
    if constexpr (requires { L::set_extent_data_files_path; })
        be.set_extent_data_files_path =
            on_handle<L, int, const char*, size_t>::template call<L::set_extent_data_files_path>;
    if constexpr (requires { L::get_bytes_per_sector; })
        be.get_bytes_per_sector =
            on_handle<L, int, uint32_t*>::template call<L::get_bytes_per_sector>;
    be.get_media_size = get_value<L, uint64_t, L::get_media_size>;
    be.read_buffer_at_offset =
        on_handle<L, int64_t, void*, size_t, int64_t>::template call<L::read_buffer_at_offset>;
    if constexpr (requires { L::write_buffer_at_offset; })
        be.write_buffer_at_offset = on_handle<L, int64_t, const void*, size_t,
                                              int64_t>::template call<L::write_buffer_at_offset>;
    if constexpr (requires { L::set_media_size; })
        be.set_media_size = on_handle<L, int, uint64_t>::template call<L::set_media_size>;
    if constexpr (requires { L::write_finalize; })
        be.write_finalize = on_handle<L, int64_t>::template call<L::write_finalize>;
    if constexpr (requires { L::get_utf8_header_value; })
        be.get_utf8_header_value = on_handle<L, int, u8p, size_t, uint8_t*,
                                             size_t>::template call<L::get_utf8_header_value>;
    if constexpr (requires { L::set_utf8_header_value; })
        be.set_utf8_header_value =
            on_handle<L, int, u8p, size_t, u8p, size_t>::template call<L::set_utf8_header_value>;
    if constexpr (requires { L::get_utf8_hash_value; })
        be.get_utf8_hash_value =
            on_handle<L, int, u8p, size_t, uint8_t*, size_t>::template call<L::get_utf8_hash_value>;
    if constexpr (requires { L::set_utf8_hash_value; })
        be.set_utf8_hash_value =
            on_handle<L, int, u8p, size_t, u8p, size_t>::template call<L::set_utf8_hash_value>;
    if constexpr (requires { L::set_maximum_segment_size; })
        be.set_maximum_segment_size =
            on_handle<L, int, uint64_t>::template call<L::set_maximum_segment_size>;
    if constexpr (requires { L::get_offset; })
        be.get_offset = get_value<L, int64_t, L::get_offset>;
    if constexpr (requires { L::set_bytes_per_sector; })
        be.set_bytes_per_sector =
            on_handle<L, int, uint32_t>::template call<L::set_bytes_per_sector>;
    if constexpr (requires { L::set_compression_values; })
        be.set_compression_values =
            on_handle<L, int, int8_t, uint8_t>::template call<L::set_compression_values>;
    be.error_free = error_free<L>;
    if constexpr (requires { L::set_format; })
        be.set_format = on_handle<L, int, uint8_t>::template call<L::set_format>;
    if constexpr (requires { L::set_read_zero_chunk_on_error; })
        be.set_read_zero_chunk_on_error =
            on_handle<L, int, uint8_t>::template call<L::set_read_zero_chunk_on_error>;
    if constexpr (requires { L::segment_files_corrupted; })
        be.segment_files_corrupted = on_handle<L, int>::template call<L::segment_files_corrupted>;
    if constexpr (requires { L::get_number_of_checksum_errors; })
        be.get_number_of_checksum_errors =
            on_handle<L, int, uint32_t*>::template call<L::get_number_of_checksum_errors>;
    if constexpr (requires { L::get_checksum_error; })
        be.get_checksum_error =
            on_handle<L, int, uint32_t, uint64_t*, uint64_t*>::template call<L::get_checksum_error>;
    return be;
}

}  // namespace libyal
