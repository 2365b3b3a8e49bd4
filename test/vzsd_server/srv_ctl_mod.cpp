// The test server's control side on the wire: the commands of requests 8 and 20 served
// by srv_ctl.h over the session's open files, the server settings and the login change,
// and the resume contexts (srv_resume.h) with their commands 101 to 107.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "libpal/comm/verr.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpwd/libpwd.h"
#include "srv_ctl.h"
#include "srv_resume.h"
#include "vzsd_server.h"

namespace {

constexpr int32_t kInvalidHandle = -4;  // portable code "Invalid handle."

// Per connection: the control state of each descriptor (0: the session itself).
struct ctl_state {
    // The map owns the slots, which cannot be copied. Nothing here erases one, so hashes and
    // counters built by one command are still there for the next command on the same id.
    std::map<int64_t, std::unique_ptr<srv_ctl_file>> files;
};
// Creates the connection's state on first use. It lives in s.ext, so vzsd_srv_resume_after can
// hand it to the resume context and a later attach gets the same object, not a copy.
ctl_state& ctl_of(vzsd_srv_session& s) {
    auto& p = s.ext["ctl"];
    if (!p)
        p = std::make_shared<ctl_state>();
    return *static_cast<ctl_state*>(p.get());
}

// Shared by every connection: the settings text and the resume contexts.
struct shared_state {
    std::mutex mu;
    std::string conf = "allow_set_readonly=1\r\nread_timeout=15\r\n";
    srv_resume_table contexts;
};
// One instance per server, created under ext_mu so that two connections arriving together cannot
// each make their own. The lock ends on return; the members of the result are guarded separately,
// conf by mu.
shared_state& shared_of(vzsd_server* srv) {
    std::lock_guard lk(srv->ext_mu);
    auto& p = srv->ext["ctl"];
    if (!p)
        p = std::make_shared<shared_state>();
    return *static_cast<shared_state*>(p.get());
}

// Never returns null: a connection that has not prepared a resume gets a fresh context, which
// resume_ctx_id recognises by its id of 0. The caller shares ownership, so the context survives an
// attach that replaces s.ext.
std::shared_ptr<srv_resume_ctx> resume_of(vzsd_srv_session& s) {
    auto& p = s.ext["resume"];
    if (!p)
        p = std::make_shared<srv_resume_ctx>();
    return std::static_pointer_cast<srv_resume_ctx>(p);
}

// Finds or creates the control slot for the request's "fd". On null the error is already in out,
// so callers just return.
srv_ctl_file* file_for(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int64_t id = 0;
    if (!rq.i64("fd", &id)) {
        out.set_error(VERR_PARAM, "missing field fd");
        return nullptr;
    }
    // Id 0 stands for the session and has no server file, so it gets -1 without a lookup; for any
    // other id a negative descriptor is an error.
    const int fd = id == 0 ? -1 : vzsd_srv_file_fd(s, id);
    if (id != 0 && fd < 0) {
        out.set_error(kInvalidHandle, "Invalid handle.");
        return nullptr;
    }
    auto& slot = ctl_of(s).files[id];
    if (!slot)
        slot = std::make_unique<srv_ctl_file>();
    // Set on every call, not only on creation, so that an existing slot follows the descriptor the
    // server now has for this id.
    slot->fd = fd;
    return slot.get();
}

// A view of the request's own bytes, not a copy; a missing field reads as empty data.
std::string_view data_of(const vzsd_srv_req& rq) {
    const unsigned char* p = nullptr;
    uint32_t n = 0;
    if (!rq.bin("data", &p, &n))
        return {};
    return {reinterpret_cast<const char*>(p), n};
}
// The data up to its first NUL, or all of it if there is none: the bytes "12\0xy" give "12".
std::string text_of(const vzsd_srv_req& rq) {
    const std::string_view d = data_of(rq);
    return std::string(d.substr(0, d.find('\0')));
}
void reply_data(const vzsd_srv_req& rq, vzsd_srv_reply& out, std::string data) {
    int32_t olen = 0;
    // The cut applies only when the client sent a non-negative olen: with olen 4, "123456" goes
    // out as "1234". Without the field the data goes out whole.
    if (rq.i32("olen", &olen) && olen >= 0 && data.size() > static_cast<size_t>(olen))
        data.resize(static_cast<size_t>(olen));
    out.put_bin("data", data.data(), data.size());
}

// Every reply of request 8 carries "data", empty when the command has nothing to say.
void no_data(vzsd_srv_reply& out) {
    out.put_bin("data", "", 0);
}

void cmd8(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int32_t cmd = 0;
    int32_t olen = 0;
    rq.i32("cmd", &cmd);
    rq.i32("olen", &olen);
    srv_ctl_file* f = file_for(s, rq, out);
    if (f == nullptr)
        return;
    srv_ctl_reply r;
    srv_ctl_ioctl2(f, cmd, data_of(rq), olen, &r);
    // An error reply carries no "data"; only the success path below adds it, possibly empty.
    if (r.eno != 0)
        return out.set_error(r.eno, r.text);
    out.put_bin("data", r.data.data(), r.data.size());
}

void cmd20(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int32_t cmd = 0;
    rq.i32("cmd", &cmd);
    srv_ctl_file* f = file_for(s, rq, out);
    if (f == nullptr)
        return;
    srv_ctl_reply r;
    srv_ctl_fctl(f, cmd, data_of(rq), &r);
    if (r.eno != 0)
        out.set_error(r.eno, r.text);
}

void srv_conf(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    shared_state& sh = shared_of(s.srv);
    std::lock_guard lk(sh.mu);
    reply_data(rq, out, sh.conf);
}

// The values of "user" and "passwd" arrive enciphered under the session's login key.
void srv_set_user(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    // Both values are deciphered with this key, so a session without one is refused before its
    // text is parsed.
    if (s.login_key.empty())
        return out.set_error(VERR_PARAM, "no login key: log in with the handshake first");
    const std::string text = text_of(rq);
    char b64[4096];
    char user[1024] = "";
    char pwd[1024] = "";
    // "user" is optional: without it the password change applies to the logged-in user. A "user"
    // that is present but does not decipher is an error and does not fall back to that user.
    // "passwd" is required.
    const bool have_user = str_kv_find(text.c_str(), "\r\n", '=', "user", b64, sizeof b64) == 0;
    if (have_user && libpwd_decrypt_str(b64, s.login_key.c_str(), user, sizeof user) != 0)
        return out.set_error(VERR_PARAM, "user value does not decipher");
    if (str_kv_find(text.c_str(), "\r\n", '=', "passwd", b64, sizeof b64) != 0 ||
        libpwd_decrypt_str(b64, s.login_key.c_str(), pwd, sizeof pwd) != 0)
        return out.set_error(VERR_PARAM, "passwd value missing or does not decipher");
    char err[LIBPWD_ERR_SIZE] = "";
    const int r = libpwd_set_user(have_user ? user : s.user.c_str(), pwd, err);
    // Wiped before the result is looked at, so the plain password is cleared whether or not the
    // change succeeded.
    explicit_bzero(pwd, sizeof pwd);
    if (r != 0)
        return out.set_error(VERR_PARAM, err);
    no_data(out);
}

// ---- resume ---------------------------------------------------------------------------------

uint64_t ctx_id(srv_resume_ctx& c) {
    std::lock_guard lk(c.mu);
    return c.id;
}

// Looks up the context whose decimal id is the request's text, for this session's user, so an id
// prepared under another user name is reported as not found. On null the error is already set.
std::shared_ptr<srv_resume_ctx> ctx_by_text(vzsd_srv_session& s, const vzsd_srv_req& rq,
                                            vzsd_srv_reply& out) {
    const uint64_t id = str_ato64u(text_of(rq).c_str());
    auto c = shared_of(s.srv).contexts.find(id, s.user);
    if (c == nullptr)
        out.set_error(VERR_PARAM, "no such context for this user");
    return c;
}

void resume_prepare(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    (void)rq;
    auto c = resume_of(s);
    // Preparing twice keeps the first id: add runs only while the id is still 0, and a 0 from it
    // means that no id could be made.
    if (ctx_id(*c) == 0 && shared_of(s.srv).contexts.add(c, s.user) == 0)
        return out.set_error(VERR_GENERAL, "no random context id");
    no_data(out);
}

void resume_ctx_id(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    const uint64_t id = ctx_id(*resume_of(s));
    if (id == 0)
        return out.set_error(VERR_PARAM, "resume not prepared");
    reply_data(rq, out, std::to_string(id));
}

void resume_last_idx(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    if (text_of(rq) == "0") {
        // The current context: the index before this request, which is already counted.
        auto c = resume_of(s);
        std::lock_guard lk(c->mu);
        reply_data(rq, out, std::to_string(c->last_idx - 1));
        return;
    }
    if (auto c = ctx_by_text(s, rq, out)) {
        std::lock_guard lk(c->mu);
        reply_data(rq, out, std::to_string(c->last_idx));
    }
}

// Moves the session onto context c: module state, resume entry and codec. It takes c->mu itself,
// so callers must not hold that lock.
void attach(vzsd_srv_session& s, const std::shared_ptr<srv_resume_ctx>& c) {
    std::lock_guard lk(c->mu);
    s.ext = c->ext;
    // Must follow the assignment above, which replaces the whole map; c->ext is stored without a
    // "resume" entry.
    s.ext["resume"] = c;
    // The client does not agree on the codec again after a reconnection.
    if (!c->pack.empty()) {
        zcomp_close(&s.pack);
        s.pack = {};
        // At most size - 1 bytes are copied into the zeroed struct, so the name stays terminated.
        memcpy(s.pack.name, c->pack.c_str(), std::min(c->pack.size(), sizeof s.pack.name - 1));
        zcomp_open_ex(&s.pack);
    }
}

void resume_attach(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    if (auto c = ctx_by_text(s, rq, out)) {
        attach(s, c);
        no_data(out);
    }
}

void resume_attach_reply(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    auto c = ctx_by_text(s, rq, out);
    if (c == nullptr)
        return;
    attach(s, c);
    // Taken only after attach has released the same mutex.
    std::lock_guard lk(c->mu);
    out = c->last_reply;  // the reply the client missed, sent again
}

void resume_run_status(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    if (auto c = ctx_by_text(s, rq, out)) {
        std::lock_guard lk(c->mu);
        reply_data(rq, out, c->running ? "1" : "0");
    }
}

void resume_stop(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    if (auto c = ctx_by_text(s, rq, out)) {
        std::lock_guard lk(c->mu);
        c->stop = true;
        no_data(out);
    }
}

bool is_attach(uint8_t code, int32_t cmd) {
    return code == 8 && (cmd == 104 || cmd == 105);
}

}  // namespace

