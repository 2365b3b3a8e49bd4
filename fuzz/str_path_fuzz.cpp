// Fuzzes path strings: cleaning, splitting, joining, quoting and the lexical resolution
// of "." and "..", which stay within PL_MAX_PATH bytes (or the size given) and never
// grow a path they shorten; a resolved path has no "." or ".." left and resolves to
// itself; an overflow gives an empty result, never the current directory. The input's
// first byte picks a base and sizes; the rest is the path.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpal/string/str_path.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

namespace {

// A path buffer of PL_MAX_PATH bytes holding text (cut to fit).
std::vector<char> path_buf(const std::string& text) {
    std::vector<char> b(PL_MAX_PATH, '\0');
    memcpy(b.data(), text.data(), std::min(text.size(), PL_MAX_PATH - 1));
    return b;
}

bool has_dot_step(const char* p) {
    for (const char* s = p; *s != '\0';) {
        const size_t n = strcspn(s, "/");
        if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.'))
            return true;
        s += n;
        if (*s == '/')
            s++;
    }
    return false;
}

void resolve(const std::string& text, uint8_t ctl) {
    static const char* const kBases[] = {nullptr, "/base/dir", "rel", ""};
    const char* base = kBases[ctl & 3];
    std::vector<char> out(PL_MAX_PATH);
    errno = 0;
    path_resolve(text.c_str(), base, out.data());
    const size_t n = strnlen(out.data(), PL_MAX_PATH);
    FUZZ_EXPECT(n < PL_MAX_PATH);
    if (n == 0) {
        FUZZ_EXPECT(errno == ERANGE);
        return;
    }
    // An absolute result is final: nothing left to resolve, and it resolves to itself.
    if (out[0] == '/') {
        FUZZ_EXPECT(!has_dot_step(out.data()));
        std::vector<char> again(PL_MAX_PATH);
        path_resolve(out.data(), nullptr, again.data());
        FUZZ_EXPECT(strcmp(again.data(), out.data()) == 0);
    }
}

void clean_and_split(const std::string& text, uint8_t ctl) {
    const size_t size = 1 + (ctl >> 2);
    std::vector<char> small(size + 1, '#');
    path_normalize_copy(text.c_str(), small.data(), size);
    FUZZ_EXPECT(small[size] == '#' && memchr(small.data(), '\0', size) != nullptr);
    path_tidy_copy(text.c_str(), small.data(), size);
    FUZZ_EXPECT(small[size] == '#' && memchr(small.data(), '\0', size) != nullptr);
    auto b = path_buf(text);
    const size_t len = strlen(b.data());
    FUZZ_EXPECT(strlen(path_normalize(b.data())) <= len);
    b = path_buf(text);
    FUZZ_EXPECT(strlen(path_tidy(b.data())) <= len + 3);  // "D:" becomes "/D_"
    b = path_buf(text);
    path_basename(static_cast<const char*>(b.data()));
    path_dirname(b.data());
    b = path_buf(text);
    path_del_ext(b.data());
    b = path_buf(text);
    path_add_sep_not_exist_tail(b.data());
    FUZZ_EXPECT(strnlen(b.data(), PL_MAX_PATH) < PL_MAX_PATH);
    FUZZ_EXPECT(path_equal(text.c_str(), text.c_str()));
    path_same_dir(text.c_str(), "/a/b/x");
    path_is_absolute(text.c_str());
    path_count_sep(text.c_str());
    std::vector<char> joined(size + 1, '#');
    path_build2(joined.data(), size, "/dir", text.c_str());
    FUZZ_EXPECT(joined[size] == '#');
    std::vector<char> quoted(PL_MAX_PATH);
    path_quote(b.data(), quoted.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text = fuzz_text(data + 1, size - 1);
    resolve(text, data[0]);
    clean_and_split(text, data[0]);
    return 0;
}
