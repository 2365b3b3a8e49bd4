// Client configuration: finding the directory, the "conf" section, saved sessions, their
// URLs and the resolution of "///session/path" device names.
#include "libvzcli/vz_client_conf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "libconf/conf.h"
#include "libpal/env/os_env.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libvzcli/url_shown.h"
#include "libvzcli/vz_conf_file.h"
#include "libvzcli/vzcli_log.h"

namespace {

// The process-wide paths: written at start-up before any device opens, read afterwards.
char g_client_path[VZ_CONF_PATH_SIZE];
char g_proxy_path[VZ_CONF_PATH_SIZE];

constexpr char kConfSection[] = "conf";
constexpr char kMissing[] = "error_val!!!";  // default that tells a missing key
constexpr char kSessionPrefix[] = "session/";

// The key is used twice: as the name looked up in the "conf" section and as the query name written
// into a device URL, so renaming one changes both the file format and the URL options.
struct timeout_key {
    const char* key;
    int def;
};
// The time-out keys of the "conf" section, one row each, with their built-in default.
constexpr timeout_key kTimeouts[] = {
    {"connect_timeout", VZ_CONF_CONNECT_TIMEOUT_DEF},  // TCP connect
    {"read_timeout", VZ_CONF_READ_TIMEOUT_DEF},        // each read
    {"write_timeout", VZ_CONF_WRITE_TIMEOUT_DEF},      // each write
};

// "work" becomes "session/work". A null name would give the bare prefix, so the callers check the
// name with valid_name first.
std::string section_of(const char* name) {
    return std::string(kSessionPrefix) + (name != nullptr ? name : "");
}

// The client file opened for reading (null when it cannot be loaded).
conf_handle open_client_ro() noexcept {
    // An empty path means no directory has been set yet; that gives a null handle just like a file
    // that fails to load, and the readers then fall back to defaults or report a failure.
    return conf_handle(g_client_path[0] != '\0' ? conf_load(g_client_path) : nullptr);
}

// The failure lines of the writers.
enum class open_msg { create_fail, load_failed, load_failed_br };

// The client file opened for a change, created when missing; a failure is logged with
// the caller's line.
conf_handle open_client_rw(open_msg msg) noexcept {
    // Changes made through this handle reach the file only when the caller runs conf_save; a
    // writer that returns early leaves the stored file as it was.
    conf_handle c(g_client_path[0] != '\0' ? conf_create_load(g_client_path) : nullptr);
    if (c != nullptr)
        return c;
    switch (msg) {
        case open_msg::create_fail:
            VZCLI_LOG(LOG2_ERR, "conf_create_load [%s] fail\n", g_client_path);
            break;
        case open_msg::load_failed:
            VZCLI_LOG(LOG2_ERR, "conf_load %s failed\n", g_client_path);
            break;
        case open_msg::load_failed_br:
            VZCLI_LOG(LOG2_ERR, "conf_load [%s] failed\n", g_client_path);
            break;
    }
    return c;
}

// Copies a value into a fixed field; a value that does not fit is refused, not cut (a
// cut host or password would name something else).
bool copy_field(char* dst, size_t size, const char* value) noexcept {
    const size_t n = strlen(value);
    // The terminator needs a byte too, so equality is already too long: with a 4-byte field, "644"
    // (3 characters) fits and "0644" (4) is refused with the field left empty.
    if (n >= size) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, value, n + 1);
    return true;
}

bool valid_name(const char* name) noexcept {
    return name != nullptr && name[0] != '\0';
}

}  // namespace

// ---- directory and paths -------------------------------------------------------------

const char* vz_conf_client_path() noexcept {
    // The result points at the process-wide buffer itself, so it is never null, and a later set or
    // reset of the paths changes the text a caller still holds.
    return g_client_path;
}

const char* vz_conf_proxy_path() noexcept {
    return g_proxy_path;
}

