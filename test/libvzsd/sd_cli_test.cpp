// The session against a loopback peer: URL defaults, logins, pack agreement, server
// information and version flags, handles, control carriers, reconnection and exit.
#include "libvzsd/sd_cli.h"

#include <gtest/gtest.h>

#include "libvzsd/sd_file.h"
#include "sd_fake_srv.h"
#include "test_support.h"

namespace {

using sdt::fake_srv;
using sdt::model;

std::string url_of(const fake_srv& srv, const std::string& rest = "/f") {
    return "vzp://127.0.0.1:" + std::to_string(srv.port()) + rest;
}

struct connected {
    model m;
    fake_srv srv{std::ref(m)};
    errp e{};
};

TEST(sd_cli, probe_login_pack_and_info_in_order) {
    vzsd_cli_init();
    connected c;
    c.m.ver = "1.6.4";
    c.m.plat = "windows";
    vzsd_cli_ctx* s = vzsd_cli_connect(url_of(c.srv).c_str(), nullptr, &c.e);
    ASSERT_NE(s, nullptr) << errp_msg(&c.e);
    const auto r = c.srv.reqs();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].code, 1);
    EXPECT_EQ(r[0].text("user"), ":");
    EXPECT_EQ(r[0].text("passwd"), "");
    EXPECT_EQ(r[1].code, 20);
    EXPECT_EQ(r[1].num("fd"), 0);
    EXPECT_EQ(r[1].num("cmd"), 10001);
    EXPECT_EQ(r[1].num("len"), 4);
    EXPECT_EQ(r[1].text("data"), std::string("lz4", 4));
    EXPECT_EQ(r[2].code, 4);
    EXPECT_EQ(r[2].text("param"), "");
    EXPECT_EQ(s->v153, 1);
    EXPECT_EQ(s->v164, 1);
    EXPECT_EQ(s->v182, 0);
    EXPECT_EQ(s->windows, 1);
    EXPECT_EQ(s->os_type, 2);
    EXPECT_STREQ(s->pack.name, "lz4");
    EXPECT_EQ(s->pack.id, ZCOMP_ID_LZ4);
    EXPECT_EQ(s->block_size, VZSD_BLOCK_SIZE_DEF);
    EXPECT_EQ(s->read_timeout, 15000);
    EXPECT_EQ(s->write_timeout, 8000);
    EXPECT_EQ(vzsd_cli_is_v182(s), 0);
    EXPECT_EQ(vzsd_cli_log_path(s), nullptr);
    EXPECT_EQ(c.e.code, VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(vzsd_cli_exit(s), 0);
}

TEST(sd_cli, query_keys_and_bounds) {
    struct row {
        const char* query;
        int32_t rt, wt, block, rdir;
        const char* pack;
    };
    const row rows[] = {
        {"", 15000, 8000, 10485760, 1048576, "lz4"},
        {"?read_timeout=0&write_timeout=700", 15000, 8000, 10485760, 1048576, "lz4"},
        {"?read_timeout=601&write_timeout=3", 15000, 3000, 10485760, 1048576, "lz4"},
        {"?read_timeout=30&mblock-size=4M&rdir-size=64k", 30000, 8000, 4194304, 65536, "lz4"},
        {"?mblock-size=0", 15000, 8000, 10485760, 1048576, "lz4"},
        {"?mblock-size=64M", 15000, 8000, VZSD_BLOCK_SIZE_MAX, 1048576, "lz4"},
        {"?pack=none", 15000, 8000, 10485760, 1048576, "none"},
    };
    for (const row& w : rows) {
        connected c;
        vzsd_cli_ctx* s =
            vzsd_cli_connect(url_of(c.srv, std::string("/f") + w.query).c_str(), nullptr, &c.e);
        ASSERT_NE(s, nullptr) << w.query << errp_msg(&c.e);
        EXPECT_EQ(s->read_timeout, w.rt) << w.query;
        EXPECT_EQ(s->conn.timeout, w.rt) << w.query;
        EXPECT_EQ(s->write_timeout, w.wt) << w.query;
        EXPECT_EQ(s->block_size, w.block) << w.query;
        EXPECT_EQ(s->rdir_size, w.rdir) << w.query;
        EXPECT_STREQ(s->pack.name, w.pack) << w.query;
        vzsd_cli_exit(s);
    }
}

