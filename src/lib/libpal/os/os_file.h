// The portable file object: one small record (os_file) and one table of twenty
// operations per kind of object (os_file_ops). Local files and block devices, the
// standard streams, the null, zero and random sources and an extended attribute of a
// file are all opened, moved and controlled through the dispatchers below; callers
// never see a descriptor. The kind is chosen from the path at open.
//
// Result conventions: opens give an object or null; transfers give a byte count or -1;
// sync and truncate give 1 or 0; seek, offset and size give a 64-bit value or -1;
// os_file_ioctl gives 1 or 0 (code 4: 0 or -1). A failure leaves its reason in errno.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libpal/comm/errp.h"
#include "libpal/os/os_handle.h"

// Portable open flags (os_file_flags).
enum os_file_flag : uint32_t {
    OS_FILE_RDONLY = 0x1,       // read
    OS_FILE_WRONLY = 0x2,       // write
    OS_FILE_RDWR = 0x4,         // read and write
    OS_FILE_CREAT = 0x8,        // create when missing (mode 0644, parents made)
    OS_FILE_APPEND = 0x10,      // append
    OS_FILE_TRUNC = 0x20,       // truncate
    OS_FILE_DIRECT = 0x40,      // direct (unbuffered) transfers
    OS_FILE_OFLAG = 0x80,       // set by the open-call conversion; no kind reads it
    OS_FILE_SHARE_R = 0x100,    // sharing requests of the stream layer; not read here
    OS_FILE_SHARE_W = 0x200,    //
    OS_FILE_SHARE_D = 0x400,    //
    OS_FILE_VSS = 0x10000,      // volume shadow copy request; not read here
    OS_FILE_ZZ_PATH = 0x80000,  // the path is a double-NUL attribute list
};
using os_file_flags = uint32_t;

// Control codes of os_file_ioctl.
enum os_file_ioctl_code : int {
    OS_FILE_GET_INFO = 0,       // os_file_info
    OS_FILE_GET_ERR_CLASS = 1,  // int32: 0 none, 1 medium/io, 2 device missing, 3 other
    OS_FILE_GET_STAT = 2,       // os_file_stat_rec
    OS_FILE_SET_TIMES = 3,      // os_file_times
    OS_FILE_RANGE_LOCK = 4,     // os_file_lock_rec; result 0 or -1
    OS_FILE_READ_TIMEOUT = 5,   // uint32 milliseconds
    OS_FILE_WRITE_TIMEOUT = 6,  // uint32 milliseconds
    OS_FILE_CTL_7 = 7,          // not supported by any kind
    OS_FILE_CTL_8 = 8,          // not supported by any kind
    OS_FILE_CHMOD = 9,          // the mode in place of the buffer address, length 0
    OS_FILE_CHOWN = 10,         // os_file_owner
};

// Object types of os_file_info and os_file_stat_rec.
enum os_file_type : uint32_t {
    OS_FILE_TYPE_DIR = 1,
    OS_FILE_TYPE_FILE = 2,    // regular file or any other object
    OS_FILE_TYPE_STREAM = 3,  // stdin, stdout, stderr, null, zero, random
    OS_FILE_TYPE_BLOCK = 5,   // block device
    OS_FILE_TYPE_LINK = 0x100,
};

// Code 0: what the object is.
struct os_file_info {
    uint32_t type;         // os_file_type
    uint64_t size;         // bytes
    uint64_t offset;       // current position
    uint32_t sector_size;  // unit of transfer in bytes
    char model[128];       // description text, filled by the dispatcher
};
static_assert(sizeof(os_file_info) == 160);

// One time of the status and times records.
struct os_file_time {
    int64_t sec;
    uint32_t nsec;
};
static_assert(sizeof(os_file_time) == 16);

