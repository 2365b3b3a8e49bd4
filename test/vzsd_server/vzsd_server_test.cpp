// The test server on its own: logins through the login routines and their lockout, the
// information text, the pack agreement, the recorder and every fault hook, driven with
// the client's request functions over loopback.
#include <gtest/gtest.h>

#include <cstring>

#include "libnet/blobmsg.h"
#include "libpal/comm/verr.h"
#include "srv_test_util.h"
#include "test_support.h"

namespace {

// Starts a server with options chosen by the test and checks its logins, replies and fault hooks
// from the client's side. A test calls start() first, then either connects a bare srv_client to
// try the login steps itself or takes a logged-in one from client(). Faults are added to the
// running server and hit later requests that match their code; the recorder shows what arrived.
// Malformed frames are sent over raw sockets, since the client's own functions build well-formed
// ones.
class srv : public ::testing::Test {
protected:
    void start(vzsd_srv_opts o = {}) {
        server = std::make_unique<vzsd_server>(o);
        ASSERT_EQ(server->start(), 0);
        ASSERT_GT(server->port(), 0);
    }
    void TearDown() override {
        // A test that never got as far as start() has no server to stop.
        if (server)
            server->stop();
    }
    // A logged-in client.
    std::unique_ptr<srv_client> client(int32_t timeout_ms = 5000) {
        auto c = std::make_unique<srv_client>(server->port(), timeout_ms);
        EXPECT_TRUE(c->ok());
        // The credentials come from the server's own options, so the helper also fits a test that
        // changed them. A failed login is reported, but the client is still returned.
        EXPECT_EQ(c->handshake(server->opts().user, server->opts().password), 0);
        return c;
    }
    std::unique_ptr<vzsd_server> server;
};

}  // namespace

TEST_F(srv, probe_then_plain_login_at_protocol_1) {
    vzsd_srv_opts o;
    o.proto_ver = 1;
    o.os_type = 7;
    start(o);
    srv_client c(server->port());
    ASSERT_TRUE(c.ok());
    // The probe is refused like any wrong password, yet it tells the client the protocol version
    // before real credentials are sent.
    EXPECT_EQ(cli_init1(&c.s, ":", ""), VZSD_SRV_ERROR);
    EXPECT_EQ(c.s.srv_errno, 1);
    EXPECT_STREQ(c.s.srv_errstr, "Wrong user or password");
    EXPECT_EQ(c.s.peer_ver, 1);
    EXPECT_EQ(c.plain("vzuser", "wrong"), VZSD_SRV_ERROR);
    EXPECT_EQ(c.s.srv_errno, 1);
    EXPECT_EQ(c.plain("vzuser", "vzpass"), VZSD_OK);
    EXPECT_EQ(c.s.os_type, 7);
    // The recorder saw the "{SHA}" form, never the password.
    const auto logins = server->requests(1);
    // Refused logins are recorded as well: the probe, the wrong password and, at index 2, the good
    // one.
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_EQ(logins[0].find("user")->text(), ":");
    char sha[64];
    // The expected text is computed with the same hashing routine instead of being written out.
    EXPECT_EQ(logins[2].find("passwd")->text(), libpwd_sha_pwd("vzpass", sha, sizeof sha));
}

