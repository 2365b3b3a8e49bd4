// Login routines: password form, login key, string cipher, the server's stores and its
// user, password and key checks. The lockout table lives in ipcheck.cpp.
#include "libpwd/libpwd.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "libpal/hash/prng.h"
#include "libpal/hash/sha1.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_hex.h"
#include "libpal/utils/rc4.h"
#include "libpwd/pwd_log.h"

namespace {

// Characters refused in a user or password: they would break the texts that carry them
// (URLs, key=value lists) or the probe user ":".
constexpr char forbidden_chars[] = ";/\\\"'?:@# ";

// mu guards all three texts. They are kept terminated, and sha is derived from password, so
// store_credentials replaces them under one lock; a reader that locked twice could pair an old
// user with a new password.
struct stores {
    std::mutex mu;
    char user[LIBPWD_STORE_SIZE];
    char password[LIBPWD_STORE_SIZE];
    char sha[LIBPWD_STORE_SIZE];
};

stores& the_stores() {
    // Value-initialised, so the texts are empty and terminated before the first libpwd_init. The
    // language makes the construction on first use thread-safe.
    static stores s{};
    return s;
}

// The caller holds s.mu. The whole buffers are cleared, with explicit_bzero because a compiler may
// drop a plain memset whose result is never read.
void wipe_stores(stores& s) {
    explicit_bzero(s.user, sizeof s.user);
    explicit_bzero(s.password, sizeof s.password);
    explicit_bzero(s.sha, sizeof s.sha);
}

// Replaces the stored user and password (both shorter than LIBPWD_STORE_SIZE) and the
// password's digest.
void store_credentials(const char* u, const char* p) {
    stores& s = the_stores();
    std::lock_guard lk(s.mu);
    // Clearing first removes the tail of a longer old text: "abc" copied over "longsecret" would
    // otherwise leave "secret" behind the terminator. It also means that u and p must not point
    // into the stores.
    wipe_stores(s);
    memcpy(s.user, u, strlen(u) + 1);
    memcpy(s.password, p, strlen(p) + 1);
    // Runs with mu held, which works because libpwd_sha_pwd takes no lock. An empty password
    // leaves sha empty too.
    libpwd_sha_pwd(s.password, s.sha, sizeof s.sha);
}

void set_err(char* err, const char* text) {
    if (err != nullptr)
        snprintf(err, LIBPWD_ERR_SIZE, "%s", text);
}

constexpr const char wrong_login[] = "Wrong user or password";

// Constant-time equality of two texts: the time depends only on the longer length, not
// on where they differ.
bool ct_equal(const char* a, const char* b) {
    const std::string_view x(a != nullptr ? a : "");
    const std::string_view y(b != nullptr ? b : "");
    const size_t n = x.size() > y.size() ? x.size() : y.size();
    // Unequal lengths are recorded here rather than returned early, and the shorter text is padded
    // with zeros in the loop. For "ab" and "abc", n is 3, diff starts at 1, and the last step ORs
    // in 0 ^ 0x63, so the result is false.
    unsigned diff = x.size() == y.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned cx = i < x.size() ? static_cast<unsigned char>(x[i]) : 0u;
        const unsigned cy = i < y.size() ? static_cast<unsigned char>(y[i]) : 0u;
        diff |= cx ^ cy;
    }
    return diff == 0;
}

bool has_forbidden(const char* text) {
    // Null passes as having no refused character; libpwd_set_user later stores it as an empty
    // text.
    return text != nullptr && strpbrk(text, forbidden_chars) != nullptr;
}

}  // namespace

char* libpwd_sha_pwd(const char* pwd, char* buf, size_t size) noexcept {
    if (buf == nullptr || size == 0)
        return buf;
    buf[0] = '\0';
    if (pwd == nullptr || pwd[0] == '\0')
        return buf;
    // Base64 turns 20 digest bytes into 28 characters; with the 5 of "{SHA}" and the terminator
    // that makes 34 bytes.
    if (size < LIBPWD_SHA_PWD_LEN + 1) {
        PWD_LOG(LOG2_ERR, "password form needs %zu bytes, room %zu\n", LIBPWD_SHA_PWD_LEN + 1,
                size);
        return buf;
    }
    uint8_t digest[PL_SHA1_DIGEST_LEN];
    pl_sha1(pwd, strlen(pwd), digest);
    memcpy(buf, "{SHA}", 5);
    if (str_base64_encode(digest, sizeof digest, buf + 5, size - 5) < 0)
        buf[0] = '\0';
    // The digest is as sensitive as the password, since the plain login accepts the form made from
    // it.
    explicit_bzero(digest, sizeof digest);
    return buf;
}

