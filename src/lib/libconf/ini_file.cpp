// File operations of the ini back end over POSIX calls: whole-file read, the readable
// test, creation of a missing file, and the replace-by-rename of a save.
#include "libconf/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "libconf/conf_log.h"

namespace {

// Closes the descriptor on every path out; errors of an explicit close are the caller's.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
    int release() noexcept {
        const int f = fd;
        fd = -1;
        return f;
    }
};

int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

int ini_file_read(const char* path, std::string& out) {
    fd_guard fd{open(path, O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0)
        return -1;
    out.clear();
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

int ini_file_readable(const char* path) noexcept {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int ini_file_create(const char* path) noexcept {
    // O_EXCL: a file that exists but could not be read is never truncated.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? 0 : -1;
    return close(fd) == 0 ? 0 : -1;
}

int ini_file_replace(const char* path, std::string_view data) noexcept {
    try {
        std::string target(path);
        char resolved[PATH_MAX];
        struct stat st {};
        mode_t mode = 0600;
        if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, resolved) != nullptr)
            target = resolved;
        if (stat(target.c_str(), &st) == 0)
            mode = st.st_mode & 07777;
        std::string tmp = target + ".XXXXXX";
        fd_guard fd{mkstemp(tmp.data())};
        if (fd.fd < 0) {
            CONF_LOG(LOG2_DBG | LOG2_F_ERRNO, "fopen [%s] err: ", tmp.c_str());
            return -1;
        }
        const char* step = nullptr;
        if (fchmod(fd.fd, mode) != 0)
            step = "fchmod";
        else if (write_all(fd.fd, data) != 0)
            step = "write";
        else if (fsync(fd.fd) != 0)
            step = "fsync";
        else if (close(fd.release()) != 0)
            step = "close";
        else if (rename(tmp.c_str(), target.c_str()) != 0)
            step = "rename";
        if (step == nullptr)
            return 0;
        const int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        CONF_LOG(LOG2_ERR | LOG2_F_ERRNO, "%s [%s] err: ", step, target.c_str());
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
