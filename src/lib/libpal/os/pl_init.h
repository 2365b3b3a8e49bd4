// Platform start-up and shutdown: pl_init sets up the whole platform library once (the
// log level from VZ_ENV_LOG_LEVEL, the OS share, socket signals, memory figures, the
// stream layer, the platform information); pl_exit takes it down. Repeated calls are
// harmless: the set-up runs once and the shutdown once per set-up.
#pragma once

int pl_init() noexcept;  // 0
int pl_exit() noexcept;  // 0
// pl_exit, then the process exits with status.
[[noreturn]] void pl_quit(int status) noexcept;
// 1 between pl_init and pl_exit.
int pl_started() noexcept;
