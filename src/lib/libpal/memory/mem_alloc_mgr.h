// Allocator managers: four operation slots over one linked slab buffer.
//
// The slab manager hands out items of one fixed size, the pool manager items of any
// size and copies of texts. Freeing a single item, freeing everything and ending the
// manager go through the same slots for both kinds; ending a manager frees every item
// it handed out. The AVL tree takes its nodes from a slab manager and its key and
// value copies from a pool manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/lbuf.h"

struct mem_alloc_mgr {
    int32_t kind;                                        // always 0: the only kind there is
    lbuf* buf;                                           // the backing buffer
    void* (*alloc_slab)(lbuf* b) noexcept;               // allocation slot, fixed-size form
    void* (*alloc_pool)(lbuf* b, size_t size) noexcept;  // allocation slot, sized form
    void (*free_item)(lbuf* b, void* item) noexcept;
    void (*free_all)(lbuf* b) noexcept;
    void (*exit)(lbuf* b) noexcept;
};

// A non-zero kind is a fatal assertion. The second argument is accepted and ignored.
mem_alloc_mgr* mem_slab_mgr_init(int kind, void* unused, uint32_t item_size) noexcept;
mem_alloc_mgr* mem_pool_mgr_init(int kind, void* unused) noexcept;

void* mem_slab_mgr_malloc(mem_alloc_mgr* m) noexcept;
void mem_slab_mgr_free(mem_alloc_mgr* m, void* item) noexcept;
void mem_slab_mgr_free_all(mem_alloc_mgr* m) noexcept;
void mem_slab_mgr_exit(mem_alloc_mgr* m) noexcept;

void* mem_pool_mgr_malloc(mem_alloc_mgr* m, size_t size) noexcept;
void mem_alloc_mgr_free_item(mem_alloc_mgr* m, void* item) noexcept;
// A pool copy of the text with its terminator, or nullptr.
char* mem_pool_mgr_mk_node(mem_alloc_mgr* m, const char* text) noexcept;
void mem_pool_mgr_free_all(mem_alloc_mgr* m) noexcept;
void mem_pool_mgr_exit(mem_alloc_mgr* m) noexcept;
