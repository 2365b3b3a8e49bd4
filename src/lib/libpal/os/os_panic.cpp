// Fatal and stop signals, core dumps, and os_init / os_exit.
//
// The crash state is written during start-up only and read by the handler: the dump
// directory, the core-dump flag, the panic callback and the platform-started flag (the
// ready flag of pl_sysinfo).
#include "libpal/os/os_panic.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/prng.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/pl_sysinfo.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr int kExitFatal = 254;
constexpr int kExitStop = 253;
constexpr const char* kCorePattern = "/proc/sys/kernel/core_pattern";

char g_dump_dir[PL_MAX_PATH];
std::atomic<int> g_core_dump{0};
std::atomic<os_panic_callback> g_callback{nullptr};
os_mutex_t* g_global_lock = nullptr;
char g_pattern_path[PL_MAX_PATH] = "/proc/sys/kernel/core_pattern";

constexpr int kSignals[] = {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

bool is_fatal(int sig) noexcept {
    return sig == SIGILL || sig == SIGABRT || sig == SIGFPE || sig == SIGBUS || sig == SIGSEGV;
}

void set_action(int sig, void (*fn)(int)) noexcept {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sa.sa_flags = SA_RESTART;  // as signal() installs them
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void on_signal(int sig) {
    panic_handler(sig);
}

void fatal_signal(int sig) noexcept {
    set_action(sig, SIG_DFL);
    const int flags = LOG2_CRIT | LOG2_F_NOEXIT;
    log2_printf(nullptr, flags | LOG2_F_NET_ONLY, PAL_TAG, __FILE__, __LINE__, "sig_panic_handler",
                "[%s]", log2_get_recent(nullptr));
    log2_printf(nullptr, flags | LOG2_F_NET, PAL_TAG, __FILE__, __LINE__, "sig_panic_handler",
                "signo=%d [%s]\n", sig, strsignal(sig));
    log2_printf(nullptr, flags, PAL_TAG, __FILE__, __LINE__, "sig_panic_handler",
                "info: os=%s arch=%s ver=%s\n", "linux", pl_build_arch(), pl_sysinfo.version);
    const os_panic_callback cb = g_callback.load();
    if (cb != nullptr)
        cb();
    if (g_core_dump.load() == 0)
        _exit(kExitFatal);
    if (os_mkdirs(g_dump_dir) != 0)
        log2_printf(nullptr, LOG2_DBG | LOG2_F_ERRNO, PAL_TAG, __FILE__, __LINE__,
                    "sig_panic_handler", "mkdir [%s] error:", g_dump_dir);
    // The signal comes again under the default action, which writes the core file by
    // the pattern set up in os_panic_init_core_dump. It is raised here (it stays pending
    // until the handler returns) rather than ignored, so that a signal sent from outside,
    // which would not repeat by itself, still ends the process.
    set_action(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void panic_handler(int sig) noexcept {
    if (is_fatal(sig)) {
        fatal_signal(sig);
        return;
    }
    set_action(sig, SIG_DFL);
    if (pl_sysinfo.ready != 0) {
        log2_printf(nullptr, LOG2_WARN, PAL_TAG, __FILE__, __LINE__, "panic_handler",
                    "signo=%d [%s] now exit!!", sig, strsignal(sig));
        _exit(kExitStop);
    }
}

int os_panic_init() noexcept {
    for (const int sig : kSignals)
        set_action(sig, on_signal);
    return 0;
}

void os_panic_set_callback(os_panic_callback cb) noexcept {
    g_callback.store(cb);
}

void os_panic_set_core_pattern_path(const char* path) noexcept {
    str_safecopy_trunc(g_pattern_path, path != nullptr ? path : kCorePattern);
}

int os_panic_init_core_dump(const char* dir) noexcept {
    // The text goes into a system-wide file read by the kernel: a relative directory
    // would land cores wherever the crashing process runs, and a leading "|" would make
    // the kernel run a program.
    if (dir == nullptr || dir[0] != '/' || strchr(dir, '\n') != nullptr) {
        PAL_ERR("core dump dir [%s] must be an absolute path\n", dir != nullptr ? dir : "");
        return -1;
    }
    const struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) != 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "setrlimit error: ");
        return -1;
    }
    str_safecopy_trunc(g_dump_dir, dir);
    char buf[1024];
    snprintf(buf, sizeof buf, "%s/%%e-%%p-%%t-%%c.core", dir);
    PAL_VERB("buf=%s\n", buf);
    if (os_file_write_all(g_pattern_path, buf) != 0)
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "write /proc/sys/kernel/core_pattern error:");
    g_core_dump.store(1);
    return 0;
}

int os_painc_set_dump_dir(const char* dir, const char* what) noexcept {
    PAL_VERB("[%s][%s]==>\n", dir != nullptr ? dir : "", what != nullptr ? what : "");
    if (os_is_root() == 0)
        return -1;
    if (dir == nullptr || dir[0] == '\0')
        return 0;
    os_panic_init_core_dump(dir);
    return 0;
}

const char* os_panic_dump_dir() noexcept {
    return g_dump_dir;
}

int os_init() noexcept {
    os_set_limits();
    const time_t now = time(nullptr);
    srand(static_cast<unsigned>(now));
    random_seed(static_cast<uint64_t>(now));
    if (g_global_lock == nullptr)
        g_global_lock = os_mutex_new();
    os_panic_init();
    return 0;
}

int os_exit() noexcept {
    os_mutex_free(g_global_lock);
    g_global_lock = nullptr;
    return 0;
}

char* os_conf_path(char* out, const char* name) noexcept {
    char dir[PL_MAX_PATH];
    if (os_exe_get_dir(dir, sizeof dir) != 0)
        dir[0] = '\0';
    // Strict formatting: a path that does not fit leaves out empty.
    str_sprintf_s(out, PL_MAX_PATH, "%s%cconf", dir, '/');
    if (os_path_is_dir(out) == 1) {
        const size_t len = strlen(out);
        str_sprintf_s(out + len, PL_MAX_PATH - len, "%s%s", "/", name);
    } else {
        str_sprintf_s(out, PL_MAX_PATH, "%s%c%s", dir, '/', name);
    }
    return out;
}
