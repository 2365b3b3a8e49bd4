// Crash handling and the OS share of the platform start-up: one handler for the fatal
// signals (SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSEGV) and the stop signals (SIGINT,
// SIGQUIT, SIGTERM), optional core dumps into a chosen directory, os_init / os_exit, and
// the configuration-file path next to the executable.
//
// Exit statuses: 254 after a fatal signal without core dumps; 253 after a stop signal
// once the platform has started (before that the signal only gets its default action
// back, so a second one ends the process).
#pragma once

#include <cstddef>

using os_panic_callback = void (*)();

// Limits and mask, the seeds of both random generators, the global lock, the handlers. 0.
int os_init() noexcept;
// Destroys the global lock. 0.
int os_exit() noexcept;
// Installs panic_handler for SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE
// and SIGABRT, in that order. 0.
int os_panic_init() noexcept;
void panic_handler(int sig) noexcept;
// Called by the handler on a fatal signal before it decides how to end; null for none.
void os_panic_set_callback(os_panic_callback cb) noexcept;
// Core files into dir (absolute, not beginning with "|"): the core-size limit raised to
// unlimited and "<dir>/%e-%p-%t-%c.core" written to the kernel's core pattern. 0, or -1
// when the limit cannot be raised or the directory is refused.
int os_panic_init_core_dump(const char* dir) noexcept;
// As the superuser with a non-empty directory: os_panic_init_core_dump(dir), 0. An
// empty directory gives 0 and an ordinary user -1, both without a change. what is only
// logged.
int os_painc_set_dump_dir(const char* dir, const char* what) noexcept;
// The core dump directory; empty while core dumps are off.
const char* os_panic_dump_dir() noexcept;
// "<exe dir>/conf/<name>" when that conf directory exists, else "<exe dir>/<name>";
// out holds 4096 bytes. Returns out.
char* os_conf_path(char* out, const char* name) noexcept;
// The file the core pattern is written to ("/proc/sys/kernel/core_pattern"); tests
// point it at a file of their own. null restores the default.
void os_panic_set_core_pattern_path(const char* path) noexcept;
