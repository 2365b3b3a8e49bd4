// Path operations. Each prepares its path (a bounded copy into PL_MAX_PATH bytes, then
// path_normalize: quotes stripped, "\" to "/", "file://" dropped, runs of "/" collapsed;
// a longer path becomes empty and the operation fails) and performs one system
// operation on it: status, rename, removal, links, modes and owners, directories,
// times, record locks, and a few path calculations.
//
// Results are 0 (or a count) for success and -1 with errno for failure unless said
// otherwise; nothing is logged except where said.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libpal/os/os_file.h"

// What os_create_file_or_dir makes.
struct os_file_attr {
    const char* target;  // link target (links only)
    uint32_t type;       // os_file_attr_type bits
    uint32_t mode;       // permission bits used without OS_ATTR_MODE2
    uint32_t mode2;      // permission bits used with OS_ATTR_MODE2
    uint32_t uid;
    uint32_t gid;
    int64_t atime;  // seconds
    int64_t mtime;  // seconds
    int64_t ctime;  // seconds (not applied)
};

enum os_file_attr_type : uint32_t {
    OS_ATTR_DIR = 0x1,         // low byte 1: a directory; anything else: a file
    OS_ATTR_SYMLINK = 0x100,   // a symbolic link to target
    OS_ATTR_JUNCTION = 0x200,  // a junction: not supported on this platform
    OS_ATTR_MODE2 = 0x800,     // use mode2, and the current user and group for ids 0
};

// Status.
int os_stat(const char* path, os_file_stat_rec* st) noexcept;   // stat, else lstat
int os_lstat(const char* path, os_file_stat_rec* st) noexcept;  // the link itself
int os_path_is_file(const char* path) noexcept;                 // -1 missing, 0 directory, 1 other
int os_path_is_dir(const char* path) noexcept;                  // -1 missing, 1 directory, 0 other
int os_access(const char* path, int mode) noexcept;
// realpath into out (PATH_MAX bytes); emptied on failure. Returns out.
char* os_realpath(const char* path, char* out) noexcept;
// The same bounded by size: a result that does not fit leaves out empty.
char* os_realpath(const char* path, char* out, size_t size) noexcept;

// Simple operations.
int os_truncate(const char* path, int64_t size) noexcept;
int os_unlink(const char* path) noexcept;  // a file or an empty directory
int os_unlink2(const char* path, int unused) noexcept;
int os_unlink3(const char* path, int unused, int unused2) noexcept;
int os_rmdir(const char* path) noexcept;  // rmdir; on ENOTDIR remove
int os_rmdir2(const char* path, int unused) noexcept;
int os_rmdir3(const char* path, int unused, int unused2) noexcept;
int os_mknod(const char* path, uint32_t mode, uint64_t dev) noexcept;
int os_mkfifo(const char* path, uint32_t mode) noexcept;
int os_symlink(const char* link_path, const char* target) noexcept;
int os_link(const char* new_path, const char* existing) noexcept;
int os_chmod(const char* path, uint32_t mode) noexcept;
int os_lchmod(const char* path, uint32_t mode) noexcept;
int os_chown(const char* path, uint32_t uid, uint32_t gid) noexcept;
int os_lchown(const char* path, uint32_t uid, uint32_t gid) noexcept;
int os_chdir(const char* path) noexcept;
FILE* os_fopen2(const char* path, const char* mode) noexcept;
FILE* os_fopen(const char* path, const char* mode, int unused = 0) noexcept;
uint32_t os_umask(uint32_t mask) noexcept;  // the previous mask
char* os_path_copy(const char* src, char* out, size_t size) noexcept;

// Rename; without overwrite an existing target fails with EEXIST, atomically. On
// success the target's times become now.
int os_rename(const char* src, const char* dst, int overwrite) noexcept;
// Removes a path, or with an attribute list (path, "X", name) the attribute.
int os_unlink_zz(const char* list) noexcept;
int os_unlink_zz2(const char* list) noexcept;
int os_unlink_ex(const char* path, int plain) noexcept;

// Directories. 0 when the directory is there afterwards.
int os_mkdir(const char* path, uint32_t mode) noexcept;
int os_mkdir_default(const char* path) noexcept;  // mode 0755
int os_mkdirs(const char* path) noexcept;         // with every missing parent
int os_mkdir_p(const char* path) noexcept;        // the same
int os_mkdir_parent(const char* file_path) noexcept;

// Times by path: a time whose seconds are 0 is left unchanged. lset acts on a link.
int os_path_set_times(const char* path, const os_file_times* t) noexcept;
int os_path_lset_times(const char* path, const os_file_times* t) noexcept;
int os_touch(const char* path) noexcept;  // times to now

// Links.
ssize_t os_readlink2(const char* path, char* out, size_t size, int unused) noexcept;
ssize_t os_readlink(const char* path, char* out, size_t size) noexcept;
int os_readlink_abs2(const char* path, char* out, size_t size, int unused) noexcept;
int os_readlink_abs(const char* path, char* out, size_t size) noexcept;
int os_path_resolve_link(const char* path, char* out, size_t size) noexcept;  // 0

// Path calculations.
int os_path_existing_parent(const char* path, char* out) noexcept;  // out: PL_MAX_PATH; 0
char* os_path_join_cd(const char* current, const char* arg, char* out, size_t size) noexcept;
int os_path_cd(char* current, int unused, const char* arg) noexcept;

// Record locks on a descriptor (type as os_file_lock_rec).
int os_file_lock(int fd, uint32_t type, uint64_t start, uint64_t length) noexcept;
int os_file_unlock(int fd, uint32_t unused, uint64_t start, uint64_t length) noexcept;

// Creating from an attribute record.
int os_create_file_or_dir(const char* path, const os_file_attr* a) noexcept;
int os_create_file_or_dir_zz(const char* list, const os_file_attr* a) noexcept;
int os_file_set_attr(os_file* f, const os_file_attr* a) noexcept;
int os_path_set_attr(const char* path, const os_file_attr* a) noexcept;
int os_symlink_attr(const char* path, const char* target, int unused,
                    const os_file_attr* a) noexcept;

// Conversions between the system's status record and os_file_stat_rec.
void os_stat_to_info(const struct stat* s, os_file_stat_rec* st) noexcept;
void os_info_to_stat(const os_file_stat_rec* st, struct stat* s) noexcept;
