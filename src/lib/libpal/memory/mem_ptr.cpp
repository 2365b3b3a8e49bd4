// The pointer array in the caller's storage, over the vector_ptr operations.
#include "libpal/memory/mem_ptr.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

int mem_ptr_init(mem_ptr* p) noexcept {
    // One slot more than the capacity: the vector operations keep a null after the last.
    auto* items = static_cast<void**>(os_calloc(size_t{MEM_PTR_INIT_CAP} + 1, sizeof(void*)));
    if (items == nullptr)
        return -1;
    p->items = items;
    p->count = 0;
    p->capacity = MEM_PTR_INIT_CAP;
    return 0;
}

int mem_ptr_exit(mem_ptr* p) noexcept {
    os_free(p->items);
    p->items = nullptr;
    p->count = 0;
    // A capacity left behind would let a later add write through the freed array.
    p->capacity = 0;
    return 0;
}

int mem_ptr_reset(mem_ptr* p) noexcept {
    mem_ptr_exit(p);
    return mem_ptr_init(p);
}

int mem_ptr_reserve(mem_ptr* p, uint32_t n) noexcept {
    if (p->capacity >= n || n == UINT32_MAX)
        return -1;
    auto* items = static_cast<void**>(os_realloc(p->items, (size_t{n} + 1) * sizeof(void*)));
    if (items == nullptr)
        return -1;
    memset(static_cast<void*>(items + p->count), 0, (size_t{n} + 1 - p->count) * sizeof(void*));
    p->items = items;
    p->capacity = n;
    return 0;
}

int mem_ptr_find(const mem_ptr* p, const void* ptr) noexcept {
    return vector_ptr_find(p, ptr);
}

int mem_ptr_add(mem_ptr* p, void* ptr) noexcept {
    PAL_CHECK_FATAL(p != nullptr, "ctx!=NULL");
    if ((p->flags & MEM_PTR_F_UNIQUE) != 0 && vector_ptr_find(p, ptr) >= 0)
        return 0;
    return vector_ptr_push(p, ptr);
}

int mem_ptr_del_at(mem_ptr* p, int index) noexcept {
    if (p->count == 0 || index < -1 || (index >= 0 && static_cast<uint32_t>(index) >= p->count))
        return -1;
    return vector_ptr_erase(p, index);
}

int mem_ptr_del(mem_ptr* p, const void* ptr) noexcept {
    return vector_ptr_remove(p, ptr);
}

int mem_ptr_del_head(mem_ptr* p, int n) noexcept {
    return vector_ptr_erase_range(p, 0, n);
}

int mem_ptr_clear(mem_ptr* p) noexcept {
    vector_ptr_clear(p);
    return 0;
}
