// MAC addresses and the machine id: the hardware addresses of the network interfaces as
// 64-bit numbers (first byte most significant), the machine id derived from them, its
// text, and a host fingerprint. Values up to 0xffffff (first three bytes zero, the
// loopback's all-zero address among them) are never machine addresses and are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/typed_vector.h"

// count (6 to 8) bytes as one number, first byte most significant; other counts: 0.
uint64_t os_mac_to_u64(const uint8_t* bytes, int count) noexcept;
// "%02x:%02x:%02x:%02x:%02x:%02x" into out (6 bytes); fields not read stay 0.
void os_mac_from_str(const char* text, uint8_t* out) noexcept;
// From "/sys/class/net/<name>/address" of every interface, in directory order
// (vector_u64_free); null when the directory cannot be opened.
vector_u64* os_mac_get_all() noexcept;
// From interface requests (SIOCGIFCONF, up interfaces with an IPv4 address), last
// interface first; null when the requests cannot be made.
vector_u64* os_mac_get_all2() noexcept;
// kind 1: smallest, 2: largest, else the first in directory order; 0 when none.
uint64_t os_mac_id_get(int kind) noexcept;
uint64_t os_mac_id() noexcept;
uint64_t os_mac_id_min() noexcept;
uint64_t os_mac_id_max() noexcept;
uint64_t os_get_mac_id() noexcept;  // the machine id of the platform information
// "%llx" of os_mac_id in a static text (callers on several threads serialise).
const char* os_mac_id_text() noexcept;
// MD5-hex(text "\t" MD5-hex(os_mac_id_text())) in a static text of 33 characters.
const char* os_host_fingerprint(const char* text) noexcept;
// 0 when current is 0; else lowest drops to current when current is smaller, and the
// result is (current - lowest) * 100 / current.
double os_percent_over_min(uint64_t* lowest, uint64_t current) noexcept;
