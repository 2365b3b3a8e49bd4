// Text encoding conversion between Unicode forms, in the style of iconv.
//
// utf_conv() walks the input one character at a time and writes it in the destination
// form, reporting problems through errno; the text helpers over it convert whole
// NUL-terminated texts between UTF-16LE strings of 16-bit units and UTF-8, or measure
// the result. Also here: the UTF-8 and UTF-16 unit writers and length/copy/append of
// 16-bit strings. Nothing here allocates; everything works on caller buffers and is
// reentrant.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Encoding codes of utf_conv(), one per side. The values are part of the interface.
enum utf_code : int {
    UTF_CODE_UTF16BE = 0,  // UTF-16, big-endian units
    UTF_CODE_UTF16LE = 1,  // UTF-16, little-endian units
    UTF_CODE_UCS4_2 = 2,   // legacy four-byte form: not supported on either side (EBADF)
    UTF_CODE_UCS4_3 = 3,   // legacy four-byte form: not supported on either side (EBADF)
    UTF_CODE_UTF32 = 4,    // UTF-32 in the host's byte order
    UTF_CODE_UTF8 = 5,     // UTF-8
    UTF_CODE_ASCII = 6,    // in: 7-bit bytes; out: big-endian 16-bit units, non-ASCII as U+FFFD
};

// Converts *in_left bytes at *in from one code to the other. After each character the
// input pointer and count advance past it; when out is given (and *out is not null) the
// output pointer and *out_left advance past what was written. With out null (or *out
// null) nothing is written and out_left is neither read nor changed: the result is the
// size the output would take.
// Result: the number of output bytes; -1 with errno EILSEQ (invalid or forbidden input),
// E2BIG (no room for the next character) or EBADF (unsupported code); on a character cut
// short by the end of the input, the count so far with errno EINVAL. On a failure the
// pointers rest at the start of the character that failed. A null in, a null *in or an
// empty input gives 0 and leaves errno alone.
ssize_t utf_conv(int from, int to, const char** in, size_t* in_left, char** out,
                 size_t* out_left) noexcept;

// Writes the UTF-8 form of a code point (1 to 4 bytes; above U+10FFFF a single '?') and
// returns its length; with buf null only the length.
size_t utf8_put(char* buf, uint32_t code_point) noexcept;
// Stores a 16-bit unit in two bytes: high byte first for an even code, low byte first for
// an odd one.
void utf_put_u16(void* buf, uint16_t unit, int code) noexcept;

// NUL-terminated strings of 16-bit units in host order.
size_t u16_strlen(const uint16_t* s) noexcept;
uint16_t* u16_strcpy(uint16_t* dest, const uint16_t* src) noexcept;
uint16_t* u16_strcat(uint16_t* dest, const uint16_t* src) noexcept;

// Whole texts, terminator included. A conversion counts only when the whole input was
// consumed; otherwise the result is null (or 0, or -1) and the buffer content is not
// defined.
char* u16_to_utf8(const uint16_t* s, char* buf, size_t size) noexcept;  // UTF-16LE -> UTF-8
ssize_t u16_to_utf8_len(const uint16_t* s) noexcept;                    // bytes with NUL, or -1
uint16_t* utf8_to_u16(const char* text, uint16_t* buf, size_t size) noexcept;  // size in bytes
ssize_t utf8_to_u16_len(const char* text) noexcept;  // bytes with the 2-byte terminator, or -1
// 1 or 0. With buf: converts into it, *size being its capacity. Without: stores the size
// needed (terminator included) in *size. A null size gives 0.
int u16_to_utf8_buf(char* buf, size_t* size, const uint16_t* s) noexcept;
