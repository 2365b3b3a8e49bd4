// PKCS #1 v1.5 padding helpers over mbed TLS. The size checks are ours; padding,
// unpadding and the RSA arithmetic are the library's (the private-key unpadding is its
// constant-time routine, so a bad padding is not told apart by timing). The library's
// padding errors become -1; its other codes pass unchanged.
#include "libnet/rsa_pad.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cstring>

#include "libpal/hash/prng.h"

namespace {

// k, or 0 when the key is unusable here (no modulus, or longer than 4096 bits).
size_t key_len(const mbedtls_rsa_context* rsa) {
    const size_t k = mbedtls_rsa_get_len(rsa);
    return k == 0 || k > RSA_PAD_MAX_LEN ? 0 : k;
}

// Checks of the two padding calls: a key, a message of at most k - 11 bytes and room
// for k bytes of output. k, or 0 when they fail.
size_t check_pad(const mbedtls_rsa_context* rsa, const size_t* olen, const unsigned char* out,
                 const unsigned char* msg, size_t mlen) {
    const size_t k = rsa == nullptr ? 0 : key_len(rsa);
    if (k == 0 || olen == nullptr || out == nullptr || (msg == nullptr && mlen != 0))
        return 0;
    if (mlen + 11 > k || *olen < k)
        return 0;
    return k;
}

// Checks of the two unpadding calls: a key, an input of exactly k bytes (a shorter block
// is not a block of this key) and room for k bytes of output.
size_t check_unpad(const mbedtls_rsa_context* rsa, const size_t* olen, const unsigned char* out,
                   const unsigned char* in, size_t ilen) {
    const size_t k = rsa == nullptr ? 0 : key_len(rsa);
    if (k == 0 || olen == nullptr || out == nullptr || in == nullptr)
        return 0;
    if (ilen != k || *olen < k)
        return 0;
    return k;
}

int unpad_result(int ret) {
    return ret == MBEDTLS_ERR_RSA_INVALID_PADDING || ret == MBEDTLS_ERR_RSA_OUTPUT_TOO_LARGE ? -1
                                                                                             : ret;
}

// The key operation and unpadding of the two decryptions (mode MBEDTLS_RSA_PUBLIC: type
// 1; MBEDTLS_RSA_PRIVATE: type 2, with blinding). The message is unpadded into a work
// buffer and copied out only when the block was well formed, so a malformed block leaves
// the caller's buffer as it was; the work buffer is wiped either way.
int unpad(mbedtls_rsa_context* rsa, int mode, unsigned char* out, size_t* olen,
          const unsigned char* in, size_t ilen) {
    const size_t k = check_unpad(rsa, olen, out, in, ilen);
    if (k == 0)
        return -1;
    unsigned char work[RSA_PAD_MAX_LEN];
    size_t len = 0;
    const int ret = mbedtls_rsa_rsaes_pkcs1_v15_decrypt(
        rsa, mode == MBEDTLS_RSA_PRIVATE ? rsa_rng_fill : nullptr, nullptr, mode, &len, in, work,
        k);
    if (ret == 0) {
        memcpy(out, work, len);
        *olen = len;
    }
    mbedtls_platform_zeroize(work, sizeof work);
    return unpad_result(ret);
}

}  // namespace

int rsa_rng_fill(void*, unsigned char* buf, size_t len) noexcept {
    return os_random_bytes(buf, len) == 0 ? 0 : -1;
}

int rsa_pkcs1_pub_encrypt(mbedtls_rsa_context* rsa, unsigned char* out, size_t* olen,
                          const unsigned char* msg, size_t mlen) noexcept {
    const size_t k = check_pad(rsa, olen, out, msg, mlen);
    if (k == 0)
        return -1;
    // Each padding byte is drawn singly until it is not zero.
    const int ret = mbedtls_rsa_rsaes_pkcs1_v15_encrypt(rsa, rsa_rng_fill, nullptr,
                                                        MBEDTLS_RSA_PUBLIC, mlen, msg, out);
    if (ret == 0)
        *olen = k;
    return ret;
}

int rsa_pkcs1_priv_encrypt(mbedtls_rsa_context* rsa, unsigned char* out, size_t* olen,
                           const unsigned char* msg, size_t mlen) noexcept {
    const size_t k = check_pad(rsa, olen, out, msg, mlen);
    if (k == 0)
        return -1;
    // A signature of raw data: the type-1 block around the message as it is, made with
    // blinding and checked with the public key before it is handed out.
    const int ret =
        mbedtls_rsa_rsassa_pkcs1_v15_sign(rsa, rsa_rng_fill, nullptr, MBEDTLS_RSA_PRIVATE,
                                          MBEDTLS_MD_NONE, static_cast<unsigned>(mlen), msg, out);
    if (ret == 0)
        *olen = k;
    return ret;
}

int rsa_pkcs1_pub_decrypt(mbedtls_rsa_context* rsa, unsigned char* out, size_t* olen,
                          const unsigned char* in, size_t ilen) noexcept {
    return unpad(rsa, MBEDTLS_RSA_PUBLIC, out, olen, in, ilen);
}

int rsa_pkcs1_priv_decrypt(mbedtls_rsa_context* rsa, unsigned char* out, size_t* olen,
                           const unsigned char* in, size_t ilen) noexcept {
    return unpad(rsa, MBEDTLS_RSA_PRIVATE, out, olen, in, ilen);
}
