// XTS-AES-256 over 512-byte data units: the transform under the sector cipher.
//
// A buffer is a run of data units of 512 bytes (32 AES blocks); the first has the number
// the caller gives and the following ones count on from it. A unit's tweak T is the AES
// encryption of its number, as a 16-byte little-endian integer, under the tweak key;
// block j of the unit becomes E(B xor T_j) xor T_j (D for decryption) under the data key,
// with T_0 = T and T_j+1 = T_j times x in GF(2^128) (the IEEE 1619 XTS-AES transform).
// A short last unit is transformed the same way as far as it holds whole blocks; the
// bytes after the last whole block of the buffer stay as they are: no ciphertext stealing,
// so that no sector ever needs its neighbour.
//
// Three code paths give the same bytes: the portable one runs mbed TLS's AES block
// functions (its table code) one block at a time; on a processor with AES-NI the blocks
// run on the AES instructions, eight in flight, and with VAES (AVX2, VPCLMULQDQ) on their
// 256-bit form, sixteen in flight. The choice is made once from CPUID;
// VZ_CRYPT_PORTABLE=1 in the environment keeps the portable path (to compare both on one
// machine, or to rule the instructions out), and tests narrow it with xts_cpu_allow().
#pragma once

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t XTS_UNIT_SIZE = 512;  // bytes per data unit
inline constexpr uint32_t XTS_BLOCK_SIZE = 16;  // bytes per AES block
inline constexpr uint32_t XTS_KEY_SIZE = 32;    // AES-256 key bytes
inline constexpr uint32_t CIPHER_ID_AES = 1;    // the one cipher id

// An AES-256 key expanded for both directions. The record holds pointers into itself
// (mbed TLS keeps its round keys in the context): it stays where it was set up.
struct xts_aes_key {
    mbedtls_aes_context enc;  // encryption schedule: 60 round-key words, 14 rounds
    mbedtls_aes_context dec;  // decryption schedule of the same key (equivalent inverse cipher)
    uint32_t keyed;           // 1 after a successful xts_aes_setkey
};

// Zero-fills both schedules; the key is not set.
void xts_aes_init(xts_aes_key* key) noexcept;
// Expands the first 32 bytes at key32 into both schedules (FIPS-197), wiping what the
// record held before. 0, or -1 (the record then holds no key).
int xts_aes_setkey(xts_aes_key* key, const void* key32) noexcept;
// Wipes both schedules; the record is as after xts_aes_init.
void xts_aes_wipe(xts_aes_key* key) noexcept;

// The transform of len bytes at buf in place; unit is the number of the first data unit.
// data and tweak are the keys of the data blocks and of the tweak (the same key for the
// sector cipher, two keys for standard XTS). A cipher id other than CIPHER_ID_AES or a
// key that is not set leaves the buffer unchanged.
void xts_encrypt(void* buf, uint64_t len, uint64_t unit, const xts_aes_key* data,
                 const xts_aes_key* tweak, uint32_t cipher_id) noexcept;
void xts_decrypt(void* buf, uint64_t len, uint64_t unit, const xts_aes_key* data,
                 const xts_aes_key* tweak, uint32_t cipher_id) noexcept;

// Which block code the transform runs.
enum xts_cpu_feature : unsigned {
    XTS_CPU_AESNI = 1,  // AES-NI (with SSE4.1)
    XTS_CPU_VAES = 2,   // VAES with AVX2 and VPCLMULQDQ (offered only with AES-NI)
    XTS_CPU_ALL = 3,
};
// The extensions in use: offered by the processor and allowed.
unsigned xts_cpu_features() noexcept;
// The extensions the processor offers.
unsigned xts_cpu_available() noexcept;
// Test hook: use only the offered extensions within mask (0: the portable path).
void xts_cpu_allow(unsigned mask) noexcept;
// Reads CPUID and VZ_CRYPT_PORTABLE again (the first transform does it by itself).
void xts_cpu_detect() noexcept;
