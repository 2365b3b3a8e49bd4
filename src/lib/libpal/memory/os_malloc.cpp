// Allocator hooks, the allocation helpers over them, formatting into new memory and
// the safe_* forms that end the process when memory runs out.
#include "libpal/memory/os_malloc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/mem_name.h"

namespace {

// Routes allocation through three replaceable hooks that take 32-bit sizes. os_malloc, os_realloc
// and os_free call them, and the zeroed, copying and formatting helpers build on those, so their
// blocks go back through os_free; aligned blocks need os_aligned_free. Resizing and freeing also
// drop a block's device name. The safe_* forms wrap the os_* ones and raise a crit line on
// failure. The hooks are a plain global without a lock, so they should be installed before other
// threads allocate and before any block exists that a different hook set would have to free.
pl_malloc_hooks g_hooks = {_free, _realloc, _malloc};

// The hooks take a uint32_t, so a larger size would be truncated by the cast: 2^32 + 16 would
// yield a 16-byte block.
constexpr size_t kMaxHookSize = UINT32_MAX;

// The system's text for errno, for the crit messages of the safe_* forms.
const char* errno_text(int err, char* buf, size_t size) {
    // The GNU form may return a fixed string and leave buf untouched, so callers must print the
    // result and not buf.
    return strerror_r(err, buf, size);  // GNU form: returns the text
}

void* oversize_malloc(size_t size) {
    PAL_ERR("size=%zu malloc failed\n", size);
    pl_dump_stack();
    // Set after the logging, which could change errno, so that the safe_* forms report the right
    // reason.
    errno = ENOMEM;
    return nullptr;
}

}  // namespace

void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) noexcept {
    PAL_CHECK_FATAL(m != nullptr, "m!=NULL");
    PAL_CHECK_FATAL(r != nullptr, "r!=NULL");
    PAL_CHECK_FATAL(f != nullptr, "f!=NULL");
    // The record's order is free, realloc, malloc, the reverse of the parameters.
    g_hooks = {f, r, m};
}

const pl_malloc_hooks* pl_malloc_get_hooks() noexcept {
    // Points at the live record, so a later pl_malloc_init shows through a pointer obtained
    // earlier.
    return &g_hooks;
}

void* _malloc(uint32_t size) noexcept {
    void* p = malloc(size);
    if (p == nullptr) {
        PAL_ERR("size=%u malloc failed\n", size);
        pl_dump_stack();
    }
    return p;
}

void* _realloc(void* block, uint32_t size) noexcept {
    void* p = realloc(block, size);
    if (p == nullptr) {
        PAL_ERR("ptr=%p size=%u realloc failed\n", block, size);
        pl_dump_stack();
    }
    return p;
}

void _free(void* block) noexcept {
    free(block);
}

void* os_malloc(size_t size) noexcept {
    if (size > kMaxHookSize)
        return oversize_malloc(size);
    return g_hooks.malloc(static_cast<uint32_t>(size));
}

void* os_zalloc(size_t size) noexcept {
    // The shortcut is taken only with the default malloc hook, whose blocks come from the C
    // library as calloc's do. With another hook the block has to come from that hook and is
    // cleared by hand.
    if (g_hooks.malloc == _malloc && size <= kMaxHookSize) {
        // The C library's calloc skips clearing pages fresh from the system, so a large
        // zeroed block costs no writes (nor page faults) until it is used.
        void* z = calloc(1, size);
        if (z == nullptr) {
            PAL_ERR("size=%zu malloc failed\n", size);
            pl_dump_stack();
        }
        return z;
    }
    void* p = os_malloc(size);
    if (p != nullptr)
        memset(p, 0, size);
    return p;
}

void* os_calloc(size_t count, size_t size) noexcept {
    size_t total;
    // An unchecked product could wrap to a small block: with a 64-bit size_t, 2^61 items of 8
    // bytes come to 0.
    if (__builtin_mul_overflow(count, size, &total) || total > kMaxHookSize)
        return nullptr;  // nothing allocated, nothing logged
    return os_zalloc(total);
}

