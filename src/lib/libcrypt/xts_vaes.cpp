// The XTS loop on the 256-bit AES instructions (VAES with AVX2): two blocks per
// instruction, sixteen in flight. A data unit's 32 tweaks are T x^0 .. T x^15, formed one
// doubling at a time and packed in pairs, and the same eight registers times x^16 (a
// two-byte shift and a carry-less multiply of the bits shifted out by x^7+x^2+x+1).
// Compiled for AVX2, VAES and VPCLMULQDQ function by function; xts.cpp calls it only when
// CPUID and the kernel offer them.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "libcrypt/xts_impl.h"

#define XTS_VAES __attribute__((target("avx2,vaes,vpclmulqdq,aes,sse4.1")))

namespace {

constexpr uint64_t kUnitBlocks = XTS_UNIT_SIZE / XTS_BLOCK_SIZE;  // 32
constexpr size_t kPairs = 8;                                      // registers in flight
constexpr size_t kUnitsPerBatch = 8;                              // tweaks encrypted together
constexpr int kRounds = 14;

struct round_keys {
    __m256i k[kRounds + 1];  // each round key in both lanes
    __m128i x[kRounds + 1];  // and alone
};

XTS_VAES inline void load_keys(const mbedtls_aes_context& ctx, round_keys& rk) {
    const uint32_t* w = xts_round_keys(ctx);
    for (int i = 0; i <= kRounds; ++i) {
        rk.x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(w + 4 * i));
        rk.k[i] = _mm256_broadcastsi128_si256(rk.x[i]);
    }
}

// t times x (see xts_aesni.cpp).
XTS_VAES inline __m128i gf_double(__m128i t) {
    __m128i carry = _mm_srai_epi32(t, 31);
    carry = _mm_shuffle_epi32(carry, 0x13);
    carry = _mm_and_si128(carry, _mm_set_epi32(0, 1, 0, 0x87));
    return _mm_xor_si128(_mm_add_epi64(t, t), carry);
}

// Each 128-bit lane times x^16: shifted up two bytes, the two bytes shifted out folded
// back times x^7 + x^2 + x + 1 (a product of at most 23 bits: no second reduction).
XTS_VAES inline __m256i gf_mul_x16(__m256i t) {
    const __m256i poly = _mm256_set_epi64x(0, 0x87, 0, 0x87);
    const __m256i out = _mm256_bsrli_epi128(t, 14);
    return _mm256_xor_si256(_mm256_bslli_epi128(t, 2), _mm256_clmulepi64_epi128(out, poly, 0x00));
}

template <bool Decrypt>
XTS_VAES inline __m256i round256(__m256i x, __m256i k) {
    return Decrypt ? _mm256_aesdec_epi128(x, k) : _mm256_aesenc_epi128(x, k);
}

template <bool Decrypt>
XTS_VAES inline __m256i last256(__m256i x, __m256i k) {
    return Decrypt ? _mm256_aesdeclast_epi128(x, k) : _mm256_aesenclast_epi128(x, k);
}

template <bool Decrypt>
XTS_VAES inline __m128i round128(__m128i x, __m128i k) {
    return Decrypt ? _mm_aesdec_si128(x, k) : _mm_aesenc_si128(x, k);
}

template <bool Decrypt>
XTS_VAES inline __m128i last128(__m128i x, __m128i k) {
    return Decrypt ? _mm_aesdeclast_si128(x, k) : _mm_aesenclast_si128(x, k);
}

// Sixteen blocks at p with the tweak pairs tw.
template <bool Decrypt>
XTS_VAES inline void blocks16(uint8_t* p, const __m256i* tw, const round_keys& rk) {
    __m256i x[kPairs];
    auto* v = reinterpret_cast<__m256i_u*>(p);
#pragma GCC unroll 8
    for (size_t i = 0; i < kPairs; ++i)
        x[i] = _mm256_xor_si256(_mm256_xor_si256(_mm256_loadu_si256(v + i), tw[i]), rk.k[0]);
#pragma GCC unroll 13
    for (int r = 1; r < kRounds; ++r) {
#pragma GCC unroll 8
        for (size_t i = 0; i < kPairs; ++i)
            x[i] = round256<Decrypt>(x[i], rk.k[r]);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < kPairs; ++i)
        _mm256_storeu_si256(v + i, _mm256_xor_si256(last256<Decrypt>(x[i], rk.k[kRounds]), tw[i]));
}

