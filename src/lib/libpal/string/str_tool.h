// In-place text tools: trimming and deleting characters, case changes, wiping, the
// guarded append of one character, prefix insertion, small new texts, the UTF-8
// byte-order-mark skip and a debug comparison.
//
// Texts are NUL-terminated byte strings and a character is one byte. Character classes
// are ASCII only: white space is the blank and the bytes 9 to 13. Unless said otherwise
// an operation changes the text in place and returns it; a null text is returned as is.
#pragma once

#include <cstddef>

// Character predicates for str_trim_if().
using chr_pred_fn = bool (*)(int ch);
bool chr_is_space(int ch) noexcept;  // blank or 9..13
bool chr_is_quote(int ch) noexcept;  // ' or "

// Trims both ends: a byte goes when pred (if given) accepts it or it equals ch. A byte
// of 0x80 or above is never trimmed and stops the walk.
char* str_trim_if(char* text, chr_pred_fn pred, int ch) noexcept;
char* str_trim(char* text) noexcept;         // white space
char* str_trim_quotes(char* text) noexcept;  // every leading and trailing ' and "
char* str_trim_chr(char* text, int ch) noexcept;

// From the end, cuts bytes below 0x80 that occur in set.
char* str_rtrim_set(char* text, const char* set) noexcept;
char* str_rtrim_blank(char* text) noexcept;  // blank, tab, vertical tab, form feed
char* str_rtrim_chr(char* text, int ch) noexcept;

char* str_del_chr(char* text, int ch) noexcept;               // every ch
char* str_del_chrs(char* text, const char* set) noexcept;     // every byte of set
char* str_del_chr_set(char* text, const char* set) noexcept;  // same, one pass per byte of set
char* str_rdelchar(char* text, int ch) noexcept;              // the last ch; null is fatal
char* str_squeeze_chr(char* text, int ch) noexcept;           // runs of ch become one ch
char* str_del_head_tail(char* text) noexcept;                 // first and last character
// str_del_head_tail() when the text has 2 characters or more, starts with first and
// ends with last.
char* str_strip_pair(char* text, int first, int last) noexcept;
char* str_del_suffix(char* text, const char* suffix) noexcept;
// Removes min(n, length - pos) characters at pos when pos is below the length.
char* str_del_range(char* text, size_t pos, size_t n) noexcept;
// dst receives src without that range (dst may be src and must hold strlen(src) + 1).
char* str_copy_del_range(char* dst, const char* src, size_t pos, size_t n) noexcept;
// Removes the first occurrence of sub: 1 when removed or sub is empty, else 0.
int str_del_str(char* text, const char* sub) noexcept;

char* str_tolower(char* text) noexcept;
char* str_toupper(char* text) noexcept;
// Overwrites the characters with zero bytes (for passwords); null is ignored.
void str_wipe(char* text) noexcept;
void str_reverse(char* text) noexcept;

// Makes sure the text held in a buffer of size bytes ends with ch: appends it, or, when
// the text fills the buffer, replaces its last character. 0, or -1 (logged) when size is
// below 2 or the text does not end within size bytes.
int str_add_chr_not_exist_tail(char* text, size_t size, int ch) noexcept;
// Makes the text prefix + old text with strict copies: 0, or -1 with the text empty
// (logged) when it does not fit or memory runs out.
int str_insert_head(char* text, size_t size, const char* prefix) noexcept;

// New texts (os_free): a + b (null for a null a, a copy of a for a null b) and text + ch
// (null for a null text or ch 0); null when memory runs out.
char* str_concat_dup(const char* a, const char* b) noexcept;
char* str_add_chr_dup(const char* text, int ch) noexcept;

// The text after a leading EF BB BF, else the text.
const char* str_skip_utf8_bom(const char* text) noexcept;
inline char* str_skip_utf8_bom(char* text) noexcept {
    return const_cast<char*>(str_skip_utf8_bom(static_cast<const char*>(text)));
}

// Logs "off=%u %c=%c" for every offset below the length of a where a and b differ
// (a shorter b counts as differing from its end on); returns 0.
int str_cmp_show_dbg(const char* a, const char* b) noexcept;
