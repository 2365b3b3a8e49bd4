// Difference recorder of the compare modes.
//
// Compares pairs of equal-length buffers that stand at one position of two inputs,
// counts the differing bytes (byte mode) or blocks (block mode), records their
// positions up to a limit in a linked slab buffer, and keeps a status:
//   0 no difference, -3 differences found, -4 the limit was reached with MDIFF_STOP,
//   -2 the two buffers of a comparison had different lengths, -1 a record could not
//   be allocated, or whatever mem_diff_set_err() stored last.
// Every difference is counted; at most limit positions are recorded (the one that
// reaches the limit still is; a limit of 0 records the first only). No lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/lbuf.h"

inline constexpr uint32_t MDIFF_STOP = 0x1;     // stop at the limit: compare gives -4
inline constexpr uint32_t MDIFF_BS_MODE = 0x4;  // one record per differing block

// Record of a differing block (block mode), 8 bytes.
struct mem_diff_bs_rec {
    uint64_t pos;
};
// Record of a differing byte (byte mode), 16 bytes.
struct mem_diff_byte_rec {
    uint64_t pos;
    uint8_t a;  // byte of the first buffer
    uint8_t b;  // byte of the second buffer
};
static_assert(sizeof(mem_diff_bs_rec) == 8 && sizeof(mem_diff_byte_rec) == 16);

struct mem_diff {
    uint32_t flag;
    int64_t limit;
    uint8_t full;    // the limit was reached: count, but record no more
    uint64_t count;  // differing bytes or blocks seen
    int32_t status;
    int64_t end;  // just past the latest range compared
    lbuf* list;   // the records, in the order found
};

// Other flag bits are the caller's and ignored. nullptr with nothing left allocated.
mem_diff* mem_diff_new(uint32_t flags, int32_t limit) noexcept;
int mem_diff_free(mem_diff* d) noexcept;  // 0

// Records one differing block (block mode only; otherwise a fatal assertion):
// 0, -1 (no record) or -4 (limit reached with MDIFF_STOP).
int mem_diff_add_bs(mem_diff* d, int64_t pos, size_t len) noexcept;
// Compares two buffers at pos: 0, -1, -2 or -4. mem_diff_cmp scans every byte in byte
// mode; mem_diff_cmp2 scans only when a whole-buffer comparison found a difference.
int mem_diff_cmp(mem_diff* d, int64_t pos, const void* a, size_t alen, const void* b,
                 size_t blen) noexcept;
int mem_diff_cmp2(mem_diff* d, int64_t pos, const void* a, size_t alen, const void* b,
                  size_t blen) noexcept;

int mem_diff_set_err(mem_diff* d, int32_t code) noexcept;  // 0
int32_t mem_diff_get_err(const mem_diff* d) noexcept;
// The records, for lbuf_iter_init() / lbuf_iter_next().
lbuf* mem_diff_get_list(const mem_diff* d) noexcept;
uint32_t mem_diff_get_list_count(const mem_diff* d) noexcept;  // low 32 bits
uint64_t mem_diff_get_count(const mem_diff* d) noexcept;
// The end of the latest range compared: with ranges compared in order from 0, the
// number of bytes compared. mem_diff_get_total is the same.
int64_t mem_diff_get_end(const mem_diff* d) noexcept;
int64_t mem_diff_get_total(const mem_diff* d) noexcept;
