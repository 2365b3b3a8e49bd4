// dbuf: a growable byte buffer in the caller's storage whose capacity is always a
// whole number of 4096-byte pages. Appends leave one spare byte after the data, so a
// caller may terminate text in place (the append itself does not write it).
//
// Results: 0, or -1 when memory cannot be had; a failure leaves the buffer as it was.
// No lock: one thread at a time. A zero-filled record is an empty buffer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t DBUF_PAGE = 4096;

struct dbuf {
    uint8_t* data;      // from the allocator hooks, or null
    uint32_t len;       // bytes in use
    uint32_t capacity;  // bytes allocated: 0 or a multiple of DBUF_PAGE
};

// Zeroes the record, then reserves size bytes.
int dbuf_init(dbuf* b, size_t size) noexcept;
// Grows the allocation to size rounded up to a page when the capacity is below size.
int dbuf_reserve(dbuf* b, size_t size) noexcept;
// Appends n bytes. An empty buffer first takes one page; when the data, the n bytes and
// one spare byte do not fit, the buffer grows to twice that need, rounded up to a page.
int dbuf_append(dbuf* b, const void* bytes, size_t n) noexcept;
// Reserves length bytes and sets the length; new bytes are not initialised.
int dbuf_resize(dbuf* b, size_t length) noexcept;
// Length 0, memory kept. 0.
int dbuf_clear(dbuf* b) noexcept;
// Frees the data: null data, length and capacity 0. 0.
int dbuf_free(dbuf* b) noexcept;
