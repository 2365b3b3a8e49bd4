// The data cipher of a run: which runs it refuses before any device is opened, that it
// transforms whole 512-byte units at unit offsets (so any split into whole blocks gives
// one ciphertext), where a resume starts again, and the report of a clear tail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libcrypt/cipher_bs.h"
#include "libdd/dd_int.h"

namespace {

using bytes = std::vector<unsigned char>;

// Besides keying the runs, this text is searched for in the captured stderr of refused rows, so a
// message that printed the key would fail the test.
constexpr const char* kKey = "k3y-of-the-run-0123456789abcdefgh";

// Clears the variables on entry as well as on exit, so neither the caller's shell nor an earlier
// test can change a result. Earlier values are not restored.
struct env_guard {
    env_guard() {
        clear();
    }
    ~env_guard() {
        clear();
    }
    static void clear() {
        unsetenv("VZ_CRYPT_NAME");
        unsetenv("VZ_CRYPT_KEY");
        unsetenv("VZ_CRYPT_ENC");
    }
};

// Sets both ibs and req_ibs to the same size; the fields not named here keep what value
// initialization gives them, and a test adds skip, seek and flags itself.
std::unique_ptr<dd_ctx> make_ctx(int32_t mode, int32_t ibs, int32_t obs) {
    auto ctx = std::make_unique<dd_ctx>();
    ctx->mode = mode;
    ctx->ibs = ctx->req_ibs = ibs;
    ctx->obs = obs;
    return ctx;
}

TEST(dd_crypt_init, refusals_and_acceptances) {
    struct row {
        const char* what;
        const char* name;
        const char* key;
        int32_t mode, ibs, obs;
        int64_t skip, seek;
        uint32_t flags;
        int want;
    };
    // In copy modes the start must fall on a 512-byte boundary, in bytes, whatever unit skip and
    // seek are given in. Seek 1 of obs 1000 is byte 1000 and refused; seek 2 of obs 256 is byte
    // 512 and accepted; skip 3 of 4096 is byte 12288, or 24 units. The resume row passes -1 for
    // both, which must not be refused as a misaligned position.
    const row rows[] = {
        {"no cipher", nullptr, nullptr, DD_MODE_COPY, 1000, 1000, 3, 0, 0, 0},
        {"no key", "aes", nullptr, DD_MODE_COPY, 65536, 65536, 0, 0, 0, 1},
        {"no key, hash mode", "aes", nullptr, DD_MODE_HASH, 65536, 65536, 0, 0, 0, 1},
        {"empty key", "aes", "", DD_MODE_COPY, 65536, 65536, 0, 0, 0, 1},
        {"key of one byte", "aes", "x", DD_MODE_COPY, 65536, 65536, 0, 0, 0, 0},
        {"bs=1000", "aes", kKey, DD_MODE_COPY, 1000, 1000, 0, 0, 0, 1},
        {"bs=1000 skip=3", "aes", kKey, DD_MODE_COPY, 1000, 1000, 3, 0, 0, 1},
        {"bs=1000 outside copies", "aes", kKey, DD_MODE_HASH, 1000, 1000, 0, 0, 0, 0},
        {"skip=3 blocks of 4k", "aes", kKey, DD_MODE_COPY, 4096, 4096, 3, 0, 0, 0},
        {"skip=100 bytes", "aes", kKey, DD_MODE_COPY, 4096, 4096, 100, 0, DD_FLAG_SKIP_BYTES, 1},
        {"skip=1024 bytes", "aes", kKey, DD_MODE_COPY, 4096, 4096, 1024, 0, DD_FLAG_SKIP_BYTES, 0},
        {"seek=1 of obs=1000", "aes", kKey, DD_MODE_COPY, 4096, 1000, 0, 1, 0, 1},
        {"seek=2 of obs=256", "aes", kKey, DD_MODE_COPY, 4096, 256, 0, 2, 0, 0},
        {"seek=1000 bytes", "aes", kKey, DD_MODE_COPY, 4096, 4096, 0, 1000, DD_FLAG_SEEK_BYTES, 1},
        {"obs=1000 without seek", "aes", kKey, DD_MODE_COPY, 4096, 1000, 0, 0, 0, 0},
        {"resume", "aes", kKey, DD_MODE_COPY, 4096, 4096, -1, -1, 0, 0},
    };
    for (const row& r : rows) {
        // Scoped to one row: its destructor removes the name and key before the next row, which
        // may need them unset.
        env_guard env;
        if (r.name != nullptr)
            setenv("VZ_CRYPT_NAME", r.name, 1);
        if (r.key != nullptr)
            setenv("VZ_CRYPT_KEY", r.key, 1);
        auto ctx = make_ctx(r.mode, r.ibs, r.obs);
        ctx->skip = r.skip;
        ctx->seek = r.seek;
        ctx->flags = r.flags;
        testing::internal::CaptureStderr();
        const int got = dd_crypt_init(ctx.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.want) << r.what << ": " << err;
        if (r.want != 0) {
            EXPECT_NE(err.find("error"), std::string::npos) << r.what << ": " << err;
            EXPECT_EQ(err.find(kKey), std::string::npos) << r.what;
        }
        // A refused run must leave no cipher behind, just like a run that asked for none.
        if (r.name == nullptr || r.want != 0)
            EXPECT_EQ(ctx->crypt, nullptr) << r.what;
        else
            EXPECT_NE(ctx->crypt, nullptr) << r.what;
        // Runs for refused rows too, so freeing a context whose crypt is null has to work.
        dd_crypt_free(ctx.get());
    }
}

TEST(dd_crypt_init, the_missing_key_message_names_the_variable_and_the_wipe) {
    env_guard env;
    setenv("VZ_CRYPT_NAME", "aes", 1);
    auto ctx = make_ctx(DD_MODE_COPY, 65536, 65536);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dd_crypt_init(ctx.get()), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VZ_CRYPT_KEY is not set"), std::string::npos) << err;
    EXPECT_NE(err.find("clear_mode=100"), std::string::npos) << err;
}

// A context with a ready cipher for each test. TearDown frees it even when the test already did,
// so dd_crypt_free must tolerate a repeated call.
struct dd_crypt_keyed : ::testing::Test {
    env_guard env;
    std::unique_ptr<dd_ctx> ctx = make_ctx(DD_MODE_COPY, 65536, 65536);
    void SetUp() override {
        setenv("VZ_CRYPT_NAME", "aes", 1);
        setenv("VZ_CRYPT_KEY", kKey, 1);
        testing::internal::CaptureStderr();
        ASSERT_EQ(dd_crypt_init(ctx.get()), 0);
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        dd_crypt_free(ctx.get());
        testing::internal::GetCapturedStderr();
    }
    // The fixed seed makes each call return the same bytes, and a shorter buffer is a prefix of a
    // longer one.
    static bytes data(size_t n) {
        std::mt19937 gen(7);
        bytes b(n);
        for (auto& c : b)
            c = static_cast<unsigned char>(gen());
        return b;
    }
};

TEST_F(dd_crypt_keyed, whole_blocks_in_any_split_give_one_ciphertext) {
    const bytes plain = data(3 * 65536 + 1000);
    bytes whole = plain;
    ASSERT_EQ(dd_crypt_apply(ctx.get(), 4096, whole.data(), static_cast<uint32_t>(whole.size())),
              0);
    // Each size is a multiple of 512, so every piece starts on a unit boundary and only the last
    // may end inside one. The 197608 bytes are 385 units and 488 bytes over.
    for (const uint32_t piece : {512u, 3584u, 65536u, 131072u}) {
        bytes b = plain;
        for (size_t at = 0; at < b.size(); at += piece) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(piece, b.size() - at));
            // The offset must advance with the piece, because the result depends on the position
            // in the input and not on the call.
            ASSERT_EQ(dd_crypt_apply(ctx.get(), 4096 + static_cast<int64_t>(at), b.data() + at, n),
                      0);
        }
        EXPECT_EQ(b, whole) << "pieces of " << piece;
    }
}

