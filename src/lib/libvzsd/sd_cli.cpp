// Remote-disk client, the session: start-up, connect, logins, server information,
// reconnection, the end of a session, handles, last-error accessors and the two control
// carriers. See sd_cli.h.
#include "libvzsd/sd_cli.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <new>

#include "libpal/comm/os_assert.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/var_chk.h"
#include "libpwd/libpwd.h"
#include "libvzcli/url_shown.h"

// Gives the log lines of this client one fixed tag, so a caller passes just the level, the format
// and its arguments.
#define SD_LOG(flags, ...) LOG2_AT("sdcli", (flags), __VA_ARGS__)

namespace {

// Set by the first start-up and cleared by vzsd_cli_fini. It is atomic because the test and the
// set must be one step when several threads start the library.
std::atomic<bool> g_started{false};

// Room of a handshake challenge: 256 characters; one more shows a longer one.
constexpr int kCertSize = 258;
constexpr int kCertMax = 256;
constexpr int kInfoSize = 4096;

// Reads the leading type word before the handle's real type is known, so it must stay the first
// member of the session, file and directory records. memcpy avoids reading through a pointer of
// the wrong type. The handle must not be null.
int32_t read_type(const void* handle) noexcept {
    int32_t t = -1;
    memcpy(&t, handle, sizeof t);
    return t;
}

// A block size from the URL: the low 32 bits of the size; 0 or below gives the default,
// and the largest keeps a packed frame inside the 24-bit length.
int32_t block_size_of(const char* url, const char* key, int32_t def) noexcept {
    // The cut to 32 bits comes before the range test. A size of 4294967296 becomes 0 and
    // 3221225472 becomes negative, so both give the default, while 5368709120 becomes 1073741824
    // and is then held at VZSD_BLOCK_SIZE_MAX.
    const auto v = static_cast<int32_t>(
        static_cast<uint32_t>(url_get_query_size(url, key, static_cast<uint64_t>(def))));
    if (v <= 0)
        return def;
    return v > VZSD_BLOCK_SIZE_MAX ? VZSD_BLOCK_SIZE_MAX : v;
}

// Packs a version text into the 0xMMmmpp00 word the request catalogue compares.
uint32_t ver_word(const char* text) noexcept {
    // The parsed version holds its parts in 16-bit fields, the leading one at the top. Each part
    // is held at 255 so that it cannot spill into the byte above: "1.8.2" gives 0x01080200, and a
    // part of 300 is packed as 255.
    const uint64_t v = str_version_parse(text);
    auto part = [v](int shift) {
        const uint64_t p = (v >> shift) & 0xffff;
        return static_cast<uint32_t>(p > 255 ? 255 : p);
    };
    return (part(48) << 24) | (part(32) << 16) | (part(16) << 8);
}

// A missing text becomes an empty string, so a null result means just one thing to the caller: the
// allocation failed.
char* dup_or_empty(const char* text) noexcept {
    return os_strdup(text != nullptr ? text : "");
}

// Overwrites the text before its memory goes back to the allocator, and clears the caller's
// pointer so that a second call does nothing.
void wipe_free(char*& text) noexcept {
    if (text != nullptr) {
        str_wipe(text);
        os_free(text);
        text = nullptr;
    }
}

// Frees what the session holds and the record itself; the secrets are overwritten.
void session_free(vzsd_cli_ctx* s) noexcept {
    if (s == nullptr)
        return;
    // The members go first and the record last, since each of these calls still reads from it.
    vzsd_cli_ctx_free(s);
    zcomp_close(&s->pack);
    mem_ptr_exit(&s->files);
    mem_ptr_exit(&s->dirs);
    os_free(s->host);
    wipe_free(s->user);
    wipe_free(s->passwd);
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // be freed. The URL is wiped too, as it was built from the parsed parts, which can include the
    // user and password.
    explicit_bzero(s->login_key, sizeof s->login_key);
    explicit_bzero(s->url, sizeof s->url);
    delete s;
}

}  // namespace

// ---- start-up -------------------------------------------------------------------------

int vzsd_cli_init() noexcept {
    // exchange returns the old value, so of several callers just the one that saw false goes on to
    // zcomp_init.
    if (g_started.exchange(true))
        return 0;
    // The reply rule tables of the catalogue are constant tables (sd_req.cpp): nothing
    // to fill at run time.
    zcomp_init();
    return 0;
}

// Only clears the flag, so that a later vzsd_cli_init runs zcomp_init again.
void vzsd_cli_fini() noexcept {
    g_started.store(false);
}

