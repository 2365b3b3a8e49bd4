// Random numbers.
//
// Two kinds, for two purposes:
// - Reproducible generators for non-secret data (wipe patterns, test sequences, random
//   names): the fast xorshift32 generator (random_seed, random_next), 32-bit values from
//   two draws of the C library's rand (random_u32, random_range), random texts over
//   those, and a 31-word additive generator (random_lfg_*). Their state is process-wide
//   and unlocked: concurrent callers may see repeated or interleaved values.
// - os_random_bytes: bytes from the operating system's generator (getrandom), for key
//   material, nonces, challenges, padding and identifiers that must not repeat.
#pragma once

#include <cstddef>
#include <cstdint>

// Character classes of random_str_class.
enum random_class : unsigned {
    RANDOM_CLASS_DIGIT = 1,  // 0-9
    RANDOM_CLASS_LOWER = 2,  // a-z
    RANDOM_CLASS_UPPER = 4,  // A-Z
    RANDOM_CLASS_EXTRA = 8,  // the caller's extra characters
};

// Sets the fast state to (low 32 bits of seed) - 1. A state of 0 stays 0 (seed 1).
void random_seed(uint64_t seed) noexcept;
// One xorshift32 step (13, 17, 5) on the fast state; the new state is the result.
uint32_t random_next() noexcept;
// (rand() << 16) | (rand() & 0xffff), on 32 bits.
uint32_t random_u32() noexcept;
// random_u32 in the form of a generator callback.
uint32_t random_u32_gen() noexcept;
// A value v with low <= v < high. A range with low >= high is refused: the check
// "low<high" is logged and low is returned.
uint32_t random_range(uint32_t low, uint32_t high) noexcept;
// size - 1 characters of [0-9a-zA-Z] (or of [0-9a-f]) from random_next and a NUL;
// a size below 2 writes nothing.
void random_str_alnum(char* buf, size_t size) noexcept;
void random_str_hex(char* buf, size_t size) noexcept;
// size - 1 characters drawn from the requested classes (extra characters, when given
// and not empty, add RANDOM_CLASS_EXTRA), redrawn until every requested class occurs,
// and a NUL. The alphabet holds at most 254 characters: extra characters beyond what
// fits are left out. 0; a size below 2 writes nothing and gives 0. -1 (with an empty
// buffer) when the request cannot be met: no class, a flag outside the four, the extra
// class without extra characters, or fewer characters than requested classes.
int random_str_class(char* buf, size_t size, const char* extra, unsigned classes) noexcept;
// Seeds the additive generator from a 64-bit seed (before any seed it runs as seeded
// with 0).
void random_lfg_seed(uint64_t seed) noexcept;
// The next 31-bit value of the additive generator.
uint32_t random_lfg_next() noexcept;

// Fills len bytes from getrandom, retrying interrupted and short reads. 0, or -1 with
// the failure logged.
int os_random_bytes(void* buf, size_t len) noexcept;
