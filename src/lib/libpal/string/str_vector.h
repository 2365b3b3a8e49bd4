// String vector and pointer vector, the separator tidy-up and dotted version numbers.
//
// str_vector: an array of text pointers, most often filled by splitting a text at
// separator characters (option lists, query strings, "|"-separated patterns). It may
// own its items (flag 0x1: pushed texts are copied) and keeps its own copy of the last
// text it split, which the items point into otherwise. A zero-filled record is a valid
// empty vector with flags 0 (no owned items, empty texts kept, not sortable).
// ptr_vector: a plain growable array of pointers on the heap, optionally owning copied
// texts.
//
// Both records (and str_map) begin with the same four fields {items, count, capacity,
// flags}; the low four bits of flags choose the sort comparator (cmp_array_get_proc):
// 0x1/0x2 texts, 0x4 addresses, 0x8 records starting with a text pointer.
//
// Results: 0 for success and -1 for failure unless stated. A failed allocation leaves
// the container as it was. Containers have no lock: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/typed_vector.h"

// Flags of str_vector (the low four bits also of ptr_vector).
enum str_vector_flag : uint32_t {
    STR_VECTOR_OWN = 0x1,        // items are copies owned by the vector (and sort as texts)
    STR_VECTOR_SORT_STR = 0x2,   // sort as texts
    STR_VECTOR_SORT_PTR = 0x4,   // sort by address (added when the low four bits are 0)
    STR_VECTOR_SORT_PSTR = 0x8,  // sort records that start with a text pointer
    STR_VECTOR_NOCASE = 0x10,    // str_vector_find ignores letter case
    STR_VECTOR_NO_EMPTY = 0x20,  // an empty text is not added
    STR_VECTOR_NO_DUP = 0x40,    // a text str_vector_find already finds is not added
    STR_VECTOR_SORT_MASK = 0xf,
};

struct str_vector {
    char** items;  // after a split also a null entry after the last item
    uint32_t count;
    uint32_t capacity;  // slots in items
    uint32_t flags;
    uint32_t heap : 1;   // made by str_vector_new: str_vector_free frees the record
    char* text;          // own copy of the last text split
    uint32_t text_size;  // bytes allocated for text
};

struct ptr_vector {
    void** items;
    uint32_t count;
    uint32_t capacity;
    uint32_t flags;  // 0x1: items are owned copies of texts; low four bits: sort order
};

// The shared head {items, count, capacity, flags}: sorting and de-duplication are
// written once over it, and its first three fields are those of the typed vectors.
#define STR_CONTAINER_HEAD(V)                                                \
    static_assert(offsetof(V, items) == offsetof(vector_ptr, items) &&       \
                  offsetof(V, count) == offsetof(vector_ptr, count) &&       \
                  offsetof(V, capacity) == offsetof(vector_ptr, capacity) && \
                  offsetof(V, flags) == sizeof(vector_ptr))
STR_CONTAINER_HEAD(str_vector);
STR_CONTAINER_HEAD(ptr_vector);

// String vector.
// Clears every field and stores flags, adding 0x4 when flags & 0xF is 0.
int str_vector_init(str_vector* vec, uint32_t flags) noexcept;
// New initialised record (os_zalloc) with the heap bit; null when memory runs out.
str_vector* str_vector_new(uint32_t flags) noexcept;
// Frees the owned items, the item array and the text copy; the record and flags stay.
int str_vector_destroy(str_vector* vec) noexcept;
// str_vector_destroy(), then frees the record when str_vector_new made it.
int str_vector_free(str_vector* vec) noexcept;
// Frees the owned items (slots become null) and the text copy; count 0; the item array
// stays.
int str_vector_clear(str_vector* vec) noexcept;
// Appends a text (a copy with 0x1); 0 also when 0x20 or 0x40 refuse it. Grows by
// doubling from 16. A null text is a logged check and -1.
int str_vector_push_back(str_vector* vec, const char* text) noexcept;
// Makes sure a null slot follows the last item.
int str_vector_terminate(str_vector* vec) noexcept;
// Index of the first item equal to text (strcmp; strcasecmp), -1 when none.
int str_vector_index(const str_vector* vec, const char* text) noexcept;
int str_vector_iindex(const str_vector* vec, const char* text) noexcept;
// str_vector_iindex() with 0x10, else str_vector_index().
int str_vector_find(const str_vector* vec, const char* text) noexcept;
// Removes every item str_vector_find() matches; 0 when one was removed, -1 when none.
int str_vector_remove(str_vector* vec, const char* text) noexcept;
// Ascending by the flags' comparator, not stable; unique collapses runs of equal
// neighbours to their first item (freeing owned ones). Flags without a comparator log
// and leave the items as they are.
int str_vector_sort(str_vector* vec) noexcept;
int str_vector_unique(str_vector* vec) noexcept;

