// SHA-512 (FIPS 180-4): the streaming context and the one-shot digest.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: eight 64-bit state words, the message length
// in bits as a low and a high 64-bit word, and the 128-byte block buffer, whose first
// (length mod 128) bytes are the bytes not yet hashed.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_SHA512_DIGEST_LEN = 64;

struct pl_sha512_ctx {
    uint64_t state[8];
    uint64_t count_lo;  // message length in bits, low word
    uint64_t count_hi;  // and high word
    uint8_t buffer[128];
};

// Without a context nothing is done.
void pl_sha512_init(pl_sha512_ctx* ctx) noexcept;
void pl_sha512_update(pl_sha512_ctx* ctx, const void* data, size_t len) noexcept;
// Writes the 64-byte digest and zeroes the context; without a digest buffer nothing
// is done.
void pl_sha512_final(pl_sha512_ctx* ctx, uint8_t* digest) noexcept;
void pl_sha512(const void* data, size_t len, uint8_t* digest) noexcept;
