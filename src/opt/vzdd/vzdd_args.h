// The operands of the vzdd command: dd-style key=value words turned into dd_options.
//
// Every operand is one row of the operand table (vzdd_operands): its key, the kind of its
// value, the fields of dd_options the value goes to, what else the key sets, and its line
// in the usage text. The words of the comma lists (conv, iflag, oflag, status) are rows of
// word tables that name their flag bits. Adding an operand or a word is adding a row.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

#include "libdd/dd_options.h"

// Results of dd_parse_operand.
enum vzdd_parse_result : int {
    VZDD_ARG_OK = 0,
    VZDD_ARG_USAGE = -1,     // not key=value, unknown key, refused value: usage text, exit 1
    VZDD_ARG_BAD_WORD = -2,  // a word of a comma list is not a keyword, or an on/off key's
                             // value is neither 1 nor 0: crit line, exit 1
    VZDD_ARG_CONFLICT = -3,  // contradicts an earlier operand: usage text, the reason, exit 1
};

// Where a comma list or an on/off key failed: the word and the key it was given to. For a
// conflict, the key refused and the reason, without the "error: " prefix.
struct vzdd_arg_error {
    char word[256];
    char key[64];
    char reason[256];
};

// The bit set of a comma-separated list: bit i for the i-th word of words (NUL-separated
// keywords, ended by an empty one). Every word of the list, the empty one included, must
// be a keyword: else -1 with the word and key in err (when given).
int64_t parse_comma_flags(const char* value, const char* words, const char* key,
                          vzdd_arg_error* err) noexcept;

// Applies one operand to opts ("--" is skipped). Later operands override earlier ones; a
// run has one mode, so a mode key after another mode's key is a conflict (hash_mode= with
// sync_mode= names the sync's digest), and so is status=none with a digest. A refused
// operand leaves opts as it was.
int dd_parse_operand(dd_options* opts, const char* arg, vzdd_arg_error* err) noexcept;

// The usage text with its two numbers filled in.
const char* vzdd_usage_text() noexcept;

// The log tag of the command's lines.
inline constexpr const char* VZDD_TAG = "vzdd";
// The line prefix set with the dbg and verb levels.
inline constexpr const char* VZDD_LOG_TAGS = "time|tid|func";

// ---- the tables ----------------------------------------------------------------------------

// Where the usage text names a word besides its own line.
enum vzdd_word_listing : uint8_t {
    VZDD_IN_SYNOPSIS = 1,  // in the key's [a|b|c] of the synopsis at the top
    VZDD_IN_LIST = 2,      // in the [a,b,c,] of the key's own usage line
};

// A word of a comma list: the key it belongs to, its spelling and its flag bit.
struct vzdd_word {
    const char* key;
    const char* word;
    uint32_t bit;
    bool clears = false;          // the word clears its bit instead of setting it
    const char* usage = nullptr;  // its line in the usage text ("key=word ..."), if any
    uint8_t listing = 0;          // vzdd_word_listing bits
};

// One value of a key whose value is one of a few names: the two fields it sets.
struct vzdd_name {
    const char* word;
    int32_t value[2];
};

// An int32 field and the value a key sets it to besides its own value.
struct vzdd_preset {
    int32_t dd_options::*field = nullptr;
    int32_t value = 0;
};

enum class vzdd_kind : uint8_t {
    text,        // an owned copy of the value, in text
    fixed_text,  // the value cut to the size of chars
    size32,      // a size with a unit suffix up to INT32_MAX, in i32[0] (and i32[1])
    size64,      // a size with a unit suffix up to INT64_MAX, in i64[0] (and i64[1])
    integer,     // a decimal integer, in i32[0]; see min and clamp
    on_off,      // "1" or "0" (another value is VZDD_ARG_BAD_WORD), in u8
    words,       // a comma list of the words of words (those of this key): flag bits
    level,       // a log level name for the default log context
    minutes,     // N-M or N_M minutes: milliseconds in i64[0] and i64[1]
    hex_fill,    // a fill byte in hexadecimal, 0x100 for random bytes, in i32[0]
    hash_set,    // a set of digest names (hash_mode), in i32[0]
    name,        // one of names: its two values in i32[0] and i32[1]
    keyword,     // one of names, nothing stored (a mode key whose value only names it)
    any,         // the value is not examined
};

struct vzdd_operand {
    const char* name;
    vzdd_kind kind;
    // The fields the value goes to; the kind says which are used.
    int64_t dd_options::*i64[2] = {};
    int32_t dd_options::*i32[2] = {};
    uint8_t dd_options::*u8 = nullptr;
    char* dd_options::*text = nullptr;
    char (dd_options::*chars)[DD_BAD_FILL_MAX + 1] = nullptr;
    std::span<const vzdd_word> words = {};
    std::span<const vzdd_name> names = {};
    // integer: values below min are refused, or raised to min when clamp is set.
    int32_t min = INT32_MIN;
    bool clamp = false;
    // What a taken value sets besides: flag bits, and int32 fields to fixed values.
    uint32_t flags = 0;
    vzdd_preset presets[4] = {};
    // A mode key (it sets mode) that hash_mode= joins instead of contradicting: given
    // before or after it, hash_mode= only names the mode's block digest.
    bool takes_digest = false;
    // Its lines in the usage text (lines split at '\n'; a tab is put before each), if
    // any. In a words key's line, "{,}" stands for its words marked VZDD_IN_LIST, each
    // followed by a comma.
    const char* usage = nullptr;
};

// The operand table, in the order of the usage text.
std::span<const vzdd_operand> vzdd_operands() noexcept;
// The row of a key, or null.
const vzdd_operand* vzdd_find_operand(const char* key, size_t len) noexcept;
