// Proxy configuration: the lookup for a connection and the proxy file's sections.
#include "libvzcli/vz_proxy_conf.h"

#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "libpal/env/os_env.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libvzcli/url_shown.h"
#include "libvzcli/vz_client_conf.h"
#include "libvzcli/vz_conf_file.h"
#include "libvzcli/vzcli_log.h"

namespace {

// Picks the proxy for a connection and maintains the named sections of the proxy file. Every
// source of a lookup ends in fill_record, which checks the parts and writes the caller's record
// only when all of them pass. Loading and saving are the two ends of the file format, with the
// password as hex in between. The by-name, by-position and rename calls build on these two, using
// the path from vz_conf_proxy_path.
struct proxy_proto {
    int type;
    const char* name;
};
// Protocol names of the "proto" key and of proxy URLs.
constexpr proxy_proto kProtos[] = {
    {VZ_PROXY_HTTP, "http"},      // HTTP CONNECT
    {VZ_PROXY_SOCKS4, "socks4"},  // SOCKS4 and SOCKS4a
    {VZ_PROXY_SOCKS5, "socks5"},  // SOCKS5
};

constexpr size_t kPwdHexSize = 256;  // the "pwd" text, terminator included

const char* proto_name(int type) noexcept {
    for (const proxy_proto& p : kProtos)
        if (p.type == type)
            return p.name;
    return "unkown";
}

// Copies value only when it fits with its terminator, otherwise dst stays as it was; nothing is
// cut short. A 32-byte field takes at most 31 characters.
bool fits(char* dst, size_t size, const char* value) noexcept {
    const size_t n = strlen(value);
    if (n >= size)
        return false;
    memcpy(dst, value, n + 1);
    return true;
}

// Steps 4 to 7 of the lookup over the parts of a proxy URL: type, host, port, user and
// password into r.
int fill_record(const char* proto, const char* host, int port, const char* user, const char* pwd,
                vz_proxy_conf* r, errp* e) noexcept {
    const int type = conf_proxy_2_id(proto, e);
    if (type < 0)
        return -1;
    if (host[0] == '\0') {
        ERRP_SET(e, VERR_PARAM, "proxy ip is empty");
        return -1;
    }
    // Zero is also what conf_proxy_load stores when the section has no "port" key, hence its own
    // message ahead of the range check.
    if (port == 0) {
        ERRP_SET(e, VERR_PARAM, "proxy port is empty");
        return -1;
    }
    if (port < 0 || port > 65535) {
        ERRP_SET(e, VERR_PARAM, "proxy port %d out of range", port);
        return -1;
    }
    // Filled locally and copied to r last, so a part that is too long leaves the caller's record
    // unchanged.
    vz_proxy_conf out{};
    out.type = type;
    out.port = port;
    if (!fits(out.proto, sizeof out.proto, proto) || !fits(out.host, sizeof out.host, host) ||
        !fits(out.user, sizeof out.user, user) || !fits(out.pwd, sizeof out.pwd, pwd)) {
        // Only the host is named: the user or password may be the part that was too long, and
        // neither belongs in an error text.
        ERRP_SET(e, VERR_PARAM, "proxy [%s] too long", host);
        return -1;
    }
    *r = out;
    return 0;
}

int fill_from_url(const char* text, const char* what, vz_proxy_conf* r, errp* e) noexcept {
    str_url url{};
    char storage[URL_STORAGE_SIZE];
    if (url_parse(&url, storage, text) != 0) {
        char shown[URL_TEXT_SIZE];
        ERRP_SET(e, VERR_PARAM, "%s [%s] invalid", what, url_shown(text, shown));
        return -1;
    }
    return fill_record(url.protocol, url.host, url.port, url.user, url.passwd, r, e);
}

}  // namespace

int conf_proxy_2_id(const char* proto, errp* e) noexcept {
    if (proto != nullptr)
        for (const proxy_proto& p : kProtos)
            if (strcmp(proto, p.name) == 0)
                return p.type;
    if (e != nullptr)
        ERRP_SET(e, VERR_PARAM, "proxy protocol [%s] Unsupported\n", proto != nullptr ? proto : "");
    return -1;
}

