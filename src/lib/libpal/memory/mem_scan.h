// Byte scans over buffers: whether a buffer is filled with one value, and replacing
// one byte value by another.
#pragma once

#include <cstddef>

// True when each of the len bytes equals value (compared as an 8-bit value); an empty
// buffer is trivially filled. mem_is_prefixed is the same test.
bool mem_is_filled(const void* buf, int value, size_t len) noexcept;
bool mem_is_prefixed(const void* buf, int value, size_t len) noexcept;
// Replaces every byte equal to from (8-bit) by to; the number of bytes replaced.
size_t mem_replace_byte(void* buf, size_t len, int from, int to) noexcept;
