// The growable string buffer.
#include "libpal/string/sbuf.h"

#include <cstdint>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_replace.h"

namespace {

// Below this capacity the buffer grows x4, from it on x2: few steps for small texts,
// bounded waste for large ones.
constexpr size_t kFastGrowthLimit = 65536;
// The allocator hooks take 32-bit sizes.
constexpr size_t kMaxCap = UINT32_MAX;

// The capacity after growth for need bytes (strictly above need), or 0 when it would
// pass what the allocator can give.
size_t grown_cap(size_t cap, size_t need) {
    while (cap <= need) {
        cap = cap < kFastGrowthLimit ? cap * 4 : cap * 2;
        if (cap > kMaxCap)
            return 0;
    }
    return cap;
}

// Makes room for need bytes (text and terminator); the new space is zero-filled. On
// failure the buffer is as it was.
int reserve(sbuf* sb, size_t need) {
    if (need <= sb->cap)
        return 0;
    const size_t cap = grown_cap(sb->cap, need);
    if (cap == 0)
        return -1;
    auto* data = static_cast<char*>(os_realloc(sb->data, cap));
    if (data == nullptr)
        return -1;
    memset(data + sb->cap, 0, cap - sb->cap);
    sb->data = data;
    sb->cap = cap;
    return 0;
}

}  // namespace

sbuf* sbuf_new() noexcept {
    auto* sb = static_cast<sbuf*>(os_zalloc(sizeof(sbuf)));
    if (sb == nullptr)
        return nullptr;
    sb->data = static_cast<char*>(os_zalloc(SBUF_INIT_CAP));
    if (sb->data == nullptr) {
        os_free(sb);
        return nullptr;
    }
    sb->len = 0;
    sb->cap = SBUF_INIT_CAP;
    return sb;
}

int sbuf_free(sbuf* sb) noexcept {
    if (sb != nullptr) {
        os_free(sb->data);
        os_free(sb);
    }
    return 0;
}

char* sbuf_detach(sbuf* sb) noexcept {
    if (sb == nullptr)
        return nullptr;
    char* data = sb->data;
    if (sb->len == 0) {
        os_free(data);
        data = nullptr;
    }
    os_free(sb);
    return data;
}

char* sbuf_detach_str(sbuf* sb) noexcept {
    char* data = sbuf_detach(sb);
    return data != nullptr ? data : os_strdup("");
}

int sbuf_clear(sbuf* sb) noexcept {
    sb->len = 0;
    sb->data[0] = '\0';
    sb->data[1] = '\0';
    return 0;
}

char* sbuf_data(const sbuf* sb) noexcept {
    return sb->len > 0 ? sb->data : nullptr;
}

int sbuf_append_len(sbuf* sb, const void* bytes, size_t n) noexcept {
    if (n == 0)
        return 0;
    if (!PAL_CHECK(bytes != nullptr, "str"))
        return -1;
    if (n >= kMaxCap - sb->len)
        return -1;  // no capacity the allocator could give
    if (reserve(sb, sb->len + n + 1) != 0)
        return -1;
    memcpy(sb->data + sb->len, bytes, n);
    sb->len += n;
    sb->data[sb->len] = '\0';
    return 0;
}

int sbuf_append(sbuf* sb, const char* text) noexcept {
    if (!PAL_CHECK(text != nullptr, "str"))
        return -1;
    return sbuf_append_len(sb, text, strlen(text));
}

int sbuf_append_chr(sbuf* sb, int ch) noexcept {
    const char c = static_cast<char>(ch);
    return sbuf_append_len(sb, &c, 1);
}

int sbuf_add_chr_not_exist_tail(sbuf* sb, int ch) noexcept {
    if (sb->len > 0 && sb->data[sb->len - 1] == static_cast<char>(ch))
        return 0;
    return sbuf_append_chr(sb, ch);
}

int sbuf_vprintf(sbuf* sb, const char* fmt, va_list args) noexcept {
    char* text = nullptr;
    const int n = os_vasprintf(&text, fmt, args);
    if (n > 0 && sbuf_append_len(sb, text, static_cast<size_t>(n)) != 0) {
        os_free(text);
        return -1;  // the text was made but is not in the buffer
    }
    os_free(text);
    return n;
}

int sbuf_printf(sbuf* sb, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    const int n = sbuf_vprintf(sb, fmt, ap);
    va_end(ap);
    return n;
}

void sbuf_del_last_chr(sbuf* sb) noexcept {
    if (sb->len > 0)
        sb->data[--sb->len] = '\0';
}

void sbuf_del_tail(sbuf* sb, size_t n) noexcept {
    const size_t cut = n < sb->len ? n : sb->len;
    sb->len -= cut;
    memset(sb->data + sb->len, 0, cut);
}

int sbuf_replace(sbuf* sb, const char* from, const char* to) noexcept {
    char* text = str_replace_dup(sb->data, from, to);
    if (text == nullptr)
        return -1;
    // Room first, so that a failure leaves the old text in place rather than none.
    const size_t n = strlen(text);
    int rc = reserve(sb, n + 1);
    if (rc == 0) {
        sbuf_clear(sb);
        rc = sbuf_append_len(sb, text, n);
    }
    os_free(text);
    return rc;
}
