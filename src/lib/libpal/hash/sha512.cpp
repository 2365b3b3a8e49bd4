// SHA-512: the block function (fully unrolled, the message schedule in vector registers
// beside the scalar rounds) in three compilations chosen at run time, and the streaming
// context.
#include "libpal/hash/sha512.h"

#include <array>
#include <cstring>
#include <iterator>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/hash_bytes.h"
#include "libpal/hash/hash_cpu.h"

namespace {

using namespace pl_hash;

// Round constants: the first 64 bits of the fractional parts of the cube roots of the
// first 80 primes.
alignas(64) constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

PL_INLINE uint64_t big_sigma0(uint64_t a) {
    return std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39);
}

PL_INLINE uint64_t big_sigma1(uint64_t e) {
    return std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41);
}

// Two schedule words side by side; GCC and Clang map this onto the vector registers
// (SSE2, which every x86-64 processor has, or AVX-512 with its vector rotate).
typedef uint64_t u64x2 __attribute__((vector_size(16)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));

// Two big-endian words from the message, swapped in the vector register (bytes within
// 16-bit lanes, then the lanes within each word: cheap on SSE2 too). Building the pair
// from two scalar loads goes through the stack and stalls on store forwarding.
// The swap is the one a little-endian host needs.
static_assert(std::endian::native == std::endian::little);
PL_INLINE u64x2 load_be64x2(const uint8_t* p) {
    u16x8 h;
    memcpy(&h, p, sizeof h);
    h = (h << 8) | (h >> 8);
    h = __builtin_shufflevector(h, h, 3, 2, 1, 0, 7, 6, 5, 4);
    u64x2 w;
    memcpy(&w, &h, sizeof w);
    return w;
}

// Round constants k[i] and k[i + 1] as one vector load.
PL_INLINE u64x2 k_pair(size_t i) {
    u64x2 k;
    memcpy(&k, kK + i, sizeof k);
    return k;
}

PL_INLINE u64x2 rotr2(u64x2 x, int n) {
    return (x >> n) | (x << (64 - n));
}

// Computes the schedule pair W[2t], W[2t + 1] in the ring w of eight pairs (W[t] and
// W[t + 1] need only words up to W[t - 1]) and stores it with the round constants added.
template <size_t T>
PL_INLINE void sha512_schedule_pair(u64x2 (&w)[8], uint64_t (&wk)[80]) {
    const u64x2 w16 = w[T % 8];
    const u64x2 w15 = __builtin_shufflevector(w16, w[(T + 1) % 8], 1, 2);
    const u64x2 w7 = __builtin_shufflevector(w[(T + 4) % 8], w[(T + 5) % 8], 1, 2);
    const u64x2 w2 = w[(T + 7) % 8];
    const u64x2 s0 = rotr2(w15, 1) ^ rotr2(w15, 8) ^ (w15 >> 7);
    const u64x2 s1 = rotr2(w2, 19) ^ rotr2(w2, 61) ^ (w2 >> 6);
    w[T % 8] = w16 + s0 + w7 + s1;
    const u64x2 sum = w[T % 8] + k_pair(2 * T);
    memcpy(wk + 2 * T, &sum, sizeof sum);
    // The rounds read these words one by one from memory; without this the compiler
    // keeps the vector and extracts each half, which costs more than a load.
    __asm__("" : "+m"(wk[2 * T]), "+m"(wk[2 * T + 1]));
}

// The schedule runs in vector registers sixteen rounds ahead of the rounds that use
// it, so the vector units work beside the scalar ones; each round adds one word that
// already holds W[i] + K[i].
PL_INLINE void sha512_blocks_body(uint64_t state[8], const uint8_t* p, size_t n) {
    for (; n != 0; --n, p += 128) {
        u64x2 w[8];
        alignas(16) uint64_t wk[80];
        for (size_t i = 0; i < 8; ++i) {
            w[i] = load_be64x2(p + 16 * i);
            const u64x2 sum = w[i] + k_pair(2 * i);
            memcpy(wk + 2 * i, &sum, sizeof sum);
        }
        uint64_t v[8];
        memcpy(v, state, sizeof v);
        // Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)); a ^ b of one round is b ^ c of the next.
        uint64_t bc = v[1] ^ v[2];
        // Round i: a..h sit at v[(8 - i % 8) % 8] and the next seven words; d takes
        // d + T1 (the next e) and h takes T1 + T2 (the next a).
        unroll<80>([&](auto ic) __attribute__((always_inline)) {
            constexpr size_t i = ic;
            if constexpr (i % 2 == 0 && i + 16 < 80)
                sha512_schedule_pair<i / 2 + 8>(w, wk);
            constexpr size_t o = (8 - i % 8) % 8;
            const uint64_t a = v[o], b = v[(o + 1) % 8];
            const uint64_t e = v[(o + 4) % 8], f = v[(o + 5) % 8], g = v[(o + 6) % 8];
            uint64_t& d = v[(o + 3) % 8];
            uint64_t& h = v[(o + 7) % 8];
            const uint64_t hk = h + wk[i];
            const uint64_t ch = g ^ (e & (f ^ g));
            const uint64_t s1 = big_sigma1(e);
            const uint64_t ab = a ^ b;
            const uint64_t maj = b ^ (ab & bc);
            bc = ab;
            // The next e is summed apart from T1 so that Sigma1(e), the slowest term,
            // comes last: the chain from e to the next e is what bounds the speed.
            d = d + hk + ch + s1;
            h = hk + ch + s1 + big_sigma0(a) + maj;
        });
        for (size_t i = 0; i < 8; ++i)
            state[i] += v[i];
    }
}