// ---- status -------------------------------------------------------------------------------

int vzsd_cli_status(vzsd_cli_ctx* s, int st) noexcept {
    // A refused request put nothing on the stream, so the connection stays open and usable. Only
    // the error record changes.
    if (st == VZSD_NOT_SENT) {
        ERRP_SET(s->err, VERR_PARAM, "request refused before sending");
        return st;
    }
    // These statuses mean the exchange itself broke. VZSD_SRV_ERROR is not among them: the server
    // did answer, the stream is still in step, and the connection is kept.
    const bool failed = st == VZSD_NET_ERROR || st == VZSD_NET_DATA_ERROR ||
                        st == VZSD_TIMEOUT_ERROR || st == VZSD_DATA_LEN_ERROR ||
                        st == VZSD_SEND_ERROR;
    // Read before closing: closing clears the stop word.
    const bool stopped = s->user_stop.load() != 0 || s->conn.stop.load() != 0 ||
                         (s->conn.cancel != nullptr && s->conn.cancel->flag.load() != 0);
    // A reply that did not parse, or a failed exchange, leaves the stream at an unknown
    // place: a late reply must never pass for the answer to the next request.
    if (failed && s->fix_running == 0 && s->conn.handle != nullptr)
        net_close(&s->conn);
    // The general mapping is written first so that the cancelled text below can replace it. In the
    // other order a stopped transfer would be reported as a network error.
    vzsd_cli_set_last_error(s, st);
    // A transfer the user stopped says so, whatever the connection made of it (and is
    // never restarted).
    if (failed && stopped)
        ERRP_SET(s->err, VERR_CANCELLED, "cancelled");
    // The status is returned unchanged even when the record now says cancelled, so callers still
    // compare it with VZSD_OK.
    return st;
}

// ---- handles ------------------------------------------------------------------------------

vzsd_cli_ctx* cli_get_ctx(void* handle, uint64_t* fd) noexcept {
    // Null is caught here because read_type would read through it.
    if (handle == nullptr) {
        SD_LOG(LOG2_ERR, "invalid handle\n");
        return nullptr;
    }
    // The type word decides which record the pointer is cast to. A file or directory leads to its
    // session through its ctx member, so the session must outlive its handles. For an unknown word
    // *fd is left as the caller set it.
    switch (read_type(handle)) {
        case VZSD_HANDLE_CTX:
            if (fd != nullptr)
                *fd = 0;
            return static_cast<vzsd_cli_ctx*>(handle);
        case VZSD_HANDLE_FILE: {
            auto* f = static_cast<vzsd_cli_file*>(handle);
            if (fd != nullptr)
                *fd = f->fd;
            return f->ctx;
        }
        case VZSD_HANDLE_DIR: {
            auto* d = static_cast<vzsd_cli_dir*>(handle);
            if (fd != nullptr)
                *fd = d->fd;
            return d->ctx;
        }
        default:
            SD_LOG(LOG2_ERR, "invalid handle\n");
            return nullptr;
    }
}

// A text that parses to zero counts as older than every version, just like an empty one, so a
// server with an unreadable version gets no newer features.
bool vzsd_cli_ver_ge(const vzsd_cli_ctx* s, const char* ver) noexcept {
    return s->ver[0] != '\0' && str_version_parse(s->ver) != 0 && str_version_cmp(s->ver, ver) >= 0;
}

bool vzsd_cli_gate(vzsd_cli_ctx* s, const char* ver, const char* func) noexcept {
    if (vzsd_cli_ver_ge(s, ver))
        return true;
    // Calls errp_set directly, not the ERRP_SET macro, so that the record names the operation that
    // was refused and not this helper.
    errp_set(s->err, __FILE__, __LINE__, func, VERR_NOT_IMPLEMENTED, "%s", VZSD_UPGRADE_TEXT);
    return false;
}

// The type word picks the array, and anything that is not a directory goes into files. A handle in
// an array is freed by vzsd_cli_exit_imp, so one that is freed earlier must first be taken out
// with vzsd_cli_handle_del, or it would be freed twice.
int vzsd_cli_handle_add(vzsd_cli_ctx* s, void* handle) noexcept {
    mem_ptr* a = read_type(handle) == VZSD_HANDLE_DIR ? &s->dirs : &s->files;
    return mem_ptr_add(a, handle) == 0 ? 0 : -1;
}

