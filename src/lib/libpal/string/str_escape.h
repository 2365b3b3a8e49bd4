// Percent-encoding with six character sets and the URL-argument escapes built on it,
// joining and splitting command lines, and the character checks for names, query keys
// and query values.
//
// The URL-argument set (set 1) encodes the control bytes, 0x7F, every byte of 0x80 and
// above, and blank # % & + ; = ?, each as "%" and two upper-case hexadecimal digits.
#pragma once

#include <cstddef>

// Percent-encoding sets:
//   0  control bytes, blank # % ? 0x7F and 0x80-0xFF
//   1  set 0 and & + ; =  (URL arguments)
//   2  everything but ASCII letters, digits and - . _ ~
//   3  control bytes, blank " # % ' 0x7F and 0x80-0xFF
//   4  control bytes, blank " ' 0x7F and 0x80-0xFF
//   5  control bytes, blank and % only
inline constexpr int STR_PCT_SET_COUNT = 6;
// True when set (0-5) encodes byte c.
bool str_pct_set_has(int set, unsigned char c) noexcept;
// With out null: the size the encoded form of len bytes needs, terminator included.
// With out: writes the form and its terminator and returns the offset of the terminator
// (out + result is its position). A set outside 0-5 is a programming error (fatal).
size_t str_escape_pct_imp(char* out, const void* data, size_t len, int set) noexcept;

// URL arguments. Each empties out, then: -1 after the assertion line ("rlen<=bsize" or
// "len<=bsize") when out (bsize bytes) is too small, else 0 with the result in out.
int str_escape_url_args(const char* src, char* out, size_t bsize) noexcept;
char* str_escape_url_args_dup(const char* text) noexcept;  // os_free; null on failure
// Percent-decoding, never longer than src. "%HH" gives that byte (a decoded NUL ends the
// text); "%" before a non-hex character is dropped; "%H" before a non-hex character is
// dropped with that character; a cut-off escape at the end is dropped; "+" stays "+".
int str_unescape_url_args(const char* src, char* out, size_t bsize) noexcept;
// The same in URI mode: decoding ends after the first "?", literal or decoded.
int str_unescape_uri(const char* src, char* out, size_t bsize) noexcept;

// Command lines. out = every argument followed by one blank (the last one too), an
// argument holding a blank put in double quotes. 0, or -1 with out empty (logged) when
// the result or one argument (4096 bytes with its quotes) does not fit.
// The result is for display and logs: it quotes nothing else and is never a shell line.
int str_argv_join(int argc, const char* const* argv, char* out, size_t size) noexcept;
// Splits a command line into words. The first word (the program) only honours double
// quotes; the further words follow the usual backslash-quote rules: 2n backslashes and a
// quote give n backslashes and switch quoting, 2n+1 give n backslashes and a literal
// quote, "" inside quotes is a literal quote, other backslashes are literal. Words are
// written to strbuf (each terminated) and pointed to from argv, closed by a null entry,
// when both are given; with both null it only counts. *argc = words + 1 (the null entry),
// *nbytes = bytes of the words with their terminators. 0, or -1 for a null cmdline.
int str_cmdline_parse(const char* cmdline, char** argv, char* strbuf, int* argc,
                      size_t* nbytes) noexcept;
// Ends the first token in place: a text starting with a double quote is cut right after
// the next double quote, any other at its first blank. Returns the position cut (now a
// NUL), or null when there is no such quote or blank.
char* str_cut_token(char* text) noexcept;
// buf = the characters before the first blank (at most size - 1), or the whole text
// (strict) when it has no blank; returns buf.
char* str_first_word(const char* text, char* buf, size_t size) noexcept;
// buf = word followed by the rest of cmdline from its first blank (strict); returns buf.
char* str_replace_first_word(const char* cmdline, const char* word, char* buf,
                             size_t size) noexcept;

// Character checks: 1 for yes, 0 for no.
int str_is_digits(const char* text) noexcept;       // only decimal digits; "" counts
int str_has_two_colons(const char* text) noexcept;  // two colons or more: an IPv6 address
// The text is null or holds none of ; / \ " ' ? : @ # and blank.
int str_is_safe_name(const char* text) noexcept;
int str_is_safe_query_key(const char* key) noexcept;      // those and & =
int str_is_safe_query_value(const char* value) noexcept;  // no &
// Flags of str_check_name, checked in this order.
enum str_check_flag : int {
    STR_CHECK_NOT_EMPTY = 0x1,    // "Can't be empty"
    STR_CHECK_SAFE_NAME = 0x2,    // none of the characters of str_is_safe_name
    STR_CHECK_NO_KV = 0x4,        // neither & nor =
    STR_CHECK_NO_AMP = 0x8,       // no &
    STR_CHECK_NO_BRACKET = 0x10,  // neither [ nor ]
};
inline constexpr size_t STR_CHECK_MSG_SIZE = 4096;
// 1 when the text passes every check flags selects; else 0 and msg (STR_CHECK_MSG_SIZE
// bytes) = "Can't be empty" or "Can't Contain [%s]" with the failing check's characters.
int str_check_name(const char* text, int flags, char* msg) noexcept;
