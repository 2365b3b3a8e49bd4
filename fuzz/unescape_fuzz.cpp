// Fuzzes the backslash and percent decoders with exact and short buffers, and checks
// that the percent escape of any text decodes back to it.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_escape2.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz_text(data, size);

    // Backslash decoding: the buffer, heap and in-place forms agree.
    std::vector<char> buf(text.size() + 1);
    size_t n1 = 0;
    str_unescape_cstr_buf(text.c_str(), buf.data(), buf.size(), &n1);
    FUZZ_EXPECT(n1 >= 1 && n1 <= text.size() + 1);
    size_t n2 = 0;
    char* dup = str_unescape_dup(text.c_str(), &n2);
    FUZZ_EXPECT(n2 == n1);
    FUZZ_EXPECT(dup == nullptr ? n1 == 1 : memcmp(dup, buf.data(), n1) == 0);
    os_free(dup);
    std::string inplace = text;
    size_t n3 = 0;
    str_unescape_cstr_inplace(inplace.data(), &n3);
    FUZZ_EXPECT(n3 == n1 && memcmp(inplace.data(), buf.data(), n1) == 0);
    char small[4];
    str_unescape_cstr_buf(text.c_str(), small, sizeof small, nullptr);
    if (char* dq = str_unescape_dequote_dup(text.c_str()))
        os_free(dq);

    // Percent decoding in both modes, then the escape round trip.
    str_unescape_url_args(text.c_str(), buf.data(), buf.size());
    str_unescape_uri(text.c_str(), buf.data(), buf.size());
    str_unescape_url_args(text.c_str(), small, sizeof small);
    std::vector<char> esc(text.size() * 3 + 1);
    FUZZ_EXPECT(str_escape_url_args(text.c_str(), esc.data(), esc.size()) == 0);
    FUZZ_EXPECT(str_unescape_url_args(esc.data(), buf.data(), buf.size()) == -1 ||
                strcmp(buf.data(), text.c_str()) == 0);
    std::vector<char> back(esc.size());
    FUZZ_EXPECT(str_unescape_url_args(esc.data(), back.data(), back.size()) == 0);
    FUZZ_EXPECT(strcmp(back.data(), text.c_str()) == 0);

    // The escapers over the raw bytes, NULs included, into exact and short buffers.
    const char* raw = reinterpret_cast<const char*>(data);
    std::vector<char> out(str_escape_json_imp(raw, size, nullptr, 0));
    str_escape_json_imp(raw, size, out.data(), out.size());
    FUZZ_EXPECT(strlen(out.data()) + 1 == out.size());
    str_escape_tab_imp(raw, size, small, sizeof small);
    std::vector<char> zz(size * 2 + 8);
    if (size > 0)  // a max of 0 means the default window, not an empty list
        str_escape_tab_zz_buf(raw, size, zz.data(), zz.size());
    std::vector<char> csv(text.size() * 6 + 3);
    str_escape_csv(text.c_str(), csv.data(), csv.size());
    return 0;
}