// Only takes the pointer out of its array. The type word is read from the handle, so this must run
// before the handle is freed.
void vzsd_cli_handle_del(vzsd_cli_ctx* s, void* handle) noexcept {
    mem_ptr* a = read_type(handle) == VZSD_HANDLE_DIR ? &s->dirs : &s->files;
    mem_ptr_del(a, handle);
}

bool vzsd_cli_connected(const vzsd_cli_ctx* s) noexcept {
    return s->conn.handle != nullptr;
}

// The record starts zeroed, so fd and offset are 0 until the opening operation fills them. Null
// means no memory, and the error record is not touched here, so the caller has to report it.
vzsd_cli_file* vzsd_cli_file_new(vzsd_cli_ctx* s, const char* path, int32_t mode) noexcept {
    auto* f = new (std::nothrow) vzsd_cli_file{};
    if (f == nullptr)
        return nullptr;
    f->path = os_strdup(path != nullptr ? path : "");
    if (f->path == nullptr) {
        delete f;
        return nullptr;
    }
    f->handle_type = VZSD_HANDLE_FILE;
    f->ctx = s;
    f->mode = mode;
    // The flag doubles as the initial state: 1 on a Windows server, where both time-outs are still
    // to be sent for this file, and 0 elsewhere.
    f->rd_timeout = s->windows;
    f->wr_timeout = s->windows;
    return f;
}

// Frees the local record only. The server's descriptor is closed separately with cli_close, as
// vzsd_cli_exit_imp does.
void vzsd_cli_file_free(vzsd_cli_file* f) noexcept {
    if (f == nullptr)
        return;
    os_free(f->path);
    delete f;
}

vzsd_cli_dir* vzsd_cli_dir_new(vzsd_cli_ctx* s, uint64_t fd) noexcept {
    auto* d = new (std::nothrow) vzsd_cli_dir{};
    if (d == nullptr)
        return nullptr;
    d->handle_type = VZSD_HANDLE_DIR;
    d->ctx = s;
    d->fd = fd;
    // No batch has been fetched yet, and 0 would be taken for the first line of one. The batch
    // pointer stays null until the first read.
    d->cursor = -1;
    return d;
}

void vzsd_cli_dir_free(vzsd_cli_dir* d) noexcept {
    if (d == nullptr)
        return;
    // The batch belongs to the handle and is still null when the listing was never read.
    os_free(d->batch);
    delete d;
}

// ---- server information ---------------------------------------------------------------

void vzsd_cli_parse_info(vzsd_cli_ctx* s, const char* info) noexcept {
    char plat[64] = "";
    char arch[64] = "";
    char bit[8] = "";
    char order[16] = "";
    char is_root[4] = "";
    // These two live in the session, so they are emptied before parsing and a second parse cannot
    // show values from an earlier text.
    s->ver[0] = '\0';
    s->log_file[0] = '\0';
    struct key_room {
        const char* key;
        char* buf;
        size_t size;
    };
    const key_room keys[] = {
        {"ver", s->ver, sizeof s->ver},                 // every version gate
        {"plat", plat, sizeof plat},                    // the "windows" flag
        {"arch", arch, sizeof arch},                    // read, not used further
        {"bit", bit, sizeof bit},                       // read, not used further
        {"order", order, sizeof order},                 // read, not used further
        {"is_root", is_root, sizeof is_root},           // read, not used further
        {"log_file", s->log_file, sizeof s->log_file},  // vzsd_cli_log_path
    };
    // One table drives the lookup, so a new key needs just a new row. A null info takes the same
    // path as a missing key and empties every value.
    for (const key_room& k : keys) {
        if (info == nullptr || str_kv_get_bracket(info, k.key, k.buf, k.size) != 0)
            k.buf[0] = '\0';
    }
    // The flags are worked out after the loop because vzsd_cli_ver_ge reads s->ver, which the loop
    // fills. For "1.7.0" v153 and v164 become 1 and v182 becomes 0.
    s->v153 = vzsd_cli_ver_ge(s, "1.5.3") ? 1 : 0;
    s->v164 = vzsd_cli_ver_ge(s, "1.6.4") ? 1 : 0;
    s->v182 = vzsd_cli_ver_ge(s, "1.8.2") ? 1 : 0;
    s->windows = strcmp(plat, "windows") == 0 ? 1 : 0;
    // Without a version text the word is 0, which is below that of any real version.
    s->srv_ver = s->ver[0] != '\0' ? ver_word(s->ver) : 0;
}

// ---- logins -----------------------------------------------------------------------------