// One block at p with tweak t.
template <bool Decrypt>
XTS_VAES inline void block1(uint8_t* p, __m128i t, const round_keys& rk) {
    auto* v = reinterpret_cast<__m128i_u*>(p);
    __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(v), t), rk.x[0]);
    for (int r = 1; r < kRounds; ++r)
        x = round128<Decrypt>(x, rk.x[r]);
    _mm_storeu_si128(v, _mm_xor_si128(last128<Decrypt>(x, rk.x[kRounds]), t));
}

// The tweaks of kUnitsPerBatch units from unit on, encrypted together.
XTS_VAES inline void unit_tweaks(uint64_t unit, __m128i* t, const round_keys& trk) {
    __m256i x[kUnitsPerBatch / 2];
    for (size_t i = 0; i < kUnitsPerBatch / 2; ++i) {
        const auto lo = static_cast<long long>(unit + 2 * i);
        const auto hi = static_cast<long long>(unit + 2 * i + 1);
        x[i] = _mm256_xor_si256(_mm256_set_epi64x(0, hi, 0, lo), trk.k[0]);
    }
    for (int r = 1; r < kRounds; ++r)
        for (size_t i = 0; i < kUnitsPerBatch / 2; ++i)
            x[i] = _mm256_aesenc_epi128(x[i], trk.k[r]);
    for (size_t i = 0; i < kUnitsPerBatch / 2; ++i) {
        x[i] = _mm256_aesenclast_epi128(x[i], trk.k[kRounds]);
        t[2 * i] = _mm256_castsi256_si128(x[i]);
        t[2 * i + 1] = _mm256_extracti128_si256(x[i], 1);
    }
}

// The m <= 32 blocks of one unit whose first tweak is t.
template <bool Decrypt>
XTS_VAES inline void one_unit(uint8_t* p, uint64_t m, __m128i t, const round_keys& drk) {
    if (m == kUnitBlocks) {
        __m256i tw[kPairs];
        for (size_t i = 0; i < kPairs; ++i) {
            const __m128i a = t;
            t = gf_double(t);
            tw[i] = _mm256_set_m128i(t, a);
            t = gf_double(t);
        }
        blocks16<Decrypt>(p, tw, drk);
        for (size_t i = 0; i < kPairs; ++i)
            tw[i] = gf_mul_x16(tw[i]);
        blocks16<Decrypt>(p + 16 * XTS_BLOCK_SIZE, tw, drk);
        return;
    }
    // A short last unit: block by block.
    for (; m > 0; --m, p += XTS_BLOCK_SIZE) {
        block1<Decrypt>(p, t, drk);
        t = gf_double(t);
    }
}

template <bool Decrypt>
XTS_VAES void xts_vaes(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                       const xts_aes_key* tweak) {
    round_keys drk;
    round_keys trk;
    load_keys(Decrypt ? data->dec : data->enc, drk);
    load_keys(tweak->enc, trk);
    while (nblocks > 0) {
        const uint64_t units =
            std::min<uint64_t>(kUnitsPerBatch, (nblocks + kUnitBlocks - 1) / kUnitBlocks);
        __m128i t[kUnitsPerBatch];
        unit_tweaks(unit, t, trk);
        for (uint64_t u = 0; u < units; ++u) {
            const uint64_t m = std::min(nblocks, kUnitBlocks);
            one_unit<Decrypt>(p, m, t[u], drk);
            p += m * XTS_BLOCK_SIZE;
            nblocks -= m;
        }
        unit += units;
    }
    // The round keys leave no copy on the stack; the upper register halves are cleared.
    explicit_bzero(&drk, sizeof drk);
    explicit_bzero(&trk, sizeof trk);
    _mm256_zeroupper();
}

}  // namespace

void xts_vaes_encrypt(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                      const xts_aes_key* tweak) noexcept {
    xts_vaes<false>(p, nblocks, unit, data, tweak);
}

void xts_vaes_decrypt(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                      const xts_aes_key* tweak) noexcept {
    xts_vaes<true>(p, nblocks, unit, data, tweak);
}
