// Memory disk: page-size choice, the page table and the paged copy loops.
#include "libpal/memory/mem_disk.h"

#include <climits>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

// Holds a disk as a table of page pointers, so that memory is spent only on pages that have been
// written. mem_disk_alloc settles the page size first, because the table length follows from it,
// and starts with every slot null. Reads and writes share walk, which checks the position, cuts
// the length and hands each page slot to a lambda. The write lambda fills an empty slot, while the
// read lambda leaves it empty and supplies zeros.
constexpr int64_t kMaxPages = int64_t{1} << 28;
constexpr int64_t kMaxPageSize = int64_t{1} << 30;

// Rounds up by testing the remainder, since adding page_size - 1 first could overflow for sizes
// near INT64_MAX. 65537 bytes in 65536-byte pages give 1 + 1 = 2.
int64_t pages_for(int64_t size, int64_t page_size) {
    return size / page_size + (size % page_size != 0);
}

// Walks [pos, pos + n) page by page; step(page slot, offset in page, piece, done)
// returns false to stop with -1.
template <typename Step>
int walk(mem_disk* disk, size_t len, int64_t pos, Step step) {
    // A position equal to the size is refused even for a zero length, so a disk of size 0 refuses
    // every call.
    if (disk == nullptr || pos < 0 || pos >= disk->size)
        return -1;
    const int64_t room = disk->size - pos;
    // The count goes back as an int, so a longer request is cut here and the caller has to
    // continue from pos plus the result.
    const size_t capped = len > INT_MAX ? INT_MAX : len;
    const size_t n = static_cast<uint64_t>(room) < capped ? static_cast<size_t>(room) : capped;
    size_t done = 0;
    while (done < n) {
        const int64_t at = pos + static_cast<int64_t>(done);
        // With 64 KiB pages, 10 bytes at position 65530 become 6 bytes at offset 65530 of page 0,
        // then 4 bytes at offset 0 of page 1.
        const int64_t index = at / disk->page_size;
        const auto offset = static_cast<size_t>(at % disk->page_size);
        size_t piece = static_cast<size_t>(disk->page_size) - offset;
        if (piece > n - done)
            piece = n - done;
        if (!step(disk->pages[index], offset, piece, done))
            return -1;
        done += piece;
    }
    return static_cast<int>(n);
}

}  // namespace

int32_t mem_disk_page_size(int64_t size) noexcept {
    int64_t page_size;
    if (size < (int64_t{1} << 30))
        page_size = 64 << 10;
    else if (size < (int64_t{1} << 40))
        page_size = 256 << 10;
    else if (size < (int64_t{1} << 50))
        page_size = 1 << 20;
    else
        page_size = 16 << 20;
    // The tiers alone can break the table limit: 2^49 bytes in 1 MiB pages need 2^29 slots, so one
    // doubling to 2 MiB brings them to 2^28.
    while (pages_for(size, page_size) > kMaxPages) {
        if (page_size == kMaxPageSize)
            return -1;
        page_size *= 2;
    }
    return static_cast<int32_t>(page_size);
}

mem_disk* mem_disk_alloc(int64_t size) noexcept {
    if (!PAL_CHECK(size >= 0, "size>=0"))
        return nullptr;
    const int32_t page_size = mem_disk_page_size(size);
    if (page_size < 0) {
        PAL_DBG("size=%lld page_size overflow", static_cast<long long>(size));
        return nullptr;
    }
    PAL_DBG("size=%lld disk->page_size=%d", static_cast<long long>(size), page_size);
    auto* disk = static_cast<mem_disk*>(os_zalloc(sizeof(mem_disk)));
    if (disk == nullptr)
        return nullptr;
    disk->size = size;
    disk->page_size = page_size;
    disk->page_count = pages_for(size, page_size);
    disk->pages = static_cast<unsigned char**>(
        os_calloc(static_cast<size_t>(disk->page_count), sizeof(unsigned char*)));
    // A disk of size 0 has no pages, so a null table is a failure only when slots were asked for.
    if (disk->pages == nullptr && disk->page_count > 0) {
        os_free(disk);
        return nullptr;
    }
    return disk;
}

void mem_disk_free(mem_disk* disk) noexcept {
    if (disk == nullptr)
        return;
    // Slots never written are passed on as null, so an installed free hook has to accept null.
    for (int64_t i = 0; i < disk->page_count; i++)
        os_free(disk->pages[i]);
    os_free(disk->pages);
    os_free(disk);
}

int mem_disk_write(mem_disk* disk, const void* src, size_t len, int64_t pos) noexcept {
    const auto* from = static_cast<const unsigned char*>(src);
    return walk(
        disk, len, pos,
        [disk, from](unsigned char*& page, size_t offset, size_t piece, size_t done) {
            // page refers to the table slot itself, so the assignment also records the new page.
            // It must start zeroed because this piece may cover only part of it.
            if (page == nullptr && (page = static_cast<unsigned char*>(os_calloc(
                                        1, static_cast<size_t>(disk->page_size)))) == nullptr)
                return false;
            memcpy(page + offset, from + done, piece);
            return true;
        });
}

int mem_disk_read(mem_disk* disk, void* dst, size_t len, int64_t pos) noexcept {
    auto* to = static_cast<unsigned char*>(dst);
    return walk(disk, len, pos,
                [to](unsigned char*& page, size_t offset, size_t piece, size_t done) {
                    if (page == nullptr)
                        memset(to + done, 0, piece);
                    else
                        memcpy(to + done, page + offset, piece);
                    return true;
                });
}
