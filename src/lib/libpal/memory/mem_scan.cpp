// Byte scans over buffers.
#include "libpal/memory/mem_scan.h"

#include <cstring>

bool mem_is_filled(const void* buf, int value, size_t len) noexcept {
    if (len == 0)
        return true;  // nothing to read, nothing that differs
    const auto* p = static_cast<const unsigned char*>(buf);
    // The first byte against the value, then each byte against its successor: one
    // memcmp of the buffer with itself shifted by one.
    return p[0] == static_cast<unsigned char>(value) && memcmp(p, p + 1, len - 1) == 0;
}

bool mem_is_prefixed(const void* buf, int value, size_t len) noexcept {
    return mem_is_filled(buf, value, len);
}

size_t mem_replace_byte(void* buf, size_t len, int from, int to) noexcept {
    auto* p = static_cast<unsigned char*>(buf);
    const auto f = static_cast<unsigned char>(from);
    const auto t = static_cast<unsigned char>(to);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (p[i] == f) {
            p[i] = t;
            n++;
        }
    }
    return n;
}