// Code 2 and the path status operations.
struct os_file_stat_rec {
    uint32_t type;  // 1 directory, 2 anything else, + 0x100 for a symbolic link
    uint32_t mode;  // the system's mode bits
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    os_file_time atime;
    os_file_time mtime;
    os_file_time ctime;
    uint64_t nlink;
    uint64_t dev;
    uint64_t rdev;
    uint64_t ino;
    uint64_t reserved;
    int64_t blksize;  // preferred block size
    uint64_t blocks;  // allocated blocks
};
static_assert(sizeof(os_file_stat_rec) == 128);

// Code 3: access, modification and status-change time (the last is never applied).
struct os_file_times {
    os_file_time atime;
    os_file_time mtime;
    os_file_time ctime;
};
static_assert(sizeof(os_file_times) == 48);

// Code 4. Type exactly 3 unlocks; low four bits 1 ask a shared lock, anything else an
// exclusive one; + 0x10 fails at once instead of waiting.
struct os_file_lock_rec {
    uint32_t type;
    uint64_t start;
    uint64_t length;
};
static_assert(sizeof(os_file_lock_rec) == 24);

enum os_file_lock_type : uint32_t {
    OS_FILE_LOCK_SHARED = 1,
    OS_FILE_LOCK_EXCLUSIVE = 2,
    OS_FILE_UNLOCK = 3,
    OS_FILE_LOCK_NOWAIT = 0x10,
};

// Code 10.
struct os_file_owner {
    uint32_t uid;
    uint32_t gid;
};

// The kind table: twenty entries in this order; an empty entry is not offered.
struct os_file_ops {
    const char* name;  // "file", "stdin", ..., "xattr"
    os_handle_t (*init)(const char* path, os_file_flags flags);
    os_handle_t (*open_ex)(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                           uint32_t attributes);
    os_handle_t (*open_posix)(const char* path, int sys_flags, uint32_t mode);
    os_handle_t (*open_zz)(const char* path, const char* mode, const char* name,
                           os_file_flags flags);
    int (*exit)(os_handle_t h);                                                 // 1 or 0
    ssize_t (*read)(os_handle_t h, void* buf, size_t len);                      // bytes, -1
    ssize_t (*writ)(os_handle_t h, const void* buf, size_t len);                // bytes, -1
    ssize_t (*pread)(os_handle_t h, void* buf, size_t len, int64_t off);        // bytes, -1
    ssize_t (*pwrit)(os_handle_t h, const void* buf, size_t len, int64_t off);  // bytes, -1
    ssize_t (*readv)(os_handle_t h, const struct iovec* iov, int count);        // bytes, -1
    ssize_t (*writv)(os_handle_t h, const struct iovec* iov, int count);        // bytes, -1
    ssize_t (*preadv)(os_handle_t h, const struct iovec* iov, int count, int64_t off);
    ssize_t (*pwritv)(os_handle_t h, const struct iovec* iov, int count, int64_t off);
    int (*sync)(os_handle_t h);                                    // 1 or 0
    int (*truncate)(os_handle_t h, int64_t length);                // 1 or 0
    int64_t (*seek)(os_handle_t h, int64_t off, int whence);       // position or -1
    int64_t (*offset)(os_handle_t h);                              // position or -1
    int64_t (*size)(os_handle_t h);                                // bytes or -1
    int (*ioctl)(os_handle_t h, int code, void* buf, size_t len);  // 1 or 0
};

// The file object; allocated by the opens, released by os_file_close.
struct os_file {
    os_handle_t handle;        // the kind's handle, never 0 while open
    const os_file_ops* ops;    // the kind's table
    char* path;                // the caller's path as given (a list: all of it)
    uint32_t delete_on_close;  // remove the path after closing
};

// A provider: a probe that may claim a prepared path for a kind of its own.
struct os_file_provider {
    void* priv;  // the provider's own
    const os_file_ops* (*probe)(const char* prepared_path);
};

// Opening and closing.
os_file* os_file_open(const char* path, os_file_flags flags) noexcept;
os_file* os_file_open_ex(const char* path, uint32_t access, uint32_t share, void* security,
                         uint32_t disposition, uint32_t attributes) noexcept;