void vz_conf_reset_paths() noexcept {
    g_client_path[0] = '\0';
    g_proxy_path[0] = '\0';
}

// Both paths are built in local buffers and checked before either global is written, so a refused
// directory leaves an earlier choice intact. Only the client file has to exist; the proxy path is
// published without looking for its file.
int vz_conf_try_dir(const char* dir) noexcept {
    if (dir == nullptr || dir[0] == '\0')
        return -1;
    char client[PL_MAX_PATH];
    char proxy[PL_MAX_PATH];
    path_build2(client, sizeof client, dir, VZ_CLIENT_INI);
    if (client[0] == '\0' || os_path_is_file(client) != 1)
        return -1;
    path_build2(proxy, sizeof proxy, dir, VZ_PROXY_INI);
    if (proxy[0] == '\0')
        return -1;
    // The globals must be set before vz_conf_get_path below, because it opens the file named by
    // g_client_path to find "cache_dir".
    str_safecopy(g_client_path, sizeof g_client_path, client);
    str_safecopy(g_proxy_path, sizeof g_proxy_path, proxy);
    os_setenv("VZ_PROXY_FILE", g_proxy_path, 1);
    char cache[PL_MAX_PATH];
    vz_conf_get_path("cache_dir", cache, sizeof cache);
    if (cache[0] != '\0')
        os_setenv("VZ_CACHE", cache, 1);
    VZCLI_LOG(LOG2_VERB, "conf_client=[%s] conf_proxy=[%s]\n", g_client_path, g_proxy_path);
    return 0;
}

// The first directory that vz_conf_try_dir accepts wins, and later calls return at once while the
// client path is set. An environment directory without the client file does not end the search:
// the working directory and then the executable's directory are still tried.
int vz_conf_find_dir() noexcept {
    if (g_client_path[0] != '\0')
        return 0;
    const char* env = os_getenv("VZ_ENV_CONF_DIR");
    if (env != nullptr && env[0] != '\0' && vz_conf_try_dir(env) == 0)
        return 0;
    char dir[PL_MAX_PATH];
    if (getcwd(dir, sizeof dir) != nullptr && vz_conf_try_dir(dir) == 0)
        return 0;
    if (os_exe_get_dir(dir, sizeof dir) == 0 && vz_conf_try_dir(dir) == 0)
        return 0;
    vz_conf_reset_paths();
    return -1;
}

// Unlike vz_conf_find_dir, this does not search: the environment directory replaces dir outright,
// even when it holds no configuration file, and the result is 0 in any case.
int vz_conf_set_path(const char* dir) noexcept {
    const char* env = os_getenv("VZ_ENV_CONF_DIR");
    if (env != nullptr && env[0] != '\0') {
        VZCLI_LOG(LOG2_DBG, "use env_conf_dir=[%s]\n", env);
        dir = env;
    }
    if (dir == nullptr)
        dir = "";
    char path[PL_MAX_PATH];
    str_sprintf_s(path, sizeof path, "%s\\%s", dir, VZ_CLIENT_GUI_INI);
    path_normalize(path);
    if (os_path_is_file(path) != 1) {
        // The fallback name is not checked for existence. The path is stored anyway, so that a
        // later writer can create the file there through open_client_rw.
        str_sprintf_s(path, sizeof path, "%s\\%s", dir, VZ_CLIENT_INI);
        path_normalize(path);
    }
    str_safecopy(g_client_path, sizeof g_client_path, path);
    str_sprintf_s(path, sizeof path, "%s\\%s", dir, VZ_PROXY_INI);
    path_normalize(path);
    str_safecopy(g_proxy_path, sizeof g_proxy_path, path);
    os_setenv("VZ_PROXY_FILE", g_proxy_path, 1);
    char cache[PL_MAX_PATH];
    vz_conf_get_path("cache_dir", cache, sizeof cache);
    // The variable is set even when the text is empty. vz_conf_get_path treats an empty VZ_CACHE
    // as unset, so later lookups still go on to the file.
    os_setenv("VZ_CACHE", cache, 1);
    VZCLI_LOG(LOG2_VERB, "conf_client=[%s] conf_proxy=[%s]\n", g_client_path, g_proxy_path);
    return 0;
}

