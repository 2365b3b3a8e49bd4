// Bounded string copy, append and formatting.
//
// Nothing here writes past the size it is given. Two behaviours:
// - strict (str_safecopy, str_safecat, str_sprintf_s, strcat_printf): text that does
//   not fit empties the destination, logs the size it would have needed with a stack
//   dump, and returns a distinctive result (ERANGE, or a length of at least size);
// - truncating (*_trunc, str_sprintf_s2, strcat_printf2): text is cut at size - 1.
// A null destination or size 0 is a programming error: a fatal assertion.
//
// The array overloads take the size from the destination array.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "liblog/log2_attr.h"

int str_safecopy_imp(char* dest, size_t size, const char* src, int strict) noexcept;
int str_safecat_imp(char* dest, size_t size, const char* src, int strict) noexcept;

int str_safecopy(char* dest, size_t size, const char* src) noexcept;         // 0 or ERANGE
int str_safecopy_trunc(char* dest, size_t size, const char* src) noexcept;   // 0
size_t str_safecopy_len(char* dest, const char* src, size_t size) noexcept;  // length copied
int str_safecat(char* dest, size_t size, const char* src) noexcept;          // 0 or ERANGE
int str_safecat_trunc(char* dest, size_t size, const char* src) noexcept;    // 0
int str_safecat_char(char* dest, size_t size, char ch) noexcept;             // 0 or ERANGE

int str_vsprintf_s_imp(char* dest, size_t size, const char* fmt, va_list args, int strict) noexcept
    LOG2_PRINTF_FMT(3, 0);
int strcat_vprintf(char* dest, size_t size, const char* fmt, va_list args, int strict) noexcept
    LOG2_PRINTF_FMT(3, 0);

// Strict: the length; on overflow the needed length (>= size) with dest empty.
int str_sprintf_s(char* dest, size_t size, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(3, 4);
int str_vsprintf_s(char* dest, size_t size, const char* fmt, va_list args) noexcept
    LOG2_PRINTF_FMT(3, 0);
// Truncating: the length; on overflow size - 1.
int str_sprintf_s2(char* dest, size_t size, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(3, 4);
int str_vsprintf_trunc(char* dest, size_t size, const char* fmt, va_list args) noexcept
    LOG2_PRINTF_FMT(3, 0);
// Append formatted text: the new total length; -1 when dest holds no terminator within
// size. A strict append that does not fit is a fatal assertion: size buffers for it.
int strcat_printf(char* dest, size_t size, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(3, 4);
int strcat_printf2(char* dest, size_t size, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(3, 4);

// The first min(length, blen - 1) characters of text, CR and LF removed; returns buf.
char* str_get_head(const char* text, char* buf, size_t blen) noexcept;

template <size_t N>
inline int str_safecopy(char (&dest)[N], const char* src) noexcept {
    return str_safecopy(dest, N, src);
}
template <size_t N>
inline int str_safecopy_trunc(char (&dest)[N], const char* src) noexcept {
    return str_safecopy_trunc(dest, N, src);
}
template <size_t N>
inline int str_safecat(char (&dest)[N], const char* src) noexcept {
    return str_safecat(dest, N, src);
}
template <size_t N>
inline int str_safecat_trunc(char (&dest)[N], const char* src) noexcept {
    return str_safecat_trunc(dest, N, src);
}
