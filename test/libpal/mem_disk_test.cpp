// Memory disk: the page-size table, sparse pages, reads and writes that cross page
// boundaries and the end, a random model check against std::vector, and injected
// allocation failures.
#include "libpal/memory/mem_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

// Checks a disk whose size is cut into equal pages, with a page table made at creation and page
// memory added by the first write that touches it. The tests look at d->pages directly to see
// which pages exist, and use reads to see the bytes. P is a 64-bit one, so shifts such as P << 40
// are done in 64 bits rather than overflowing an int.
constexpr int64_t P = 1;

TEST(MemDisk, PageSizeTable) {
    struct row {
        int64_t size;
        int32_t page_size;
    };
    // The first rows sit on both sides of a threshold: one byte below 1 << 30 still gets 64 KiB
    // pages, and 1 << 30 itself gets 256 KiB. From P << 60 on there is no page size, and the
    // result is -1.
    for (const row& r :
         {row{0, 64 << 10}, row{(P << 30) - 1, 64 << 10}, row{P << 30, 256 << 10},
          row{(P << 40) - 1, 256 << 10}, row{P << 40, 1 << 20}, row{P << 50, 16 << 20},
          row{P << 55, 128 << 20}, row{(P << 56) + 1, 1 << 29}, row{(P << 57) + 1, 1 << 30},
          row{P << 58, 1 << 30}, row{P << 60, -1}, row{INT64_MAX, -1}}) {
        EXPECT_EQ(mem_disk_page_size(r.size), r.page_size) << r.size;
    }
}

TEST(MemDisk, CreationLogsThePageSize) {
    log_capture cap;
    mem_disk* d = mem_disk_alloc(P << 40);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->page_size, 1 << 20);
    // 2^40 bytes in pages of 2^20 bytes make 2^20 pages.
    EXPECT_EQ(d->page_count, P << 20);
    mem_disk_free(d);
    EXPECT_EQ(mem_disk_alloc(P << 60), nullptr);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "size=1099511627776 disk->page_size=1048576");
    EXPECT_EQ(lines[1].text, "size=1152921504606846976 page_size overflow");
    EXPECT_EQ(lines[0].flags, LOG2_DBG);
    EXPECT_EQ(lines[1].flags, LOG2_DBG);
}