TEST_F(srv, handshake_login_and_information) {
    vzsd_srv_opts o;
    o.version = "1.6.3";
    o.platform = "windows";
    start(o);
    srv_client c(server->port());
    int st = 0;
    c.info(&st);
    EXPECT_EQ(st, VZSD_SRV_ERROR);  // not logged in
    EXPECT_EQ(c.s.srv_errno, -10);
    EXPECT_EQ(cli_init1(&c.s, ":", ""), VZSD_SRV_ERROR);
    // Without a protocol version in the options the server announces 2, which leads the client to
    // the handshake.
    EXPECT_EQ(c.s.peer_ver, 2);
    EXPECT_EQ(c.handshake("vzuser", "vzpass"), VZSD_OK);
    const std::string info = c.info(&st);
    ASSERT_EQ(st, VZSD_OK);
    EXPECT_NE(info.find("ver=[1.6.3]\n"), std::string::npos) << info;
    EXPECT_NE(info.find("plat=[windows]\n"), std::string::npos);
    EXPECT_NE(info.find("log_file=["), std::string::npos);
    // A version change reaches a session that is already logged in, with no new login.
    server->set_version("1.8.2");
    EXPECT_NE(c.info(&st).find("ver=[1.8.2]\n"), std::string::npos);
    const auto r90 = server->requests(90);
    // Only the handshake uses request 90; the probe before it went out as request 1.
    ASSERT_EQ(r90.size(), 1u);
    EXPECT_EQ(r90[0].num("ver"), 1);
}

TEST_F(srv, wrong_key_and_replayed_key_are_refused) {
    start();
    srv_client c(server->port());
    int32_t ver = 0;
    char cert[257];
    ASSERT_EQ(cli_init2(&c.s, "vzuser", &ver, cert, sizeof cert), VZSD_OK);
    char key[41];
    libpwd_build_key("vzuser", "other", ver, cert, key, sizeof key);
    // The key is built from the challenge just received but with another password. The failed
    // attempt uses the challenge up, so the correct key for the same challenge is refused next,
    // and only a new handshake gets in.
    EXPECT_EQ(cli_init3(&c.s, key), VZSD_SRV_ERROR);
    EXPECT_EQ(c.s.srv_errno, 1);
    libpwd_build_key("vzuser", "vzpass", ver, cert, key, sizeof key);
    EXPECT_EQ(cli_init3(&c.s, key), VZSD_SRV_ERROR);  // that challenge is spent
    EXPECT_EQ(c.handshake("vzuser", "vzpass"), VZSD_OK);
}

TEST_F(srv, open_access_accepts_the_probe) {
    vzsd_srv_opts o;
    o.open_access = true;
    start(o);
    srv_client c(server->port());
    // Here the probe itself logs the session in, which the information request then confirms.
    EXPECT_EQ(cli_init1(&c.s, ":", ""), VZSD_OK);
    int st = 0;
    c.info(&st);
    EXPECT_EQ(st, VZSD_OK);
}

TEST_F(srv, lockout_guards_both_logins) {
    vzsd_srv_opts o;
    o.fail_count = 2;
    start(o);
    srv_client c(server->port());
    // One failure from each kind of login adds up to the limit of 2, so both share a counter. From
    // then on even the right password gets code 2 instead of 1, whichever login is used.
    EXPECT_EQ(c.plain("vzuser", "bad1"), VZSD_SRV_ERROR);
    EXPECT_EQ(c.handshake("vzuser", "bad2"), VZSD_SRV_ERROR);
    EXPECT_EQ(c.handshake("vzuser", "vzpass"), VZSD_SRV_ERROR);
    EXPECT_EQ(c.s.srv_errno, 2);
    EXPECT_NE(strstr(c.s.srv_errstr, "Login failed 2 times"), nullptr) << c.s.srv_errstr;
    EXPECT_EQ(c.plain("vzuser", "vzpass"), VZSD_SRV_ERROR);
    EXPECT_EQ(c.s.srv_errno, 2);
}