void* os_realloc(void* block, size_t size) noexcept {
    // Refused before the name is dropped, so the old block keeps its contents, its owner and its
    // name.
    if (size > kMaxHookSize) {
        PAL_ERR("ptr=%p size=%zu realloc failed\n", block, size);
        pl_dump_stack();
        errno = ENOMEM;
        return nullptr;
    }
    // A moved or resized block no longer matches its device name.
    mem_name_forget(block);
    return g_hooks.realloc(block, static_cast<uint32_t>(size));
}

void* os_realloc0(void* block, size_t size) noexcept {
    PAL_ERR("_realloc not support extend mem clear 0");
    return os_realloc(block, size);
}

void os_free(void* block) noexcept {
    // The name goes first: once the block is freed, another thread may receive the same address
    // and name it, and a late forget would remove that new name.
    mem_name_forget(block);
    g_hooks.free(block);
}

// Layout: [hook block ... | hook pointer | aligned block of size bytes ...]. The extra
// room is align + sizeof(void*) - 1, so every alignment keeps a whole pointer before
// the aligned address and size bytes after it.
void* os_aligned_alloc(size_t size, size_t align) noexcept {
    // The rounding mask below works only for a power of two.
    if (!PAL_CHECK(align != 0 && (align & (align - 1)) == 0, "align is a power of 2"))
        return nullptr;
    size_t total;
    if (__builtin_add_overflow(size, align + sizeof(void*) - 1, &total))
        return oversize_malloc(size);
    auto* raw = static_cast<unsigned char*>(os_malloc(total));
    if (raw == nullptr)
        return nullptr;
    // Skipping one pointer before rounding up guarantees space for the hook pointer in front of
    // the result.
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
    // With raw at 0x1010, align 64 and 8-byte pointers, base is 0x1018, adding 63 gives 0x1057 and
    // the mask leaves 0x1040. The hook pointer then sits at 0x1038.
    const uintptr_t aligned = (base + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
    auto* out = raw + (aligned - reinterpret_cast<uintptr_t>(raw));
    // Copied bytewise because an align smaller than a pointer can leave this slot misaligned.
    memcpy(out - sizeof(void*), &raw, sizeof(void*));
    return out;
}

void* os_aligned_zalloc(size_t size, size_t align) noexcept {
    void* p = os_aligned_alloc(size, align);
    if (p != nullptr)
        memset(p, 0, size);
    return p;
}

void os_aligned_free(void* block) noexcept {
    if (block == nullptr)
        return;
    // A name is held under the aligned address, while os_free below looks up only the raw one, so
    // it has to be forgotten here.
    mem_name_forget(block);
    void* raw;
    // Reads the pointer that os_aligned_alloc stored in front of the block; a block from os_malloc
    // has none there and must not be passed in.
    memcpy(&raw, static_cast<unsigned char*>(block) - sizeof(void*), sizeof(void*));
    os_free(raw);
}

void* os_memdup(const void* src, size_t size) noexcept {
    void* p = os_malloc(size);
    // For size 0 the source is not touched, and the result is whatever os_malloc gives for 0.
    if (p != nullptr && size > 0)
        memcpy(p, src, size);
    return p;
}

char* os_strdup(const char* text) noexcept {
    if (text == nullptr)
        return nullptr;
    return static_cast<char*>(os_memdup(text, strlen(text) + 1));
}

size_t os_strnlen(const char* text, size_t max) noexcept {
    return strnlen(text, max);
}

char* os_strndup(const char* text, size_t max) noexcept {
    if (text == nullptr)
        return nullptr;
    // Looks at no more than max bytes, so the text needs no NUL within them. "abcdef" with max 3
    // gives a 4-byte block holding "abc" and a NUL.
    const size_t n = os_strnlen(text, max);
    auto* p = static_cast<char*>(os_malloc(n + 1));
    if (p != nullptr) {
        memcpy(p, text, n);
        p[n] = '\0';
    }
    return p;
}

int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list args) noexcept {
    return vsnprintf(buf, size, fmt, args);
}