int vzsd_cli_login_plain(vzsd_cli_ctx* s, const char* user, const char* passwd) noexcept {
    char sha[64];
    libpwd_sha_pwd(passwd != nullptr ? passwd : "", sha, sizeof sha);
    const int st = cli_init1(s, user != nullptr ? user : "", sha);
    explicit_bzero(sha, sizeof sha);
    if (st != VZSD_OK)
        SD_LOG(LOG2_DBG, "client_recv_response ret=%d error: %s\n", st, vzsd_status_name(st));
    return st;
}

// A handshake of two requests: cli_init2 brings the key version and a challenge, libpwd_build_key
// combines both with the user and password, and cli_init3 sends the resulting key. The key stays
// in the session until session_free wipes it.
int vzsd_cli_login_key(vzsd_cli_ctx* s, const char* user, const char* passwd) noexcept {
    const char* u = user != nullptr ? user : "";
    int32_t ver = 0;
    char cert[kCertSize] = "";
    int st = cli_init2(s, u, &ver, cert, kCertSize);
    if (st != VZSD_OK) {
        SD_LOG(LOG2_DBG, "client_recv_response ret=%d error: %s\n", st, vzsd_status_name(st));
        return st;
    }
    const size_t clen = strlen(cert);
    // The buffer holds 257 characters and the closing zero, so a length of 257 shows a challenge
    // that was too long or cut off, while 256 still passes.
    if (clen == 0 || clen > static_cast<size_t>(kCertMax)) {
        // A challenge longer than its room (or none at all) is not the protocol's.
        SD_LOG(LOG2_DBG, "cli_init2 challenge len=%u error\n", static_cast<unsigned>(clen));
        return VZSD_NET_DATA_ERROR;
    }
    const int kr = libpwd_build_key(u, passwd != nullptr ? passwd : "", ver, cert, s->login_key,
                                    sizeof s->login_key);
    explicit_bzero(cert, sizeof cert);
    // A key that cannot be built is reported as bad network data. Through vzsd_cli_status that
    // also closes the connection, so the half-finished handshake is not continued.
    if (kr != 0)
        return VZSD_NET_DATA_ERROR;
    st = cli_init3(s, s->login_key);
    if (st != VZSD_OK)
        SD_LOG(LOG2_DBG, "cli_init3 ret=%d error: %s\n", st, vzsd_status_name(st));
    return st;
}

int vzsd_cli_login(vzsd_cli_ctx* s, const char* user, const char* passwd) noexcept {
    // The probe: a server without a login accepts the user ":".
    const int st = cli_init1(s, ":", "");
    // Success means no login is needed, and any other failure is final. Only a server error can
    // mean that the probe user was turned down.
    if (st != VZSD_SRV_ERROR)
        return st;
    // Server error 1 is the one answer that leads to a real login. Any other server error goes
    // back to the caller as it is.
    if (s->srv_errno != 1)
        return st;
    // Protocol version 1 takes the password digest, every other version the handshake. peer_ver is
    // looked at only after the probe has been answered.
    return s->peer_ver == 1 ? vzsd_cli_login_plain(s, user, passwd)
                            : vzsd_cli_login_key(s, user, passwd);
}

// ---- connect ----------------------------------------------------------------------------

namespace {

// Steps after the connection is open: login, pack agreement, server information and
// the handle arrays. 0, or -1 with the reason in the error record.
int connect_rest(vzsd_cli_ctx* s, const str_url& u, int login, const char* pack) noexcept {
    if (login != 0) {
        // The login comes before the pack agreement and the information request, so a refused
        // login ends the connect before either is sent. With login 0 both still run, without a
        // login.
        const int st = vzsd_cli_login(s, u.user, u.passwd);
        if (st != VZSD_OK) {
            SD_LOG(LOG2_DBG, "cli_init ret=%d\n", st);
            vzsd_cli_status(s, st);
            return -1;
        }
    }
    SD_LOG(LOG2_DBG,
           "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d rdir_size=%d "
           "pack=[%s]\n",
           s->host, s->port, s->read_timeout, s->write_timeout, s->block_size, s->rdir_size, pack);
    char name[ZCOMP_NAME_SIZE];
    // vzsd_cli_ioctl takes a writable pointer, so it gets a copy. The caller has already checked
    // that the name fits, so nothing is cut off.
    str_safecopy(name, pack);
    // A length of -1 marks the data as text that ends in a zero byte. The failure is already in
    // the error record, so it is not mapped again.
    if (vzsd_cli_ioctl(s, VZSD_IOCTL_PACK, name, -1) != 0)
        return -1;
    char* info = static_cast<char*>(os_malloc(kInfoSize));
    if (info == nullptr) {
        ERRP_SET(s->err, VERR_NO_MEMORY, "memory allocation failed");
        return -1;
    }
    const int st = cli_info(s, info, kInfoSize);
    if (st != VZSD_OK) {
        os_free(info);
        vzsd_cli_status(s, st);
        return -1;
    }
    // Must follow the login and the request: until the text is parsed the version flags are unset
    // and vzsd_cli_gate refuses everything.
    vzsd_cli_parse_info(s, info);
    os_free(info);
    if (mem_ptr_init(&s->files) != 0 || mem_ptr_init(&s->dirs) != 0) {
        ERRP_SET(s->err, VERR_NO_MEMORY, "memory allocation failed");
        return -1;
    }
    vzsd_cli_set_last_error(s, VZSD_OK);
    return 0;
}

}  // namespace

