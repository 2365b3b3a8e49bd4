// Block pool: one allocation for the record and its descriptors, one for the data.
#include "libpal/memory/mbuf2.h"

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

// The descriptors start at the first suitably aligned offset after the record.
constexpr size_t kDescOffset =
    (sizeof(mbuf2) + alignof(mbuf2_block) - 1) / alignof(mbuf2_block) * alignof(mbuf2_block);

}  // namespace

mbuf2* mbuf2_init(uint32_t all_size, uint32_t block_size) noexcept {
    if (!PAL_CHECK(all_size > 2, "all_size>2"))
        return nullptr;
    if (!PAL_CHECK(block_size > 0, "block_size>0"))
        return nullptr;
    // Rounds up, while max_idx below rounds down: all_size 10 with block_size 4 gives count 3 and
    // an area of 12 bytes, but max_idx 2, so the partial third block is allocated and not handed
    // out. The 64-bit sum cannot wrap for sizes near the 32-bit limit.
    const uint64_t count = (uint64_t{all_size} + block_size - 1) / block_size;
    const uint64_t area = count * block_size;
    // Zeroed memory starts alloc_idx at 0 and gives the caller's words in each descriptor their
    // promised zero.
    auto* pool = static_cast<mbuf2*>(os_zalloc(kDescOffset + count * sizeof(mbuf2_block)));
    if (pool == nullptr)
        return nullptr;
    pool->block_size = block_size;
    pool->max_idx = all_size / block_size;
    pool->blocks =
        reinterpret_cast<mbuf2_block*>(reinterpret_cast<unsigned char*>(pool) + kDescOffset);
    if ((pool->data = static_cast<unsigned char*>(os_malloc(area))) == nullptr) {
        os_free(pool);
        return nullptr;
    }
    return pool;
}

mbuf2_block* mbuf2_get_block(mbuf2* pool) noexcept {
    if (!PAL_CHECK(pool->alloc_idx < pool->max_idx, "ctx->alloc_idx<ctx->max_idx"))
        return nullptr;
    const uint32_t i = pool->alloc_idx++;
    mbuf2_block* b = &pool->blocks[i];
    b->data = pool->data + uint64_t{i} * pool->block_size;
    return b;
}

void mbuf2_clear(mbuf2* pool) noexcept {
    // Descriptors keep their contents; the same ones are handed out again, so holders of the
    // previous batch must be finished.
    pool->alloc_idx = 0;
}

int mbuf2_exit(mbuf2* pool) noexcept {
    if (!PAL_CHECK(pool != nullptr, "h!=NULL"))
        return -1;
    // The data pointer lives in the record, so the data goes first; the descriptors go with the
    // record.
    os_free(pool->data);
    os_free(pool);
    return 0;
}
