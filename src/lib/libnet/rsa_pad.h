// PKCS #1 v1.5 padding around the raw RSA operations of mbed TLS (RFC 8017): block type 2
// with the public key (encryption), block type 1 with the private key (signature of raw
// data), and their inverses. The padding and unpadding are mbed TLS's own routines (the
// private-key unpadding runs in constant time); the random bytes come from getrandom.
//
// k is the modulus length in bytes; keys of up to 4096 bits (k <= 512) are taken. A
// message is at most k - 11 bytes. Output buffers are (out, *olen): *olen holds the
// capacity on entry, which must be at least k, and the length written on success.
// Results: 0; -1 for a size check or a malformed block; mbed TLS's own negative codes
// (bad key, input not below the modulus, failed random source) unchanged. A decryption
// that fails leaves the output buffer and *olen as they were.
#pragma once

#include <mbedtls/rsa.h>

#include <cstddef>

// The largest modulus the helpers take, in bytes.
inline constexpr size_t RSA_PAD_MAX_LEN = 512;

// Random-number callback of the helpers (mbed TLS's f_rng form): fills len bytes from
// the operating system's generator. 0, or -1 when the generator fails. ctx is not read.
int rsa_rng_fill(void* ctx, unsigned char* buf, size_t len) noexcept;

// Type-2 block of the message (random non-zero padding), public-key operation; *olen = k.
int rsa_pkcs1_pub_encrypt(mbedtls_rsa_context* rsa, unsigned char* out, size_t* olen,
                          const unsigned char* msg, size_t mlen) noexcept;
// Public-key operation on a k-byte block, type-1 unpadding; *olen = message length.
int rsa_pkcs1_pub_decrypt(mbedtls_rsa_context* rsa, unsigned char* out, size_t* olen,
                          const unsigned char* in, size_t ilen) noexcept;
// Type-1 block of the message (0xFF padding), private-key operation; *olen = k.
int rsa_pkcs1_priv_encrypt(mbedtls_rsa_context* rsa, unsigned char* out, size_t* olen,
                           const unsigned char* msg, size_t mlen) noexcept;
// Private-key operation on a k-byte block, type-2 unpadding; *olen = message length.
int rsa_pkcs1_priv_decrypt(mbedtls_rsa_context* rsa, unsigned char* out, size_t* olen,
                           const unsigned char* in, size_t ilen) noexcept;