char* libpwd_sha_pwd_dup(const char* pwd) noexcept {
    // Exactly the size libpwd_sha_pwd asks for, so its room check cannot fail here. A null or
    // empty password yields a copy of the empty text, not null.
    char tmp[LIBPWD_SHA_PWD_LEN + 1];
    libpwd_sha_pwd(pwd, tmp, sizeof tmp);
    char* copy = os_strdup(tmp);
    explicit_bzero(tmp, sizeof tmp);
    return copy;
}

int libpwd_build_key(const char* user, const char* pwd, int version, const char* challenge,
                     char* key, size_t size) noexcept {
    (void)version;  // negotiated, but not part of the key
    if (key == nullptr || size < LIBPWD_KEY_LEN + 1) {
        PWD_LOG(LOG2_ERR, "login key needs %zu bytes, room %zu\n", LIBPWD_KEY_LEN + 1, size);
        return -1;
    }
    // Emptied once the buffer is known to have room, so a refused challenge leaves no old key
    // behind.
    key[0] = '\0';
    if (challenge == nullptr || strlen(challenge) > LIBPWD_CHALLENGE_LEN) {
        PWD_LOG(LOG2_ERR, "challenge missing or longer than %zu characters\n",
                LIBPWD_CHALLENGE_LEN);
        return -1;
    }
    pl_sha1_ctx ctx;
    pl_sha1_init(&ctx);
    // The size less 1 keeps the terminator out of the hash. The order prefix, user, password,
    // challenge is part of the protocol: both ends must feed the same bytes in the same order. A
    // null user or password adds nothing, like an empty one.
    pl_sha1_update(&ctx, LIBPWD_KEY_PREFIX, sizeof LIBPWD_KEY_PREFIX - 1);
    if (user != nullptr)
        pl_sha1_update(&ctx, user, strlen(user));
    if (pwd != nullptr)
        pl_sha1_update(&ctx, pwd, strlen(pwd));
    // The challenge is hashed as the hex text that was sent, not as the bytes it stands for.
    pl_sha1_update(&ctx, challenge, strlen(challenge));
    uint8_t digest[PL_SHA1_DIGEST_LEN];
    pl_sha1_final(&ctx, digest);
    str_bin2hex_buf(digest, sizeof digest, key, size);
    explicit_bzero(digest, sizeof digest);
    return 0;
}

int libpwd_encrypt_str(const char* text, const char* key, char* buf, size_t size) noexcept {
    if (text == nullptr || key == nullptr || buf == nullptr || size == 0)
        return -1;
    buf[0] = '\0';
    const size_t n = strlen(text);
    rc4_ctx rc;
    if (rc4_init(&rc, key, strlen(key)) != 0)
        return -1;
    // The cipher text needs its own buffer because base64 makes it longer. The extra byte keeps
    // the request above zero for an empty text.
    char* copy = static_cast<char*>(os_malloc(n + 1));
    if (copy == nullptr)
        return -1;
    rc4_crypt(&rc, text, copy, n);
    // The length is passed on because RC4 output may contain zero bytes. A text of 5 characters
    // gives 5 cipher bytes and 8 base64 characters, so buf needs 9 bytes with the terminator.
    const int r = str_base64_encode(copy, n, buf, size);
    explicit_bzero(copy, n + 1);
    os_free(copy);
    explicit_bzero(&rc, sizeof rc);
    if (r < 0) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int libpwd_decrypt_str(const char* text, const char* key, char* buf, size_t size) noexcept {
    if (text == nullptr || key == nullptr || buf == nullptr || size == 0)
        return -1;
    buf[0] = '\0';
    const int n = str_base64_decode(text, buf, size);
    // n may be at most size - 1, as buf[n] takes the terminator. Zero bytes count as a failure, so
    // the encrypted form of an empty text is refused here.
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        explicit_bzero(buf, size);
        return -1;
    }
    rc4_ctx rc;
    if (rc4_init(&rc, key, strlen(key)) != 0) {
        explicit_bzero(buf, size);
        return -1;
    }
    buf[n] = '\0';
    // RC4 XORs byte by byte, so it can work in place; it covers n bytes and leaves the terminator
    // alone.
    rc4_crypt(&rc, buf, buf, static_cast<size_t>(n));
    explicit_bzero(&rc, sizeof rc);
    return 0;
}

