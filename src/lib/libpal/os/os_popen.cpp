// Child commands: start with pipes, read their output, wait and decode their status;
// the shell runner and the power words.
//
// Everything the child needs (argument vector, program path, descriptors to keep) is
// made before fork; between fork and exec the child makes only system calls that are
// async-signal-safe, so a lock another thread held at the fork cannot stall it.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_sched.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

extern char** environ;

namespace {

constexpr int kCloseWaitMs = 1000;  // os_pclose and os_popen_run wait this long

// What the child runs, made in the parent before fork.
class child_plan {
public:
    child_plan() = default;
    ~child_plan() {
        os_free(argv_);
        os_free(words_);
    }
    child_plan(const child_plan&) = delete;
    child_plan& operator=(const child_plan&) = delete;

    // "/bin/sh -c cmd". The vector points into cmd, which outlives the child's start.
    bool shell(const char* cmd) noexcept {
        argv_ = static_cast<char**>(os_zalloc(4 * sizeof(char*)));
        if (argv_ == nullptr)
            return false;
        argv_[0] = const_cast<char*>("sh");
        argv_[1] = const_cast<char*>("-c");
        argv_[2] = const_cast<char*>(cmd);
        str_safecopy(path_, "/bin/sh");
        return true;
    }
    // The words of cmd, the first one looked up on the search path.
    bool words(const char* cmd) noexcept {
        int argc = 0;
        size_t nbytes = 0;
        if (str_cmdline_parse(cmd, nullptr, nullptr, &argc, &nbytes) != 0 || argc < 2) {
            errno = EINVAL;  // no program word
            return false;
        }
        argv_ = static_cast<char**>(os_zalloc(static_cast<size_t>(argc) * sizeof(char*)));
        words_ = static_cast<char*>(os_zalloc(nbytes + 1));
        if (argv_ == nullptr || words_ == nullptr)
            return false;
        if (str_cmdline_parse(cmd, argv_, words_, &argc, &nbytes) != 0 || argv_[0] == nullptr ||
            argv_[0][0] == '\0') {
            errno = EINVAL;  // no program word
            return false;
        }
        resolve(argv_[0]);
        return true;
    }
    const char* path() const noexcept {
        return path_;
    }
    char* const* argv() const noexcept {
        return argv_;
    }

private:
    // The program's path as execvp would find it: a name with "/" as it is, else the
    // first executable regular file of that name in PATH ("/bin:/usr/bin" when unset).
    // Not found: the bare name, whose exec then fails with ENOENT.
    void resolve(const char* prog) noexcept {
        str_safecopy_trunc(path_, sizeof path_, prog);
        if (prog[0] == '\0' || strchr(prog, '/') != nullptr)
            return;
        const char* search = os_getenv("PATH");
        if (search == nullptr)
            search = "/bin:/usr/bin";
        for (const char* p = search;; ++p) {
            const char* end = strchrnul(p, ':');
            char cand[PL_MAX_PATH];
            const int n = static_cast<int>(end - p);
            // An empty entry means the working directory, as in the shell.
            str_sprintf_s2(cand, sizeof cand, "%.*s%s%s", n, p, n > 0 ? "/" : "", prog);
            struct stat st;
            if (stat(cand, &st) == 0 && S_ISREG(st.st_mode) && access(cand, X_OK) == 0) {
                str_safecopy_trunc(path_, sizeof path_, cand);
                return;
            }
            if (*end == '\0')
                return;
            p = end;
        }
    }

    char** argv_ = nullptr;
    char* words_ = nullptr;
    char path_[PL_MAX_PATH] = {};
};

// The highest descriptor number the child may have to close when close_range is missing.
int max_fd() noexcept {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536)
        return 65536;
    return static_cast<int>(rl.rlim_cur);
}

