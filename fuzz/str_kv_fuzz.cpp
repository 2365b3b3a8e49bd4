// Fuzzes key-value texts: lookups by key and by value with every separator set, the
// unquoting and bracket forms and the query form, which never write past the caller's
// buffer and always leave it terminated; the rebuild of a key list in every mode, which
// leaves the buffer unchanged when it refuses and reads back what it set; and the
// separated typed values. The input's first byte picks separators, mode and sizes; the
// rest is the text.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_kv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

namespace {

// A lookup into a buffer of exactly size bytes: terminated within it when it found the
// entry; emptied or left as it was when it did not.
template <typename Lookup>
void lookup(size_t size, Lookup&& fn) {
    std::vector<char> buf(size, '#');
    const int rc = fn(buf.data(), size);
    if (rc == 0)
        FUZZ_EXPECT(memchr(buf.data(), '\0', size) != nullptr);
    else
        FUZZ_EXPECT(buf[0] == '\0' ||
                    std::count(buf.begin(), buf.end(), '#') == static_cast<long>(size));
}

void lookups(const std::string& text, uint8_t ctl) {
    static const char* const kSeps[] = {"&", "\r\n", ";, ", "\n"};
    static const char* const kKeys[] = {"k", "key", "", " a "};
    const char* seps = kSeps[ctl & 3];
    const char* key = kKeys[(ctl >> 2) & 3];
    const int kv_sep = (ctl & 0x10) != 0 ? ':' : '=';
    const size_t size = 1 + ((ctl >> 5) & 7) * 9;
    const char* t = text.c_str();
    lookup(size, [&](char* b, size_t n) { return str_kv_find(t, seps, kv_sep, key, b, n); });
    lookup(size, [&](char* b, size_t n) { return str_kv_find_key(t, seps, kv_sep, key, b, n); });
    lookup(size, [&](char* b, size_t n) { return str_kv_get_line(t, key, b, n); });
    lookup(size,
           [&](char* b, size_t n) { return str_kv_find_unquote(t, seps, kv_sep, key, b, n); });
    lookup(size, [&](char* b, size_t n) { return str_kv_get_unquote(t, key, b, n); });
    lookup(size, [&](char* b, size_t n) { return url_get_query_unescaped(t, key, b, n); });
    // The bracket form leaves the buffer untouched when it fails.
    std::vector<char> buf(size, '#');
    buf[size - 1] = '\0';
    const std::vector<char> before = buf;
    if (str_kv_get_bracket(t, key, buf.data(), size) != 0)
        FUZZ_EXPECT(buf == before);
    else
        FUZZ_EXPECT(memchr(buf.data(), '\0', size) != nullptr);
}

bool every_item_has_eq(const std::string& text, const char* seps) {
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find_first_of(seps, at), text.size());
        if (end > at && text.substr(at, end - at).find('=') == std::string::npos)
            return false;
        at = end + 1;
    }
    return true;
}

void rebuild(const std::string& text, uint8_t ctl) {
    static const char* const kSeps[] = {"&", "\r\n", ";", ", "};
    const char* sep = kSeps[ctl & 3];
    const int mode = 1 + ((ctl >> 2) & 3);
    const size_t size = text.size() + 1 + ((ctl >> 4) & 15);
    std::vector<char> buf(text.c_str(), text.c_str() + text.size() + 1);
    buf.resize(size, '#');
    const std::vector<char> before = buf;
    const int rc = str_kv_set(buf.data(), size, sep, mode, "k", "v1");
    FUZZ_EXPECT(memchr(buf.data(), '\0', size) != nullptr);
    if (rc != 0) {
        FUZZ_EXPECT(buf == before);
        return;
    }
    // What set_always wrote reads back when no other spelling of the key (blanks, other
    // "k" keys) and no entry without "=" (which ends a lookup) stands before it.
    if (mode == URL_QUERY_SET_ALWAYS && text.find_first_of(" \t\n\v\f\rk") == std::string::npos &&
        every_item_has_eq(text, sep)) {
        char value[16];
        FUZZ_EXPECT(str_kv_find(buf.data(), sep, '=', "k", value, sizeof value) == 0);
        FUZZ_EXPECT(strcmp(value, "v1") == 0);
    }
}

void typed(const std::string& text, uint8_t ctl) {
    static const char* const kSeps[] = {"|", "\t", ",", " ;"};
    const char* seps = kSeps[ctl & 3];
    uint64_t u = 0, x = 0;
    uint32_t u32 = 0;
    int i = 0;
    char* s = nullptr;
    char* e = nullptr;
    str_scanf_sep_val(text.c_str(), seps, 0, "u64|x64|u32|int|str|estr", &u, &x, &u32, &i, &s, &e);
    os_free(s);
    os_free(e);
    s = nullptr;
    str_scanf_sep_val_esc(text.c_str(), seps, 0, "str|int", &s, &i);
    os_free(s);
    std::string copy = text;
    s = nullptr;
    e = nullptr;
    str_scanf_sep_val_inplace(copy.data(), seps, 0, "str|estr|u64", &s, &e, &u);
    char out[64];
    if (str_sprintf_sep_val(out, sizeof out, seps, "u64|x32|str", u, u32, text.c_str()) < 0)
        FUZZ_EXPECT(strlen(out) < sizeof out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text = fuzz_text(data + 1, size - 1);
    lookups(text, data[0]);
    rebuild(text, data[0]);
    typed(text, data[0]);
    return 0;
}
