// Wildcard matching: "?" one character, "*" any run ("/" included), bracket classes
// ("[a-c]", "[!a-c]", "]" allowed first; "^" is an ordinary member) and backslash
// escapes, case-sensitive or not, and lists of alternatives separated by "|".
//
// The matcher keeps one backtrack point (the last "*"), allocates nothing and takes at
// most (pattern length) x (text length) steps. A class left open is no class: its "["
// is an ordinary character.
#pragma once

// 1 when the whole text matches the pattern, else 0. icase: ASCII letters compare
// without regard to case (in classes too). debug: a failed match logs why at dbg level.
// Note the order: pattern first.
int pl_glob_match(const char* pattern, const char* text, int icase, int debug) noexcept;

// 1 when the text matches one of the "|"-separated patterns (an empty alternative
// matches only the empty text), else 0. Note the order: text first.
int str_glob_list_match_imp(const char* text, const char* patterns, int icase, int debug) noexcept;
int str_glob_list_match(const char* text, const char* patterns) noexcept;       // exact case
int str_glob_list_match2(const char* text, const char* patterns) noexcept;      // any case
int str_glob_list_match_dbg(const char* text, const char* patterns) noexcept;   // + debug
int str_glob_list_match2_dbg(const char* text, const char* patterns) noexcept;  // + debug
