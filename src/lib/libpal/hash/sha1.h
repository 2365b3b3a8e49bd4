// SHA-1 (FIPS 180-4): the streaming context and the one-shot digest.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: five state words, the message length in bits
// as a low and a high 32-bit word, and the block buffer, whose first (length mod 64)
// bytes are the bytes not yet hashed. Blocks run on the processor's SHA extensions when
// it has them (libpal/hash/hash_cpu.h).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_SHA1_DIGEST_LEN = 20;

struct pl_sha1_ctx {
    uint32_t state[5];
    uint32_t count_lo;  // message length in bits, low word
    uint32_t count_hi;  // and high word
    uint8_t buffer[64];
};

void pl_sha1_init(pl_sha1_ctx* ctx) noexcept;
void pl_sha1_update(pl_sha1_ctx* ctx, const void* data, size_t len) noexcept;
// Writes the 20-byte digest and zeroes the context.
void pl_sha1_final(pl_sha1_ctx* ctx, uint8_t* digest) noexcept;
void pl_sha1(const void* data, size_t len, uint8_t* digest) noexcept;
