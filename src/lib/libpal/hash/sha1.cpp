// SHA-1: the portable block function, the block function with a vector message schedule
// (AVX2, AVX-512), the SHA-NI block function, chosen at run time, the streaming context
// and its state text.
#include "libpal/hash/sha1.h"

#include <immintrin.h>

#include <array>
#include <cstring>
#include <iterator>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/hash_bytes.h"
#include "libpal/hash/hash_cpu.h"

namespace {

using namespace pl_hash;

constexpr uint32_t kK[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

PL_INLINE void sha1_blocks_body(uint32_t state[5], const uint8_t* p, size_t n) {
    for (; n != 0; --n, p += 64) {
        uint32_t w[16];
        for (size_t i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
        // Step i: a..e sit at v[(5 - i % 5) % 5] and the next four words; the new a goes
        // where e was, and b is rotated in place.
        unroll<80>([&](auto ic) __attribute__((always_inline)) {
            constexpr size_t i = ic;
            constexpr size_t ia = (5 - i % 5) % 5;
            const uint32_t a = v[ia], c = v[(ia + 2) % 5], d = v[(ia + 3) % 5];
            uint32_t& b = v[(ia + 1) % 5];
            uint32_t& e = v[(ia + 4) % 5];
            if constexpr (i >= 16) {
                w[i % 16] =
                    std::rotl(w[(i - 3) % 16] ^ w[(i - 8) % 16] ^ w[(i - 14) % 16] ^ w[i % 16], 1);
            }
            uint32_t f;
            if constexpr (i < 20)
                f = d ^ (b & (c ^ d));
            else if constexpr (i < 40 || i >= 60)
                f = b ^ c ^ d;
            else
                f = (b & c) | (d & (b | c));
            e += std::rotl(a, 5) + f + kK[i / 20] + w[i % 16];
            b = std::rotl(b, 30);
        });
        for (size_t i = 0; i < 5; ++i)
            state[i] += v[i];
    }
}

// The portable body, for processors without AVX2.
void sha1_blocks_portable(uint32_t state[5], const uint8_t* p, size_t n) {
    sha1_blocks_body(state, p, n);
}

// Without SHA-NI: the message schedule runs in vector registers and yields W[i] + K for
// each step, so the scalar rounds only add one word from memory. A 256-bit register holds
// four words of two blocks side by side (the low half the first block's, the high half
// the second's), so one vector step serves eight rounds; the schedule of the next two
// blocks is computed while the rounds of these two run, which keeps the vector and scalar
// units busy at once. The scalar rounds set the pace: rotates come from BMI2 (rorx, which
// leaves its source intact), and-not from BMI1. The schedule is written with the
// compiler's vector types, not intrinsics, so that one text compiles for AVX2 and for
// AVX-512 VL, where the vector rotate and the three-way exclusive or are one instruction.
using v4u = uint32_t __attribute__((vector_size(16)));
using v8u = uint32_t __attribute__((vector_size(32)));
using v16b = uint8_t __attribute__((vector_size(16)));

PL_INLINE v4u load_be_words(const uint8_t* p) {
    v16b x;
    memcpy(&x, p, sizeof x);
    return reinterpret_cast<v4u>(
        __builtin_shufflevector(x, x, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

// In place: a 256-bit vector passed or returned by value would change the calling
// convention of functions compiled without AVX.
template <int N>
PL_INLINE void rotl_v(v8u& x) {
    x = (x << N) | (x >> (32 - N));
}

// Schedule step Q (0..19) of blocks p0 and p1: w[Q] = W[4Q .. 4Q+3] of each, and the
// eight words w[Q] + K at wk[8Q ..] (the first block's four, then the second's). Every
// shuffle stays within its block's half.
template <size_t Q>
PL_INLINE void sha1v_sched(v8u (&w)[20], uint32_t* wk, const uint8_t* p0, const uint8_t* p1) {
    const v8u zero = {0, 0, 0, 0, 0, 0, 0, 0};
    if constexpr (Q < 4) {
        w[Q] = __builtin_shufflevector(load_be_words(p0 + 16 * Q), load_be_words(p1 + 16 * Q), 0, 1,
                                       2, 3, 4, 5, 6, 7);
    } else if constexpr (Q < 8) {
        // W[i+j] = rotl1(W[i+j-3] ^ W[i+j-8] ^ W[i+j-14] ^ W[i+j-16]), i = 4Q: the fourth
        // word needs the first of the same step, so it is taken as zero here and its part
        // added after the rotate: rotl1(x ^ W[i]) = rotl1(x) ^ rotl1(W[i]).
        const v8u w3 = __builtin_shufflevector(w[Q - 1], zero, 1, 2, 3, 8, 5, 6, 7, 8);
        const v8u w14 = __builtin_shufflevector(w[Q - 4], w[Q - 3], 2, 3, 8, 9, 6, 7, 12, 13);
        v8u t = w3 ^ w[Q - 2] ^ w14 ^ w[Q - 4];
        rotl_v<1>(t);
        v8u first = __builtin_shufflevector(t, zero, 8, 8, 8, 0, 8, 8, 8, 4);
        rotl_v<1>(first);
        w[Q] = t ^ first;
    } else {
        // From step 32 on, W[i] = rotl2(W[i-6] ^ W[i-16] ^ W[i-28] ^ W[i-32]) (the
        // recurrence applied to itself): no word depends on another of the same step.
        const v8u w6 = __builtin_shufflevector(w[Q - 2], w[Q - 1], 2, 3, 8, 9, 6, 7, 12, 13);
        w[Q] = w6 ^ w[Q - 4] ^ w[Q - 7] ^ w[Q - 8];
        rotl_v<2>(w[Q]);
    }
    const v8u sum = w[Q] + kK[Q / 5];
    memcpy(wk + 8 * Q, &sum, sizeof sum);
}

// The next two blocks, whose schedule the rounds of this pair compute.
struct sha1v_next {
    v8u w[20];
    uint32_t* wk;
    const uint8_t* p0;
    const uint8_t* p1;
};

// Round I of block H (0, 1) of the pair on v (a..e at rotating places, as in the portable
// body), W + K from wk; every eighth round also takes one schedule step of the next pair.
template <size_t H, size_t I>
PL_INLINE void sha1v_round(uint32_t (&v)[5], const uint32_t* wk, sha1v_next& nx) {
    if constexpr (I % 8 == 0)
        sha1v_sched<H * 10 + I / 8>(nx.w, nx.wk, nx.p0, nx.p1);
    constexpr size_t ia = (5 - I % 5) % 5;
    const uint32_t a = v[ia], c = v[(ia + 2) % 5], d = v[(ia + 3) % 5];
    uint32_t& b = v[(ia + 1) % 5];
    uint32_t& e = v[(ia + 4) % 5];
    // a, the word the last round made, is added last: the chain from round to round is
    // one rotate and one add; b, c and d were known a round earlier.
    e += wk[I / 4 * 8 + H * 4 + I % 4];
    if constexpr (I < 20) {
        // Ch as two parts that never share a bit, so they add: (b & c) + (~b & d).
        e += d & ~b;
        e += b & c;
    } else if constexpr (I < 40 || I >= 60) {
        e += b ^ c ^ d;
    } else {
        // Maj as (c & d) + (b & (c ^ d)): the parts never share a bit, and the first
        // does not wait for b.
        e += c & d;
        e += b & (c ^ d);
    }
    e += std::rotl(a, 5);
    b = std::rotl(b, 30);
}

template <size_t H, size_t... I>
PL_INLINE void sha1v_block(uint32_t state[5], const uint32_t* wk, sha1v_next& nx,
                           std::index_sequence<I...>) {
    uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
    (sha1v_round<H, I>(v, wk, nx), ...);
    for (size_t i = 0; i < 5; ++i)
        state[i] += v[i];
}

template <size_t... Q>
PL_INLINE void sha1v_schedule(sha1v_next& nx, std::index_sequence<Q...>) {
    (sha1v_sched<Q>(nx.w, nx.wk, nx.p0, nx.p1), ...);
}

PL_INLINE void sha1v_blocks_body(uint32_t state[5], const uint8_t* p, size_t n) {
    if (n == 0)
        return;
    alignas(32) uint32_t wk[2][160];
    // A block without a partner (the last of an odd count) is scheduled twice: no read
    // past the input, no branch in the schedule.
    sha1v_next nx{{}, wk[0], p, n > 1 ? p + 64 : p};
    sha1v_schedule(nx, std::make_index_sequence<20>{});
    for (size_t j = 0; j < n; j += 2, p += 128) {
        const uint32_t* cur = wk[j / 2 % 2];
        nx.wk = wk[(j / 2 + 1) % 2];
        nx.p0 = j + 2 < n ? p + 128 : p;
        nx.p1 = j + 3 < n ? p + 192 : nx.p0;
        sha1v_block<0>(state, cur, nx, std::make_index_sequence<80>{});
        if (j + 1 < n)
            sha1v_block<1>(state, cur, nx, std::make_index_sequence<80>{});
    }
}

[[gnu::target("avx2,bmi,bmi2")]] void sha1_blocks_avx2(uint32_t state[5], const uint8_t* p,
                                                       size_t n) {
    sha1v_blocks_body(state, p, n);
}

[[gnu::target("avx512f,avx512vl,avx2,bmi,bmi2")]] void sha1_blocks_avx512(uint32_t state[5],
                                                                          const uint8_t* p,
                                                                          size_t n) {
    sha1v_blocks_body(state, p, n);
}

// SHA-NI: each sha1rnds4 does four rounds on ABCD with E folded into the message words
// (sha1nexte); sha1msg1, xor and sha1msg2 extend the schedule four words at a time.
// Quad Q works on msg[Q % 4]; the schedule steps for later quads interleave with it.
// The quads are templates rather than a lambda so that they carry the target attribute
// and inline.
#define PL_SHANI [[gnu::target("sha,sse4.1,ssse3")]]
struct sha1_ni_regs {
    __m128i abcd;
    __m128i e[2];
    __m128i msg[4];
};

template <size_t Q>
PL_SHANI PL_INLINE void sha1_ni_quad(sha1_ni_regs& r, const uint8_t* p) {
    if constexpr (Q < 4) {
        const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
        r.msg[Q] =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * Q)), swap);
    }
    if constexpr (Q == 0)
        r.e[0] = _mm_add_epi32(r.e[0], r.msg[0]);
    else
        r.e[Q % 2] = _mm_sha1nexte_epu32(r.e[Q % 2], r.msg[Q % 4]);
    r.e[(Q + 1) % 2] = r.abcd;
    if constexpr (Q >= 3 && Q <= 18)
        r.msg[(Q + 1) % 4] = _mm_sha1msg2_epu32(r.msg[(Q + 1) % 4], r.msg[Q % 4]);
    r.abcd = _mm_sha1rnds4_epu32(r.abcd, r.e[Q % 2], Q / 5);
    if constexpr (Q >= 1 && Q <= 16)
        r.msg[(Q - 1) % 4] = _mm_sha1msg1_epu32(r.msg[(Q - 1) % 4], r.msg[Q % 4]);
    if constexpr (Q >= 2 && Q <= 17)
        r.msg[(Q - 2) % 4] = _mm_xor_si128(r.msg[(Q - 2) % 4], r.msg[Q % 4]);
}

template <size_t... Q>
PL_SHANI PL_INLINE void sha1_ni_block(sha1_ni_regs& r, const uint8_t* p,
                                      std::index_sequence<Q...>) {
    (sha1_ni_quad<Q>(r, p), ...);
}

PL_SHANI void sha1_blocks_shani(uint32_t state[5], const uint8_t* p, size_t n) {
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; n != 0; --n, p += 64) {
        sha1_ni_regs r{abcd, {e0, e0}, {}};
        sha1_ni_block(r, p, std::make_index_sequence<20>{});
        // e[0] holds A of round 76: its rotation plus the saved E is the new E.
        e0 = _mm_sha1nexte_epu32(r.e[0], e0);
        abcd = _mm_add_epi32(r.abcd, abcd);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

void sha1_blocks(uint32_t state[5], const uint8_t* p, size_t n) {
    const unsigned f = hash_cpu_features();
    if (f & HASH_CPU_SHA_NI)
        sha1_blocks_shani(state, p, n);
    else if (f & HASH_CPU_AVX512)
        sha1_blocks_avx512(state, p, n);
    else if (f & HASH_CPU_AVX2)
        sha1_blocks_avx2(state, p, n);
    else
        sha1_blocks_portable(state, p, n);
}

}  // namespace

void pl_sha1_init(pl_sha1_ctx* ctx) noexcept {
    if (ctx == nullptr)
        return;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count_lo = 0;
    ctx->count_hi = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void pl_sha1_update(pl_sha1_ctx* ctx, const void* data, size_t len) noexcept {
    if (ctx == nullptr || len == 0)
        return;
    if (!PAL_CHECK(data != nullptr, "data"))
        return;
    const size_t held = add_bit_count(ctx->count_lo, ctx->count_hi, len);
    feed<64>(ctx->buffer, held, static_cast<const uint8_t*>(data), len,
             [ctx](const uint8_t* p, size_t n) { sha1_blocks(ctx->state, p, n); });
}

void pl_sha1_final(pl_sha1_ctx* ctx, uint8_t* digest) noexcept {
    if (ctx == nullptr)
        return;
    uint8_t tail[128] = {0x80};
    uint8_t length[8];
    store_be32(length, ctx->count_hi);
    store_be32(length + 4, ctx->count_lo);
    const size_t held = (ctx->count_lo >> 3) % 64;
    pl_sha1_update(ctx, tail, (held < 56 ? 56 : 120) - held);
    pl_sha1_update(ctx, length, sizeof length);
    if (digest != nullptr) {
        for (size_t i = 0; i < 5; ++i)
            store_be32(digest + 4 * i, ctx->state[i]);
    }
    wipe(ctx, sizeof *ctx);
}

void pl_sha1(const void* data, size_t len, uint8_t* digest) noexcept {
    pl_sha1_ctx ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, len);
    pl_sha1_final(&ctx, digest);
}

int pl_sha1_get_ctx(const pl_sha1_ctx* ctx, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    return save_state(*ctx, words_count_buffer_fields<const pl_sha1_ctx>, buf, size);
}

int pl_sha1_set_ctx(pl_sha1_ctx* ctx, const char* text) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    // Only whole bytes are ever hashed: a bit count with its low bits set is no state
    // this code wrote.
    return load_state(*ctx, text, words_count_buffer_fields<pl_sha1_ctx>,
                      [](const pl_sha1_ctx& c) { return (c.count_lo & 7) == 0; });
}
