// Typed vectors: growable arrays of one element type each, with one record layout, one
// growth rule and the same operations for every member:
//   vector_char (signed 8-bit), vector_int (signed 32-bit), vector_u16, vector_u32,
//   vector_u64 (unsigned 16-, 32-, 64-bit) and vector_ptr (pointers, by address).
// vector_ptr also has vector_ptr_sort with the caller's comparator (its sort by address
// is vector_ptr_sort_addr), and ptr_array_find works on a plain pointer array.
//
// Record: {items, count, capacity}; the item array holds capacity + 1 elements and every
// slot from count on is zero, so a pointer vector's array is NULL-terminated. A full
// vector grows to twice its capacity (the array to 2 * count + 1 elements). The record
// and the array come from the allocator hooks; an allocation failure gives nullptr from
// *_new and -1 from *_push and *_insert with the vector unchanged. A vector has no lock
// and belongs to one thread at a time; operations do not check for a null vector.
//
// Results: 0 or -1 for changes; an index or -1 for lookups. Indexes are below the count
// (insert also accepts the count, erase also -1 for the last element). Equality compares
// whole elements; sorting, order checks and binary searches use the member's comparators
// (libpal/value/cmp_val.h): signed for char and int, unsigned for u16, u32 and u64 (all
// 64 bits), unsigned addresses for pointers. Binary search needs an ascending vector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/value/cmp_val.h"

// vector_char: signed 8-bit elements.
struct vector_char {
    char* items;
    uint32_t count;
    uint32_t capacity;
};

// vector_int: signed 32-bit elements.
struct vector_int {
    int32_t* items;
    uint32_t count;
    uint32_t capacity;
};

// vector_u16: unsigned 16-bit elements.
struct vector_u16 {
    uint16_t* items;
    uint32_t count;
    uint32_t capacity;
};

// vector_u32: unsigned 32-bit elements.
struct vector_u32 {
    uint32_t* items;
    uint32_t count;
    uint32_t capacity;
};

// vector_u64: unsigned 64-bit elements.
struct vector_u64 {
    uint64_t* items;
    uint32_t count;
    uint32_t capacity;
};

// vector_ptr: pointers, ordered by address.
struct vector_ptr {
    void** items;
    uint32_t count;
    uint32_t capacity;
};

// The pointer-array record of the memory helpers begins with a vector_ptr and the vector
// operations run on it: the layout is shared and must not move.
#define PL_TYPED_VECTOR_LAYOUT(V)                                                   \
    static_assert(offsetof(V, items) == 0 && offsetof(V, count) == sizeof(void*) && \
                  offsetof(V, capacity) == sizeof(void*) + 4 && sizeof(V) == sizeof(void*) + 8)
PL_TYPED_VECTOR_LAYOUT(vector_char);
PL_TYPED_VECTOR_LAYOUT(vector_int);
PL_TYPED_VECTOR_LAYOUT(vector_u16);
PL_TYPED_VECTOR_LAYOUT(vector_u32);
PL_TYPED_VECTOR_LAYOUT(vector_u64);
PL_TYPED_VECTOR_LAYOUT(vector_ptr);
#undef PL_TYPED_VECTOR_LAYOUT

// vector_char
vector_char* vector_char_new(uint32_t capacity) noexcept;  // 0 means 8
int vector_char_push(vector_char* v, char e) noexcept;
int vector_char_insert(vector_char* v, int index, char e) noexcept;
int vector_char_erase(vector_char* v, int index) noexcept;
int vector_char_erase_range(vector_char* v, int start, int n) noexcept;  // n -1: to the end
int vector_char_remove(vector_char* v, char e) noexcept;                 // former index or -1
int vector_char_find(const vector_char* v, char e) noexcept;
int vector_char_count(const vector_char* v, char e) noexcept;
void vector_char_free(vector_char* v) noexcept;
void vector_char_clear(vector_char* v) noexcept;
void vector_char_sort(vector_char* v, int desc) noexcept;
int vector_char_order(
    const vector_char* v) noexcept;  // array_order_check: 1 same, 2 asc, 3 desc, 0 none
void vector_char_reverse(vector_char* v) noexcept;
void vector_char_unique(vector_char* v) noexcept;  // drops consecutive duplicates
int vector_char_bsearch(const vector_char* v, char key) noexcept;
int vector_char_get(const vector_char* v, int index, char* out) noexcept;

// vector_int
vector_int* vector_int_new(uint32_t capacity) noexcept;  // 0 means 8
int vector_int_push(vector_int* v, int32_t e) noexcept;
int vector_int_insert(vector_int* v, int index, int32_t e) noexcept;
int vector_int_erase(vector_int* v, int index) noexcept;
int vector_int_erase_range(vector_int* v, int start, int n) noexcept;  // n -1: to the end
int vector_int_remove(vector_int* v, int32_t e) noexcept;              // former index or -1
int vector_int_find(const vector_int* v, int32_t e) noexcept;
int vector_int_count(const vector_int* v, int32_t e) noexcept;
void vector_int_free(vector_int* v) noexcept;
void vector_int_clear(vector_int* v) noexcept;
void vector_int_sort(vector_int* v, int desc) noexcept;
int vector_int_order(
    const vector_int* v) noexcept;  // array_order_check: 1 same, 2 asc, 3 desc, 0 none
void vector_int_reverse(vector_int* v) noexcept;
void vector_int_unique(vector_int* v) noexcept;  // drops consecutive duplicates
int vector_int_bsearch(const vector_int* v, int32_t key) noexcept;
int vector_int_get(const vector_int* v, int index, int32_t* out) noexcept;

