// What the platform tells about the machine: the OS description and distribution, the
// processor architecture, host name, boot time and memory text (os_info.cpp); the
// volume holding a path with its sizes, file-system name and label, statvfs figures,
// free-space checks and the mount point or type of a device (os_dev_info.cpp); a name
// for every statfs file-system magic (os_fs_type.cpp).
//
// System files ("/etc/...", "/proc/...", "/sys/...", the mount table) are read below a
// root that tests may move (os_info_set_root); system calls are not affected.
#pragma once

#include <cstddef>
#include <cstdint>

// The volume record of os_get_vol_info.
struct os_vol_info {
    uint32_t reserved;     // always 0
    uint32_t max_name;     // maximum file-name length (255 when the system says 0)
    uint64_t avail_bytes;  // available to unprivileged users
    uint64_t free_bytes;   // free
    uint64_t total_bytes;  // all
    char fs_name[16];      // os_fs_type text
    char label[256];       // volume label, empty unless found
};

// The record of os_statvfs: the platform's statvfs values widened to 64 bits.
struct os_statvfs_info {
    uint64_t bsize;
    uint64_t frsize;
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
    uint64_t favail;
    uint64_t fsid;
    uint64_t flag;
    uint64_t namemax;
};

// Root of the system files read here ("" or null: the real "/").
void os_info_set_root(const char* root) noexcept;
// abs (an absolute system path) below the root, into out (4096 bytes). Returns out.
char* os_info_path(const char* abs, char* out) noexcept;

// OS, host, memory.
int os_get_info(char* out, size_t size) noexcept;  // uname fields; 0 or -1
const char* os_get_info_cached() noexcept;         // trimmed, filled once
const char* os_get_dist_name() noexcept;           // filled once
// The same lookup uncached, into out: "unkown linux" when nothing is found.
char* os_read_dist_name(char* out, size_t size) noexcept;
const char* os_get_arch() noexcept;  // "x86" for i?86 machines, else the machine field
// The architecture text for a uname machine field.
const char* os_arch_from_machine(const char* machine, char* out, size_t size) noexcept;
char* os_get_host_name(char* buf, size_t size) noexcept;  // "none" for "" and "(none)"
// "none" for an empty name or "(none)", else name, into buf. Returns buf.
char* os_host_name_fix(const char* name, char* buf, size_t size) noexcept;
int64_t os_get_boot_time() noexcept;  // seconds since the epoch, 0 when unknown
const char* os_get_mem_text() noexcept;

// Volumes and file systems.
int os_get_mount_point(const char* path, char* out) noexcept;  // out: 4096; 0 or -1
int os_get_vol_info(const char* path, os_vol_info* info) noexcept;
int os_statvfs(const char* path, os_statvfs_info* info) noexcept;
const char* os_fs_type(uint32_t magic) noexcept;
// 0 enough, 1 not enough (msg: 4096 bytes), -1 when the volume cannot be queried.
int os_vol_space_check(const char* path, uint64_t need, char* msg) noexcept;
// Field "mnt_dir" or "mnt_type" of the first mount entry of device. 0 or -1.
int os_dev_get_mount(const char* dev, const char* field, char* out, size_t size) noexcept;
// The label of a device from "blkid -s LABEL <device>", into out (256 bytes); 0 when
// found, -1 otherwise (out empty).
int os_dev_get_label(const char* dev, char* out) noexcept;
