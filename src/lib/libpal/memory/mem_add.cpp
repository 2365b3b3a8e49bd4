// The digest combiner: column sums, record slots, the final CRC-8 digest and the sum
// and record texts.
#include "libpal/memory/mem_add.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_vector.h"

struct mem_add {
    int32_t len;          // digest length in bytes
    int32_t r_count;      // record slots
    uint32_t* sums;       // len column sums, wrapping
    uint8_t* records;     // r_count slots of len bytes, or null
    uint8_t* filled;      // r_count flags: slot written since the list was emptied
    int32_t now_r_count;  // slots filled since the list was emptied
    uint64_t total;       // digests added since creation
    os_mutex_t* lock;
};

namespace {

class ctx_lock {
public:
    explicit ctx_lock(const mem_add* ctx) noexcept : m_(ctx->lock) {
        os_mutex_lock(m_);
    }
    ~ctx_lock() {
        os_mutex_unlock(m_);
    }
    ctx_lock(const ctx_lock&) = delete;
    ctx_lock& operator=(const ctx_lock&) = delete;

private:
    os_mutex_t* m_;
};

void empty_records(mem_add* ctx) noexcept {
    if (ctx->filled != nullptr)
        memset(ctx->filled, 0, static_cast<size_t>(ctx->r_count));
    ctx->now_r_count = 0;
}

// A text that does not fit leaves out empty, as the strict copies do.
int output_too_small(char* out, size_t need, size_t size) noexcept {
    out[0] = '\0';
    PAL_ERR("need_size=%zu buf_size=%zu\n", need, size);
    return -1;
}

// Length of "%x" of v.
size_t hex_digits(uint32_t v) noexcept {
    return v == 0 ? 1 : (static_cast<size_t>(std::bit_width(v)) + 3) / 4;
}

// One item of a sum text: 1 to 8 significant hex digits and nothing else.
bool sum_item_ok(const char* item) noexcept {
    if (item[0] == '\0' || str_is_class(item, STR_CLASS_XDIGIT) == 0)
        return false;
    while (item[0] == '0' && item[1] != '\0')
        item++;
    return strlen(item) <= 8;
}

// Parses a sum text of exactly n items into sums; false leaves sums as they were.
bool parse_sums(const char* text, int32_t n, uint32_t* sums) noexcept {
    str_vector v{};
    str_vector_init(&v, 0);
    bool ok = str_vector_split(text, ",", &v) == 0 && v.count == static_cast<uint32_t>(n);
    for (uint32_t i = 0; ok && i < v.count; i++)
        ok = sum_item_ok(v.items[i]);
    for (uint32_t i = 0; ok && i < v.count; i++)
        sums[i] = str_ato32x(v.items[i]);
    str_vector_destroy(&v);
    return ok;
}

}  // namespace

mem_add* mem_add_malloc(int32_t len, int32_t r_count, const char* sum_text) noexcept {
    if (!PAL_CHECK(len > 0 && r_count >= 0, "len > 0 && r_count >= 0"))
        return nullptr;
    auto* ctx = static_cast<mem_add*>(os_zalloc(sizeof(mem_add)));
    if (ctx == nullptr)
        return nullptr;
    ctx->len = len;
    ctx->r_count = r_count;
    const size_t slots = static_cast<size_t>(r_count);
    ctx->sums = static_cast<uint32_t*>(os_calloc(static_cast<size_t>(len), sizeof(uint32_t)));
    ctx->lock = os_mutex_new();
    if (slots != 0) {
        ctx->records = static_cast<uint8_t*>(os_calloc(slots, static_cast<size_t>(len)));
        ctx->filled = static_cast<uint8_t*>(os_zalloc(slots));
    }
    if (ctx->sums == nullptr || ctx->lock == nullptr ||
        (slots != 0 && (ctx->records == nullptr || ctx->filled == nullptr))) {
        mem_add_free(ctx);
        return nullptr;
    }
    if (sum_text != nullptr && sum_text[0] != '\0' && mem_add_set_sum(ctx, sum_text) != 0)
        PAL_ERR("set_sum [%s] failed\n", sum_text);
    return ctx;
}

int mem_add_free(mem_add* ctx) noexcept {
    if (ctx == nullptr)
        return 0;
    os_mutex_free(ctx->lock);
    os_free(ctx->records);
    os_free(ctx->filled);
    os_free(ctx->sums);
    os_free(ctx);
    return 0;
}