// Runs in the child: async-signal-safe calls only, never returns.
// in_null: a descriptor of /dev/null for the child's standard input (mode "r"), or -1.
[[noreturn]] void child_exec(const child_plan& plan, int data_end, int target, int err_end,
                             int in_null, int fd_limit) noexcept {
    // Lift the ends above the standard descriptors first, so that no dup2 below can
    // overwrite another.
    const int d = fcntl(data_end, F_DUPFD_CLOEXEC, 3);
    const int e = fcntl(err_end, F_DUPFD_CLOEXEC, 3);
    const int n = in_null >= 0 ? fcntl(in_null, F_DUPFD_CLOEXEC, 3) : -1;
    if (d < 0 || e < 0 || dup2(d, target) < 0 || dup2(e, STDERR_FILENO) < 0)
        _exit(errno);
    if (n >= 0 && dup2(n, STDIN_FILENO) < 0)
        _exit(errno);
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < fd_limit; fd++)
            close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);  // an ignored SIGPIPE would pass to the program
    execve(plan.path(), plan.argv(), environ);
    _exit(errno);
}

void close_fd(int* fd) noexcept {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Appends what fd gives now to sb, each chunk up to its first NUL; false at its end.
bool read_chunk(int fd, sbuf* sb) noexcept {
    char chunk[4096];
    ssize_t n;
    do {
        n = read(fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    sbuf_append_len(sb, chunk, strnlen(chunk, static_cast<size_t>(n)));
    return true;
}

// Drains both pipes of a child at once, so that it cannot stall on either one.
void drain_both(int out_fd, int err_fd, sbuf* out, sbuf* err) noexcept {
    struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    sbuf* to[2] = {out, err};
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !read_chunk(p[i].fd, to[i]))
                p[i].fd = -1;  // poll ignores negative descriptors
        }
    }
}

int popen_run(int shell, const char* cmd, char** out, char** err) noexcept {
    if (out != nullptr)
        *out = nullptr;
    if (err != nullptr)
        *err = nullptr;
    os_perrno* p = os_popen_imp(shell, cmd, "r");
    if (p == nullptr)
        return -1;
    sbuf* o = sbuf_new();
    sbuf* e = sbuf_new();
    if (o != nullptr && e != nullptr)
        drain_both(p->fd, p->err_fd, o, e);
    const int r = os_perrno_wait(p, kCloseWaitMs);
    os_pclose(p);
    if (out != nullptr)
        *out = sbuf_detach(o);
    else
        sbuf_free(o);
    if (err != nullptr)
        *err = sbuf_detach(e);
    else
        sbuf_free(e);
    return r;
}

std::atomic<os_power_runner> g_power_runner{nullptr};

}  // namespace

