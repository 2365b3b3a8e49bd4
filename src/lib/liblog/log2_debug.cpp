// The set-up print channel of the log modules (see log2_debug.h).
#include "liblog/log2_debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/string/str_safe.h"

namespace {

// Atomic, so one thread can switch the channel while others print, without a lock.
std::atomic<bool> g_on{false};

}  // namespace

void log2_debug_check_env() noexcept {
    if (getenv("VZDBGLOG") != nullptr)
        g_on.store(true);
}

void log2_debug_set(bool on) noexcept {
    g_on.store(on);
}

bool log2_debug_on() noexcept {
    return g_on.load();
}

int log2_debug_printf(const char* fmt, ...) noexcept {
    if (!g_on.load())
        return 0;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_trunc(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    fflush(stderr);
    // Measured from the buffer after the cut, so longer text gives at most 4095, not its full
    // formatted length.
    return static_cast<int>(strlen(buf));
}