vzsd_cli_ctx* vzsd_cli_connect3_imp(const char* url, net_cancel* cancel, int login,
                                    errp* e) noexcept {
    // The record is the only way to give a reason for a null result, so a missing one is treated
    // as a fatal programming error.
    PL_CHECK_FATAL_TAG("sdcli", e != nullptr, "errp!=NULL");
    str_url u{};
    char storage[URL_STORAGE_SIZE];
    if (url == nullptr || url_parse(&u, storage, url) != 0) {
        errp_set(e, __FILE__, __LINE__, __func__, VERR_PARAM, nullptr);
        return nullptr;
    }
    // Port 0 means the URL named none: "vzps" in any letter case gets 6686, everything else 6688.
    // This comes before url_build, so the URL kept for reconnecting is built with the chosen port.
    if (u.port == 0)
        u.port = strcasecmp(u.protocol, "vzps") == 0 ? VZSD_PORT_TLS : VZSD_PORT;
    // Both time-outs are given in seconds, from 1 to 600, and stored below in milliseconds, so the
    // default of 15 becomes 15000.
    const int rt = var_int_check(url_get_query_int(url, "read_timeout", VZSD_READ_TIMEOUT_DEF),
                                 "read_timeout", 1, VZSD_TIMEOUT_MAX, VZSD_READ_TIMEOUT_DEF);
    const int wt = var_int_check(url_get_query_int(url, "write_timeout", VZSD_WRITE_TIMEOUT_DEF),
                                 "write_timeout", 1, VZSD_TIMEOUT_MAX, VZSD_WRITE_TIMEOUT_DEF);
    // The pack name travels as a field and names the codec: one that does not fit the
    // codec's name is refused here, before anything is sent.
    char pack[URL_PART_SIZE];
    url_get_query_str(url, "pack", VZSD_PACK_DEF, pack, sizeof pack);
    if (strlen(pack) >= static_cast<size_t>(ZCOMP_NAME_SIZE)) {
        ERRP_SET(e, VERR_PARAM, "pack name too long");
        return nullptr;
    }

    auto* s = new (std::nothrow) vzsd_cli_ctx{};
    if (s == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, "memory allocation failed");
        return nullptr;
    }
    s->handle_type = VZSD_HANDLE_CTX;
    // The session keeps the caller's pointer, not a copy, so the record must live as long as the
    // session.
    s->err = e;
    // Also a borrowed pointer, and it may be null. vzsd_cli_clear_cancel detaches it when the
    // caller's record ends before the session does.
    s->conn.cancel = cancel;
    s->conn.type = NET_TCP_TYPE;
    s->read_timeout = rt * 1000;
    s->write_timeout = wt * 1000;
    s->conn.timeout = s->read_timeout;
    s->port = u.port;
    // The parsed parts live in this call's stack frame. The session therefore keeps its own URL,
    // host, user and password, which vzsd_cli_reconnect and the log lines need later.
    url_build(&u, s->url);
    char shown[URL_TEXT_SIZE];
    // Logs the form that url_shown makes, not the kept URL itself, which may contain the login.
    SD_LOG(LOG2_DBG, "url=[%s]\n", url_shown(s->url, shown));
    s->host = os_strdup(u.host);
    s->user = dup_or_empty(u.user);
    s->passwd = dup_or_empty(u.passwd);
    // All copies are checked together, so one exit covers every failure. An empty kept URL is the
    // sign that the parts did not fit into it.
    if (s->url[0] == '\0' || s->host == nullptr || s->user == nullptr || s->passwd == nullptr) {
        ERRP_SET(e, s->url[0] == '\0' ? VERR_PARAM : VERR_NO_MEMORY, "%s",
                 s->url[0] == '\0' ? "url too long" : "memory allocation failed");
        session_free(s);
        return nullptr;
    }
    if (net_open2(&s->conn, s->url, e) != 0) {
        SD_LOG(LOG2_DBG, "connect ip=%s port=%d failed\n", s->host, s->port);
        session_free(s);
        return nullptr;
    }
    // The sizes are read from the caller's URL and must be set before connect_rest, which logs
    // them and sends the first requests.
    s->block_size = block_size_of(url, "mblock-size", VZSD_BLOCK_SIZE_DEF);
    s->rdir_size = block_size_of(url, "rdir-size", VZSD_RDIR_SIZE_DEF);
    if (connect_rest(s, u, login, pack) != 0) {
        session_free(s);
        return nullptr;
    }
    return s;
}

