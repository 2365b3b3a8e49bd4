// The memory start-up step: page size, page shift and physical memory size.
#include "libpal/memory/memory.h"

#include <unistd.h>

#include "libpal/comm/pal_log.h"

int32_t mem_page_size = 0;
int32_t mem_page_shift = 0;
uint64_t mem_total_size = 0;

int64_t os_get_mem_size() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // A failed sysconf is -1: its product with the other would be a size that is not.
    if (pages <= 0 || page <= 0)
        return 0;
    return static_cast<int64_t>(pages) * page;
}

int mem_init() noexcept {
    const long page = sysconf(_SC_PAGESIZE);
    mem_page_size = page > 0 && page <= INT32_MAX ? static_cast<int32_t>(page) : -1;
    if (mem_page_size == -1)
        PAL_WARN("call to sysconf() for _SC_PAGESIZE has failed...\n");
    // Counted from 0 each time, so that a second start-up does not double the shift.
    int32_t shift = 0;
    for (int32_t v = mem_page_size; v > 1; v >>= 1)
        shift++;
    mem_page_shift = shift;
    PAL_VERB("pagesize=%d\n", mem_page_size);
    mem_total_size = static_cast<uint64_t>(os_get_mem_size());
    return 0;
}
