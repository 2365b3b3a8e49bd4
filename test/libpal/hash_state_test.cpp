// State texts of the digests: saved at every split point of random messages (and of
// the lengths around the block ends), loaded into a context filled with junk and
// finished, against OpenSSL's EVP digests and xxHash's one-shot; saved and loaded again
// after every piece; the field counts; refused texts (counts, bad or too wide fields,
// inconsistent counters, XXH3 records out of range) leave the context as it was; the
// XXH3 text carries no address; a buffer too small gives an empty text.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "digest_oracle.h"
#include "libpal/hash/hash_state.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "test_support.h"

namespace {

using digest_oracle::bytes;
using digest_oracle::random_bytes;

// One digest behind a uniform face; contexts are heap blocks of ctx_size bytes.
struct digest_api {
    // Used in the failure messages and, in one test, to tell which digests start with a 64-bit
    // field.
    const char* name;
    size_t fields;  // 0: the XXH3 hex text
    // The digest length in bytes; callers size the output of final by it.
    size_t len;
    // Lets ctx_ptr copy the whole record as bytes, to compare contexts before and after a call.
    size_t ctx_size;
    void* (*start)();  // a started context
    void* (*junk)();   // a context of junk bytes, as an unused record may hold
    // Has to match the way start and junk allocate: delete for the plain records, the library's
    // own free for XXH3.
    void (*release)(void*);
    void (*update)(void*, const void*, size_t);
    void (*final)(void*, uint8_t*);
    int (*get)(const void*, char*, size_t);
    int (*set)(void*, const char*);
    const EVP_MD* (*evp)();  // nullptr: xxHash's one-shot
};

// The digest functions are template arguments rather than parameters so that the lambdas below
// need no captures; only then do they convert to the plain function pointers that digest_api
// holds.
template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t),
          void (*Final)(Ctx*, uint8_t*), int (*Get)(const Ctx*, char*, size_t),
          int (*Set)(Ctx*, const char*)>
digest_api record_api(const char* name, size_t fields, size_t len, const EVP_MD* (*evp)()) {
    return {
        name,
        fields,
        len,
        sizeof(Ctx),
        []() -> void* {
            auto* c = new Ctx;
            Init(c);
            return c;
        },
        []() -> void* {
            auto* c = new Ctx;
            // No Init here: whatever set fails to write stays 0x5a and would spoil the resumed
            // digest.
            memset(static_cast<void*>(c), 0x5a, sizeof *c);
            return c;
        },
        [](void* c) { delete static_cast<Ctx*>(c); },
        [](void* c, const void* d, size_t n) { Update(static_cast<Ctx*>(c), d, n); },
        [](void* c, uint8_t* out) { Final(static_cast<Ctx*>(c), out); },
        [](const void* c, char* b, size_t n) { return Get(static_cast<const Ctx*>(c), b, n); },
        [](void* c, const char* t) { return Set(static_cast<Ctx*>(c), t); },
        evp,
    };
}

XXH3_state_t* xs(void* c) {
    return static_cast<XXH3_state_t*>(c);
}

// Written out by hand because this context comes from the library's own allocator, and its update
// and final return a result that has to be checked. The ASSERTs inside are possible because those
// lambdas return void.
const digest_api kXxh3 = {
    "xxh3",
    0,
    16,
    sizeof(XXH3_state_t),
    []() -> void* { return pl_xxh3_128_new(); },
    []() -> void* {
        // Allocated by the library even though the content is overwritten at once, so that release
        // can hand the block back the same way.
        pl_xxh3_128_ctx* c = pl_xxh3_128_new();
        memset(static_cast<void*>(c), 0x5a, sizeof(XXH3_state_t));
        return c;
    },
    [](void* c) { pl_xxh3_128_free(xs(c)); },
    [](void* c, const void* d, size_t n) { ASSERT_EQ(pl_xxh3_128_update(xs(c), d, n), 0); },
    [](void* c, uint8_t* out) { ASSERT_EQ(pl_xxh3_128_final(xs(c), out), 0); },
    [](const void* c, char* b, size_t n) {
        return pl_xxh3_128_get_ctx(static_cast<const XXH3_state_t*>(c), b, n);
    },
    [](void* c, const char* t) { return pl_xxh3_128_set_ctx(xs(c), t); },
    nullptr,
};

