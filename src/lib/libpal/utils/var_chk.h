// Setting clamp: an integer setting outside its allowed range is replaced by a fallback
// value, and the log says which setting and why.
#pragma once

// value when min <= value and (max == 0 or value <= max); else fix, after logging
// "[%s]=%d < min=%d fix=%d" or "[%s]=%d > max=%d fix=%d" at warn level when name is not
// null. max 0 means no upper bound. Signed comparisons.
int var_int_check(int value, const char* name, int min, int max, int fix) noexcept;
