// Remote-disk client, the request catalogue: one function per request the client sends,
// each appending the request's named fields in their fixed order, sending it, and
// reading the reply fields it needs (every reply starts with "errno" and "errno_str";
// see sd_comm.h). Each returns a client status (vzsd_status).
//
// Requests whose code depends on the server's version choose it from s->srv_ver.
// Texts handed in that cannot be sent whole are refused before sending (status 9); texts
// copied out are always terminated and a reply text that does not fit its room leaves it
// empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libvzsd/sd_comm.h"

// Request codes (byte 3 of the head). Fixed on the wire.
enum vzsd_req_code : uint8_t {
    VZSD_REQ_INIT1 = 1,         // plain login
    VZSD_REQ_EXIT = 2,          // no reply
    VZSD_REQ_LSBLK = 3,         // the server's block devices
    VZSD_REQ_INFO = 4,          // server information
    VZSD_REQ_STATFS = 5,        // space of a file system
    VZSD_REQ_STAT_PATH = 6,     // metadata of a path, older servers
    VZSD_REQ_STAT_PATH_NS = 7,  // the same from 1.5.3
    VZSD_REQ_IOCTL = 8,         // control with reply data
    VZSD_REQ_SET_PATH_DATA = 9,
    VZSD_REQ_OPEN = 10,
    VZSD_REQ_CLOSE = 11,
    VZSD_REQ_READ = 12,
    VZSD_REQ_WRITE = 13,
    VZSD_REQ_FSYNC = 14,
    VZSD_REQ_SEEK = 15,
    VZSD_REQ_FTRUNCATE = 16,
    VZSD_REQ_GET_INFO = 19,    // descriptor information
    VZSD_REQ_FILE_IOCTL = 20,  // file control
    VZSD_REQ_FSTAT = 21,       // metadata of a descriptor, older servers
    VZSD_REQ_SET_TIMES = 22,   // older servers
    VZSD_REQ_RANGE_OP = 23,
    VZSD_REQ_WOPEN = 24,
    VZSD_REQ_OPEN2 = 25,
    VZSD_REQ_FSTAT_NS = 26,      // from 1.5.3
    VZSD_REQ_SET_TIMES_NS = 27,  // from 1.5.3
    VZSD_REQ_STAT_PATH2 = 28,
    VZSD_REQ_PREAD = 29,   // read at an offset
    VZSD_REQ_PWRITE = 30,  // write at an offset
    VZSD_REQ_OPENDIR = 41,
    VZSD_REQ_READDIR = 42,  // older servers
    VZSD_REQ_CLOSEDIR = 43,
    VZSD_REQ_READDIR_NS = 44,  // from 1.5.3
    VZSD_REQ_PWRITEX = 50,     // fill write, older servers
    VZSD_REQ_INIT2 = 90,       // handshake login, step 1
    VZSD_REQ_INIT3 = 91,       // handshake login, step 2
};

// Server version from which the nanosecond forms are used.
inline constexpr uint32_t VZSD_SRV_VER_NS = 0x01050300;  // "1.5.3"
// Open-mode bit: the path is a list of texts ended by two zero bytes.
inline constexpr int64_t VZSD_OPEN_PATH_LIST = 0x80000;
// Room of the escaped path list (status 9 when it does not fit, or for an empty list).
inline constexpr size_t VZSD_PATH_LIST_SIZE = 4096;

// Records filled from replies and handed in; fields in their fixed order.
struct vzsd_cli_stat {
    int32_t type;
    int32_t attrib_mode;
    int32_t uid;
    int32_t gid;
    uint64_t len;
    uint64_t time_access;
    int32_t time_access_ns;
    uint64_t time_write;
    int32_t time_write_ns;
    uint64_t time_create;
    int32_t time_create_ns;
    uint64_t st_nlink;
    uint64_t st_dev;
    uint64_t st_rdev;
    uint64_t st_ino;
    uint64_t reserved;  // no reply fills it
    uint64_t st_blksize;
    uint64_t st_blocks;
};
struct vzsd_cli_statfs {
    int32_t flags;
    int32_t name_len;
    uint64_t avail_bytes;
    uint64_t free_bytes;
    uint64_t total_bytes;
    char fs_name[16];
    char vol_name[256];
};
struct vzsd_cli_info {
    int32_t type;
    uint64_t len;  // size in bytes
    uint64_t offset;
    int32_t sector_bytes;
    char info[128];
};
struct vzsd_cli_times {
    uint64_t time_access;
    uint32_t time_access_ns;
    uint64_t time_write;
    uint32_t time_write_ns;
    uint64_t time_create;
    uint32_t time_create_ns;
};
struct vzsd_cli_range {
    int32_t type;
    uint64_t offset;
    uint64_t len;
};