// Tests pick entries by position (0 md5, 1 sha1, 2 sha256, 3 sha512), so new digests belong at the
// end. The field counts are words plus buffer bytes: MD5 has 4 state words, 2 count words and 64
// bytes, 70 in all; SHA-512 has 8 + 2 + 128 = 138. kXxh3 must stay defined above, since it is
// copied here.
const digest_api kApis[] = {
    record_api<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx,
               pl_md5_set_ctx>("md5", 70, 16, EVP_md5),
    record_api<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx,
               pl_sha1_set_ctx>("sha1", 71, 20, EVP_sha1),
    record_api<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final, pl_sha256_get_ctx,
               pl_sha256_set_ctx>("sha256", 74, 32, EVP_sha256),
    record_api<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final, pl_sha512_get_ctx,
               pl_sha512_set_ctx>("sha512", 138, 64, EVP_sha512),
    record_api<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx,
               pl_sm3_set_ctx>("sm3", 74, 32, EVP_sm3),
    kXxh3,
};

// Owns a context of one digest.
class ctx_ptr {
public:
    // Takes ownership of the context but only refers to the digest_api, which has to outlive this
    // object; the tables above live as long as the program.
    ctx_ptr(const digest_api& a, void* c) : a_(a), c_(c) {}
    ~ctx_ptr() {
        a_.release(c_);
    }
    // A copy would release the same context twice.
    ctx_ptr(const ctx_ptr&) = delete;
    ctx_ptr& operator=(const ctx_ptr&) = delete;
    void* get() const {
        return c_;
    }
    // A snapshot of the full record, padding and unused buffer bytes included, so a comparison
    // notices any byte that was touched.
    bytes raw() const {
        const auto* p = static_cast<const uint8_t*>(c_);
        return bytes(p, p + a_.ctx_size);
    }

private:
    const digest_api& a_;
    void* c_;
};

std::string hex(const bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// The null evp of the XXH3 entry passes straight through and selects xxHash's one-shot.
bytes oracle(const digest_api& a, const uint8_t* msg, size_t len) {
    return digest_oracle::digest(a.evp, msg, len);
}

std::string save(const digest_api& a, const void* c) {
    char buf[4096];
    // The fill rules out stray zero bytes that could pass for the terminator get has to write.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(a.get(c, buf, sizeof buf), 0) << a.name;
    return buf;
}

std::vector<std::string> split(const std::string& text) {
    // Starts with one field, so there is one more field than commas and empty ones are kept:
    // "a,,b" gives three and "a," gives two. The tests of field counts depend on this.
    std::vector<std::string> out(1);
    for (char ch : text) {
        if (ch == ',')
            out.emplace_back();
        else
            out.back() += ch;
    }
    return out;
}

// Undoes split, which lets a test change one field and put the text together again.
std::string join(const std::vector<std::string>& fields) {
    std::string s;
    for (size_t i = 0; i < fields.size(); ++i)
        s += (i == 0 ? "" : ",") + fields[i];
    return s;
}

// Hashes msg[0, cut), saves, loads the text into a junk context, hashes the rest there.
bytes resumed(const digest_api& a, const uint8_t* msg, size_t len, size_t cut) {
    // Declared outside the block so that it outlives the first context; nothing else passes from
    // the first half to the second.
    std::string text;
    {
        ctx_ptr c(a, a.start());
        a.update(c.get(), msg, cut);
        text = save(a, c.get());
    }
    // A junk context, not a started one: set has to work without Init and must supply every field
    // the rest of the hashing reads.
    ctx_ptr d(a, a.junk());
    EXPECT_EQ(a.set(d.get(), text.c_str()), 0) << a.name << " cut " << cut;
    // What was loaded saves as the same text.
    EXPECT_EQ(save(a, d.get()), text) << a.name << " cut " << cut;
    a.update(d.get(), msg + cut, len - cut);
    bytes out(a.len);
    a.final(d.get(), out.data());
    return out;
}

TEST(HashState, EverySplitPointResumesToTheOneShotDigest) {
    const bytes data = random_bytes(300, 11);
    // The lengths sit where padding changes. With 64-byte blocks 55 is the last that still fits
    // the 0x80 byte and an 8-byte length (55 + 1 + 8 = 64), and 56 needs another block; 111 and
    // 112 are the same pair for 128-byte blocks with a 16-byte length. The others lie around block
    // ends, and 300 is longer than XXH3's 256-byte buffer.
    const size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 300};
    for (const auto& a : kApis) {
        for (size_t n : lengths) {
            const bytes want = oracle(a, data.data(), n);
            // Both ends are included: a cut at 0 saves a context that has hashed nothing, and a
            // cut at n leaves nothing to hash after loading.
            for (size_t cut = 0; cut <= n; ++cut)
                ASSERT_EQ(hex(resumed(a, data.data(), n, cut)), hex(want))
                    << a.name << " length " << n << " cut " << cut;
        }
    }
}

