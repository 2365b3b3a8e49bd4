// Block queue: one contiguous area of equal blocks, filled in order by one writer
// thread and consumed in the same order by one reader thread.
//
// Sized for one batch: the writer commits blocks 0, 1, 2, ... (filled in place through
// mbuf_get_write_block() and mbuf_alloc_unref(), or copied by mbuf_write()), the reader
// takes them in order (mbuf_read_next() or mbuf_read_wait()) and releases each with
// mbuf_unref(); no block is reused before mbuf_clear(). At most one block of a batch is
// shorter than block_size, the last one committed.
//
// Events: every commit signals the reader's data event, so a reader that has caught
// up wakes as soon as the next block is committed; every release signals the release
// event, on which the writer waits for room and for the reader to finish.
//
// Threads: exactly one writer and one reader. The mutex guards every change of the
// in-use count, the indexes and the short block; each side reads the other's index
// without it. mbuf_clear() and mbuf_exit() only while both sides are idle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/env/cond.h"
#include "libpal/env/os_mutex.h"

struct mbuf {
    uint32_t all_size;
    uint32_t block_size;
    std::atomic<uint32_t> in_use;             // committed and not yet released
    uint32_t max_queue_size;                  // all_size / block_size
    unsigned char* data;                      // block k at k * block_size
    std::atomic<unsigned char*> short_block;  // latest committed block below block_size
    std::atomic<uint32_t> short_len;
    std::atomic<int32_t> read_idx;   // blocks released since the last clear
    std::atomic<int32_t> write_idx;  // blocks committed since the last clear
    os_mutex_t* mutex;
    pcond* release_ev;  // signalled by every release
    pcond* data_ev;     // signalled by every commit
};

// nullptr for all_size of 2 or less, block_size 0, no whole block ("max_queue_size=%d
// <=0 error") or a failed allocation.
mbuf* mbuf_init(uint32_t all_size, uint32_t block_size) noexcept;
int mbuf_exit(mbuf* h) noexcept;  // 0; -1 for nullptr
void mbuf_clear(mbuf* h) noexcept;

// Writer side.
// The block at the write index, or nullptr when no block is left in this batch.
unsigned char* mbuf_get_write_block(mbuf* h) noexcept;
// Commits that block with size bytes (1 .. block_size, else a failed check and nothing
// committed).
void mbuf_alloc_unref(mbuf* h, size_t size) noexcept;
// Copies and commits one block; 0, or -1 (bad arguments, or no block left).
int mbuf_write(mbuf* h, const void* src, size_t size) noexcept;
// As mbuf_write, first waiting up to timeout_ms while every block is in use; -1 when
// they still are.
int mbuf_write_wait(mbuf* h, const void* src, size_t size, int32_t timeout_ms) noexcept;
// Waits up to timeout_ms for the reader to release every committed block; 1 when it
// has, else 0.
int mbuf_wait_data(mbuf* h, int32_t timeout_ms) noexcept;

// Reader side.
// The block at the read index and its length, without waiting; nullptr when every
// committed block has been read.
unsigned char* mbuf_peek(mbuf* h, size_t* len) noexcept;
// Waits up to timeout_ms for a committed block, then mbuf_peek(); the block stays in
// use until mbuf_unref().
unsigned char* mbuf_read_next(mbuf* h, size_t* len, int32_t timeout_ms) noexcept;
// Releases the block at the read index; 0, or -1 (failed check) when none is committed.
int mbuf_unref(mbuf* h) noexcept;
// mbuf_read_next(), copy into buf, mbuf_unref(): bytes copied, 0 when no block came,
// -1 on a failed check (buffer shorter than block_size, say).
int mbuf_read_wait(mbuf* h, void* buf, size_t len, int32_t timeout_ms) noexcept;
