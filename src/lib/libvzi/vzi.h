// vzi devices: a write cache over a source that stays unchanged, named either by a
// project file (a small ini file ending in ".vzi") or by a source name whose query
// holds "wcache". This header holds the open parameters, the project-type table, the
// handle the block layer's driver keeps, the project writer, and the raw-source table
// through which the cache reads its source.
//
// Result conventions: vzi_open gives a handle or null (error record filled, except for
// an allocation failure of the handle itself); the forwarding calls give what the
// project type gives (reads and writes: bytes or -1; sync 0 or -1);
// vzi_create_wcache_proj gives 0 or -1.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/comm/errp.h"
#include "libpal/os/os_file.h"

// Open parameters handed to a project type's open.
struct vzi_open_param {
    const char* raw_file;      // path or URL of the source
    const char* dev_name;      // the device name as given ("wcache" form), else null
    const char* cache_file;    // cache file as configured ("" default, "memory")
    const char* proj_path;     // the project file's device name (project form), else null
    const char* param;         // query text of the project name ("" when none)
    os_file_flags flags;       // open flags of the device
    uint64_t wcache_max_size;  // limit of bytes stored by reading, 0 none ("wcache" form)
    uint8_t wcache_read;       // store bytes read from the source ("wcache" form)
    void* cancel;              // the device's cancel flag, handed to the source's open
    errp* err;                 // the caller's error record
};

// A project type; the slots in this order.
struct vzi_type {
    const char* name;
    void* (*open)(const vzi_open_param* p);
    int (*close)(void* h);
    uint64_t (*size)(void* h);
    int32_t (*sector_size)(void* h);
    ssize_t (*pread)(void* h, void* buf, size_t len, uint64_t off);
    ssize_t (*pwrite)(void* h, const void* buf, size_t len, uint64_t off);
    int (*sync)(void* h);
};

// The handle of a vzi device.
struct vzi {
    const vzi_type* type;
    void* th;  // the type's handle
};

// The only project type.
inline constexpr char VZI_TYPE_CACHE_WFILE[] = "cache_wfile";
// Projects whose raw source is again a project nest at most this deep.
inline constexpr int VZI_MAX_NESTING = 4;

void vzi_types_init() noexcept;
vzi* vzi_open(const char* name, os_file_flags flags, void* cancel, errp* err,
              const char* name_given) noexcept;
int vzi_close(vzi* v) noexcept;
uint64_t vzi_size(vzi* v) noexcept;
int32_t vzi_sector_size(vzi* v) noexcept;
ssize_t vzi_pread(vzi* v, void* buf, size_t len, uint64_t off) noexcept;
ssize_t vzi_pwrite(vzi* v, const void* buf, size_t len, uint64_t off) noexcept;
int vzi_sync(vzi* v) noexcept;

// Writes "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n" to
// proj_path (mode 0600). A cache file in the project's directory is kept by its base
// name. Refused (-1): values with control characters, and an existing file that is not
// a project of this kind. A value holding a secret is written (the project could not
// open its source otherwise) with a warning; the secret itself is never logged.
int vzi_create_wcache_proj(const char* proj_path, const char* raw_file,
                           const char* cache_file) noexcept;

// True for names the vzi driver takes: a query with "wcache", or a path ending ".vzi".
bool vzi_is_vzi_name(const char* name) noexcept;

// The source under the cache. The block layer installs its device opener here at
// start-up; until then local files (and vzi names, opened through vzi_open) serve.
struct vzi_raw_ops {
    void* (*open)(const char* name, os_file_flags flags, void* cancel, errp* err);  // or null
    int (*info)(void* h, uint64_t* size, uint32_t* sector_size);     // 0, or -1 (error kept)
    ssize_t (*pread)(void* h, void* buf, size_t len, uint64_t off);  // bytes, short, -1
    void (*perror)(void* h, errp* out);  // copies the source's last error into out
    int (*close)(void* h);               // 0
};
// Installs ops (null: the built-in one); returns the previous table.
const vzi_raw_ops* vzi_set_raw_ops(const vzi_raw_ops* ops) noexcept;
const vzi_raw_ops* vzi_get_raw_ops() noexcept;
