// XXH3-128 through the xxHash library: a streaming state, its digest in canonical form
// (high 64 bits first, each big-endian) and the one-shot digest. Default secret, seed 0.
//
// The state is the library's own record (XXH3_state_t, 576 bytes with xxHash 0.8.1),
// allocated through the allocator hooks; its bytes form its saved-state text (1152 hex
// digits, no commas), so that text is bound to the library version and the machine's
// byte order. The record's pointer to its secret is written as zeros, so that no address
// of this process leaves it, and is set to the library's default secret when a text is
// loaded. Both directions refuse to work under a library of another version than the
// layout was written for.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PL_XXH3_128_DIGEST_LEN = 16;

struct XXH3_state_s;
using pl_xxh3_128_ctx = XXH3_state_s;

// A fresh state, or nullptr when memory runs out.
pl_xxh3_128_ctx* pl_xxh3_128_new() noexcept;
void pl_xxh3_128_free(pl_xxh3_128_ctx* ctx) noexcept;
// 0, or -1 for a missing state or data.
int pl_xxh3_128_update(pl_xxh3_128_ctx* ctx, const void* data, size_t len) noexcept;
// Writes the 16-byte digest of what was added so far; the state stays as it is and can
// take more data. 0, or -1 for a missing state or digest buffer.
int pl_xxh3_128_final(const pl_xxh3_128_ctx* ctx, uint8_t* digest) noexcept;
void pl_xxh3_128(const void* data, size_t len, uint8_t* digest) noexcept;

inline constexpr size_t PL_XXH3_128_STATE_BYTES = 576;
inline constexpr size_t PL_XXH3_128_STATE_DIGITS = 2 * PL_XXH3_128_STATE_BYTES;
// State text of the state into buf (1153 bytes with the NUL). 0; -1 with buf empty and
// an err line when it does not fit or the library's version is not the layout's.
int pl_xxh3_128_get_ctx(const pl_xxh3_128_ctx* ctx, char* buf, size_t size) noexcept;
// Loads a state text: 0; -1 with the state unchanged and an err line when the text is
// not 1152 hex digits, describes no state of this library's streaming (seed 0, default
// secret, counts in range), or the library's version is not the layout's.
int pl_xxh3_128_set_ctx(pl_xxh3_128_ctx* ctx, const char* text) noexcept;
