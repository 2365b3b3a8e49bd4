// The operands of the vzdd command: dd-style key=value words turned into dd_options.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libdd/dd_options.h"

// Results of dd_parse_operand.
enum vzdd_parse_result : int {
    VZDD_ARG_OK = 0,
    VZDD_ARG_USAGE = -1,     // not key=value, unknown key, refused value: usage text, exit 1
    VZDD_ARG_BAD_WORD = -2,  // a word of a comma list is not a keyword: crit line, exit 1
};

// Where a comma list failed: the word and the key it was given to.
struct vzdd_arg_error {
    char word[256];
    char key[64];
};

// The bit set of a comma-separated list: bit i for the i-th word of words (NUL-separated
// keywords, ended by an empty one). Every word of the list, the empty one included, must
// be a keyword: else -1 with the word and key in err (when given).
int64_t parse_comma_flags(const char* value, const char* words, const char* key,
                          vzdd_arg_error* err) noexcept;

// Applies one operand to opts ("--" is skipped). Later operands override earlier ones.
int dd_parse_operand(dd_options* opts, const char* arg, vzdd_arg_error* err) noexcept;

// The usage text with its two numbers filled in.
const char* vzdd_usage_text() noexcept;

// The log tag of the command's lines.
inline constexpr const char* VZDD_TAG = "vzdd";
// The line prefix set with the dbg and verb levels.
inline constexpr const char* VZDD_LOG_TAGS = "time|tid|func";