struct MemDiskTest : ::testing::Test {
    mem_disk* d = nullptr;
    // Each test picks its own size here, and TearDown frees the disk.
    void make(int64_t size) {
        d = mem_disk_alloc(size);
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override {
        mem_disk_free(d);
    }
};

TEST_F(MemDiskTest, UnwrittenBytesReadAsZeros) {
    make(3 * 65536);
    // The fill of 0xee proves that the read itself writes the zeros.
    std::vector<unsigned char> buf(1000, 0xee);
    EXPECT_EQ(mem_disk_read(d, buf.data(), buf.size(), 12345), 1000);
    EXPECT_EQ(buf, std::vector<unsigned char>(1000, 0));
    for (int64_t i = 0; i < d->page_count; i++)
        EXPECT_EQ(d->pages[i], nullptr);  // reading allocates nothing
}

TEST_F(MemDiskTest, WriteAcrossAPageBoundary) {
    make(3 * 65536);
    // Page 0 ends at 65536, so six bytes go to page 0 and four to page 1.
    EXPECT_EQ(mem_disk_write(d, "0123456789", 10, 65530), 10);
    EXPECT_NE(d->pages[0], nullptr);
    EXPECT_NE(d->pages[1], nullptr);
    EXPECT_EQ(d->pages[2], nullptr);
    unsigned char buf[100];
    EXPECT_EQ(mem_disk_read(d, buf, 100, 65500), 100);
    for (int i = 0; i < 100; i++) {
        // The read starts 30 bytes before the written text, so the digits land at indexes 30 to 39
        // with zeros on both sides.
        const unsigned char want = i >= 30 && i < 40 ? static_cast<unsigned char>('0' + i - 30) : 0;
        EXPECT_EQ(buf[i], want) << i;
    }
}

TEST_F(MemDiskTest, EndAndPositionRules) {
    make(1000);
    char buf[64] = {};
    EXPECT_EQ(mem_disk_write(d, buf, 10, 1000), -1);  // at the size
    EXPECT_EQ(mem_disk_read(d, buf, 10, 1000), -1);
    EXPECT_EQ(mem_disk_write(d, buf, 10, -1), -1);
    EXPECT_EQ(mem_disk_read(d, buf, 10, INT64_MIN), -1);
    // Only 1000 - 995 = 5 bytes fit. The limit is the disk size, although the 64 KiB page would
    // have room for all ten.
    EXPECT_EQ(mem_disk_write(d, "abcdefghij", 10, 995), 5);  // cut at the end
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(mem_disk_read(d, buf, 64, 990), 10);
    EXPECT_EQ(std::string(buf, 10), std::string(5, '\0') + "abcde");
    EXPECT_EQ(buf[10], 'x');  // nothing written past the count
    EXPECT_EQ(mem_disk_read(d, buf, 0, 0), 0);
    EXPECT_EQ(mem_disk_read(nullptr, buf, 1, 0), -1);
}

TEST_F(MemDiskTest, SparseTerabyteDisk) {
    make(P << 40);
    // The three bytes end exactly at the end of the disk, so nothing is cut and one page is
    // enough.
    const int64_t last = (P << 40) - 3;
    EXPECT_EQ(mem_disk_write(d, "end", 3, last), 3);
    char buf[3];
    EXPECT_EQ(mem_disk_read(d, buf, 3, last), 3);
    EXPECT_EQ(std::string(buf, 3), "end");
    int64_t touched = 0;
    for (int64_t i = 0; i < d->page_count; i++)
        touched += d->pages[i] != nullptr;
    EXPECT_EQ(touched, 1);
}

TEST_F(MemDiskTest, RandomOperationsMatchVector) {
    // The extra 1234 bytes leave the last page only partly inside the disk.
    const int64_t size = 5 * 65536 + 1234;
    make(size);
    std::vector<unsigned char> model(static_cast<size_t>(size), 0);
    std::mt19937_64 rng(77);
    std::vector<unsigned char> buf(200000);
    for (int step = 0; step < 3000; step++) {
        // Positions run from -50 to size + 49, so both ends are also tried from outside.
        const auto pos = static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 100)) - 50;
        // About a third of the lengths go up to 149999, enough to span several pages and still
        // within the 200000-byte buffer.
        const size_t len = rng() % 3 == 0 ? rng() % 150000 : rng() % 300;
        const bool valid = pos >= 0 && pos < size;
        // The expected count is cut at the end of the disk. An invalid position must give -1, even
        // with a length of 0.
        const size_t n = valid ? std::min<size_t>(len, static_cast<size_t>(size - pos)) : 0;
        if (rng() % 2) {
            for (size_t i = 0; i < len; i++)
                buf[i] = static_cast<unsigned char>(rng());
            ASSERT_EQ(mem_disk_write(d, buf.data(), len, pos), valid ? static_cast<int>(n) : -1);
            if (valid)
                memcpy(model.data() + pos, buf.data(), n);
        } else {
            ASSERT_EQ(mem_disk_read(d, buf.data(), len, pos), valid ? static_cast<int>(n) : -1);
            if (valid) {
                ASSERT_EQ(memcmp(buf.data(), model.data() + pos, n), 0) << step;
            }
        }
    }
}

TEST(MemDisk, AllocationFailures) {
    for (int nth = 1; nth <= 2; nth++) {  // record, page table
        alloc_fail fail(nth);
        EXPECT_EQ(mem_disk_alloc(1 << 20), nullptr) << nth;
    }
    mem_disk* d = mem_disk_alloc(1 << 20);
    std::vector<unsigned char> data(65536 + 100, 'w');
    {
        alloc_fail fail(2);  // the second page of the write
        EXPECT_EQ(mem_disk_write(d, data.data(), data.size(), 65536 - 50), -1);
    }
    unsigned char buf[60];
    // The read starts ten bytes before the written range, so it shows ten zeros and then the 50
    // bytes that reached page 0.
    EXPECT_EQ(mem_disk_read(d, buf, 60, 65536 - 60), 60);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[59], 'w');  // what was copied before the failure stays
    EXPECT_EQ(d->pages[1], nullptr);
    mem_disk_free(d);
    mem_disk_free(nullptr);
}

}  // namespace
