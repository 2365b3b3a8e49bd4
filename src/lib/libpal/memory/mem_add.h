// mem_add: the order-independent digest combiner behind the per-block ("P") digests.
//
// The hashing code cuts a range into blocks, digests each block on any worker thread in
// any order, and adds each block digest with its block number. The combiner adds the
// digest bytewise into one 32-bit column sum per digest byte (wrapping modulo 2^32), so
// the result does not depend on arrival order; keeps each block digest in the slot of
// its number so the digests of the latest call can be listed in block order; and turns
// the sums into a final digest of the same length: byte i is the CRC-8 (hash_crc8 from
// 0) of column sum i taken most significant byte first.
//
// Texts:
//   sum text     each column sum as lower-case hex without leading zeros, joined by ","
//                ("3,102"): the resumable part of a P digest's state;
//   record text  slots 0 .. n-1 of the record list, 2 * len hex digits each, joined by
//                "|" ("01ff|0203").
//
// Every operation takes the combiner's lock, so outputs read while workers add see
// whole additions. Results: 0, or -1 for a refused text or an output buffer that cannot
// hold the whole result (then left empty, with a log line).
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_add;

// A combiner of digests of len bytes with r_count record slots (0: none, and then no
// digest is accepted). A non-empty saved sum text is loaded; when it is refused,
// "set_sum [%s] failed" is logged and the sums stay zero. nullptr when memory runs out
// or len is not positive or r_count negative.
mem_add* mem_add_malloc(int32_t len, int32_t r_count, const char* sum_text) noexcept;
// Frees everything; nullptr is accepted. 0.
int mem_add_free(mem_add* ctx) noexcept;

// Adds the len-byte digest of block r_idx: copies it into slot r_idx (a second digest
// for the same block overwrites the first and does not count again towards the record
// list), adds its bytes to the column sums and counts it in the total.
// A null digest ("buf != NULL") or r_idx outside 0 .. r_count - 1
// ("r_idx >= 0 && r_idx < ctx->r_count") is a fatal check: these guard programming
// errors only. A block number that comes from outside (a remote server's reply, a
// file) must be checked by the caller before it gets here.
void mem_add_buf(mem_add* ctx, const void* digest, int32_t r_idx) noexcept;

// Empties the record list; the sums stay.
void mem_add_clear(mem_add* ctx) noexcept;
// Zeroes the sums and empties the record list.
void mem_add_reset(mem_add* ctx) noexcept;
// Digests added since creation (not reset by anything).
uint64_t mem_add_get_count(const mem_add* ctx) noexcept;

// Writes the sum text into out (len * 9 bytes always suffice). 0 or -1.
int mem_add_get_sum(const mem_add* ctx, char* out, size_t size) noexcept;
// Loads the sums from a sum text of exactly len items, each 1 to 8 significant hex
// digits (either case). 0; -1 for any other text, the sums then unchanged. The record
// list is emptied either way.
int mem_add_set_sum(mem_add* ctx, const char* text) noexcept;
// Writes the record text of the slots filled since the list was last emptied
// (count * (2 * len + 1) bytes suffice, 1 for an empty list). 0 or -1.
int mem_add_get_record(const mem_add* ctx, char* out, size_t size) noexcept;
// Writes the len-byte final digest. 0; -1 (nothing written) when size is below len.
int mem_add_get_digest(const mem_add* ctx, void* out, size_t size) noexcept;
