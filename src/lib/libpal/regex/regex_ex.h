// POSIX extended regular expressions: a match test and a replace-every-match helper.
//
// Patterns are compiled for each call; nothing is cached or shared between threads.
#pragma once

// 1 when the text holds a match of the pattern (REG_EXTENDED | REG_NEWLINE, plus
// REG_ICASE when icase is not 0), else 0; a pattern that does not compile is logged
// ("regcomp" with the error text) and gives 0.
int regmatch_imp(const char* pattern, const char* text, int icase) noexcept;
int regmatch(const char* text, const char* pattern) noexcept;        // exact case
int regmatch_icase(const char* text, const char* pattern) noexcept;  // any case

// A new text (os_free) in which every match of the pattern is replaced by the literal
// replacement, or null (logged) when the pattern does not compile or a search fails.
// Each search starts at the beginning of what is left, so "^" matches there too. An
// empty match replaces nothing more at that place: the search moves on one character,
// so a pattern such as "x*" inserts the replacement once between characters.
char* cns_reg(const char* text, const char* pattern, const char* replacement) noexcept;
