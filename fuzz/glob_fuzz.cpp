// Fuzzes wildcard matching: the input is a pattern and a text separated by the first
// NUL byte (or the first half and the second half when there is none). A pattern
// matches itself once its special characters are escaped.
#include <string>

#include "fuzz_support.h"
#include "libpal/string/str_glob.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    std::string pattern = all.substr(0, cut == std::string::npos ? size / 2 : cut);
    std::string text = cut == std::string::npos ? all.substr(size / 2) : all.substr(cut + 1);
    text = text.substr(0, text.find('\0'));
    for (int icase = 0; icase < 2; icase++) {
        pl_glob_match(pattern.c_str(), text.c_str(), icase, 1);
        FUZZ_EXPECT(pl_glob_match("*", text.c_str(), icase, 0) == 1);
    }
    std::string literal;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == '\\')
            literal += '\\';
        literal += c;
    }
    FUZZ_EXPECT(pl_glob_match(literal.c_str(), text.c_str(), 0, 0) == 1);
    FUZZ_EXPECT(pl_glob_match((literal + "*").c_str(), (text + pattern).c_str(), 0, 0) == 1);
    return 0;
}
