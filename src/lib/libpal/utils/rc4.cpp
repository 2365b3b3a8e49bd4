// RC4 stream cipher: key schedule and keystream XOR.
#include "libpal/utils/rc4.h"

#include <climits>
#include <cstring>
#include <utility>

#include "libpal/comm/pal_log.h"

namespace {
// Marks a context whose key was refused: rc4_crypt keeps i below 256 once keyed.
constexpr unsigned kUnkeyed = UINT_MAX;
}  // namespace

int rc4_init(rc4_ctx* ctx, const void* key, size_t key_len) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx!=NULL"))
        return -1;
    // An empty key would leave the permutation a fixed function of nothing: refuse it
    // rather than encipher with a keystream anyone can reproduce.
    if (!PAL_CHECK(key != nullptr && key_len > 0, "key!=NULL && key_len>0")) {
        memset(ctx->state, 0, sizeof ctx->state);
        ctx->i = ctx->j = kUnkeyed;
        return -1;
    }
    const auto* k = static_cast<const uint8_t*>(key);
    for (unsigned n = 0; n < 256; n++)
        ctx->state[n] = static_cast<uint8_t>(n);
    unsigned j = 0;
    for (unsigned n = 0; n < 256; n++) {
        j = (j + ctx->state[n] + k[n % key_len]) & 0xFF;
        std::swap(ctx->state[n], ctx->state[j]);
    }
    ctx->i = ctx->j = 0;
    return 0;
}

int rc4_crypt(rc4_ctx* ctx, const void* in, void* out, size_t len) noexcept {
    if (!PAL_CHECK(ctx != nullptr && ctx->i != kUnkeyed, "ctx keyed"))
        return -1;
    if (len == 0)
        return 0;
    if (!PAL_CHECK(in != nullptr && out != nullptr, "in!=NULL && out!=NULL"))
        return -1;
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    uint8_t* s = ctx->state;
    unsigned i = ctx->i & 0xFF, j = ctx->j & 0xFF;
    for (size_t n = 0; n < len; n++) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        dst[n] = static_cast<uint8_t>(src[n] ^ s[(s[i] + s[j]) & 0xFF]);
    }
    ctx->i = i;
    ctx->j = j;
    return 0;
}
