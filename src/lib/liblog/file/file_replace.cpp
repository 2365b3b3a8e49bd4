// Newest-half rewrites of the log file and the audit files: the tail read, the cut at a
// line start and the replace-by-rename.
#include "liblog/file/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"

namespace {

int write_all(int fd, std::string_view data) noexcept {
    return os_fd_write_all(fd, data.data(), data.size());
}

// Closes the descriptor on every path out.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

std::string_view log_keep_from_line(std::string_view tail) noexcept {
    if (tail.empty())
        return tail;
    const size_t nl = tail.find('\n');
    return nl == std::string_view::npos ? tail.substr(1) : tail.substr(nl + 1);
}

int log_tail_read(const char* path, int64_t n, std::string& out) noexcept {
    try {
        fd_guard g{open(path, O_RDONLY | O_CLOEXEC)};
        if (g.fd < 0)
            return -1;
        struct stat st {};
        if (fstat(g.fd, &st) != 0)
            return -1;
        const int64_t size = st.st_size;
        const int64_t take = n < size ? n : size;
        out.resize(static_cast<size_t>(take));
        int64_t done = 0;
        while (done < take) {
            const ssize_t r = pread(g.fd, out.data() + done, static_cast<size_t>(take - done),
                                    size - take + done);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;  // shorter than it was a moment ago: keep what was read
            done += r;
        }
        out.resize(static_cast<size_t>(done));
        return 0;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

int log_file_replace(const char* path, std::string_view data, uint32_t new_mode) noexcept {
    try {
        struct stat st {};
        const bool existed = stat(path, &st) == 0;
        const mode_t mode = existed ? (st.st_mode & 07777) : static_cast<mode_t>(new_mode);
        std::string tmp = std::string(path) + ".XXXXXX";
        const int fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        // The owner first (as root it can be kept), then the mode, which a change of owner
        // could clear bits of.
        if (existed && fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not the owner's to give away: the file becomes the writer's.
        }
        bool ok = fchmod(fd, mode) == 0 && write_all(fd, data) == 0 && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        if (ok && os_rename(tmp.c_str(), path, 1) == 0)
            return 0;
        const int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return -1;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}
