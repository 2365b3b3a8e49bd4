// The one redaction helper: every text that may carry a secret (a device name with a
// password, a query with a cipher key) passes through it before it is printed or logged.
//
// Hidden, each replaced by "_":
// - the password of "scheme://user:password@..." (the user stays);
// - the value of a key=value item whose key is secret (str_is_secret_key), wherever the
//   item stands: in a query, an operand list or free text.
// A text that was cut (the head of a long text in an overflow line) may end inside its
// credentials, before the "@" that would mark them: then everything after the ":" of
// the authority is hidden unless it is a port (digits followed by "/", "?" or "#").
// Device names have their own display forms as well (url_safe_hide in str_url.h),
// which use the same list of secret keys.
#pragma once

#include <cstddef>

// True when key (any case; len characters, or up to its NUL when len is SIZE_MAX)
// names a value that must not be shown: alg, key, password, passwd, pwd, cookie,
// proxy_url.
bool str_is_secret_key(const char* key, size_t len = static_cast<size_t>(-1)) noexcept;

// out = text with its secrets hidden, cut to fit size (size 0 writes nothing; a null
// text gives an empty out). Returns out.
char* str_hide_secrets(const char* text, char* out, size_t size) noexcept;

// The head of text for a log line: the first blen - 1 characters with CR and LF removed
// (as str_get_head) and the secrets hidden. A null text gives "(null)". Returns buf.
char* str_hide_head(const char* text, char* buf, size_t blen) noexcept;