// A long message in uneven pieces, saved and loaded into a new context after each one,
// as a run resumed many times would.
TEST(HashState, SavedAndLoadedAfterEveryPiece) {
    const bytes data = random_bytes(20000, 12);
    // A fixed seed repeats the same piece sizes on each run, so a failure can be reproduced.
    std::mt19937 gen(13);
    for (const auto& a : kApis) {
        // Held by a raw pointer because ctx_ptr can be neither copied nor assigned, and the
        // context is replaced after each piece.
        auto* c = new ctx_ptr(a, a.start());
        size_t at = 0;
        while (at < data.size()) {
            // Pieces are 0 to 1499 bytes. An empty one is allowed and just saves and loads without
            // progress; min trims the last to what is left.
            const size_t n = std::min(data.size() - at, size_t{gen() % 1500});
            a.update(c->get(), data.data() + at, n);
            at += n;
            // The text must be taken before the old context goes away on the next line.
            const std::string text = save(a, c->get());
            delete c;
            c = new ctx_ptr(a, a.junk());
            ASSERT_EQ(a.set(c->get(), text.c_str()), 0) << a.name << " at " << at;
        }
        bytes out(a.len);
        a.final(c->get(), out.data());
        delete c;
        EXPECT_EQ(hex(out), hex(oracle(a, data.data(), data.size()))) << a.name;
    }
}

TEST(HashState, FieldCountsAndTheXxh3Digits) {
    const bytes data = random_bytes(1000, 14);
    for (const auto& a : kApis) {
        ctx_ptr c(a, a.start());
        a.update(c.get(), data.data(), 1000);
        const std::string text = save(a, c.get());
        if (a.fields != 0) {
            EXPECT_EQ(split(text).size(), a.fields) << a.name;
            // Lower-case hex without leading zeros, nothing else.
            for (const auto& f : split(text)) {
                // Stops here on an empty field, as the next check reads f[0].
                ASSERT_FALSE(f.empty()) << a.name;
                // A zero prints as the single digit "0"; any other value starts with a digit that
                // is not zero.
                EXPECT_TRUE(f == "0" || f[0] != '0') << a.name << " [" << f << "]";
                EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos) << f;
            }
        } else {
            EXPECT_EQ(text.size(), PL_XXH3_128_STATE_DIGITS);
            EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
    }
    // Spot values: the MD5 of "abc" held in the buffer, bit count 24.
    pl_md5_ctx m;
    pl_md5_init(&m);
    pl_md5_update(&m, "abc", 3);
    // Three bytes fill no block, so the four state words still have their starting values. Then
    // come the bit count, low word first (3 * 8 = 24 = 0x18, then 0), and the buffer bytes 61, 62,
    // 63.
    const auto f = split(save(kApis[0], &m));
    EXPECT_EQ(join({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]}),
              "67452301,efcdab89,98badcfe,10325476,18,0,61,62,63,0");
}

