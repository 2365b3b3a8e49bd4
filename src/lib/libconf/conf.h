// Configuration object: values addressed by section and key, read with defaults,
// changed, listed, deleted, renamed and saved back to their file.
//
// A conf hides its back end behind a table of operations (conf_ops). Back ends are
// chosen by file name from a registry of four slots, filled at the first open; the only
// back end is the ini one (ini_conf.h), which takes "*.ini|*.vzi|*.inf|*.cfg|*.dat".
// Texts returned by conf_get_str point into the back end's storage and stay valid until
// the value changes or the object is freed. String lists are new str_vector objects
// (owned copies) that the caller frees with str_vector_free().
//
// Changes live in memory until conf_save(). An object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"

// The default the integer and size getters read with, to tell a missing value.
inline constexpr char CONF_NOT_FOUND[] = "NOT_FOUND";
// Stands for a missing value when the values of listed keys are collected.
inline constexpr char CONF_ERROR_VAL[] = "ERROR VAL!!!";

// Back-end table, one per back end; slots in this order. A null slot is an operation
// the back end lacks: the object reports it as not supported.
struct conf_ops {
    int type;                                       // type id (ini 0)
    int (*match)(const char* path);                 // 0 when the back end takes the file name
    void* (*open)(const char* path, int create);    // handle, or null
    void* (*open_str)(const char* text, int type);  // handle without file, or null
    void (*free)(void* h);                          // releases the handle
    const char* (*get)(void* h, const char* section, const char* key, const char* def);
    int (*set)(void* h, const char* section, const char* key, const char* value);  // 0 / -1
    str_vector* (*list_sections)(void* h);                          // null when it cannot be had
    str_vector* (*list_keys)(void* h, const char* section);         // empty for a missing section
    int (*del_section)(void* h, const char* section);               // 0, -2 when nothing removed
    int (*del_key)(void* h, const char* section, const char* key);  // 0 / -1
    int (*rename_section)(void* h, const char* old, const char* nsec);  // 0, -1, -2
    int (*rename_key)(void* h, const char* section, const char* old, const char* nkey);
    int (*dump)(void* h);  // prints the contents on standard output
    int (*save)(void* h);  // 0 / -1
};

struct conf {
    void* handle;         // back-end handle
    const conf_ops* ops;  // back-end table
};

// Opening and closing. Null when no back end takes the name, or the file cannot be
// opened or parsed; conf_create_load first creates a missing file (empty, mode 0600).
conf* conf_load(const char* path) noexcept;
conf* conf_create_load(const char* path) noexcept;
// Parses a text with the back end of that type id; the object has no file to save to.
conf* conf_load_str(const char* text, int type) noexcept;
int conf_free(conf* c) noexcept;  // 0; null is ignored

// Back-end operations.
const char* conf_get_str(conf* c, const char* section, const char* key, const char* def) noexcept;
int conf_set_str(conf* c, const char* section, const char* key, const char* value) noexcept;
str_vector* conf_list_sections(conf* c) noexcept;
str_vector* conf_list_keys(conf* c, const char* section) noexcept;
int conf_del_section(conf* c, const char* section) noexcept;
int conf_del_key(conf* c, const char* section, const char* key) noexcept;
int conf_rename_section(conf* c, const char* old, const char* nsec) noexcept;
// 0 renamed; -1 the new key exists or cannot be written; -2 no such key.
int conf_rename_key(conf* c, const char* section, const char* old, const char* nkey) noexcept;
int conf_dump(conf* c) noexcept;
int conf_save(conf* c) noexcept;

// Built on them.
// Sections matching one of the "|"-separated wildcard patterns (case-sensitive), in
// table order; null when the list could not be had.
str_vector* conf_list_sections_match(conf* c, const char* pattern) noexcept;
int conf_has_section(conf* c, const char* section) noexcept;               // 1 or 0
int conf_has_key(conf* c, const char* section, const char* key) noexcept;  // 1 or 0
// Signed decimal (str_atoi: white space trimmed, other text 0; empty 0); def when missing.
int conf_get_int(conf* c, const char* section, const char* key, int def) noexcept;
int conf_set_int(conf* c, const char* section, const char* key, int value) noexcept;

// Paths "section:key" or "section\tkey" (the first TAB, else the first ":", separates;
// the section part is cut at 8191 characters). A path without separator reads as def
// and is refused (-1) by the setters.
const char* conf_get_path(conf* c, const char* path, const char* def) noexcept;
int conf_get_int_path(conf* c, const char* path, int def) noexcept;
// A size text (str_to_size), its low 32 bits.
uint32_t conf_get_size_path(conf* c, const char* path, uint32_t def) noexcept;
int conf_set_path(conf* c, const char* path, const char* value) noexcept;
int conf_set_int_path(conf* c, const char* path, int value) noexcept;

// Numbered values: the values of the keys made of digits only, in storage order.
str_vector* conf_get_section_values(conf* c, const char* section) noexcept;
// Appends the value when it is not among them and writes them back under "0", "1", ...
// (other all-digit keys are removed); 0, or -1.
int conf_section_values_add(conf* c, const char* section, const char* value) noexcept;
// Removes the value and writes the rest back the same way; 0, or -1.
int conf_section_values_del(conf* c, const char* section, const char* value) noexcept;
// Deletes every all-digit key; 0, or -1 when the keys could not be listed.
int conf_section_values_clear(conf* c, const char* section) noexcept;
// Map (flags 0x161) from every key of the section to its value; null on failure.
str_map* conf_get_section_map(conf* c, const char* section) noexcept;

// One-shot reads: open the file, copy the value (or def, also when the file cannot be
// opened) into buf, close. Returns buf.
char* conf_file_get_path(const char* file, const char* path, const char* def, char* buf,
                         size_t size) noexcept;
int conf_file_get_int_path(const char* file, const char* path, int def) noexcept;
// Copies into the target file every value of a key (of a target section) that the
// source also has; saves the target when a value changed. 0, or -1 when a file cannot be
// opened, the target's sections cannot be listed, a value cannot be set or the save
// fails.
int conf_merge(const char* target, const char* source) noexcept;
