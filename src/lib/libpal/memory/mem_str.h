// Packing several texts or buffers one after another into a bounded record.
// The mem_add_* forms refuse what does not fit (-1); the mem_cat_* forms cut at the end
// of the room, set the last byte to NUL and stop.
#pragma once

#include <cstddef>
#include <cstdint>

// One piece for the buffer forms.
struct mem_buf {
    const void* data;  // bytes to copy
    int32_t length;    // byte count
};

int mem_add_str(void* dest, size_t room, const void* src, size_t length) noexcept;
int mem_add_strs(void* dest, size_t room, ...) noexcept;  // texts, then nullptr
int mem_add_bufs(void* dest, size_t room, const mem_buf* list, int count) noexcept;
int mem_cat_strs(void* dest, size_t room, ...) noexcept;  // texts, then nullptr
int mem_cat_bufs(void* dest, size_t room, const mem_buf* list, int count) noexcept;
