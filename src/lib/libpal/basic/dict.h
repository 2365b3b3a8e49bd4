// Hashed dictionary: text keys to opaque pointers in one open-addressed table.
//
// Flags, fixed at creation, say what the table owns:
//   DICT_F_COPY_KEY   keys are copied on insertion and freed by the table;
//   DICT_F_STR_VALUE  values are texts, copied on every set (nullptr stays nullptr) and
//                     freed on replacement, deletion and destruction;
//   DICT_F_OWN_VALUE  values are stored as given but owned: freed on replacement (by a
//                     different pointer), deletion and destruction.
// Slots: size is a power of two, 8 to start. The table grows when two thirds of the
// slots have taken an insertion since it was last built, to more than four times the
// live keys (twice from 64001 slots on); when deleted slots make up that fill, it is
// rebuilt at the same size instead, so set/delete churn never runs it out of room.
// Iteration order is slot order and changes whenever the table is rebuilt.
//
// No lock: callers that share a table serialise every call. A null table or key where
// a table or key is required is a programming error (fatal assertion); dict_get,
// dict_next, dict_dump and dict_count accept null.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr uint32_t DICT_F_COPY_KEY = 0x1;
inline constexpr uint32_t DICT_F_STR_VALUE = 0x100;
inline constexpr uint32_t DICT_F_OWN_VALUE = 0x200;

struct dict_slot {
    const char* key;  // nullptr never used; all-ones address deleted; else the key
    void* value;
    uint32_t hash;  // dict_hash of the key; a deleted slot keeps its old one
};

struct dict {
    uint32_t flags;
    uint32_t fill;  // insertions since the slot array was built (deletions do not lower it)
    uint32_t used;  // live keys
    uint32_t size;  // slots, a power of two
    dict_slot* slots;
};

// A node of dict_get_key_list: the caller frees key and node with os_free.
struct dict_key_node {
    char* key;
    dict_key_node* next;
};

// A new empty table of 8 slots; nullptr when memory runs out.
dict* dict_new(uint32_t flags) noexcept;
// Frees the owned keys and values, the slots and the table.
void dict_exit(dict* d) noexcept;
// Adds the key or replaces its value: 0, or -1 when memory runs out (the table is then
// as it was before the call).
int dict_set(dict* d, const char* key, const void* value) noexcept;
// The key's value, or def when the table or key is null or the key is absent.
void* dict_get(const dict* d, const char* key, void* def = nullptr) noexcept;
// Removes the key (freeing what the table owns): 0, or -1 when absent.
int dict_del(dict* d, const char* key) noexcept;
// Removes the key and hands the stored key and value to the caller, who then owns what
// the table owned (free with os_free); a null out pointer leaves that part to dict_del's
// rule. 0, or -1 when absent (outputs untouched).
int dict_del(dict* d, const char* key, char** out_key, void** out_value) noexcept;
// Number of live keys (0 for a null table).
uint32_t dict_count(const dict* d) noexcept;
// Iteration: start with index 0 and pass each result back in while it is not negative.
// Reports the first live slot at or after index and returns its index + 1; at the end
// sets both outputs to nullptr and returns -1. A null table or output, or a negative
// index, gives -1 with the outputs untouched.
int dict_next(const dict* d, int index, const char** out_key, void** out_value) noexcept;
// Writes "[rank=%d] %s: %s\n" per live key (rank as dict_next returns it, the value as
// text or "UNDEF"); nothing for a null table or stream.
void dict_dump(const dict* d, FILE* stream) noexcept;
// Copies of all live keys in slot order as a list (nullptr when empty) and returns -1
// (the end of a dict_next walk); when memory runs out, frees what it built, stores
// nullptr and returns -2.
int dict_get_key_list(const dict* d, dict_key_node** head) noexcept;

// The slot hash of a key: MurmurHash2 over 4-byte words read most significant byte
// first, seeded with the length XOR 0x0badcafe; the empty key hashes to 0.
uint32_t dict_hash(const char* key) noexcept;