int conf_proxy_get(const char* url, const char* name, vz_proxy_conf* r, errp* e) noexcept {
    if (r == nullptr)
        return -1;
    // The first source that is set decides. When it fails, its error is returned and the next
    // source is not tried, so a broken setting is not reported as "no proxy applies".
    if (url != nullptr && url[0] != '\0')
        return fill_from_url(url, "proxy url", r, e);
    if (name != nullptr && name[0] != '\0') {
        const char* path = os_getenv("VZ_PROXY_FILE");
        if (path == nullptr) {
            ERRP_SET(e, VERR_PARAM, "%%VZ_ENV_PROXY_FILE%% Is NULL");
            return -1;
        }
        vz_proxy_conf loaded{};
        char text[URL_TEXT_SIZE];
        const int rc = conf_proxy_load(path, name, &loaded, text, e);
        if (rc != 0)
            return rc;
        char shown[URL_TEXT_SIZE];
        VZPROXY_LOG(LOG2_DBG, "use proxy=%s [%s]\n", name, url_shown(text, shown));
        // The text carries the password in clear, and the debug line above was its last reader.
        str_wipe(text);
        // conf_proxy_load does not check for an empty host or a bad port; a section with port
        // 70000 loads and is refused here.
        const int filled =
            fill_record(loaded.proto, loaded.host, loaded.port, loaded.user, loaded.pwd, r, e);
        // Has to follow fill_record, which copies the password from here into r.
        str_wipe(loaded.pwd);
        return filled;
    }
    const char* env = os_getenv("http_proxy");
    if (env == nullptr)
        return 1;
    if (fill_from_url(env, "env url", r, e) != 0)
        return -1;
    char shown[URL_TEXT_SIZE];
    VZPROXY_LOG(LOG2_DBG, "use http_proxy=%s\n", url_shown(env, shown));
    return 0;
}

int conf_proxy_load(const char* path, const char* name, vz_proxy_conf* r, char* url,
                    errp* e) noexcept {
    if (r == nullptr || url == nullptr || name == nullptr)
        return -1;
    // Emptied before the failures below, so the caller gets a valid string from them too.
    url[0] = '\0';
    conf_handle c(path != nullptr ? conf_load(path) : nullptr);
    if (c == nullptr) {
        if (e != nullptr)
            ERRP_SET(e, VERR_PARAM, "conf_load [%s] failed", path != nullptr ? path : "");
        return -1;
    }
    // Zero means the section is absent. Without this test a mistyped name would show up as an
    // unsupported empty protocol.
    if (conf_has_section(c.get(), name) == 0) {
        if (e != nullptr)
            ERRP_SET(e, VERR_PARAM, "proxy name [%s] does not exist", name);
        return -1;
    }
    vz_proxy_conf out{};
    const char* proto = conf_get_str(c.get(), name, "proto", "");
    if (!fits(out.proto, sizeof out.proto, proto)) {
        // Called only for its error text: a name of 32 or more characters matches no entry of
        // kProtos.
        if (e != nullptr)
            conf_proxy_2_id(proto, e);
        return -1;
    }
    out.type = conf_proxy_2_id(out.proto, e);
    if (out.type < 0)
        return -1;
    out.port = conf_get_int(c.get(), name, "port", 0);
    char hex[kPwdHexSize];
    if (!fits(out.host, sizeof out.host, conf_get_str(c.get(), name, "ip", "")) ||
        !fits(out.user, sizeof out.user, conf_get_str(c.get(), name, "user", "")) ||
        !fits(hex, sizeof hex, conf_get_str(c.get(), name, "pwd", ""))) {
        if (e != nullptr)
            ERRP_SET(e, VERR_PARAM, "proxy pwd [%s] invalid", name);
        return -1;
    }
    // The strings from conf_get_str are already copied into out and hex, so nothing below depends
    // on the configuration any more.
    c.reset();
    // At most 255 digits decode to 127 bytes, and out was zeroed, so the password stays
    // terminated. The text 616263 gives "abc".
    if (str_hex_decode_bin(hex, 1, out.pwd, sizeof out.pwd) < 0) {
        str_wipe(hex);
        if (e != nullptr)
            ERRP_SET(e, VERR_PARAM, "proxy pwd [%s] invalid", name);
        return -1;
    }
    str_wipe(hex);
    // An IPv6 address is bracketed, so that the text parses back as host and port.
    const bool v6 = strchr(out.host, ':') != nullptr;
    const char* open = v6 ? "[" : "";
    const char* close = v6 ? "]" : "";
    if (out.user[0] != '\0' && out.pwd[0] != '\0')
        str_sprintf_s(url, URL_TEXT_SIZE, "%s://%s:%s@%s%s%s:%d", out.proto, out.user, out.pwd,
                      open, out.host, close, out.port);
    else
        str_sprintf_s(url, URL_TEXT_SIZE, "%s://%s%s%s:%d", out.proto, open, out.host, close,
                      out.port);
    *r = out;
    str_wipe(out.pwd);
    return 0;
}