// Logins.
int cli_init1(vzsd_cli_ctx* s, const char* user, const char* passwd) noexcept;
int cli_init2(vzsd_cli_ctx* s, const char* user, int32_t* ver, char* cert,
              int32_t cert_size) noexcept;
int cli_init3(vzsd_cli_ctx* s, const char* lkey) noexcept;
int cli_exit(vzsd_cli_ctx* s) noexcept;  // sends only

// Server texts into (out, size).
int cli_lsblk(vzsd_cli_ctx* s, char* out, int32_t size) noexcept;
int cli_info(vzsd_cli_ctx* s, char* out, int32_t size) noexcept;

// Paths.
int cli_statfs(vzsd_cli_ctx* s, const char* path, vzsd_cli_statfs* out) noexcept;
int cli_stat_path(vzsd_cli_ctx* s, const char* path, vzsd_cli_stat* out) noexcept;
int cli_stat_path2(vzsd_cli_ctx* s, const char* path, vzsd_cli_stat* out) noexcept;
int cli_open(vzsd_cli_ctx* s, const char* path, int64_t mode, uint64_t* fd) noexcept;
int cli_open2(vzsd_cli_ctx* s, const char* path, int32_t flag, int32_t mode, uint64_t* fd) noexcept;
int cli_wopen(vzsd_cli_ctx* s, const char* path, int32_t desire_access, int32_t share_mode,
              const char* sec_attrib, int32_t creat_disp, int32_t flag_attrib, uint32_t temp_handle,
              uint64_t* fd) noexcept;
int cli_opendir(vzsd_cli_ctx* s, const char* path, const char* pattern, uint64_t* fd) noexcept;

// Descriptors.
int cli_close(vzsd_cli_ctx* s, uint64_t fd) noexcept;
int cli_closedir(vzsd_cli_ctx* s, uint64_t fd) noexcept;
int cli_fsync(vzsd_cli_ctx* s, uint64_t fd) noexcept;
int cli_seek(vzsd_cli_ctx* s, uint64_t fd, int64_t offset, int64_t mode, int64_t* pos) noexcept;
int cli_ftruncate(vzsd_cli_ctx* s, uint64_t fd, int64_t len) noexcept;
int cli_get_info(vzsd_cli_ctx* s, uint64_t fd, vzsd_cli_info* out) noexcept;
int cli_fstat(vzsd_cli_ctx* s, uint64_t fd, vzsd_cli_stat* out) noexcept;
int cli_set_times(vzsd_cli_ctx* s, uint64_t fd, const vzsd_cli_times* t) noexcept;
int cli_range_op(vzsd_cli_ctx* s, uint64_t fd, const vzsd_cli_range* r) noexcept;
int cli_pwritex(vzsd_cli_ctx* s, uint64_t fd, int32_t fill, int32_t len, int64_t offset,
                int32_t* written) noexcept;

// Request 20: cmd with len bytes of data (len -1: data is a text, sent with its zero).
int cli_file_ioctl(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const void* data,
                   int32_t len) noexcept;
// Request 8: cmd with len bytes of data (-1: a text). The reply data is copied into
// (out, room) or, with zc given, handed out as a position in the reply buffer (valid
// until the next request); *out_len gets min(reply data length, room).
int cli_ioctl_imp(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const void* data, int32_t len,
                  void* out, int32_t room, int32_t* out_len, const void** zc) noexcept;