// vector_u16
vector_u16* vector_u16_new(uint32_t capacity) noexcept;  // 0 means 8
int vector_u16_push(vector_u16* v, uint16_t e) noexcept;
int vector_u16_insert(vector_u16* v, int index, uint16_t e) noexcept;
int vector_u16_erase(vector_u16* v, int index) noexcept;
int vector_u16_erase_range(vector_u16* v, int start, int n) noexcept;  // n -1: to the end
int vector_u16_remove(vector_u16* v, uint16_t e) noexcept;             // former index or -1
int vector_u16_find(const vector_u16* v, uint16_t e) noexcept;
int vector_u16_count(const vector_u16* v, uint16_t e) noexcept;
void vector_u16_free(vector_u16* v) noexcept;
void vector_u16_clear(vector_u16* v) noexcept;
void vector_u16_sort(vector_u16* v, int desc) noexcept;
int vector_u16_order(
    const vector_u16* v) noexcept;  // array_order_check: 1 same, 2 asc, 3 desc, 0 none
void vector_u16_reverse(vector_u16* v) noexcept;
void vector_u16_unique(vector_u16* v) noexcept;  // drops consecutive duplicates
int vector_u16_bsearch(const vector_u16* v, uint16_t key) noexcept;
int vector_u16_get(const vector_u16* v, int index, uint16_t* out) noexcept;

// vector_u32
vector_u32* vector_u32_new(uint32_t capacity) noexcept;  // 0 means 8
int vector_u32_push(vector_u32* v, uint32_t e) noexcept;
int vector_u32_insert(vector_u32* v, int index, uint32_t e) noexcept;
int vector_u32_erase(vector_u32* v, int index) noexcept;
int vector_u32_erase_range(vector_u32* v, int start, int n) noexcept;  // n -1: to the end
int vector_u32_remove(vector_u32* v, uint32_t e) noexcept;             // former index or -1
int vector_u32_find(const vector_u32* v, uint32_t e) noexcept;
int vector_u32_count(const vector_u32* v, uint32_t e) noexcept;
void vector_u32_free(vector_u32* v) noexcept;
void vector_u32_clear(vector_u32* v) noexcept;
void vector_u32_sort(vector_u32* v, int desc) noexcept;
int vector_u32_order(
    const vector_u32* v) noexcept;  // array_order_check: 1 same, 2 asc, 3 desc, 0 none
void vector_u32_reverse(vector_u32* v) noexcept;
void vector_u32_unique(vector_u32* v) noexcept;  // drops consecutive duplicates
int vector_u32_bsearch(const vector_u32* v, uint32_t key) noexcept;
int vector_u32_get(const vector_u32* v, int index, uint32_t* out) noexcept;

// vector_u64
vector_u64* vector_u64_new(uint32_t capacity) noexcept;  // 0 means 8
int vector_u64_push(vector_u64* v, uint64_t e) noexcept;
int vector_u64_insert(vector_u64* v, int index, uint64_t e) noexcept;
int vector_u64_erase(vector_u64* v, int index) noexcept;
int vector_u64_erase_range(vector_u64* v, int start, int n) noexcept;  // n -1: to the end
int vector_u64_remove(vector_u64* v, uint64_t e) noexcept;             // former index or -1
int vector_u64_find(const vector_u64* v, uint64_t e) noexcept;
int vector_u64_count(const vector_u64* v, uint64_t e) noexcept;
void vector_u64_free(vector_u64* v) noexcept;
void vector_u64_clear(vector_u64* v) noexcept;
void vector_u64_sort(vector_u64* v, int desc) noexcept;
int vector_u64_order(
    const vector_u64* v) noexcept;  // array_order_check: 1 same, 2 asc, 3 desc, 0 none
void vector_u64_reverse(vector_u64* v) noexcept;
void vector_u64_unique(vector_u64* v) noexcept;  // drops consecutive duplicates
int vector_u64_bsearch(const vector_u64* v, uint64_t key) noexcept;
int vector_u64_get(const vector_u64* v, int index, uint64_t* out) noexcept;

// vector_ptr
vector_ptr* vector_ptr_new(uint32_t capacity) noexcept;  // 0 means 8
int vector_ptr_push(vector_ptr* v, void* e) noexcept;
int vector_ptr_insert(vector_ptr* v, int index, void* e) noexcept;
int vector_ptr_erase(vector_ptr* v, int index) noexcept;
int vector_ptr_erase_range(vector_ptr* v, int start, int n) noexcept;  // n -1: to the end
int vector_ptr_remove(vector_ptr* v, const void* e) noexcept;          // former index or -1
int vector_ptr_find(const vector_ptr* v, const void* e) noexcept;
int vector_ptr_count(const vector_ptr* v, const void* e) noexcept;
void vector_ptr_free(vector_ptr* v) noexcept;
void vector_ptr_clear(vector_ptr* v) noexcept;
void vector_ptr_sort_addr(vector_ptr* v, int desc) noexcept;
int vector_ptr_order(
    const vector_ptr* v) noexcept;  // array_order_check: 1 same, 2 asc, 3 desc, 0 none
void vector_ptr_reverse(vector_ptr* v) noexcept;
void vector_ptr_unique(vector_ptr* v) noexcept;  // drops consecutive duplicates
int vector_ptr_bsearch(const vector_ptr* v, const void* key) noexcept;
int vector_ptr_get(const vector_ptr* v, int index, void** out) noexcept;

// Sorts a pointer vector with the caller's comparator, which receives element addresses.
void vector_ptr_sort(vector_ptr* v, pl_cmp_fn cmp) noexcept;
// Index of the first of n entries of a plain pointer array equal to p, or -1.
int ptr_array_find(void* const* array, uint32_t n, const void* p) noexcept;
