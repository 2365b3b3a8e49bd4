// The VDI reader: positioned and sequential reads of the disk stored in a VirtualBox
// disk image of the dynamic or fixed layout (a 512-byte header, a map of 32-bit block
// entries, a data area of equal blocks). Blocks the map leaves unallocated read as
// zeros. The image is outside input: open refuses a header whose geometry does not
// hold together (-147): the block count the disk size needs, a normal or fixed image of
// 512-byte sectors, a map on a sector after the header, a data area on a sector after
// the map, and the blocks the header counts as allocated inside the file. Map pages are
// loaded lazily, in pages of 1024 entries.
//
// Only reading is offered: images are opened read-only and nothing is written back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/comm/errp.h"

struct os_file;

inline constexpr size_t VDI_HEADER_SIZE = 512;
inline constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
inline constexpr uint32_t VDI_MAP_PAGE_ENTRIES = 1024;
inline constexpr uint32_t VDI_BLOCK_FREE = 0xFFFFFFFF;  // not allocated: zeros
inline constexpr uint32_t VDI_BLOCK_ZERO = 0xFFFFFFFE;  // allocated as zeros: zeros
inline constexpr uint32_t VDI_TYPE_DYNAMIC = 1;         // image type: blocks as written
inline constexpr uint32_t VDI_TYPE_FIXED = 2;           // image type: all blocks allocated

// Header fields (little-endian, byte offsets in the header).
enum vdi_header_field : size_t {
    VDI_OFF_SIGNATURE = 0x40,
    VDI_OFF_VERSION = 0x44,  // major << 16 | minor
    VDI_OFF_IMAGE_TYPE = 0x4C,
    VDI_OFF_MAP = 0x154,
    VDI_OFF_DATA = 0x158,
    VDI_OFF_SECTOR_SIZE = 0x168,
    VDI_OFF_DISK_SIZE = 0x170,
    VDI_OFF_BLOCK_SIZE = 0x178,
    VDI_OFF_BLOCK_EXTRA = 0x17C,
    VDI_OFF_BLOCKS = 0x180,
    VDI_OFF_BLOCKS_ALLOCATED = 0x184,
};

struct vdi_ctx {
    unsigned char header[VDI_HEADER_SIZE];  // copy of the header
    os_file* file;                          // the image
    uint64_t pos;                           // current position on the disk
    uint32_t* pageMap;                      // block map, block count entries, host order
    unsigned char* pageBitmap;              // one bit per map page: loaded
    errp* err;                              // the caller's error record
    char* path;                             // the image's path, for messages
    uint64_t file_size;                     // bytes in the file at open
    // Decoded header.
    uint64_t map_off;     // file offset of the map
    uint64_t data_off;    // file offset of the data area
    uint64_t disk_size;   // bytes
    uint32_t block_size;  // bytes
    uint32_t blocks;      // map entries
};

// The context, or null with the error record filled (-147 for a header that is short,
// wrong or inconsistent, -8 when memory runs out, the system's code when the file
// cannot be opened).
vdi_ctx* vdi_open(const char* path, uint32_t flags, errp* e) noexcept;
uint64_t vdi_get_size(const vdi_ctx* ctx) noexcept;
// whence 0 start, 1 current, 2 end. The new position, or -1 (position unchanged) for a
// result below 0 or not below the disk size.
int64_t vdi_seek(vdi_ctx* ctx, int64_t off, int whence) noexcept;
// Reads len bytes from the position on (zeros beyond the disk). len, or -1 with the
// error record filled; the position advances by the bytes done. A map entry whose block
// lies past the end of the file (a cut or damaged image) is -148 naming the image, the
// disk offset and the file offset, never zeros.
ssize_t vdi_read(vdi_ctx* ctx, void* buf, size_t len) noexcept;
void vdi_close(vdi_ctx* ctx) noexcept;
