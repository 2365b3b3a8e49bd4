// Key store of the ini back end.
//
// A flat table of entries in slots. An entry is a key, a value (null for a section
// entry), the comment and blank lines that preceded it in its file, and the hash of the
// key. A section entry's key is the section name (no TAB); a key of a section is stored
// as "section\tkey", and keys that came before any section have an empty section name
// (their key starts with a TAB). Slots never move: the slot order is the file order,
// and a freed slot is reused. Names compare with case.
//
// No lock: one thread at a time. Memory comes from the os_* allocator hooks.
#pragma once

#include <cstdint>
#include <cstdio>

struct dictionary {
    int n;           // entries in use
    int size;        // slots in each of the arrays below
    char** val;      // value per slot; null for a section entry or a free slot
    char** key;      // key per slot; null marks a free slot
    char** pre;      // text that preceded the entry in its file (lines with newlines), or null
    uint32_t* hash;  // dictionary_hash() of the key
    char* tail;      // text after the last entry of the file, or null
};

// One-at-a-time hash of the key's bytes.
uint32_t dictionary_hash(const char* key) noexcept;

// A new empty store with at least 128 slots (more when size asks); null when memory
// runs out.
dictionary* dictionary_new(int size) noexcept;
// Frees every entry, the arrays and the store; null is ignored.
void dictionary_del(dictionary* d) noexcept;

// Slot of the key, or -1.
int dictionary_find(const dictionary* d, const char* key) noexcept;
// The value of the key (null for a section entry), or def when the key is missing.
const char* dictionary_get(const dictionary* d, const char* key, const char* def) noexcept;
// Sets the key to a copy of val (null: no value). An existing key only has its value
// replaced (pre is dropped); a new one takes the first free slot from index n on,
// wrapping to the start, after the arrays doubled when full, and keeps a copy of pre.
// 0, or -1 (store unchanged) when memory runs out or an argument is null.
int dictionary_set(dictionary* d, const char* key, const char* val,
                   const char* pre = nullptr) noexcept;
// Removes the key; 0, or -1 when it is missing.
int dictionary_unset(dictionary* d, const char* key) noexcept;
// Gives the section entry "old" and every key "old\t..." the name nsec. -1 (logged)
// when a section or a key of that name exists already, -2 when nothing was renamed,
// else 0. All or nothing: memory running out leaves the store unchanged (-1).
int dictionary_secrename(dictionary* d, const char* old, const char* nsec) noexcept;
// "empty dictionary\n", or every entry as "%20s\t[%s]\n" ("UNDEF" for no value).
void dictionary_dump(const dictionary* d, FILE* out) noexcept;
