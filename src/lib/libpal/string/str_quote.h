// Quoting a value for a configuration line, a URL text or a shell, and taking a name
// out of its quotes.
//
// The str_quote_* forms write into out (size bytes) with the strict bounded copies: a
// result that does not fit leaves out empty, logs and sets ERANGE. Each returns out.
#pragma once

#include <cstddef>

// The core: a null or empty text gives two quote characters q; a text that holds a
// character of set and does not start with q gets q at both ends; any other text is
// copied unchanged (quotes inside are not escaped).
char* str_quote_imp(const char* text, const char* set, int q, char* out, size_t size) noexcept;
char* str_quote_sq(const char* text, char* out, size_t size) noexcept;      // ' for blank tab ;
char* str_quote_dq_sp(const char* text, char* out, size_t size) noexcept;   // " for blank tab ;
char* str_quote_sq_var(const char* text, char* out, size_t size) noexcept;  // ' for blank tab $ % ;
char* str_quote_dq_var(const char* text, char* out, size_t size) noexcept;  // " for blank tab $ % ;
char* str_quote_dq(const char* text, char* out, size_t size) noexcept;      // " for blank # ;

// Quotes text as one word for a POSIX shell: runs of plain characters go between single
// quotes, a single quote becomes \' and a run of several becomes "''...". The empty text
// becomes ''. Returns the position of the result's terminator, or null when the result
// does not fit (out is then empty).
char* str_quote_shell(const char* text, char* out, size_t size) noexcept;

// Peels off surrounding white space and enclosing pairs of double or single quotes, in
// any nesting, until nothing changes; returns text.
char* str_strip_quotes(char* text) noexcept;