TEST(HashState, Xxh3TextHoldsTheRecordWithoutItsSecretAddress) {
    const bytes data = random_bytes(700, 15);
    ctx_ptr c(kXxh3, kXxh3.start());
    kXxh3.update(c.get(), data.data(), data.size());
    const std::string text = save(kXxh3, c.get());
    bytes raw = c.raw();
    const size_t at = offsetof(XXH3_state_t, extSecret);
    // Without a pointer in the live context, the zeros found in the text would prove nothing.
    ASSERT_NE(xs(c.get())->extSecret, nullptr);
    // The expected text is the raw record with the pointer zeroed. An address holds only within
    // one process, so it must not travel in a text that a later run loads.
    memset(raw.data() + at, 0, sizeof(void*));
    EXPECT_EQ(text, hex(raw));
    // Each byte takes two digits, so the byte offset is doubled to find the pointer in the text.
    EXPECT_EQ(text.substr(2 * at, 2 * sizeof(void*)), std::string(2 * sizeof(void*), '0'));
    // Loaded into junk, the reference to the default secret comes back.
    ctx_ptr d(kXxh3, kXxh3.junk());
    ASSERT_EQ(kXxh3.set(d.get(), text.c_str()), 0);
    EXPECT_EQ(xs(d.get())->extSecret, xs(c.get())->extSecret);
    // Equal in every byte, so loading leaves none of the junk behind, not even in parts of the
    // buffer that hold no data.
    EXPECT_EQ(c.raw(), d.raw());
}

TEST(HashState, UpperCaseAndLeadingZerosWithinTheWidthAreRead) {
    const bytes data = random_bytes(200, 16);
    for (const auto& a : kApis) {
        ctx_ptr c(a, a.start());
        a.update(c.get(), data.data(), 77);
        std::string text = save(a, c.get());
        // Commas and decimal digits stay as they are; only a to f change.
        std::transform(text.begin(), text.end(), text.begin(), ::toupper);
        if (a.fields != 0) {
            auto f = split(text);
            // The last field is a buffer byte. "0" becomes "00", still within its two digits; a
            // third digit is refused, as a later test shows.
            if (f.back().size() < 2)
                f.back() = "0" + f.back();  // a byte field of two digits
            text = join(f);
        }
        ctx_ptr d(a, a.junk());
        ASSERT_EQ(a.set(d.get(), text.c_str()), 0) << a.name;
        // Goes on from byte 77 with the rest of the 200, so a value misread above would end in a
        // wrong digest.
        a.update(d.get(), data.data() + 77, data.size() - 77);
        bytes out(a.len);
        a.final(d.get(), out.data());
        EXPECT_EQ(hex(out), hex(oracle(a, data.data(), data.size()))) << a.name;
    }
}

// Each refused text must leave every byte of the context as it was.
void expect_refused(const digest_api& a, const std::string& text, const char* why) {
    const bytes data = random_bytes(100, 17);
    ctx_ptr c(a, a.start());
    a.update(c.get(), data.data(), 100);
    // Taken from a context in the middle of a message. A set that stored fields while still
    // checking later ones would change it before returning -1.
    const bytes before = c.raw();
    EXPECT_EQ(a.set(c.get(), text.c_str()), -1) << a.name << ": " << why;
    EXPECT_EQ(c.raw(), before) << a.name << ": " << why;
}

