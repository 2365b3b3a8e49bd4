// Ring buffer of length-prefixed blocks between writer threads and one reader.
//
// The ring is one data area cut into equal slots; slot k holds one block: its payload
// length as an unsigned integer of bs_byte bytes in host byte order (2, or 4 when the
// block size given at creation is 0x10000 or more), then the payload. A write never
// blocks: when every slot is taken the oldest block is dropped and counted. Readers copy
// blocks out whole (one block, as many as fit with or without their prefixes, or a
// callback per block), optionally waiting for data.
//
// The batch form (read mode 0) is the blocks one after another, each as its prefix and
// payload; rbuf_block_next() walks it.
//
// Threads: any number of writers, one reader. The mutex covers the slots, the indexes
// and the statistics; the count of bytes held is read without it for the wait decision.
// A mode-2 callback runs under the mutex and must not call into the same ring.
// rbuf_clear() is for a ring that no other thread uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/env/cond.h"
#include "libpal/env/os_mutex.h"

struct rbuf {
    uint32_t all_size;           // size of the data area
    uint32_t BlockSize;          // slot size: block size + bs_byte
    std::atomic<uint32_t> used;  // blocks held
    uint32_t MaxQueueSize;       // number of slots, at least 2
    unsigned char* data;
    std::atomic<uint64_t> read_idx;   // blocks taken out (read or dropped) since clear
    std::atomic<uint64_t> write_idx;  // blocks put in since clear
    std::atomic<uint64_t> write_byte;
    std::atomic<uint64_t> write_count;
    std::atomic<uint64_t> read_byte;
    std::atomic<uint64_t> read_count;  // read operations that reached the ring
    std::atomic<uint64_t> drop_byte;
    std::atomic<uint64_t> drop_count;
    std::atomic<int64_t> bytes_held;  // payload bytes in the ring; read without the lock
    os_mutex_t* mutex;
    pcond* data_ev;    // signalled after every write
    pcond* space_ev;   // signalled after every read
    uint8_t wide;      // 4-byte prefixes
    uint32_t bs_byte;  // prefix size
};

// The statistics as rbuf_get_stat() copies them, in this order.
struct rbuf_stat {
    uint64_t write_byte;
    uint64_t read_byte;
    uint64_t drop_byte;
    uint64_t write_count;
    uint64_t read_count;
    uint64_t drop_count;
};

// Read modes of rbuf_read_imp().
enum rbuf_read_mode : int {
    RBUF_READ_BATCH = 0,  // as many blocks as fit, each with its prefix
    RBUF_READ_ONE = 1,    // one block's payload
    RBUF_READ_EACH = 2,   // a callback per block, nothing copied
    RBUF_READ_DATA = 3,   // as many payloads as fit, back to back
};

// Called per block by mode 2 with the payload and its length.
using rbuf_each_fn = void (*)(const void* payload, uint32_t len);

// Cursor over a batch. prefix_size 0 means 2-byte prefixes; rbuf_cursor_init() sets
// the prefix size of the ring the batch came from.
struct rbuf_cursor {
    const unsigned char* buf;
    size_t len;
    size_t offset;
    uint32_t prefix_size;
};

// nullptr for sizes of 2 or less, fewer than 2 slots or a failed allocation.
rbuf* rbuf_init(uint32_t all_size, uint32_t block_size) noexcept;
int rbuf_exit(rbuf* h) noexcept;   // 0, -1 for nullptr
int rbuf_clear(rbuf* h) noexcept;  // 0, -1 for nullptr

// Reserves the next slot for size payload bytes and returns its payload address with
// the ring's mutex held (the oldest block is dropped when the ring is full); nullptr
// without locking for a size outside 1 .. BlockSize - bs_byte. rbuf_alloc_unlock()
// publishes the block and releases the mutex.
void* rbuf_alloc_lock(rbuf* h, size_t size) noexcept;
void rbuf_alloc_unlock(rbuf* h) noexcept;
// Copies one block in; 0 or -1. Never blocks: a full ring drops its oldest block.
int rbuf_write(rbuf* h, const void* block, size_t size) noexcept;
// Waits while at most one slot is free, up to timeout_ms: -2 on time-out, -1 when the
// wait failed; else rbuf_write().
int rbuf_write_wait(rbuf* h, const void* block, size_t size, int32_t timeout_ms) noexcept;

// Bytes copied (mode 2: 0), 0 when nothing came within the time-out, -1 on a failed
// check. For mode 2, buf is the rbuf_each_fn.
int rbuf_read_imp(rbuf* h, void* buf, size_t len, int mode, int32_t timeout_ms) noexcept;
int rbuf_read(rbuf* h, void* buf, size_t len) noexcept;
int rbuf_read_wait(rbuf* h, void* buf, size_t len, int32_t timeout_ms) noexcept;
int rbuf_read_each(rbuf* h, rbuf_each_fn fn) noexcept;
int rbuf_read_all(rbuf* h, void* buf, size_t len) noexcept;
int rbuf_read_data(rbuf* h, void* buf, size_t len) noexcept;
int rbuf_read_data_wait(rbuf* h, void* buf, size_t len, int32_t timeout_ms) noexcept;

int rbuf_is_full(rbuf* h) noexcept;  // at most one free slot
int rbuf_is_empty(rbuf* h) noexcept;
int rbuf_has_dropped(rbuf* h) noexcept;
int64_t rbuf_get_data_size(rbuf* h) noexcept;  // payload bytes held
int rbuf_get_stat(rbuf* h, rbuf_stat* out) noexcept;
uint64_t rbuf_get_drop_count(rbuf* h) noexcept;

void rbuf_cursor_init(rbuf_cursor* cur, const rbuf* h, const void* batch, size_t len) noexcept;
// The next payload of a batch and its length, or nullptr at the end (or at a block
// that the batch does not hold whole).
const void* rbuf_block_next(rbuf_cursor* cur, uint32_t* len) noexcept;
