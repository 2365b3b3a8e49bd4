// SM3: the compression function (fully unrolled; the message expansion runs four words
// ahead of the rounds in a 16-word ring) in two compilations chosen at run time, and the
// streaming context and its state text.
#include "libpal/hash/sm3.h"

#include <array>
#include <cstring>
#include <iterator>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/hash_bytes.h"
#include "libpal/hash/hash_cpu.h"

namespace {

using namespace pl_hash;

// T_j rotated left by j (mod 32), as each round adds it.
constexpr uint32_t round_constant(size_t j) {
    return std::rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, static_cast<int>(j % 32));
}

PL_INLINE constexpr uint32_t p0(uint32_t x) {
    return x ^ std::rotl(x, 9) ^ std::rotl(x, 17);
}

PL_INLINE constexpr uint32_t p1(uint32_t x) {
    return x ^ std::rotl(x, 15) ^ std::rotl(x, 23);
}

PL_INLINE void sm3_blocks_body(uint32_t state[8], const uint8_t* p, size_t n) {
    for (; n != 0; --n, p += 64) {
        uint32_t w[16];
        for (size_t i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        uint32_t v[8];
        memcpy(v, state, sizeof v);
        // Round j: A B C D sit at v[(4 - j % 4) % 4] and the next three words of v[0..3],
        // E F G H likewise in v[4..7]; B and F are rotated in place, D takes TT1 (the
        // next A) and H takes P0(TT2) (the next E).
        unroll<64>([&](auto jc) __attribute__((always_inline)) {
            constexpr size_t j = jc;
            constexpr size_t o = (4 - j % 4) % 4;
            // W[j + 4], from W[j - 12], W[j - 5], W[j + 1], W[j - 9] and W[j - 2].
            if constexpr (j + 4 >= 16) {
                constexpr size_t k = j + 4;
                w[k % 16] = p1(w[k % 16] ^ w[(k - 9) % 16] ^ std::rotl(w[(k - 3) % 16], 15)) ^
                            std::rotl(w[(k - 13) % 16], 7) ^ w[(k - 6) % 16];
            }
            const uint32_t a = v[o], c = v[(o + 2) % 4];
            uint32_t& b = v[(o + 1) % 4];
            uint32_t& d = v[(o + 3) % 4];
            const uint32_t e = v[4 + o], g = v[4 + (o + 2) % 4];
            uint32_t& f = v[4 + (o + 1) % 4];
            uint32_t& h = v[4 + (o + 3) % 4];
            const uint32_t a12 = std::rotl(a, 12);
            const uint32_t ss1 = std::rotl(a12 + e + round_constant(j), 7);
            const uint32_t ss2 = ss1 ^ a12;
            uint32_t ff, gg;
            if constexpr (j < 16) {
                ff = a ^ b ^ c;
                gg = e ^ f ^ g;
            } else {
                ff = (a & b) | (c & (a | b));
                gg = g ^ (e & (f ^ g));
            }
            const uint32_t tt1 = ff + d + ss2 + (w[j % 16] ^ w[(j + 4) % 16]);
            const uint32_t tt2 = gg + h + ss1 + w[j % 16];
            b = std::rotl(b, 9);
            f = std::rotl(f, 19);
            d = tt1;
            h = p0(tt2);
        });
        for (size_t i = 0; i < 8; ++i)
            state[i] ^= v[i];
    }
}

// One body, two compilations: the portable one and one with three-operand rotates (BMI2).
void sm3_blocks_portable(uint32_t state[8], const uint8_t* p, size_t n) {
    sm3_blocks_body(state, p, n);
}

[[gnu::target("avx2,bmi2")]] void sm3_blocks_avx2(uint32_t state[8], const uint8_t* p, size_t n) {
    sm3_blocks_body(state, p, n);
}

void sm3_blocks(uint32_t state[8], const uint8_t* p, size_t n) {
    if (hash_cpu_features() & HASH_CPU_AVX2)
        sm3_blocks_avx2(state, p, n);
    else
        sm3_blocks_portable(state, p, n);
}

// The context's fields in state-text order.
template <typename C>
auto sm3_fields(C* c) {
    return std::array{hash_state_field(&c->count_lo, 1), hash_state_field(&c->count_hi, 1),
                      hash_state_field(c->state, std::size(c->state)),
                      hash_state_field(c->buffer, std::size(c->buffer))};
}

}  // namespace

void pl_sm3_init(pl_sm3_ctx* ctx) noexcept {
    if (ctx == nullptr)
        return;
    static constexpr uint32_t kInit[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                          0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    ctx->count_lo = 0;
    ctx->count_hi = 0;
    memcpy(ctx->state, kInit, sizeof kInit);
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void pl_sm3_update(pl_sm3_ctx* ctx, const void* data, size_t len) noexcept {
    if (ctx == nullptr || len == 0)
        return;
    if (!PAL_CHECK(data != nullptr, "data"))
        return;
    const uint64_t bytes = (uint64_t{ctx->count_hi} << 32 | ctx->count_lo);
    const uint64_t total = bytes + len;
    ctx->count_lo = static_cast<uint32_t>(total);
    ctx->count_hi = static_cast<uint32_t>(total >> 32);
    feed<64>(ctx->buffer, bytes % 64, static_cast<const uint8_t*>(data), len,
             [ctx](const uint8_t* p, size_t n) { sm3_blocks(ctx->state, p, n); });
}

void pl_sm3_final(pl_sm3_ctx* ctx, uint8_t* digest) noexcept {
    if (ctx == nullptr)
        return;
    const uint64_t bytes = (uint64_t{ctx->count_hi} << 32 | ctx->count_lo);
    uint8_t tail[128] = {0x80};
    uint8_t length[8];
    store_be64(length, bytes << 3);
    const size_t held = bytes % 64;
    pl_sm3_update(ctx, tail, (held < 56 ? 56 : 120) - held);
    pl_sm3_update(ctx, length, sizeof length);
    if (digest != nullptr) {
        for (size_t i = 0; i < 8; ++i)
            store_be32(digest + 4 * i, ctx->state[i]);
    }
    wipe(ctx, sizeof *ctx);
}

void pl_sm3(const void* data, size_t len, uint8_t* digest) noexcept {
    pl_sm3_ctx ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, digest);
}

int pl_sm3_get_ctx(const pl_sm3_ctx* ctx, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    return save_state(*ctx, sm3_fields<const pl_sm3_ctx>, buf, size);
}

int pl_sm3_set_ctx(pl_sm3_ctx* ctx, const char* text) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    // SM3 counts bytes: every count is a whole message, nothing more to check.
    return load_state(*ctx, text, sm3_fields<pl_sm3_ctx>, [](const pl_sm3_ctx&) { return true; });
}