// ---- the "conf" section ---------------------------------------------------------------

int vz_conf_get_timeouts(char* url) noexcept {
    if (url == nullptr)
        return 0;
    // The file is opened once for all the keys. If it cannot be loaded, the loop still runs and
    // supplies the built-in defaults.
    conf_handle c = open_client_ro();
    for (const timeout_key& t : kTimeouts) {
        const int value = c != nullptr ? conf_get_int(c.get(), kConfSection, t.key, t.def) : t.def;
        // The NOT_EXIST mode keeps a value the URL already carries. With read_timeout=30 in the
        // URL and connect_timeout=10 alone in the file, the URL keeps 30, gains connect_timeout=10
        // and gets the default write_timeout=8.
        url_set_query_int(url, t.key, value, URL_QUERY_SET_NOT_EXIST);
    }
    return 0;
}

int vz_conf_get_int(const char* key) noexcept {
    if (key == nullptr)
        return 0;
    // Only keys of the table are looked up, because the table also supplies their defaults;
    // another key gives 0 without the file being opened, even if the section holds it.
    for (const timeout_key& t : kTimeouts) {
        if (strcmp(key, t.key) != 0)
            continue;
        conf_handle c = open_client_ro();
        return c != nullptr ? conf_get_int(c.get(), kConfSection, t.key, t.def) : t.def;
    }
    return 0;
}

// The key is not limited to the time-out table, so an integer stored under another key is saved
// but vz_conf_get_int will not return it.
int vz_conf_set_int(const char* key, int value) noexcept {
    if (key == nullptr)
        return -1;
    conf_handle c = open_client_rw(open_msg::create_fail);
    if (c == nullptr)
        return -1;
    if (conf_set_int(c.get(), kConfSection, key, value) != 0)
        return -1;
    return conf_save(c.get()) == 0 ? 0 : -1;
}

int vz_conf_get_path(const char* key, char* buf, size_t size) noexcept {
    if (buf == nullptr || size == 0)
        return 0;
    // The buffer is emptied before anything can fail, so callers test for an empty text: the
    // return value is 0 for a missing key or file as well.
    buf[0] = '\0';
    if (key == nullptr)
        return 0;
    if (strcmp(key, "cache_dir") == 0) {
        const char* env = os_getenv("VZ_CACHE");
        // The environment text is returned as it is, without the normalisation that a value from
        // the file gets.
        if (env != nullptr && env[0] != '\0') {
            str_safecopy(buf, size, env);
            return 0;
        }
    }
    conf_handle c = open_client_ro();
    if (c == nullptr)
        return 0;
    str_safecopy(buf, size, conf_get_str(c.get(), kConfSection, key, ""));
    // path_normalize is not told the buffer's size, so it works in place only when buf has at
    // least PL_MAX_PATH bytes. A smaller buffer goes through a full-size temporary, and the result
    // is then copied back within its bound.
    if (size >= PL_MAX_PATH) {
        path_normalize(buf);
    } else {
        char tmp[PL_MAX_PATH];
        str_safecopy(buf, size, path_normalize_copy(buf, tmp, sizeof tmp));
    }
    return 0;
}

int vz_conf_set_str(const char* key, const char* value) noexcept {
    if (key == nullptr || value == nullptr)
        return -1;
    conf_handle c = open_client_rw(open_msg::create_fail);
    if (c == nullptr)
        return -1;
    if (conf_set_str(c.get(), kConfSection, key, value) != 0 || conf_save(c.get()) != 0)
        return -1;
    // vz_conf_get_path prefers VZ_CACHE to the file, so without this update the process would go
    // on using the old directory after a successful save. It comes after the save so that a failed
    // write leaves the variable alone.
    if (strcmp(key, "cache_dir") == 0)
        os_setenv("VZ_CACHE", value, 1);
    return 0;
}

