// SM3 (GB/T 32905): the streaming context and the one-shot digest.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: the message length in bytes as a low and a
// high 32-bit word, eight state words, and the block buffer, whose first (length mod 64)
// bytes are the bytes not yet hashed.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_SM3_DIGEST_LEN = 32;

struct pl_sm3_ctx {
    uint32_t count_lo;  // message length in bytes, low word
    uint32_t count_hi;  // and high word
    uint32_t state[8];
    uint8_t buffer[64];
};

void pl_sm3_init(pl_sm3_ctx* ctx) noexcept;
void pl_sm3_update(pl_sm3_ctx* ctx, const void* data, size_t len) noexcept;
// Writes the 32-byte digest and zeroes the context.
void pl_sm3_final(pl_sm3_ctx* ctx, uint8_t* digest) noexcept;
void pl_sm3(const void* data, size_t len, uint8_t* digest) noexcept;
