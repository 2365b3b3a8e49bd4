// Searching texts: case-insensitive and last-occurrence substring search, whole-word
// search, character-set searches and counts, list membership and the bounded token
// copy str_ctok().
//
// Positions point into the searched text; null means not found. Letters compare without
// regard to case only in the i-forms, and only ASCII letters. Each search has a const
// and a non-const form, as the C library's strchr() does in C++.
#pragma once

#include <cstddef>

// First occurrence of sub ignoring the case of ASCII letters. An empty sub matches at
// the start of a non-empty text; an empty text gives null. A null argument is fatal.
const char* str_istr(const char* text, const char* sub) noexcept;
// Last occurrence of sub (exact bytes). An empty sub gives the last character; an empty
// text gives null. A null argument is fatal.
const char* str_rstr(const char* text, const char* sub) noexcept;
// First occurrence of word standing as a whole word: no ASCII letter or digit right
// before or after it. An empty word is never found.
const char* str_find_word(const char* text, const char* word) noexcept;
const char* str_ifind_word(const char* text, const char* word) noexcept;  // ignoring case
// For each character of set in the set's order, its first occurrence in text: the
// first character of set that occurs at all decides (not the leftmost match).
const char* str_find_any(const char* text, const char* set) noexcept;
// The last character of text that occurs in set.
const char* str_rfind_any(const char* text, const char* set) noexcept;
// The n-th occurrence of ch (the first is n = 1).
const char* str_find_nth_chr(const char* text, int ch, unsigned n) noexcept;

int str_count_chr(const char* text, int ch) noexcept;            // occurrences of ch
int str_count_chrs(const char* text, const char* set) noexcept;  // characters in set
// 0 when word equals an item of list (items separated by sep; an empty item matches an
// empty word), else -1.
int str_in_list(const char* word, const char* list, int sep) noexcept;
// True when the text holds two or more colons (an IPv6 literal rather than host:port).
bool str_has_one_colon(const char* text) noexcept;

// Copies the characters before the first character of seps (or the whole text) into
// out and returns the position of that separator (or of the terminator). When out
// (req_len bytes) cannot hold them with a terminator: a log line, null, out unwritten.
const char* str_ctok(const char* text, const char* seps, char* out, int req_len) noexcept;

// Non-const forms.
inline char* str_istr(char* text, const char* sub) noexcept {
    return const_cast<char*>(str_istr(static_cast<const char*>(text), sub));
}
inline char* str_rstr(char* text, const char* sub) noexcept {
    return const_cast<char*>(str_rstr(static_cast<const char*>(text), sub));
}
inline char* str_find_word(char* text, const char* word) noexcept {
    return const_cast<char*>(str_find_word(static_cast<const char*>(text), word));
}
inline char* str_ifind_word(char* text, const char* word) noexcept {
    return const_cast<char*>(str_ifind_word(static_cast<const char*>(text), word));
}
inline char* str_find_any(char* text, const char* set) noexcept {
    return const_cast<char*>(str_find_any(static_cast<const char*>(text), set));
}
inline char* str_rfind_any(char* text, const char* set) noexcept {
    return const_cast<char*>(str_rfind_any(static_cast<const char*>(text), set));
}
inline char* str_find_nth_chr(char* text, int ch, unsigned n) noexcept {
    return const_cast<char*>(str_find_nth_chr(static_cast<const char*>(text), ch, n));
}
inline char* str_ctok(char* text, const char* seps, char* out, int req_len) noexcept {
    return const_cast<char*>(str_ctok(static_cast<const char*>(text), seps, out, req_len));
}