TEST(HashState, WrongFieldCountsAndBadFieldsAreRefused) {
    const bytes data = random_bytes(300, 18);
    for (const auto& a : kApis) {
        // The XXH3 text is one run of hex digits without fields; its refusals have their own test
        // below.
        if (a.fields == 0)
            continue;
        ctx_ptr c(a, a.start());
        a.update(c.get(), data.data(), 130);
        const auto good = split(save(a, c.get()));
        // The cases below use the first and last field, so a text that is already wrong ends the
        // test here.
        ASSERT_EQ(good.size(), a.fields);
        auto fewer = good;
        fewer.pop_back();
        auto more = good;
        more.push_back("0");
        expect_refused(a, join(fewer), "one field less");
        expect_refused(a, join(more), "one field more");
        // The comma opens an empty extra field, so both the count and the field are wrong.
        expect_refused(a, join(good) + ",", "a trailing comma");
        expect_refused(a, "", "the empty text");
        // The first field (a 32- or 64-bit word) and the last (a buffer byte).
        const bool wide = strcmp(a.name, "sha256") == 0 || strcmp(a.name, "sha512") == 0;
        // SHA-256 and SHA-512 texts begin with a 64-bit field, the others with a 32-bit one.
        const size_t first_width = wide ? 64 : 32;
        // One digit more than the width allows: 32 / 4 + 1 = 9 digits, or 17 for 64 bits.
        const std::string too_wide_first(first_width / 4 + 1, '1');
        // Signs, a 0x prefix and leading blanks are forms that strtoul and its relatives accept;
        // the field reader must take bare hex digits only.
        for (const char* bad : {"", "g", "-1", "+1", "0x1", " 1", "1 ", "1\n"}) {
            // Each case starts from the good fields again, so only one field is bad at a time.
            auto f = good;
            f.front() = bad;
            expect_refused(a, join(f), "first field bad");
            f = good;
            f.back() = bad;
            expect_refused(a, join(f), "last field bad");
        }
        auto f = good;
        f.front() = too_wide_first;
        expect_refused(a, join(f), "first field too wide");
        f = good;
        // 0x100 is 256, the first value that does not fit a byte.
        f.back() = "100";
        expect_refused(a, join(f), "byte field above 0xff");
        f = good;
        // The value 0xff would fit, but the limit is on the number of digits, not on the value.
        f.back() = "0ff";
        expect_refused(a, join(f), "byte field with three digits");
    }
}

TEST(HashState, TheSha1TextOf70FieldsIsRefused) {
    pl_sha1_ctx c;
    pl_sha1_init(&c);
    pl_md5_ctx m;
    pl_md5_init(&m);
    const std::string md5_text = save(kApis[0], &m);
    // Each MD5 field is well formed, so the count, 70 where SHA-1 needs 71, is what this case
    // tests.
    ASSERT_EQ(split(md5_text).size(), 70u);
    expect_refused(kApis[1], md5_text, "70 fields for SHA-1");
    // A null text is an ordinary refusal and returns -1.
    EXPECT_EQ(pl_sha1_set_ctx(&c, nullptr), -1);
}

// Counters that no hashing of whole bytes produces are refused: they would make the
// library hash from the wrong place in its buffer.
TEST(HashState, InconsistentCountersAreRefused) {
    const bytes data = random_bytes(100, 19);
    {
        pl_sha256_ctx c;
        pl_sha256_init(&c);
        pl_sha256_update(&c, data.data(), 70);  // 6 bytes held, 560 bits
        auto f = split(save(kApis[2], &c));
        // 70 bytes are 560 bits, 0x230 in hex. Field 9 is the number of bytes held in the buffer,
        // 70 mod 64 = 6, and has to agree with the bit count.
        ASSERT_EQ(f[0], "230");
        ASSERT_EQ(f[9], "6");
        f[9] = "7";
        expect_refused(kApis[2], join(f), "held disagrees with the bit count");
        f[9] = "46";  // 70: the right value mod 64 plus 64
        expect_refused(kApis[2], join(f), "held not below 64");
        f[9] = "6";
        // 0x231 is 561 bits, one more than 70 bytes. Field 9 is put back first so that only the
        // bit count is wrong.
        f[0] = "231";
        expect_refused(kApis[2], join(f), "bit count not whole bytes");
    }
    for (size_t i : {0, 1, 3}) {  // md5, sha1, sha512: the low word of the bit count
        const digest_api& a = kApis[i];
        ctx_ptr c(a, a.start());
        a.update(c.get(), data.data(), 70);
        auto f = split(save(a, c.get()));
        // In these three the count follows the state words, so the low word's index equals their
        // number: 4, 5 and 8. SHA-256 keeps its count in field 0 and is covered above.
        const size_t lo = i == 0 ? 4 : i == 1 ? 5 : 8;
        ASSERT_EQ(f[lo], "230") << a.name;
        // 0x234 is 564 bits, which is 70 and a half bytes.
        f[lo] = "234";
        expect_refused(a, join(f), "bit count not whole bytes");
    }
}

