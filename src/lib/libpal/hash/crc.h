// Check values: CRC-8, CRC-16, CRC-32 and CRC-64, each continuing from a previous value
// (0 to start), and the CRC-32 as hex text.
//
//   hash_crc8   CRC-8/SMBUS: polynomial 0x07, MSB first, no reflection, no final XOR.
//   hash_crc16  the CRC-16/UMTS register (polynomial 0x8005, MSB first, no reflection,
//               no final XOR) kept with its two bytes exchanged: results and previous
//               values are in that exchanged form ("123456789" gives 0xE8FE).
//   hash_crc32  CRC-32/ISO-HDLC (the zip and Ethernet CRC), through zlib.
//   hash_crc64  CRC-64 with the Jones polynomial, reflected, no inversion (as Redis).
#pragma once

#include <cstddef>
#include <cstdint>

// Without data: logs the check "data" and returns 0.
uint8_t hash_crc8(const void* data, size_t len, uint8_t crc) noexcept;
uint16_t hash_crc16(const void* data, size_t len, uint16_t crc) noexcept;
uint32_t hash_crc32(const void* data, size_t len, uint32_t crc) noexcept;
uint64_t hash_crc64(const void* data, size_t len, uint64_t crc) noexcept;
// The CRC-32 from 0 as "%x" text in a buffer of this thread, valid until its next call.
const char* hash_crc32_str(const void* data, size_t len) noexcept;
