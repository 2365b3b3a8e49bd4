// Byte counting: how often each of the 256 byte values occurs in successive ranges of one
// source, counted on one "bcount_cal" thread fed block by block while the source is read,
// or on a thread pool ("bcount_thread_pool") whose tasks count one block each. The source
// is read on the caller's thread, or, when it allows positioned reads from several
// threads (as for file_hash), by "bcount_read" threads reading ahead into the range's
// blocks with the results and errors of one thread (tframe_io.h).
//
// Calling order: open; per range file_bcount_cal, then file_bcount_get_str (the
// resumable counter text); free. Every range but the last is a whole number of blocks
// and no range is longer than the first, rounded up to whole blocks. One thread calls
// into a context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/tframe/tframe_io.h"

struct errp;
struct file_bcount;

struct file_bcount_param {
    void* handle;               // for read and vperror
    tframe_read_fn read;        // null: os_file_pread with handle as the os_file
    tframe_vperror_fn vperror;  // required with a read function of the caller's
    uint32_t block_size;        // 0: 2 MiB
    uint8_t use_thread_pool;
    const char* ctx_str;  // saved counter text (file_bcount_get_str), or null
    const uint64_t* cpuset;
    tframe_pread_mt_fn pread_mt;  // as file_hash_param's
    uint32_t read_threads;        // as file_hash_param's
};

// The percentages of the 256 byte values (count / total * 100), the smallest and the
// largest of them, and the largest of the values 1 to 255.
struct file_bcount_stat {
    double pct[256];
    double min;
    double max;
    double max_non_zero;
};

// A new context, or null ("thread_pool_init failed\n") when its pool cannot be made.
// A saved text of other than 256 hex values is ignored: counting starts from 0.
file_bcount* file_bcount_open(const file_bcount_param* param, errp* e) noexcept;
// Counts [offset, offset + len): 0, or -1 with e filled (a range longer than the
// first only logs "alloc_wait_wctx failed\n").
int file_bcount_cal(file_bcount* ctx, uint64_t offset, uint32_t len) noexcept;
// The bytes the last file_bcount_cal read and counted: its length, or less when the
// source ended inside it.
uint64_t file_bcount_range_len(const file_bcount* ctx) noexcept;
// The 256 counters as "%llx," each, the last comma cut: 0, -1 when out is too small.
int file_bcount_get_str(file_bcount* ctx, char* out, size_t size) noexcept;
// A new report text ("Hex\tDec\tChr\tNo\t%\n" and one line per byte value), or null
// unless text holds exactly 256 hex values. The caller frees it with free(). A total of
// 0 gives 0.00 percentages.
char* file_bcount_report(const char* text) noexcept;
// The statistics of a counter text: 0, -1 unless it holds exactly 256 values.
int file_bcount_stat_str(const char* text, file_bcount_stat* stat) noexcept;
// Counts a whole file in ranges of block_size: counts[0..255] and counts[256] = the file
// size, and the statistics with the size as the total. 0, or -1 when the file cannot be
// opened or read.
int file_bcount_file(const char* path, uint32_t block_size, uint64_t counts[257],
                     file_bcount_stat* stat) noexcept;
// Waits for the counting still going on, then frees everything; 0.
int file_bcount_free(file_bcount* ctx) noexcept;