// Runs ahead of a request's handler and pairs with vzsd_srv_resume_after. Between the two, running
// is true, which is what command 106 reports to another connection.
void vzsd_srv_resume_before(vzsd_srv_session& s, uint8_t code, int32_t cmd) {
    auto c = resume_of(s);
    // An attach is not a request of the context it attaches to (see srv_resume.h).
    if (!is_attach(code, cmd))
        srv_resume_count(c.get());
    std::lock_guard lk(c->mu);
    c->running = true;
}

void vzsd_srv_resume_after(vzsd_srv_session& s, uint8_t code, int32_t cmd,
                           const vzsd_srv_reply& out) {
    auto c = resume_of(s);
    std::lock_guard lk(c->mu);
    c->running = false;
    // After a successful attach, resume_of gives the attached context. Leaving here keeps its
    // stored reply, codec and module state as the last ordinary request left them, so the missed
    // reply can still be fetched.
    if (is_attach(code, cmd))
        return;
    c->last_reply = out;
    c->pack = s.pack.name;
    // What the connection's modules keep goes with the context to a later attach.
    c->ext.clear();
    for (const auto& [name, p] : s.ext)
        if (name != "resume")
            c->ext[name] = p;
}

void vzsd_srv_add_ctl(vzsd_srv_table& t) {
    // One handler serves the whole list; it reads "cmd" from the request again and passes it on to
    // srv_ctl.h.
    for (int32_t cmd : {10001, 10002, 10003, 10004, 10005, 10100, 10101, 10103, 10104, 10105,
                        10106, 10107, 10108, 10109, 10110, 10111, 10112, 10113, 10114, 10115})
        t.cmd8[cmd] = cmd8;
    for (int32_t cmd : {10013, 10014, 10015, 10042, 10101, 10102, 10103, 10104, 10200})
        t.cmd20[cmd] = cmd20;
    t.cmd8[10] = srv_conf;
    t.cmd8[11] = srv_set_user;
    t.cmd8[101] = resume_prepare;
    t.cmd8[102] = resume_ctx_id;
    t.cmd8[103] = resume_last_idx;
    t.cmd8[104] = resume_attach;
    t.cmd8[105] = resume_attach_reply;
    t.cmd8[106] = resume_run_status;
    t.cmd8[107] = resume_stop;
}
