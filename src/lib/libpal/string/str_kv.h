// Key-value texts and separated values: lines of typed values joined by a separator
// (scanned into and printed from typed arguments), key lookups in key=value lists (by
// key or by value, with unquoting, brackets or URL-unescaping), and the rebuilding of a
// key list with the four update modes shared with the URL query editor.
//
// Texts come from outside (protocol replies, information files, device names): lookups
// and edits never write past a buffer and never stop the process. A result that does
// not fit fails with -1, logged, leaving the caller's buffer as it was (lookups: empty).
#pragma once

#include <cstdarg>
#include <cstddef>

// Update modes of str_kv_set and of the URL query editor. The values are fixed.
enum url_query_mode : int {
    URL_QUERY_SET_ALWAYS = 1,     // "set_always": replace the entry, or append it
    URL_QUERY_SET_NOT_EXIST = 2,  // "set_not_exist": append only when absent
    URL_QUERY_SET_EXIST = 3,      // "set_exist": replace only when present
    URL_QUERY_DEL_EXIST = 4,      // "del_exist": delete when present
};
// The mode's name, or "unkown(%d)" (a per-thread text) for another value.
const char* str_kv_mode_name(int mode) noexcept;

// Work size of the lookups: a token of this many bytes or more fails the lookup.
inline constexpr size_t STR_KV_WORK_SIZE = 8192;

// Separated typed values. Type names, joined by "|" into a type list:
//   "u64" uint64_t*, "x64" uint64_t* (hex), "u32" uint32_t*, "x32" uint32_t* (hex),
//   "int" int*, "str" char** (a new copy, os_free), "estr" char** (a new text decoded
//   from backslash escapes, null when empty).
// With with_len set, each destination is followed by its size in bytes (int), which must
// be 8 for "u64"/"x64" and 4 for "u32"/"x32"/"int" (a logged check and -1 otherwise).
// The text is split at every character of seps (empty fields count); the number of
// values stored is the smaller of the field and type counts. -1 (errno from code -2) for
// a null destination or an unknown type name ("invalid param [%s]"); values stored
// before stay stored. Numbers that do not convert give 0 with a log line.
int str_scanf_sep_val(const char* text, const char* seps, int with_len, const char* types,
                      ...) noexcept;
// The same over the caller's text itself: separators become NULs, "str" values point into
// the text and "estr" values are decoded in place there.
int str_scanf_sep_val_inplace(char* text, const char* seps, int with_len, const char* types,
                              ...) noexcept;
// The same, but separators inside double quotes do not split (an odd number of double
// quotes gives -1), and each "str" value is a new copy with its backslash escapes decoded
// and one enclosing pair of double quotes removed. A double quote inside a value is
// written as \x22 (a backslash does not hide a quote from the split).
int str_scanf_sep_val_esc(const char* text, const char* seps, int with_len, const char* types,
                          ...) noexcept;
// Prints the arguments as the type list says (64-bit for "u64"/"x64", 32-bit for
// "u32"/"x32"/"int", a text for "str"), each followed by sep, the last sep removed:
// "u32|u32|str" with "|" and 1, 2, "abc" gives "1|2|abc". Returns the number of values,
// or -1 with buf unchanged for an unknown type name (errno from code -2) or a result that
// does not fit in size (the overflow line is logged).
int str_sprintf_sep_val_imp(char* buf, size_t size, const char* sep, const char* types,
                            va_list args) noexcept;
int str_sprintf_sep_val(char* buf, size_t size, const char* sep, const char* types, ...) noexcept;

// Key lookups: 0 when found, else -1. Entries are separated by any character of seps;
// an entry is split at its first kv_sep; keys and values are compared trimmed of white
// space, exactly. Empty entries are skipped; an entry without kv_sep ends the lookup.
// The value (or key) found goes into buf with a strict copy: when it does not fit, buf
// is empty and the result is -1.
int str_kv_find(const char* text, const char* seps, int kv_sep, const char* key, char* buf,
                size_t size) noexcept;
// The key of the first entry whose value is value (entries without kv_sep are skipped).
int str_kv_find_key(const char* text, const char* seps, int kv_sep, const char* value, char* buf,
                    size_t size) noexcept;
int str_kv_get(const char* text, const char* seps, const char* key, char* buf,
               size_t size) noexcept;                                                     // "="
int str_kv_get_line(const char* text, const char* key, char* buf, size_t size) noexcept;  // "\r\n"
// str_kv_find, then one enclosing pair of '...', "..." or [...] removed.
int str_kv_find_unquote(const char* text, const char* seps, int kv_sep, const char* key, char* buf,
                        size_t size) noexcept;
int str_kv_get_unquote(const char* text, const char* key, char* buf,
                       size_t size) noexcept;  // "\n", "="
// Among "\n"-separated key=value lines, the value's text between its first "[" and the
// last "]" after it; -1 with buf untouched when a bracket is missing or the text needs
// more than size - 1 characters.
int str_kv_get_bracket(const char* text, const char* key, char* buf, size_t size) noexcept;
// The value of key in an "&"-separated query, URL-unescaped into buf.
int url_get_query_unescaped(const char* query, const char* key, char* buf, size_t size) noexcept;

// Rebuilds the key=value list in buf (size bytes): the text is split at the characters
// of sep (empty items dropped), the items of key ("key=" prefix) are replaced (modes 1
// and 3) or dropped (mode 4), key=value is appended when absent (modes 1 and 2), and the
// items are joined with the whole sep text: "\r\n" splits at either character and joins
// with both. 0; -1 with buf unchanged when the result does not fit (logged), memory runs
// out or the mode is unknown.
int str_kv_set(char* buf, size_t size, const char* sep, int mode, const char* key,
               const char* value) noexcept;
// Appends "&" (unless buf is empty) and key=value with the value URL-escaped. A result
// that does not fit is logged and buf stays as it was. Returns buf.
char* url_query_append(char* buf, size_t size, const char* key, const char* value) noexcept;