TEST_F(dd_crypt_keyed, a_piece_that_starts_inside_a_unit_is_refused_untouched) {
    bytes b = data(4096);
    const bytes orig = b;
    testing::internal::CaptureStderr();
    // The length is whole units, so only the offset can cause the refusal: 1000 is 488 bytes into
    // the second unit.
    EXPECT_EQ(dd_crypt_apply(ctx.get(), 1000, b.data(), 4096), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b, orig);
    EXPECT_NE(err.find("offset 1000, inside a 512-byte cipher unit"), std::string::npos) << err;
}

TEST_F(dd_crypt_keyed, a_resume_starts_at_the_unit_the_earlier_run_cut) {
    // Rounds down to a unit start: 100000 / 512 gives 195 whole units, and 195 * 512 = 99840. The
    // cut unit is then done again from its beginning.
    EXPECT_EQ(dd_crypt_resume_point(ctx.get(), 100000), 99840);
    EXPECT_EQ(dd_crypt_resume_point(ctx.get(), 102400), 102400);
    EXPECT_EQ(dd_crypt_resume_point(ctx.get(), 0), 0);
    dd_ctx plain{};
    // Without a cipher there are no units to respect, so the position comes back unchanged.
    EXPECT_EQ(dd_crypt_resume_point(&plain, 100000), 100000);
}

