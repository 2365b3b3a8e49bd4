// Byte order of multi-byte fields: the one set of explicit little- and big-endian loads
// and stores (16, 32 and 64 bits) that every file format, wire format and digest of the
// system reads and writes through, and the ordered loads and stores at a byte offset
// (mem_get16/32/64, mem_put16/32/64) that take the order as an argument.
//
// A field is copied out of the byte stream (memcpy) and swapped when the host order is
// not the field's order: the bytes may sit at any address and the host order is never
// assumed. Nothing here casts a byte pointer to a wider type.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Byte orders of mem_get*/mem_put*: the first argument. Any non-zero order reads as
// little-endian.
inline constexpr int MEM_ORDER_BE = 0;
inline constexpr int MEM_ORDER_LE = 1;

namespace pl_endian {

template <typename T>
inline T bswap(T v) noexcept {
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

template <typename T, std::endian Order>
inline T load(const void* p) noexcept {
    T v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native != Order)
        v = bswap(v);
    return v;
}

template <typename T, std::endian Order>
inline void store(void* p, T v) noexcept {
    if constexpr (std::endian::native != Order)
        v = bswap(v);
    memcpy(p, &v, sizeof v);
}

}  // namespace pl_endian

inline uint16_t load_le16(const void* p) noexcept {
    return pl_endian::load<uint16_t, std::endian::little>(p);
}
inline uint16_t load_be16(const void* p) noexcept {
    return pl_endian::load<uint16_t, std::endian::big>(p);
}
inline uint32_t load_le32(const void* p) noexcept {
    return pl_endian::load<uint32_t, std::endian::little>(p);
}
inline uint32_t load_be32(const void* p) noexcept {
    return pl_endian::load<uint32_t, std::endian::big>(p);
}
inline uint64_t load_le64(const void* p) noexcept {
    return pl_endian::load<uint64_t, std::endian::little>(p);
}
inline uint64_t load_be64(const void* p) noexcept {
    return pl_endian::load<uint64_t, std::endian::big>(p);
}

inline void store_le16(void* p, uint16_t v) noexcept {
    pl_endian::store<uint16_t, std::endian::little>(p, v);
}
inline void store_be16(void* p, uint16_t v) noexcept {
    pl_endian::store<uint16_t, std::endian::big>(p, v);
}
inline void store_le32(void* p, uint32_t v) noexcept {
    pl_endian::store<uint32_t, std::endian::little>(p, v);
}
inline void store_be32(void* p, uint32_t v) noexcept {
    pl_endian::store<uint32_t, std::endian::big>(p, v);
}
inline void store_le64(void* p, uint64_t v) noexcept {
    pl_endian::store<uint64_t, std::endian::little>(p, v);
}
inline void store_be64(void* p, uint64_t v) noexcept {
    pl_endian::store<uint64_t, std::endian::big>(p, v);
}

// The value at buf + off, little-endian for MEM_ORDER_LE (1) and big-endian for
// MEM_ORDER_BE (0), whatever the host's order. The same sense for loads and stores, so
// a file read with order o is written back with order o.
inline uint16_t mem_get16(int order, const void* buf, size_t off) noexcept {
    const auto* p = static_cast<const unsigned char*>(buf) + off;
    return order ? load_le16(p) : load_be16(p);
}
inline uint32_t mem_get32(int order, const void* buf, size_t off) noexcept {
    const auto* p = static_cast<const unsigned char*>(buf) + off;
    return order ? load_le32(p) : load_be32(p);
}
inline uint64_t mem_get64(int order, const void* buf, size_t off) noexcept {
    const auto* p = static_cast<const unsigned char*>(buf) + off;
    return order ? load_le64(p) : load_be64(p);
}

inline void mem_put16(int order, void* buf, size_t off, uint16_t v) noexcept {
    auto* p = static_cast<unsigned char*>(buf) + off;
    order ? store_le16(p, v) : store_be16(p, v);
}
inline void mem_put32(int order, void* buf, size_t off, uint32_t v) noexcept {
    auto* p = static_cast<unsigned char*>(buf) + off;
    order ? store_le32(p, v) : store_be32(p, v);
}
inline void mem_put64(int order, void* buf, size_t off, uint64_t v) noexcept {
    auto* p = static_cast<unsigned char*>(buf) + off;
    order ? store_le64(p, v) : store_be64(p, v);
}
