// Independent digests for the digest tests: OpenSSL's EVP digests and xxHash's own
// one-shot XXH3-128 in canonical form, plus reproducible random messages.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <cstdint>
#include <random>
#include <vector>

namespace digest_oracle {

using bytes = std::vector<uint8_t>;
using evp_fn = const EVP_MD* (*)();

// The digest of msg by OpenSSL's evp(), or by xxHash's XXH3-128 when evp is null.
inline bytes digest(evp_fn evp, const uint8_t* msg, size_t len) {
    if (evp == nullptr) {
        XXH128_canonical_t c;
        XXH128_canonicalFromHash(&c, XXH3_128bits(msg, len));
        return bytes(c.digest, c.digest + sizeof c.digest);
    }
    bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(msg, len, out.data(), &n, evp(), nullptr), 1);
    out.resize(n);
    return out;
}

inline bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

}  // namespace digest_oracle