vzsd_cli_ctx* vzsd_cli_connect(const char* url, net_cancel* cancel, errp* e) noexcept {
    return vzsd_cli_connect3_imp(url, cancel, 1, e);
}

vzsd_cli_ctx* vzsd_cli_connect_nocancel(const char* url, errp* e) noexcept {
    return vzsd_cli_connect3_imp(url, nullptr, 1, e);
}

vzsd_cli_ctx* vzsd_cli_connect_nologin(const char* url, errp* e) noexcept {
    return vzsd_cli_connect3_imp(url, nullptr, 0, e);
}

int vzsd_cli_reconnect(vzsd_cli_ctx* s) noexcept {
    if (s == nullptr)
        return -1;
    if (s->conn.handle != nullptr)
        net_close(&s->conn);
    // Stop marks left on the connection are cleared before it is opened, or the new connection
    // would start out stopped.
    net_clear_flags(&s->conn);
    s->user_stop.store(0);  // a reconnection asked for after a stop goes on
    // Takes the reason when the session has no error record, because net_open2 needs somewhere to
    // write it.
    errp local{};
    if (net_open2(&s->conn, s->url, s->err != nullptr ? s->err : &local) != 0)
        return -1;
    // Only the connection and the login are renewed. Handles in the session's arrays keep the
    // descriptors of the old connection, so code that goes on using them must reopen them first.
    const int st = vzsd_cli_login(s, s->user, s->passwd);
    if (st != VZSD_OK) {
        vzsd_cli_status(s, st);
        return -1;
    }
    return 0;
}

// ---- end of a session -------------------------------------------------------------------

int vzsd_cli_exit_imp(vzsd_cli_ctx* s, int notify) noexcept {
    if (s == nullptr)
        return 0;
    SD_LOG(LOG2_VERB, "==>\n");
    for (uint32_t i = 0; i < s->files.count; i++) {
        auto* f = static_cast<vzsd_cli_file*>(s->files.items[i]);
        // The close result goes through vzsd_cli_status so that a broken exchange gives up the
        // connection. The next vzsd_cli_connected test then fails, and the remaining handles are
        // freed without more requests.
        if (notify != 0 && vzsd_cli_connected(s))
            vzsd_cli_status(s, cli_close(s, f->fd));
        vzsd_cli_file_free(f);
    }
    mem_ptr_exit(&s->files);
    for (uint32_t i = 0; i < s->dirs.count; i++) {
        auto* d = static_cast<vzsd_cli_dir*>(s->dirs.items[i]);
        if (notify != 0 && vzsd_cli_connected(s))
            vzsd_cli_status(s, cli_closedir(s, d->fd));
        vzsd_cli_dir_free(d);
    }
    mem_ptr_exit(&s->dirs);
    int rc = 0;
    // Tested again because closing the handles may have lost the connection. In that case rc stays
    // 0.
    if (notify != 0 && vzsd_cli_connected(s))
        rc = cli_exit(s);
    session_free(s);
    SD_LOG(LOG2_VERB, "<==\n");
    return rc;
}

int vzsd_cli_exit(vzsd_cli_ctx* s) noexcept {
    return vzsd_cli_exit_imp(s, 1);
}

// Frees everything without sending close or exit requests, for when the server should not or
// cannot be told.
int vzsd_cli_exit_quiet(vzsd_cli_ctx* s) noexcept {
    return vzsd_cli_exit_imp(s, 0);
}

// ---- last error and accessors ---------------------------------------------------------

const char* vzsd_cli_last_error_text(void* handle) noexcept {
    vzsd_cli_ctx* s = cli_get_ctx(handle, nullptr);
    if (s == nullptr)
        return "invalid handle";
    return s->err != nullptr ? errp_msg(s->err) : "";
}

