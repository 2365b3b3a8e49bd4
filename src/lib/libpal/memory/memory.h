// The memory module's start-up step: the page size, its base-2 logarithm and the size
// of physical memory, kept in process-wide values for the other modules.
//
// The values are written by mem_init during the platform start-up, before any other
// thread runs, and only read afterwards.
#pragma once

#include <cstdint>

// The system page size; -1 when the system cannot tell, 0 before mem_init.
extern int32_t mem_page_size;
// log2 of the page size (12 for 4096); 0 without a page size.
extern int32_t mem_page_shift;
// Physical memory in bytes; 0 when the system cannot tell.
extern uint64_t mem_total_size;

// Fills the three values: the page size from sysconf(_SC_PAGESIZE) (a failure logs a
// warning and leaves -1), the shift, and the memory size from os_get_mem_size. Logs the
// page size at verb level. Returns 0; calling it again gives the same values.
int mem_init() noexcept;
// Physical memory in bytes: sysconf(_SC_PHYS_PAGES) times sysconf(_SC_PAGESIZE); 0 when
// either is unknown.
int64_t os_get_mem_size() noexcept;
