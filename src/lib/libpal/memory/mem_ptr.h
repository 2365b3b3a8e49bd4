// mem_ptr: a growable array of pointers in the caller's storage. It is a vector_ptr
// (basic/typed_vector.h) with a flags word after it, so every vector_ptr operation runs
// on it and callers walk items[0 .. count - 1] directly. As with vector_ptr, the item
// array holds capacity + 1 slots and every slot from count on is null.
//
// Results: 0 or -1 for changes, an index or -1 for lookups. An allocation failure gives
// -1 and leaves the array as it was. No lock: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/typed_vector.h"

// Flags of mem_ptr.
inline constexpr uint32_t MEM_PTR_F_UNIQUE = 0x40;  // mem_ptr_add skips a pointer already held

inline constexpr uint32_t MEM_PTR_INIT_CAP = 16;

// Fields in order: items, count, capacity (the vector_ptr base), flags.
struct mem_ptr : vector_ptr {
    uint32_t flags;
};

// Count 0, capacity 16 and a zeroed item array; the flags are left to the caller. -1
// when the array cannot be allocated.
int mem_ptr_init(mem_ptr* p) noexcept;
// Frees the item array: no items, no capacity. 0.
int mem_ptr_exit(mem_ptr* p) noexcept;
// mem_ptr_exit, then mem_ptr_init.
int mem_ptr_reset(mem_ptr* p) noexcept;
// Grows the array to n slots when the capacity is below n: 0, or -1 when that fails.
// A capacity of n or more changes nothing and gives -1.
int mem_ptr_reserve(mem_ptr* p, uint32_t n) noexcept;
// Index of the first entry equal to ptr, or -1.
int mem_ptr_find(const mem_ptr* p, const void* ptr) noexcept;
// Appends ptr; with MEM_PTR_F_UNIQUE a pointer already held gives 0 without adding. A
// null array record is a fatal check ("ctx!=NULL").
int mem_ptr_add(mem_ptr* p, void* ptr) noexcept;
// Removes the entry at index (-1: the last one); -1 when there is no such entry.
int mem_ptr_del_at(mem_ptr* p, int index) noexcept;
// Removes the first entry equal to ptr: its former index, or -1.
int mem_ptr_del(mem_ptr* p, const void* ptr) noexcept;
// Removes the first n entries (-1 or more than the count: all of them).
int mem_ptr_del_head(mem_ptr* p, int n) noexcept;
// No entries, the array kept. 0.
int mem_ptr_clear(mem_ptr* p) noexcept;
