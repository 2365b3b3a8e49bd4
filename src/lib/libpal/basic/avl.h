// AVL tree: a balanced binary search tree mapping pointer-sized keys to values.
//
// Nodes come from a slab manager and key and text-value copies from a pool manager,
// so a tree of many small entries does not fragment the general heap. Keys are
// integers (compared as unsigned numbers), texts, or whatever a caller's comparator
// orders; keys are unique and inserting an existing key replaces key and value in
// place. The tree has no lock.
#pragma once

#include <cstdint>

#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/value/cmp_val.h"

// Flags of avl_cfg.
inline constexpr uint32_t AVL_F_KEY_STR = 0x1;     // keys are texts copied into the pool
inline constexpr uint32_t AVL_F_CMP_STR = 0x2;     // compare as texts without copying
inline constexpr uint32_t AVL_F_VAL_STR = 0x100;   // values are texts copied into the pool
inline constexpr uint32_t AVL_F_VAL_OWN = 0x200;   // values owned: os_free on replace/delete
inline constexpr uint32_t AVL_F_VAL_FREE = 0x400;  // values released with value_free

using avl_value_free_fn = void (*)(void* value);

// Configuration read once by avl_new(); nullptr means all fields zero.
struct avl_cfg {
    uint32_t flags;
    pl_cmp_fn cmp;                 // called as cmp(key, node key); nullptr: avl_default_cmp
    void* mgr_arg;                 // handed to both allocator managers, which ignore it
    int node_kind;                 // slab manager kind: 0 is the only one
    int pool_kind;                 // pool manager kind: 0 is the only one
    avl_value_free_fn value_free;  // with AVL_F_VAL_FREE
};

struct avl_node {
    void* key;
    void* value;
    avl_node* left;   // keys that compare less
    avl_node* right;  // keys that compare greater
    int32_t balance;  // height(right) - height(left): -1, 0 or 1 between operations
};

struct avl {
    uint32_t flags;
    pl_cmp_fn cmp;
    avl_value_free_fn value_free;
    mem_alloc_mgr* hslab;  // nodes
    mem_alloc_mgr* hpool;  // key and value copies
    avl_node* root;
    uint64_t count;
};

inline constexpr int AVL_ITER_STACK = 100;  // beyond the height of any tree in memory

// Iterator in the caller's storage; invalid once the tree changes.
struct avl_iter {
    void* key;       // of the current node, nullptr at the end
    void* value;     // of the current node, nullptr at the end
    avl_node* node;  // current node, nullptr at the end
    avl_node* stack[AVL_ITER_STACK];
    int32_t depth;
    int32_t dir;  // 0 ascending, 1 descending
};

// The comparator used without an explicit one: cmp_str with flags & 3, else cmp_ptr.
pl_cmp_fn avl_default_cmp(uint32_t flags) noexcept;

avl* avl_new(const avl_cfg* cfg) noexcept;
// Frees every node and every pooled copy; values owned under 0x200 or 0x400 are not
// released.
void avl_exit(avl* t) noexcept;
// 1 when a node was added; 0 when an existing key was updated or nothing could be
// stored (no node, or a failed copy of the key or text value of a new node).
int avl_insert(avl* t, const void* key, const void* value) noexcept;
avl_node* avl_find(const avl* t, const void* key) noexcept;
void* avl_get(const avl* t, const void* key) noexcept;
// 1 when the key was removed (key and value released as the flags say), 0 when absent.
int avl_del(avl* t, const void* key) noexcept;
uint64_t avl_count(const avl* t) noexcept;

void avl_iter_first(avl_iter* it, const avl* t, int dir) noexcept;
void avl_iter_next(avl_iter* it) noexcept;

// 1 when an ascending walk meets strictly increasing keys.
int avl_check_order(const avl* t) noexcept;
// 1 when every balance is right and within -1..1, the order holds and the count matches.
int avl_check(const avl* t) noexcept;
