// SHA-1: the portable block function (in two compilations), the SHA-NI block function,
// chosen at run time, the streaming context and its state text.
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

// The portable body in two compilations: as is, and with three-operand rotates (BMI2)
// for processors without SHA-NI.
void sha1_blocks_portable(uint32_t state[5], const uint8_t* p, size_t n) {
    sha1_blocks_body(state, p, n);
}

[[gnu::target("avx2,bmi2")]] void sha1_blocks_avx2(uint32_t state[5], const uint8_t* p, size_t n) {
    sha1_blocks_body(state, p, n);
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