int libpwd_init(const libpwd_conf* conf) noexcept {
    if (conf == nullptr)
        return -1;
    // The configured values are the administrator's: only their length is checked.
    const char* u = conf->user != nullptr ? conf->user : "";
    const char* p = conf->password != nullptr ? conf->password : "";
    // A text of 4095 characters still fits with its terminator; 4096 is refused. The test comes
    // before any store is touched, because store_credentials copies without checking.
    if (strlen(u) >= LIBPWD_STORE_SIZE || strlen(p) >= LIBPWD_STORE_SIZE) {
        PWD_LOG(LOG2_ERR, "user or password longer than %zu characters\n", LIBPWD_STORE_SIZE - 1);
        return -1;
    }
    store_credentials(u, p);
    ipcheck_init(conf);
    return 0;
}

int libpwd_exit() noexcept {
    {
        // The block ends the lock before ipcheck_exit, so the lockout code is not entered with the
        // stores' mutex held.
        stores& s = the_stores();
        std::lock_guard lk(s.mu);
        wipe_stores(s);
    }
    ipcheck_exit();
    return 0;
}

int libpwd_set_user(const char* user, const char* pwd, char* err) noexcept {
    // Both texts pass every test before store_credentials runs, so a refusal leaves the old user
    // and password in force.
    if (has_forbidden(user)) {
        if (err != nullptr)
            snprintf(err, LIBPWD_ERR_SIZE, "user is invalid, Cannot use [%s]", forbidden_chars);
        return -1;
    }
    if (has_forbidden(pwd)) {
        if (err != nullptr)
            snprintf(err, LIBPWD_ERR_SIZE, "passwd is invalid, Cannot use [%s]", forbidden_chars);
        return -1;
    }
    const char* u = user != nullptr ? user : "";
    const char* p = pwd != nullptr ? pwd : "";
    if (strlen(u) >= LIBPWD_STORE_SIZE || strlen(p) >= LIBPWD_STORE_SIZE) {
        if (err != nullptr)
            snprintf(err, LIBPWD_ERR_SIZE, "user or passwd longer than %zu characters",
                     LIBPWD_STORE_SIZE - 1);
        return -1;
    }
    store_credentials(u, p);
    return 0;
}

int libpwd_check_user_pwd(const char* ip, const char* user, const char* pwd, char* err) noexcept {
    const char* addr = ip != nullptr ? ip : "";
    // Asked first: a locked address gets no compare, and its attempt is not counted as another
    // failure.
    const int locked = ipcheck_check(addr, err);
    if (locked != 0) {
        PWD_LOG(LOG2_WARN, "ip=[%s] error: %s\n", addr, err != nullptr ? err : "locked");
        return locked;
    }
    const char* u = user != nullptr ? user : "";
    const char* p = pwd != nullptr ? pwd : "";
    bool user_ok = false;
    bool pwd_ok = false;
    {
        // The lock covers just the compares, so libpwd_set_user cannot swap the texts between
        // them, while logging and the lockout calls run without it.
        stores& s = the_stores();
        std::lock_guard lk(s.mu);
        user_ok = strcmp(u, s.user) == 0;
        // Both compares always run, so the time does not tell which form matched.
        const bool plain = ct_equal(p, s.password);
        // The client may send the password or its "{SHA}" form; either one is accepted.
        const bool sha = ct_equal(p, s.sha);
        pwd_ok = plain | sha;
    }
    if (!user_ok) {
        // Set before the probe test, so the probe also gets the refusal text.
        set_err(err, wrong_login);
        if (strcmp(u, ":") == 0)
            return 1;  // the client's probe of the protocol version: not a failure
        PWD_LOG(LOG2_WARN, "ip=[%s] wrong user [%s]\n", addr, u);
        ipcheck_login_fail(addr, u);
        return 1;
    }
    if (pwd_ok) {
        ipcheck_login_ok(addr, u);
        PWD_LOG(LOG2_DBG, "ip=[%s] user [%s] logged in\n", addr, u);
        return 0;
    }
    PWD_LOG(LOG2_WARN, "ip=[%s] wrong password for user [%s]\n", addr, u);
    set_err(err, wrong_login);
    ipcheck_login_fail(addr, u);
    return 1;
}

