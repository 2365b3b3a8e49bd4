// Extended attributes: the "xattr" file kind, whose content is the value of one
// attribute of a file (opened through os_file_open with OS_FILE_ZZ_PATH and the list
// path, "X", name), and the attribute operations. Everything works on the link itself,
// not on what a final symbolic link points to, except os_llistxattr2.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"

// Set-flags of os_setxattr; the portable and the system values are equal.
enum os_xattr_set_flag : int {
    OS_XATTR_SET = 0,      // create or replace
    OS_XATTR_CREATE = 1,   // create only
    OS_XATTR_REPLACE = 2,  // replace only
};

// The kind's operations (table os_xattr_file_ops in os_file.h).
os_handle_t os_xattr_file_open_zz(const char* path, const char* mode, const char* name,
                                  os_file_flags flags) noexcept;
int os_xattr_file_exit(os_handle_t h) noexcept;
ssize_t os_xattr_file_read(os_handle_t h, void* buf, size_t n) noexcept;
ssize_t os_xattr_file_pread(os_handle_t h, void* buf, size_t n, int64_t off) noexcept;
// Every write replaces the whole value with its bytes; n on success.
ssize_t os_xattr_file_writ(os_handle_t h, const void* buf, size_t n) noexcept;
ssize_t os_xattr_file_pwrit(os_handle_t h, const void* buf, size_t n, int64_t off) noexcept;
int os_xattr_file_sync(os_handle_t h) noexcept;
int os_xattr_file_truncate(os_handle_t h, int64_t length) noexcept;
int64_t os_xattr_file_seek(os_handle_t h, int64_t off, int whence) noexcept;
int64_t os_xattr_file_offset(os_handle_t h) noexcept;
int64_t os_xattr_file_size(os_handle_t h) noexcept;
int os_xattr_file_ioctl(os_handle_t h, int code, void* buf, size_t len) noexcept;

// Attribute operations on a prepared copy of the path, without following a final link.
ssize_t os_lgetxattr(const char* path, const char* name, void* buf, size_t size) noexcept;
int os_setxattr(const char* path, const char* name, const void* value, size_t len,
                int flag) noexcept;
int os_removexattr(const char* path, const char* name) noexcept;
ssize_t os_llistxattr(const char* path, char* buf, size_t size) noexcept;
int os_setxattr_flag_2_pl(int flag) noexcept;
int pl_setxattr_flag_2_os(int flag) noexcept;
// One line "name\tX\tlength\n" per attribute (os_free), or null when there is none.
char* os_get_file_xattr_info(const char* path) noexcept;
// Prints every attribute and its value on standard output; 0, or -1.
int os_llistxattr2(const char* path) noexcept;
