// Directory listing and the clean-up of old rotation files.
//
// An iterator lists the entries of one directory, optionally only those whose names
// match "|"-separated glob patterns, and returns each entry with its status, its name and,
// for a symbolic link, the link's target. It can be repositioned by entry number. The
// entry record is owned by the iterator and overwritten by each read: callers copy what
// they keep. An iterator belongs to one thread at a time.
//
// os_dir_glob_del_old_file keeps the newest N files of a rotation set: it removes only
// regular files, never ".", "..", directories, links or other objects.
#pragma once

#include <dirent.h>

#include <cstdint>

#include "libpal/os/os_file.h"

// Iterator flags.
enum os_dir_flag : uint32_t {
    OS_DIR_LINK_RAW = 0x1,  // link targets as stored (wins over OS_DIR_LINK_ABS)
    OS_DIR_LINK_ABS = 0x2,  // link targets made absolute
    OS_DIR_XATTR = 0x4,     // the extended-attribute text of each entry
};

struct os_dir_entry {
    os_file_stat_rec status;  // type 1 directory or 2 other, + 0x100 for a link; the rest
                              // from lstat (zero when it failed)
    char name[512];           // the entry's name (empty when it does not fit)
    char link[4096];          // a link's target, else empty
};

struct os_dir {
    DIR* stream;         // the directory stream
    uint32_t flags;      // os_dir_flag bits
    int fd;              // the directory opened read-only, held for the iterator's life
    char* pattern;       // owned glob patterns, or NULL for every entry
    os_dir_entry entry;  // the last entry read
    char* xattr;         // attribute text of the last entry (OS_DIR_XATTR), or NULL
    char* path;          // the prepared directory path, a link resolved
    uint64_t position;   // entries taken from the stream, matching or not
};

// Opens an iterator; NULL with errno on failure (also when path is not a directory).
os_dir* os_opendir_ex(const char* path, const char* pattern, uint32_t flags) noexcept;
os_dir* os_opendir(const char* path, const char* pattern) noexcept;  // absolute targets
os_dir* os_dir_open(const char* path) noexcept;                      // every entry
// The next entry, or NULL at the end (errno 0) or on a read error (errno set).
os_dir_entry* os_dir_read(os_dir* dir) noexcept;
// Repositions to entry number pos (counting every entry of the stream). 0, or -1 when
// the directory cannot be reopened. Past the end, the position is pos and reads give NULL.
int os_dir_seek(os_dir* dir, uint64_t pos) noexcept;
uint64_t os_dir_tell(const os_dir* dir) noexcept;
const char* os_dir_path(const os_dir* dir) noexcept;
int os_dir_close(os_dir* dir) noexcept;  // 0; NULL ignored

// The entry record of one path (one trailing separator dropped). 0, or -1 with errno.
int os_path_get_info(const char* path, uint32_t flags, os_dir_entry* entry) noexcept;
// Removes all but the keep regular files of directory matching pattern whose names sort
// last (byte order); a negative keep removes nothing. 0, or -1 when the directory cannot
// be opened (logged). Failed removals are not reported.
int os_dir_glob_del_old_file(const char* directory, const char* pattern, int keep) noexcept;
