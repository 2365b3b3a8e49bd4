// Ini texts: parsing into a key store, reading typed values, writing the text back.
//
// Parsing keeps what a person wrote: names keep their case, and comment, blank and
// unreadable lines are kept with the entry that follows them (the store's "pre" text)
// or as the store's tail, and written back in place. Values may be quoted with double
// or single quotes; an unquoted value ends at ";" or "#". Lines longer than the 1024-byte
// line buffer (newline included) fail the whole load.
//
// Writing quotes a value only when it would not read back as itself otherwise (it holds
// ";" or "#", has blanks at either end, starts with a quote or ends in a backslash):
// double quotes, or single quotes when it holds a double quote; a value holding both
// that ends in a backslash gets an empty comment after it instead. Entries that cannot
// be written so that they read back unchanged are refused by iniparser_set(). Keys of
// the store are "section\tkey" (see dictionary.h).
#pragma once

#include <cstddef>
#include <cstdio>

#include "libconf/dictionary.h"

// Input of the parser: a text in memory (a whole file, or a caller's text) read line
// by line.
struct ini_source {
    const char* data;
    size_t len;
    size_t pos;
};

// Reads every line of the source (a leading UTF-8 byte-order mark skipped) into a new
// store; null for an over-long line or when no store could be made. Running out of
// memory on the way keeps the entries read so far.
dictionary* iniparser_load_all(ini_source* in) noexcept;
// Parses the file at path. Names ending in ".dat" (any case) are stored in a transformed
// form that this system cannot decode: null. A file that cannot be read gives null after
// "iniparser: cannot open %s\n" through the error print.
dictionary* iniparser_load(const char* path) noexcept;
// Parses a text (a leading byte-order mark skipped); null with "iniparser: cannot open
// [str]\n" through the error print when the text is null or the parse fails.
dictionary* iniparser_load_str(const char* text) noexcept;

// The error print of the loaders; null restores the default (standard error).
using ini_error_print = int (*)(const char* fmt, ...);
void iniparser_set_error_print(ini_error_print print) noexcept;

// Sections, in slot order.
int iniparser_getnsec(const dictionary* d) noexcept;
const char* iniparser_getsecname(const dictionary* d, int n) noexcept;  // null past the end
// Keys of a section, in slot order; the names point into the store. getseckeys fills
// keys (room for getsecnkeys() entries) and returns it, or null for a missing section.
int iniparser_getsecnkeys(const dictionary* d, const char* s) noexcept;
const char** iniparser_getseckeys(const dictionary* d, const char* s, const char** keys) noexcept;

// Typed reads of a key ("section\tkey"); def when the key is missing.
const char* iniparser_getstring(const dictionary* d, const char* key, const char* def) noexcept;
int iniparser_getint(const dictionary* d, const char* key, int def) noexcept;  // strtol base 0
double iniparser_getdouble(const dictionary* d, const char* key, double def) noexcept;
// 1 for y Y t T 1, 0 for n N f F 0 as the first character, else def.
int iniparser_getboolean(const dictionary* d, const char* key, int def) noexcept;
int iniparser_find_entry(const dictionary* d, const char* key) noexcept;  // 1 when present

// Sets a key ("section\tkey", value) or a section entry (name, null value). -1 when
// memory runs out or the entry could not be written back so that it reads as given
// (for example a value holding both quote characters and ";", a line break, or a line
// longer than the reader takes).
int iniparser_set(dictionary* d, const char* key, const char* val) noexcept;
int iniparser_unset(dictionary* d, const char* key) noexcept;  // 0 or -1
// Removes a section entry and its keys; 0, or -2 when nothing was removed.
int iniparser_del_sec(dictionary* d, const char* s) noexcept;
// dictionary_secrename().
int iniparser_secrename(dictionary* d, const char* old, const char* nsec) noexcept;

// Every entry as "[%s]=[%s]\n" ("[%s]=UNDEF\n" without value).
void iniparser_dump(const dictionary* d, FILE* out) noexcept;
// The ini text (without byte-order mark); 0, or -1 when an entry cannot be written.
int iniparser_dump_ini(const dictionary* d, FILE* out) noexcept;
// One section as the ini text writes it; index is its place among the sections (every
// section but the first is set off by an empty line when no text preceded it).
int iniparser_dumpsection_ini(const dictionary* d, const char* s, int index, FILE* out) noexcept;