// Builds the text from the raw record instead of calling the getter, so a state can be edited into
// something hashing would not reach and still be written out. The pointer is zeroed as the getter
// does; otherwise the text would differ in more than the edit.
std::string xxh3_text_with(const std::function<void(XXH3_state_t&)>& edit) {
    const bytes data = random_bytes(1000, 20);
    ctx_ptr c(kXxh3, kXxh3.start());
    kXxh3.update(c.get(), data.data(), 1000);
    edit(*xs(c.get()));
    bytes raw = c.raw();
    memset(raw.data() + offsetof(XXH3_state_t, extSecret), 0, sizeof(void*));
    return hex(raw);
}

TEST(HashState, Xxh3TextsThatAreNoStateOfThisLibraryAreRefused) {
    // An edit that does nothing gives the valid text which the cases below shorten, lengthen or
    // damage.
    const std::string good = xxh3_text_with([](XXH3_state_t&) {});
    {
        log_capture cap;
        expect_refused(kXxh3, good.substr(2), "two digits short");
        expect_refused(kXxh3, good + "00", "two digits more");
        expect_refused(kXxh3, good.substr(1), "odd length");
        expect_refused(kXxh3, "g" + good.substr(1), "not hex");
        expect_refused(kXxh3, "", "empty");
        // One line from the hex decoder for each of the five texts, so they fail while decoding,
        // before the fields of the record are looked at.
        EXPECT_EQ(cap.count("str_hex_decode_bin failed\n"), 5);
    }
    // Each text here is valid hex of the right length and breaks a rule between the fields. After
    // 1000 bytes the 256-byte buffer has run over and must still hold something, so a bufferedSize
    // of 0 is refused, as is 257. A total of 10 bytes cannot have 11 buffered, and a seed does not
    // occur in the states this library makes.
    const struct {
        const char* why;
        void (*edit)(XXH3_state_t&);
    } cases[] = {
        {"buffered beyond the buffer", [](XXH3_state_t& s) { s.bufferedSize = 257; }},
        {"stripe count at the block end",
         [](XXH3_state_t& s) { s.nbStripesSoFar = s.nbStripesPerBlock; }},
        {"stripes per block changed", [](XXH3_state_t& s) { s.nbStripesPerBlock = 1000; }},
        {"secret limit changed", [](XXH3_state_t& s) { s.secretLimit = 4096; }},
        {"seeded",
         [](XXH3_state_t& s) {
             s.seed = 7;
             s.useSeed = 1;
         }},
        {"nothing held after the buffer ran over", [](XXH3_state_t& s) { s.bufferedSize = 0; }},
        {"short total with more buffered",
         [](XXH3_state_t& s) {
             s.totalLen = 10;
             s.bufferedSize = 11;
         }},
    };
    for (const auto& k : cases) {
        log_capture cap;
        expect_refused(kXxh3, xxh3_text_with(k.edit), k.why);
        // Exactly one line with this text shows that the range check refused the state, not the
        // hex decoder.
        EXPECT_EQ(cap.count("xxh3 state text out of range\n"), 1) << k.why;
    }
}

