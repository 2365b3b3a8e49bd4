// MD5 (RFC 1321): the streaming context, its state text, the one-shot digest and the
// hex text of a text.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: four state words, the message length in bits
// as a low and a high 32-bit word, and the block buffer, whose first (length mod 64)
// bytes are the bytes not yet hashed.
//
// State text: "%x," of each field in that order (one field per buffer byte), the last
// comma cut: 70 fields. pl_md5_get_ctx writes it (4096 bytes always suffice) and
// pl_md5_set_ctx reads it back, so that a digest over a device can resume in a later run.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_MD5_DIGEST_LEN = 16;
inline constexpr size_t PL_MD5_STR_LEN = 33;  // 32 hex digits and the NUL
inline constexpr size_t PL_MD5_STATE_FIELDS = 70;

struct pl_md5_ctx {
    uint32_t state[4];
    uint32_t count_lo;  // message length in bits, low word
    uint32_t count_hi;  // and high word
    uint8_t buffer[64];
};

void pl_md5_init(pl_md5_ctx* ctx) noexcept;
void pl_md5_update(pl_md5_ctx* ctx, const void* data, size_t len) noexcept;
// Writes the 16-byte digest and zeroes the context.
void pl_md5_final(pl_md5_ctx* ctx, uint8_t* digest) noexcept;
// State text of the context into buf: 0; -1 with buf empty when it does not fit.
int pl_md5_get_ctx(const pl_md5_ctx* ctx, char* buf, size_t size) noexcept;
// Loads a state text: 0; -1 with the context unchanged when the text has not exactly
// 70 fields, a field is not hex of its width, or the bit count is not whole bytes.
int pl_md5_set_ctx(pl_md5_ctx* ctx, const char* text) noexcept;
void pl_md5(const void* data, size_t len, uint8_t* digest) noexcept;
// The MD5 of the text's bytes as 32 lower-case hex digits in out (33 bytes); an empty or
// missing text gives an empty out. out may be the text itself. Returns out.
char* pl_md5_str(const char* text, char* out) noexcept;
