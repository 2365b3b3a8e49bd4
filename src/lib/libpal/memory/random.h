// Random fill of a buffer from the system's reproducible generators (wipe patterns,
// test data, challenges padded by the remote login). Not for key material: that comes
// from os_random_bytes (hash/prng.h).
//
// Each 32-bit draw is stored most significant byte first, so that a given seed gives
// the same bytes on every host.
#pragma once

#include <cstddef>

// Generators of memory_random_imp.
enum memory_random_gen : int {
    MEMORY_RANDOM_FAST = 0,  // random_next: xorshift32 on the process-wide seed
    MEMORY_RANDOM_RAND = 1,  // random_u32_gen: two draws of the C library's rand
};

// Fills len bytes: one draw per whole 4-byte word, then one more draw whose leading
// bytes fill a tail of 1 to 3 bytes. Generator 0 is the fast one, any other value the
// rand one. Returns len (0 for 0, with or without a buffer); a null buf logs the check
// "buf" and gives -1.
ptrdiff_t memory_random_imp(int gen, void* buf, size_t len) noexcept;
// memory_random_imp with the fast generator.
ptrdiff_t memory_random(void* buf, size_t len) noexcept;
// Seeds the C library's generator (srand) with the low 32 bits of the monotonic
// millisecond clock, then fills with the rand generator. Allocates nothing: the buffer
// is the caller's. memory_random_alloc is the same function.
ptrdiff_t memory_random_seeded(void* buf, size_t len) noexcept;
ptrdiff_t memory_random_alloc(void* buf, size_t len) noexcept;
