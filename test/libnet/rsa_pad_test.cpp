// PKCS #1 v1.5 padding helpers: sizes at the limits, hand-made blocks with bad padding,
// round trips, and openssl pkeyutl as the peer in both directions (what one side pads
// and enciphers, the other must decipher or recover).
#include "libnet/rsa_pad.h"

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

int run(const std::string& cmd) {
    return system((cmd + " 2>/dev/null").c_str());
}

bytes message(size_t n, unsigned char seed) {
    bytes m(n);
    for (size_t i = 0; i < n; i++)
        m[i] = static_cast<unsigned char>(seed + i * 7);
    return m;
}

// One 2048-bit key pair made by openssl for the whole suite, loaded into mbed TLS.
class RsaPad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new temp_dir;
        have_openssl_ = run("openssl version >/dev/null") == 0 &&
                        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                            key() + "'") == 0 &&
                        run("openssl pkey -in '" + key() + "' -pubout -out '" + pub() + "'") == 0;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!have_openssl_)
            GTEST_SKIP() << "openssl not available";
        mbedtls_pk_init(&pk_);
        ASSERT_EQ(mbedtls_pk_parse_keyfile(&pk_, key().c_str(), nullptr), 0);
        ASSERT_EQ(mbedtls_pk_get_type(&pk_), MBEDTLS_PK_RSA);
        rsa_ = mbedtls_pk_rsa(pk_);
        ASSERT_EQ(mbedtls_rsa_get_len(rsa_), 256u);
    }
    void TearDown() override {
        mbedtls_pk_free(&pk_);
    }
    static std::string key() {
        return dir_->file("key.pem");
    }
    static std::string pub() {
        return dir_->file("pub.pem");
    }
    static std::string file(const char* name) {
        return dir_->file(name);
    }
    // The raw RSA operations on a hand-made block.
    bytes raw_private(const bytes& block) {
        bytes out(256);
        EXPECT_EQ(mbedtls_rsa_private(rsa_, rsa_rng_fill, nullptr, block.data(), out.data()), 0);
        return out;
    }
    bytes raw_public(const bytes& block) {
        bytes out(256);
        EXPECT_EQ(mbedtls_rsa_public(rsa_, block.data(), out.data()), 0);
        return out;
    }

    static inline temp_dir* dir_ = nullptr;
    static inline bool have_openssl_ = false;
    mbedtls_pk_context pk_;
    mbedtls_rsa_context* rsa_ = nullptr;
};

TEST_F(RsaPad, MessageSizeLimit) {
    bytes out(256);
    for (auto* enc : {rsa_pkcs1_pub_encrypt, rsa_pkcs1_priv_encrypt}) {
        size_t olen = out.size();
        EXPECT_EQ(enc(rsa_, out.data(), &olen, message(245, 1).data(), 245), 0);
        EXPECT_EQ(olen, 256u);
        olen = out.size();
        EXPECT_EQ(enc(rsa_, out.data(), &olen, message(246, 1).data(), 246), -1);
        olen = 255;  // room for less than k bytes
        EXPECT_EQ(enc(rsa_, out.data(), &olen, message(10, 1).data(), 10), -1);
    }
}

TEST_F(RsaPad, RoundTripsAndFreshPadding) {
    for (size_t m : {size_t{0}, size_t{1}, size_t{100}, size_t{245}}) {
        const bytes msg = message(m, 3);
        bytes c1(256), c2(256), back(256);
        size_t n1 = 256, n2 = 256, nb = 256;
        ASSERT_EQ(rsa_pkcs1_pub_encrypt(rsa_, c1.data(), &n1, msg.data(), m), 0);
        ASSERT_EQ(rsa_pkcs1_pub_encrypt(rsa_, c2.data(), &n2, msg.data(), m), 0);
        EXPECT_NE(c1, c2) << "two encryptions of one message must differ";
        ASSERT_EQ(rsa_pkcs1_priv_decrypt(rsa_, back.data(), &nb, c1.data(), n1), 0) << m;
        ASSERT_EQ(nb, m);
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), back.begin()));

        bytes s(256);
        size_t ns = 256;
        nb = 256;
        ASSERT_EQ(rsa_pkcs1_priv_encrypt(rsa_, s.data(), &ns, msg.data(), m), 0);
        ASSERT_EQ(rsa_pkcs1_pub_decrypt(rsa_, back.data(), &nb, s.data(), ns), 0) << m;
        ASSERT_EQ(nb, m);
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), back.begin()));
        // The type-1 block is deterministic: the same message gives the same signature.
        bytes s2(256);
        ASSERT_EQ(rsa_pkcs1_priv_encrypt(rsa_, s2.data(), &ns, msg.data(), m), 0);
        EXPECT_EQ(s, s2);
    }
}