// ---- sessions -------------------------------------------------------------------------

int conf_client_get_info(const char* name, vz_client_session* s, errp* e) noexcept {
    if (s == nullptr || !valid_name(name)) {
        ERRP_SET(e, VERR_GENERAL, "invalid session name");
        return -1;
    }
    conf_handle c = open_client_ro();
    if (c == nullptr) {
        ERRP_SET(e, VERR_GENERAL, "conf_load %s failed", g_client_path);
        return -1;
    }
    *s = vz_client_session{};
    // A name of 256 characters or more cannot fit the field together with its terminator; it is
    // reported as not existing instead of being cut to the name of another session.
    if (!copy_field(s->name, sizeof s->name, name)) {
        ERRP_SET(e, VERR_GENERAL, "'%s' does not exist", name);
        return -1;
    }
    const std::string sec = section_of(name);
    const char* prot = conf_get_str(c.get(), sec.c_str(), "prot", kMissing);
    // The marker default separates a session without "prot", reported as not existing, from one
    // whose "prot" is present but empty, which ends as an unsupported protocol.
    if (strcmp(prot, kMissing) == 0) {
        ERRP_SET(e, VERR_GENERAL, "'%s' does not exist", name);
        return -1;
    }
    if (strcmp(prot, "net") == 0) {
        s->prot = VZ_CLIENT_PROT_NET;
        return 0;
    }
    if (strcmp(prot, "loc") == 0) {
        s->prot = VZ_CLIENT_PROT_LOC;
        return 0;
    }
    if (strcmp(prot, "vzp") != 0) {
        ERRP_SET(e, VERR_GENERAL, "Unsupported protocol [%s]", prot);
        return -1;
    }
    s->prot = VZ_CLIENT_PROT_VZP;
    const char* ip = conf_get_str(c.get(), sec.c_str(), "ip", kMissing);
    // This check must come before the table below, whose default for "ip" is an empty text and
    // would hide a missing key. A key that is present but empty passes.
    if (strcmp(ip, kMissing) == 0) {
        ERRP_SET(e, VERR_GENERAL, "Failed to get ip");
        return -1;
    }
    s->use_ssl = conf_get_int(c.get(), sec.c_str(), "use_ssl", 0) != 0 ? 1 : 0;
    struct field {
        const char* key;
        char* dst;
        size_t size;
        const char* def;
    };
    // The text keys of a vzp session with their defaults.
    const field fields[] = {
        {"ip", s->ip, sizeof s->ip, ""},           // host
        {"port", s->port, sizeof s->port, ""},     // port or default-port token
        {"user", s->user, sizeof s->user, ""},     // user name
        {"pwd", s->pwd, sizeof s->pwd, ""},        // password
        {"bs", s->bs, sizeof s->bs, "2M"},         // block size
        {"fmod", s->fmod, sizeof s->fmod, "644"},  // file mode
        {"dmod", s->dmod, sizeof s->dmod, "755"},  // directory mode
        {"proxy", s->proxy, sizeof s->proxy, ""},  // proxy name
    };
    for (const field& f : fields) {
        // The limits come from the arrays: "bs" takes up to 7 characters, "fmod" and "dmod" up to
        // 3. One value that is too long fails the whole session, and the message names the key but
        // not the value, which may be the password.
        if (!copy_field(f.dst, f.size, conf_get_str(c.get(), sec.c_str(), f.key, f.def))) {
            ERRP_SET(e, VERR_GENERAL, "session '%s': value of %s is too long", name, f.key);
            return -1;
        }
    }
    if (s->pwd[0] != '\0')
        vz_conf_warn_if_shared(g_client_path);
    return 0;
}

