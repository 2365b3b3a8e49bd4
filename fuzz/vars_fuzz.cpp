// Fuzzes variable expansion with its two syntaxes: any text expands without reading past
// it, a text without the reference sign comes back unchanged, and with every name empty
// the result is never longer than the text.
#include <string>

#include "fuzz_support.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_vars.h"

namespace {

char* empty_value(const char*, void*) {
    return os_strdup("");
}

char* no_value(const char*, void*) {
    return nullptr;
}

std::string take(char* s) {
    FUZZ_EXPECT(s != nullptr);
    std::string r = s;
    os_free(s);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz_text(data, size);
    const std::string dollar = take(str_expand_vars_imp(text.c_str(), empty_value, nullptr));
    const std::string pct = take(str_expand_pct_imp(text.c_str(), empty_value, nullptr));
    take(str_expand_vars_imp(text.c_str(), no_value, nullptr));
    take(str_expand_pct_imp(text.c_str(), no_value, nullptr));
    take(str_expand_vars_mask(text.c_str()));
    if (text.find('$') == std::string::npos)
        FUZZ_EXPECT(dollar == text);
    if (text.find('%') == std::string::npos)
        FUZZ_EXPECT(pct == text);
    // An unclosed "${" keeps its two characters; otherwise the output only shrinks.
    FUZZ_EXPECT(dollar.size() <= text.size() + 1);
    FUZZ_EXPECT(pct.size() <= text.size());
    return 0;
}