// Splitting. Each character of seps ends a token, as strsep cuts: two separators in a
// row give an empty token, a separator at either end an empty first or last one; 0x20,
// 0x40 and 0x1 apply to each token. The items replace those held before (owned ones are
// freed) and are followed by a null slot. max 0 means no limit; max 1 keeps the whole
// text as one item; a larger max makes the rest of the text after the (max-1)th item
// the last item.
// The split forms copy text into the vector's text copy (reused when large enough).
int str_vector_split(const char* text, const char* seps, str_vector* vec) noexcept;
int str_vector_split_max(const char* text, const char* seps, uint32_t max,
                         str_vector* vec) noexcept;
// Splits the caller's text itself: its separators become NULs, the items point into it.
int str_vector_split_in_place(char* text, const char* seps, str_vector* vec) noexcept;
int str_vector_split_imp(char* text, const char* seps, uint32_t max, str_vector* vec) noexcept;
// Splits a copy of text at seps outside quotes: any character of quotes opens or closes
// a quoted run and stays in the item; there is no escape character. An odd number of
// quote characters logs "syntax error" and gives -1 with the vector unchanged. Without
// quote characters this is the plain split.
int str_split_esape(const char* text, const char* seps, const char* quotes,
                    str_vector* vec) noexcept;

// Pointer vector.
// New vector (os_zalloc) with capacity + 1 zeroed slots; flags get 0x4 when their low
// four bits are 0. Null when memory runs out.
ptr_vector* ptr_vector_new(uint32_t capacity, uint32_t flags) noexcept;
// Appends (a copy of the text with 0x1); a full vector grows four-fold below 64001
// slots, two-fold above.
int ptr_vector_push(ptr_vector* vec, const void* item) noexcept;
// Drops the items from index n on (freeing owned ones) when n is below the count.
void ptr_vector_truncate(ptr_vector* vec, uint32_t n) noexcept;
void ptr_vector_free(ptr_vector* vec) noexcept;
int ptr_vector_sort(ptr_vector* vec) noexcept;
int ptr_vector_unique(ptr_vector* vec) noexcept;
// New vector (capacity 16, flags 0x1) holding a copy of every token of text as strsep
// cuts it at seps (empty tokens included); text is not changed. Null on failure.
ptr_vector* ptr_vector_split(const char* text, const char* seps) noexcept;

// Rewrites the text with every run between separators followed by the whole seps text,
// cut at the text's former length (a one-character seps gives the text back unchanged;
// "a;b" with "; " gives "a; "). 0, or -1 when the split fails.
int str_sep_tidy(char* text, const char* seps) noexcept;

// Dotted versions "p1.p2.p3.p4" (one to four str_atoi parts, missing ones 0) packed as
// (p1 << 48) | (p2 << 32) | (p3 << 16) | p4, each part widened with its sign and ORed
// unmasked. More than four parts, or a first part of 0 or not a number, give 0.
uint64_t str_version_parse(const char* text) noexcept;
// 1, 0 or -1 as the packed version of a is above, equal to or below that of b.
int str_version_cmp(const char* a, const char* b) noexcept;
