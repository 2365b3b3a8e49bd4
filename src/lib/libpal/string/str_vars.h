// Variable references expanded inside a text.
//
// Two syntaxes: the shell-like $NAME and ${NAME}, and %NAME%. Each name's value comes
// from a lookup function the caller gives (the environment, or "?*" for every name to
// turn a file-name template into a wildcard pattern). The expanders return a new text
// from the heap that the caller releases with os_free(); NULL only when memory runs out.
//
// A bare $NAME ends only at "\", "-", "/", ":", "=", at the next "$" or at the end of the
// text, so "$HOME x" names "HOME x". A $ reference without a value stays visible as
// ${NAME} with a log line; a %NAME% without a value stays as it was, silently.
#pragma once

#include <cstddef>

struct sbuf;

// Lookup: a new text (released by the expander with os_free) or NULL for no value.
using str_var_lookup_fn = char* (*)(const char* name, void* user);

// $NAME and ${NAME} expanded.
char* str_expand_vars_imp(const char* text, str_var_lookup_fn lookup, void* user) noexcept;
// Appends the value of name to out and releases it; without a value logs
// "[<text>] var=[<name>] get_failed" and appends "${<name>}". 0, or -1 when out cannot grow.
int str_var_get(const char* text, sbuf* out, str_var_lookup_fn lookup, const char* name,
                void* user) noexcept;
// Lookups: a copy of the environment variable (NULL when unset); "?*" for every name.
char* str_var_env_get(const char* name, void* user) noexcept;
char* str_var_mask_get(const char* name, void* user) noexcept;

char* str_expand_env(const char* text) noexcept;
char* str_expand_vars_mask(const char* text) noexcept;
// %NAME% expanded; "%%" gives nothing.
char* str_expand_pct_imp(const char* text, str_var_lookup_fn lookup, void* user) noexcept;
char* str_expand_env_pct(const char* text) noexcept;

// The same into buf with the strict copy (a result that does not fit leaves buf empty
// and is logged); return buf.
char* str_expand_env_buf(const char* text, char* buf, size_t size) noexcept;
char* str_expand_vars_mask_buf(const char* text, char* buf, size_t size) noexcept;
char* str_expand_env_pct_buf(const char* text, char* buf, size_t size) noexcept;
