// File operations of the ini back end: whole-file read and the readable test through
// the platform's file helpers; creation of a missing private file and the
// replace-by-rename of a save, whose temporary file is made and flushed here (the
// helpers have no unique temporary file with a descriptor to flush).
#include "libconf/ini_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "libconf/conf_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

int write_all(int fd, std::string_view data) noexcept {
    return os_fd_write_all(fd, data.data(), data.size());
}

// The file a save replaces: a link's target, else the path as the path helpers
// prepare it. Empty when it does not fit.
std::string save_target(const char* path) {
    char buf[PATH_MAX];
    os_file_stat_rec st{};
    if (os_lstat(path, &st) == 0 && (st.type & OS_FILE_TYPE_LINK) != 0 &&
        os_realpath(path, buf, sizeof buf)[0] != '\0')
        return buf;
    if (str_safecopy(buf, sizeof buf, path) != 0)
        return {};
    path_normalize(buf);
    return buf;
}

}  // namespace

int ini_file_read(const char* path, std::string& out) {
    size_t size = 0;
    // With a NUL after the bytes, so that an empty file is an empty text, not a failure.
    char* data = static_cast<char*>(os_file_read_all_imp(path, &size, 1));
    if (data == nullptr)
        return -1;
    out.assign(data, size > 0 ? size - 1 : 0);
    os_free(data);
    return 0;
}

int ini_file_readable(const char* path) noexcept {
    FILE* f = os_fopen2(path, "r");
    if (f == nullptr)
        return -1;
    fclose(f);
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
        const std::string target = save_target(path);
        if (target.empty()) {
            errno = ENAMETOOLONG;
            CONF_LOG(LOG2_DBG | LOG2_F_ERRNO, "fopen [%s] err: ", path);
            return -1;
        }
        os_file_stat_rec st{};
        const bool existed = os_stat(target.c_str(), &st) == 0;
        const mode_t mode = existed ? (st.mode & 07777) : 0600;
        std::string tmp = target + ".XXXXXX";
        const int fd = mkstemp(tmp.data());
        if (fd < 0) {
            CONF_LOG(LOG2_DBG | LOG2_F_ERRNO, "fopen [%s] err: ", tmp.c_str());
            return -1;
        }
        // The owner too, where the process may set it (as root); otherwise the file
        // becomes the saver's, as with any editor. Before the mode, which a change of
        // owner could clear bits of.
        if (existed && fchown(fd, st.uid, st.gid) != 0)
            CONF_LOG(LOG2_DBG | LOG2_F_ERRNO, "fchown [%s] err: ", tmp.c_str());
        const char* step = nullptr;
        if (fchmod(fd, mode) != 0)
            step = "fchmod";
        else if (write_all(fd, data) != 0)
            step = "write";
        else if (fsync(fd) != 0)
            step = "fsync";
        if (close(fd) != 0 && step == nullptr)
            step = "close";
        if (step == nullptr && os_rename(tmp.c_str(), target.c_str(), 1) != 0)
            step = "rename";
        if (step == nullptr)
            return 0;
        const int saved = errno;
        os_unlink(tmp.c_str());
        errno = saved;
        CONF_LOG(LOG2_ERR | LOG2_F_ERRNO, "%s [%s] err: ", step, target.c_str());
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
