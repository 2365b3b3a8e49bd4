// File hashing: any set of the hash-mode digests over successive ranges of one source.
//
// The source is read block by block (through its read function and a read-ahead cache)
// into a store that holds a whole range: on the caller's thread, or, when the source
// allows positioned reads from several threads (an os_file that is a regular file or a
// block device, or a pread_mt of the caller's), by "hash_read" threads that read ahead
// at their own offsets while the caller's thread hands the blocks on in order (see
// tframe_io.h: the reads, the results and the errors are those of one thread). The
// digests are computed on other threads while reading goes on:
// - sequential path: one "hash_cal" thread per selected mode walks the blocks in order,
//   so md5+sha1+sha256 together run at the speed of the slowest of them (with one_task
//   set, one "hash_cal" thread computes them all);
// - pool path (use_thread_pool, only when no plain mode is selected): every block is a
//   task of a thread pool ("phash_thread_pool", or the caller's), which the P digests
//   allow because their result does not depend on the order of the blocks.
// A P digest ("pmd5", ...) is not the data's MD5 or SHA: each block is hashed on its own
// and the block digests are combined column by column (mem_add.h); it changes with the
// block size and the range starts.
//
// Calling order: open; per range file_hash_cal, then file_hash_get_str (the resumable
// state) and, when wanted, file_hash_get_pstr (the block digests of the range); at the
// end file_hash_get_digest per mode; free. Ranges follow each other without gap; every
// range but the last is a whole number of blocks; a block shorter than the block size
// ends the data. One thread calls into a context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/tframe/tframe_io.h"

struct errp;
struct file_hash;
struct thread_pool;

struct file_hash_param {
    uint32_t mode;              // hash_mode bits (only the twelve defined ones)
    void* handle;               // for read and vperror
    tframe_read_fn read;        // null: os_file_pread with handle as the os_file
    tframe_vperror_fn vperror;  // required with a read function of the caller's
    int timeout;                // ms the digests may lag behind reading; 0: 120000
    int64_t size_limit;         // read-ahead never reads at or past it; 0: none
    uint32_t rcache_size;       // read-ahead chunk; 0: 2 MiB
    uint32_t block_size;        // > 0
    uint32_t block_count;       // blocks of the longest range; 0: set by the first range
    uint8_t use_thread_pool;    // P modes only: hash blocks on a pool
    uint8_t one_task;           // every digest on one "hash_cal" thread
    const char* ctx_str;        // saved state text (file_hash_get_str), or null
    thread_pool* pool;          // the caller's pool (used, never freed), or null
    const uint64_t* cpuset;     // processor mask for a pool the context makes, or null
    // Reads of handle that several threads may make at once, each failure in the calling
    // thread's record, with the same bytes and errors as read and vperror; null: only the
    // default read of a regular file or block device is spread over threads.
    tframe_pread_mt_fn pread_mt;
    uint32_t read_threads;  // threads reading such a source: 0: 4; 1: the caller's alone
};

// A new context, or null with e filled: -37 for bits outside the defined ones, -2 for
// mode 0, a negative size limit, a block size of 0, a range that does not fit 32 bits
// or a saved state text that does not parse; -8 when memory runs out. param and e must
// be given.
file_hash* file_hash_open(const file_hash_param* param, errp* e) noexcept;
// Hashes [offset, offset + len): 0, or -1 with e filled (a range longer than the
// longest only logs "len=%u > max_len=%u\n"). A source that ends inside the range ends
// it with success at the short block; a range that starts at the end fails with -110;
// digests that lag behind reading for longer than the time-out fail it with -40, and
// the context then refuses further ranges.
int file_hash_cal(file_hash* ctx, uint64_t offset, uint32_t len) noexcept;
// The bytes the last file_hash_cal read and hashed: its length, or less when the source
// ended inside it (0 after a failed range that read nothing).
uint64_t file_hash_range_len(const file_hash* ctx) noexcept;
// The state text of every selected mode ("<name> <state>" lines); 0, -1 when it does not
// fit (out left empty).
int file_hash_get_str(file_hash* ctx, char* out, size_t size) noexcept;
// The final digest of the first selected mode of bits: 0, or -1 when none is selected or
// size is below its length. MD5, SHA-1, SHA-256, SHA-512 and SM3 finish their state and
// are read once, after the last range.
int file_hash_get_digest(file_hash* ctx, uint32_t bits, void* out, size_t size) noexcept;
// The block digests of the P modes for the last range ("<name> <hex>|<hex>..." lines),
// then empties the lists; out null only empties them. 0, -1 when the text does not fit.
int file_hash_get_pstr(file_hash* ctx, char* out, size_t size) noexcept;
// Restores every selected mode from a state text: 0, or -1 at the first mode whose line
// is missing or does not parse.
int file_hash_set_ctx(file_hash* ctx, const char* text) noexcept;
// Waits for the digests still being computed, then frees everything; 0.
int file_hash_free(file_hash* ctx) noexcept;