// An invalid handle gives -1 and a session without an error record gives 0, so a 0 does not prove
// that a record exists.
int vzsd_cli_last_errno(void* handle) noexcept {
    vzsd_cli_ctx* s = cli_get_ctx(handle, nullptr);
    if (s == nullptr)
        return -1;
    return s->err != nullptr ? s->err->code : 0;
}

int vzsd_cli_set_last_errno(void* handle, int code) noexcept {
    vzsd_cli_ctx* s = cli_get_ctx(handle, nullptr);
    if (s != nullptr)
        errp_set(s->err, __FILE__, __LINE__, __func__, code, nullptr);
    return 0;
}

// Copies the record, so the caller's copy stays as it is when the session's record changes. With
// an invalid handle e is left untouched.
void vzsd_cli_get_errp(void* handle, errp* e) noexcept {
    vzsd_cli_ctx* s = cli_get_ctx(handle, nullptr);
    if (s != nullptr && s->err != nullptr && e != nullptr)
        errp_copy(e, s->err);
}

// Answers from the value kept in the session and sends no request.
int vzsd_cli_get_os_type(vzsd_cli_ctx* s, int32_t* os_type) noexcept {
    if (os_type != nullptr)
        *os_type = s->os_type;
    return 0;
}

// The result points into the session and ends with it. It is an empty string when the server
// passed the gate but its information held no log path. Null means the gate refused, with the
// reason in the error record.
const char* vzsd_cli_log_path(vzsd_cli_ctx* s) noexcept {
    if (!vzsd_cli_gate(s, "1.8.2", __func__))
        return nullptr;
    return s->log_file;
}

// An invalid handle gives 0, the same answer as an older server.
int vzsd_cli_is_v182(void* handle) noexcept {
    const vzsd_cli_ctx* s = cli_get_ctx(handle, nullptr);
    return s != nullptr && s->v182 != 0 ? 1 : 0;
}

// Asks the server again and hands over the raw text. It is not parsed, so the session's version
// flags stay as the connect set them.
int vzsd_cli_get_info_text(vzsd_cli_ctx* s, char* buf, int32_t size) noexcept {
    if (buf == nullptr || size <= 0) {
        ERRP_SET(s->err, VERR_PARAM, "no room for the server information");
        return -1;
    }
    return vzsd_cli_status(s, cli_info(s, buf, size)) == VZSD_OK ? 0 : -1;
}

// Only stores to atomic words, which is why another thread may call it during a transfer. The
// running operation notices the stop by itself, and vzsd_cli_status then records it as cancelled.
int vzsd_cli_stop(vzsd_cli_ctx* s) noexcept {
    if (s != nullptr) {
        s->user_stop.store(1);  // kept when closing the connection clears the stop word
        s->conn.stop.store(1);
    }
    return 0;
}

// After this the session no longer reads the cancel record, which vzsd_cli_status would otherwise
// do on its next call.
void vzsd_cli_clear_cancel(vzsd_cli_ctx* s) noexcept {
    if (s != nullptr)
        s->conn.cancel = nullptr;
}

// ---- control carriers -------------------------------------------------------------------

namespace {

// Request 20 command VZSD_IOCTL_PACK, then the compressor reopened by the agreed name.
int pack_agree(vzsd_cli_ctx* s, uint64_t fd, const char* name) noexcept {
    if (strlen(name) >= static_cast<size_t>(ZCOMP_NAME_SIZE)) {
        ERRP_SET(s->err, VERR_PARAM, "pack name too long");
        return -1;
    }
    // The server must accept the codec before the local compressor changes, or the two sides would
    // pack differently. A refusal leaves the session's compressor as it was.
    int st = cli_file_ioctl(s, fd, VZSD_IOCTL_PACK, name, -1);
    if (st == VZSD_OK) {
        // The copy is skipped when the names are equal, which also covers a caller that passes the
        // session's own name buffer.
        if (strcmp(name, s->pack.name) != 0)
            str_safecopy(s->pack.name, name);
        // Cleared so that the number of the earlier codec is not carried into the reopening.
        s->pack.id = 0;
        if (zcomp_open_ex(&s->pack) != 0) {
            SD_LOG(LOG2_DBG, "cli_ioctl_imp ret=%d\n", -1);
            st = -1;
        }
    }
    return vzsd_cli_status(s, st) == VZSD_OK ? 0 : -1;
}

// The record a local code fills or reads must be whole.
bool room_for(vzsd_cli_ctx* s, const void* data, int32_t len, size_t need) noexcept {
    // The sign is tested before the cast, because -1 as size_t would be the largest value and pass
    // as enough room.
    if (data != nullptr && len >= 0 && static_cast<size_t>(len) >= need)
        return true;
    ERRP_SET(s->err, VERR_PARAM, "ioctl buffer too small");
    return false;
}

}  // namespace

