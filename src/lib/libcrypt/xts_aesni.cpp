// The XTS loop on the AES instructions: eight blocks in flight, the tweaks of up to eight
// data units encrypted together, the round keys taken from the mbed TLS schedules (the
// decryption schedule is already in the form AESDEC takes). Compiled for AES-NI and
// SSE4.1 function by function; xts.cpp calls it only when CPUID offers both.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "libcrypt/xts_impl.h"

#define XTS_AESNI __attribute__((target("aes,sse4.1")))

namespace {

constexpr uint64_t kUnitBlocks = XTS_UNIT_SIZE / XTS_BLOCK_SIZE;  // 32
constexpr size_t kLanes = 8;                                      // blocks in flight
constexpr int kRounds = 14;

struct round_keys {
    __m128i k[kRounds + 1];
};

XTS_AESNI inline void load_keys(const mbedtls_aes_context& ctx, round_keys& rk) {
    const uint32_t* w = xts_round_keys(ctx);
    for (int i = 0; i <= kRounds; ++i)
        rk.k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(w + 4 * i));
}

// x times x in GF(2^128), x read as a little-endian 128-bit integer: each 64-bit half
// shifted left by one; bit 63 carried into bit 64 and bit 127 folded back as 0x87.
XTS_AESNI inline __m128i gf_double(__m128i t) {
    __m128i carry = _mm_srai_epi32(t, 31);   // sign of each 32-bit word
    carry = _mm_shuffle_epi32(carry, 0x13);  // words 3, 0, 1, 0 -> 0, 1, 2, 3
    carry = _mm_and_si128(carry, _mm_set_epi32(0, 1, 0, 0x87));
    return _mm_xor_si128(_mm_add_epi64(t, t), carry);
}

// N blocks through the cipher in parallel.
template <bool Decrypt, size_t N>
XTS_AESNI inline void aes_blocks(__m128i* x, const round_keys& rk) {
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i)
        x[i] = _mm_xor_si128(x[i], rk.k[0]);
#pragma GCC unroll 13
    for (int r = 1; r < kRounds; ++r) {
#pragma GCC unroll 8
        for (size_t i = 0; i < N; ++i)
            x[i] = Decrypt ? _mm_aesdec_si128(x[i], rk.k[r]) : _mm_aesenc_si128(x[i], rk.k[r]);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i)
        x[i] = Decrypt ? _mm_aesdeclast_si128(x[i], rk.k[kRounds])
                       : _mm_aesenclast_si128(x[i], rk.k[kRounds]);
}

// N blocks at p with the tweaks t, t*x, ...; returns the tweak of the block after them.
template <bool Decrypt, size_t N>
XTS_AESNI inline __m128i xts_blocks(uint8_t* p, __m128i t, const round_keys& rk) {
    __m128i tw[N];
    __m128i x[N];
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        tw[i] = t;
        t = gf_double(t);
        x[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i_u*>(p) + i), tw[i]);
    }
    aes_blocks<Decrypt, N>(x, rk);
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i_u*>(p) + i, _mm_xor_si128(x[i], tw[i]));
    return t;
}

template <bool Decrypt>
XTS_AESNI void xts_aesni(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                         const xts_aes_key* tweak) {
    round_keys drk;
    round_keys trk;
    load_keys(Decrypt ? data->dec : data->enc, drk);
    load_keys(tweak->enc, trk);
    while (nblocks > 0) {
        // The tweaks of the next (up to) eight units in one pass through the cipher.
        const uint64_t units =
            std::min<uint64_t>(kLanes, (nblocks + kUnitBlocks - 1) / kUnitBlocks);
        __m128i t[kLanes];
        for (size_t i = 0; i < kLanes; ++i)
            t[i] = _mm_set_epi64x(0, static_cast<long long>(unit + i));
        aes_blocks<false, kLanes>(t, trk);
        for (uint64_t u = 0; u < units; ++u) {
            uint64_t m = std::min(nblocks, kUnitBlocks);
            nblocks -= m;
            __m128i tw = t[u];
            for (; m >= kLanes; m -= kLanes, p += kLanes * XTS_BLOCK_SIZE)
                tw = xts_blocks<Decrypt, kLanes>(p, tw, drk);
            for (; m > 0; --m, p += XTS_BLOCK_SIZE)
                tw = xts_blocks<Decrypt, 1>(p, tw, drk);
        }
        unit += units;
    }
    // The round keys leave no copy on the stack.
    explicit_bzero(&drk, sizeof drk);
    explicit_bzero(&trk, sizeof trk);
}

}  // namespace

void xts_aesni_encrypt(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                       const xts_aes_key* tweak) noexcept {
    xts_aesni<false>(p, nblocks, unit, data, tweak);
}

void xts_aesni_decrypt(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                       const xts_aes_key* tweak) noexcept {
    xts_aesni<true>(p, nblocks, unit, data, tweak);
}
