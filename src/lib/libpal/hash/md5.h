// MD5 (RFC 1321): the streaming context, the one-shot digest and the hex text of a text.
//
// The context is a plain record its owner allocates; its fields, in this order, are
// also the fields of its saved-state text: four state words, the message length in bits
// as a low and a high 32-bit word, and the block buffer, whose first (length mod 64)
// bytes are the bytes not yet hashed.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_MD5_DIGEST_LEN = 16;
inline constexpr size_t PL_MD5_STR_LEN = 33;  // 32 hex digits and the NUL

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
void pl_md5(const void* data, size_t len, uint8_t* digest) noexcept;
// The MD5 of the text's bytes as 32 lower-case hex digits in out (33 bytes); an empty or
// missing text gives an empty out. out may be the text itself. Returns out.
char* pl_md5_str(const char* text, char* out) noexcept;