TEST_F(srv, pack_agreement) {
    start();
    auto c = client();
    EXPECT_EQ(cli_file_ioctl(&c->s, 0, 10001, "lz4", -1), VZSD_OK);
    EXPECT_EQ(cli_file_ioctl(&c->s, 0, 10001, "none", -1), VZSD_OK);
    // An unknown codec and an unknown command give different codes, so a client can tell a missing
    // codec from a missing feature.
    EXPECT_EQ(cli_file_ioctl(&c->s, 0, 10001, "zstd9", -1), VZSD_SRV_ERROR);
    EXPECT_EQ(c->s.srv_errno, VERR_NOT_SUPPORTED);
    EXPECT_EQ(cli_file_ioctl(&c->s, 0, 4242, "x", -1), VZSD_SRV_ERROR);
    EXPECT_EQ(c->s.srv_errno, VERR_NOT_IMPLEMENTED);
    const auto r = server->requests(20);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].cmd, 10001);
    // Three letters and the terminating zero; the -1 passed above leaves the measuring to the
    // client.
    EXPECT_EQ(r[0].num("len"), 4);
    EXPECT_EQ(r[0].find("data")->text(), "lz4");
    EXPECT_EQ(r[3].cmd, 4242);
    // Both refused requests are counted too, so the recorder does not depend on the outcome.
    EXPECT_EQ(server->count(20), 4u);
    server->clear_requests();
    EXPECT_EQ(server->count(20), 0u);
}

TEST_F(srv, exit_closes_the_connection) {
    start();
    auto c = client();
    // The exit request succeeds by itself; the closing shows only in the request after it.
    EXPECT_EQ(cli_exit(&c->s), 0);
    int st = 0;
    c->info(&st);
    // The closed connection: no reply (3), a failed read (1), or, when the server has
    // already closed its end, a request that cannot be sent (10); never a reply.
    EXPECT_TRUE(st == VZSD_NET_ERROR || st == VZSD_TIMEOUT_ERROR || st == VZSD_SEND_ERROR) << st;
}

// Each fault hook as the client sees it.
TEST_F(srv, fault_hooks) {
    struct row {
        vzsd_fault f;
        int status;       // of the faulted request
        int32_t srv_err;  // when status is 4
        bool usable;      // the connection still answers afterwards
    };
    auto mk = [](vzsd_fault_kind k) {
        vzsd_fault f;
        f.kind = k;
        // The hooks aim at request 4, the one info() sends, so the logins in the loop pass
        // untouched.
        f.code = 4;
        return f;
    };
    vzsd_fault drop = mk(vzsd_fault_kind::drop);
    vzsd_fault magic = mk(vzsd_fault_kind::bad_magic);
    vzsd_fault shead = mk(vzsd_fault_kind::short_head);
    // A frame's head is 8 bytes, so 5 leave it incomplete.
    shead.bytes = 5;
    vzsd_fault sbody = mk(vzsd_fault_kind::short_body);
    sbody.bytes = 6;
    vzsd_fault miss = mk(vzsd_fault_kind::missing_field);
    miss.field = "info";
    vzsd_fault miss_errno = mk(vzsd_fault_kind::missing_field);
    miss_errno.field = "errno";
    vzsd_fault eno = mk(vzsd_fault_kind::errno_override);
    eno.err = VERR_DEV_IO;
    eno.err_text = "injected";
    vzsd_fault close = mk(vzsd_fault_kind::close);
    vzsd_fault delay = mk(vzsd_fault_kind::delay);
    delay.delay_ms = 50;
    // A connection stays usable when the whole frame arrived and only its contents were wrong,
    // because the next reply still starts where the client expects it. A broken or missing frame
    // loses that place.
    const row rows[] = {
        {drop, VZSD_TIMEOUT_ERROR, 0, false},
        {magic, VZSD_NET_DATA_ERROR, 0, false},
        {shead, VZSD_DATA_LEN_ERROR, 0, false},
        {sbody, VZSD_DATA_LEN_ERROR, 0, false},
        {miss, VZSD_NET_DATA_ERROR, 0, true},
        {miss_errno, VZSD_NET_DATA_ERROR, 0, true},
        {eno, VZSD_SRV_ERROR, VERR_DEV_IO, true},
        {close, VZSD_TIMEOUT_ERROR, 0, false},
        {delay, VZSD_OK, 0, true},
    };
    start();
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.f.kind));
        // A new client for each row, as some hooks ruin the connection. A dropped reply is only
        // noticed by waiting, so that row gets a 300 ms limit instead of 5 seconds.
        auto c = client(r.f.kind == vzsd_fault_kind::drop ? 300 : 5000);
        server->add_fault(r.f);
        // Starts at a value that is no success, so a status left unset cannot pass for VZSD_OK.
        int st = -1;
        c->info(&st);
        EXPECT_EQ(st, r.status);
        if (r.status == VZSD_SRV_ERROR) {
            EXPECT_EQ(c->s.srv_errno, r.srv_err);
            EXPECT_STREQ(c->s.srv_errstr, "injected");
        }
        if (r.usable) {
            c->info(&st);
            EXPECT_EQ(st, VZSD_OK);  // the hook fired once
        }
    }
}

