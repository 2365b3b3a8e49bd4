// Replacing substrings and characters.
//
// Occurrences are counted left to right without overlap; an empty from has none.
#pragma once

#include <cstddef>

// text with the first max occurrences of from replaced by to (max 0: all). With out,
// the result goes there when out_size holds it and its terminator (else null, out
// untouched); out must not overlap text. Without out, a new text (os_free) or null when
// memory runs out. Returns the output or null.
char* str_replace_imp(const char* text, const char* from, const char* to, unsigned max, char* out,
                      size_t out_size) noexcept;
char* str_replace_buf(const char* text, const char* from, const char* to, char* out,
                      size_t out_size) noexcept;
char* str_replace_dup(const char* text, const char* from, const char* to) noexcept;

// In place: every from becomes to; the _n form only the first n (n 0: all).
char* str_replace_chr(char* text, int from, int to) noexcept;
char* str_replace_chr_n(char* text, unsigned n, int from, int to) noexcept;
// Replaces the last character (an empty text stays as it is).
char* str_set_last_chr(char* text, int ch) noexcept;
// The same as str_replace_chr over 32-bit characters ended by 0.
wchar_t* wstr_replace_chr(wchar_t* text, wchar_t from, wchar_t to) noexcept;
