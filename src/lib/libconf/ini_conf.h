// The ini back end of the configuration object (type id 0).
#pragma once

#include "libconf/conf.h"
#include "libconf/dictionary.h"

inline constexpr int CONF_TYPE_INI = 0;

// Back-end handle: the file (null for a text) and the key store.
struct ini_conf {
    char* path;
    dictionary* dict;
};

extern const conf_ops ini_conf_ops;

// Writes the byte-order mark and the ini text over the file (by rename, keeping the old
// file on failure); -1 for a handle without file or a failed write.
int ini_conf_save(void* h) noexcept;
// Gives a key a new name in place (its value, comments and position kept). 0; -1 when
// the new key exists or cannot be written; -2 when the old key is missing.
int ini_conf_rename_key(void* h, const char* section, const char* old, const char* nkey) noexcept;
