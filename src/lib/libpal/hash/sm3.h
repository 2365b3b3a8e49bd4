// SM3 (GB/T 32905): the streaming context, its state text and the one-shot digest.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: the message length in bytes as a low and a
// high 32-bit word, eight state words, and the block buffer, whose first (length mod 64)
// bytes are the bytes not yet hashed.
//
// State text: "%x," of each field in that order (one field per buffer byte), the last
// comma cut: 74 fields. pl_sm3_get_ctx writes it (4096 bytes always suffice) and
// pl_sm3_set_ctx reads it back, so that a digest over a device can resume in a later run.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_SM3_STATE_FIELDS = 74;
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
// State text of the context into buf: 0; -1 with buf empty when it does not fit.
int pl_sm3_get_ctx(const pl_sm3_ctx* ctx, char* buf, size_t size) noexcept;
// Loads a state text: 0; -1 with the context unchanged when the text has not exactly
// 74 fields, or a field is not hex of its width.
int pl_sm3_set_ctx(pl_sm3_ctx* ctx, const char* text) noexcept;
void pl_sm3(const void* data, size_t len, uint8_t* digest) noexcept;