int conf_proxy_save(const char* path, const char* name, const vz_proxy_conf* r) noexcept {
    if (path == nullptr || name == nullptr || name[0] == '\0' || r == nullptr)
        return -1;
    // Starts from the file's present content, so that the other sections are still there when it
    // is saved.
    conf_handle c(conf_create_load(path));
    if (c == nullptr) {
        VZPROXY_LOG(LOG2_ERR, "conf_create_load %s failed\n", path);
        return -1;
    }
    char hex[kPwdHexSize];
    const size_t n = strnlen(r->pwd, sizeof r->pwd);
    // A password without a terminator in its field is refused. Two digits per byte plus the
    // terminator make 255 for 127 bytes but 257 for 128, which exceeds kPwdHexSize.
    if (n == sizeof r->pwd ||
        str_bin_encode_hex(r->pwd, static_cast<ptrdiff_t>(n), hex, sizeof hex) < 0) {
        VZPROXY_LOG(LOG2_ERR, "encode data failed\n");
        return -1;
    }
    conf* h = c.get();
    int rc = 0;
    rc |= conf_set_str(h, name, "proto", proto_name(r->type));
    rc |= conf_set_str(h, name, "ip", r->host);
    rc |= conf_set_int(h, name, "port", r->port);
    rc |= conf_set_str(h, name, "user", r->user);
    rc |= conf_set_str(h, name, "pwd", hex);
    str_wipe(hex);
    // One failed set is enough to skip conf_save, so a half-changed section does not reach the
    // file.
    if (rc != 0)
        return -1;
    const int saved = conf_save(h);
    // Comes after the save because the file may not exist before it. The result is not passed on:
    // the record is stored even when the mode could not be changed.
    if (saved == 0 && n > 0)
        vz_conf_restrict_mode(path);
    return saved;
}

str_vector* conf_proxy_list() noexcept {
    conf_handle c(vz_conf_proxy_path()[0] != '\0' ? conf_load(vz_conf_proxy_path()) : nullptr);
    if (c == nullptr)
        return nullptr;
    return conf_list_sections(c.get());
}

char* conf_proxy_name_at(int pos, char* name) noexcept {
    if (name == nullptr)
        return name;
    name[0] = '\0';
    if (pos <= 0)
        return name;
    str_vector* names = conf_proxy_list();
    if (names == nullptr)
        return name;
    // The cast is sound because pos is positive here. With three names, position 3 reads items[2]
    // and position 4 leaves the name empty.
    if (static_cast<uint32_t>(pos) <= names->count)
        str_safecopy(name, VZ_PROXY_NAME_SIZE, names->items[pos - 1]);
    str_vector_free(names);
    return name;
}

int conf_proxy_load_by_name(const char* name, char* url) noexcept {
    // conf_proxy_load refuses a null record, so a local one is filled and its password wiped; url
    // still carries the password for the caller.
    vz_proxy_conf r{};
    const int rc = conf_proxy_load(vz_conf_proxy_path(), name, &r, url, nullptr);
    str_wipe(r.pwd);
    return rc;
}

int conf_proxy_load_at(int pos, char* name, vz_proxy_conf* r) noexcept {
    if (name == nullptr)
        return -1;
    // r is untouched in this case, so the caller must look at name to tell this 0 from a
    // successful load.
    if (conf_proxy_name_at(pos, name)[0] == '\0')
        return 0;
    char url[URL_TEXT_SIZE];
    const int rc = conf_proxy_load(vz_conf_proxy_path(), name, r, url, nullptr);
    str_wipe(url);
    return rc;
}

int conf_proxy_rename_save(const char* old_name, const char* new_name,
                           const vz_proxy_conf* r) noexcept {
    if (new_name == nullptr)
        return -1;
    const char* path = vz_conf_proxy_path();
    if (old_name != nullptr && old_name[0] != '\0' && strcmp(old_name, new_name) != 0) {
        // This handle closes at the end of the block and conf_proxy_save loads the file again, so
        // the rename must be saved before then or it would be lost.
        conf_handle c(conf_create_load(path));
        if (c == nullptr) {
            VZPROXY_LOG(LOG2_ERR, "conf_create_load %s failed\n", path);
            return -1;
        }
        // A missing old section is not an error: the record is then saved as new.
        const int renamed = conf_rename_section(c.get(), old_name, new_name);
        if (renamed == -1 || (renamed == 0 && conf_save(c.get()) != 0))
            return -1;
    }
    return conf_proxy_save(path, new_name, r);
}