os_file* os_file_open_posix(const char* path, uint32_t oflags, uint32_t mode) noexcept;
// Opens the path with the local kind whatever its name selects: the kernel's own node, for
// a caller that needs what a virtual kind lacks (/dev/zero written, as dd writes there).
os_file* os_file_open_node(const char* path, os_file_flags flags) noexcept;
// The kind's exit result; the record is released (and the path removed when asked).
int os_file_close(os_file* f) noexcept;

// Dispatchers: an empty entry is logged as a failed check and gives the failure value.
ssize_t os_file_read(os_file* f, void* buf, size_t len) noexcept;
ssize_t os_file_write(os_file* f, const void* buf, size_t len) noexcept;
ssize_t os_file_pread(os_file* f, void* buf, size_t len, int64_t off) noexcept;
ssize_t os_file_pwrit(os_file* f, const void* buf, size_t len, int64_t off) noexcept;
ssize_t os_file_readv(os_file* f, const struct iovec* iov, int count) noexcept;
ssize_t os_file_writv(os_file* f, const struct iovec* iov, int count) noexcept;
ssize_t os_file_preadv(os_file* f, const struct iovec* iov, int count, int64_t off) noexcept;
ssize_t os_file_pwritv(os_file* f, const struct iovec* iov, int count, int64_t off) noexcept;
int os_file_fsync(os_file* f) noexcept;
int os_file_ftruncate(os_file* f, int64_t length) noexcept;
int64_t os_file_seek(os_file* f, int64_t off, int whence) noexcept;
int64_t os_file_offset(os_file* f) noexcept;
int64_t os_file_size(os_file* f) noexcept;
// A null file gives 0 without a log. Code 0 also fills the model text afterwards.
int os_file_ioctl(os_file* f, int code, void* buf, size_t len) noexcept;

// Control helpers.
int os_file_get_info(const char* path, os_file_info* info) noexcept;
int os_file_fstat(os_file* f, os_file_stat_rec* st) noexcept;
int os_file_set_times(os_file* f, const os_file_times* t) noexcept;
int os_file_range_lock(os_file* f, uint32_t type, uint64_t start, uint64_t length) noexcept;
int os_file_chmod(os_file* f, uint32_t mode) noexcept;
int os_file_chown(os_file* f, uint32_t uid, uint32_t gid) noexcept;
// Time-outs are kept within 1000 to 600000 ms (logged when changed).
int os_file_read_write_timeout(os_file* f, int read, int ms) noexcept;
int os_file_set_read_timeout(os_file* f, int ms) noexcept;
int os_file_set_write_timeout(os_file* f, int ms) noexcept;

// Accessors and error helpers.
// The descriptor of a local file or standard stream; -1 for kinds without one.
int os_file_fd(const os_file* f) noexcept;
const char* os_file_path(const os_file* f) noexcept;
int os_file_set_delete_on_close(os_file* f, uint32_t flag) noexcept;  // 1
int os_file_last_verr() noexcept;
int os_file_last_vperror(os_file* f, errp* err) noexcept;  // 0
// Error class: source 1 Windows error numbers, any other source errno values.
int os_type_pair_map(int source, int code) noexcept;
// 0 plain path, 1 "S", 2 "A", 3 "X", -1 anything else.
int os_path_zz_type(const char* list) noexcept;

// Kind registry.
int os_file_provider_add(const os_file_provider* p) noexcept;  // 0, or -1 when full
const os_file_ops* os_file_kind_find(const char* prepared_path) noexcept;
// out holds PL_MAX_PATH (4096) bytes; a path that does not fit leaves it empty.
char* os_file_path_prepare(const char* path, char* out) noexcept;
char* os_path_from_url(const char* src, char* out, size_t size) noexcept;

// The kind tables.
extern const os_file_ops os_local_file_ops;
extern const os_file_ops os_stdin_file_ops;
extern const os_file_ops os_stdout_file_ops;
extern const os_file_ops os_stderr_file_ops;
extern const os_file_ops os_null_file_ops;
extern const os_file_ops os_zero_file_ops;
extern const os_file_ops os_random_file_ops;
extern const os_file_ops os_xattr_file_ops;
