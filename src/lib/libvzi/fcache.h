// The write cache ("cache_wfile" project type): private copies of the touched blocks of
// a read-only source, in a cache file or in memory.
//
// Cache file: 24-byte head {magic "VZI0" big-endian or "VZI1" little-endian, major 1,
// minor 0, sector size u32, block size u32, source size u64}, the block table (u64 file
// offset per block, 0 = not cached), then block copies in first-touch order. New caches
// are "VZI1" with 1 MiB blocks. A head of another major version, or whose sector size is
// not a power of two from 512 to 4096, is refused at open (-147) with the cache path and
// the field's file offset.
//
// Result conventions: libfcache_open gives a handle or null with the error record filled
// (a directory in place of the cache file is logged only); reads and writes give the
// length or -1; sync 0 or -1; close 0.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libvzi/vzi.h"

struct fcache_ctx;

inline constexpr size_t VZI_HEAD_SIZE = 24;
inline constexpr uint32_t VZI_BLOCK_SIZE = 0x100000;
inline constexpr uint32_t VZI_MAX_BLOCK_SIZE = 64u << 20;
inline constexpr uint16_t VZI_MAJOR = 1;         // the one layout; any minor version reads
inline constexpr uint32_t VZI_MIN_SECTOR = 512;  // sector sizes of a cache's head
inline constexpr uint32_t VZI_MAX_SECTOR = 4096;

void* libfcache_open(const vzi_open_param* p) noexcept;
int libfcache_close(void* h) noexcept;
uint64_t libfcache_size(void* h) noexcept;
int32_t libfcache_sector_size(void* h) noexcept;
ssize_t libfcache_pread(void* h, void* buf, size_t len, uint64_t off) noexcept;
ssize_t libfcache_pwrite(void* h, const void* buf, size_t len, uint64_t off) noexcept;
int libfcache_sync(void* h) noexcept;

// The default cache name of a source: "%VZ_CACHE%/<crc-32 of name, hex>.cache"; the
// variable is expanded when the cache is opened. 0.
int vzi_default_cache_name(const char* name, char* buf, size_t size) noexcept;
