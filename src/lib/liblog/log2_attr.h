// The printf-format attribute of the log call and of every function that takes a printf
// format: the compiler checks the arguments against the format. Headers that only need
// the attribute include this one instead of the whole log interface (log2.h).
#pragma once

#define LOG2_PRINTF_FMT(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))
