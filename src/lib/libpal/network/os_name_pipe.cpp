// Named-pipe pairs: FIFO paths and checks, the server (open, connect, read with a
// time-out, write, close) and the client (open, read, write, close).
#include "libpal/network/os_name_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_safe.h"

namespace {

// Builds byte channels from two FIFOs, one per direction. The server's open makes the FIFOs and
// records their paths. Its wait_connect opens the descriptors later, while the client opens both
// ends in a single call and expects the FIFOs to exist. Both sides go through open_fifo, which
// blocks until the peer opens the same FIFO. On the server, rfd tells whether a connection exists,
// and wfd is set together with it.
constexpr size_t kPathMax = 4096;

// A name is one path component: not empty, no '/', not "." or "..".
bool name_ok(const char* name) noexcept {
    // The null test must come first, since the later tests read the string. Refusing '/' keeps the
    // FIFO directly inside the pipe directory.
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        PAL_ERR("invalid pipe name [%s]\n", name != nullptr ? name : "(null)");
        return false;
    }
    return true;
}

// Name "a" with index 1 gives "/tmp/a_1". A result of kPathMax or more counts as failure, so a
// name too long for the buffer is refused rather than shortened to another path.
bool pipe_path(char* out, const char* name, int index) noexcept {
    return str_sprintf_s(out, kPathMax, "%s/%s_%d", os_name_pipe_dir(), name, index) <
           static_cast<int>(kPathMax);
}

// Creates the FIFO for the owner only, or accepts an existing FIFO of this user.
bool make_fifo(const char* path) noexcept {
    if (mkfifo(path, 0600) == 0)
        return true;
    // Only EEXIST goes on to the checks below; another error means that no usable FIFO is there.
    if (errno != EEXIST) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "mkfifo [%s] error: ", path);
        return false;
    }
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails S_ISFIFO even when it points to a
    // FIFO.
    if (lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        PAL_ERR("[%s] exists and is not a fifo of this user\n", path);
        return false;
    }
    return true;
}

