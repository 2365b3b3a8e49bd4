// Fuzzes device names: parsing (every part inside the storage, a rebuilt name parsing
// again), the display forms (no password ever shown), the getters, and query edits in
// every mode, which never grow a name past its buffer and leave it unchanged when they
// refuse. The input's first byte picks the edit; the rest is the name. A password and
// secret values marked with control bytes (taken out of the fuzzed text first) never
// show in a display form nor in any log line, also when the name is too long to parse.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_url.h"

namespace {

// The secret planted in names; its first two bytes are what no output may show.
constexpr char kMarker[] = "\x01\x02pw\x03";
constexpr char kMarkerStart[] = "\x01\x02";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    fuzz_forbid_in_log(kMarkerStart);
    return 0;
}

namespace {

bool inside(const char* part, const char* storage) {
    return part >= storage && part + strlen(part) < storage + URL_STORAGE_SIZE;
}

void check_parse(const std::string& name) {
    str_url url{};
    std::vector<char> storage(URL_STORAGE_SIZE);
    if (url_parse(&url, storage.data(), name.c_str()) != 0)
        return;
    for (const char* part :
         {url.protocol, url.user, url.passwd, url.host, url.path, url.query, url.hash})
        FUZZ_EXPECT(inside(part, storage.data()));
    std::vector<char> out(URL_TEXT_SIZE);
    url_build(&url, out.data());
    str_url again{};
    std::vector<char> storage2(URL_STORAGE_SIZE);
    url_parse(&again, storage2.data(), out.data());
    url_get_port(&url);
    url_is_net(&url);
}

// A password and a secret query value around the fuzzed text (which holds no marker
// bytes) never show in the display forms; an odd-sized text is padded past what the
// parser takes. The log sink fails on its own when a line shows the marker.
void check_secrets(const std::string& rest) {
    std::string name = "vzp://u:" + std::string(kMarker) + "@" + rest;
    if (rest.find_first_of("?#") == std::string::npos)
        name += "?x=1&key=" + std::string(kMarker) + "&alg=" + kMarker;
    if (rest.size() & 1)
        name += std::string(URL_TEXT_SIZE, 'p');
    std::vector<char> out(URL_TEXT_SIZE);
    FUZZ_EXPECT(strstr(url_safe_hide_fmt(name.c_str(), out.data()), kMarkerStart) == nullptr);
    FUZZ_EXPECT(strstr(url_hide_cipher_fmt(name.c_str(), out.data()), kMarkerStart) == nullptr);
    str_url url{};
    std::vector<char> storage(URL_STORAGE_SIZE);
    url_parse(&url, storage.data(), name.c_str());
    char buf[8];
    url_get_query_str(name.c_str(), "key", "d", buf, sizeof buf);
}

void check_getters(const std::string& name) {
    char buf[64];
    url_get_query_str(name.c_str(), "key", "d", buf, sizeof buf);
    url_get_query_int(name.c_str(), "n", 1);
    url_get_query_size(name.c_str(), "s", 1);
    url_has_query(name.c_str(), "a");
    std::vector<char> part(URL_PART_SIZE);
    url_get_type(name.c_str());
    url_get_host(name.c_str(), part.data());
    url_get_basename(name.c_str(), part.data());
    std::vector<char> n1(URL_TEXT_SIZE), n2(URL_TEXT_SIZE);
    url_split_name(name.c_str(), n1.data(), n2.data(), name.size() & 1);
    if (str_map* map = url_get_query_map(name.c_str()))
        str_map_free(map);
    // No block is named in this process: no typed memory name may be honoured.
    void* address = nullptr;
    size_t size = 0;
    FUZZ_EXPECT(url_mem_parse(name.c_str(), &address, &size) == -1 && address == nullptr);
}

void check_edit(const std::string& name, uint8_t op) {
    if (name.size() >= URL_TEXT_SIZE)
        return;
    std::vector<char> url(URL_TEXT_SIZE);
    memcpy(url.data(), name.c_str(), name.size() + 1);
    static const char* const kKeys[] = {"k", "alg", "a", "key"};
    static const char* const kValues[] = {"v", "a b&c=d#e", "", "x@y:z/w?q"};
    const char* key = kKeys[op & 3];
    const char* value = kValues[(op >> 2) & 3];
    const int mode = 1 + ((op >> 4) & 3);
    int rc = 0;
    switch (op >> 6) {
        case 0:
            rc = url_set_query(url.data(), key, value, 1, mode);
            break;
        case 1:
            rc = url_set_query(url.data(), key, value, 0, mode);
            break;
        case 2:
            rc = url_append_path(url.data(), value);
            break;
        default:
            rc = url_append_query(url.data(), "x=1");
            break;
    }
    FUZZ_EXPECT(strlen(url.data()) < URL_TEXT_SIZE);
    if (rc != 0)
        FUZZ_EXPECT(strcmp(url.data(), name.c_str()) == 0);
    // An escaped set reads back as the value it set.
    if (rc == 0 && (op >> 6) == 0 && mode == URL_QUERY_SET_ALWAYS && value[0] != '\0' &&
        strchr(name.c_str(), '?') == nullptr && strchr(name.c_str(), '#') == nullptr) {
        char back[64];
        url_get_query_str(url.data(), key, "<none>", back, sizeof back);
        FUZZ_EXPECT(strcmp(back, value) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The marker bytes are taken out, so that only the planted secret carries them.
    std::string name;
    for (char c : fuzz_text(data + 1, size - 1)) {
        if (c < 1 || c > 3)
            name += c;
    }
    check_parse(name);
    check_secrets(name);
    check_getters(name);
    check_edit(name, data[0]);
    return 0;
}
