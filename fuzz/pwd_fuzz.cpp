// Fuzzes the login routines with texts a client controls: the string cipher's decoding
// into exact and short buffers (and its round trip), the plain login and the key check
// with any user, password and key, and the login key over any challenge. The stored
// password never reaches a log line.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpwd/libpwd.h"

namespace {
constexpr const char* kSecret = "Fz9StoredPw";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    const libpwd_conf c{"admin", kSecret, nullptr, 0, 3, 1, 4};
    libpwd_init(&c);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    // A client that sends the stored password as its user name has its user logged.
    fuzz_forbid_in_log(all.find(kSecret) == std::string::npos ? kSecret : nullptr);
    // Three texts separated by NUL bytes: user, password or key, challenge.
    std::vector<std::string> parts(3);
    size_t k = 0;
    for (char ch : all) {
        if (ch == '\0' && k < 2)
            ++k;
        else if (ch != '\0')
            parts[k].push_back(ch);
    }
    const char* key = "0123456789abcdef0123456789abcdef01234567";

    // Cipher: decoding is bounded by the buffer and terminated; a round trip is exact.
    for (size_t room : {size_t{1}, size_t{8}, parts[0].size() + 1, size_t{4096}}) {
        std::vector<char> out(room, 'x');
        if (libpwd_decrypt_str(parts[0].c_str(), key, out.data(), out.size()) == 0)
            FUZZ_EXPECT(memchr(out.data(), '\0', out.size()) != nullptr);
    }
    std::vector<char> enc(parts[1].size() * 4 / 3 + 8);
    if (libpwd_encrypt_str(parts[1].c_str(), key, enc.data(), enc.size()) == 0 &&
        !parts[1].empty()) {
        std::vector<char> back(parts[1].size() + 1);
        FUZZ_EXPECT(libpwd_decrypt_str(enc.data(), key, back.data(), back.size()) == 0);
        FUZZ_EXPECT(parts[1] == back.data() || memchr(parts[1].data(), 0, parts[1].size()));
    }

    // Logins from two addresses (the lockout table holds four).
    char err[LIBPWD_ERR_SIZE];
    const std::string ip = "10.0.0." + std::to_string(size % 7);
    const int r = libpwd_check_user_pwd(ip.c_str(), parts[0].c_str(), parts[1].c_str(), err);
    FUZZ_EXPECT(r >= 0 && r <= 2);
    FUZZ_EXPECT(r != 0 || (parts[0] == "admin" && parts[1] == kSecret) ||
                (parts[0] == "admin" && parts[1].rfind("{SHA}", 0) == 0));
    char expected[LIBPWD_KEY_LEN + 1];
    if (libpwd_build_key(parts[0].c_str(), parts[1].c_str(), 1, parts[2].c_str(), expected,
                         sizeof expected) == 0)
        FUZZ_EXPECT(strlen(expected) == LIBPWD_KEY_LEN);
    else
        FUZZ_EXPECT(parts[2].size() > LIBPWD_CHALLENGE_LEN);
    libpwd_check_key(ip.c_str(), parts[1].c_str(), expected, err);
    return 0;
}