int conf_client_set_info(const vz_client_session* s) noexcept {
    if (s == nullptr || !valid_name(s->name))
        return -1;
    conf_handle c = open_client_rw(open_msg::load_failed);
    if (c == nullptr)
        return -1;
    const std::string sec = section_of(s->name);
    conf* h = c.get();
    // The results are or-ed together, so one failed write is remembered whatever the later ones
    // return, and the file is then not saved with half a session.
    int rc = 0;
    if (s->prot == VZ_CLIENT_PROT_VZP) {
        rc |= conf_set_str(h, sec.c_str(), "prot", "vzp");
        rc |= conf_set_int(h, sec.c_str(), "use_ssl", s->use_ssl);
        rc |= conf_set_str(h, sec.c_str(), "ip", s->ip);
        rc |= conf_set_str(h, sec.c_str(), "port", s->port);
        rc |= conf_set_str(h, sec.c_str(), "user", s->user);
        rc |= conf_set_str(h, sec.c_str(), "pwd", s->pwd);
        rc |= conf_set_str(h, sec.c_str(), "bs", s->bs);
        rc |= conf_set_str(h, sec.c_str(), "fmod", s->fmod);
        rc |= conf_set_str(h, sec.c_str(), "dmod", s->dmod);
        rc |= conf_set_str(h, sec.c_str(), "proxy", s->proxy);
    } else if (s->prot == VZ_CLIENT_PROT_NET) {
        rc |= conf_set_str(h, sec.c_str(), "prot", "net");
    } else {
        VZCLI_LOG(LOG2_ERR, "cc->prot=%d error\n", s->prot);
    }
    if (rc != 0 || conf_save(h) != 0)
        return -1;
    // Access is narrowed only when the saved session really carries a password, so saving one
    // without leaves the file's mode alone.
    if (s->prot == VZ_CLIENT_PROT_VZP && s->pwd[0] != '\0')
        vz_conf_restrict_mode(g_client_path);
    return 0;
}

// The file is opened before the name is checked, so an unusable file gives -1 even for an empty
// name, while an empty name with a working file gives 0.
int conf_client_is_exist(const char* name) noexcept {
    conf_handle c = open_client_rw(open_msg::load_failed_br);
    if (c == nullptr)
        return -1;
    if (!valid_name(name))
        return 0;
    return conf_has_section(c.get(), section_of(name).c_str()) != 0 ? 1 : 0;
}

int conf_client_del(const char* name) noexcept {
    if (!valid_name(name))
        return -1;
    conf_handle c = open_client_rw(open_msg::load_failed_br);
    if (c == nullptr)
        return -1;
    // The outcome of the removal is not looked at: the return value tells whether the file was
    // saved, not whether the session had been there.
    conf_del_section(c.get(), section_of(name).c_str());
    return conf_save(c.get()) == 0 ? 0 : -1;
}

int conf_client_copy_move(const char* old_name, const char* new_name) noexcept {
    if (!valid_name(old_name) || !valid_name(new_name))
        return -1;
    conf_handle c = open_client_rw(open_msg::load_failed_br);
    if (c == nullptr)
        return -1;
    // Equal names end here, because the rename would find the new name already taken by the
    // session itself. Nothing is saved, and the session is not checked for existence.
    if (strcmp(old_name, new_name) == 0)
        return 0;
    if (conf_rename_section(c.get(), section_of(old_name).c_str(), section_of(new_name).c_str()) !=
        0)
        return -1;
    return conf_save(c.get()) == 0 ? 0 : -1;
}

