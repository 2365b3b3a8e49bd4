// Backslash escapes: escaping a text for a JSON string, for a tab-separated field (and a
// double-NUL list as one such field) and for a CSV field, and decoding C-style backslash
// escape sequences.
//
// The escapers share three modes through their *_imp core, over exactly len bytes:
// - out null: returns the size the escaped form needs, terminator included;
// - size 0: the caller made out large enough; out receives the whole form;
// - size > 0: the form is written within size bytes; when it does not fit, out is left
//   empty after the strict append's overflow line (str_safecat).
// The *_imp result is the needed size in every mode, so (result > size) tells overflow.
// A null out of the text forms is a programming error (fatal assertion "dst!=NULL").
//
// The decoders never write past their buffer, never step past the text's terminator
// (a lone backslash at the end decodes to itself), and keep no static work area.
#pragma once

#include <cstddef>

// JSON string body: " \ and the control bytes escaped (\b \t \n \f \r, else \u00XX with
// upper-case digits); "/" and bytes of 0x80 and above unchanged.
size_t str_escape_json_imp(const char* text, size_t len, char* out, size_t size) noexcept;
char* str_escape_json(const char* text, char* out, size_t size) noexcept;  // returns out
char* str_escape_json_dup(const char* text) noexcept;  // os_free; null when memory runs out

// Tab-field form: NUL \0, \b \t \n \f \r, other control bytes as a backslash and the byte
// itself, the backslash doubled.
size_t str_escape_tab_imp(const char* text, size_t len, char* out, size_t size) noexcept;
char* str_escape_tab_buf(const char* text, char* dst, size_t size) noexcept;  // returns dst
char* str_escape_dup(const char* text) noexcept;  // os_free; null when memory runs out
// A double-NUL list (the first max bytes looked at) as one text in which every entry
// separator and the closing pair show as \0: the entries a and b give "a\0b\0\0". The
// empty list, and a list without its closing pair (logged), give "\0\0". Returns out.
char* str_escape_tab_zz_buf(const char* list, size_t max, char* out, size_t size) noexcept;

// CSV field: the JSON form, wrapped in double quotes when it holds a comma and does not
// start with one. out must hold the JSON size + 2 bytes, else it is left empty (logged).
char* str_escape_csv(const char* text, char* out, size_t size) noexcept;
char* str_escape_csv_dup(const char* text) noexcept;  // os_free; null when memory runs out

// Reading position of the backslash decoder.
struct str_unescape_cursor {
    const char* pos;
};
// The next decoded character and the cursor moved past what was read; -1 at the end of
// the text (the cursor stays there). Escapes: \a \b \e \f \n \r \t \v, \" \' \\ \?, one to
// three octal digits, and \x \u \U with every hexadecimal digit that follows (none gives
// 0). Long escapes keep their low 31 bits, so the result is never negative; callers keep
// the low 8 bits. An unknown escape is logged and decodes to the character after the
// backslash.
int str_unescape_get_chr(str_unescape_cursor* cursor) noexcept;

// Decodes the whole text into buf (blen bytes) and terminates it; *n (when given) =
// decoded length + 1, since the bytes may hold NULs from \0. A null text gives the empty
// text. When the bytes and the terminator need more than blen: "blen=%zu error: too
// small", buf empty, *n = 1. Returns buf.
char* str_unescape_cstr_buf(const char* text, char* buf, size_t blen, size_t* n) noexcept;
// Decodes into a new buffer (os_free): null when the result is empty or memory runs out.
char* str_unescape_dup(const char* text, size_t* n) noexcept;
// Decodes the text over itself; returns text.
char* str_unescape_cstr_inplace(char* text, size_t* n) noexcept;
// str_unescape_dup, then one enclosing pair of double quotes removed; null when empty.
char* str_unescape_dequote_dup(const char* text) noexcept;
