// XXH3-128 wrapper over libxxhash. The bulk calls go through the library's x86 dispatch
// entry points, which pick its SSE2, AVX2 or AVX-512 code for this processor; the
// state layout is the same whichever code runs.
#include "libpal/hash/xxh3.h"

#define XXH_STATIC_LINKING_ONLY       // the state record's layout
#define XXH_DISPATCH_DISABLE_REPLACE  // the dispatch entry points are called by name
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

// The saved-state text has 1152 hex digits: the record must be what that text assumes.
static_assert(sizeof(XXH3_state_t) == 576, "xxHash 0.8.1 state layout expected");
static_assert(alignof(XXH3_state_t) == 64);

namespace {

void canonical(XXH128_hash_t h, uint8_t* digest) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    static_assert(sizeof c.digest == PL_XXH3_128_DIGEST_LEN);
    __builtin_memcpy(digest, c.digest, sizeof c.digest);
}

}  // namespace

pl_xxh3_128_ctx* pl_xxh3_128_new() noexcept {
    // The library's own allocator would bypass the hooks; a zeroed, 64-byte aligned
    // block is what XXH3_createState hands out.
    void* mem = os_aligned_zalloc(sizeof(XXH3_state_t), alignof(XXH3_state_t));
    if (mem == nullptr)
        return nullptr;
    auto* st = static_cast<XXH3_state_t*>(mem);
    XXH3_128bits_reset(st);
    return st;
}

void pl_xxh3_128_free(pl_xxh3_128_ctx* ctx) noexcept {
    os_aligned_free(ctx);
}

int pl_xxh3_128_update(pl_xxh3_128_ctx* ctx, const void* data, size_t len) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    if (len == 0)
        return 0;
    if (!PAL_CHECK(data != nullptr, "data"))
        return -1;
    return XXH3_128bits_update_dispatch(ctx, data, len) == XXH_OK ? 0 : -1;
}

int pl_xxh3_128_final(const pl_xxh3_128_ctx* ctx, uint8_t* digest) noexcept {
    if (!PAL_CHECK(ctx != nullptr && digest != nullptr, "ctx && digest"))
        return -1;
    canonical(XXH3_128bits_digest(ctx), digest);
    return 0;
}

void pl_xxh3_128(const void* data, size_t len, uint8_t* digest) noexcept {
    if (!PAL_CHECK(digest != nullptr, "digest"))
        return;
    if (len != 0 && !PAL_CHECK(data != nullptr, "data"))
        return;
    canonical(XXH3_128bits_dispatch(data, len), digest);
}