// Type-1 blocks: 0x00 0x01, p bytes 0xFF, 0x00, message; at least 8 bytes of padding.
TEST_F(RsaPad, Type1PaddingChecks) {
    struct {
        int pad;
        unsigned char type;
        unsigned char fill;
        bool sep;
        int result;
    } const cases[] = {
        {8, 1, 0xff, true, 0},      // the shortest padding
        {7, 1, 0xff, true, -1},     // one byte short
        {20, 2, 0xff, true, -1},    // wrong block type
        {20, 1, 0xfe, true, -1},    // padding not 0xFF
        {254, 1, 0xff, false, -1},  // no separator
    };
    for (const auto& c : cases) {
        bytes block(256, c.fill);
        block[0] = 0;
        block[1] = c.type;
        if (c.sep)
            block[2 + static_cast<size_t>(c.pad)] = 0;
        for (size_t i = 3 + static_cast<size_t>(c.pad); i < 256; i++)
            block[i] = static_cast<unsigned char>(i);
        const bytes sig = raw_private(block);
        bytes out(256, 0xcc);
        size_t olen = out.size();
        EXPECT_EQ(rsa_pkcs1_pub_decrypt(rsa_, out.data(), &olen, sig.data(), 256), c.result)
            << c.pad;
        if (c.result != 0) {
            EXPECT_EQ(out, bytes(256, 0xcc)) << "a refused block leaves the output as it was";
        }
        if (c.result == 0) {
            EXPECT_EQ(olen, 256u - 3 - static_cast<size_t>(c.pad));
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(olen),
                                   block.begin() + 3 + c.pad));
        }
    }
}

// Type-2 blocks: 0x00 0x02, p random non-zero bytes, 0x00, message.
TEST_F(RsaPad, Type2PaddingChecks) {
    struct {
        int pad;
        unsigned char lead, type;
        bool sep;
        int result;
    } const cases[] = {
        {8, 0, 2, true, 0},      // the shortest padding
        {252, 0, 2, true, 0},    // separator last: the empty message
        {7, 0, 2, true, -1},     // one byte short
        {254, 0, 2, false, -1},  // no separator
        {20, 0, 1, true, -1},    // wrong block type
        {20, 1, 2, true, -1},    // leading byte not zero
    };
    for (const auto& c : cases) {
        bytes block(256);
        for (size_t i = 0; i < 256; i++)
            block[i] = static_cast<unsigned char>(1 + i % 250);
        block[0] = c.lead;
        block[1] = c.type;
        if (c.sep)
            block[2 + static_cast<size_t>(c.pad)] = 0;
        const bytes enc = raw_public(block);
        bytes out(256, 0xcc);
        size_t olen = out.size();
        EXPECT_EQ(rsa_pkcs1_priv_decrypt(rsa_, out.data(), &olen, enc.data(), 256), c.result)
            << c.pad << " " << int(c.type);
        if (c.result != 0) {
            EXPECT_EQ(out, bytes(256, 0xcc)) << "a refused block leaves the output as it was";
        }
        if (c.result == 0) {
            EXPECT_EQ(olen, 253u - static_cast<size_t>(c.pad));
        }
    }
}

TEST_F(RsaPad, InputMustBeOneBlock) {
    bytes c(257), out(256);
    size_t n = 256;
    ASSERT_EQ(rsa_pkcs1_pub_encrypt(rsa_, c.data(), &n, message(5, 1).data(), 5), 0);
    for (auto* dec : {rsa_pkcs1_priv_decrypt, rsa_pkcs1_pub_decrypt}) {
        size_t olen = out.size();
        EXPECT_EQ(dec(rsa_, out.data(), &olen, c.data(), 255), -1);
        EXPECT_EQ(dec(rsa_, out.data(), &olen, c.data(), 257), -1);
        olen = 255;  // output room below k
        EXPECT_EQ(dec(rsa_, out.data(), &olen, c.data(), 256), -1);
    }
    // A block that is not below the modulus: the library's own code comes back.
    const bytes ff(256, 0xff);
    size_t olen = out.size();
    const int r = rsa_pkcs1_priv_decrypt(rsa_, out.data(), &olen, ff.data(), 256);
    EXPECT_LT(r, 0);
    EXPECT_NE(r, -1);
}