TEST(sd_cli, default_ports_by_scheme_any_case) {
    // Nothing listens on the default ports here: the failed connect names the port.
    for (const auto& [url, port] :
         std::vector<std::pair<std::string, int>>{{"vzp://127.0.0.1/x", 6688},
                                                  {"VZPS://127.0.0.1/x", 6686},
                                                  {"vzps://127.0.0.1/x", 6686}}) {
        log_capture cap;
        errp e{};
        vzsd_cli_ctx* s = vzsd_cli_connect_nocancel(url.c_str(), &e);
        if (s != nullptr) {  // a real server happens to listen there
            vzsd_cli_exit(s);
            continue;
        }
        EXPECT_TRUE(cap.contains("port=" + std::to_string(port))) << url << cap.text();
    }
}

TEST(sd_cli, url_log_line_hides_password_and_secrets_are_wiped) {
    connected c;
    log_capture cap;
    const std::string url =
        "vzp://root:s3cretpw@127.0.0.1:" + std::to_string(c.srv.port()) + "/f?key=c2VjcmV0";
    vzsd_cli_ctx* s = vzsd_cli_connect(url.c_str(), nullptr, &c.e);
    ASSERT_NE(s, nullptr) << errp_msg(&c.e);
    EXPECT_TRUE(cap.contains("url=["));
    EXPECT_FALSE(cap.contains("s3cretpw"));
    EXPECT_FALSE(cap.contains("c2VjcmV0"));
    vzsd_cli_exit(s);
}

TEST(sd_cli, plain_login_on_protocol_1_handshake_on_2) {
    for (const uint8_t proto : {uint8_t{1}, uint8_t{2}}) {
        connected c;
        c.m.user = "alice";
        c.m.pass = "pw-1x";
        c.srv.proto = proto;
        log_capture cap;
        const int level = log2_get_level(nullptr);
        log2_set_level(nullptr, LOG2_VERB);
        const std::string url =
            "vzp://alice:pw-1x@127.0.0.1:" + std::to_string(c.srv.port()) + "/f";
        vzsd_cli_ctx* s = vzsd_cli_connect(url.c_str(), nullptr, &c.e);
        log2_set_level(nullptr, level);
        ASSERT_NE(s, nullptr) << errp_msg(&c.e);
        // Every login step logs its send and its reply at level 8 under its own name.
        std::vector<std::string> steps;
        for (const captured_line& l : cap.lines())
            if (l.text.rfind("client_send_reqest ret=0", 0) == 0)
                steps.push_back(l.func);
        const std::vector<std::string> want =
            proto == 1 ? std::vector<std::string>{"cli_init1", "cli_init1"}
                       : std::vector<std::string>{"cli_init1", "cli_init2", "cli_init3"};
        EXPECT_EQ(steps, want);
        EXPECT_EQ(cap.count("client_recv_response len="), static_cast<int>(steps.size()));
        const auto r = c.srv.reqs();
        if (proto == 1) {
            ASSERT_GE(r.size(), 2u);
            EXPECT_EQ(r[1].code, 1);
            EXPECT_EQ(r[1].text("user"), "alice");
            // "{SHA}" + base64(sha1("pw-1x")), computed with python3 hashlib.
            EXPECT_EQ(r[1].text("passwd"), "{SHA}k62Ky8qfEUWVQX3wnI/lB0f92Mc=");
            EXPECT_STREQ(s->login_key, "");
        } else {
            ASSERT_GE(r.size(), 3u);
            EXPECT_EQ(r[1].code, 90);
            EXPECT_EQ(r[1].text("user"), "alice");
            EXPECT_EQ(r[1].num("ver"), 1);
            EXPECT_EQ(r[2].code, 91);
            EXPECT_EQ(r[2].text("lkey").size(), 40u);
            EXPECT_EQ(r[2].text("lkey"), s->login_key);
            EXPECT_FALSE(cap.contains(s->login_key));
        }
        EXPECT_FALSE(cap.contains("pw-1x"));
        vzsd_cli_exit(s);
    }
}

