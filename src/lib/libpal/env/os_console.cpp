// Console helpers: the colour table, coloured writes and the key wait.
#include "libpal/env/os_console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_sched.h"
#include "libpal/string/str_safe.h"

// Turns colour codes into escape sequences, writes text with them, and reads from the terminal.
// Formatted output is built in a local buffer and handed to os_color_fputs, where the stream
// decides whether escapes are added. The key wait changes the terminal mode only while it polls.
const char* os_color_escape(int code) noexcept {
    switch (code) {
        case OS_COLOR_NONE:
            return "";
        case OS_COLOR_INVERSE:
            return "\033[07;37m";
        case OS_COLOR_GREEN:
            return "\033[32m";
        case OS_COLOR_CYAN:
            return "\033[36m";
        case OS_COLOR_YELLOW:
            return "\033[01;33m";
        case OS_COLOR_RED:
            return "\033[01;31m";
        case OS_COLOR_RED_BLINK:
            return "\033[01;07;31m";
        default:
            return "\033[37m";
    }
}

int os_color_fputs(FILE* stream, int code, const char* text) noexcept {
    if (!PAL_CHECK(stream != nullptr && text != nullptr, "stream && text"))
        return 0;
    if (code != OS_COLOR_NONE && isatty(fileno(stream)))
        fprintf(stream, "%s%s%s", os_color_escape(code), text, OS_COLOR_RESET);
    else
        fputs(text, stream);
    return 0;
}

int os_console_printf(FILE* stream, int code, const char* fmt, ...) noexcept {
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_trunc(text, sizeof text, fmt, ap);
    va_end(ap);
    return os_color_fputs(stream, code, text);
}

int os_wait_key() noexcept {
    struct termios saved;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
        return -1;  // no terminal: nothing to wait on
    struct termios raw = saved;
    // Without ICANON a key becomes readable at once instead of after Enter, and without ECHO it
    // does not appear on the screen. The untouched copy in saved is what the end of the function
    // restores.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    for (;;) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        // A zero time-out makes poll return at once, so the 10 ms sleep sets the pace of the loop.
        // Nothing is read here, so the key stays queued for the next reader.
        if (poll(&p, 1, 0) > 0)
            break;
        os_msleep(10);
    }
    return tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

char* os_gets(char* buf, size_t size) noexcept {
    // fgets takes its size as an int, so a larger size_t is refused before the cast could change
    // its value.
    if (!PAL_CHECK(buf != nullptr && size > 0 && size <= INT32_MAX, "buf && size"))
        return nullptr;
    return fgets(buf, static_cast<int>(size), stdin);
}