TEST(HashState, TooSmallABufferGivesAnEmptyText) {
    for (const auto& a : kApis) {
        ctx_ptr c(a, a.start());
        const std::string text = save(a, c.get());
        // Room for the text and its terminator, no more. The first call below is told one byte
        // less and must fail, the last gets the full size and must succeed, which fixes the limit
        // exactly.
        std::vector<char> buf(text.size() + 1, 'x');
        log_capture cap;
        EXPECT_EQ(a.get(c.get(), buf.data(), text.size()), -1) << a.name;
        EXPECT_EQ(buf[0], '\0') << a.name;
        // A size of 1 has room for the terminator alone, the smallest buffer that can still
        // receive the empty text.
        EXPECT_EQ(a.get(c.get(), buf.data(), 1), -1) << a.name;
        EXPECT_EQ(buf[0], '\0') << a.name;
        if (a.fields == 0) {
            // One line from the hex encoder for each of the two failed calls.
            EXPECT_EQ(cap.count("str_bin_encode_hex failed\n"), 2);
        }
        ASSERT_EQ(a.get(c.get(), buf.data(), buf.size()), 0) << a.name;
        EXPECT_EQ(std::string(buf.data()), text);
    }
}

TEST(HashState, Md5TextOfATextUsesTheSharedHex) {
    char out[PL_MD5_STR_LEN];
    EXPECT_STREQ(pl_md5_str("abc", out), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(pl_md5_str("", out), "");
}

// The run helper on its own: widths 1, 4 and 8 in one text, and what it refuses.
TEST(HashState, RunsOfMixedWidths) {
    // The edge values of each width: a zero must print as "0", and the largest values must keep
    // all their digits.
    uint64_t w64[2] = {0, UINT64_MAX};
    uint32_t w32[1] = {0xabc};
    uint8_t w8[3] = {0, 0x7, 0xff};
    // The casts to const select the read-only kind of run that printing takes; parsing below uses
    // the writable kind over separate arrays.
    const hash_state_crun out[] = {hash_state_field(static_cast<const uint64_t*>(w64), 2),
                                   hash_state_field(static_cast<const uint32_t*>(w32), 1),
                                   hash_state_field(static_cast<const uint8_t*>(w8), 3)};
    char buf[128];
    ASSERT_EQ(hash_state_print(out, 3, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0,ffffffffffffffff,abc,0,7,ff");
    // Elements are counted, not runs: 2 + 1 + 3 = 6.
    EXPECT_EQ(hash_state_field_count(out, 3), 6u);

    uint64_t r64[2] = {};
    uint32_t r32[1] = {};
    uint8_t r8[3] = {};
    const hash_state_run in[] = {hash_state_field(r64, 2), hash_state_field(r32, 1),
                                 hash_state_field(r8, 3)};
    ASSERT_EQ(hash_state_parse(buf, in, 3), 0);
    EXPECT_EQ(r64[1], UINT64_MAX);
    EXPECT_EQ(r32[0], 0xabcu);
    EXPECT_EQ(r8[2], 0xff);
    // Too wide for the 32-bit field: nothing stored, not even the 64-bit ones before it.
    memset(r64, 0, sizeof r64);
    // 100000000 has nine hex digits, one too many for 32 bits. The 1 and 2 before it are valid, so
    // r64 would show them if values were stored before the whole text had been checked.
    EXPECT_EQ(hash_state_parse("1,2,100000000,0,0,0", in, 3), -1);
    EXPECT_EQ(r64[0], 0u);
    // ffffffff is the largest value the 32-bit field can take, just inside the limit tested above.
    EXPECT_EQ(hash_state_parse("1,2,ffffffff,0,0,0", in, 3), 0);
    EXPECT_EQ(r32[0], 0xffffffffu);
    // An empty list of runs is the empty text.
    ASSERT_EQ(hash_state_print(out, 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

}  // namespace
