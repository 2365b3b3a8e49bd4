// Strict number parsing, byte-pattern search, the character-class test, and sorting
// and binary search over arrays of texts.
//
// The strict converters accept nothing but optional white space around a plain digit
// string (the signed forms also one leading + or -). They never fail silently: a
// refused text gives 0 and a log line with tag "pal" saying why ("null str [%s]",
// "illegal char [%s]" at warn; "overflow [%s]", "overlimit [%s]" at err with a stack
// line). A null text is a programming error and stops the process.
//
// The unsigned family takes no sign, no 0x prefix and no suffix:
//   str_ato64u .. str_ato8u  decimal digits
//   str_ato64x .. str_ato8x  hexadecimal digits of either case
//
// Everything here is reentrant: the work copies live on the caller's stack.
#pragma once

#include <cstddef>
#include <cstdint>

// Signed decimal; 0 for a refused text.
int str_atoi(const char* text) noexcept;
int64_t str_atoll(const char* text) noexcept;

// Unsigned decimal of each width; 0 for a refused text.
uint64_t str_ato64u(const char* text) noexcept;
uint32_t str_ato32u(const char* text) noexcept;
uint16_t str_ato16u(const char* text) noexcept;
uint8_t str_ato8u(const char* text) noexcept;
// Unsigned hexadecimal of each width; 0 for a refused text.
uint64_t str_ato64x(const char* text) noexcept;
uint32_t str_ato32x(const char* text) noexcept;
uint16_t str_ato16x(const char* text) noexcept;
uint8_t str_ato8x(const char* text) noexcept;

// Character classes of str_is_class(), combined as a bit set (ASCII only).
enum str_class : int {
    STR_CLASS_ALPHA = 1,   // A-Z a-z
    STR_CLASS_DIGIT = 2,   // 0-9
    STR_CLASS_XDIGIT = 4,  // 0-9 a-f A-F
};
// 1 when every character of the text is in one of the classes (an empty text too),
// else 0.
int str_is_class(const char* text, int classes) noexcept;

// First occurrence of the pattern bytes in the data (Sunday quick search), or null; an
// empty pattern or one longer than the data gives null.
const void* mem_qsearch(const void* data, size_t len, const void* pat, size_t plen) noexcept;
// First position where the pattern matches; a '?' at mask[i] lets pattern byte i match
// any byte. The mask (NUL-terminated, one character per pattern byte) may be null; a
// mask shorter than the pattern, or an empty pattern, gives null.
const void* mem_search_mask(const void* data, size_t len, const void* pat, size_t plen,
                            const char* mask) noexcept;
// mem_search_mask() without a mask.
const void* mem_search(const void* data, size_t len, const void* pat, size_t plen) noexcept;
// mem_qsearch() with the bytes of a text (without its NUL) as the pattern.
const void* mem_find_str(const void* data, size_t len, const char* text) noexcept;

inline void* mem_qsearch(void* data, size_t len, const void* pat, size_t plen) noexcept {
    return const_cast<void*>(mem_qsearch(static_cast<const void*>(data), len, pat, plen));
}
inline void* mem_search_mask(void* data, size_t len, const void* pat, size_t plen,
                             const char* mask) noexcept {
    return const_cast<void*>(mem_search_mask(static_cast<const void*>(data), len, pat, plen, mask));
}
inline void* mem_search(void* data, size_t len, const void* pat, size_t plen) noexcept {
    return const_cast<void*>(mem_search(static_cast<const void*>(data), len, pat, plen));
}
inline void* mem_find_str(void* data, size_t len, const char* text) noexcept {
    return const_cast<void*>(mem_find_str(static_cast<const void*>(data), len, text));
}

// In-place ascending sorts (not stable):
// characters compared as signed 8-bit values;
void str_sort_chars(char* array, size_t count) noexcept;
// text pointers in strcmp order;
void str_array_sort(char** array, size_t count) noexcept;
// pointers to records whose first member is a text pointer, in strcmp order of it;
void str_pair_array_sort(void** array, size_t count) noexcept;
// pointers by address.
void ptr_array_sort(void** array, size_t count) noexcept;

// Index of an element equal (strcmp) to key in an array sorted by the matching sort
// above, or -1.
int str_array_bsearch(char* const* array, size_t count, const char* key) noexcept;
int str_pair_array_bsearch(void* const* array, size_t count, const char* key) noexcept;
