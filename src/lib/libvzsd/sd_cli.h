// Remote-disk client, the session: one-time start-up, connecting to a server named by a
// vzp:// or vzps:// URL (defaults, connection, login, pack agreement, server
// information and the version flags), the logins, reconnection, the end of a session,
// the handles every operation accepts, the last-error accessors and the two control
// carriers (handle control and control with reply data).
//
// Handles: a session (vzsd_cli_ctx), a file (vzsd_cli_file) and a directory
// (vzsd_cli_dir) each begin with a handle-type word, so an operation given any of them
// finds the session behind it (cli_get_ctx). A session is used by one thread at a time;
// another thread may only call vzsd_cli_stop or raise the cancel record.
//
// Results: 0, a count or a handle on success, -1 or null on failure with the reason in
// the session's error record (the caller's record given to the connect).
#pragma once

#include <cstdint>

#include "libvzsd/sd_comm.h"
#include "libvzsd/sd_req.h"

// Handle types: the first word of every handle.
enum vzsd_handle_type : int32_t {
    VZSD_HANDLE_CTX = 0,
    VZSD_HANDLE_FILE = 1,
    VZSD_HANDLE_DIR = 2,
};

inline constexpr int VZSD_PORT_TLS = 6686;                // default port of "vzps"
inline constexpr int VZSD_PORT = 6688;                    // default port of every other scheme
inline constexpr int VZSD_READ_TIMEOUT_DEF = 15;          // seconds
inline constexpr int VZSD_WRITE_TIMEOUT_DEF = 8;          // seconds
inline constexpr int VZSD_TIMEOUT_MAX = 600;              // seconds
inline constexpr int32_t VZSD_BLOCK_SIZE_DEF = 10485760;  // "mblock-size"
inline constexpr int32_t VZSD_RDIR_SIZE_DEF = 1048576;    // "rdir-size"
// Largest block size: its packed worst case (zcomp_bound) with the fields around it
// stays well inside the 24-bit frame length.
inline constexpr int32_t VZSD_BLOCK_SIZE_MAX = 0xF00000;
inline constexpr int32_t VZSD_RESTART_BLOCK = 0x32000;      // block size after a read restart
inline constexpr int32_t VZSD_RESTART_MAX_READ = 0x200000;  // no restart once a read was this large
inline constexpr char VZSD_PACK_DEF[] = "lz4";

// Control codes of vzsd_cli_ioctl below 5 (local or own requests).
enum vzsd_ioctl_code : int32_t {
    VZSD_IOCTL_GET_INFO = 0,        // request 19 into a vzsd_cli_info
    VZSD_IOCTL_ERR_CLASS = 1,       // class of the last server error, int32 out, no request
    VZSD_IOCTL_FSTAT = 2,           // request 21/26 into a vzsd_cli_stat
    VZSD_IOCTL_SET_TIMES = 3,       // request 22/27 from a vzsd_cli_times
    VZSD_IOCTL_RANGE_OP = 4,        // request 23 from a vzsd_cli_range
    VZSD_IOCTL_PACK = 10001,        // request 20: agree on the transport codec
    VZSD_IOCTL_RD_TIMEOUT = 10100,  // request 20: per-descriptor read time-out
    VZSD_IOCTL_WR_TIMEOUT = 10105,  // request 20: per-descriptor write time-out
};

// The refusal of an operation an older server lacks.
inline constexpr char VZSD_UPGRADE_TEXT[] =
    "not supported, please upgrade vzsd to the latest version";

// File handle; fields in order.
struct vzsd_cli_file {
    int32_t handle_type;  // VZSD_HANDLE_FILE
    vzsd_cli_ctx* ctx;    // its session
    char* path;           // owned copy: reopened after a reconnection
    int32_t mode;         // open mode (0 for vzsd_cli_wopen)
    uint64_t fd;          // the server's descriptor
    uint64_t offset;      // where the next sequential transfer continues
    uint8_t rd_timeout;   // a per-file read time-out is still to be sent (Windows server)
    uint8_t wr_timeout;   // the same for the write time-out
    uint8_t open_req;     // request that opened it: 10, 24 or 25 (a restart reopens with 10)
};

// Directory entry and handle; fields in order.
struct vzsd_cli_dirent {
    vzsd_cli_stat st;
    char name[512];
    char text[4096];
};
struct vzsd_cli_dir {
    int32_t handle_type;  // VZSD_HANDLE_DIR
    vzsd_cli_ctx* ctx;    // its session
    uint64_t fd;          // the server's descriptor of the listing
    char* batch;          // allocated at the first read, rdir-size bytes
    int32_t cursor;       // next line in the batch; -1: fetch a batch
    int32_t batch_len;    // unpacked length of the batch
    vzsd_cli_dirent ent;  // the current entry
    uint64_t index;       // entries handed out, or the index set by a seek
};

// Library start-up (codec layer, reply rule tables); a second call does nothing. 0.
int vzsd_cli_init() noexcept;
void vzsd_cli_fini() noexcept;

