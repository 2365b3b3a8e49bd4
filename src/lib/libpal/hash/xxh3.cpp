// XXH3-128 wrapper over libxxhash. The bulk calls go through the library's x86 dispatch
// entry points, which pick its SSE2, AVX2 or AVX-512 code for this processor; the
// state layout is the same whichever code runs. Then the state text: the record's
// bytes as hex, checked on the way in.
#include "libpal/hash/xxh3.h"

#include <cstddef>
#include <cstring>

#define XXH_STATIC_LINKING_ONLY       // the state record's layout
#define XXH_DISPATCH_DISABLE_REPLACE  // the dispatch entry points are called by name
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_hex.h"

// The saved-state text has 1152 hex digits: the record must be what that text assumes.
static_assert(sizeof(XXH3_state_t) == PL_XXH3_128_STATE_BYTES, "xxHash 0.8.1 state layout");
static_assert(alignof(XXH3_state_t) == 64);
static_assert(offsetof(XXH3_state_t, extSecret) == 568, "xxHash 0.8.1 state layout");

namespace {

void canonical(XXH128_hash_t h, uint8_t* digest) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    static_assert(sizeof c.digest == PL_XXH3_128_DIGEST_LEN);
    __builtin_memcpy(digest, c.digest, sizeof c.digest);
}

// The library version whose record layout the state texts are (0.8.1). The header is
// checked at build time; the shared library actually loaded is checked here, since a
// text read by another version's code would be garbage or worse.
constexpr unsigned kLayoutVersion = 801;

bool layout_ok() {
    const unsigned v = XXH_versionNumber();
    if (v == kLayoutVersion)
        return true;
    PAL_ERR("xxhash version %u, state text needs %u\n", v, kLayoutVersion);
    return false;
}

// A decoded record must be one this wrapper's streaming can produce before the library
// runs on it: seed 0 and the default secret's limits, as XXH3_128bits_reset sets them,
// and counts the library's update and digest index buffers and secret with.
bool usable(const XXH3_state_t& st, const XXH3_state_t& fresh) {
    if (st.useSeed != 0 || st.seed != 0 || st.secretLimit != fresh.secretLimit ||
        st.nbStripesPerBlock != fresh.nbStripesPerBlock)
        return false;
    if (st.nbStripesSoFar >= st.nbStripesPerBlock || st.bufferedSize > sizeof st.buffer)
        return false;
    // Everything stays buffered until the buffer overflows; after that some input is
    // always held back for the last stripe.
    return st.totalLen <= sizeof st.buffer ? st.bufferedSize == st.totalLen : st.bufferedSize != 0;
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

int pl_xxh3_128_get_ctx(const pl_xxh3_128_ctx* ctx, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(ctx != nullptr && buf != nullptr && size != 0, "ctx && buf && size>0"))
        return -1;
    buf[0] = '\0';
    if (!layout_ok())
        return -1;
    unsigned char raw[sizeof(XXH3_state_t)];
    memcpy(raw, ctx, sizeof raw);
    memset(raw + offsetof(XXH3_state_t, extSecret), 0, sizeof ctx->extSecret);
    if (str_bin_encode_hex(raw, sizeof raw, buf, size) < 0) {
        PAL_ERR("str_bin_encode_hex failed\n");
        return -1;
    }
    return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_128_ctx* ctx, const char* text) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx"))
        return -1;
    if (text == nullptr || !layout_ok())
        return -1;
    unsigned char raw[sizeof(XXH3_state_t)];
    if (str_hex_decode_bin(text, 0, raw, sizeof raw) != static_cast<ptrdiff_t>(sizeof raw)) {
        PAL_ERR("str_hex_decode_bin failed\n");
        return -1;
    }
    // The default secret is the library's own table; a reset record holds its address.
    XXH3_state_t fresh{};
    XXH3_128bits_reset(&fresh);
    XXH3_state_t st;
    memcpy(&st, raw, sizeof st);
    st.extSecret = fresh.extSecret;
    if (!usable(st, fresh)) {
        PAL_ERR("xxh3 state text out of range\n");
        return -1;
    }
    memcpy(ctx, &st, sizeof st);
    return 0;
}