TEST_F(dd_crypt_keyed, the_clear_tail_of_the_last_piece_is_reported_once_at_the_end) {
    bytes b = data(65536 + 1000);
    const bytes orig = b;
    testing::internal::CaptureStderr();
    ASSERT_EQ(dd_crypt_apply(ctx.get(), 0, b.data(), 65536), 0);
    ASSERT_EQ(dd_crypt_apply(ctx.get(), 65536, b.data() + 65536, 1000), 0);
    // A retry that reads the last piece again is still one tail.
    bytes again(orig.begin() + 65536, orig.end());
    // Works on a fresh copy of the original bytes, since b already holds the transformed ones.
    ASSERT_EQ(dd_crypt_apply(ctx.get(), 65536, again.data(), 1000), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // 1000 = 62 blocks of 16 and 8 bytes that stay as they are.
    EXPECT_TRUE(std::equal(b.end() - 8, b.end(), orig.end() - 8));
    // These 16 bytes are the last whole block before the tail and must have changed.
    EXPECT_FALSE(std::equal(b.end() - 24, b.end() - 8, orig.end() - 24));
    testing::internal::CaptureStderr();
    dd_crypt_free(ctx.get());
    dd_crypt_free(ctx.get());
    const std::string err = testing::internal::GetCapturedStderr();
    // The tail starts at 65536 + 62 * 16 = 66528.
    EXPECT_NE(err.find("warning: VZ_CRYPT: the last 8 bytes of the data (from input offset 66528)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("left in clear"), std::string::npos) << err;
    // Searches on from just after the first warning, so a second one from the repeated free or the
    // retry would be found.
    EXPECT_EQ(err.find("warning", err.find("warning") + 1), std::string::npos) << err;
}

TEST_F(dd_crypt_keyed, whole_blocks_leave_no_tail) {
    bytes b = data(4096);
    ASSERT_EQ(dd_crypt_apply(ctx.get(), 0, b.data(), 4096), 0);
    // 1008 is not a multiple of 512 but is one of 16, so a last unit may be short without leaving
    // a tail.
    ASSERT_EQ(dd_crypt_apply(ctx.get(), 4096, b.data(), 1008), 0);  // 63 whole blocks
    testing::internal::CaptureStderr();
    dd_crypt_free(ctx.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
