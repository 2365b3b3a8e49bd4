// Memory disk: a sparse, paged, in-memory byte store of a fixed 64-bit size.
//
// Pages are allocated, zeroed, on the first write that touches them; bytes never
// written read as zeros. The page size grows with the disk so that the page table
// stays within 2^28 entries. No lock: the disk belongs to its block device.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_disk {
    unsigned char** pages;  // one per page, nullptr for a page never written
    int64_t page_count;
    int64_t size;
    int32_t page_size;  // a power of two
};

// The page size for a disk of size bytes, or -1 when no page size up to 1 GiB keeps
// the table within 2^28 pages.
int32_t mem_disk_page_size(int64_t size) noexcept;

// nullptr for a negative or too large size (logged) or when memory runs out.
mem_disk* mem_disk_alloc(int64_t size) noexcept;
void mem_disk_free(mem_disk* disk) noexcept;

// Copy len bytes at pos, up to the end of the disk: the count moved (a request that
// crosses the end is cut there), or -1 for a position outside 0 .. size - 1. A write
// that cannot allocate a page gives -1; what it copied before stays written. One call
// moves at most INT_MAX bytes.
int mem_disk_write(mem_disk* disk, const void* src, size_t len, int64_t pos) noexcept;
int mem_disk_read(mem_disk* disk, void* dst, size_t len, int64_t pos) noexcept;
