// Privileges, resource limits, the daemon start and the forked reporter.
//
// The saved privileges are process-wide and meant for the start-up thread: a temporary
// drop records the effective ids and supplementary groups that os_restore_privileges
// puts back.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/os/os_proc.h"

namespace {

constexpr int kMaxGroups = 32;

struct saved_privileges {
    uid_t uid = static_cast<uid_t>(-1);  // effective user id before the drop
    gid_t gid = static_cast<gid_t>(-1);  // effective group id before the drop
    int ngroups = -1;                    // supplementary groups saved, -1 before any drop
    gid_t groups[kMaxGroups] = {};
};
saved_privileges g_saved;

// A privilege step that does not hold: nothing may run with a half-changed identity.
[[noreturn]] void privilege_abort(const char* step) noexcept {
    PAL_LOG(LOG2_CRIT | LOG2_F_ERRNO | LOG2_F_NOEXIT, "%s failed: ", step);
    abort();
}

void require(bool ok, const char* step) noexcept {
    if (!ok)
        privilege_abort(step);
}

}  // namespace

void os_drop_privileges(int permanent) noexcept {
    const gid_t new_gid = getgid(), old_gid = getegid();
    const uid_t new_uid = getuid(), old_uid = geteuid();
    g_saved.uid = old_uid;
    g_saved.gid = old_gid;
    g_saved.ngroups = getgroups(kMaxGroups, g_saved.groups);
    if (old_uid == 0) {
        // Groups that could not be saved could not be put back by a restore.
        require(g_saved.ngroups >= 0, "getgroups");
        require(setgroups(1, &new_gid) == 0, "setgroups");
    }
    const gid_t keep_gid = static_cast<gid_t>(-1);
    const uid_t keep_uid = static_cast<uid_t>(-1);
    if (new_gid != old_gid)
        require(setregid(permanent ? new_gid : keep_gid, new_gid) == 0, "setregid");
    if (new_uid != old_uid)
        require(setreuid(permanent ? new_uid : keep_uid, new_uid) == 0, "setreuid");
    if (permanent) {
        if (new_gid != old_gid)
            require(setegid(old_gid) != 0 && getegid() == new_gid, "permanent group drop");
        if (new_uid != old_uid)
            require(seteuid(old_uid) != 0 && geteuid() == new_uid, "permanent user drop");
    } else {
        if (new_gid != old_gid)
            require(getegid() == new_gid, "group drop");
        if (new_uid != old_uid)
            require(geteuid() == new_uid, "user drop");
    }
}

void os_restore_privileges() noexcept {
    // The user id first: with it back, changing the group and the groups is allowed.
    if (geteuid() != g_saved.uid)
        require(seteuid(g_saved.uid) == 0 && geteuid() == g_saved.uid, "seteuid");
    if (getegid() != g_saved.gid)
        require(setegid(g_saved.gid) == 0 && getegid() == g_saved.gid, "setegid");
    if (g_saved.uid == 0 && g_saved.ngroups >= 0)
        require(setgroups(static_cast<size_t>(g_saved.ngroups), g_saved.groups) == 0, "setgroups");
}

int os_is_root() noexcept {
    return geteuid() == 0 ? 1 : 0;
}

int os_user_uid(const char* name) noexcept {
    if (!PAL_CHECK(name != nullptr, "name"))
        return -1;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
        return -1;
    return static_cast<int>(found->pw_uid);
}

int os_admin_gid() noexcept {
    struct group gr, *found = nullptr;
    char buf[4096];
    if (getgrnam_r("admin", &gr, buf, sizeof buf, &found) != 0 || found == nullptr)
        return -1;
    return static_cast<int>(found->gr_gid);
}

int os_ulimit(int resource) noexcept {
    const auto res = static_cast<__rlimit_resource_t>(resource);
    struct rlimit rl;
    if (getrlimit(res, &rl) != 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getrlimit [%d] error:", resource);
        return -1;
    }
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(res, &unlimited) == 0)
        return 0;
    PAL_VERB("rlim.rlim_max=%d\n", static_cast<int>(rl.rlim_max));
    const struct rlimit hard = {rl.rlim_max, rl.rlim_max};
    if (setrlimit(res, &hard) == 0)
        return 0;
    PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "setrlimit [%d] error:", resource);
    return -1;
}

int os_set_limits() noexcept {
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    os_ulimit(RLIMIT_LOCKS);
    umask(022);
    return 0;
}

int os_daemonize() noexcept {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "can't get file limit\n");
    // Buffered output goes out once, here; the parents then leave through _exit, so
    // neither flushes it again nor runs exit handlers while other threads run.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        PAL_ERR("can't fork\n");
        return -1;
    }
    if (pid > 0)
        _exit(0);
    setsid();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, nullptr) < 0)
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "can't ignore SIGHUP\n");
    pid = fork();
    if (pid < 0) {
        PAL_ERR("can't fork\n");
        return -1;
    }
    if (pid > 0)
        _exit(0);
    umask(0);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    if (open("/dev/null", O_RDWR) < 0)
        PAL_DBG("open /dev/null fail\n");
    if (dup(0) < 0 || dup(0) < 0)
        PAL_DBG("dup(0)fail\n");
    return 0;
}

int os_fork_child() noexcept {
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        return 0;
    // The child: async-signal-safe writes only, then _exit.
    const int err = errno;
    const char* text = strerrordesc_np(err);
    static constexpr char kHead[] = "execl failed: ";
    (void)!write(STDERR_FILENO, kHead, sizeof kHead - 1);
    if (text != nullptr)
        (void)!write(STDERR_FILENO, text, strlen(text));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(1);
}
