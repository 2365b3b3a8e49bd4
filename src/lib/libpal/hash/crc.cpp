// Table-driven CRC-8, CRC-16 and CRC-64 (tables built at compile time), the CRC-32 of
// zlib, and the CRC-32 text.
#include "libpal/hash/crc.h"

#include <zlib.h>

#include <array>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_safe.h"

namespace {

// Entry i is the register after byte i has passed through eight shifts. For i = 1, seven shifts
// reach 0x80 and the eighth leaves 0x07. Bits above the low eight pile up in c, but the test
// ignores them and the cast drops them.
constexpr std::array<uint8_t, 256> make_crc8_table() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
        t[i] = static_cast<uint8_t>(c);
    }
    return t;
}

// The MSB-first 0x8005 table with each entry's bytes exchanged: the register is kept
// exchanged, so the byte that leaves it is its low byte and the shift goes right.
constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
        // The shifts push bits past the sixteenth; left in place, c >> 8 would bring them into the
        // exchanged value.
        c &= 0xffff;
        t[i] = static_cast<uint16_t>((c >> 8) | (c << 8));
    }
    return t;
}

// Bits leave at the low end here, so the shift goes right and nothing needs masking. For entry
// 128, seven shifts bring the bit to position 0 and the eighth leaves the polynomial.
constexpr std::array<uint64_t, 256> make_crc64_table() {
    std::array<uint64_t, 256> t{};
    constexpr uint64_t kReflectedJones = 0x95ac9329ac4bc9b5;  // 0xAD93D23594C935A9 reflected
    for (unsigned i = 0; i < 256; ++i) {
        uint64_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? ((c >> 1) ^ kReflectedJones) : (c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr auto kCrc8 = make_crc8_table();
constexpr auto kCrc16 = make_crc16_table();
constexpr auto kCrc64 = make_crc64_table();

// A wrong change to a table builder stops the build here.
static_assert(kCrc8[1] == 0x07 && kCrc8[255] == 0xf3);
static_assert(kCrc16[1] == 0x0580);  // 0x8005 exchanged
static_assert(kCrc64[128] == 0x95ac9329ac4bc9b5);

}  // namespace

// Data is checked before the length, so a null pointer gives 0 even when len is 0; the wider
// functions return crc then.
uint8_t hash_crc8(const void* data, size_t len, uint8_t crc) noexcept {
    if (!PAL_CHECK(data != nullptr, "data"))
        return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i)
        crc = kCrc8[crc ^ p[i]];
    return crc;
}

// Data may be fed in pieces by passing each result back unchanged, with no exchange of bytes in
// between.
uint16_t hash_crc16(const void* data, size_t len, uint16_t crc) noexcept {
    if (len == 0)
        return crc;
    if (!PAL_CHECK(data != nullptr, "data"))
        return crc;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16[(crc ^ p[i]) & 0xff]);
    return crc;
}

uint32_t hash_crc32(const void* data, size_t len, uint32_t crc) noexcept {
    if (len == 0)
        return crc;
    if (!PAL_CHECK(data != nullptr, "data"))
        return crc;
    // zlib does the inversions at start and end itself, so 0 and earlier results go in as they
    // are. crc32_z takes a size_t length, so long buffers need no splitting.
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), len));
}

uint64_t hash_crc64(const void* data, size_t len, uint64_t crc) noexcept {
    if (len == 0)
        return crc;
    if (!PAL_CHECK(data != nullptr, "data"))
        return crc;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i)
        crc = kCrc64[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

const char* hash_crc32_str(const void* data, size_t len) noexcept {
    thread_local char text[9];
    // There is no zero padding: 0x0000ab12 gives "ab12". Nine bytes hold eight digits and the
    // terminator.
    str_sprintf_s(text, sizeof text, "%x", static_cast<unsigned>(hash_crc32(data, len, 0)));
    return text;
}
