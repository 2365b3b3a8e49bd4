// Algorithms over caller-owned arrays of fixed-size elements: the general sort, a stable
// bubble sort, order check, de-duplication and duplicate check, binary and linear search,
// counting, and the integer base-2 logarithm.
//
// An array is (address of the first element, element count, element size in bytes).
// The comparator is a parameter (libpal/value/cmp_val.h): "cmp" takes two operands,
// "cmp3" three (the third is the caller's user pointer, handed through unchanged).
// Searches take a find function: key first, element address second. The two-argument
// entry points run the three-argument ones through array_cmp_adapter with the caller's
// function as the user pointer.
//
// Nothing is checked: a null base with a count above 0, or a null comparator, is the
// caller's error. Nothing outlives a call; concurrent calls on one array are the
// caller's to serialise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/value/cmp_val.h"

// Calls fn (a, b), fn being the pl_cmp_fn passed as the user pointer.
int array_cmp_adapter(const void* a, const void* b, void* fn) noexcept;

// In-place quicksort (median of three, explicit range stack) with a final insertion
// pass; ascending by cmp3; not stable; allocates nothing.
void pl_sort(void* base, size_t count, size_t size, pl_cmp3_fn cmp3, void* user) noexcept;
void array_qsort_r(void* base, size_t count, size_t size, pl_cmp3_fn cmp3, void* user) noexcept;
void array_qsort(void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept;
// Stable in-place sort for short arrays.
void array_bubble_sort(void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept;

// Results of array_order_check.
enum array_order : int {
    ARRAY_ORDER_NONE = 0,  // both a rising and a falling neighbour pair
    ARRAY_ORDER_SAME = 1,  // fewer than two elements, or all equal
    ARRAY_ORDER_ASC = 2,   // no falling pair, at least one rising
    ARRAY_ORDER_DESC = 3,  // no rising pair, at least one falling
};
int array_order_check(const void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept;

// On a sorted array: moves one element of every run of equal elements to the front and
// returns how many were kept; the dropped ones follow, in the order the exchanges left.
size_t array_unique(void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept;
// 1 when no two elements compare equal, else 0; the array is not changed.
int array_is_unique(const void* base, size_t count, size_t size, pl_cmp_fn cmp) noexcept;

// Index of an element for which find is 0 in an array sorted ascending, or -1.
int array_bsearch_r(const void* key, const void* base, size_t count, size_t size, pl_cmp3_fn find3,
                    void* user) noexcept;
int array_bsearch(const void* key, const void* base, size_t count, size_t size,
                  pl_cmp_fn find) noexcept;
// Index of the first element for which find is 0, or -1.
int array_find_r(const void* key, const void* base, size_t count, size_t size, pl_cmp3_fn find3,
                 void* user) noexcept;
int array_find(const void* key, const void* base, size_t count, size_t size,
               pl_cmp_fn find) noexcept;
// Number of elements for which find is 0.
size_t array_count_r(const void* key, const void* base, size_t count, size_t size, pl_cmp3_fn find3,
                     void* user) noexcept;
size_t array_count(const void* key, const void* base, size_t count, size_t size,
                   pl_cmp_fn find) noexcept;

// How often the value can be halved while it is at least 2: 0 for 0 and 1, else the
// index of the highest set bit.
int pl_log2(uint32_t value) noexcept;
int pl_log2_u64(uint64_t value) noexcept;
