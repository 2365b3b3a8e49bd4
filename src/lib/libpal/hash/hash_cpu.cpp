// Detection of the processor's SHA extensions and the switch that forces the portable
// digest code.
#include "libpal/hash/hash_cpu.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// -1 not yet detected, 0 portable, 1 SHA-NI. Relaxed: every value is a complete answer,
// and a thread that races the first detection merely detects again.
std::atomic<int> g_sha_ni{-1};

bool cpu_sha_ni() {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

bool env_forces_portable() {
    const char* v = getenv("VZ_HASH_PORTABLE");
    return v != nullptr && strcmp(v, "1") == 0;
}

}  // namespace

bool hash_cpu_has_sha_ni() noexcept {
    return cpu_sha_ni();
}

void hash_cpu_detect() noexcept {
    g_sha_ni.store(cpu_sha_ni() && !env_forces_portable() ? 1 : 0, std::memory_order_relaxed);
}

bool hash_cpu_sha_ni() noexcept {
    int v = g_sha_ni.load(std::memory_order_relaxed);
    if (v < 0) {
        hash_cpu_detect();
        v = g_sha_ni.load(std::memory_order_relaxed);
    }
    return v == 1;
}

void hash_cpu_force_portable(bool on) noexcept {
    g_sha_ni.store(!on && cpu_sha_ni() ? 1 : 0, std::memory_order_relaxed);
}