TEST(sd_cli, refusals_fail_the_connect_with_the_server_text) {
    {
        connected c;
        c.m.login_errno = 5;
        EXPECT_EQ(vzsd_cli_connect(url_of(c.srv).c_str(), nullptr, &c.e), nullptr);
        EXPECT_EQ(c.e.code, 5);
        EXPECT_STREQ(c.e.msg, "login refused");
        EXPECT_EQ(c.srv.codes(), std::vector<int>{1});
    }
    {
        connected c;
        c.m.user = "bob";
        c.m.pass = "right";
        const std::string url = "vzp://bob:wrong@127.0.0.1:" + std::to_string(c.srv.port()) + "/f";
        EXPECT_EQ(vzsd_cli_connect(url.c_str(), nullptr, &c.e), nullptr);
        EXPECT_EQ(c.e.code, 1);
    }
    {
        connected c;
        c.m.refuse_pack = true;
        EXPECT_EQ(vzsd_cli_connect(url_of(c.srv).c_str(), nullptr, &c.e), nullptr);
        EXPECT_EQ(c.e.code, 22);
        EXPECT_STREQ(c.e.msg, "unknown pack");
    }
    {
        // A pack name longer than a codec name is refused before anything is sent.
        connected c;
        EXPECT_EQ(
            vzsd_cli_connect(url_of(c.srv, "/f?pack=abcdefghijklmnop").c_str(), nullptr, &c.e),
            nullptr);
        EXPECT_EQ(c.e.code, VERR_PARAM);
        EXPECT_EQ(c.srv.connections(), 0);
    }
    {
        errp e{};
        EXPECT_EQ(vzsd_cli_connect_nocancel(("vzp://h/" + std::string(9000, 'a')).c_str(), &e),
                  nullptr);
        EXPECT_EQ(e.code, VERR_PARAM);
    }
}

TEST(sd_cli, info_parsing_sets_flags_and_empty_version_is_oldest) {
    struct row {
        const char* info;
        int v153, v164, v182, win;
        uint32_t word;
    };
    const row rows[] = {
        {"ver=[1.6.4]\nplat=[windows]\n", 1, 1, 0, 1, 0x01060400},
        {"ver=[1.8.2]\nplat=[linux]\n", 1, 1, 1, 0, 0x01080200},
        {"ver=[1.5.2]\n", 0, 0, 0, 0, 0x01050200},
        {"plat=[windows]\n", 0, 0, 0, 1, 0},
        {"ver=[1.99.99.99.99.99.99.99.99.99.99.99.99.99.99.99.99]\n", 0, 0, 0, 0, 0},
    };
    for (const row& w : rows) {
        vzsd_cli_ctx s{};
        vzsd_cli_parse_info(&s, w.info);
        EXPECT_EQ(s.v153, w.v153) << w.info;
        EXPECT_EQ(s.v164, w.v164) << w.info;
        EXPECT_EQ(s.v182, w.v182) << w.info;
        EXPECT_EQ(s.windows, w.win) << w.info;
        EXPECT_EQ(s.srv_ver, w.word) << w.info;
        EXPECT_FALSE(vzsd_cli_ver_ge(&s, "0.0.1") && s.ver[0] == '\0');
    }
}

TEST(sd_cli, handles_and_invalid_handles) {
    vzsd_cli_ctx s{};
    errp e{};
    s.err = &e;
    int32_t bogus[4] = {7, 0, 0, 0};
    EXPECT_STREQ(vzsd_cli_last_error_text(bogus), "invalid handle");
    EXPECT_EQ(vzsd_cli_last_errno(bogus), -1);
    EXPECT_EQ(vzsd_cli_is_v182(bogus), 0);
    EXPECT_EQ(vzsd_cli_ioctl(bogus, 10001, nullptr, 0), -1);
    vzsd_cli_file* f = vzsd_cli_file_new(&s, "/p", 2);
    ASSERT_NE(f, nullptr);
    f->fd = 77;
    uint64_t fd = 0;
    EXPECT_EQ(cli_get_ctx(f, &fd), &s);
    EXPECT_EQ(fd, 77u);
    EXPECT_EQ(cli_get_ctx(&s, &fd), &s);
    EXPECT_EQ(fd, 0u);
    vzsd_cli_set_last_errno(f, -40);
    EXPECT_EQ(vzsd_cli_last_errno(f), -40);
    vzsd_cli_file_free(f);
}