void mem_add_buf(mem_add* ctx, const void* digest, int32_t r_idx) noexcept {
    PAL_CHECK_FATAL(ctx != nullptr, "ctx != NULL");
    PAL_CHECK_FATAL(digest != nullptr, "buf != NULL");
    PAL_CHECK_FATAL(r_idx >= 0 && r_idx < ctx->r_count, "r_idx >= 0 && r_idx < ctx->r_count");
    const auto* d = static_cast<const uint8_t*>(digest);
    const size_t len = static_cast<size_t>(ctx->len);
    ctx_lock l(ctx);
    memcpy(ctx->records + static_cast<size_t>(r_idx) * len, d, len);
    // A block digested twice fills its slot once: the list cannot grow past its slots.
    if (ctx->filled[r_idx] == 0) {
        ctx->filled[r_idx] = 1;
        ctx->now_r_count++;
    }
    for (size_t i = 0; i < len; i++)
        ctx->sums[i] += d[i];
    ctx->total++;
}

void mem_add_clear(mem_add* ctx) noexcept {
    ctx_lock l(ctx);
    empty_records(ctx);
}

void mem_add_reset(mem_add* ctx) noexcept {
    ctx_lock l(ctx);
    memset(ctx->sums, 0, static_cast<size_t>(ctx->len) * 4);
    empty_records(ctx);
}

uint64_t mem_add_get_count(const mem_add* ctx) noexcept {
    ctx_lock l(ctx);
    return ctx->total;
}

int mem_add_get_sum(const mem_add* ctx, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0, "out && size > 0"))
        return -1;
    ctx_lock l(ctx);
    // Each sum's hex digits and a comma; the last comma's place takes the NUL.
    size_t need = 0;
    for (int32_t i = 0; i < ctx->len; i++)
        need += hex_digits(ctx->sums[i]) + 1;
    if (size < need)
        return output_too_small(out, need, size);
    size_t pos = 0;
    for (int32_t i = 0; i < ctx->len; i++) {
        if (i != 0)
            out[pos++] = ',';
        pos += static_cast<size_t>(snprintf(out + pos, size - pos, "%x", ctx->sums[i]));
    }
    return 0;
}

int mem_add_set_sum(mem_add* ctx, const char* text) noexcept {
    if (!PAL_CHECK(text != nullptr, "text"))
        return -1;
    // Parsed into a copy first: a refused text changes no sum.
    auto* parsed = static_cast<uint32_t*>(os_calloc(static_cast<size_t>(ctx->len), 4));
    const bool ok = parsed != nullptr && parse_sums(text, ctx->len, parsed);
    {
        ctx_lock l(ctx);
        if (ok)
            memcpy(ctx->sums, parsed, static_cast<size_t>(ctx->len) * 4);
        empty_records(ctx);
    }
    os_free(parsed);
    return ok ? 0 : -1;
}

int mem_add_get_record(const mem_add* ctx, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0, "out && size > 0"))
        return -1;
    ctx_lock l(ctx);
    PAL_CHECK_FATAL(ctx->now_r_count <= ctx->r_count, "ctx->now_r_count <= ctx->r_count");
    const size_t len = static_cast<size_t>(ctx->len);
    const size_t n = static_cast<size_t>(ctx->now_r_count);
    const size_t item = 2 * len + 1;  // the hex and its bar, or the final NUL
    const size_t need = n == 0 ? 1 : n * item;
    if (size < need)
        return output_too_small(out, need, size);
    out[0] = '\0';
    for (size_t k = 0; k < n; k++) {
        char* at = out + k * item;
        str_bin2hex_buf(ctx->records + k * len, len, at, item);
        at[2 * len] = k + 1 < n ? '|' : '\0';
    }
    return 0;
}

int mem_add_get_digest(const mem_add* ctx, void* out, size_t size) noexcept {
    if (size < static_cast<size_t>(ctx->len))
        return -1;
    auto* o = static_cast<uint8_t*>(out);
    ctx_lock l(ctx);
    for (int32_t i = 0; i < ctx->len; i++) {
        const uint32_t s = ctx->sums[i];
        // The sum's bytes most significant first, whatever the host's order.
        const uint8_t be[4] = {static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16),
                               static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
        o[i] = hash_crc8(be, sizeof be, 0);
    }
    return 0;
}
