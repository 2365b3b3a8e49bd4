// The test server's session requests: plain login (1), handshake login (90, 91) through
// the login routines with their lockout, exit (2), information (4) and the pack agreement
// (request 20, command 10001).
#include <cstring>

#include "libpal/comm/verr.h"
#include "libpwd/libpwd.h"
#include "vzsd_server.h"

namespace {

// "errno" values of a refused login: the client logs in for real after a refused probe
// with 1; the lockout answers 2.
constexpr int32_t kLoginRefused = 1;
constexpr int32_t kLoginLocked = 2;

constexpr int32_t kCmdPack = 10001;

void login_result(vzsd_srv_session& s, int r, const char* err, vzsd_srv_reply& out) {
    if (r == 0) {
        s.logged_in = true;
        out.put_i32("os_type", s.srv->opts().os_type);
        return;
    }
    out.set_error(r == 2 ? kLoginLocked : (r == 1 ? kLoginRefused : VERR_GENERAL), err);
}

void srv_login1(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    std::string user, pwd;
    if (!rq.str("user", &user) || !rq.str("passwd", &pwd)) {
        out.set_error(VERR_PARAM, "missing field");
        return;
    }
    if (user == ":" && s.srv->opts().open_access) {
        login_result(s, 0, "", out);
        return;
    }
    char err[LIBPWD_ERR_SIZE] = "";
    const int r = libpwd_check_user_pwd(s.peer.c_str(), user.c_str(), pwd.c_str(), err);
    explicit_bzero(pwd.data(), pwd.size());
    if (r == 0)
        s.user = user;
    login_result(s, r, err, out);
}

void srv_login2(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    std::string user;
    int32_t ver = 0;
    if (!rq.str("user", &user) || !rq.i32("ver", &ver)) {
        out.set_error(VERR_PARAM, "missing field");
        return;
    }
    char err[LIBPWD_ERR_SIZE] = "";
    char challenge[LIBPWD_CHALLENGE_LEN + 1];
    char key[LIBPWD_KEY_LEN + 1];
    int w = 0;
    const int r = libpwd_user_get_cert(s.peer.c_str(), ver, &w, user.c_str(), challenge,
                                       sizeof challenge, key, sizeof key, err);
    if (r != 0) {
        out.set_error(r == 2 ? kLoginLocked : (r == 1 ? kLoginRefused : VERR_GENERAL), err);
        return;
    }
    s.expected_key = key;
    s.user = user;  // counts once the key is checked
    explicit_bzero(key, sizeof key);
    out.put_i32("ver", w);
    out.put_str("cert", challenge);
}

void srv_login3(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    std::string lkey;
    if (!rq.str("lkey", &lkey)) {
        out.set_error(VERR_PARAM, "missing field");
        return;
    }
    char err[LIBPWD_ERR_SIZE] = "";
    // One key per challenge: the expected key is gone after this attempt either way.
    const int r = libpwd_check_key(s.peer.c_str(), lkey.c_str(), s.expected_key.c_str(), err);
    explicit_bzero(s.expected_key.data(), s.expected_key.size());
    s.expected_key.clear();
    if (r == 0) {
        s.logged_in = true;
        s.login_key = lkey;  // deciphers the values of a login change
    } else {
        out.set_error(kLoginRefused, err);
    }
    explicit_bzero(lkey.data(), lkey.size());
}

void srv_exit(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    (void)s;
    (void)rq;
    out.none = true;
    out.close = true;
}

void srv_pack(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    const unsigned char* p = nullptr;
    uint32_t n = 0;
    if (!rq.bin("data", &p, &n) || n == 0 || p[n - 1] != 0 || n > ZCOMP_NAME_SIZE) {
        out.set_error(VERR_PARAM, "pack name missing or too long");
        return;
    }
    zcomp_t z{};
    memcpy(z.name, p, n);
    if (zcomp_open_ex(&z) != 0) {
        out.set_error(VERR_NOT_SUPPORTED, std::string("unknown pack [") + z.name + "]");
        return;
    }
    zcomp_close(&s.pack);
    s.pack = z;
}

}  // namespace

void vzsd_srv_add_login(vzsd_srv_table& t) {
    t.req[1] = srv_login1;
    t.req[2] = srv_exit;
    t.req[4] = srv_info;
    t.req[90] = srv_login2;
    t.req[91] = srv_login3;
    t.cmd20[kCmdPack] = srv_pack;
}
