// Helpers of the back-end tables: a library's typed error out-parameter handed back as
// void* once the call returns, the library's handle type from void*, and the table calls
// that the libraries share, written once over a description of one library's calls.
//
// A description is a struct with the library's handle and error types and its calls:
//   using handle = ...; using error = ...;
//   error_sprint, error_backtrace_sprint, error_free,                  (every library)
//   initialize, free_handle, close, get_media_size, read_at,           (every library)
//   open, open_list, glob_free, get_bytes_per_sector                   (those that have them)
// each a static constexpr pointer to the library's function. A call a library lacks is
// left out of its description; the table slot it would fill stays null.
#pragma once

#include <cstddef>
#include <cstdint>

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
    const int r = L::free_handle(&h, eo.p());
    *handle = h;
    return r;
}
template <typename L>
int close(void* handle, void** e) {
    err_out<typename L::error> eo(e);
    return L::close(handle_of<L>(handle), eo.p());
}
// The size type a library's get_media_size writes (its size64_t).
template <typename H, typename S, typename E>
S media_size_type(int (*)(H*, S*, E**));

template <typename L>
int get_media_size(void* handle, uint64_t* out, void** e) {
    err_out<typename L::error> eo(e);
    decltype(media_size_type(L::get_media_size)) s = 0;
    const int r = L::get_media_size(handle_of<L>(handle), &s, eo.p());
    *out = s;
    return r;
}
template <typename L>
int64_t read(void* handle, void* buf, size_t len, int64_t off, void** e) {
    err_out<typename L::error> eo(e);
    return L::read_at(handle_of<L>(handle), buf, len, off, eo.p());
}
template <typename L>
int open(void* handle, const char* name, int access, void** e) {
    err_out<typename L::error> eo(e);
    return L::open(handle_of<L>(handle), name, access, eo.p());
}
template <typename L>
int open_list(void* handle, char* const names[], int count, int access, void** e) {
    err_out<typename L::error> eo(e);
    return L::open_list(handle_of<L>(handle), names, count, access, eo.p());
}
template <typename L>
int glob_free(char** names, int count, void** e) {
    err_out<typename L::error> eo(e);
    return L::glob_free(names, count, eo.p());
}
template <typename L>
int get_bytes_per_sector(void* handle, uint32_t* out, void** e) {
    err_out<typename L::error> eo(e);
    return L::get_bytes_per_sector(handle_of<L>(handle), out, eo.p());
}

}  // namespace libyal
