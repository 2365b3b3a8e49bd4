// Client configuration: the client file vz_client.ini and the saved sessions in it.
//
// The file has a "conf" section (connect_timeout, read_timeout, write_timeout in seconds,
// cache_dir) and one section "session/<name>" per saved connection. At start-up the
// block layer finds the configuration directory (vz_conf_find_dir), which also publishes
// the proxy file (VZ_PROXY_FILE) and the cache directory (VZ_CACHE). Device names of the
// form "///session/path" resolve to the session's URL with the path inserted
// (vz_client_resolve_loc); vz_conf_get_timeouts fills the time-out options of a device
// URL that it does not carry.
//
// The two process-wide paths are set once at start-up and only read afterwards. Each
// operation opens the file, reads or changes it, saves it and closes it again, so edits by
// other programs between operations are seen.
//
// Passwords: a session's "pwd" is stored as text (earlier writers did so, and there is
// no key this program could hide it with that the file's reader would not also hold). The
// file is what protects it: files created here are 0600, a file that gets a password
// written is narrowed to its owner, and reading a password from a file that others may
// read logs a warning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/errp.h"

inline constexpr size_t VZ_CONF_PATH_SIZE = 4096;  // each process-wide path, terminator included
inline constexpr char VZ_CLIENT_INI[] = "vz_client.ini";
inline constexpr char VZ_PROXY_INI[] = "vz_proxy.ini";
inline constexpr char VZ_CLIENT_GUI_INI[] = "vzdk-gui-user.ini";

// Defaults of the "conf" section's time-outs, seconds.
inline constexpr int VZ_CONF_CONNECT_TIMEOUT_DEF = 6;
inline constexpr int VZ_CONF_READ_TIMEOUT_DEF = 15;
inline constexpr int VZ_CONF_WRITE_TIMEOUT_DEF = 8;

// Default ports of the remote-disk schemes, and the "port" tokens that stand for them.
inline constexpr int VZP_DEF_PORT = 6688;
inline constexpr int VZPS_DEF_PORT = 6686;
inline constexpr char VZP_DEF_PORT_TOKEN[] = "VZP_DEF_PORT";
inline constexpr char VZPS_DEF_PORT_TOKEN[] = "VZPS_DEF_PORT";

// Protocols of a session ("prot"). The values are fixed.
enum vz_client_prot : int {
    VZ_CLIENT_PROT_LOC = 2,  // "loc": the path stays local
    VZ_CLIENT_PROT_NET = 3,  // "net": the network view
    VZ_CLIENT_PROT_VZP = 4,  // "vzp": a remote disk server
};

// A saved session; texts are terminated and bounded by their arrays.
struct vz_client_session {
    int prot;         // vz_client_prot
    char name[256];   // the section name after "session/"
    uint8_t use_ssl;  // "use_ssl": 1 for vzps
    char ip[256];     // "ip"; an IPv6 address written with "_" for each ":"
    char port[32];    // "port"; empty, a number, or one of the default-port tokens
    char user[256];   // "user"
    char pwd[256];    // "pwd", the password as text
    char bs[8];       // "bs", block size text, "2M"
    char fmod[4];     // "fmod", file mode text, "644"
    char dmod[4];     // "dmod", directory mode text, "755"
    char proxy[256];  // "proxy", a section of the proxy file, or empty
};

// Directory and paths.
// 0 when a directory with vz_client.ini was found now or before: VZ_ENV_CONF_DIR, then
// the working directory, then the executable's directory. -1 with both paths empty.
int vz_conf_find_dir() noexcept;
// 0 when dir holds vz_client.ini as a file: sets both paths, VZ_PROXY_FILE and, when
// "cache_dir" resolves to a non-empty text, VZ_CACHE. -1 (nothing changed) otherwise.
int vz_conf_try_dir(const char* dir) noexcept;
// Sets the paths from dir (VZ_ENV_CONF_DIR takes precedence), preferring
// vzdk-gui-user.ini when it exists; sets VZ_PROXY_FILE and VZ_CACHE. 0.
int vz_conf_set_path(const char* dir) noexcept;
// The process-wide paths (empty until a directory is set).
const char* vz_conf_client_path() noexcept;
const char* vz_conf_proxy_path() noexcept;
// Forgets both paths, so that vz_conf_find_dir looks again (tools and tests).
void vz_conf_reset_paths() noexcept;

// The "conf" section.
// Adds connect_timeout, read_timeout and write_timeout to the query of url (URL text of
// URL_TEXT_SIZE bytes, edited in place) where absent: a key in the URL wins over the
// file, the file over the built-in default. 0.
int vz_conf_get_timeouts(char* url) noexcept;
// The integer of a time-out key with its default when the file or key is missing; 0 for
// any other key.
int vz_conf_get_int(const char* key) noexcept;
// Writes an integer; 0, or -1 when the file cannot be opened, created or saved.
int vz_conf_set_int(const char* key, int value) noexcept;
// The text of key as a path (normalised; empty when absent); for "cache_dir" a set
// VZ_CACHE comes first. 0.
int vz_conf_get_path(const char* key, char* buf, size_t size) noexcept;
// Writes a text; for "cache_dir" VZ_CACHE is set too. 0 or -1.
int vz_conf_set_str(const char* key, const char* value) noexcept;

// Sessions.
// Loads the session name into s: 0, or -1 with the reason in e (e may be null).
int conf_client_get_info(const char* name, vz_client_session* s, errp* e) noexcept;
// Saves s under its name ("vzp" and "net" sessions; another protocol is logged and
// nothing is written). 0, or -1 when the file cannot be opened or saved.
int conf_client_set_info(const vz_client_session* s) noexcept;
int conf_client_is_exist(const char* name) noexcept;  // 1, 0, or -1 when the file fails
int conf_client_del(const char* name) noexcept;       // 0 or -1
// Renames the session's section; 0, or -1 (file, missing session, or a taken name).
int conf_client_copy_move(const char* old_name, const char* new_name) noexcept;
// Calls cb for every loadable session except "network" and "_Quick_Connection", after
// making sure "localhost" (loc) and "network" (net) exist. 0 or -1.
using conf_walk_cb = void (*)(void* user, const char* name, int prot);
int conf_walk_item(conf_walk_cb cb, void* user) noexcept;

// URLs of sessions.
// The session's URL into buf: "vzp[s]://[user[:pwd]@]host[:port][?proxy=name]",
// "net://name" or "loc://". 0, or -1 (buf empty) when it does not fit or the protocol
// is unknown.
int vz_client_session_url(const vz_client_session* s, char* buf, size_t size) noexcept;
// The same by name; buf holds URL_TEXT_SIZE bytes. 0, or -1 with the reason in e.
int vz_client_session_url_by_name(const char* name, char* buf, errp* e) noexcept;
// Resolves a device name: "///session/path[?query]" becomes the session's URL with the
// path inserted and the query appended ("loc" sessions leave the path alone); any other
// name is copied cleaned. out holds URL_TEXT_SIZE bytes. 0, or -1 with e set.
int vz_client_resolve_loc(const char* name, char* out, errp* e) noexcept;
// The same into the name's own buffer (URL_TEXT_SIZE bytes); unchanged on failure.
int vz_client_resolve_loc_inplace(char* name, errp* e) noexcept;
