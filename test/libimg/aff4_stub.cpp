// A stand-in AFF4 reader library for the tests: it serves the bytes of the named file
// as the image's data through the reader library's entry points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) const char* AFF4_version() {
    return "stub 1.0";
}

__attribute__((visibility("default"))) void AFF4_init() {}

__attribute__((visibility("default"))) int AFF4_open(const char* path) {
    return open(path, O_RDONLY | O_CLOEXEC);
}

__attribute__((visibility("default"))) int AFF4_close(int handle) {
    return close(handle);
}

__attribute__((visibility("default"))) int64_t AFF4_object_size(int handle) {
    struct stat st {};
    return fstat(handle, &st) == 0 ? st.st_size : -1;
}

__attribute__((visibility("default"))) int64_t AFF4_read(int handle, int64_t off, void* buf,
                                                         int64_t len) {
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    return pread(handle, buf, static_cast<size_t>(len), off);
}
}
