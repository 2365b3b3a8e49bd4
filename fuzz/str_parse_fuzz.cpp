// Text parsers that take outside input: the strict number converters (checked against
// std::from_chars), the hex decoders (checked by encoding back), hex byte patterns and
// their search, the plain and quoted splits and the version comparison. The first byte
// of the input picks separators and limits; the rest is the text.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_vector.h"

namespace {

// Refusals are logged; the fuzzer only needs the results.
void drop_log(int, const char*, const char*, int, const char*, int, const char*, va_list) {}

void check(bool ok) {
    if (!ok)
        abort();
}

void numbers(const std::string& text) {
    const uint64_t u = str_ato64u(text.c_str());
    // A text that is a plain decimal number (no blanks) must give what from_chars gives.
    uint64_t ref = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), ref);
    if (!text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size())
        check(u == ref);
    str_ato8u(text.c_str());
    str_ato32x(text.c_str());
    str_ato64x(text.c_str());
    str_atoi(text.c_str());
    str_atoll(text.c_str());
}

void hex(const std::string& text, const uint8_t* data, size_t size) {
    size_t n = 0;
    void* bytes = str_hex_decode_dup(text.c_str(), &n);
    if (bytes != nullptr) {
        char* back = str_bin_encode_hex_dup(bytes, n);
        check(back != nullptr && strcasecmp(back, text.c_str()) == 0);
        os_free(back);
        os_free(bytes);
    }
    unsigned char buf[64];
    str_hex_decode_loose(text.c_str(), text.size(), buf, sizeof buf);
    str_hex_decode_n(text.c_str(), text.size(), buf, sizeof buf, &n);
    str_hex_to_bytes_sep(text.c_str(), ":", buf, sizeof buf, &n);
    os_free(str_hex_decode_digits(text.c_str(), size % 2));
    const void* hit = mem_find_hex(data, size, text.c_str());
    check(hit == nullptr || (hit >= data && hit < data + size));
}

void splits(const std::string& text, uint8_t ctl) {
    const char* seps[] = {",", " ;", "|", ""};
    str_vector v;
    str_vector_init(&v, ctl & 0x71);
    str_vector_split_max(text.c_str(), seps[ctl & 3], (ctl >> 2) & 3, &v);
    str_vector_sort(&v);
    str_vector_unique(&v);
    str_split_esape(text.c_str(), " ", "\"'", &v);
    str_vector_destroy(&v);
    str_version_cmp(text.c_str(), "1.2.3");
    std::string tidy = text;
    str_sep_tidy(tidy.data(), "; ");
    check(strlen(tidy.c_str()) <= text.size());  // never longer than it was
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (log2_set_redirect(nullptr, drop_log), true);
    (void)quiet;
    if (size == 0)
        return 0;
    // One text, NUL bytes cut: the parsers all take NUL-terminated texts.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();
    numbers(text);
    hex(text, data, size);
    splits(text, data[0]);
    return 0;
}
