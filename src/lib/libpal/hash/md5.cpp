// MD5: the block function (fully unrolled, the four rounds' functions in forms with
// short dependency chains), the streaming context, its state text and the hex text of
// a text.
#include "libpal/hash/md5.h"

#include <array>
#include <cstring>
#include <iterator>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/hash_bytes.h"
#include "libpal/string/str_hex.h"

namespace {

using namespace pl_hash;

// Additive constants T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts per round, four per round.
constexpr int kS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Message word used by step i.
constexpr size_t word_index(size_t i) {
    switch (i / 16) {
        case 0:
            return i;
        case 1:
            return (5 * i + 1) % 16;
        case 2:
            return (3 * i + 5) % 16;
        default:
            return (7 * i) % 16;
    }
}

void md5_blocks(uint32_t state[4], const uint8_t* p, size_t n) {
    for (; n != 0; --n, p += 64) {
        uint32_t x[16];
        for (size_t i = 0; i < 16; ++i)
            x[i] = load_le32(p + 4 * i);
        uint32_t v[4] = {state[0], state[1], state[2], state[3]};
        // Step i updates the role "a", which moves one word to the left each step:
        // a, b, c, d sit at v[(4 - i) % 4], then the next three words.
        unroll<64>([&](auto ic) __attribute__((always_inline)) {
            constexpr size_t i = ic;
            constexpr size_t ia = (4 - i % 4) % 4;
            uint32_t& a = v[ia];
            const uint32_t b = v[(ia + 1) % 4], c = v[(ia + 2) % 4], d = v[(ia + 3) % 4];
            uint32_t t = a + kT[i] + x[word_index(i)];
            if constexpr (i < 16) {
                t += d ^ (b & (c ^ d));
            } else if constexpr (i < 32) {
                // G = (b & d) | (c & ~d); the two halves never share a bit, so they add,
                // and the part without b can start before b is known.
                t += (c & ~d);
                t += (b & d);
            } else if constexpr (i < 48) {
                t += b ^ c ^ d;
            } else {
                t += c ^ (b | ~d);
            }
            a = b + std::rotl(t, kS[i / 16][i % 4]);
        });
        for (size_t i = 0; i < 4; ++i)
            state[i] += v[i];
    }
}

}  // namespace

void pl_md5_init(pl_md5_ctx* ctx) noexcept {
    if (ctx == nullptr)
        return;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count_lo = 0;
    ctx->count_hi = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void pl_md5_update(pl_md5_ctx* ctx, const void* data, size_t len) noexcept {
    if (ctx == nullptr || len == 0)
        return;
    if (!PAL_CHECK(data != nullptr, "data"))
        return;
    const size_t held = add_bit_count(ctx->count_lo, ctx->count_hi, len);
    feed<64>(ctx->buffer, held, static_cast<const uint8_t*>(data), len,
             [ctx](const uint8_t* p, size_t n) { md5_blocks(ctx->state, p, n); });
}

void pl_md5_final(pl_md5_ctx* ctx, uint8_t* digest) noexcept {
    if (ctx == nullptr)
        return;
    uint8_t tail[128] = {0x80};
    uint8_t length[8];
    store_le32(length, ctx->count_lo);
    store_le32(length + 4, ctx->count_hi);
    const size_t held = (ctx->count_lo >> 3) % 64;
    const size_t pad = (held < 56 ? 56 : 120) - held;
    pl_md5_update(ctx, tail, pad);
    pl_md5_update(ctx, length, sizeof length);
    if (digest != nullptr) {
        for (size_t i = 0; i < 4; ++i)
            store_le32(digest + 4 * i, ctx->state[i]);
    }
    wipe(ctx, sizeof *ctx);
}

void pl_md5(const void* data, size_t len, uint8_t* digest) noexcept {
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    pl_md5_update(&ctx, data, len);
    pl_md5_final(&ctx, digest);
}

char* pl_md5_str(const char* text, char* out) noexcept {
    if (out == nullptr)
        return out;
    if (text == nullptr || text[0] == '\0') {
        out[0] = '\0';
        return out;
    }
    // The digest is complete before out is written, so out may alias the text.
    uint8_t d[PL_MD5_DIGEST_LEN];
    pl_md5(text, strlen(text), d);
    str_bin2hex_buf(d, sizeof d, out, PL_MD5_STR_LEN);
    return out;
}

int pl_md5_get_ctx(const pl_md5_ctx* ctx, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    return save_state(*ctx, words_count_buffer_fields<const pl_md5_ctx>, buf, size);
}

int pl_md5_set_ctx(pl_md5_ctx* ctx, const char* text) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    // Only whole bytes are ever hashed: a bit count with its low bits set is no state
    // this code wrote.
    return load_state(*ctx, text, words_count_buffer_fields<pl_md5_ctx>,
                      [](const pl_md5_ctx& c) { return (c.count_lo & 7) == 0; });
}