// The cut hook acts on a request's head: the connection is reset with the body unread,
// the request is neither recorded nor answered, and the hook expires like the others.
TEST_F(srv, cut_request_resets_at_the_head) {
    start();
    auto c = client();
    vzsd_fault cut;
    cut.kind = vzsd_fault_kind::cut_request;
    cut.code = 4;
    server->add_fault(cut);
    // Clearing the recorder leaves the fault in place, so the count below starts from zero with
    // the hook still armed.
    server->clear_requests();
    int st = 0;
    c->info(&st);
    // The request is small: whether its body was still being sent when the reset came
    // decides how the client fails (the send, or the receive); never with a reply.
    EXPECT_NE(st, VZSD_OK);
    // A server error would mean that a reply had been received and decoded.
    EXPECT_NE(st, VZSD_SRV_ERROR);
    EXPECT_EQ(server->count(4), 0u);
    auto again = client();
    again->info(&st);
    EXPECT_EQ(st, VZSD_OK);
    EXPECT_EQ(server->count(4), 1u);
}

TEST_F(srv, fault_matches_command_and_counts_down) {
    start();
    auto c = client();
    vzsd_fault f;
    f.kind = vzsd_fault_kind::errno_override;
    f.code = 20;
    f.cmd = 10001;
    // Two matching requests are refused and the third passes. The information request in between
    // has another code and must not use up a turn.
    f.times = 2;
    f.err = -5;
    f.err_text = "x";
    server->add_fault(f);
    int st = 0;
    c->info(&st);
    EXPECT_EQ(st, VZSD_OK);  // another request is not hit
    EXPECT_EQ(cli_file_ioctl(&c->s, 0, 10001, "lz4", -1), VZSD_SRV_ERROR);
    EXPECT_EQ(cli_file_ioctl(&c->s, 0, 10001, "lz4", -1), VZSD_SRV_ERROR);
    EXPECT_EQ(cli_file_ioctl(&c->s, 0, 10001, "lz4", -1), VZSD_OK);
    // A count of -1 does not run down; the fault stays until clear_faults().
    f.times = -1;
    server->add_fault(f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cli_file_ioctl(&c->s, 0, 10001, "lz4", -1), VZSD_SRV_ERROR);
    server->clear_faults();
    EXPECT_EQ(cli_file_ioctl(&c->s, 0, 10001, "lz4", -1), VZSD_OK);
}

