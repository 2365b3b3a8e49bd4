// Fuzzes base64 decoding with exact and short buffers, and checks that encoding any
// bytes in either alphabet decodes back to them.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_base64.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz_text(data, size);
    // Decoding: never more bytes than 3/4 of the text, never past a short buffer.
    std::vector<unsigned char> out(text.size() + 1);
    const int n = str_base64_decode(text.c_str(), out.data(), out.size());
    FUZZ_EXPECT(n <= static_cast<int>(text.size() * 3 / 4));
    if (n > 0) {
        std::vector<unsigned char> shorter(static_cast<size_t>(n) - 1);
        FUZZ_EXPECT(str_base64_decode(text.c_str(), shorter.data(), shorter.size()) == -1);
    }
    size_t dn = 0;
    if (void* dup = str_base64_decode_dup(text.c_str(), &dn)) {
        FUZZ_EXPECT(static_cast<int>(dn) == n);
        os_free(dup);
    }
    char small[8];
    str_base64_decode_buf(text.c_str(), small, sizeof small);

    // Encoding round trip over the raw bytes.
    for (int urlsafe = 0; urlsafe < 2; urlsafe++) {
        std::vector<char> enc(PL_BASE64_ENCODE_LEN(size));
        const int len = str_base64_encode_imp(data, size, enc.data(), enc.size(), urlsafe);
        FUZZ_EXPECT(len >= 0 && static_cast<size_t>(len) + 1 == enc.size());
        std::vector<unsigned char> back(size + 1);
        FUZZ_EXPECT(str_base64_decode(enc.data(), back.data(), back.size()) ==
                    static_cast<int>(size));
        FUZZ_EXPECT(size == 0 || memcmp(back.data(), data, size) == 0);
    }
    std::vector<char> cat(size / 2 + 1);
    str_base64_encode_cat(text.c_str(), cat.data(), cat.size());
    return 0;
}