int conf_walk_item(conf_walk_cb cb, void* user) noexcept {
    str_vector* names = nullptr;
    {
        // The inner scope closes this handle before the walk, since conf_client_get_info opens the
        // file again for each name. The names are a snapshot: a session that a callback deletes
        // simply fails to load later and is skipped.
        conf_handle c = open_client_rw(open_msg::load_failed_br);
        if (c == nullptr)
            return -1;
        conf_set_str(c.get(), "session/localhost", "prot", "loc");
        conf_set_str(c.get(), "session/network", "prot", "net");
        if (conf_save(c.get()) != 0)
            return -1;
        names = conf_list_sections_match(c.get(), "session/*");
    }
    if (names == nullptr)
        return -1;
    const size_t skip = strlen(kSessionPrefix);
    for (uint32_t i = 0; i < names->count; ++i) {
        // Skipping the 8 characters of "session/" turns "session/work" into "work". The pointer
        // lies inside the list freed after the loop, so a callback that needs the name later must
        // copy it.
        const char* name = names->items[i] + skip;
        if (strcmp(name, "network") == 0 || strcmp(name, "_Quick_Connection") == 0)
            continue;
        vz_client_session s{};
        // The null error record makes a session that does not load drop out silently, without
        // stopping the walk.
        if (conf_client_get_info(name, &s, nullptr) == 0 && cb != nullptr)
            cb(user, name, s.prot);
    }
    str_vector_free(names);
    return 0;
}

// ---- URLs -------------------------------------------------------------------------------

namespace {

// The port to write after the host: empty when the scheme's default is meant. A token
// for the other scheme's default stands for that number (written as a token it would
// not parse as a port).
std::string session_port(const vz_client_session* s) {
    // With use_ssl set, the token VZPS_DEF_PORT gives no port at all, while VZP_DEF_PORT gives
    // "6688", since the vzps scheme would otherwise imply 6686. A plain number is passed on
    // unchanged, even if it equals the default.
    const char* own = s->use_ssl != 0 ? VZPS_DEF_PORT_TOKEN : VZP_DEF_PORT_TOKEN;
    if (s->port[0] == '\0' || strcmp(s->port, own) == 0)
        return {};
    if (strcmp(s->port, VZP_DEF_PORT_TOKEN) == 0)
        return std::to_string(VZP_DEF_PORT);
    if (strcmp(s->port, VZPS_DEF_PORT_TOKEN) == 0)
        return std::to_string(VZPS_DEF_PORT);
    return s->port;
}

int vzp_session_url(const vz_client_session* s, char* url) noexcept {
    std::string text = s->use_ssl != 0 ? "vzps://" : "vzp://";
    if (s->user[0] != '\0') {
        text += s->user;
        // The password is written only after a user name; a session with a password but no user
        // gives a URL without either.
        if (s->pwd[0] != '\0') {
            text += ':';
            text += s->pwd;
        }
        text += '@';
    }
    std::string host = s->ip;
    // The stored form avoids ":" in an address: "fe80__1" turns into "fe80::1" and is then put in
    // brackets, so that its colons cannot be taken for the one before the port.
    for (char& ch : host)
        if (ch == '_')
            ch = ':';
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    text += host;
    const std::string port = session_port(s);
    if (!port.empty())
        text += ":" + port;
    // The caller's buffer holds URL_TEXT_SIZE bytes including the terminator, so a text of exactly
    // that length is refused.
    if (text.size() >= URL_TEXT_SIZE)
        return -1;
    memcpy(url, text.c_str(), text.size() + 1);
    // The proxy is added last, because url_set_query_str edits the finished URL in place.
    if (s->proxy[0] != '\0' && url_set_query_str(url, "proxy", s->proxy) != 0)
        return -1;
    return 0;
}

}  // namespace

