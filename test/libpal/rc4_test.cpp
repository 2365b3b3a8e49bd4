// RC4: the published keystream vectors for several key lengths and offsets, continuation
// across calls, in-place use, and the refusal of an empty key.
#include "libpal/utils/rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Keystream bytes [offset, offset + 16) for the key: encipher zeros.
std::string keystream_at(const std::vector<uint8_t>& key, size_t offset) {
    rc4_ctx ctx;
    EXPECT_EQ(rc4_init(&ctx, key.data(), key.size()), 0);
    std::vector<uint8_t> z(offset + 16, 0);
    EXPECT_EQ(rc4_crypt(&ctx, z.data(), z.data(), z.size()), 0);
    return hex(z.data() + offset, 16);
}

// RFC 6229 test vectors (section 2): 16 keystream bytes at the given offset.
TEST(Rc4, Rfc6229Vectors) {
    const struct {
        const char* key;
        size_t offset;
        const char* stream;
    } rows[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"01020304050607", 16, "e620f1390d19bd84e2e0fd752031afc1"},
        {"01020304050607", 1536, "78b272c96e42eab4c60bd914e39d06e3"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708", 4080, "d5fa5a3469d29aaaf83d23589db8c85b"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
         "eaa6bd25880bf93d3f5d1e4ca2611d91"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 1520,
         "40f250b26d1f096a4afd4c340a588815"},
        {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
        {"833222772a", 4096, "bf42c3018c2f7c66bfde524975768115"},
        {"1910833222772a", 256, "beaa9ec8d59bb68129f3027c96361181"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(keystream_at(unhex(r.key), r.offset), r.stream) << r.key << " @" << r.offset;
}

TEST(Rc4, ContinuesAcrossCallsAndInvertsItself) {
    const std::string key = "net log key 1234";
    std::vector<uint8_t> plain(1000);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = static_cast<uint8_t>(i * 7 + 3);

    rc4_ctx whole, parts;
    ASSERT_EQ(rc4_init(&whole, key.data(), key.size()), 0);
    ASSERT_EQ(rc4_init(&parts, key.data(), key.size()), 0);
    std::vector<uint8_t> a(plain.size()), b = plain;
    ASSERT_EQ(rc4_crypt(&whole, plain.data(), a.data(), a.size()), 0);
    ASSERT_EQ(rc4_crypt(&parts, b.data(), b.data(), 4), 0);  // in place, 4 bytes then the rest
    ASSERT_EQ(rc4_crypt(&parts, b.data() + 4, b.data() + 4, b.size() - 4), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, plain);

    rc4_ctx back;
    ASSERT_EQ(rc4_init(&back, key.data(), key.size()), 0);
    ASSERT_EQ(rc4_crypt(&back, a.data(), a.data(), a.size()), 0);
    EXPECT_EQ(a, plain);
}

TEST(Rc4, EmptyKeyIsRefusedAndTheContextStaysUnusable) {
    log_capture cap;
    rc4_ctx ctx;
    const uint8_t k = 1;
    EXPECT_EQ(rc4_init(&ctx, &k, 0), -1);
    EXPECT_EQ(cap.count("expr[key!=NULL && key_len>0]: assert failed"), 1);
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(rc4_crypt(&ctx, data, data, sizeof data), -1);
    EXPECT_EQ(cap.count("expr[ctx keyed]: assert failed"), 1);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(rc4_init(&ctx, nullptr, 5), -1);

    // A one-byte key is a valid key.
    EXPECT_EQ(rc4_init(&ctx, &k, 1), 0);
    EXPECT_EQ(rc4_crypt(&ctx, data, data, 0), 0);
    EXPECT_EQ(rc4_crypt(&ctx, data, data, sizeof data), 0);
}

}  // namespace
