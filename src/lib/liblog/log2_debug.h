// Set-up prints: the log outputs and the log set-up echo their own set-up steps
// ("log.level=%s\n", "log_file_path=%s\n" and the like) on standard error, never
// through the log call, which they are busy configuring. The channel is off until the
// environment variable VZDBGLOG is seen (log2_debug_check_env) or a log section says
// debug=1; once on it stays on for the process.
#pragma once

#include "liblog/log2_attr.h"

// Turns the prints on when VZDBGLOG is set (any value).
void log2_debug_check_env() noexcept;
void log2_debug_set(bool on) noexcept;
bool log2_debug_on() noexcept;
// Formats into 4096 bytes and writes them to standard error, flushed, while the channel
// is on. Returns the length written, 0 while off.
int log2_debug_printf(const char* fmt, ...) noexcept LOG2_PRINTF_FMT(1, 2);