int vzsd_cli_ioctl(void* handle, int32_t code, void* data, int32_t len) noexcept {
    uint64_t fd = 0;
    // A session handle gives descriptor 0 and a file or directory its own, so the same codes work
    // on all three kinds.
    vzsd_cli_ctx* s = cli_get_ctx(handle, &fd);
    if (s == nullptr)
        return -1;
    int st = VZSD_OK;
    switch (code) {
        case VZSD_IOCTL_GET_INFO:
            if (!room_for(s, data, len, sizeof(vzsd_cli_info)))
                return -1;
            st = cli_get_info(s, fd, static_cast<vzsd_cli_info*>(data));
            break;
        case VZSD_IOCTL_ERR_CLASS: {
            if (!room_for(s, data, len, sizeof(int32_t)))
                return -1;
            // No request and no change of the error record.
            const int32_t cls = s->srv_errno == 0 ? 0 : os_type_pair_map(s->os_type, s->srv_errno);
            // memcpy because the caller's buffer may not be aligned for an int32_t.
            memcpy(data, &cls, sizeof cls);
            return 0;
        }
        case VZSD_IOCTL_FSTAT:
            if (!room_for(s, data, len, sizeof(vzsd_cli_stat)))
                return -1;
            st = cli_fstat(s, fd, static_cast<vzsd_cli_stat*>(data));
            break;
        case VZSD_IOCTL_SET_TIMES:
            if (!room_for(s, data, len, sizeof(vzsd_cli_times)))
                return -1;
            st = cli_set_times(s, fd, static_cast<const vzsd_cli_times*>(data));
            break;
        case VZSD_IOCTL_RANGE_OP:
            if (!room_for(s, data, len, sizeof(vzsd_cli_range)))
                return -1;
            st = cli_range_op(s, fd, static_cast<const vzsd_cli_range*>(data));
            break;
        case VZSD_IOCTL_PACK:
            // A length of 0 or more must cover the closing zero, since the name is used as a
            // string below: "lz4" with length 3 is refused and with 4 accepted. A negative length
            // promises a zero-terminated text and is not checked.
            if (data == nullptr ||
                (len >= 0 && memchr(data, 0, static_cast<size_t>(len)) == nullptr)) {
                ERRP_SET(s->err, VERR_PARAM, "pack name is not a text");
                return -1;
            }
            return pack_agree(s, fd, static_cast<const char*>(data));
        default:
            // Everything else, including the two time-out codes and negative codes, is passed on
            // as it is. No size is checked here, so the caller must give a length that matches the
            // data.
            st = cli_file_ioctl(s, fd, code, data, len);
            break;
    }
    return vzsd_cli_status(s, st) == VZSD_OK ? 0 : -1;
}

int vzsd_cli_ioctl2(void* handle, int32_t cmd, const void* data, int32_t len, void* out,
                    int32_t room, int32_t* out_len) noexcept {
    uint64_t fd = 0;
    vzsd_cli_ctx* s = cli_get_ctx(handle, &fd);
    if (s == nullptr)
        return -1;
    // Without a buffer there is no room, whatever the caller passed, so the reply copy is never
    // told of space that does not exist.
    if (out == nullptr)
        room = 0;
    const int st = cli_ioctl_imp(s, fd, cmd, data, len, out, room, out_len, nullptr);
    return vzsd_cli_status(s, st) == VZSD_OK ? 0 : -1;
}

int vzsd_cli_ioctl2_ref(void* handle, int32_t cmd, const void* data, int32_t len, const void** out,
                        int32_t room, int32_t* out_len) noexcept {
    uint64_t fd = 0;
    vzsd_cli_ctx* s = cli_get_ctx(handle, &fd);
    if (s == nullptr)
        return -1;
    // Starts as null so that the caller gets null, not an old pointer, when the request sets no
    // position. *out is written on failure as well, so the return value must be checked before the
    // pointer is used.
    const void* pos = nullptr;
    const int st = cli_ioctl_imp(s, fd, cmd, data, len, nullptr, room, out_len, &pos);
    if (out != nullptr)
        *out = pos;
    return vzsd_cli_status(s, st) == VZSD_OK ? 0 : -1;
}
