// The hash-mode table in the fixed order with its guards, the name-list parser and
// printer, the line helpers of the two run texts and their builder, and the dispatch
// from a plain mode's bit to its digest's functions.
#include "libpal/hash/hash_mode.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

// The fixed order; names and bits leave the process (operands, texts, the server).
constexpr hash_mode_info kModes[HASH_MODE_COUNT] = {
    {HASH_MODE_MD5, "md5", PL_MD5_DIGEST_LEN, HASH_MODE_MD5},                // MD5 of the data
    {HASH_MODE_SHA1, "sha1", PL_SHA1_DIGEST_LEN, HASH_MODE_SHA1},            // SHA-1 of the data
    {HASH_MODE_SHA256, "sha256", PL_SHA256_DIGEST_LEN, HASH_MODE_SHA256},    // SHA-256
    {HASH_MODE_SHA512, "sha512", PL_SHA512_DIGEST_LEN, HASH_MODE_SHA512},    // SHA-512
    {HASH_MODE_SM3, "sm3", PL_SM3_DIGEST_LEN, HASH_MODE_SM3},                // SM3 of the data
    {HASH_MODE_XXH3, "xxh3", PL_XXH3_128_DIGEST_LEN, HASH_MODE_XXH3},        // XXH3-128
    {HASH_MODE_PMD5, "pmd5", PL_MD5_DIGEST_LEN, HASH_MODE_MD5},              // per-block MD5
    {HASH_MODE_PSHA1, "psha1", PL_SHA1_DIGEST_LEN, HASH_MODE_SHA1},          // per-block SHA-1
    {HASH_MODE_PSHA256, "psha256", PL_SHA256_DIGEST_LEN, HASH_MODE_SHA256},  // per-block
    {HASH_MODE_PSHA512, "psha512", PL_SHA512_DIGEST_LEN, HASH_MODE_SHA512},  // per-block
    {HASH_MODE_PSM3, "psm3", PL_SM3_DIGEST_LEN, HASH_MODE_SM3},              // per-block SM3
    {HASH_MODE_PXXH3, "pxxh3", PL_XXH3_128_DIGEST_LEN, HASH_MODE_XXH3},      // per-block
};

// The plain modes come first, their P forms after them in the same order, and together
// they are exactly the twelve bits.
constexpr bool table_ok() {
    uint32_t all = 0;
    for (size_t i = 0; i < HASH_MODE_COUNT; ++i) {
        const hash_mode_info& m = kModes[i];
        const bool plain = i < HASH_MODE_COUNT / 2;
        if ((m.bit & (m.bit - 1)) != 0 || (all & m.bit) != 0)
            return false;
        if (plain ? (m.plain != m.bit || (m.bit & HASH_MODE_PLAIN) == 0)
                  : (m.plain != kModes[i - HASH_MODE_COUNT / 2].bit || (m.bit & HASH_MODE_P) == 0))
            return false;
        all |= m.bit;
    }
    return all == HASH_MODE_ALL && (HASH_MODE_PLAIN | HASH_MODE_P) == HASH_MODE_ALL &&
           (HASH_MODE_PLAIN & HASH_MODE_P) == 0;
}
static_assert(table_ok());

// What a plain mode's running state does, behind a void pointer.
struct plain_ops {
    void (*oneshot)(const void* data, size_t len, uint8_t* digest);
    void* (*make)();
    void (*release)(void* st);
    int (*update)(void* st, const void* data, size_t len);
    void (*final)(void* st, uint8_t* digest);
    int (*get)(const void* st, char* buf, size_t size);
    int (*set)(void* st, const char* text);
};

// The five digests of this library share one shape: a plain record, started by init.
template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t),
          void (*Final)(Ctx*, uint8_t*), int (*Get)(const Ctx*, char*, size_t),
          int (*Set)(Ctx*, const char*), void (*Oneshot)(const void*, size_t, uint8_t*)>
constexpr plain_ops record_ops() {
    return {
        Oneshot,
        []() -> void* {
            auto* c = static_cast<Ctx*>(os_malloc(sizeof(Ctx)));
            if (c != nullptr)
                Init(c);
            return c;
        },
        [](void* st) { os_free(st); },
        [](void* st, const void* data, size_t len) {
            Update(static_cast<Ctx*>(st), data, len);
            return 0;
        },
        [](void* st, uint8_t* digest) { Final(static_cast<Ctx*>(st), digest); },
        [](const void* st, char* buf, size_t size) {
            return Get(static_cast<const Ctx*>(st), buf, size);
        },
        [](void* st, const char* text) { return Set(static_cast<Ctx*>(st), text); },
    };
}

