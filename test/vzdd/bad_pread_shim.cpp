// Unreadable sectors read the way Linux reads them, for the end-to-end tests of damaged
// disks: preloaded into vzdd, pread of the file named in VZ_TEST_BAD_FILE returns the bytes
// up to the first bad 512-byte sector it meets (a short count) and fails with EIO when it
// starts inside one. VZ_TEST_BAD_SECTORS lists the bad sectors, comma-separated. Every
// other read passes on.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using pread_fn = ssize_t (*)(int, void*, size_t, off_t);

bool is_bad_file(int fd) {
    const char* want = getenv("VZ_TEST_BAD_FILE");
    if (want == nullptr)
        return false;
    char link[64];
    char path[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    return strcmp(path, want) == 0;
}

ssize_t bad_pread(int fd, void* buf, size_t len, off_t off) {
    static const auto next = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread64"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const char* list = getenv("VZ_TEST_BAD_SECTORS");
    if (list != nullptr && is_bad_file(fd)) {
        for (const char* p = list; *p != '\0';) {
            char* end = nullptr;
            const long long start = strtoll(p, &end, 10) * 512;
            if (end == p)
                break;
            p = *end == ',' ? end + 1 : end;
            if (off >= start && off < start + 512) {
                errno = EIO;
                return -1;
            }
            if (off < start && off + static_cast<long long>(len) > start)
                len = static_cast<size_t>(start - off);
        }
    }
    return next(fd, buf, len, off);
}

}  // namespace

extern "C" ssize_t pread64(int fd, void* buf, size_t len, off_t off) {
    return bad_pread(fd, buf, len, off);
}

extern "C" ssize_t pread(int fd, void* buf, size_t len, off_t off) {
    return bad_pread(fd, buf, len, off);
}
