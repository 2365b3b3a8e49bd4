// Substrings, tokens and fields of texts, line lookups in information files, word
// lists, boolean words, and buffer forms of the UTF-16 converters.
//
// Tokens (str_tok_n) follow strtok_r: runs of separators count as one. Fields
// (str_get_field) count every separator: empty fields exist.
#pragma once

#include <cstddef>
#include <cstdint>

// At most length characters of text from offset, cut to size - 1; an offset at or past
// the end gives the empty text. length 0 and a null text are programming errors (fatal).
char* str_substr_buf(const char* text, size_t offset, size_t length, char* buf,
                     size_t size) noexcept;
// The same as a new text (os_free); null when offset is at or past the end or memory
// runs out.
char* str_substr(const char* text, size_t offset, size_t length) noexcept;
// The first size - 1 characters of text, cut again at the last sep among them (the sep
// dropped; without one the prefix stays whole): "abc/def/ghi" with size 10 gives
// "abc/def". size below 2 is a programming error (fatal). Returns buf.
char* str_get_sep_max_substr_buf(const char* text, int sep, char* buf, size_t size) noexcept;

// Token n (from 0) of text cut in place with strtok_r; null when there are fewer.
char* str_tok_n(char* text, const char* seps, int n) noexcept;
// The same from a private copy: a new text (os_free), text unchanged; null when absent.
char* str_tok_n_dup(const char* text, const char* seps, int n) noexcept;
// Field n (from 0), every separator ending a field; null when there are fewer fields or
// the field does not fit in size (buf is then empty). Returns buf.
char* str_get_field(const char* text, const char* seps, int n, char* buf, size_t size) noexcept;
// Key = the text before the first separator, value = everything after it (which may hold
// further separators). 0, or -1 when there is no separator or a part does not fit.
int str_get_key_and_val(const char* text, const char* seps, char* key, size_t key_size, char* value,
                        size_t value_size) noexcept;
// Among the lines of text ("\n"), the first whose token key_field equals key: its token
// value_field, trimmed, as a new text (os_free); lines without that token are passed
// over. Null when none.
char* str_lines_lookup(const char* text, const char* seps, const char* key, int key_field,
                       int value_field) noexcept;
// Token n, trimmed, of the first line that holds sub and has such a token: a new text
// (os_free), or null.
char* str_lines_find_field(const char* text, const char* sub, const char* seps, int n) noexcept;
// 0 when one of the trimmed, non-empty tokens of text equals word, else -1.
int str_list_find(const char* text, const char* seps, const char* word) noexcept;
// 1 for true, t, yes, y, on, up, running, enabled, available; 0 for false, f, no, n, off,
// down, unused, disabled, unavailable (any case, no trimming); -1 for anything else.
int str_to_bool(const char* text) noexcept;

// NUL-terminated UTF-16LE text to UTF-8 in buf (size bytes); empty when it fails.
char* str_utf16_to_utf8_buf(const uint16_t* text, char* buf, size_t size) noexcept;
// UTF-8 text to UTF-16LE units in buf (size bytes); empty when it fails.
uint16_t* str_utf8_to_utf16_buf(const char* text, uint16_t* buf, size_t size) noexcept;
