// SHA-256: the portable block function (in two compilations), the SHA-NI block
// function, chosen at run time, and the streaming context.
#include "libpal/hash/sha256.h"

#include <immintrin.h>

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/hash_bytes.h"
#include "libpal/hash/hash_cpu.h"

namespace {

using namespace pl_hash;

// Round constants: the first 32 bits of the fractional parts of the cube roots of the
// first 64 primes.
alignas(64) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

PL_INLINE void sha256_blocks_body(uint32_t state[8], const uint8_t* p, size_t n) {
    for (; n != 0; --n, p += 64) {
        uint32_t w[16];
        for (size_t i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        uint32_t v[8];
        memcpy(v, state, sizeof v);
        // Round i: a..h sit at v[(8 - i % 8) % 8] and the next seven words; d takes
        // d + T1 (the next e) and h takes T1 + T2 (the next a).
        unroll<64>([&](auto ic) __attribute__((always_inline)) {
            constexpr size_t i = ic;
            constexpr size_t o = (8 - i % 8) % 8;
            const uint32_t a = v[o], b = v[(o + 1) % 8], c = v[(o + 2) % 8];
            const uint32_t e = v[(o + 4) % 8], f = v[(o + 5) % 8], g = v[(o + 6) % 8];
            uint32_t& d = v[(o + 3) % 8];
            uint32_t& h = v[(o + 7) % 8];
            if constexpr (i >= 16) {
                const uint32_t w15 = w[(i - 15) % 16], w2 = w[(i - 2) % 16];
                w[i % 16] += (std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3)) +
                             w[(i - 7) % 16] +
                             (std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10));
            }
            const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                                (g ^ (e & (f ^ g))) + kK[i] + w[i % 16];
            const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) +
                                ((a & b) | (c & (a | b)));
            d += t1;
            h = t1 + t2;
        });
        for (size_t i = 0; i < 8; ++i)
            state[i] += v[i];
    }
}

// The portable body in two compilations: as is, and with three-operand rotates (BMI2)
// for processors without SHA-NI.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* p, size_t n) {
    sha256_blocks_body(state, p, n);
}

[[gnu::target("avx2,bmi2")]] void sha256_blocks_avx2(uint32_t state[8], const uint8_t* p,
                                                     size_t n) {
    sha256_blocks_body(state, p, n);
}

// SHA-NI: the state lives as the word pairs ABEF and CDGH; each sha256rnds2 does two
// rounds, so a quad of four message words takes two calls. sha256msg1, an add of the
// words seven back and sha256msg2 extend the schedule. Quad Q works on msg[Q % 4].
// The quads are templates rather than a lambda so that they carry the target attribute
// and inline.
#define PL_SHANI [[gnu::target("sha,sse4.1,ssse3")]]
struct sha256_ni_regs {
    __m128i abef;
    __m128i cdgh;
    __m128i msg[4];
};

template <size_t Q>
PL_SHANI PL_INLINE void sha256_ni_quad(sha256_ni_regs& r, const uint8_t* p) {
    if constexpr (Q < 4) {
        const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
        r.msg[Q] =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * Q)), swap);
    }
    __m128i wk = _mm_add_epi32(r.msg[Q % 4],
                               _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * Q)));
    r.cdgh = _mm_sha256rnds2_epu32(r.cdgh, r.abef, wk);
    if constexpr (Q >= 3 && Q <= 14) {
        const __m128i w7 = _mm_alignr_epi8(r.msg[Q % 4], r.msg[(Q + 3) % 4], 4);
        r.msg[(Q + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(r.msg[(Q + 1) % 4], w7),
                                                  r.msg[Q % 4]);
    }
    wk = _mm_shuffle_epi32(wk, 0x0e);
    r.abef = _mm_sha256rnds2_epu32(r.abef, r.cdgh, wk);
    if constexpr (Q >= 1 && Q <= 12)
        r.msg[(Q - 1) % 4] = _mm_sha256msg1_epu32(r.msg[(Q - 1) % 4], r.msg[Q % 4]);
}

template <size_t... Q>
PL_SHANI PL_INLINE void sha256_ni_block(sha256_ni_regs& r, const uint8_t* p,
                                                   std::index_sequence<Q...>) {
    (sha256_ni_quad<Q>(r, p), ...);
}

PL_SHANI void sha256_blocks_shani(uint32_t state[8], const uint8_t* p, size_t n) {
    // state[0..3] = A B C D and state[4..7] = E F G H, lane 0 first.
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
    for (; n != 0; --n, p += 64) {
        sha256_ni_regs r{abef, cdgh, {}};
        sha256_ni_block(r, p, std::make_index_sequence<16>{});
        abef = _mm_add_epi32(r.abef, abef);
        cdgh = _mm_add_epi32(r.cdgh, cdgh);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

void sha256_blocks(uint32_t state[8], const uint8_t* p, size_t n) {
    const unsigned f = hash_cpu_features();
    if (f & HASH_CPU_SHA_NI)
        sha256_blocks_shani(state, p, n);
    else if (f & HASH_CPU_AVX2)
        sha256_blocks_avx2(state, p, n);
    else
        sha256_blocks_portable(state, p, n);
}

}  // namespace

void pl_sha256_init(pl_sha256_ctx* ctx) noexcept {
    if (ctx == nullptr)
        return;
    static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    ctx->bit_count = 0;
    memcpy(ctx->state, kInit, sizeof kInit);
    ctx->held = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void pl_sha256_update(pl_sha256_ctx* ctx, const void* data, size_t len) noexcept {
    if (ctx == nullptr || len == 0)
        return;
    if (!PAL_CHECK(data != nullptr, "data"))
        return;
    ctx->bit_count += uint64_t{len} << 3;
    // held is kept with the count; a saved state that disagrees is read by held.
    ctx->held = static_cast<uint32_t>(
        feed<64>(ctx->buffer, ctx->held % 64, static_cast<const uint8_t*>(data), len,
                 [ctx](const uint8_t* p, size_t n) { sha256_blocks(ctx->state, p, n); }));
}

void pl_sha256_final(pl_sha256_ctx* ctx, uint8_t* digest) noexcept {
    if (ctx == nullptr || digest == nullptr)
        return;
    uint8_t tail[128] = {0x80};
    uint8_t length[8];
    store_be64(length, ctx->bit_count);
    const size_t held = ctx->held % 64;
    pl_sha256_update(ctx, tail, (held < 56 ? 56 : 120) - held);
    pl_sha256_update(ctx, length, sizeof length);
    for (size_t i = 0; i < 8; ++i)
        store_be32(digest + 4 * i, ctx->state[i]);
    wipe(ctx, sizeof *ctx);
}

void pl_sha256(const void* data, size_t len, uint8_t* digest) noexcept {
    pl_sha256_ctx ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, len);
    pl_sha256_final(&ctx, digest);
}