constexpr plain_ops kXxh3Ops = {
    pl_xxh3_128,
    []() -> void* { return pl_xxh3_128_new(); },
    [](void* st) { pl_xxh3_128_free(static_cast<pl_xxh3_128_ctx*>(st)); },
    [](void* st, const void* data, size_t len) {
        return pl_xxh3_128_update(static_cast<pl_xxh3_128_ctx*>(st), data, len);
    },
    [](void* st, uint8_t* digest) { pl_xxh3_128_final(static_cast<pl_xxh3_128_ctx*>(st), digest); },
    [](const void* st, char* buf, size_t size) {
        return pl_xxh3_128_get_ctx(static_cast<const pl_xxh3_128_ctx*>(st), buf, size);
    },
    [](void* st, const char* text) {
        return pl_xxh3_128_set_ctx(static_cast<pl_xxh3_128_ctx*>(st), text);
    },
};

// Indexed like the plain half of kModes.
constexpr plain_ops kPlainOps[HASH_MODE_COUNT / 2] = {
    record_ops<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx, pl_md5_set_ctx,
               pl_md5>(),
    record_ops<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx,
               pl_sha1_set_ctx, pl_sha1>(),
    record_ops<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final, pl_sha256_get_ctx,
               pl_sha256_set_ctx, pl_sha256>(),
    record_ops<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final, pl_sha512_get_ctx,
               pl_sha512_set_ctx, pl_sha512>(),
    record_ops<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx, pl_sm3_set_ctx,
               pl_sm3>(),
    kXxh3Ops,
};

// The operations behind a mode's digest (a P mode's plain partner), or null.
const plain_ops* ops_of(uint32_t bit) {
    const hash_mode_info* m = hash_mode_get(bit);
    if (m == nullptr)
        return nullptr;
    for (size_t i = 0; i < HASH_MODE_COUNT / 2; ++i) {
        if (kModes[i].bit == m->plain)
            return &kPlainOps[i];
    }
    return nullptr;
}

// The operations of a plain mode's state; a P bit or an unknown one is a caller's error.
const plain_ops* state_ops(uint32_t bit, const void* state) {
    if (!PAL_CHECK((bit & HASH_MODE_PLAIN) != 0 && hash_mode_get(bit) != nullptr,
                   "plain hash mode"))
        return nullptr;
    if (!PAL_CHECK(state != nullptr, "state"))
        return nullptr;
    return ops_of(bit);
}

}  // namespace

const hash_mode_info* hash_mode_at(size_t i) noexcept {
    return i < HASH_MODE_COUNT ? &kModes[i] : nullptr;
}

const hash_mode_info* hash_mode_get(uint32_t bit) noexcept {
    for (const hash_mode_info& m : kModes) {
        if (m.bit == bit)
            return &m;
    }
    return nullptr;
}

const hash_mode_info* hash_mode_find(const char* name) noexcept {
    if (name == nullptr)
        return nullptr;
    for (const hash_mode_info& m : kModes) {
        if (strcmp(m.name, name) == 0)
            return &m;
    }
    return nullptr;
}

int32_t file_hash_mode_parse(const char* text) noexcept {
    if (text == nullptr)
        return -1;
    str_vector vec;
    str_vector_init(&vec, 0);
    uint32_t bits = 0;
    if (str_vector_split(text, ",", &vec) == 0) {
        for (uint32_t i = 0; i < vec.count; ++i) {
            const char* item = vec.items[i];
            if (const hash_mode_info* m = hash_mode_find(item))
                bits |= m->bit;
            else if (item[0] != '\0')
                // Ignored, as a list may name modes of a later version; but a typo such
                // as "sha265" must be visible.
                PAL_WARN("unknown hash_mode [%s] ignored\n", item);
        }
    }
    str_vector_destroy(&vec);
    return bits == 0 ? -1 : static_cast<int32_t>(bits);
}

const char* file_hash_mode_str(uint32_t bits) noexcept {
    thread_local char buf[HASH_MODE_STR_SIZE];
    buf[0] = '\0';
    for (const hash_mode_info& m : kModes) {
        if ((bits & m.bit) == 0)
            continue;
        if (buf[0] != '\0')
            str_safecat(buf, "|");
        str_safecat(buf, m.name);  // all twelve names take 69 bytes
    }
    return buf;
}

