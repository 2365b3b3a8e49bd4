// Client configuration seam. Saved sessions are kept by the client configuration
// library; until it is part of the build, names of saved sessions fail with the
// not-supported code and every other name is taken as it is, and the time-outs take
// their built-in defaults.
#include "libblock/block_client.h"

#include <cstring>

#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

int bd_client_find_dir() noexcept {
    return -1;
}

int bd_client_resolve(const char* name, char* out, size_t size, errp* e) noexcept {
    if (name == nullptr || out == nullptr || size == 0) {
        ERRP_SET(e, VERR_PARAM, nullptr);
        return -1;
    }
    if (str_safecopy(out, size, name) != 0) {
        out[0] = '\0';
        ERRP_SET(e, VERR_PARAM, "Invalid parameter: the device name is too long");
        return -1;
    }
    url_clean(out);
    if (std::strncmp(out, "///", 3) == 0) {
        char shown[URL_TEXT_SIZE];
        ERRP_SET(e, VERR_NOT_SUPPORTED,
                 "Not supported: saved session names need the client configuration [%s]",
                 url_hide_cipher_fmt(out, shown));
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int bd_client_timeouts(char* url) noexcept {
    url_set_query_int(url, "connect_timeout", 6, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "read_timeout", 15, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "write_timeout", 8, URL_QUERY_SET_NOT_EXIST);
    return 0;
}
