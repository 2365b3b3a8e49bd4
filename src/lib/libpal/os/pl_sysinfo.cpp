// The platform information record and the build's architecture constants.
#include "libpal/os/pl_sysinfo.h"

#include <ctime>

#include "libpal/os/os_mac.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_safe.h"

pl_sysinfo_rec pl_sysinfo{};

namespace {

struct arch_row {
    const char* name;
    uint8_t id;
};

// The architecture this program is compiled for, numbered as in the architecture list
// of the log record stream.
constexpr arch_row kBuildArch =
#if defined(__x86_64__)
    {"x64", 2};
#elif defined(__i386__)
    {"x86", 1};
#elif defined(__aarch64__)
    {"arm64", 10};
#elif defined(__arm__)
    {"arm", 9};
#elif defined(__mips__)
    {"mips", 20};
#else
    {"unkown", 0};
#endif

}  // namespace

const char* pl_build_arch() noexcept {
    return kBuildArch.name;
}

uint8_t pl_build_arch_id() noexcept {
    return kBuildArch.id;
}

void pl_sysinfo_init() noexcept {
    str_safecopy_trunc(pl_sysinfo.os, "linux");
    str_safecopy_trunc(pl_sysinfo.arch, kBuildArch.name);
    pl_sysinfo.os_id = 2;
    pl_sysinfo.arch_id = kBuildArch.id;
    pl_sysinfo.sid = os_get_mac_id();
    os_get_host_name(pl_sysinfo.hostname, sizeof pl_sysinfo.hostname);
    pl_sysinfo.bid = os_get_boot_time();
    pl_sysinfo.stime = static_cast<int64_t>(time(nullptr));
    pl_sysinfo.ready = 1;
}