int file_hash_split_list(char* line, str_vector* vec) noexcept {
    if (!PAL_CHECK(line != nullptr && vec != nullptr, "line!=NULL && vec!=NULL"))
        return -1;
    line[strcspn(line, "\n")] = '\0';
    char* blank = strchr(line, ' ');
    if (blank == nullptr)
        return -1;
    char* list = blank + 1;
    // A mode without blocks in the range has nothing after its blank: no items, rather
    // than one empty one.
    if (*list == '\0')
        return str_vector_clear(vec);
    return str_vector_split_in_place(list, "|", vec);
}

int file_hash_find_ctx(const char* text, const char* name, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size != 0 && name != nullptr, "out && size>0 && name"))
        return -1;
    out[0] = '\0';
    if (text == nullptr)
        return -1;
    const size_t nlen = strlen(name);
    for (const char* line = text; *line != '\0';) {
        const size_t len = strcspn(line, "\n");
        if (len > nlen && strncmp(line, name, nlen) == 0 && line[nlen] == ' ') {
            // A longer remainder than fits is cut: no state text is that long, and the
            // cut text then fails its own parse visibly.
            const size_t rest = len - nlen - 1;
            const size_t take = rest < size - 1 ? rest : size - 1;
            memcpy(out, line + nlen + 1, take);
            out[take] = '\0';
            return 0;
        }
        line += len;
        if (*line == '\n')
            ++line;
    }
    return -1;
}

int hash_mode_text_join(uint32_t bits, hash_mode_text_fn text, void* user, char* out,
                        size_t size) noexcept {
    if (!PAL_CHECK(text != nullptr && out != nullptr && size != 0, "text && out && size>0"))
        return -1;
    out[0] = '\0';
    if ((bits & HASH_MODE_ALL) == 0)
        return 0;
    sbuf* sb = sbuf_new();
    if (sb == nullptr)
        return -1;
    int ret = 0;
    for (const hash_mode_info& m : kModes) {
        if ((bits & m.bit) == 0)
            continue;
        out[0] = '\0';
        if (text(user, m.bit, out, size) != 0 || sbuf_printf(sb, "%s %s\n", m.name, out) < 0) {
            ret = -1;
            break;
        }
    }
    out[0] = '\0';
    if (ret == 0) {
        sbuf_del_last_chr(sb);  // the newline after the last line
        if (str_safecopy(out, size, sbuf_data(sb)) != 0)
            ret = -1;
    }
    sbuf_free(sb);
    return ret;
}

int hash_mode_digest(uint32_t bit, const void* data, size_t len, uint8_t* digest,
                     size_t size) noexcept {
    const hash_mode_info* m = hash_mode_get(bit);
    const plain_ops* ops = ops_of(bit);
    if (m == nullptr || ops == nullptr || digest == nullptr || size < m->digest_len)
        return -1;
    ops->oneshot(data, len, digest);
    return 0;
}

void* hash_mode_state_new(uint32_t bit) noexcept {
    if ((bit & HASH_MODE_PLAIN) == 0)
        return nullptr;
    const plain_ops* ops = ops_of(bit);
    return ops != nullptr ? ops->make() : nullptr;
}

void hash_mode_state_free(uint32_t bit, void* state) noexcept {
    if (state == nullptr)
        return;
    if (const plain_ops* ops = state_ops(bit, state))
        ops->release(state);
}

int hash_mode_state_update(uint32_t bit, void* state, const void* data, size_t len) noexcept {
    const plain_ops* ops = state_ops(bit, state);
    return ops != nullptr ? ops->update(state, data, len) : -1;
}

int hash_mode_state_final(uint32_t bit, void* state, uint8_t* digest, size_t size) noexcept {
    const plain_ops* ops = state_ops(bit, state);
    if (ops == nullptr || digest == nullptr || size < hash_mode_get(bit)->digest_len)
        return -1;
    ops->final(state, digest);
    return 0;
}

int hash_mode_state_get(uint32_t bit, const void* state, char* buf, size_t size) noexcept {
    const plain_ops* ops = state_ops(bit, state);
    return ops != nullptr ? ops->get(state, buf, size) : -1;
}

int hash_mode_state_set(uint32_t bit, void* state, const char* text) noexcept {
    const plain_ops* ops = state_ops(bit, state);
    return ops != nullptr ? ops->set(state, text) : -1;
}
