// The identity and platform-information record of the process (pl_sysinfo): which
// program runs (written by the command before the platform starts) and on what
// (written once by pl_sysinfo_init at the end of pl_init; read-only afterwards).
#pragma once

#include <cstdint>

struct pl_sysinfo_rec {
    // Identity, set by the command.
    char name[64];     // program name
    char version[32];  // version text
    char date[32];     // release date text
    char desc[256];    // description
    char notice[256];  // notice text
    uint32_t ver;      // version word, one byte per number, most significant first
    // Platform, set by pl_sysinfo_init.
    char os[16];         // "linux"
    uint8_t os_id;       // 2
    char arch[16];       // the build's processor architecture ("x64" on x86-64)
    uint8_t arch_id;     // its number in the architecture list of the log record stream
    uint64_t sid;        // machine id (os_get_mac_id)
    char hostname[128];  // os_get_host_name
    int64_t bid;         // boot time, seconds since the epoch
    int64_t stime;       // wall-clock seconds at start-up
    volatile int ready;  // 1 once the platform has started (read by the crash handler)
};

extern pl_sysinfo_rec pl_sysinfo;

// The build's architecture name and number ("x64" 2, "arm64" 10, "mips" 20, ...).
const char* pl_build_arch() noexcept;
uint8_t pl_build_arch_id() noexcept;
// Fills the platform fields in order, ending with ready = 1.
void pl_sysinfo_init() noexcept;