// Opens a FIFO (blocking until the other side opens it) without following a link, and
// checks that what was opened is a FIFO.
int open_fifo(const char* path, int flags) noexcept {
    int fd;
    // This open can sleep for a long time waiting for the peer, so a signal may interrupt it;
    // EINTR restarts the wait instead of failing the connection.
    do {
        fd = open(path, flags | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "open [%s] error: ", path);
        return -1;
    }
    struct stat st {};
    // fstat examines the descriptor already held, so the answer concerns the opened object even if
    // the path has since been replaced.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        PAL_ERR("open [%s] error: not a fifo\n", path);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

const char* os_name_pipe_dir() noexcept {
    return "/tmp";
}

os_name_pipe_srv* os_name_pipe_srv_open(const char* name) noexcept {
    if (!name_ok(name))
        return nullptr;
    auto* srv = static_cast<os_name_pipe_srv*>(os_calloc(1, sizeof(os_name_pipe_srv)));
    if (srv == nullptr)
        return nullptr;
    // os_calloc leaves 0 here, which is a valid descriptor. Both must be -1 before the first
    // failure path, or os_name_pipe_srv_close would close descriptor 0.
    srv->rfd = -1;
    srv->wfd = -1;
    char path[kPathMax];
    for (int i = 0; i < 2; ++i) {
        if (!pipe_path(path, name, i) || !make_fifo(path)) {
            os_name_pipe_srv_close(srv);
            return nullptr;
        }
        // path is a stack buffer that the next round overwrites, so the handle needs its own copy.
        char* copy = os_strdup(path);
        if (copy == nullptr) {
            os_name_pipe_srv_close(srv);
            return nullptr;
        }
        (i == 0 ? srv->path0 : srv->path1) = copy;
    }
    return srv;
}

// Blocks in two steps, first for a writer on path0, then for a reader on path1. The client opens
// in the same order; with one side reversed, each would wait on a different FIFO.
int os_name_pipe_srv_wait_connect(os_name_pipe_srv* srv) noexcept {
    if (!PAL_CHECK(srv != nullptr, "srv"))
        return -1;
    if (srv->rfd >= 0)
        return 0;
    const int rfd = open_fifo(srv->path0, O_RDONLY);
    if (rfd < 0)
        return -1;
    const int wfd = open_fifo(srv->path1, O_WRONLY);
    if (wfd < 0) {
        close(rfd);
        return -1;
    }
    // Stored only after both opens succeed, so rfd >= 0 implies that wfd is open too. A failed
    // attempt leaves both at -1 and the call can be repeated.
    srv->rfd = rfd;
    srv->wfd = wfd;
    return 0;
}

// More than a query: without a connection it tries to make one and can block until a client
// arrives. The outcome is read back from rfd.
int os_name_pipe_srv_connected(os_name_pipe_srv* srv) noexcept {
    if (!PAL_CHECK(srv != nullptr, "srv"))
        return 0;
    if (srv->rfd < 0)
        os_name_pipe_srv_wait_connect(srv);
    return srv->rfd >= 0 ? 1 : 0;
}

ssize_t os_name_pipe_srv_read(os_name_pipe_srv* srv, void* buf, size_t n, int ms) noexcept {
    if (!PAL_CHECK(srv != nullptr && buf != nullptr, "srv && buf"))
        return -1;
    if (srv->rfd < 0) {  // not connected: nothing to wait for
        errno = EBADF;
        return -1;
    }
    pollfd p{srv->rfd, POLLIN, 0};
    // A client that has closed its end also makes poll return above 0; the read below then gives
    // 0, the end of the data. An interrupted poll returns -1 with EINTR and is not restarted.
    const int r = poll(&p, 1, ms < 0 ? -1 : ms);
    if (r < 0)
        return -1;
    if (r == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return read(srv->rfd, buf, n);
}

ssize_t os_name_pipe_srv_write(os_name_pipe_srv* srv, const void* data, size_t n) noexcept {
    if (!PAL_CHECK(srv != nullptr && data != nullptr, "srv && data"))
        return -1;
    return write(srv->wfd, data, n);
}

int os_name_pipe_srv_fd(os_name_pipe_srv*) noexcept {
    return -1;
}

int os_name_pipe_srv_get(os_name_pipe_srv*) noexcept {
    return 0;
}

// Also the cleanup for a half-finished os_name_pipe_srv_open, hence the descriptor tests.
int os_name_pipe_srv_close(os_name_pipe_srv* srv) noexcept {
    if (srv == nullptr)
        return 0;
    os_free(srv->path0);
    os_free(srv->path1);
    if (srv->rfd >= 0)
        close(srv->rfd);
    if (srv->wfd >= 0)
        close(srv->wfd);
    os_free(srv);
    return 0;
}

os_name_pipe_cli* os_name_pipe_cli_open(const char* name) noexcept {
    if (!name_ok(name))
        return nullptr;
    char path0[kPathMax], path1[kPathMax];
    // Both paths are built before the first open, so a name that is too long fails without
    // blocking.
    if (!pipe_path(path0, name, 0) || !pipe_path(path1, name, 1))
        return nullptr;
    // There is no O_CREAT, so this fails at once if the server has not yet made the FIFO.
    const int wfd = open_fifo(path0, O_WRONLY);
    if (wfd < 0)
        return nullptr;
    const int rfd = open_fifo(path1, O_RDONLY);
    if (rfd < 0) {
        close(wfd);
        return nullptr;
    }
    auto* cli = static_cast<os_name_pipe_cli*>(os_calloc(1, sizeof(os_name_pipe_cli)));
    if (cli == nullptr) {
        close(wfd);
        close(rfd);
        return nullptr;
    }
    cli->wfd = wfd;
    cli->rfd = rfd;
    return cli;
}

// Has no time-out, unlike the server's read: it blocks until bytes arrive or the server closes its
// writing end.
ssize_t os_name_pipe_cli_read(os_name_pipe_cli* cli, void* buf, size_t n) noexcept {
    if (!PAL_CHECK(cli != nullptr && buf != nullptr, "cli && buf"))
        return -1;
    return read(cli->rfd, buf, n);
}

ssize_t os_name_pipe_cli_write(os_name_pipe_cli* cli, const void* data, size_t n) noexcept {
    if (!PAL_CHECK(cli != nullptr && data != nullptr, "cli && data"))
        return -1;
    return write(cli->wfd, data, n);
}

int os_name_pipe_cli_close(os_name_pipe_cli* cli) noexcept {
    if (cli == nullptr)
        return 0;
    // No test for -1 is needed, because os_name_pipe_cli_open returns a handle only with both
    // descriptors open.
    close(cli->wfd);
    close(cli->rfd);
    os_free(cli);
    return 0;
}
