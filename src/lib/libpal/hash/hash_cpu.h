// Which block code the digests run.
//
// The digests are written once in portable C++; the same code is also compiled for
// newer instruction sets and picked at run time, and SHA-1 and SHA-256 have a second
// form on the processor's SHA extensions:
//   HASH_CPU_SHA_NI   SHA-NI (with SSSE3 and SSE4.1): SHA-1 and SHA-256 blocks
//   HASH_CPU_AVX2     AVX2, BMI1 and BMI2 (three-operand rotates, and-not): SHA-512, SM3,
//                     and SHA-1 (its message schedule in vector registers) and SHA-256
//                     without SHA-NI
//   HASH_CPU_AVX512   AVX-512 F and VL with the above (vector rotates, three-way xor):
//                     SHA-512, and SHA-1 without SHA-NI
// The choice is made once from CPUID and the environment: VZ_HASH_PORTABLE=1 keeps every
// digest on the portable code (to compare both on one machine, or to rule the
// extensions out). Tests narrow the choice with hash_cpu_allow().
#pragma once

enum hash_cpu_feature : unsigned {
    HASH_CPU_SHA_NI = 1,
    HASH_CPU_AVX2 = 2,
    HASH_CPU_AVX512 = 4,
    HASH_CPU_ALL = 7,
};

// The extensions in use: offered by the processor and allowed.
unsigned hash_cpu_features() noexcept;
// The extensions the processor (and the kernel, for the AVX register state) offers.
unsigned hash_cpu_available() noexcept;
// Test hook: use only the offered extensions within mask (0: portable code only,
// HASH_CPU_ALL: whatever the processor offers).
void hash_cpu_allow(unsigned mask) noexcept;
// hash_cpu_allow(0) when on, hash_cpu_allow(HASH_CPU_ALL) when off.
void hash_cpu_force_portable(bool on) noexcept;
// Reads CPUID and VZ_HASH_PORTABLE again (the first digest call does it by itself).
void hash_cpu_detect() noexcept;
// True when SHA-1 and SHA-256 run on SHA-NI.
inline bool hash_cpu_sha_ni() noexcept {
    return (hash_cpu_features() & HASH_CPU_SHA_NI) != 0;
}
