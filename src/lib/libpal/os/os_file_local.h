// The operations behind the local (os_file_local.cpp), standard-stream and shared
// stream-like (os_file_std.cpp), null, zero and random (os_file_vdev.cpp) kind tables of
// os_file.h. Callers use the os_file dispatchers; these names are for the tables and for
// tests of the probes.
#pragma once

#include "libpal/os/os_file.h"

// Local kind ("file").
os_handle_t os_local_file_init(const char* path, os_file_flags flags) noexcept;
os_handle_t os_local_file_open_ex(const char* path, uint32_t access, uint32_t share,
                                  uint32_t disposition, uint32_t attributes) noexcept;
os_handle_t os_local_file_open_posix(const char* path, int sys_flags, uint32_t mode) noexcept;
int os_local_file_exit(os_handle_t h) noexcept;
ssize_t os_local_file_read(os_handle_t h, void* buf, size_t len) noexcept;
ssize_t os_local_file_writ(os_handle_t h, const void* buf, size_t len) noexcept;
ssize_t os_local_file_pread(os_handle_t h, void* buf, size_t len, int64_t off) noexcept;
ssize_t os_local_file_pwrit(os_handle_t h, const void* buf, size_t len, int64_t off) noexcept;
ssize_t os_local_file_readv(os_handle_t h, const struct iovec* iov, int count) noexcept;
ssize_t os_local_file_writv(os_handle_t h, const struct iovec* iov, int count) noexcept;
ssize_t os_local_file_preadv(os_handle_t h, const struct iovec* iov, int count,
                             int64_t off) noexcept;
ssize_t os_local_file_pwritv(os_handle_t h, const struct iovec* iov, int count,
                             int64_t off) noexcept;
int os_local_file_sync(os_handle_t h) noexcept;
int os_local_file_truncate(os_handle_t h, int64_t length) noexcept;
int64_t os_local_file_seek(os_handle_t h, int64_t off, int whence) noexcept;
int64_t os_local_file_offset(os_handle_t h) noexcept;
// Position-independent: the current position is never moved. Objects that cannot seek
// give 0 without a read.
int64_t os_local_file_size(os_handle_t h) noexcept;
int os_local_file_ioctl(os_handle_t h, int code, void* buf, size_t len) noexcept;
// Read probes of a seekable descriptor (positioned reads; the position stays).
int64_t os_local_file_size_probe(int fd) noexcept;
uint32_t os_local_file_probe_sector(int fd) noexcept;

// Shared operations of the stream-like kinds.
int os_comm_file_sync(os_handle_t h) noexcept;
int os_comm_file_truncate(os_handle_t h, int64_t length) noexcept;
int64_t os_comm_file_seek(os_handle_t h, int64_t off, int whence) noexcept;
int64_t os_comm_file_offset(os_handle_t h) noexcept;
int64_t os_comm_file_size(os_handle_t h) noexcept;
int os_comm_file_ioctl(os_handle_t h, int code, void* buf, size_t len) noexcept;

// Standard streams (the descriptors stay open).
os_handle_t os_stdin_file_init(const char* path, os_file_flags flags) noexcept;
os_handle_t os_stdout_file_init(const char* path, os_file_flags flags) noexcept;
os_handle_t os_stderr_file_init(const char* path, os_file_flags flags) noexcept;
int os_stdin_file_exit(os_handle_t h) noexcept;
int os_stdout_file_exit(os_handle_t h) noexcept;
int os_stderr_file_exit(os_handle_t h) noexcept;
ssize_t os_stdin_file_read(os_handle_t h, void* buf, size_t len) noexcept;
ssize_t os_stdin_file_pread(os_handle_t h, void* buf, size_t len, int64_t off) noexcept;
ssize_t os_stdout_file_writ(os_handle_t h, const void* buf, size_t len) noexcept;
ssize_t os_stdout_file_pwrit(os_handle_t h, const void* buf, size_t len, int64_t off) noexcept;
ssize_t os_stderr_file_writ(os_handle_t h, const void* buf, size_t len) noexcept;
ssize_t os_stderr_file_pwrit(os_handle_t h, const void* buf, size_t len, int64_t off) noexcept;
int os_stdout_file_sync(os_handle_t h) noexcept;
int os_stderr_file_sync(os_handle_t h) noexcept;

// Null sink, zero and random sources.
os_handle_t os_vdev_file_init(const char* path, os_file_flags flags) noexcept;
int os_vdev_file_exit(os_handle_t h) noexcept;
ssize_t os_null_file_read(os_handle_t h, void* buf, size_t len) noexcept;
ssize_t os_null_file_pread(os_handle_t h, void* buf, size_t len, int64_t off) noexcept;
ssize_t os_null_file_writ(os_handle_t h, const void* buf, size_t len) noexcept;
ssize_t os_null_file_pwrit(os_handle_t h, const void* buf, size_t len, int64_t off) noexcept;
ssize_t os_zero_file_read(os_handle_t h, void* buf, size_t len) noexcept;
ssize_t os_zero_file_pread(os_handle_t h, void* buf, size_t len, int64_t off) noexcept;
ssize_t os_random_file_read(os_handle_t h, void* buf, size_t len) noexcept;
ssize_t os_random_file_pread(os_handle_t h, void* buf, size_t len, int64_t off) noexcept;
