// The block layer's calls into the client configuration library (vzcli): the directory
// search at start-up, saved-session names and the time-out defaults of device names.
#include "libblock/block_client.h"

#include "libpal/string/str_url_query.h"
#include "libvzcli/vz_client_conf.h"

int bd_client_find_dir() noexcept {
    return vz_conf_find_dir();
}

int bd_client_resolve(const char* name, char* out, size_t size, errp* e) noexcept {
    if (name == nullptr || out == nullptr || size < URL_TEXT_SIZE) {
        ERRP_SET(e, VERR_PARAM, nullptr);
        return -1;
    }
    return vz_client_resolve_loc(name, out, e);
}

int bd_client_timeouts(char* url) noexcept {
    return vz_conf_get_timeouts(url);
}
