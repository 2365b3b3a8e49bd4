// Open-flag words and conversions between the four forms of an open request: a text of
// flag words (a device name's "flags" option), the portable os_file_flags word, the
// CreateFile-style access mask and disposition, and the open-call word (os_open_flag)
// with the system's own open(2) flags. Pure functions of their arguments.
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

// Open-call flag word: the system-independent form of open(2) flags.
enum os_open_flag : uint32_t {
    OS_O_RDONLY = 0x0,  // low two bits: access (3 is invalid and means read only)
    OS_O_WRONLY = 0x1,
    OS_O_RDWR = 0x2,
    OS_O_ACCMODE = 0x3,
    OS_O_CREAT = 0x4,
    OS_O_APPEND = 0x8,
    OS_O_TRUNC = 0x10,
    OS_O_DIRECT = 0x20,
    OS_O_EXCL = 0x40,
    OS_O_NOFOLLOW = 0x80,
    OS_O_NONBLOCK = 0x100,
    OS_O_SYNC = 0x200,
    OS_O_DIRECTORY = 0x800,
    OS_O_CLOEXEC = 0x1000,
    OS_O_LARGEFILE = 0x80000,
};

// CreateFile-style access bits and creation dispositions.
enum os_cflag_access : uint32_t {
    OS_GENERIC_READ = 0x80000000u,
    OS_GENERIC_WRITE = 0x40000000u,
    OS_GENERIC_EXECUTE = 0x20000000u,
};
enum os_cflag_disposition : uint32_t {
    OS_CREATE_NEW = 1,
    OS_CREATE_ALWAYS = 2,
    OS_OPEN_EXISTING = 3,
    OS_OPEN_ALWAYS = 4,
    OS_TRUNCATE_EXISTING = 5,
};

// Words separated by ",", "." or "-", compared without case: "rw", "readonly" (the last
// of the two wins), "direct", "vss", "sync" (no bit); others are logged and ignored.
// The text is split in place: pass a writable copy.
os_file_flags os_sflag2pf(char* text) noexcept;
// Whether every word of such a text is one of those words (a text without words passes).
// 0; or -1 with why set to "word [W] is not one of rw, readonly, direct, vss, sync" for
// the first other word W (cut to fit why, which holds why_size bytes).
int os_sflag_check(const char* text, char* why, size_t why_size) noexcept;
os_file_flags os_cflag2pf(uint32_t access, uint32_t disposition) noexcept;
os_file_flags os_oflag2pf(uint32_t oflags) noexcept;
int os_oflag2sysoflag(uint32_t oflags) noexcept;
uint32_t os_sysoflag2oflag(int sys_flags) noexcept;
