// SHA-512 (FIPS 180-4): the streaming context, its state text and the one-shot digest.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: eight 64-bit state words, the message length
// in bits as a low and a high 64-bit word, and the 128-byte block buffer, whose first
// (length mod 128) bytes are the bytes not yet hashed.
//
// State text: "%x," of each field in that order (one field per buffer byte), the last
// comma cut: 138 fields. pl_sha512_get_ctx writes it (4096 bytes always suffice) and
// pl_sha512_set_ctx reads it back, so that a digest over a device can resume in a later run.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_SHA512_STATE_FIELDS = 138;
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
// State text of the context into buf: 0; -1 with buf empty when it does not fit.
int pl_sha512_get_ctx(const pl_sha512_ctx* ctx, char* buf, size_t size) noexcept;
// Loads a state text: 0; -1 with the context unchanged when the text has not exactly
// 138 fields, a field is not hex of its width, or the bit count is not whole bytes.
int pl_sha512_set_ctx(pl_sha512_ctx* ctx, const char* text) noexcept;
void pl_sha512(const void* data, size_t len, uint8_t* digest) noexcept;