int vz_client_session_url(const vz_client_session* s, char* buf, size_t size) noexcept {
    if (s == nullptr || buf == nullptr || size == 0)
        return -1;
    // The URL is built in a full-size local buffer and copied at the end, so a failure part-way
    // never leaves a piece of a URL in buf.
    char url[URL_TEXT_SIZE];
    url[0] = '\0';
    int rc = 0;
    try {
        switch (s->prot) {
            case VZ_CLIENT_PROT_VZP:
                rc = vzp_session_url(s, url);
                break;
            case VZ_CLIENT_PROT_NET:
                rc = str_sprintf_s(url, sizeof url, "net://%s", s->name) <
                             static_cast<int>(sizeof url)
                         ? 0
                         : -1;
                break;
            case VZ_CLIENT_PROT_LOC:
                str_safecopy(url, sizeof url, "loc://");
                break;
            default:
                // Any other protocol leaves the buffer as it was.
                return -1;
        }
    } catch (const std::bad_alloc&) {
        rc = -1;
    }
    // A copy that does not fit is wiped as well, since a cut URL could name another host or path.
    if (rc != 0 || str_safecopy(buf, size, url) != 0) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int vz_client_session_url_by_name(const char* name, char* buf, errp* e) noexcept {
    if (buf == nullptr)
        return -1;
    buf[0] = '\0';
    vz_client_session s{};
    if (conf_client_get_info(name, &s, e) != 0)
        return -1;
    if (vz_client_session_url(&s, buf, URL_TEXT_SIZE) != 0) {
        ERRP_SET(e, VERR_GENERAL, "session '%s': url does not fit", name);
        return -1;
    }
    return 0;
}

int vz_client_resolve_loc(const char* name, char* out, errp* e) noexcept {
    if (out == nullptr)
        return -1;
    out[0] = '\0';
    if (name == nullptr)
        return -1;
    char work[URL_TEXT_SIZE];
    char shown[URL_TEXT_SIZE];
    // Refusing a long name here also guarantees that the plain copy into out below fits, as both
    // buffers have the same size.
    if (str_safecopy(work, sizeof work, name) != 0) {
        ERRP_SET(e, VERR_PARAM, "device name too long");
        return -1;
    }
    url_clean(work);
    if (strncmp(work, "///", 3) != 0) {
        memcpy(out, work, strlen(work) + 1);
        url_clean(out);
        return 0;
    }
    char session[URL_TEXT_SIZE];
    char path[URL_TEXT_SIZE];
    if (url_split_name(work, session, path, 1) != 0) {
        // The name may hold a password or secret query values, so error texts show it through
        // url_shown.
        ERRP_SET(e, VERR_PARAM, "device name [%s] invalid", url_shown(work, shown));
        return -1;
    }
    char url[URL_TEXT_SIZE];
    url[0] = '\0';
    // An empty session name skips the lookup and leaves url empty, which gives the same result as
    // a "loc" session: just the path and its query.
    if (session[0] != '\0' && vz_client_session_url_by_name(session, url, e) != 0)
        return -1;
    if (str_istarts_with(url, "loc://"))
        url[0] = '\0';
    // The query is split off before the path is inserted; otherwise it would be handled as part of
    // the path. The session's URL may already end in "?proxy=name", so both parts go in through
    // the URL helpers and not by plain concatenation.
    char* q = strchr(path, '?');
    if (q != nullptr) {
        *q = '\0';
        if (q[1] != '\0' && url_append_query(url, q + 1) != 0) {
            ERRP_SET(e, VERR_PARAM, "device name [%s] too long", url_shown(work, shown));
            return -1;
        }
    }
    if (path[0] != '\0' && url_append_path(url, path) != 0) {
        ERRP_SET(e, VERR_PARAM, "device name [%s] too long", url_shown(work, shown));
        return -1;
    }
    url_clean(url);
    memcpy(out, url, strlen(url) + 1);
    return 0;
}

int vz_client_resolve_loc_inplace(char* name, errp* e) noexcept {
    if (name == nullptr)
        return -1;
    // The local buffer is needed because vz_client_resolve_loc empties its output first: given the
    // same buffer for both, it would erase the name before reading it, and a failure would lose
    // it.
    char out[URL_TEXT_SIZE];
    if (vz_client_resolve_loc(name, out, e) != 0)
        return -1;
    memcpy(name, out, strlen(out) + 1);
    return 0;
}
