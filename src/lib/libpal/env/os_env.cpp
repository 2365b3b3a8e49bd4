// Environment variables: the system calls and the typed reads.
#include "libpal/env/os_env.h"

#include <cstdarg>
#include <cstdlib>

#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

// Reads and sets variables through the C library, with the typed reads going through os_getenv and
// converting the text it returns. A null name reads as unset.
const char* os_getenv(const char* name) noexcept {
    return name != nullptr ? getenv(name) : nullptr;
}

int os_setenv(const char* name, const char* value, int overwrite) noexcept {
    return setenv(name, value, overwrite);
}

void os_setenv_fmt(const char* name, const char* fmt, ...) noexcept {
    char value[256];
    va_list ap;
    va_start(ap, fmt);
    // Text of up to 255 characters fits beside the terminator. Beyond that the variable is still
    // set, but to an empty string, so os_getenv returns "" and not null.
    str_vsprintf_s(value, sizeof value, fmt, ap);
    va_end(ap);
    setenv(name, value, 1);
}

int os_unsetenv(const char* name) noexcept {
    return unsetenv(name);
}

int os_getenv_int(const char* name) noexcept {
    const char* v = os_getenv(name);
    return v != nullptr ? str_atoi(v) : 0;
}

uint64_t os_getenv_size(const char* name) noexcept {
    const char* v = os_getenv(name);
    return v != nullptr ? str_to_size(v) : 0;
}
