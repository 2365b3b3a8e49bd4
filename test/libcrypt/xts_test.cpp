// The XTS transform: the published XTS-AES-256 vectors on the two-key core, OpenSSL's
// XTS-AES-256 as oracle for the one-key form, the portable and AES-NI paths against each
// other, and the edges (short tails, unit numbering, unknown cipher id, unset key).
#include "libcrypt/xts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crypt_oracle.h"

namespace {

// Keys and plaintext of IEEE 1619-2007 Annex B vectors 10 to 14: data units of 512
// bytes holding the bytes 00..ff twice.
constexpr const char* kKey1 = "2718281828459045235360287471352662497757247093699959574966967627";
constexpr const char* kKey2 = "3141592653589793238462643383279502884197169399375105820974944592";
// Ciphertext of all 512 bytes for data unit 0xff, 16 lines of 32 bytes each. It is compared in
// full, unlike the later vectors.
constexpr const char* kVector10 =
    "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"
    "5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc3345befecb4bb188fd"
    "5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
    "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca"
    "2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0"
    "b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
    "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
    "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a"
    "84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
    "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae"
    "9be69a2ffeceb1bec9de244fbe15992b11b77c040f12bd8f6a975a44a0f90c29"
    "a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
    "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f"
    "645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
    "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
    "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151";

// Vectors 11 to 14: the first 32 and the last 16 bytes of each ciphertext.
struct partial_vector {
    // Data unit number, handed to the transform as it stands; the values run past 32 bits, up to
    // 0xffffffffff.
    uint64_t unit;
    const char* head;
    const char* tail;
};
// The 464 bytes between head and tail have no published value here; the test covers them by
// decrypting back to the plaintext.
constexpr partial_vector kVectors11to14[] = {
    {0xffff, "77a31251618a15e6b92d1d66dffe7b50b50bad552305ba0217a610688eff7e11",
     "a4f9e27b42af8100cb9d59cef9645803"},
    {0xffffff, "e387aaa58ba483afa7e8eb469778317ecf4cf573aa9d4eac23f2cdf914e4e200",
     "2263a1eef52dd6888c309f5a7d712826"},
    {0xffffffff, "bf53d2dade78e822a4d949a9bc6766b01b06a8ef70d26748c6a7fc36d80ae4c5",
     "4c82f335abb152c4a93411373aaa8220"},
    {0xffffffffff, "64497e5a831e4a932c09be3e5393376daa599548b816031d224bbf50a818ed23",
     "d609d273ad5b0d59631c531f6a0a57b9"},
};

// The cast keeps the low eight bits of the index, so p[255] is ff and p[256] starts again at 00.
bytes ieee_plaintext() {
    bytes p(512);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i);
    return p;
}

// A key record set from 32 bytes, wiped when the test ends.
struct key_holder {
    xts_aes_key k;
    // A constructor cannot hold an ASSERT, which returns from the function, so a failed key setup
    // is recorded with EXPECT and the test body goes on.
    explicit key_holder(const bytes& key) {
        xts_aes_init(&k);
        EXPECT_EQ(xts_aes_setkey(&k, key.data()), 0);
    }
    ~key_holder() {
        xts_aes_wipe(&k);
    }
    // One holder owns one record: a copy would duplicate the key material and leave two
    // destructors each wiping its own.
    key_holder(const key_holder&) = delete;
    key_holder& operator=(const key_holder&) = delete;
};

// Runs each test on the portable path and, where the processor has them, on AES-NI and on
// VAES.
class XtsPath : public ::testing::TestWithParam<unsigned> {
protected:
    // The parameter is a set of feature bits, and one bit the processor lacks is enough to skip.
    // For 0 the test is 0 & ~available, which is 0, so the portable case is never skipped.
    void SetUp() override {
        if ((GetParam() & ~xts_cpu_available()) != 0)
            GTEST_SKIP() << "the processor lacks these AES instructions";
        xts_cpu_allow(GetParam());
        // Fatal on purpose: if the mask did not take effect, the test body would run on another
        // path and its result would be credited to this one.
        ASSERT_EQ(xts_cpu_features(), GetParam());
    }
    // The allowed set outlives the fixture object, so it is opened again here; googletest calls
    // this after a skipped or failed SetUp too.
    void TearDown() override {
        xts_cpu_allow(XTS_CPU_ALL);
    }
};

