// The processor count and description used to size worker pools and for reports.
#pragma once

#include <cstddef>

// Processors this process may run on (its affinity set); when that cannot be read, the
// online processors, then the configured ones; at least 1. Computed once.
int os_cpu_count() noexcept;
// "<model name> [<n> Core]" from /proc/cpuinfo, or "unkown cpu [<n> Core]" when there is
// no model name; computed once and kept.
const char* os_cpu_name() noexcept;
const char* os_cpu_name2() noexcept;
// The description made from a cpuinfo text (or NULL) and a count, into out; returns out.
char* os_cpu_name_from(const char* cpuinfo, int count, char* out, size_t size) noexcept;
