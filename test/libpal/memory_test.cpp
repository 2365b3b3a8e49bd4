// The memory start-up step: page size and shift, memory size, its verb line, and a
// second start-up giving the same values.
#include "libpal/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

TEST(MemInit, PageSizeShiftAndMemory) {
    const int old_level = log2_get_level(nullptr);
    log2_set_level(nullptr, LOG2_VERB);
    log_capture cap;
    EXPECT_EQ(mem_init(), 0);
    log2_set_level(nullptr, old_level);
    const long page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(mem_page_size, page);
    EXPECT_EQ(int64_t{1} << mem_page_shift, page);
    if (page == 4096) {
        EXPECT_EQ(mem_page_shift, 12);
    }
    EXPECT_EQ(mem_total_size, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * page);
    EXPECT_EQ(static_cast<uint64_t>(os_get_mem_size()), mem_total_size);
    EXPECT_TRUE(cap.contains("pagesize=" + std::to_string(page) + "\n"));
    EXPECT_FALSE(cap.contains("_SC_PAGESIZE"));

    // Start-up run twice keeps the shift (it is not added to).
    const int32_t shift = mem_page_shift;
    EXPECT_EQ(mem_init(), 0);
    EXPECT_EQ(mem_page_shift, shift);
}

}  // namespace