TEST(sd_cli, error_class_of_last_server_error) {
    vzsd_cli_ctx s{};
    errp e{};
    ERRP_SET(&e, 9, "kept");
    s.err = &e;
    struct row {
        int os, eno, cls;
    };
    for (const row& w : {row{1, 2, 2}, row{2, 5, 1}, row{2, 0, 0}, row{2, 6, 2}, row{2, 99, 3}}) {
        s.os_type = w.os;
        s.srv_errno = w.eno;
        int32_t cls = -1;
        EXPECT_EQ(vzsd_cli_ioctl(&s, VZSD_IOCTL_ERR_CLASS, &cls, 4), 0);
        EXPECT_EQ(cls, w.cls) << w.os << "/" << w.eno;
    }
    EXPECT_EQ(e.code, 9);
    EXPECT_STREQ(e.msg, "kept");
}

TEST(sd_cli, carriers_send_texts_and_copy_reply_up_to_room) {
    connected c;
    vzsd_cli_ctx* s = vzsd_cli_connect(url_of(c.srv).c_str(), nullptr, &c.e);
    ASSERT_NE(s, nullptr);
    c.srv.clear();
    EXPECT_EQ(vzsd_cli_ioctl(s, 10042, const_cast<char*>("abc"), -1), 0);
    char room[4];
    int32_t got = -1;
    // The model answers request 8 with an error: the carrier gives -1 and the text.
    EXPECT_EQ(vzsd_cli_ioctl2(s, 10002, "q", -1, room, sizeof room, &got), -1);
    EXPECT_EQ(c.e.code, 38);
    EXPECT_STREQ(vzsd_cli_last_error_text(s), "not implemented");
    const auto r = c.srv.reqs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].code, 20);
    EXPECT_EQ(r[0].num("cmd"), 10042);
    EXPECT_EQ(r[0].num("len"), 4);
    EXPECT_EQ(r[1].code, 8);
    EXPECT_EQ(r[1].num("olen"), 4);
    EXPECT_EQ(r[1].text("data"), std::string("q", 2));
    vzsd_cli_exit(s);
}

TEST(sd_cli, exit_closes_files_then_sends_exit) {
    connected c;
    vzsd_cli_ctx* s = vzsd_cli_connect(url_of(c.srv).c_str(), nullptr, &c.e);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(vzsd_cli_open(s, "/a", 2), nullptr);
    ASSERT_NE(vzsd_cli_open(s, "/b", 2), nullptr);
    c.srv.clear();
    EXPECT_EQ(vzsd_cli_exit(s), 0);
    // The peer records the exit request before the connection closes; wait for it.
    for (int i = 0; i < 2000 && c.srv.reqs().size() < 3; i++)
        usleep(1000);
    EXPECT_EQ(c.srv.codes(), (std::vector<int>{11, 11, 2}));
}

TEST(sd_cli, broken_exchange_closes_the_connection_and_reconnect_logs_in_again) {
    connected c;
    vzsd_cli_ctx* s = vzsd_cli_connect(url_of(c.srv).c_str(), nullptr, &c.e);
    ASSERT_NE(s, nullptr);
    c.m.drop_nth = c.m.n;  // the next request gets no reply
    EXPECT_EQ(vzsd_cli_ioctl(s, 10042, const_cast<char*>("x"), -1), -1);
    EXPECT_FALSE(vzsd_cli_connected(s));
    EXPECT_EQ(vzsd_cli_ioctl(s, 10042, const_cast<char*>("x"), -1), -1);  // fails at once
    EXPECT_EQ(vzsd_cli_reconnect(s), 0);
    EXPECT_TRUE(vzsd_cli_connected(s));
    EXPECT_EQ(vzsd_cli_ioctl(s, 10042, const_cast<char*>("x"), -1), 0);
    EXPECT_EQ(c.srv.connections(), 2);
    vzsd_cli_exit(s);
}

TEST(sd_cli, exit_quiet_sends_nothing) {
    connected c;
    vzsd_cli_ctx* s = vzsd_cli_connect(url_of(c.srv).c_str(), nullptr, &c.e);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(vzsd_cli_open(s, "/a", 2), nullptr);
    c.srv.clear();
    EXPECT_EQ(vzsd_cli_exit_quiet(s), 0);
    usleep(20000);
    EXPECT_TRUE(c.srv.reqs().empty());
}

}  // namespace