// Connecting. e is required; the session is the caller's until vzsd_cli_exit.
vzsd_cli_ctx* vzsd_cli_connect(const char* url, net_cancel* cancel, errp* e) noexcept;
vzsd_cli_ctx* vzsd_cli_connect_nocancel(const char* url, errp* e) noexcept;
vzsd_cli_ctx* vzsd_cli_connect_nologin(const char* url, errp* e) noexcept;
vzsd_cli_ctx* vzsd_cli_connect3_imp(const char* url, net_cancel* cancel, int login,
                                    errp* e) noexcept;

// Logins: a status (vzsd_status). vzsd_cli_login probes, then logs in plainly or with
// the handshake as the server's protocol version asks.
int vzsd_cli_login(vzsd_cli_ctx* s, const char* user, const char* passwd) noexcept;
int vzsd_cli_login_plain(vzsd_cli_ctx* s, const char* user, const char* passwd) noexcept;
int vzsd_cli_login_key(vzsd_cli_ctx* s, const char* user, const char* passwd) noexcept;

// Closes the connection, opens it again from the kept URL and logs in. 0 or -1.
int vzsd_cli_reconnect(vzsd_cli_ctx* s) noexcept;

// Ends a session: closes its handles (requests 11 and 43 when notify and connected),
// sends request 2 when notify and connected, wipes the secrets and frees everything.
// The send result of request 2, else 0.
int vzsd_cli_exit(vzsd_cli_ctx* s) noexcept;
int vzsd_cli_exit_quiet(vzsd_cli_ctx* s) noexcept;
int vzsd_cli_exit_imp(vzsd_cli_ctx* s, int notify) noexcept;

// Handles: the session behind any handle (and the descriptor it sends: 0 for a
// session); null ("invalid handle" logged) for any other type word.
vzsd_cli_ctx* cli_get_ctx(void* handle, uint64_t* fd) noexcept;
// True when the session's server version is at least ver ("1.6.4"); an empty server
// version is older than every version.
bool vzsd_cli_ver_ge(const vzsd_cli_ctx* s, const char* ver) noexcept;
// The version gate: true when the server is at least ver; otherwise -12 with the
// upgrade text (naming func) goes into the error record.
bool vzsd_cli_gate(vzsd_cli_ctx* s, const char* ver, const char* func) noexcept;
// Maps a request status into the session's error record (a refusal before sending
// becomes -2) and gives the connection up after a failed exchange; returns the status.
int vzsd_cli_status(vzsd_cli_ctx* s, int st) noexcept;
// New handles of a session (not yet in its arrays) and their release.
vzsd_cli_file* vzsd_cli_file_new(vzsd_cli_ctx* s, const char* path, int32_t mode) noexcept;
void vzsd_cli_file_free(vzsd_cli_file* f) noexcept;
vzsd_cli_dir* vzsd_cli_dir_new(vzsd_cli_ctx* s, uint64_t fd) noexcept;
void vzsd_cli_dir_free(vzsd_cli_dir* d) noexcept;
// Adds or removes a file or directory handle of its session; 0 or -1.
int vzsd_cli_handle_add(vzsd_cli_ctx* s, void* handle) noexcept;
void vzsd_cli_handle_del(vzsd_cli_ctx* s, void* handle) noexcept;
// True while the session's connection is open.
bool vzsd_cli_connected(const vzsd_cli_ctx* s) noexcept;

// Last error of the session behind any handle.
const char* vzsd_cli_last_error_text(void* handle) noexcept;
int vzsd_cli_last_errno(void* handle) noexcept;
int vzsd_cli_set_last_errno(void* handle, int code) noexcept;
void vzsd_cli_get_errp(void* handle, errp* e) noexcept;
int vzsd_cli_get_os_type(vzsd_cli_ctx* s, int32_t* os_type) noexcept;
const char* vzsd_cli_log_path(vzsd_cli_ctx* s) noexcept;
int vzsd_cli_is_v182(void* handle) noexcept;
int vzsd_cli_get_info_text(vzsd_cli_ctx* s, char* buf, int32_t size) noexcept;
int vzsd_cli_stop(vzsd_cli_ctx* s) noexcept;
void vzsd_cli_clear_cancel(vzsd_cli_ctx* s) noexcept;

// Parses a server information text into the session: version text, the four flags and
// the log path. Keys that are missing or do not fit leave their values empty.
void vzsd_cli_parse_info(vzsd_cli_ctx* s, const char* info) noexcept;

// Handle control: codes 0..4 (vzsd_ioctl_code), request 20 for code 5 and above and for
// negative codes (len -1: data is a text sent with its zero byte). 0 or -1.
int vzsd_cli_ioctl(void* handle, int32_t code, void* data, int32_t len) noexcept;
// Control with reply data (request 8): the reply data is copied into (out, room);
// *out_len gets the delivered length. 0 or -1.
int vzsd_cli_ioctl2(void* handle, int32_t cmd, const void* data, int32_t len, void* out,
                    int32_t room, int32_t* out_len) noexcept;
// The same with the reply data left in the session's reply buffer (valid until the
// session's next request).
int vzsd_cli_ioctl2_ref(void* handle, int32_t cmd, const void* data, int32_t len, const void** out,
                        int32_t room, int32_t* out_len) noexcept;
