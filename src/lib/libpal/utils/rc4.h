// RC4 stream cipher, kept only for the formats and protocols that require it (the
// network log's frame bodies, short texts of the remote-disk login). Not for new uses:
// RC4's keystream is biased.
//
// The context lives in the caller's storage. Enciphering and deciphering are the same
// operation on a context initialised from the same key; a context continues its
// keystream across calls.
#pragma once

#include <cstddef>
#include <cstdint>

struct rc4_ctx {
    uint8_t state[256];  // a permutation of 0..255
    unsigned i;          // keystream position (low 8 bits); above 255: context not keyed
    unsigned j;          // second index (low 8 bits)
};

// The published key schedule. An empty or null key is refused (-1, logged) and leaves the
// context unkeyed, so that rc4_crypt() refuses it instead of passing data through.
int rc4_init(rc4_ctx* ctx, const void* key, size_t key_len) noexcept;
// XORs len bytes of in with the keystream into out (out may be in). 0, or -1 for a
// context that was never keyed (out is then left as it was).
int rc4_crypt(rc4_ctx* ctx, const void* in, void* out, size_t len) noexcept;
