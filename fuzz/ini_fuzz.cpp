// Fuzzes the ini parser and writer: any input parses or is refused without harm; what
// it parses to is written, read back to the same sections, keys and values, and
// written again to the same text. A value and key taken from the input are either
// refused or read back unchanged after a write.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "libconf/dictionary.h"
#include "libconf/ini_text.h"
#include "libconf/iniparser.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

LOG2_PRINTF_FMT(1, 2) int quiet_print(const char*, ...) {
    return 0;
}

dictionary* parse(const std::string& text) {
    ini_source in{text.data(), text.size(), 0};
    return iniparser_load_all(&in);
}

// Sections, keys and values in order, one text.
std::string contents(const dictionary* d) {
    std::string out;
    auto keys_of = [&](const char* s) {
        const size_t len = strlen(s);
        for (int i = 0; i < d->size; ++i) {
            const char* k = d->key[i];
            if (k != nullptr && strncmp(k, s, len) == 0 && k[len] == '\t')
                out.append(k + len + 1).append(1, '\0').append(d->val[i]).append(1, '\0');
        }
    };
    keys_of("");
    for (int n = 0; n < iniparser_getnsec(d); ++n) {
        out.append("[").append(iniparser_getsecname(d, n)).append(1, '\0');
        keys_of(iniparser_getsecname(d, n));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    iniparser_set_error_print(quiet_print);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    dictionary* first = parse(raw);
    if (first == nullptr)
        return 0;
    // As a save writes it: the byte-order mark, then the text.
    std::string text = kBom;
    if (ini_render_text(first, text) != 0) {
        // Only a line that quoting made longer than the reader takes is refused.
        dictionary_del(first);
        return 0;
    }
    {
        dictionary* second = parse(text);
        FUZZ_EXPECT(second != nullptr);
        FUZZ_EXPECT(contents(second) == contents(first));
        std::string again = kBom;
        FUZZ_EXPECT(ini_render_text(second, again) == 0);
        FUZZ_EXPECT(again == text);
        dictionary_del(second);
    }

    // A key and a value from the input: the first two lines of its text.
    const std::string input = fuzz_text(data, size);
    const size_t cut = input.find('\n');
    const std::string key = "s\t" + input.substr(0, cut);
    const std::string value = cut == std::string::npos ? "" : input.substr(cut + 1);
    if (iniparser_set(first, "s", nullptr) == 0 &&
        iniparser_set(first, key.c_str(), value.c_str()) == 0) {
        std::string out = kBom;
        FUZZ_EXPECT(ini_render_text(first, out) == 0);
        dictionary* back = parse(out);
        FUZZ_EXPECT(back != nullptr);
        const char* got = iniparser_getstring(back, key.c_str(), nullptr);
        FUZZ_EXPECT(got != nullptr && value == got);
        dictionary_del(back);
    }
    dictionary_del(first);
    return 0;
}
