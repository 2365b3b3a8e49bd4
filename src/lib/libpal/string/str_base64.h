// Base64 (RFC 4648) in the standard alphabet with "=" padding and in a URL-safe variant
// whose values 62 and 63 are "-" and "_" and whose padding is ",".
//
// The decoder reads both alphabets, stops at the end of the text or at the first "=" or
// ",", refuses any other character (white space included) with a log line, and never
// writes past its buffer; it writes no terminator.
#pragma once

#include <cstddef>

// Buffer size the base64 text of n bytes needs, terminator included.
constexpr size_t PL_BASE64_ENCODE_LEN(size_t n) {
    return (n + 2) / 3 * 4 + 1;
}

// The length written (a multiple of 4), or -1 after the assertion line when an argument
// is null, in_len is 0x3FFFFFFF or more, or out_size < PL_BASE64_ENCODE_LEN(in_len).
int str_base64_encode_imp(const void* in, size_t in_len, char* out, size_t out_size,
                          int urlsafe) noexcept;
int str_base64_encode(const void* in, size_t in_len, char* out, size_t out_size) noexcept;
int str_base64_encode2(const void* in, size_t in_len, char* out, size_t out_size) noexcept;
// New zeroed text (os_free) with the standard or URL-safe form; null on failure.
char* str_base64_encode_dup(const void* in, size_t in_len) noexcept;
char* str_base64_encode_dup2(const void* in, size_t in_len) noexcept;
// Encodes the text together with its terminator (length + 1 bytes), so that the decoded
// bytes carry their own terminator. out is empty on failure (logged). Returns out.
char* str_base64_encode_buf_imp(const char* text, char* out, size_t size, int urlsafe) noexcept;
char* str_base64_encode_str(const char* text, char* out, size_t size) noexcept;
char* str_base64_encode_str2(const char* text, char* out, size_t size) noexcept;
// Standard base64 of the text without its terminator; out is empty (overflow logged) when
// the whole form does not fit in size bytes. Returns out.
char* str_base64_encode_cat(const char* text, char* out, size_t size) noexcept;

// Bytes written, or -1: a null argument, an invalid character ("invalid chr=0x%x [%c]"),
// or more bytes than out_size (no log line).
int str_base64_decode(const char* text, void* out, size_t out_size) noexcept;
// out[0] = NUL, then str_base64_decode; a failure is logged. Returns out.
char* str_base64_decode_buf(const char* text, char* out, size_t size) noexcept;
// New buffer (os_free) with the decoded bytes and *n their number; null on failure.
void* str_base64_decode_dup(const char* text, size_t* n) noexcept;
