// The write cache's handle, shared by its open and transfer units.
#pragma once

#include <cstdint>

#include "liblog/log2.h"
#include "libpal/string/str_path.h"
#include "libvzi/fcache.h"

#define VZI_LOG(flags, ...) LOG2_AT("vzi", (flags), __VA_ARGS__)

// Byte order of a cache file.
enum fcache_order : uint8_t { ORDER_UNKNOWN = 0, ORDER_BE = 1, ORDER_LE = 2 };

struct fcache_ctx {
    uint8_t wcache_read;  // store bytes read from the source
    errp* err;
    void* raw;  // the source (vzi_raw_ops handle)
    const vzi_raw_ops* raw_ops;
    os_file* file;  // the cache file, absent in memory mode or read-only without a file
    // head in host form
    char magic[4];
    uint16_t major;
    uint16_t minor;
    uint32_t sector_size;
    uint32_t block_size;
    uint64_t file_size;  // source size
    uint8_t memory;      // copies kept in memory
    uint8_t is_new;      // head and table not yet stored
    uint8_t read_only;   // the device has no write access
    uint8_t order;       // ORDER_*
    uint64_t* table;     // file offset (or, in memory mode, address) per block
    int32_t sectors_per_block;
    uint64_t read_limit;   // bytes stored by reading at most; 0 none
    uint64_t read_stored;  // bytes stored by reading so far
    uint64_t count;
    uint8_t* block;          // one block, file mode only
    char path[PL_MAX_PATH];  // the cache path, for messages
};
