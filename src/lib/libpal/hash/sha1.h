// SHA-1 (FIPS 180-4): the streaming context, its state text and the one-shot digest.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: five state words, the message length in bits
// as a low and a high 32-bit word, and the block buffer, whose first (length mod 64)
// bytes are the bytes not yet hashed. Blocks run on the processor's SHA extensions when
// it has them, else with the message schedule in vector registers where AVX2 is there
// (libpal/hash/hash_cpu.h).
//
// State text: "%x," of each field in that order (one field per buffer byte), the last
// comma cut: 71 fields. pl_sha1_get_ctx writes it (4096 bytes always suffice) and
// pl_sha1_set_ctx reads it back, so that a digest over a device can resume in a later run.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_SHA1_STATE_FIELDS = 71;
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
// State text of the context into buf: 0; -1 with buf empty when it does not fit.
int pl_sha1_get_ctx(const pl_sha1_ctx* ctx, char* buf, size_t size) noexcept;
// Loads a state text: 0; -1 with the context unchanged when the text has not exactly
// 71 fields, a field is not hex of its width, or the bit count is not whole bytes.
int pl_sha1_set_ctx(pl_sha1_ctx* ctx, const char* text) noexcept;
void pl_sha1(const void* data, size_t len, uint8_t* digest) noexcept;
