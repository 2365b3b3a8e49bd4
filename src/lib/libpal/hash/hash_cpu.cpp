// Detection of the instruction-set extensions the digests can use, and the switches that
// narrow them.
#include "libpal/hash/hash_cpu.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Bit 31 set: not yet detected. Relaxed: every value is a complete answer, and a thread
// that races the first detection merely detects again.
constexpr unsigned kUnknown = 1u << 31;
std::atomic<unsigned> g_features{kUnknown};

bool sha_ni() {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

unsigned available() {
    // The C library's checks include the kernel's support for the AVX register state.
    __builtin_cpu_init();
    unsigned f = sha_ni() ? unsigned{HASH_CPU_SHA_NI} : 0u;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("bmi2")) {
        f |= HASH_CPU_AVX2;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
            f |= HASH_CPU_AVX512;
    }
    return f;
}

bool env_forces_portable() {
    const char* v = getenv("VZ_HASH_PORTABLE");
    return v != nullptr && strcmp(v, "1") == 0;
}

}  // namespace

unsigned hash_cpu_available() noexcept {
    return available();
}

void hash_cpu_detect() noexcept {
    g_features.store(env_forces_portable() ? 0 : available(), std::memory_order_relaxed);
}

unsigned hash_cpu_features() noexcept {
    unsigned v = g_features.load(std::memory_order_relaxed);
    if (v == kUnknown) {
        hash_cpu_detect();
        v = g_features.load(std::memory_order_relaxed);
    }
    return v;
}

void hash_cpu_allow(unsigned mask) noexcept {
    g_features.store(available() & mask, std::memory_order_relaxed);
}

void hash_cpu_force_portable(bool on) noexcept {
    hash_cpu_allow(on ? 0u : unsigned{HASH_CPU_ALL});
}
