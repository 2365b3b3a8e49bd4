// The options of a device name: reading query values as texts, numbers and sizes, the
// query as a map, and editing the query in place (set, add, replace, delete a key,
// append a path or query text).
//
// url is a device name or a bare query. Keys compare exactly (the prefix "key="); values
// are percent-escaped with the URL-argument set. In names of the URL form a fragment
// after the query ("?a=1#f") stays out of the query and at the end of the name.
// Editing never stops the process: a name that would not fit URL_TEXT_SIZE bytes is
// refused with -1 (logged) and left as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_kv.h"

inline constexpr size_t URL_TEXT_SIZE = 8192;     // URL text buffers edited in place
inline constexpr size_t URL_STORAGE_SIZE = 8192;  // storage handed to url_parse
inline constexpr size_t URL_PART_SIZE = 4096;     // single parts

struct str_map;

// Reading query options. url is a name or a bare query: the query is the text after the
// first "?", or the whole text when it has none.
// The unescaped value of key, else default (null counts as ""); a value that does not
// fit in size is logged and the default is used. Returns buf.
char* url_get_query_str(const char* url, const char* key, const char* def, char* buf,
                        size_t size) noexcept;
char* url_get_query_dup(const char* url, const char* key, const char* def) noexcept;
// The value as a number (or a size with unit suffixes); the default when the key is
// absent or its value empty.
int url_get_query_int(const char* url, const char* key, int def) noexcept;
int64_t url_get_query_int64(const char* url, const char* key, int64_t def) noexcept;
uint64_t url_get_query_size(const char* url, const char* key, uint64_t def) noexcept;
int url_has_query(const char* url, const char* key) noexcept;  // 1 or 0
// As url_has_query, but a text without "?" has no query.
int url_query_has_key(const char* url, const char* key) noexcept;
// The query as a new map (str_map, flags 0x101: keys and values copied; os_free it with
// str_map_free) of key to unescaped value; null when there is no query. An item without
// "=" is logged and ends the map.
str_map* url_get_query_map(const char* text) noexcept;

// Editing the query of url (URL_TEXT_SIZE bytes, changed in place). The core: mode is a
// url_query_mode; with escape the value is URL-escaped, without it the value must not
// hold "&". Items of key are replaced (set_always, set_exist) or removed (del_exist),
// key=value is added when absent (set_always, set_not_exist); identical items appear
// once. A fragment after the query stays at the end. 0, or -1 with url unchanged and
// one line "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s".
int url_set_query(char* url, const char* key, const char* value, int escape, int mode) noexcept;
int url_set_query_esc(char* url, const char* key, const char* value, int mode) noexcept;
int url_set_query_str(char* url, const char* key, const char* value) noexcept;   // set_always
int url_set_query_str2(char* url, const char* key, const char* value) noexcept;  // the same
int url_set_query_raw(char* url, const char* key, const char* value) noexcept;   // unescaped
int url_set_query_int(char* url, const char* key, int value, int mode) noexcept;
int url_set_query_int2(char* url, const char* key, int value) noexcept;  // set_always
int url_set_query_int64_mode(char* url, const char* key, int64_t value, int mode) noexcept;
int url_set_query_int64(char* url, const char* key, int64_t value) noexcept;  // set_always
// "key=value" split at its first "=", then url_set_query_str (or _raw).
int url_set_query_kv(char* url, const char* kv) noexcept;
int url_set_query_kv_raw(char* url, const char* kv) noexcept;
// The text with its terminating NUL, base64-encoded (standard, or "-", "_" and ","),
// then url_set_query_str.
int url_set_query_base64(char* url, const char* key, const char* text) noexcept;
int url_set_query_base64_2(char* url, const char* key, const char* text) noexcept;
// Removes every item of key.
int url_del_query(char* url, const char* key) noexcept;
int url_set_query_flag(char* url, const char* key) noexcept;  // the same
// Inserts part into the path, before the query and fragment: "/" goes between them
// unless one side has it. 0, or -1 (logged, url unchanged) when it does not fit.
int url_append_path(char* url, const char* part) noexcept;
// Appends "&text" to the query, or "?text" when there is none. 0, or -1 (logged, url
// unchanged) when it does not fit.
int url_append_query(char* url, const char* text) noexcept;
