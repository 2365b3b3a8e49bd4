// Base64: both alphabets, the buffer-size rule, the text forms that carry their
// terminator, the appending form's overflow, and the decoder's stops and refusals.
// Random bytes are checked against the coreutils base64 and basenc tools.
#include "libpal/string/str_base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

std::string enc(const std::string& in, int urlsafe) {
    std::string out(PL_BASE64_ENCODE_LEN(in.size()), '?');
    const int n = str_base64_encode_imp(in.data(), in.size(), out.data(), out.size(), urlsafe);
    EXPECT_GE(n, 0);
    EXPECT_EQ(n % 4, 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

TEST(StrBase64, Encode) {
    EXPECT_EQ(enc("abc", 0), "YWJj");
    EXPECT_EQ(enc("ab", 0), "YWI=");
    EXPECT_EQ(enc("a", 1), "YQ,,");
    EXPECT_EQ(enc("", 0), "");
    EXPECT_EQ(enc("\xfb\xff\xbf", 0), "+/+/");
    EXPECT_EQ(enc("\xfb\xff\xbf", 1), "-_-_");
    static_assert(PL_BASE64_ENCODE_LEN(0) == 1 && PL_BASE64_ENCODE_LEN(1) == 5 &&
                  PL_BASE64_ENCODE_LEN(3) == 5 && PL_BASE64_ENCODE_LEN(4) == 9);
}

TEST(StrBase64, EncodeRefusesASmallBuffer) {
    log_capture cap;
    char out[4];
    EXPECT_EQ(str_base64_encode("abc", 3, out, sizeof out), -1);
    EXPECT_TRUE(
        cap.contains("expr[ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))]"));
    EXPECT_EQ(str_base64_encode(nullptr, 0, out, sizeof out), -1);
    char five[5];
    EXPECT_EQ(str_base64_encode2("abc", 3, five, sizeof five), 4);
}

TEST(StrBase64, TextFormsCarryTheTerminator) {
    char out[16];
    EXPECT_STREQ(str_base64_encode_str("ab", out, sizeof out), "YWIA");
    EXPECT_STREQ(str_base64_encode_str2("a", out, sizeof out), "YQA,");
    char back[16];
    str_base64_decode_buf("YWIA", back, sizeof back);
    EXPECT_STREQ(back, "ab");

    log_capture cap;
    char small[5];
    EXPECT_STREQ(str_base64_encode_str("abcd", small, sizeof small), "");
    EXPECT_TRUE(cap.contains("str_base64_encode ib=[abcd] failed"));
}

TEST(StrBase64, DupForms) {
    char* s = str_base64_encode_dup("ab", 2);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "YWI=");
    os_free(s);
    s = str_base64_encode_dup2("ab", 2);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "YWI,");
    os_free(s);
    size_t n = 0;
    void* d = str_base64_decode_dup("YWI,", &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(memcmp(d, "ab", 2), 0);
    os_free(d);
    d = str_base64_decode_dup("", &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(n, 0u);
    os_free(d);
    log_capture cap;
    EXPECT_EQ(str_base64_decode_dup("a*", &n), nullptr);
}

TEST(StrBase64, Cat) {
    char out[16] = "junk";
    EXPECT_STREQ(str_base64_encode_cat("user:pw", out, sizeof out), "dXNlcjpwdw==");
    char exact[13];
    EXPECT_STREQ(str_base64_encode_cat("user:pw", exact, sizeof exact), "dXNlcjpwdw==");
    log_capture cap;
    char small[12];
    EXPECT_STREQ(str_base64_encode_cat("user:pw", small, sizeof small), "");
    EXPECT_TRUE(cap.contains("need_size="));
}

TEST(StrBase64, Decode) {
    unsigned char out[16];
    EXPECT_EQ(str_base64_decode("YWI=", out, sizeof out), 2);
    EXPECT_EQ(memcmp(out, "ab", 2), 0);
    EXPECT_EQ(str_base64_decode("YWI", out, sizeof out), 2);
    EXPECT_EQ(str_base64_decode("YQ,,trailing junk!", out, sizeof out), 1);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(str_base64_decode("-_-_", out, sizeof out), 3);
    EXPECT_EQ(memcmp(out, "\xfb\xff\xbf", 3), 0);
    EXPECT_EQ(str_base64_decode("", out, sizeof out), 0);
    EXPECT_EQ(str_base64_decode("Y", out, sizeof out), 0);  // one character: no byte
    EXPECT_EQ(str_base64_decode("YWJj", out, 1), -1);
    EXPECT_EQ(str_base64_decode("YWJj", out, 3), 3);

    log_capture cap;
    EXPECT_EQ(str_base64_decode("YW I", out, sizeof out), -1);
    EXPECT_TRUE(cap.contains("invalid chr=0x20 [ ]"));
    EXPECT_EQ(str_base64_decode("YWJj\n", out, sizeof out), -1);
    EXPECT_EQ(str_base64_decode(nullptr, out, sizeof out), -1);
    EXPECT_TRUE(cap.contains("expr[ib && ob]"));
    char buf[8] = "xxxxxxx";
    EXPECT_STREQ(str_base64_decode_buf("Y*", buf, sizeof buf), "");
    EXPECT_TRUE(cap.contains("str_base64_decode ib=[2 bytes] failed"));
    // A secret never shows: the login of a text to encode, an encoded text at all.
    char tiny[8];
    str_base64_encode_str("http://u:S3cr3t@proxy:3128", tiny, sizeof tiny);
    EXPECT_TRUE(cap.contains("str_base64_encode ib=[http://u:_@proxy:3128] failed"));
    EXPECT_FALSE(cap.contains("S3cr3t"));
}

// Runs a coreutils encoder over bytes written to a temporary file.
std::string tool_encode(const temp_dir& dir, const std::string& bytes, const char* cmd) {
    const std::string path = dir.file("in.bin");
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return command_output(std::string(cmd) + " -w0 " + path);
}

TEST(StrBase64, MatchesCoreutils) {
    temp_dir dir;
    std::mt19937 rng(11);
    for (int i = 0; i < 20; i++) {
        std::string bytes(rng() % 50, '\0');
        for (auto& c : bytes)
            c = static_cast<char>(rng());
        EXPECT_EQ(enc(bytes, 0), tool_encode(dir, bytes, "base64"));
        std::string url = tool_encode(dir, bytes, "basenc --base64url");
        for (auto& c : url)
            c = c == '=' ? ',' : c;
        EXPECT_EQ(enc(bytes, 1), url);
    }
}

}  // namespace
