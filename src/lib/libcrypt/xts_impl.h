// Inside the transform: the round keys of an mbed TLS schedule and the AES-NI path, which
// xts.cpp calls when the processor offers it.
#pragma once

#include <mbedtls/version.h>

#include <cstdint>

#include "libcrypt/xts.h"

// The 4 x (rounds + 1) round-key words of a schedule, in the byte order of FIPS-197 on a
// little-endian host: the layout the AES instructions take.
inline const uint32_t* xts_round_keys(const mbedtls_aes_context& ctx) noexcept {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return ctx.MBEDTLS_PRIVATE(buf) + ctx.MBEDTLS_PRIVATE(rk_offset);
#else
    return ctx.rk;
#endif
}

inline int xts_rounds(const mbedtls_aes_context& ctx) noexcept {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return ctx.MBEDTLS_PRIVATE(nr);
#else
    return ctx.nr;
#endif
}

// nblocks whole blocks at p, the first in data unit unit (AES-NI with SSE4.1 required;
// the vaes forms also need VAES, AVX2 and VPCLMULQDQ).
void xts_aesni_encrypt(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                       const xts_aes_key* tweak) noexcept;
void xts_aesni_decrypt(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                       const xts_aes_key* tweak) noexcept;
void xts_vaes_encrypt(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                      const xts_aes_key* tweak) noexcept;
void xts_vaes_decrypt(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                      const xts_aes_key* tweak) noexcept;