TEST_F(srv, oversize_data_fault_packs_more_than_asked) {
    start();
    auto c = client();
    // The codec is agreed first, because the extra data is packed and has to be unpacked as lz4
    // below.
    ASSERT_EQ(cli_file_ioctl(&c->s, 0, 10001, "lz4", -1), VZSD_OK);
    vzsd_fault f;
    f.kind = vzsd_fault_kind::oversize_data;
    f.code = 4;
    f.bytes = 100000;
    server->add_fault(f);
    int st = 0;
    c->info(&st);
    // The added field does not disturb the information reply; the client skips what it does not
    // ask for.
    ASSERT_EQ(st, VZSD_OK);
    const blobmsg_rule rules[] = {{"data", BLOBMSG_TYPE_BINARY}};
    blob_attr* tb[1] = {};
    // The reply is parsed again from the session's buffer, so this has to come before another
    // request is sent.
    blobmsg_parse(rules, 1, tb, vzsd_reply_body(&c->s),
                  static_cast<unsigned>(vzsd_reply_body_len(&c->s)));
    ASSERT_NE(tb[0], nullptr);
    zcomp_t z{};
    strcpy(z.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    // Twice the expected size, so the 100000 below is what the data really holds and not the limit
    // of the buffer.
    std::vector<unsigned char> out(200000);
    EXPECT_EQ(zcomp_decompress(&z, blobmsg_data_ptr(tb[0]),
                               static_cast<int32_t>(blobmsg_data_size(tb[0])), out.data(),
                               static_cast<int32_t>(out.size())),
              100000);
    zcomp_close(&z);
}

TEST_F(srv, malformed_frames_close_or_refuse) {
    start();
    // A bad magic from the client closes the connection.
    const int fd = srv_connect_fd(server->port());
    ASSERT_GE(fd, 0);
    // Only the second letter of the magic is wrong; the root length of 4 covers just its own
    // header.
    const unsigned char bad[8] = {'V', 'Q', 1, 4, 0x02, 0, 0, 4};
    ASSERT_EQ(::send(fd, bad, 8, MSG_NOSIGNAL), 8);
    char b;
    // A result of 0 is an orderly close, without a single reply byte.
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
    // A body with a field that runs past the root is refused with the protocol code.
    const int fd2 = srv_connect_fd(server->port());
    // The root states 12 bytes, 4 of header and 8 of content, but the field inside claims 0x40, or
    // 64 bytes. The frame itself is complete, so the server can answer instead of closing.
    const unsigned char frame[16] = {'V',  'Z', 1, 1,    0x02, 0, 0,   12,
                                     0x84, 0,   0, 0x40, 0,    1, 'u', 0};
    ASSERT_EQ(::send(fd2, frame, sizeof frame, MSG_NOSIGNAL), 16);
    unsigned char head[8];
    ASSERT_EQ(::recv(fd2, head, 8, MSG_WAITALL), 8);
    EXPECT_EQ(head[0], 'V');
    EXPECT_EQ(head[3], 1);
    // The low 24 bits hold the length, including the 4 header bytes already read. The body is
    // padded to a multiple of 4: a length of 13 leaves 16 - 4 = 12 bytes to receive, of which 9
    // are parsed.
    const uint32_t len = load_be32(head + 4) & 0xffffff;
    std::vector<unsigned char> body((len + 3) / 4 * 4 - 4);
    ASSERT_EQ(::recv(fd2, body.data(), body.size(), MSG_WAITALL),
              static_cast<ssize_t>(body.size()));
    const blobmsg_rule rules[] = {{"errno", BLOBMSG_TYPE_INT32}};
    blob_attr* tb[1] = {};
    blobmsg_parse(rules, 1, tb, body.data(), len - 4);
    ASSERT_NE(tb[0], nullptr);
    EXPECT_EQ(static_cast<int32_t>(blobmsg_get_u32(tb[0])), VERR_PROTOCOL);
    ::close(fd2);
}

TEST_F(srv, password_never_logged) {
    // Capturing begins before the server starts, so its first log lines are included.
    log_capture cap;
    vzsd_srv_opts o;
    o.password = "Sup3rSecretPw";
    start(o);
    srv_client c(server->port());
    EXPECT_EQ(c.handshake("vzuser", "Sup3rSecretPw"), VZSD_OK);
    srv_client d(server->port());
    EXPECT_EQ(d.plain("vzuser", "Wr0ngSecretPw"), VZSD_SRV_ERROR);
    // Stopping first ends the server's work, so lines written late in a session are searched too.
    // One accepted and one refused password cover both login forms.
    server->stop();
    EXPECT_FALSE(cap.contains("Sup3rSecretPw"));
    EXPECT_FALSE(cap.contains("Wr0ngSecretPw"));
}
