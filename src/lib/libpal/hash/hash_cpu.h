// Which block code the digests run: the SHA extensions of the processor (SHA-NI) for
// SHA-1 and SHA-256 when the CPU has them, else the portable code.
//
// The choice is made once from CPUID and the environment: VZ_HASH_PORTABLE=1 forces the
// portable code (to compare both paths on one machine, or to rule the extensions out).
// Tests switch between the paths with hash_cpu_force_portable().
#pragma once

// True when SHA-1 and SHA-256 use the SHA-NI code.
bool hash_cpu_sha_ni() noexcept;
// True when the processor offers SHA-NI with SSSE3 and SSE4.1, whatever is forced.
bool hash_cpu_has_sha_ni() noexcept;
// Test hook: true forces the portable code, false returns to what the processor offers.
void hash_cpu_force_portable(bool on) noexcept;
// Reads CPUID and VZ_HASH_PORTABLE again (the first digest call does it by itself).
void hash_cpu_detect() noexcept;
