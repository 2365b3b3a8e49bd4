// Chained reads and writes: scattered byte segments of one or two sources collected,
// read, compared and written, one by one or packed into batch requests.
//
// Batch format (every integer little-endian):
//   request   base offset (uint64), then per entry: relative offset (int32), length
//             (uint32), and for writes the length's bytes of data
//   read reply    per entry: bytes read r (uint32), then r bytes of data
//   write reply   per entry: bytes written (uint32)
// A reply ends after its first short entry. Request and reply each fit in the chain's
// buffer size. A local file executes a batch with file_chain_cpread_buf /
// file_chain_cpwrite_buf; a remote disk executes it on its server.
//
// Calling order per group: file_chain_buf_new; file_chain_add per segment, then with
// length 0; file_chain_pread (and file_chain_pread2 at once on another thread, then
// file_chain_diff) or file_chain_pread then file_chain_pwrite; file_chain_buf_free.
// file_chain_init and file_chain_exit bracket the run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/memory/mem_ptr.h"

struct errp;
struct file_chain;
struct file_chain_fctx;
struct mem_diff;

inline constexpr uint32_t FILE_CHAIN_HEAD = 8;   // base offset
inline constexpr uint32_t FILE_CHAIN_ENTRY = 8;  // relative offset and length

using file_chain_read_fn = int64_t (*)(void* user, void* buf, size_t len, int64_t off);
using file_chain_write_fn = int64_t (*)(void* user, const void* buf, size_t len, int64_t off);
// Sends one batch: the reply length, or a negative value.
using file_chain_batch_fn = int (*)(void* user, const void* req, uint32_t req_len, void* rep,
                                    uint32_t rep_size);
// Non-zero stops the run (kept as the chain's stop result).
using file_chain_stop_fn = int (*)(file_chain* chain, file_chain_fctx* fctx);
// A transfer failed: fctx's error name, direction and offset are filled; sets the code.
using file_chain_error_fn = void (*)(file_chain* chain, file_chain_fctx* fctx);

struct file_chain_seg {
    int32_t off;  // relative to the run's base offset
    uint32_t len;
    uint32_t rlen;  // bytes read
    uint32_t wlen;  // bytes written
    unsigned char* data;
};

struct file_chain_fctx {
    unsigned char* req;
    unsigned char* rep;
    int64_t base;
    uint32_t rep_len;  // expected reply length of the pending batch
    uint32_t lbs;      // request length of the pending batch
    uint32_t first;    // index of the batch's first segment
    uint32_t count;    // entries in the batch
    const char* err_name;
    void* user;
    int64_t err_off;
    int err_dir;  // 1 read, 0 write
    int64_t rbytes;
    int64_t rbytes_out;
    int64_t wbytes;
    int64_t wbytes_out;
    int64_t r_cap;
    int64_t r_ask;
    int64_t w_cap;
    int64_t w_ask;
    mem_ptr segs;  // of file_chain_seg
};

struct file_chain {
    uint8_t second;       // a second segment list, read from the other source
    uint8_t simulate;     // move nothing, report full lengths
    uint8_t batch_read;   // reads in batches
    uint8_t batch_write;  // writes in batches
    file_chain_read_fn read;
    file_chain_write_fn write;
    file_chain_batch_fn batch_read_fn;
    file_chain_batch_fn batch_write_fn;
    file_chain_stop_fn stop_check;
    file_chain_error_fn on_error;
    void* owner;
    uint32_t buf_size;
    std::atomic<int> stop_result;  // both sides' reads write it at once
    std::atomic<int> err_code;
    int32_t pend_off;
    std::atomic<uint32_t> pend_len;  // also emptied by both sides' reads at once
    file_chain_fctx* f1;
    file_chain_fctx* f2;
};

// The operations a batch executor moves data with.
struct file_chain_ops {
    int64_t (*pread)(void* handle, void* buf, size_t len, int64_t off);
    int64_t (*pwrite)(void* handle, const void* buf, size_t len, int64_t off);
    int (*vperror)(void* handle, errp* e);
};

// Side contexts (request and reply buffers of buf_size each): 0, -1 when memory runs
// out or the buffer size cannot hold one entry.
int file_chain_init(file_chain* chain) noexcept;
// Logs the buffer statistics and frees the side contexts; 0.
int file_chain_exit(file_chain* chain) noexcept;
int file_chain_buf_new(file_chain* chain) noexcept;
int file_chain_buf_free(file_chain* chain) noexcept;
// Adds a segment, merging it with the pending one when it continues it; length 0 closes
// the lists (sorted by length, shortest first). 0, -1 when memory runs out.
int file_chain_add(file_chain* chain, int32_t off, uint32_t len) noexcept;
// Reads the first (pread) or second (pread2) side's segments at base + off: 0, or the
// chain's error code (-1 when it is 0). *done receives the bytes read.
int file_chain_pread(void* user, file_chain* chain, int64_t base, int64_t* done) noexcept;
int file_chain_pread2(void* user, file_chain* chain, int64_t base, int64_t* done) noexcept;
// Writes the first side's read data at base + off: as file_chain_pread.
int file_chain_pwrite(void* user, file_chain* chain, int64_t base, int64_t* done) noexcept;
// Hands the two sides' segments, in offset order, to the difference recorder; the first
// recorder result that is not 0, else 0.
int file_chain_diff(file_chain* chain, mem_diff* diff) noexcept;
// Execute one batch: the reply length, or -1 (logged, and in e when given). Entries
// whose absolute offset would be negative or whose lengths overrun the request or the
// reply are refused.
int file_chain_cpread_buf(void* handle, const file_chain_ops* ops, const void* req,
                          uint32_t req_len, void* rep, uint32_t rep_size, errp* e) noexcept;
int file_chain_cpwrite_buf(void* handle, const file_chain_ops* ops, const void* req,
                           uint32_t req_len, void* rep, uint32_t rep_size, errp* e) noexcept;
void file_chain_buf_dump(file_chain* chain, int side) noexcept;
