// The OS description, distribution, architecture, host name, boot time and memory text.
// The description and distribution caches are filled once under std::call_once; the
// architecture cache under a lock, since a failed first fill is not kept.
#include "libpal/os/posix/os_info.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/memory.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tool.h"

namespace {

// Guards g_root, which os_info_set_root writes and os_info_path reads. An empty g_root leaves
// absolute paths as they are.
std::mutex g_root_mu;
char g_root[PL_MAX_PATH] = "";

std::once_flag g_info_once;
char g_info[256];
std::once_flag g_dist_once;
char g_dist[64];
char g_arch[16];
bool g_arch_ok = false;

}  // namespace

void os_info_set_root(const char* root) noexcept {
    const std::lock_guard<std::mutex> g(g_root_mu);
    str_safecopy_trunc(g_root, root != nullptr ? root : "");
}

char* os_info_path(const char* abs, char* out) noexcept {
    const std::lock_guard<std::mutex> g(g_root_mu);
    // The two parts are joined without a separator, so abs must begin with a slash: root "/tmp/r"
    // and "/etc/mtab" give "/tmp/r/etc/mtab". out must hold PL_MAX_PATH bytes, and a longer result
    // is cut there.
    snprintf(out, PL_MAX_PATH, "%s%s", g_root, abs);
    return out;
}

int os_get_info(char* out, size_t size) noexcept {
    struct utsname u {};
    if (uname(&u) != 0) {
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "uname error: ");
        return -1;
    }
    // The last field is an empty string, so the text ends in a space; os_get_info_cached trims its
    // copy.
    snprintf(out, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine,
             "");
    return 0;
}

const char* os_get_info_cached() noexcept {
    // A failed uname is kept as well: the text then stays empty for the life of the process.
    std::call_once(g_info_once, [] {
        if (os_get_info(g_info, sizeof g_info) != 0)
            g_info[0] = '\0';
        str_trim(g_info);
    });
    return g_info;
}

char* os_read_dist_name(char* out, size_t size) noexcept {
    char path[PL_MAX_PATH];
    // An empty out means "not found yet" and decides whether the next source is tried: the
    // lsb-release key first, then the whole redhat-release text, then a fixed text.
    out[0] = '\0';
    char* text = os_cat(os_info_path("/etc/lsb-release", path));
    if (text != nullptr) {
        if (str_kv_find(text, "\n", '=', "DISTRIB_DESCRIPTION", out, size) != 0)
            out[0] = '\0';
        str_strip_quotes(out);
        os_free(text);
    }
    if (out[0] == '\0') {
        text = os_cat(os_info_path("/etc/redhat-release", path));
        if (text != nullptr) {
            str_safecopy_trunc(out, size, text);
            str_trim(out);
            os_free(text);
        }
    }
    if (out[0] == '\0')
        str_safecopy_trunc(out, size, "unkown linux");
    return out;
}

const char* os_get_dist_name() noexcept {
    // The name is read below the root in force at the first call; moving the root later does not
    // change g_dist.
    std::call_once(g_dist_once, [] { os_read_dist_name(g_dist, sizeof g_dist); });
    return g_dist;
}

const char* os_arch_from_machine(const char* machine, char* out, size_t size) noexcept {
    // "i386" and "i686" match the pattern and become "x86"; "x86_64" does not and is copied as it
    // is.
    str_safecopy_trunc(out, size, pl_glob_match("i??6", machine, 0, 0) != 0 ? "x86" : machine);
    return out;
}

const char* os_get_arch() noexcept {
    // A failed uname is not cached: the next call asks again.
    static std::mutex mu;
    const std::lock_guard<std::mutex> g(mu);
    if (g_arch_ok)
        return g_arch;
    struct utsname u {};
    if (uname(&u) != 0) {
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "uname error: ");
        return "unkown";
    }
    os_arch_from_machine(u.machine, g_arch, sizeof g_arch);
    // Set only after g_arch is complete. From then on g_arch is not written again, so callers can
    // read the returned pointer without the lock.
    g_arch_ok = true;
    return g_arch;
}

char* os_host_name_fix(const char* name, char* buf, size_t size) noexcept {
    const bool none = name == nullptr || name[0] == '\0' || strcmp(name, "(none)") == 0;
    str_safecopy_trunc(buf, size, none ? "none" : name);
    return buf;
}

char* os_get_host_name(char* buf, size_t size) noexcept {
    char name[256] = "";
    // The zeroed buffer and the size less one keep a terminator even when a long name is cut.
    if (gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
    return os_host_name_fix(name, buf, size);
}

int64_t os_get_boot_time() noexcept {
    struct sysinfo si {};
    if (sysinfo(&si) != 0)
        return 0;
    // Wall clock minus uptime: at 1000000 with 600 seconds up the result is 999400. Setting the
    // clock shifts the result.
    return static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(si.uptime);
}

const char* os_get_mem_text() noexcept {
    static char text[128];
    // Each call rewrites the same static buffer, so an earlier returned pointer shows the newer
    // text.
    snprintf(text, sizeof text, "%s PS=%u", str_size_human(mem_total_size, 0),
             static_cast<unsigned>(mem_page_size));
    return text;
}
