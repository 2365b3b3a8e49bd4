// String map: a list of key-to-value items that can be kept sorted by key for binary
// search (URL query maps, configuration sections, typed-record field maps).
//
// Each item is one allocation holding the key part then the value part:
//   key:   with 0x1 the key text and its NUL (the item starts with its key), else a
//          pointer to the caller's key;
//   value: with 0x100 the value text and its NUL, else the value pointer.
// Flag words the system uses: 0x101 (keys and values copied), 0x161 (the same; 0x20 and
// 0x40 have no effect on a map) and 0 (both referred to; becomes 8).
// Keys compare case-sensitively. The record begins with the head shared with
// str_vector and ptr_vector {items, count, capacity, flags}. No lock: one thread at a
// time. Results: 0 for success and -1 for failure unless stated; a failed allocation
// leaves the map as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_vector.h"

enum str_map_flag : uint32_t {
    STR_MAP_COPY_KEY = 0x1,      // keys are copied into the items
    STR_MAP_SORTED = 0x80,       // items stay sorted by key; lookups use binary search
    STR_MAP_COPY_VALUE = 0x100,  // values are copied into the items
    STR_MAP_OWN_VALUE = 0x200,   // referred values are freed (os_free) when replaced or deleted
    STR_MAP_SORT_MASK = 0xf,     // sort order as for the vectors; 8 added when 0
};

struct str_map {
    void** items;
    uint32_t count;
    uint32_t capacity;  // preset by the caller before str_map_init to size the array
    uint32_t flags;
};

STR_CONTAINER_HEAD(str_map);

// Stores flags (8 added when the low four bits are 0); when capacity is preset, that
// many zeroed slots are allocated; count 0.
int str_map_init(str_map* map, uint32_t flags) noexcept;
// New zeroed, initialised record (os_zalloc); null when memory runs out.
str_map* str_map_new(uint32_t flags) noexcept;
// Appends an item without looking for the key (a sorted map is not re-sorted). The
// array starts at 16 slots and grows four-fold below 64001, two-fold above.
int str_map_add(str_map* map, const char* key, const void* value) noexcept;
// Adds the key, or replaces its value. A sorted map is sorted again after an add.
int str_map_set(str_map* map, const char* key, const void* value) noexcept;
// Index of the key, -1 when absent.
int str_map_find(const str_map* map, const char* key) noexcept;
// The value (the text inside the item with 0x100, else the stored pointer); null when
// the key is absent.
void* str_map_get(const str_map* map, const char* key) noexcept;
// Key or value of item i; null when i is not below the count.
const char* str_map_key_at(const str_map* map, uint32_t i) noexcept;
void* str_map_value_at(const str_map* map, uint32_t i) noexcept;
// Releases the key's item and closes the gap; -1 when the key is absent.
int str_map_del(str_map* map, const char* key) noexcept;
// Sets 0x80 and sorts the items by key.
int str_map_sort(str_map* map) noexcept;
// Releases item i when the slot holds one (its value too with 0x200), clearing the slot.
void str_map_free_item(str_map* map, uint32_t i) noexcept;
// Releases every item; count 0.
void str_map_clear(str_map* map) noexcept;
// str_map_clear() and frees the item array.
int str_map_destroy(str_map* map) noexcept;
// str_map_destroy() and frees the record (one made by str_map_new).
int str_map_free(str_map* map) noexcept;