int libpwd_user_get_cert(const char* ip, int version, int* out_ver, const char* user,
                         char* challenge, size_t csize, char* key, size_t ksize,
                         char* err) noexcept {
    const char* addr = ip != nullptr ? ip : "";
    if (out_ver != nullptr)
        *out_ver = version <= 0 ? version : 1;
    // 128 random bytes in hex take 256 characters and a terminator, 257 bytes; the key takes 41.
    if (challenge == nullptr || csize < LIBPWD_CHALLENGE_LEN + 1 || key == nullptr ||
        ksize < LIBPWD_KEY_LEN + 1) {
        PWD_LOG(LOG2_ERR, "challenge or key buffer too small (%zu, %zu)\n", csize, ksize);
        set_err(err, "internal error");
        return -1;
    }
    // Emptied before any refusal, so a caller that passes them on regardless hands
    // libpwd_check_key an empty expected key, which it rejects.
    challenge[0] = '\0';
    key[0] = '\0';
    // The lockout guards this login as it guards the plain one.
    const int locked = ipcheck_check(addr, err);
    if (locked != 0) {
        PWD_LOG(LOG2_WARN, "ip=[%s] error: %s\n", addr, err != nullptr ? err : "locked");
        return locked;
    }
    const char* u = user != nullptr ? user : "";
    char pwd[LIBPWD_STORE_SIZE];
    bool user_ok = false;
    {
        stores& s = the_stores();
        std::lock_guard lk(s.mu);
        user_ok = strcmp(u, s.user) == 0;
        // The password is copied so that drawing random bytes and hashing happen outside the lock.
        // Every way out from here must wipe pwd.
        memcpy(pwd, s.password, sizeof pwd);
    }
    if (!user_ok) {
        explicit_bzero(pwd, sizeof pwd);
        PWD_LOG(LOG2_WARN, "ip=[%s] wrong user [%s]\n", addr, u);
        set_err(err, wrong_login);
        ipcheck_login_fail(addr, u);
        return 1;
    }
    uint8_t raw[LIBPWD_CHALLENGE_BYTES];
    if (os_random_bytes(raw, sizeof raw) != 0) {
        explicit_bzero(pwd, sizeof pwd);
        set_err(err, "internal error");
        return -1;
    }
    str_bin2hex_buf(raw, sizeof raw, challenge, csize);
    explicit_bzero(raw, sizeof raw);
    // The expected key stays with the server and the challenge goes to the client. Success is not
    // reported to the lockout yet; libpwd_check_key does that once the answer matches.
    const int r =
        libpwd_build_key(u, pwd, out_ver != nullptr ? *out_ver : 1, challenge, key, ksize);
    explicit_bzero(pwd, sizeof pwd);
    if (r != 0) {
        challenge[0] = '\0';
        set_err(err, "internal error");
        return -1;
    }
    return 0;
}

int libpwd_check_key(const char* ip, const char* key, const char* expected, char* err) noexcept {
    const char* addr = ip != nullptr ? ip : "";
    char user[LIBPWD_STORE_SIZE];
    {
        stores& s = the_stores();
        std::lock_guard lk(s.mu);
        // This step receives no user name, so the stored one is used for the log and the lockout
        // calls.
        memcpy(user, s.user, sizeof user);
    }
    // An empty expected key (no challenge given out) never matches.
    const bool ok = expected != nullptr && expected[0] != '\0' && ct_equal(key, expected);
    if (!ok) {
        PWD_LOG(LOG2_WARN, "ip=[%s] wrong login key\n", addr);
        set_err(err, wrong_login);
        ipcheck_login_fail(addr, user);
        return 1;
    }
    PWD_LOG(LOG2_DBG, "ip=[%s] user [%s] logged in with a key\n", addr, user);
    ipcheck_login_ok(addr, user);
    return 0;
}
