// The stream-optimised VMDK writer: one compressed sparse extent in a single file,
// written strictly front to back, resumable after an interruption.
//
// File layout: sector 0 header (written last), sectors 1-20 descriptor text, from sector
// 21 the grain directory and its grain tables (reserved at creation, written when the
// writer finishes), then one record per non-zero 64 KiB grain (12-byte marker, zlib
// stream, zero padding to a sector), and for a complete disk one sector of zeros. An
// unfinished file carries the magic "kdmv" and its resume point in the header padding;
// a complete one "KDMV". Every number in the file is little-endian.
//
// Result conventions: vmdk_open gives a context or null (error record filled);
// vmdk_close gives 0 or -1 and always frees the context; vmdk_pwrite gives the bytes
// accepted, 0 at or past the disk end, or -1 with the error record filled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/errp.h"
#include "libpal/os/os_file.h"

struct vmdk_ctx;

// Size kinds answered by vmdk_size_type (the block layer's size-kind values).
inline constexpr int VMDK_SIZE_FIXED = 5;    // opened on a complete image
inline constexpr int VMDK_SIZE_GROWING = 2;  // new or resumed image

// Grain geometry of the writer.
inline constexpr uint32_t VMDK_GRAIN_BYTES = 65536;
inline constexpr size_t VMDK_SECTOR = 512;

// name: a path with the query keys "fsize" (disk size in bytes, required),
// "sector_size" (only 512 is honoured) and "pack_level" (deflate level of a new file).
vmdk_ctx* vmdk_open(const char* name, os_file_flags flags, errp* err) noexcept;
int vmdk_close(vmdk_ctx* ctx) noexcept;
uint64_t vmdk_size(vmdk_ctx* ctx) noexcept;        // fsize when complete, else bytes accepted
int32_t vmdk_sector_size(vmdk_ctx* ctx) noexcept;  // 512
int vmdk_size_type(vmdk_ctx* ctx) noexcept;        // VMDK_SIZE_FIXED or VMDK_SIZE_GROWING
ssize_t vmdk_pread(vmdk_ctx* ctx, void* buf, size_t len, uint64_t off) noexcept;  // 0
ssize_t vmdk_pwrite(vmdk_ctx* ctx, const void* buf, size_t len, uint64_t off) noexcept;
int vmdk_sync(vmdk_ctx* ctx) noexcept;  // 0

// The cylinder count of the descriptor for a capacity in sectors (255 heads, 63 sectors).
uint32_t vmdk_cylinders(uint64_t capacity) noexcept;

// Read-only view of the layout, for callers that report on an open image.
struct vmdk_layout {
    uint64_t capacity;       // sectors
    uint64_t overhead;       // first grain sector
    uint64_t gd_sector;      // sector of the grain directory
    uint64_t grains;         // grains of the disk
    uint64_t gts;            // grain tables
    uint32_t next_sector;    // where the next grain record goes
    uint64_t resume_offset;  // bytes a resumed open continues from
    int complete;            // opened on a complete image
};
int vmdk_get_layout(const vmdk_ctx* ctx, vmdk_layout* out) noexcept;  // 0, -1 for null
