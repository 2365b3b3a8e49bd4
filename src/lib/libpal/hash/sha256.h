// SHA-256 (FIPS 180-4): the streaming context, its state text and the one-shot digest.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: the message length in bits (64-bit), eight
// state words, the number of bytes held in the block buffer, and the block buffer.
// Blocks run on the processor's SHA extensions when it has them (libpal/hash/hash_cpu.h).
//
// State text: "%x," of each field in that order (one field per buffer byte), the last
// comma cut: 74 fields. pl_sha256_get_ctx writes it (4096 bytes always suffice) and
// pl_sha256_set_ctx reads it back, so that a digest over a device can resume in a later run.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_SHA256_STATE_FIELDS = 74;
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
// State text of the context into buf: 0; -1 with buf empty when it does not fit.
int pl_sha256_get_ctx(const pl_sha256_ctx* ctx, char* buf, size_t size) noexcept;
// Loads a state text: 0; -1 with the context unchanged when the text has not exactly
// 74 fields, a field is not hex of its width, the bit count is not whole bytes, or the
// bytes held disagree with it (they must be the byte count mod 64).
int pl_sha256_set_ctx(pl_sha256_ctx* ctx, const char* text) noexcept;
void pl_sha256(const void* data, size_t len, uint8_t* digest) noexcept;
