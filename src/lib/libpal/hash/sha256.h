// SHA-256 (FIPS 180-4): the streaming context and the one-shot digest.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: the message length in bits (64-bit), eight
// state words, the number of bytes held in the block buffer, and the block buffer.
// Blocks run on the processor's SHA extensions when it has them (libpal/hash/hash_cpu.h).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_SHA256_DIGEST_LEN = 32;

struct pl_sha256_ctx {
    uint64_t bit_count;  // message length in bits
    uint32_t state[8];
    uint32_t held;  // bytes waiting in buffer (the length mod 64)
    uint8_t buffer[64];
};

void pl_sha256_init(pl_sha256_ctx* ctx) noexcept;
void pl_sha256_update(pl_sha256_ctx* ctx, const void* data, size_t len) noexcept;
// Writes the 32-byte digest and zeroes the context; without a digest buffer nothing
// is done.
void pl_sha256_final(pl_sha256_ctx* ctx, uint8_t* digest) noexcept;
void pl_sha256(const void* data, size_t len, uint8_t* digest) noexcept;