// One body, three compilations: the portable one, one with three-operand rotates
// (BMI2) and AVX2, and one that adds the AVX-512 vector rotates for the schedule.
void sha512_blocks_portable(uint64_t state[8], const uint8_t* p, size_t n) {
    sha512_blocks_body(state, p, n);
}

[[gnu::target("avx2,bmi2")]] void sha512_blocks_avx2(uint64_t state[8], const uint8_t* p,
                                                     size_t n) {
    sha512_blocks_body(state, p, n);
}

[[gnu::target("avx2,bmi2,avx512f,avx512vl")]] void sha512_blocks_avx512(uint64_t state[8],
                                                                        const uint8_t* p,
                                                                        size_t n) {
    sha512_blocks_body(state, p, n);
}

void sha512_blocks(uint64_t state[8], const uint8_t* p, size_t n) {
    const unsigned f = hash_cpu_features();
    if (f & HASH_CPU_AVX512)
        sha512_blocks_avx512(state, p, n);
    else if (f & HASH_CPU_AVX2)
        sha512_blocks_avx2(state, p, n);
    else
        sha512_blocks_portable(state, p, n);
}

// The context's fields in state-text order.
template <typename C>
auto sha512_fields(C* c) {
    return std::array{hash_state_field(c->state, std::size(c->state)),
                      hash_state_field(&c->count_lo, 1), hash_state_field(&c->count_hi, 1),
                      hash_state_field(c->buffer, std::size(c->buffer))};
}

}  // namespace

void pl_sha512_init(pl_sha512_ctx* ctx) noexcept {
    if (ctx == nullptr)
        return;
    static constexpr uint64_t kInit[8] = {
        0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
        0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
    };
    memcpy(ctx->state, kInit, sizeof kInit);
    ctx->count_lo = 0;
    ctx->count_hi = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void pl_sha512_update(pl_sha512_ctx* ctx, const void* data, size_t len) noexcept {
    if (ctx == nullptr || len == 0)
        return;
    if (!PAL_CHECK(data != nullptr, "data"))
        return;
    const size_t held = (ctx->count_lo >> 3) % 128;
    // 128-bit bit count: len * 8 split over the two words, with the carry.
    const uint64_t add_lo = uint64_t{len} << 3;
    const uint64_t add_hi = uint64_t{len} >> 61;
    ctx->count_lo += add_lo;
    ctx->count_hi += add_hi + (ctx->count_lo < add_lo ? 1 : 0);
    feed<128>(ctx->buffer, held, static_cast<const uint8_t*>(data), len,
              [ctx](const uint8_t* p, size_t n) { sha512_blocks(ctx->state, p, n); });
}

void pl_sha512_final(pl_sha512_ctx* ctx, uint8_t* digest) noexcept {
    if (ctx == nullptr || digest == nullptr)
        return;
    uint8_t tail[256] = {0x80};
    uint8_t length[16];
    store_be64(length, ctx->count_hi);
    store_be64(length + 8, ctx->count_lo);
    const size_t held = (ctx->count_lo >> 3) % 128;
    pl_sha512_update(ctx, tail, (held < 112 ? 112 : 240) - held);
    pl_sha512_update(ctx, length, sizeof length);
    for (size_t i = 0; i < 8; ++i)
        store_be64(digest + 8 * i, ctx->state[i]);
    wipe(ctx, sizeof *ctx);
}

void pl_sha512(const void* data, size_t len, uint8_t* digest) noexcept {
    pl_sha512_ctx ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, digest);
}

int pl_sha512_get_ctx(const pl_sha512_ctx* ctx, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    return save_state(*ctx, sha512_fields<const pl_sha512_ctx>, buf, size);
}

int pl_sha512_set_ctx(pl_sha512_ctx* ctx, const char* text) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    // Only whole bytes are ever hashed: a bit count with its low bits set is no state
    // this code wrote.
    return load_state(*ctx, text, sha512_fields<pl_sha512_ctx>,
                      [](const pl_sha512_ctx& c) { return (c.count_lo & 7) == 0; });
}