// Keys over 4096 bits are refused before any arithmetic.
TEST(RsaPadKeys, LongKeysAreRefused) {
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    bytes n(513, 0xff);  // an odd 4104-bit modulus; a public key is all that is needed
    const unsigned char e[] = {0x01, 0x00, 0x01};
    ASSERT_EQ(mbedtls_rsa_import_raw(&rsa, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                                     e, sizeof e),
              0);
    ASSERT_EQ(mbedtls_rsa_complete(&rsa), 0);
    bytes out(600);
    size_t olen = out.size();
    EXPECT_EQ(rsa_pkcs1_pub_encrypt(&rsa, out.data(), &olen, n.data(), 1), -1);
    EXPECT_EQ(rsa_pkcs1_pub_decrypt(&rsa, out.data(), &olen, n.data(), 513), -1);
    mbedtls_rsa_free(&rsa);

    // A context without a key is refused too.
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    olen = out.size();
    EXPECT_EQ(rsa_pkcs1_pub_encrypt(&rsa, out.data(), &olen, n.data(), 1), -1);
    mbedtls_rsa_free(&rsa);
}

TEST(RsaPadRng, FillsFreshBytes) {
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(rsa_rng_fill(nullptr, a, sizeof a), 0);
    EXPECT_EQ(rsa_rng_fill(nullptr, b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(rsa_rng_fill(nullptr, a, 0), 0);
}

// openssl deciphers what we encipher with the public key, and recovers what we sign.
TEST_F(RsaPad, OpensslReadsOurBlocks) {
    const bytes msg = message(200, 9);
    bytes c(256);
    size_t n = 256;
    ASSERT_EQ(rsa_pkcs1_pub_encrypt(rsa_, c.data(), &n, msg.data(), msg.size()), 0);
    write_file(file("c.bin"), c);
    ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey '" + key() +
                  "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + file("c.bin") + "' -out '" +
                  file("m.bin") + "'"),
              0);
    EXPECT_EQ(read_file(file("m.bin")), msg);

    bytes s(256);
    n = 256;
    ASSERT_EQ(rsa_pkcs1_priv_encrypt(rsa_, s.data(), &n, msg.data(), msg.size()), 0);
    write_file(file("s.bin"), s);
    ASSERT_EQ(run("openssl pkeyutl -verifyrecover -pubin -inkey '" + pub() +
                  "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + file("s.bin") + "' -out '" +
                  file("r.bin") + "'"),
              0);
    EXPECT_EQ(read_file(file("r.bin")), msg);
}

// We decipher what openssl enciphers with the public key, and recover what it signs.
TEST_F(RsaPad, WeReadOpensslBlocks) {
    const bytes msg = message(245, 17);
    write_file(file("in.bin"), msg);
    ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey '" + pub() +
                  "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + file("in.bin") + "' -out '" +
                  file("oc.bin") + "'"),
              0);
    const bytes c = read_file(file("oc.bin"));
    ASSERT_EQ(c.size(), 256u);
    bytes out(256);
    size_t olen = out.size();
    ASSERT_EQ(rsa_pkcs1_priv_decrypt(rsa_, out.data(), &olen, c.data(), c.size()), 0);
    out.resize(olen);
    EXPECT_EQ(out, msg);

    // pkeyutl signs raw input of at most 64 bytes (it takes longer input for a mistake).
    const bytes digest_sized = message(64, 23);
    write_file(file("in.bin"), digest_sized);
    ASSERT_EQ(
        run("openssl pkeyutl -sign -inkey '" + key() + "' -pkeyopt rsa_padding_mode:pkcs1 -in '" +
            file("in.bin") + "' -out '" + file("os.bin") + "'"),
        0);
    const bytes s = read_file(file("os.bin"));
    ASSERT_EQ(s.size(), 256u);
    out.assign(256, 0);
    olen = out.size();
    ASSERT_EQ(rsa_pkcs1_pub_decrypt(rsa_, out.data(), &olen, s.data(), s.size()), 0);
    out.resize(olen);
    EXPECT_EQ(out, digest_sized);
    // Our signature of the same message is byte for byte openssl's.
    bytes ours(256);
    size_t n = 256;
    ASSERT_EQ(
        rsa_pkcs1_priv_encrypt(rsa_, ours.data(), &n, digest_sized.data(), digest_sized.size()), 0);
    EXPECT_EQ(ours, s);
}

}  // namespace
