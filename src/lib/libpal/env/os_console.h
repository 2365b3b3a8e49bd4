// Console helpers: coloured text on a terminal stream, a wait for a key press, a line
// from standard input.
//
// Colour is for people: escape sequences are written only when the stream is a
// terminal, so redirected output (a file, a pipe, a test capture) gets the plain text.
#pragma once

#include <cstddef>
#include <cstdio>

#include "liblog/log2.h"

// Colour codes the callers choose; any other non-zero code is white.
enum os_color_code : int {
    OS_COLOR_NONE = 0,       // the text as it is
    OS_COLOR_INVERSE = 2,    // "\033[07;37m"
    OS_COLOR_GREEN = 3,      // "\033[32m"
    OS_COLOR_WHITE = 4,      // "\033[37m" (the default of other codes)
    OS_COLOR_CYAN = 5,       // "\033[36m"
    OS_COLOR_YELLOW = 7,     // "\033[01;33m"
    OS_COLOR_RED = 8,        // "\033[01;31m"
    OS_COLOR_RED_BLINK = 9,  // "\033[01;07;31m"
};

inline constexpr const char* OS_COLOR_RESET = "\033[0m";

// The escape text of a code ("" for code 0).
const char* os_color_escape(int code) noexcept;
// Writes text; a non-zero code on a terminal wraps it in the escape and the reset. 0.
int os_color_fputs(FILE* stream, int code, const char* text) noexcept;
// Formats into 8192 bytes (longer output is cut at 8191 characters) and writes it with
// os_color_fputs. 0.
int os_console_printf(FILE* stream, int code, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(3, 4);
// Waits until a key is pending on standard input (a terminal: canonical input and echo
// off meanwhile; the key is not consumed). The result of restoring the terminal (0), or
// -1 when standard input is not a terminal.
int os_wait_key() noexcept;
// One line from standard input (fgets): buf, or NULL at the end of input.
char* os_gets(char* buf, size_t size) noexcept;
