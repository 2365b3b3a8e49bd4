// Environment variables of the process.
//
// Thin wrappers over getenv/setenv/unsetenv plus two typed reads. The environment is
// process-wide: callers set variables during start-up, before other threads read them.
// A missing variable reads as NULL or 0 and logs nothing.
#pragma once

#include <cstdint>

#include "liblog/log2.h"

// The value text, or NULL when the variable is unset.
const char* os_getenv(const char* name) noexcept;
// The system's setenv result: 0, or -1 with errno set.
int os_setenv(const char* name, const char* value, int overwrite) noexcept;
// Formats the value into 256 bytes (strict: a value that does not fit becomes empty)
// and sets it, overwriting.
void os_setenv_fmt(const char* name, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(2, 3);
// The system's unsetenv result.
int os_unsetenv(const char* name) noexcept;
// str_atoi of the value; 0 when unset.
int os_getenv_int(const char* name) noexcept;
// str_to_size of the value (unit suffixes such as "4k"); 0 when unset.
uint64_t os_getenv_size(const char* name) noexcept;
