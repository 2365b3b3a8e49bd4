// SHA-256: the portable block function (in two compilations), the SHA-NI block
// function, chosen at run time, the streaming context and its state text.
#include "libpal/hash/sha256.h"

#include <immintrin.h>

#include <array>
#include <cstring>
#include <iterator>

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

// Four schedule words side by side; GCC and Clang map this onto the vector registers
// (SSE2, which every x86-64 processor has, or AVX2).
typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));

// Four big-endian words from the message, swapped in the vector register (bytes within
// 16-bit lanes, then the lanes within each word: cheap on SSE2 too).
// The swap is the one a little-endian host needs.
static_assert(std::endian::native == std::endian::little);
PL_INLINE u32x4 load_be32x4(const uint8_t* p) {
    u16x8 h;
    memcpy(&h, p, sizeof h);
    h = (h << 8) | (h >> 8);
    h = __builtin_shufflevector(h, h, 1, 0, 3, 2, 5, 4, 7, 6);
    u32x4 w;
    memcpy(&w, &h, sizeof w);
    return w;
}

PL_INLINE u32x4 k_quad(size_t i) {
    u32x4 k;
    memcpy(&k, kK + i, sizeof k);
    return k;
}

PL_INLINE u32x4 rotr4(u32x4 x, int n) {
    return (x >> n) | (x << (32 - n));
}

PL_INLINE u32x4 small_sigma1(u32x4 x) {
    return rotr4(x, 17) ^ rotr4(x, 19) ^ (x >> 10);
}

// Computes the schedule words W[4t] .. W[4t + 3] in the ring w of four quads and stores
// them with the round constants added. W[4t + 2] and W[4t + 3] need W[4t] and W[4t + 1],
// so sigma1 runs twice, each time on two lanes (the others zero, which sigma1 keeps 0).
template <size_t T>
PL_INLINE void sha256_schedule_quad(u32x4 (&w)[4], uint32_t (&wk)[64]) {
    const u32x4 zero{};
    const u32x4 w16 = w[T % 4];
    const u32x4 w15 = __builtin_shufflevector(w16, w[(T + 1) % 4], 1, 2, 3, 4);
    const u32x4 w7 = __builtin_shufflevector(w[(T + 2) % 4], w[(T + 3) % 4], 1, 2, 3, 4);
    u32x4 x = w16 + (rotr4(w15, 7) ^ rotr4(w15, 18) ^ (w15 >> 3)) + w7;
    x += small_sigma1(__builtin_shufflevector(w[(T + 3) % 4], zero, 2, 3, 4, 4));
    x += small_sigma1(__builtin_shufflevector(x, zero, 4, 4, 0, 1));
    w[T % 4] = x;
    const u32x4 sum = x + k_quad(4 * T);
    memcpy(wk + 4 * T, &sum, sizeof sum);
    // The rounds read these words one by one from memory; without this the compiler
    // keeps the vector and extracts each lane, which costs more than a load.
    __asm__("" : "+m"(wk[4 * T]), "+m"(wk[4 * T + 1]), "+m"(wk[4 * T + 2]), "+m"(wk[4 * T + 3]));
}

// The schedule runs in vector registers sixteen rounds ahead of the rounds that use it,
// so the vector units work beside the scalar ones; each round adds one word that already
// holds W[i] + K[i].
PL_INLINE void sha256_blocks_body(uint32_t state[8], const uint8_t* p, size_t n) {
    for (; n != 0; --n, p += 64) {
        u32x4 w[4];
        alignas(16) uint32_t wk[64];
        for (size_t i = 0; i < 4; ++i) {
            w[i] = load_be32x4(p + 16 * i);
            const u32x4 sum = w[i] + k_quad(4 * i);
            memcpy(wk + 4 * i, &sum, sizeof sum);
        }
        uint32_t v[8];
        memcpy(v, state, sizeof v);
        // Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)); a ^ b of one round is b ^ c of the next.
        uint32_t bc = v[1] ^ v[2];
        // Round i: a..h sit at v[(8 - i % 8) % 8] and the next seven words; d takes
        // d + T1 (the next e) and h takes T1 + T2 (the next a). (Unlike SHA-512, summing
        // the next e apart from T1 does not pay here: the rounds are bound by the number
        // of operations, not by the chain through e.)
        unroll<64>([&](auto ic) __attribute__((always_inline)) {
            constexpr size_t i = ic;
            if constexpr (i % 4 == 0 && i + 16 < 64)
                sha256_schedule_quad<i / 4 + 4>(w, wk);
            constexpr size_t o = (8 - i % 8) % 8;
            const uint32_t a = v[o], b = v[(o + 1) % 8];
            const uint32_t e = v[(o + 4) % 8], f = v[(o + 5) % 8], g = v[(o + 6) % 8];
            uint32_t& d = v[(o + 3) % 8];
            uint32_t& h = v[(o + 7) % 8];
            const uint32_t hk = h + wk[i];
            const uint32_t ch = g ^ (e & (f ^ g));
            const uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
            const uint32_t ab = a ^ b;
            const uint32_t maj = b ^ (ab & bc);
            bc = ab;
            // The next e is summed apart from T1 so that Sigma1(e), the slowest term,
            // comes last: the chain from e to the next e is what bounds the speed.
            const uint32_t t1 = hk + ch + s1;
            d += t1;
            h = t1 + (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + maj;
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
    __m128i wk =
        _mm_add_epi32(r.msg[Q % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * Q)));
    r.cdgh = _mm_sha256rnds2_epu32(r.cdgh, r.abef, wk);
    if constexpr (Q >= 3 && Q <= 14) {
        const __m128i w7 = _mm_alignr_epi8(r.msg[Q % 4], r.msg[(Q + 3) % 4], 4);
        r.msg[(Q + 1) % 4] =
            _mm_sha256msg2_epu32(_mm_add_epi32(r.msg[(Q + 1) % 4], w7), r.msg[Q % 4]);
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

// The context's fields in state-text order.
template <typename C>
auto sha256_fields(C* c) {
    return std::array{
        hash_state_field(&c->bit_count, 1), hash_state_field(c->state, std::size(c->state)),
        hash_state_field(&c->held, 1), hash_state_field(c->buffer, std::size(c->buffer))};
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
    // held always matches the count: pl_sha256_set_ctx refuses a text where it does not.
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

int pl_sha256_get_ctx(const pl_sha256_ctx* ctx, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    return save_state(*ctx, sha256_fields<const pl_sha256_ctx>, buf, size);
}

int pl_sha256_set_ctx(pl_sha256_ctx* ctx, const char* text) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    // The held count drives update and final, so it must be the one the bit count
    // implies; and only whole bytes are ever hashed.
    return load_state(*ctx, text, sha256_fields<pl_sha256_ctx>, [](const pl_sha256_ctx& c) {
        return (c.bit_count & 7) == 0 && c.held == (c.bit_count >> 3) % 64;
    });
}
