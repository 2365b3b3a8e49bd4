// XTS-AES-256: key set-up and wiping, the portable block loop over mbed TLS's AES
// functions, the choice of the AES-NI path and its switches.
#include "libcrypt/xts.h"

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libcrypt/xts_impl.h"
#include "libpal/memory/mem_endian.h"

namespace {

constexpr uint64_t kUnitBlocks = XTS_UNIT_SIZE / XTS_BLOCK_SIZE;  // 32
constexpr int kRounds = 14;                                       // AES-256

// Bit 31 set: not yet detected. Relaxed: every value is a complete answer, and a thread
// that races the first detection merely detects again.
constexpr unsigned kUnknown = 1u << 31;
std::atomic<unsigned> g_features{kUnknown};

// The kernel saves the 256-bit register state (XCR0 bits 1 and 2).
bool os_saves_ymm() {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;
}

unsigned available() {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_AES) == 0 || (c & bit_SSE4_1) == 0)
        return 0;
    unsigned f = XTS_CPU_AESNI;
    const bool osxsave = (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0;
    if (osxsave && os_saves_ymm() && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 &&
        (b & bit_AVX2) != 0 && (c & bit_VAES) != 0 && (c & bit_VPCLMULQDQ) != 0)
        f |= XTS_CPU_VAES;
    return f;
}

bool env_forces_portable() {
    const char* v = getenv("VZ_CRYPT_PORTABLE");
    return v != nullptr && strcmp(v, "1") == 0;
}

bool usable(const xts_aes_key* k) {
    return k != nullptr && k->keyed == 1 && xts_rounds(k->enc) == kRounds &&
           xts_rounds(k->dec) == kRounds;
}

// The tweak, a 128-bit little-endian integer as two halves, times x in GF(2^128): shifted
// left by one bit, and the bit shifted out of bit 127 folded back as x^7 + x^2 + x + 1.
inline void gf_double(uint64_t& lo, uint64_t& hi) {
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (carry * 0x87);
}

// mbed TLS takes its contexts without const although the block functions only read them.
mbedtls_aes_context* ctx_of(const mbedtls_aes_context& c) {
    return const_cast<mbedtls_aes_context*>(&c);
}

template <bool Decrypt>
void xts_portable(uint8_t* p, uint64_t nblocks, uint64_t unit, const xts_aes_key* data,
                  const xts_aes_key* tweak) {
    mbedtls_aes_context* block_ctx = ctx_of(Decrypt ? data->dec : data->enc);
    mbedtls_aes_context* tweak_ctx = ctx_of(tweak->enc);
    uint8_t t[16];
    uint8_t b[16];
    while (nblocks > 0) {
        const uint64_t m = std::min(nblocks, kUnitBlocks);
        store_le64(t, unit);
        store_le64(t + 8, 0);
        // The tweak is encrypted in both directions.
        mbedtls_internal_aes_encrypt(tweak_ctx, t, t);
        uint64_t lo = load_le64(t);
        uint64_t hi = load_le64(t + 8);
        for (uint64_t j = 0; j < m; ++j, p += XTS_BLOCK_SIZE) {
            store_le64(b, load_le64(p) ^ lo);
            store_le64(b + 8, load_le64(p + 8) ^ hi);
            if constexpr (Decrypt)
                mbedtls_internal_aes_decrypt(block_ctx, b, b);
            else
                mbedtls_internal_aes_encrypt(block_ctx, b, b);
            store_le64(p, load_le64(b) ^ lo);
            store_le64(p + 8, load_le64(b + 8) ^ hi);
            gf_double(lo, hi);
        }
        nblocks -= m;
        ++unit;
    }
    explicit_bzero(b, sizeof b);
}

template <bool Decrypt>
void xts_run(void* buf, uint64_t len, uint64_t unit, const xts_aes_key* data,
             const xts_aes_key* tweak, uint32_t cipher_id) {
    // The bytes after the last whole block are left as they are (no ciphertext stealing).
    const uint64_t nblocks = len / XTS_BLOCK_SIZE;
    if (cipher_id != CIPHER_ID_AES || nblocks == 0 || buf == nullptr || !usable(data) ||
        !usable(tweak))
        return;
    auto* p = static_cast<uint8_t*>(buf);
    const unsigned features = xts_cpu_features();
    if ((features & XTS_CPU_VAES) != 0) {
        if constexpr (Decrypt)
            xts_vaes_decrypt(p, nblocks, unit, data, tweak);
        else
            xts_vaes_encrypt(p, nblocks, unit, data, tweak);
        return;
    }
    if ((features & XTS_CPU_AESNI) != 0) {
        if constexpr (Decrypt)
            xts_aesni_decrypt(p, nblocks, unit, data, tweak);
        else
            xts_aesni_encrypt(p, nblocks, unit, data, tweak);
        return;
    }
    xts_portable<Decrypt>(p, nblocks, unit, data, tweak);
}

}  // namespace

void xts_aes_init(xts_aes_key* key) noexcept {
    if (key == nullptr)
        return;
    explicit_bzero(key, sizeof *key);
    mbedtls_aes_init(&key->enc);
    mbedtls_aes_init(&key->dec);
}

int xts_aes_setkey(xts_aes_key* key, const void* key32) noexcept {
    if (key == nullptr || key32 == nullptr)
        return -1;
    xts_aes_wipe(key);
    const auto* k = static_cast<const unsigned char*>(key32);
    if (mbedtls_aes_setkey_enc(&key->enc, k, XTS_KEY_SIZE * 8) != 0 ||
        mbedtls_aes_setkey_dec(&key->dec, k, XTS_KEY_SIZE * 8) != 0) {
        xts_aes_wipe(key);
        return -1;
    }
    key->keyed = 1;
    return 0;
}

void xts_aes_wipe(xts_aes_key* key) noexcept {
    if (key == nullptr)
        return;
    // mbedtls_aes_free zeroizes the schedule in a way the compiler may not drop.
    mbedtls_aes_free(&key->enc);
    mbedtls_aes_free(&key->dec);
    xts_aes_init(key);
}

void xts_encrypt(void* buf, uint64_t len, uint64_t unit, const xts_aes_key* data,
                 const xts_aes_key* tweak, uint32_t cipher_id) noexcept {
    xts_run<false>(buf, len, unit, data, tweak, cipher_id);
}

void xts_decrypt(void* buf, uint64_t len, uint64_t unit, const xts_aes_key* data,
                 const xts_aes_key* tweak, uint32_t cipher_id) noexcept {
    xts_run<true>(buf, len, unit, data, tweak, cipher_id);
}

unsigned xts_cpu_available() noexcept {
    return available();
}

void xts_cpu_detect() noexcept {
    g_features.store(env_forces_portable() ? 0 : available(), std::memory_order_relaxed);
}

unsigned xts_cpu_features() noexcept {
    unsigned v = g_features.load(std::memory_order_relaxed);
    if (v == kUnknown) {
        xts_cpu_detect();
        v = g_features.load(std::memory_order_relaxed);
    }
    return v;
}

void xts_cpu_allow(unsigned mask) noexcept {
    g_features.store(available() & mask, std::memory_order_relaxed);
}
