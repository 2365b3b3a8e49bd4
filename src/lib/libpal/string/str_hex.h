// Hex text and byte patterns: bytes to lower-case hex text and back, in strict,
// bounded, loose and separated forms; single digit values; and the hex byte patterns
// with '?' wildcards ("4d5a??00") that the rule language searches for.
//
// Hex text is written with "0123456789abcdef", two characters per byte, high nibble
// first; readers take both cases. Texts returned as new memory are released with
// os_free. Nothing here logs; failures are results (-1, 0 or null).
#pragma once

#include <cstddef>
#include <cstdint>

// Encoding.
// With a null buf: the size needed, 2 * count + 1. Otherwise the text length 2 * count,
// or -1 (nothing written) when size is below 2 * count + 1. A count of -1 takes
// strlen(bytes); any other negative count gives -1.
ptrdiff_t str_bin_encode_hex(const void* bytes, ptrdiff_t count, char* buf, size_t size) noexcept;
// New text of the hex of count bytes (or of a text's bytes); null when memory runs out.
char* str_bin_encode_hex_dup(const void* bytes, size_t count) noexcept;
char* str_encode_hex_dup(const char* text) noexcept;
// 1 after writing the hex of count bytes; 0 with buf empty when size < 2 * count + 1.
int str_bin2hex_buf(const void* bytes, size_t count, char* buf, size_t size) noexcept;

// Decoding.
// -1 for a text of odd length (also when measuring). With a null buf: the size needed,
// length / 2 plus 1 when terminate is nonzero (the digits are not looked at).
// Otherwise the count of bytes written, a NUL byte added after them (not counted) when
// terminate is nonzero; -1 for a non-digit or a size below the need.
ptrdiff_t str_hex_decode_bin(const char* text, int terminate, void* buf, size_t size) noexcept;
// New byte buffer (no terminator) of the decoded text, its count in *count; null for a
// bad text or when memory runs out.
void* str_hex_decode_dup(const char* text, size_t* count) noexcept;
// The same after removing every blank, tab, CR and LF from the caller's text itself.
void* str_hex_decode_dup_ws(char* text, size_t* count) noexcept;
// New NUL-terminated buffer of the decoded bytes, or null.
char* str_hex_decode_str(const char* text) noexcept;
// str_hex_decode_str(); the decoded text (to its first NUL) must have an even, nonzero
// length. keep_order nonzero returns it as it is; otherwise every pair of neighbouring
// characters must be two decimal digits and is swapped ("2143" becomes "1234").
// Null in every other case.
char* str_hex_decode_digits(const char* text, int keep_order) noexcept;
// Decodes pairs of the first len characters while two are left: 1 when the whole text
// was decoded (even length), else 0. A non-digit, or a full buf with pairs left, gives 0
// at once with *count untouched; otherwise *count (when given) receives the bytes
// written, and an odd leftover character gives 0.
int str_hex_decode_n(const char* text, size_t len, void* buf, size_t size, size_t* count) noexcept;
// Tolerant decoding of the first len characters: blank, '-', '.', ':' and '_' between
// pairs are skipped and a single character left at the end is ignored. The count of
// bytes, or -1 for a null text or buf, len below 2, len / 3 not below size, a non-digit
// where a digit is due, or a full buf.
ptrdiff_t str_hex_decode_loose(const char* text, size_t len, void* buf, size_t size) noexcept;
// Reads pairs of hex digits into buf (at most size bytes); after each pair, when sep is
// given (non-empty) and the text goes on, sep must follow. 0 on success (*count, when
// given, receives the bytes written), 1 for a malformed text or one of more than size
// bytes. A null text or buf gives 0 with nothing written.
int str_hex_to_bytes_sep(const char* text, const char* sep, void* buf, size_t size,
                         size_t* count = nullptr) noexcept;

// Digit values: 0 to 15 for a hex digit of either case; else 255, 0 (nothing stored)
// or -1.
uint8_t hex_digit_value(int ch) noexcept;
int hex_digit_to_nibble(uint8_t* out, int ch) noexcept;
int hex_char_value(unsigned char ch) noexcept;

// Patterns: two hex digits are one byte, a single '?' is one byte of any value, no
// separators. Parsed, bytes[i] is the byte (0 for a wildcard) and mask[i] is '_' where
// the byte must match or '?' where any byte does; the mask is NUL-terminated.
// The element count, or -1 for a malformed pattern; with null outputs only counts.
int hex_pattern_parse(const char* pattern, uint8_t* bytes, char* mask) noexcept;
// The same into new buffers (os_free): the count when above 0; else the count (0) or -1
// of hex_pattern_parse() with nothing allocated; -1 when memory runs out.
int hex_pattern_new(const char* pattern, uint8_t** bytes, size_t* count, char** mask) noexcept;
// First position in the data where the pattern matches; null also for an empty or
// malformed pattern.
const void* mem_find_hex(const void* data, size_t len, const char* pattern) noexcept;
inline void* mem_find_hex(void* data, size_t len, const char* pattern) noexcept {
    return const_cast<void*>(mem_find_hex(static_cast<const void*>(data), len, pattern));
}
