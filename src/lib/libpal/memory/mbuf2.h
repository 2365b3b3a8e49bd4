// Block pool: one contiguous area cut into equal blocks, handed out in order with a
// descriptor each and all taken back at once.
//
// Sized for one batch: blocks are handed out by index until max_idx, stay valid until
// mbuf2_clear() starts the next batch from block 0 or mbuf2_exit() ends the pool. The
// pool has no lock: one thread hands out blocks; the thread that receives a descriptor
// touches only its own block.
#pragma once

#include <cstddef>
#include <cstdint>

// A block's descriptor: its address (filled by the pool each time it hands the block
// out), then three words that belong to the caller (zero at creation, kept by
// mbuf2_clear): the byte count, the block number and the caller's own context.
struct mbuf2_block {
    unsigned char* data;
    uintptr_t len;
    uintptr_t idx;
    void* owner;
};

struct mbuf2 {
    uint32_t block_size;
    uint32_t max_idx;     // blocks that can be handed out: all_size / block_size
    uint32_t alloc_idx;   // next block to hand out
    unsigned char* data;  // all_size rounded up to whole blocks
    mbuf2_block* blocks;  // one per block of the rounded area, after the record
};

// nullptr for all_size of 2 or less or block_size 0 (failed checks), or when memory
// runs out.
mbuf2* mbuf2_init(uint32_t all_size, uint32_t block_size) noexcept;
// The next block's descriptor, or nullptr (failed check) when every block is out.
mbuf2_block* mbuf2_get_block(mbuf2* pool) noexcept;
void mbuf2_clear(mbuf2* pool) noexcept;
int mbuf2_exit(mbuf2* pool) noexcept;  // 0; -1 for nullptr