namespace {

template <typename Alloc>
LOG2_PRINTF_FMT(2, 0)
int vasprintf_core(char** out, const char* fmt, va_list args, Alloc&& alloc) {
    *out = nullptr;
    // Formatting uses up a va_list, so the measuring and the filling pass each take their own copy
    // and args stays unread.
    va_list measure;
    va_copy(measure, args);
    // With no buffer, vsnprintf only returns the length without the NUL: "%d" with 123 gives 3,
    // and 4 bytes are allocated.
    const int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n < 0) {
        PAL_ERR("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    auto* p = static_cast<char*>(alloc(static_cast<size_t>(n) + 1));
    if (p == nullptr)
        return -1;
    va_list fill;
    va_copy(fill, args);
    const int m = vsnprintf(p, static_cast<size_t>(n) + 1, fmt, fill);
    va_end(fill);
    if (m < 0) {
        // The text was allocated by a caller-chosen allocator that may not free single
        // items (slab lists); it stays with that allocator.
        PAL_ERR("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    *out = p;
    return n;
}

}  // namespace

int os_vasprintf_imp(char** out, const char* fmt, va_list args, os_alloc_fn alloc) noexcept {
    // The lambdas in the two overloads bring both allocator signatures to the single size argument
    // that vasprintf_core calls.
    return vasprintf_core(out, fmt, args, [alloc](size_t n) { return alloc(n); });
}

int os_vasprintf_imp(char** out, const char* fmt, va_list args, os_alloc_ctx_fn alloc,
                     void* ctx) noexcept {
    return vasprintf_core(out, fmt, args, [alloc, ctx](size_t n) { return alloc(ctx, n); });
}

int os_vasprintf(char** out, const char* fmt, va_list args) noexcept {
    // The text comes from os_malloc, so the caller releases it with os_free.
    return os_vasprintf_imp(out, fmt, args, os_malloc);
}

int os_asprintf(char** out, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    const int n = os_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}

void* safe_malloc(size_t size) noexcept {
    // Uses os_zalloc, so the block is zeroed, unlike one from os_malloc.
    void* p = os_zalloc(size);
    if (p == nullptr) {
        char eb[256];
        PAL_CRIT("Failed to malloc %zu bytes of memory: %s. Bailing out", size,
                 errno_text(errno, eb, sizeof eb));
    }
    return p;
}

void* safe_calloc(size_t count, size_t size) noexcept {
    void* p = os_calloc(count, size);
    if (p == nullptr) {
        char eb[256];
        PAL_CRIT("Failed to calloc %zu-%zu bytes of memory: %s. Bailing out", count, size,
                 errno_text(errno, eb, sizeof eb));
    }
    return p;
}

void* safe_realloc(void* block, size_t size) noexcept {
    void* p = os_realloc(block, size);
    if (p == nullptr) {
        char eb[256];
        PAL_CRIT("Failed to realloc buffer to %zu bytes of memory: %s. Bailing out", size,
                 errno_text(errno, eb, sizeof eb));
    }
    return p;
}

char* safe_strdup(const char* text) noexcept {
    if (text == nullptr) {
        PAL_CRIT("safe_strdup called with NULL which would have crashed strdup. Bailing out");
        return nullptr;  // reached only when the crit line does not end the process
    }
    char* p = os_strdup(text);
    if (p == nullptr) {
        char eb[256];
        PAL_CRIT("Failed to duplicate a string: %s. Bailing out", errno_text(errno, eb, sizeof eb));
    }
    return p;
}

int safe_vasprintf(char** out, const char* fmt, va_list args) noexcept {
    const int n = os_vasprintf(out, fmt, args);
    // vasprintf_core gives -1 for a formatting error as well as for a failed allocation, so both
    // end in this crit line.
    if (n == -1) {
        char eb[256];
        PAL_CRIT("Failed to vasprintf: %s. Bailing out", errno_text(errno, eb, sizeof eb));
    }
    return n;
}

int safe_asprintf(char** out, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    const int n = safe_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}