TEST_P(XtsPath, PublishedVectorsOnTheTwoKeyCore) {
    key_holder k1(from_hex(kKey1));
    key_holder k2(from_hex(kKey2));
    const bytes plain = ieee_plaintext();

    bytes b = plain;
    xts_encrypt(b.data(), b.size(), 0xff, &k1.k, &k2.k, CIPHER_ID_AES);
    EXPECT_EQ(b, from_hex(kVector10));
    xts_decrypt(b.data(), b.size(), 0xff, &k1.k, &k2.k, CIPHER_ID_AES);
    EXPECT_EQ(b, plain);

    for (const auto& v : kVectors11to14) {
        SCOPED_TRACE(v.unit);
        b = plain;
        xts_encrypt(b.data(), b.size(), v.unit, &k1.k, &k2.k, CIPHER_ID_AES);
        EXPECT_EQ(bytes(b.begin(), b.begin() + 32), from_hex(v.head));
        EXPECT_EQ(bytes(b.end() - 16, b.end()), from_hex(v.tail));
        xts_decrypt(b.data(), b.size(), v.unit, &k1.k, &k2.k, CIPHER_ID_AES);
        EXPECT_EQ(b, plain);
    }
}

TEST_P(XtsPath, TwoKeysMatchOpenSslOverManyUnits) {
    const bytes key1 = random_bytes(32, 1);
    const bytes key2 = random_bytes(32, 2);
    // The order matters: OpenSSL takes the first half as the data key and the second as the tweak
    // key, matching the order of the two key arguments below.
    bytes key64 = key1;
    key64.insert(key64.end(), key2.begin(), key2.end());
    key_holder k1(key1);
    key_holder k2(key2);
    // 37 units: several batches of eight tweaks and a remainder; the numbers cross 2^32.
    const bytes plain = random_bytes(37 * 512, 3);
    // The unit at index 16 is 0xfffffff0 + 16 = 2^32, so 16 units lie below the boundary and 21
    // from it on. A number cut to 32 bits would differ from OpenSSL there.
    const uint64_t unit = 0xfffffff0ull;
    bytes ours = plain;
    xts_encrypt(ours.data(), ours.size(), unit, &k1.k, &k2.k, CIPHER_ID_AES);
    bytes peer = plain;
    ASSERT_TRUE(evp_xts(true, key64, unit, peer.data(), peer.size()));
    EXPECT_EQ(ours, peer);
    xts_decrypt(ours.data(), ours.size(), unit, &k1.k, &k2.k, CIPHER_ID_AES);
    EXPECT_EQ(ours, plain);
}

TEST_P(XtsPath, OneKeyIsStandardXtsWithTheKeyWrittenTwice) {
    const bytes key = random_bytes(32, 4);
    key_holder k(key);
    const bytes plain = random_bytes(20 * 512, 5);
    bytes b = plain;
    // As OpenSSL will not encrypt with this key, the check runs backwards: our ciphertext goes to
    // its decryption. The inequality first rules out a transform that did nothing.
    xts_encrypt(b.data(), b.size(), 12345, &k.k, &k.k, CIPHER_ID_AES);
    EXPECT_NE(b, plain);
    // OpenSSL refuses to encrypt with two equal key halves but decrypts with them.
    bytes refused = plain;
    EXPECT_FALSE(evp_xts(true, doubled(key), 12345, refused.data(), refused.size()));
    ASSERT_TRUE(evp_xts(false, doubled(key), 12345, b.data(), b.size()));
    EXPECT_EQ(b, plain);
}