os_perrno* os_popen_imp(int shell, const char* cmd, const char* mode) noexcept {
    if (!PAL_CHECK(cmd != nullptr && mode != nullptr, "cmd && mode"))
        return nullptr;
    const bool reading = strcmp(mode, "r") == 0;
    if (!reading && strcmp(mode, "w") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    child_plan plan;
    auto* p = static_cast<os_perrno*>(os_zalloc(sizeof(os_perrno)));
    if (p == nullptr || (p->cmd = os_strdup(cmd)) == nullptr ||
        !(shell ? plan.shell(p->cmd) : plan.words(p->cmd))) {
        if (p != nullptr)
            os_free(p->cmd);
        os_free(p);
        return nullptr;
    }
    // Close-on-exec everywhere: a child forked meanwhile by another thread keeps none.
    int data[2] = {-1, -1}, errp[2] = {-1, -1};
    if (pipe2(data, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
        close_fd(&data[0]);
        close_fd(&data[1]);
        os_free(p->cmd);
        os_free(p);
        return nullptr;
    }
    // A command run for its output reads /dev/null, never the program's own standard
    // input (which may be the data being imaged).
    int in_null = reading ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    const int fd_limit = max_fd();
    const pid_t pid = fork();
    if (pid == 0) {
        if (reading)
            child_exec(plan, data[1], STDOUT_FILENO, errp[1], in_null, fd_limit);
        child_exec(plan, data[0], STDIN_FILENO, errp[1], -1, fd_limit);
    }
    close_fd(&in_null);
    close_fd(&errp[1]);
    close_fd(reading ? &data[1] : &data[0]);
    if (pid < 0) {
        close_fd(&data[0]);
        close_fd(&data[1]);
        close_fd(&errp[0]);
        os_free(p->cmd);
        os_free(p);
        return nullptr;
    }
    p->pid = pid;
    p->fd = reading ? data[0] : data[1];
    p->err_fd = errp[0];
    return p;
}

os_perrno* os_popen(const char* cmd, const char* mode) noexcept {
    return os_popen_imp(1, cmd, mode);
}

os_perrno* os_popen2(const char* cmd, const char* mode) noexcept {
    return os_popen_imp(0, cmd, mode);
}

char* os_fd_read_all(int fd) noexcept {
    sbuf* sb = sbuf_new();
    if (sb == nullptr)
        return nullptr;
    while (read_chunk(fd, sb)) {
    }
    return sbuf_detach(sb);
}

char* os_popen_read_out(os_perrno* p) noexcept {
    if (!PAL_CHECK(p != nullptr, "p"))
        return nullptr;
    return p->fd >= 0 ? os_fd_read_all(p->fd) : nullptr;
}

char* os_popen_read_err(os_perrno* p) noexcept {
    if (!PAL_CHECK(p != nullptr, "p"))
        return nullptr;
    return p->err_fd >= 0 ? os_fd_read_all(p->err_fd) : nullptr;
}

int os_waitpid_status_2_eno(pid_t pid, int status, const char* cmd) noexcept {
    const char* name = cmd != nullptr ? cmd : "";
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        PAL_ERR("[%s] pid=%d killed by the %d signal", name, pid, WTERMSIG(status));
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status)) {
        PAL_ERR("[%s] pid=%d stop by the %d signal", name, pid, WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    PAL_ERR("[%s] pid=%d wait_ret status=0x%x", name, pid, static_cast<unsigned>(status));
    return -1;
}

int os_perrno_get(os_perrno* p) noexcept {
    if (!PAL_CHECK(p != nullptr, "p"))
        return -1;
    if (p->done)
        return p->result;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(p->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return 0;
    if (r < 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "waitpid pid=%d error: ", p->pid);
        return -1;
    }
    if (r != p->pid)
        return 0;
    p->result = os_waitpid_status_2_eno(p->pid, status, p->cmd);
    p->done = 1;
    return p->result;
}

int os_perrno_wait(os_perrno* p, int timeout_ms) noexcept {
    if (!PAL_CHECK(p != nullptr, "p"))
        return -1;
    for (int tries = 0;; tries++) {
        if (os_perrno_get(p) == -1 && !p->done)
            return -1;
        if (p->done)
            return p->result;
        if (tries >= timeout_ms)
            break;
        os_msleep(1);
    }
    PAL_ERR("waitpid pid=%d timeout_ms=%u...", p->pid, static_cast<unsigned>(timeout_ms));
    return -1;
}

int os_pclose(os_perrno* p) noexcept {
    if (p == nullptr)
        return 0;
    close_fd(&p->fd);
    close_fd(&p->err_fd);
    if (!p->done)
        os_perrno_wait(p, kCloseWaitMs);  // a child that outlives this is left running
    os_free(p->cmd);
    os_free(p);
    return 0;
}

int os_popen_run(const char* cmd, const char*, char** out, char** err) noexcept {
    return popen_run(1, cmd, out, err);
}

int os_popen_run2(const char* cmd, const char*, char** out, char** err) noexcept {
    return popen_run(0, cmd, out, err);
}

int os_system(const char* cmd) noexcept {
    if (!PAL_CHECK(cmd != nullptr, "cmd"))
        return -1;
    const int status = system(cmd);
    if (status == -1) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "system [%s] error: ", cmd);
        return -1;
    }
    return os_waitpid_status_2_eno(0, status, cmd);
}

os_power_runner os_power_set_runner(os_power_runner runner) noexcept {
    return g_power_runner.exchange(runner);
}

int os_power(int what) noexcept {
    static constexpr const char* kWords[] = {"halt", "poweroff", "reboot"};
    if (what < 0 || what > 2)
        return 0;
    const os_power_runner runner = g_power_runner.load();
    if (runner != nullptr)
        runner(kWords[what]);
    else
        (void)!system(kWords[what]);
    return 1;
}

int os_hibernate_disable() noexcept {
    return 0;
}

int os_hibernate_restore() noexcept {
    return 0;
}
