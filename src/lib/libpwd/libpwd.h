// Login routines of the remote-disk protocol.
//
// Client side: the "{SHA}" password form (sent by the plain login instead of the
// password), the login key (the handshake login's answer to the server's challenge) and
// the string cipher that protects user and password texts inside a control command.
// Server side: the user and password stores, the plain-login check, the challenge with
// its expected key, the key check, and the per-address lockout (ipcheck_*) with its
// audit file.
//
// Nothing here writes a password, a password form, a challenge or a login key to a log.
// Every password and key compare runs in constant time. Logs go out with the tag "pwd".
#pragma once

#include <cstddef>
#include <cstdint>

// The fixed prefix hashed in front of every login key; client and server share it.
inline constexpr char LIBPWD_KEY_PREFIX[] = "VZDDK";
static_assert(sizeof(LIBPWD_KEY_PREFIX) == 6);

inline constexpr size_t LIBPWD_STORE_SIZE = 4096;      // user, password and "{SHA}" stores
inline constexpr size_t LIBPWD_ERR_SIZE = 4096;        // every error text argument
inline constexpr size_t LIBPWD_SHA_PWD_LEN = 33;       // "{SHA}" + base64 of 20 bytes
inline constexpr size_t LIBPWD_KEY_LEN = 40;           // lower-case hex SHA-1
inline constexpr size_t LIBPWD_CHALLENGE_LEN = 256;    // 128 random bytes in hex
inline constexpr size_t LIBPWD_CHALLENGE_BYTES = 128;  // drawn from os_random_bytes

// Login configuration.
struct libpwd_conf {
    const char* user;      // user name (null = empty)
    const char* password;  // password (null = empty)
    const char* audit;     // audit file path; null or empty = no audit file
    int audit_size;        // audit file size limit in bytes (0 = unlimited)
    int fail_count;        // failures that lock an address; 0 turns the lockout off
    int lock_minutes;      // how long a lock lasts; 0 = 60
    int max_ips;           // most addresses tracked at once; 0 = 10000
};

// Tracking record of one client address.
struct ipcheck_entry {
    uint64_t first_seen;  // ms of the monotonic clock
    uint64_t last_fail;   // ms; 0 until the first failure
    uint64_t unlock;      // ms; the end of the lock
    int count;            // failures counted
};

// The "{SHA}" form of pwd in buf (empty for an empty or null password). buf holds size
// bytes; a buffer under 34 bytes gets the empty text (logged). Returns buf.
char* libpwd_sha_pwd(const char* pwd, char* buf, size_t size) noexcept;
// A new copy (os_free) of the "{SHA}" form; null when memory runs out.
char* libpwd_sha_pwd_dup(const char* pwd) noexcept;
// The login key of user, pwd and challenge (version is not part of the key) into key:
// 0. -1 (logged, key left empty when it has room) for a buffer under 41 bytes, a null
// argument, or a challenge longer than LIBPWD_CHALLENGE_LEN characters.
int libpwd_build_key(const char* user, const char* pwd, int version, const char* challenge,
                     char* key, size_t size) noexcept;
// RC4 under the bytes of key's text, then standard base64, into buf: 0. -1 when the key
// is empty or the base64 text does not fit.
int libpwd_encrypt_str(const char* text, const char* key, char* buf, size_t size) noexcept;
// Base64 decode into buf, terminate, RC4 under key: 0. -1 when the text does not decode,
// decodes to nothing, leaves no room for the terminator, or the key is empty.
int libpwd_decrypt_str(const char* text, const char* key, char* buf, size_t size) noexcept;

// Sets the stores from conf and starts the lockout: 0; -1 when the user or password is
// longer than its store.
int libpwd_init(const libpwd_conf* conf) noexcept;
// Wipes the user and password stores and ends the lockout: 0.
int libpwd_exit() noexcept;
// Replaces the stores: 0; -1 with err set ("user is invalid, Cannot use [%s]", "passwd
// is invalid, Cannot use [%s]", or a too-long text) when a text is refused.
int libpwd_set_user(const char* user, const char* pwd, char* err) noexcept;
// Plain login: 0 accepted, 1 refused ("Wrong user or password"), 2 address locked (the
// lock message). The user ":" (a version probe) is refused without a log line or a
// counted failure. err holds LIBPWD_ERR_SIZE bytes (may be null).
int libpwd_check_user_pwd(const char* ip, const char* user, const char* pwd, char* err) noexcept;
// Handshake login, first step: *out_ver = 1 for a client version above 0, else the
// client's. Checks the lockout (2 when locked), the user (1 when wrong), then writes a
// fresh challenge and the key expected back: 0. -1 when a buffer is too small (challenge
// under 257 bytes, key under 41) or no random bytes could be drawn.
int libpwd_user_get_cert(const char* ip, int version, int* out_ver, const char* user,
                         char* challenge, size_t csize, char* key, size_t ksize,
                         char* err) noexcept;
// Handshake login, second step: 0 when key equals expected, else 1 (a counted failure).
int libpwd_check_key(const char* ip, const char* key, const char* expected, char* err) noexcept;

// The lockout table and the audit file (called by libpwd_init and libpwd_exit).
int ipcheck_init(const libpwd_conf* conf) noexcept;
int ipcheck_exit() noexcept;
// 0 allowed, 2 locked (err = "Login failed %d times, Please try again in %0.2f minutes").
int ipcheck_check(const char* ip, char* err) noexcept;
int ipcheck_login_ok(const char* ip, const char* user) noexcept;
int ipcheck_login_fail(const char* ip, const char* user) noexcept;
// The entry of ip copied into *out: true when there is one (tests and diagnostics).
bool ipcheck_get_entry(const char* ip, ipcheck_entry* out) noexcept;
// Replaces the monotonic clock of the lockout (ms); null restores os_time_ms. For tests.
void ipcheck_set_clock(uint64_t (*now_ms)()) noexcept;