TEST_P(XtsPath, ShortUnitsAndTailsBelowOneBlock) {
    key_holder k(random_bytes(32, 6));
    const bytes plain = random_bytes(3 * 512, 7);
    // Lengths: below one block, whole blocks, blocks and a tail, a unit and a short unit.
    for (size_t len : {0, 1, 15, 16, 17, 31, 100, 511, 512, 513, 527, 528, 1000, 1535}) {
        SCOPED_TRACE(len);
        bytes b = plain;
        xts_encrypt(b.data(), len, 9, &k.k, &k.k, CIPHER_ID_AES);
        // Rounded down to 16: for len 1000 this is 992, so bytes 992 to 999 stay plaintext. There
        // is no ciphertext stealing for a partial block. For len 15 it is 0, and the whole buffer
        // must be unchanged.
        const size_t whole = len / 16 * 16;
        // Bytes after the last whole block, and everything past len, are untouched.
        EXPECT_TRUE(std::equal(b.begin() + static_cast<long>(whole), b.end(),
                               plain.begin() + static_cast<long>(whole)));
        // The whole blocks are those of the whole-unit transform (a prefix of it).
        bytes full = plain;
        xts_encrypt(full.data(), full.size(), 9, &k.k, &k.k, CIPHER_ID_AES);
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + static_cast<long>(whole), full.begin()));
        // The same len must be given as for encryption, so that the same tail is left alone and
        // the buffer comes back whole.
        xts_decrypt(b.data(), len, 9, &k.k, &k.k, CIPHER_ID_AES);
        EXPECT_EQ(b, plain);
    }
}

TEST_P(XtsPath, UnknownCipherIdOrUnsetKeyChangesNothing) {
    key_holder k(random_bytes(32, 8));
    xts_aes_key unset;
    xts_aes_init(&unset);
    const bytes plain = random_bytes(1024, 9);
    bytes b = plain;
    // Four calls share one buffer and one comparison: two unknown ids, then an unset record in the
    // first and in the second key position.
    xts_encrypt(b.data(), b.size(), 0, &k.k, &k.k, 2);
    xts_encrypt(b.data(), b.size(), 0, &k.k, &k.k, 0);
    xts_encrypt(b.data(), b.size(), 0, &unset, &k.k, CIPHER_ID_AES);
    xts_decrypt(b.data(), b.size(), 0, &k.k, &unset, CIPHER_ID_AES);
    EXPECT_EQ(b, plain);
}

// The name function recognises AES-NI by the value 1. With another value both instruction sets
// would be named vaes, and googletest requires unique names.
INSTANTIATE_TEST_SUITE_P(Paths, XtsPath,
                         ::testing::Values(0u, unsigned{XTS_CPU_AESNI}, unsigned{XTS_CPU_ALL}),
                         [](const auto& p) {
                             return p.param == 0 ? "portable" : p.param == 1 ? "aesni" : "vaes";
                         });

