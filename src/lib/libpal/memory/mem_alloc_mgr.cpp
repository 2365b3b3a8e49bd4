// Allocator managers: creation of the two kinds and the calls through their slots.
#include "libpal/memory/mem_alloc_mgr.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

mem_alloc_mgr* mgr_new(int kind, uint32_t item_size) {
    // Only kind 0 passes, so the record's kind field is not assigned: the zeroed allocation
    // already holds the right value.
    PAL_CHECK_FATAL(kind == 0, "0");
    auto* m = static_cast<mem_alloc_mgr*>(os_zalloc(sizeof(mem_alloc_mgr)));
    if (m == nullptr)
        return nullptr;
    // The item size is what separates the two managers: the slab manager passes its caller's size,
    // the pool manager 0.
    const lbuf_cfg cfg{nullptr, nullptr, nullptr, nullptr, item_size};
    if ((m->buf = lbuf_init(&cfg)) == nullptr) {
        os_free(m);
        return nullptr;
    }
    // Both allocation forms are filled for both kinds: a fixed-size request on a pool
    // manager meets lbuf_slab_malloc()'s own check instead of a null slot.
    m->alloc_slab = lbuf_slab_malloc;
    m->alloc_pool = lbuf_slab_malloc_imp;
    m->free_item = lbuf_slab_free;
    m->free_all = lbuf_free_all;
    m->exit = lbuf_exit;
    return m;
}

void mgr_exit(mem_alloc_mgr* m) {
    if (m == nullptr)
        return;
    // The buffer has to end before the record is freed, because both the slot and the buffer
    // pointer are read from the record.
    if (m->exit != nullptr)
        m->exit(m->buf);
    os_free(m);
}

}  // namespace

mem_alloc_mgr* mem_slab_mgr_init(int kind, void*, uint32_t item_size) noexcept {
    return mgr_new(kind, item_size);
}

mem_alloc_mgr* mem_pool_mgr_init(int kind, void*) noexcept {
    return mgr_new(kind, 0);
}

void* mem_slab_mgr_malloc(mem_alloc_mgr* m) noexcept {
    // The manager is used unchecked here, as in the other calls through slots; only the two exit
    // functions accept nullptr.
    return m->alloc_slab(m->buf);
}

void mem_slab_mgr_free(mem_alloc_mgr* m, void* item) noexcept {
    m->free_item(m->buf, item);
}

void mem_slab_mgr_free_all(mem_alloc_mgr* m) noexcept {
    m->free_all(m->buf);
}

void mem_slab_mgr_exit(mem_alloc_mgr* m) noexcept {
    mgr_exit(m);
}

void* mem_pool_mgr_malloc(mem_alloc_mgr* m, size_t size) noexcept {
    return m->alloc_pool(m->buf, size);
}

void mem_alloc_mgr_free_item(mem_alloc_mgr* m, void* item) noexcept {
    // An empty slot turns this into a no-op, whereas mem_slab_mgr_free() calls its slot directly.
    if (m->free_item != nullptr)
        m->free_item(m->buf, item);
}

char* mem_pool_mgr_mk_node(mem_alloc_mgr* m, const char* text) noexcept {
    // The terminator is counted, so "abc" asks for 4 bytes and an empty text for 1; the requested
    // size is never 0.
    const size_t n = strlen(text) + 1;
    auto* p = static_cast<char*>(m->alloc_pool(m->buf, n));
    if (p != nullptr)
        memcpy(p, text, n);
    return p;
}

void mem_pool_mgr_free_all(mem_alloc_mgr* m) noexcept {
    m->free_all(m->buf);
}

void mem_pool_mgr_exit(mem_alloc_mgr* m) noexcept {
    mgr_exit(m);
}
