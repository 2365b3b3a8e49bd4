// The plug-in adapter: block drivers that forward to a small function record
// (bd_plug_rec) through one set of driver slots. Two forms of record: built-in records,
// filled by the format libraries that register the vzi and vmdk2 drivers, and disk
// plug-ins, shared libraries loaded from absolute paths named in the configuration and
// looked up by their vz_disk_plug_ entry points.
//
// Results: as the driver slots of block.h; libplugin_init gives a driver table or null.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libblock/block.h"

// Size kinds the adapter reports through code 28 (the raw information's kind).
inline constexpr int32_t PLUG_SIZE_FIXED = 6;
inline constexpr int32_t PLUG_SIZE_EXTENSIBLE = 2;

enum bd_plug_kind : int32_t {
    BD_PLUG_LIBRARY = 0,  // a disk plug-in
    BD_PLUG_BUILTIN = 1,  // a record of a format library
};

// Built-in record; slots in this order.
struct bd_plug_builtin {
    int32_t kind;       // BD_PLUG_BUILTIN
    const bd_drv* drv;  // the driver table it serves
    void* (*open)(const char* path, uint32_t flags, void* cancel, errp* err, const char* name);
    int (*close)(void* h);
    uint64_t (*size)(void* h);
    int32_t (*sector_size)(void* h);
    int32_t (*size_kind)(void* h);  // may be null: fixed (6)
    ssize_t (*pread)(void* h, void* buf, size_t len, uint64_t off);
    ssize_t (*pwrite)(void* h, const void* buf, size_t len, uint64_t off);
    int (*sync)(void* h);  // may be null
};

// The record handed to a plug-in's init entry.
struct vz_disk_plug_init_rec {
    uint32_t size;  // of this record in bytes: 8 on the 32-bit build this started on
    int (*log)(int flags, const char* tag, const char* file, int line, const char* func,
               const char* fmt, ...);
};

// Disk plug-in record; the fifteen entry points in the order they are looked up.
struct bd_plug_library {
    int32_t kind;  // BD_PLUG_LIBRARY
    char* path;    // library path (owned)
    const char* plugin_name;
    int32_t announced;  // set once a probe first took a name
    const char* (*name)();
    const char* (*version)();
    const char* (*support_exts)();
    int32_t (*support_open)();
    int (*init)(const vz_disk_plug_init_rec* rec);
    int (*probe)(const char* path, uint32_t flags);
    void* (*open)(const char* path, uint32_t flags, char* msg);  // msg: 4096 bytes
    int (*close)(void* h);
    int (*last_errno)(void* h);
    int64_t (*fsize)(void* h);
    int32_t (*sector_size)(void* h);
    int (*is_fixed_size)(void* h);
    int64_t (*pread)(void* h, void* buf, uint32_t len, int64_t off);
    int64_t (*pwrite)(void* h, const void* buf, uint32_t len, int64_t off);
    int (*sync)(void* h);  // may be null
};

// Either form; told apart by the first field, which both forms begin with.
union bd_plug_rec {
    bd_plug_builtin builtin;
    bd_plug_library library;
};
inline int32_t bd_plug_kind(const bd_plug_rec* rec) noexcept {
    return rec->builtin.kind;  // the common initial member of both forms
}

// Adapter slots, for the driver tables of the three kinds.
void* comm_plugin_open(const char* path, bd_open_args* args) noexcept;
int plug_comm_close(void* handle) noexcept;
int64_t comm_plugin_read(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len) noexcept;
int64_t comm_plugin_write(bd_dev* dev, void* handle, int64_t off, const void* buf,
                          uint32_t len) noexcept;
int64_t plug_comm_size(bd_dev* dev, void* handle) noexcept;
int comm_plugin_ioctl(bd_dev* dev, void* handle, int code, void* arg, uint32_t len) noexcept;

// Disk plug-ins.
int bdrv_plugin_probe(const char* path, uint32_t flags, void* user) noexcept;
// Loads the library at an absolute path; the table (type 10) or null.
bd_drv* libplugin_init(const char* path) noexcept;
void libplugin_free(bd_drv* drv) noexcept;