TEST(Xts, InstructionPathsAgreeWithThePortableOneOnRandomInputs) {
    // The portable path stays at index 0, because its output is the reference for the others.
    std::vector<unsigned> paths = {0u};
    for (unsigned p : {unsigned{XTS_CPU_AESNI}, unsigned{XTS_CPU_ALL}})
        if ((p & ~xts_cpu_available()) == 0)
            paths.push_back(p);
    if (paths.size() == 1)
        GTEST_SKIP() << "the processor lacks AES-NI";
    // A fixed seed makes a failing round repeatable. Adding or removing a draw shifts the inputs
    // of the rounds after it.
    std::mt19937_64 gen(10);
    // The first 40 rounds step the length by 256 bytes and add 0, 16 or 32: round 3 gives 768, 784
    // or 800. Later rounds draw from 0 to 10240, which brings in tails below one block.
    for (int round = 0; round < 300; ++round) {
        const bytes key1 = random_bytes(32, gen());
        const bytes key2 = round % 2 == 0 ? key1 : random_bytes(32, gen());
        // The schedules are set once, before the path is switched, so the same key record must
        // serve each path.
        key_holder k1(key1);
        key_holder k2(key2);
        // Up to 20 units, every length near whole units and whole blocks included.
        const size_t len =
            round < 40 ? static_cast<size_t>(round) * 256 + gen() % 3 * 16 : gen() % (20 * 512 + 1);
        // In one round of three the start lies within the last 16 numbers of 64 bits, so longer
        // inputs wrap. Starting at 2^64 - 4, the fifth unit has number 0.
        const uint64_t unit = round % 3 == 0 ? ~uint64_t{0} - gen() % 16 : gen();
        const bytes plain = random_bytes(len, gen());
        // Together with the parity that picks the keys, four rounds cover each pairing: 0 encrypts
        // with one key, 1 with two, 2 decrypts with one, 3 with two.
        const bool decrypt = round % 4 >= 2;
        std::vector<bytes> out;
        for (unsigned path : paths) {
            xts_cpu_allow(path);
            bytes b = plain;
            if (decrypt)
                xts_decrypt(b.data(), b.size(), unit, &k1.k, &k2.k, CIPHER_ID_AES);
            else
                xts_encrypt(b.data(), b.size(), unit, &k1.k, &k2.k, CIPHER_ID_AES);
            out.push_back(std::move(b));
        }
        // Restored before the comparison, since a failing ASSERT leaves the test at once and would
        // leave the last path's mask to later tests.
        xts_cpu_allow(XTS_CPU_ALL);
        for (size_t i = 1; i < out.size(); ++i)
            ASSERT_EQ(out[0], out[i]) << "path " << paths[i] << " len " << len << " unit " << unit
                                      << " decrypt " << decrypt;
    }
}

TEST(Xts, EnvironmentForcesThePortablePath) {
    const char* was = getenv("VZ_CRYPT_PORTABLE");
    // Copied because setenv may invalidate the text getenv returned; afterwards the pointer is
    // only compared with null.
    const std::string saved = was != nullptr ? was : "";
    ASSERT_EQ(setenv("VZ_CRYPT_PORTABLE", "1", 1), 0);
    xts_cpu_detect();
    EXPECT_EQ(xts_cpu_features(), 0u);
    // The value 0 must count as not forced, so being set is not enough to choose the portable
    // path.
    ASSERT_EQ(setenv("VZ_CRYPT_PORTABLE", "0", 1), 0);
    xts_cpu_detect();
    EXPECT_EQ(xts_cpu_features(), xts_cpu_available());
    // As the run began (the whole suite also runs once with VZ_CRYPT_PORTABLE=1).
    if (was != nullptr)
        setenv("VZ_CRYPT_PORTABLE", saved.c_str(), 1);
    else
        unsetenv("VZ_CRYPT_PORTABLE");
    // Detection runs again after the variable is put back, otherwise the features would still
    // reflect the value 0 set above.
    xts_cpu_detect();
}

TEST(Xts, ReKeyingReplacesAndWipingClearsTheSchedules) {
    const bytes a = random_bytes(32, 11);
    const bytes b = random_bytes(32, 12);
    xts_aes_key k;
    xts_aes_init(&k);
    ASSERT_EQ(xts_aes_setkey(&k, a.data()), 0);
    // Set over the first key with no wipe between; equal output with a record that only ever held
    // b shows nothing of a remains in use.
    ASSERT_EQ(xts_aes_setkey(&k, b.data()), 0);
    key_holder fresh(b);
    const bytes plain = random_bytes(2048, 13);
    bytes x = plain;
    bytes y = plain;
    xts_encrypt(x.data(), x.size(), 5, &k, &k, CIPHER_ID_AES);
    xts_encrypt(y.data(), y.size(), 5, &fresh.k, &fresh.k, CIPHER_ID_AES);
    EXPECT_EQ(x, y);
    xts_aes_wipe(&k);
    EXPECT_EQ(k.keyed, 0u);
    // The check spans sizeof k, padding included, so the wipe has to clear the whole record and
    // not just its named fields.
    const auto* raw = reinterpret_cast<const uint8_t*>(&k);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof k, [](uint8_t v) { return v == 0; }));
}

}  // namespace
