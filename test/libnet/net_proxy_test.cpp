// Proxy handshakes: scripted in-process proxies for the exact bytes on the wire and the
// failure replies, then real proxies (tinyproxy, microsocks, dante) started on private
// loopback ports in front of an in-process echo server. The real ones are skipped when
// their program is missing.
#include "libnet/net_proxy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/string/str_url.h"
#include "net_peers.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// What a scripted proxy saw, shared with its thread.
struct seen {
    // The proxy's server thread appends while the test thread reads, so both methods take this
    // lock.
    std::mutex mu;
    bytes data;
    void add(const void* p, size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        const auto* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
    }
    // Returns a copy made under the lock, so the caller can compare it while the proxy thread is
    // still running.
    bytes get() {
        std::lock_guard<std::mutex> lock(mu);
        return data;
    }
};

// Records the bytes only once all n have arrived, so a client that hangs up midway leaves no
// partial field in the record. With n 0 it succeeds and adds nothing, which lets the callers pass
// a length of zero straight from the wire.
bool read_rec(int fd, seen& s, void* buf, size_t n) {
    if (!peers::read_full(fd, buf, n))
        return false;
    s.add(buf, n);
    return true;
}

// An HTTP proxy that records the request head, answers with reply and then echoes.
struct http_proxy {
    std::string reply;
    seen req;
    // Keep srv the last member: its thread uses reply and req, so it must start after they exist
    // and be joined before they are destroyed. A test sets reply after construction but before it
    // connects, while the thread is still waiting in accept.
    peers::server srv{[this](int fd) {
        const std::string head = peers::read_head(fd);
        // The head is recorded before the reply goes out, so once the client has its answer the
        // test can read req without waiting.
        req.add(head.data(), head.size());
        if (!peers::write_full(fd, reply.data(), reply.size()))
            return;
        // Only a complete head is followed by the tunnel; otherwise the proxy hangs up.
        if (reply.find("\r\n\r\n") != std::string::npos ||
            reply.find("\r\n\n") != std::string::npos)
            peers::echo_loop(fd);
    }};
};

// The defaults describe a proxy that lets the client through: no password, success, an IPv4 bound
// address. The failure table fills these fields by position, so their order matters.
struct socks5_script {
    uint8_t method = 0;       // chosen method
    uint8_t auth_status = 0;  // reply to user/password
    uint8_t rep = 0;          // reply code
    uint8_t atyp = 1;         // bound address type of the reply
};

// A SOCKS5 proxy following the script; records every byte the client sent.
struct socks5_proxy {
    socks5_script sc;
    seen req;
    peers::server srv{[this](int fd) {
        // Each message part is read to the start of b again, since req already keeps the earlier
        // bytes. The longest read is 257 bytes, a 255-byte field with two more bytes before or
        // after it.
        uint8_t b[600];
        // The greeting is a version byte and a count, then that many method bytes. The || makes
        // sure b[1] has arrived before it is used as a length.
        if (!read_rec(fd, req, b, 2) || !read_rec(fd, req, b + 2, b[1]))
            return;
        const uint8_t choice[2] = {5, sc.method};
        peers::write_full(fd, choice, 2);
        // 0xFF means that no offered method is acceptable. Returning makes the server close the
        // connection.
        if (sc.method == 0xFF)
            return;
        // User and password each follow their own length byte: "al:pw" arrives as 1, 2, 'a', 'l',
        // 2, 'p', 'w'. The password length lands in b[0], over bytes that are already recorded.
        if (sc.method == 2) {
            if (!read_rec(fd, req, b, 2) || !read_rec(fd, req, b + 2, b[1]) ||
                !read_rec(fd, req, b, 1) || !read_rec(fd, req, b + 1, b[0]))
                return;
            const uint8_t st[2] = {1, sc.auth_status};
            peers::write_full(fd, st, 2);
            if (sc.auth_status != 0)
                return;
        }
        if (!read_rec(fd, req, b, 4))
            return;
        // Address type 1 has 4 bytes and type 4 has 16. A name, type 3, has its length in the next
        // byte, so n stays 0 until that byte is read.
        size_t n = b[3] == 1 ? 4 : b[3] == 4 ? 16 : 0;
        if (b[3] == 3) {
            if (!read_rec(fd, req, b, 1))
                return;
            n = b[0];
        }
        // The two extra bytes are the port. For "example.com" n is 11 and this reads 13 bytes.
        if (!read_rec(fd, req, b, n + 2))
            return;
        bytes rep = {5, sc.rep, 0, sc.atyp};
        // The type decides how many bytes follow: a name takes one length byte and nine more, and
        // an unknown type such as 9 gets four filler bytes. Two port bytes come after the address,
        // so a reply with a name is 4 + 10 + 2 = 16 bytes long.
        const size_t addr = sc.atyp == 1 ? 4 : sc.atyp == 4 ? 16 : sc.atyp == 3 ? 1 + 9 : 4;
        // Everything after the four head bytes is zero, except the length byte 9 that opens a
        // name.
        for (size_t i = 0; i < addr + 2; ++i)
            rep.push_back(sc.atyp == 3 && i == 0 ? 9 : 0);
        peers::write_full(fd, rep.data(), rep.size());
        if (sc.rep == 0)
            peers::echo_loop(fd);
    }};
};

// A SOCKS4 proxy answering with code; records the request.
struct socks4_proxy {
    // 0x5A is the SOCKS4 code for a granted request; with another code the proxy replies and hangs
    // up.
    uint8_t code = 0x5A;
    seen req;
    peers::server srv{[this](int fd) {
        uint8_t b[8];
        if (!read_rec(fd, req, b, 8))
            return;
        // An address 0.0.0.x with x not zero marks a 4a request, which carries a host name after
        // the user id, so two terminators are awaited instead of one.
        int zeros = b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] != 0 ? 2 : 1;  // 4a: id and host
        char ch = 0;
        // The strings have no length field, so they are read one byte at a time; a larger read
        // could swallow bytes that belong to the tunnel.
        while (zeros > 0 && read_rec(fd, req, &ch, 1))
            if (ch == '\0')
                --zeros;
        const uint8_t rep[8] = {0, code, 0, 0, 0, 0, 0, 0};
        peers::write_full(fd, rep, 8);
        if (code == 0x5A)
            peers::echo_loop(fd);
    }};
};

// Clears both variables before each test, so that settings from the surrounding shell or an
// earlier test don't carry over. A set http_proxy would send even a plain target through a proxy.
class net_proxy_test : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("VZ_PROXY_FILE");
    }
};

// The target URL with the proxy given as base64 "proxy_url", as the command writes it.
std::string via(const std::string& target, const std::string& proxy) {
    // The parameter is added in place, so the buffer has the full URL size and not just the length
    // of the target.
    char url[URL_TEXT_SIZE];
    snprintf(url, sizeof url, "%s", target.c_str());
    EXPECT_EQ(url_set_query_base64_2(url, "proxy_url", proxy.c_str()), 0);
    return url;
}

std::string proxy_url(const char* scheme, int port, const std::string& cred = "") {
    return std::string(scheme) + "://" + (cred.empty() ? "" : cred + "@") +
           "127.0.0.1:" + std::to_string(port);
}

// Opens url and checks the tunnel with an echo exchange; the open's result.
int open_and_echo(const std::string& url, errp* e) {
    net_conn nc{};
    nc.timeout = 5000;
    const int rc = net_open2(&nc, url.c_str(), e);
    // The echo also shows that the handshake consumed the proxy's reply exactly: a leftover reply
    // byte would come back ahead of "tunnel" and spoil the comparison.
    if (rc == 0) {
        EXPECT_EQ(net_write(&nc, "tunnel", 6), 6);
        char buf[6] = {};
        EXPECT_EQ(net_read(&nc, buf, 6), 6);
        EXPECT_EQ(std::string(buf, 6), "tunnel");
    }
    // Runs after a failed open too, so a refused handshake takes the same way out as a working
    // tunnel.
    net_close(&nc);
    return rc;
}

TEST_F(net_proxy_test, http_connect_replies) {
    struct row {
        std::string reply;
        int rc;
        const char* msg;
    };
    // Status 407 has its own message, while 502 shares one with a head that is cut off, even if
    // that head says 200. The long row sends 17 + 70000 bytes without an end of head, which passes
    // the 65536 limit.
    const row rows[] = {
        {"HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", 0, ""},
        {"HTTP/1.1 200 OK\r\n\n", 0, ""},  // CR LF LF also ends the head
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -1, "proxy user or pwd error"},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", -1, "proxy read return error"},
        {"HTTP/1.1", -1, "proxy recv len error"},
        {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'), -1,
         "proxy reply head longer than 65536 bytes"},
        {"HTTP/1.1 200 OK\r\nX: y\r\n", -1, "proxy read return error"},  // closed before the end
    };
    for (const row& r : rows) {
        http_proxy p;
        p.reply = r.reply;
        errp e{};
        const int rc =
            open_and_echo(via("tcp://10.9.8.7:6688", proxy_url("http", p.srv.port())), &e);
        // Only the first 40 characters are printed, as one reply is 70017 bytes long.
        EXPECT_EQ(rc, r.rc) << r.reply.substr(0, 40);
        if (r.rc != 0) {
            EXPECT_STREQ(errp_msg(&e), r.msg);
        }
    }
}

TEST_F(net_proxy_test, http_connect_request_bytes) {
    struct row {
        std::string target;
        std::string cred;
        std::string head;
    };
    // The scheme supplies port 80 when the URL has none, the path is dropped, and an IPv6 host
    // keeps its brackets. A user without a password is encoded with the colon, so "u" becomes "u:"
    // and then "dTo=".
    const row rows[] = {
        {"tcp://10.9.8.7:6688", "",
         "CONNECT 10.9.8.7:6688 HTTP/1.1\r\nHost: 10.9.8.7:6688\r\n\r\n"},
        {"tcp://[fd00::1]:443", "",
         "CONNECT [fd00::1]:443 HTTP/1.1\r\nHost: [fd00::1]:443\r\n\r\n"},
        {"http://lab.example/x", "u:p",
         "CONNECT lab.example:80 HTTP/1.1\r\nHost: lab.example:80\r\nProxy-Authorization: Basic "
         "dTpw\r\n\r\n"},
        {"tcp://h:1", "u",
         "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic dTo=\r\n\r\n"},
    };
    for (const row& r : rows) {
        http_proxy p;
        p.reply = "HTTP/1.1 200 OK\r\n\r\n";
        errp e{};
        log_capture log;
        EXPECT_EQ(open_and_echo(via(r.target, proxy_url("http", p.srv.port(), r.cred)), &e), 0)
            << errp_msg(&e);
        const bytes got = p.req.get();
        EXPECT_EQ(std::string(got.begin(), got.end()), r.head);
        // "dTpw" is "u:p" in base64; the credentials must stay out of the log even in encoded
        // form.
        EXPECT_FALSE(log.contains("dTpw"));
    }
}

TEST_F(net_proxy_test, unsafe_targets_and_ports_are_refused_before_sending) {
    http_proxy p;
    p.reply = "HTTP/1.1 200 OK\r\n\r\n";
    // These calls skip the URL layer and fill the parameters by hand, so the host text reaches the
    // connect function exactly as written.
    net_connect_params params{};
    params.connect_timeout = 2000;
    params.proxy.type = VZ_PROXY_HTTP;
    snprintf(params.proxy.host, sizeof params.proxy.host, "127.0.0.1");
    params.proxy.port = p.srv.port();
    // A space would split the CONNECT line, CR LF would start a header of its own, and 0x7f is a
    // control character.
    for (const char* host : {"a b", "a\r\nX-Injected: 1", "h\x7f"}) {
        errp e{};
        EXPECT_EQ(proxy_tcp_connect(host, 80, &params, &e), nullptr);
        EXPECT_STREQ(errp_msg(&e), "proxy target invalid");
    }
    errp e{};
    // 70000 doesn't fit the 16-bit port range, whose top is 65535.
    EXPECT_EQ(proxy_tcp_connect("h", 70000, &params, &e), nullptr);
    EXPECT_EQ(params.proxy.type, VZ_PROXY_HTTP);  // restored
    params.proxy.type = 9;
    EXPECT_EQ(proxy_tcp_connect("h", 1, &params, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "Unsupported proxy type=9");
    EXPECT_TRUE(p.req.get().empty());
}

TEST_F(net_proxy_test, socks5_request_bytes) {
    struct row {
        std::string target;
        std::string cred;
        bytes wire;
    };
    // Greeting 5, 1, 0, then the request 5, 1, 0 with address type 3, the name length 11, the
    // name, and port 443 as 0x01bb, high byte first.
    const bytes named = {5,   1,   0,   5,   1,   0,   3,   11,  'e',  'x', 'a',
                         'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xbb};
    const row rows[] = {
        {"tcp://10.1.2.3:8080", "", {5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90}},
        {"tcp://example.com:443", "", named},
        {"tcp://[::1]:258", "", {5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2}},
        {"tcp://255.255.255.255:1", "", {5,   1,   0,   5,   1,   0,   3,   15,  '2',
                                         '5', '5', '.', '2', '5', '5', '.', '2', '5',
                                         '5', '.', '2', '5', '5', 0,   1}},
        {"tcp://10.1.2.3:1", "al:pw", {5, 2, 0, 2, 1,  2, 'a', 'l', 2, 'p', 'w',
                                       5, 1, 0, 1, 10, 1, 2,   3,   0, 1}},
    };
    for (const row& r : rows) {
        socks5_proxy p;
        // The script must choose the method the client offers, otherwise the handshake would not
        // reach the request.
        p.sc.method = r.cred.empty() ? 0 : 2;
        errp e{};
        EXPECT_EQ(open_and_echo(via(r.target, proxy_url("socks5", p.srv.port(), r.cred)), &e), 0)
            << r.target << " " << errp_msg(&e);
        // The record ends with the request, because the echo loop doesn't add the tunnel's bytes
        // to it.
        EXPECT_EQ(p.req.get(), r.wire) << r.target;
    }
}

TEST_F(net_proxy_test, socks5_failures) {
    struct row {
        socks5_script sc;
        std::string cred;
        const char* msg;
    };
    // Columns are method, login status, reply code and address type. The last row reports success,
    // yet the open must fail: with an unknown address type the client can't tell where the reply
    // ends and the tunnel begins.
    const row rows[] = {
        {{2, 0, 0, 1}, "", "Proxy read return error"},  // asks for a password nobody gave
        {{0xFF, 0, 0, 1}, "", "Proxy read return error"},
        {{2, 1, 0, 1}, "u:bad", "Proxy password or user name error"},
        {{0, 0, 5, 1}, "", "Connection refused!"},
        {{0, 0, 1, 1}, "", "General SOCKS server failure!"},
        {{0, 0, 42, 1}, "", "proxy unkown error: 42"},
        {{0, 0, 0, 9}, "", "proxy reply address type 9 unknown"},
    };
    for (const row& r : rows) {
        socks5_proxy p;
        p.sc = r.sc;
        errp e{};
        EXPECT_EQ(
            open_and_echo(via("tcp://10.1.2.3:80", proxy_url("socks5", p.srv.port(), r.cred)), &e),
            -1);
        EXPECT_STREQ(errp_msg(&e), r.msg);
    }
    // A reply with a domain-name address is read to its end and the tunnel works.
    socks5_proxy p;
    // The name's length byte, nine bytes and port must all be consumed, or the echo would start
    // with zeros.
    p.sc.atyp = 3;
    errp e{};
    EXPECT_EQ(open_and_echo(via("tcp://10.1.2.3:80", proxy_url("socks5", p.srv.port())), &e), 0)
        << errp_msg(&e);
}

TEST_F(net_proxy_test, socks5_fields_over_255_bytes_are_refused_before_sending) {
    socks5_proxy p;
    net_connect_params params{};
    params.connect_timeout = 2000;
    params.proxy.type = VZ_PROXY_SOCKS5;
    snprintf(params.proxy.host, sizeof params.proxy.host, "127.0.0.1");
    params.proxy.port = p.srv.port();
    // SOCKS5 lengths are a single byte, so 256 is the first size that can't be expressed.
    const std::string long_name(256, 'n');
    errp e{};
    EXPECT_EQ(proxy_tcp_connect(long_name.c_str(), 80, &params, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "proxy target invalid for SOCKS5");
    // The params start zeroed, so a zero still follows the 256 characters; this relies on the user
    // field being longer than that. The host is short again, which leaves the user as the only
    // reason to refuse.
    memset(params.proxy.user, 'u', 256);
    EXPECT_EQ(proxy_tcp_connect("h", 80, &params, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "SOCKS5 user or password longer than 255 bytes");
    EXPECT_TRUE(p.req.get().empty());
}

TEST_F(net_proxy_test, socks4_request_bytes_and_failures) {
    {
        socks4_proxy p;
        errp e{};
        EXPECT_EQ(open_and_echo(
                      via("tcp://127.0.0.1:8080", proxy_url("socks4", p.srv.port(), "bob:x")), &e),
                  0)
            << errp_msg(&e);
        // 8080 is 0x1f90. The user id ends at the zero byte, and the password "x" is not sent
        // because a SOCKS4 request has no field for it.
        EXPECT_EQ(p.req.get(), (bytes{4, 1, 0x1f, 0x90, 127, 0, 0, 1, 'b', 'o', 'b', 0}));
    }
    {
        socks4_proxy p;
        errp e{};
        EXPECT_EQ(
            open_and_echo(via("tcp://255.255.255.255:1", proxy_url("socks4", p.srv.port())), &e),
            0);
        bytes want = {4, 1, 0, 1, 0, 0, 0, 1, 0};
        for (char ch : std::string("255.255.255.255"))
            want.push_back(static_cast<uint8_t>(ch));
        want.push_back(0);
        EXPECT_EQ(p.req.get(), want);
    }
    {
        socks4_proxy p;
        // 0x5B is the SOCKS4 code for a rejected request, so the reply is complete and the code
        // alone makes the open fail.
        p.code = 0x5B;
        errp e{};
        EXPECT_EQ(open_and_echo(via("tcp://127.0.0.1:1", proxy_url("socks4", p.srv.port())), &e),
                  -1);
        EXPECT_STREQ(errp_msg(&e), "proxy read return error");
    }
    {
        socks4_proxy p;
        errp e{};
        // A SOCKS4 address field holds four bytes, so the client refuses this target itself and
        // the proxy's record stays empty.
        EXPECT_EQ(open_and_echo(via("tcp://[::1]:1", proxy_url("socks4", p.srv.port())), &e), -1);
        EXPECT_STREQ(errp_msg(&e), "SOCK4 does not support IPv6");
        EXPECT_TRUE(p.req.get().empty());
    }
}

TEST_F(net_proxy_test, unreachable_proxy_and_http_proxy_variable) {
    // The port's listener is already closed when the call returns, so the connection to the proxy
    // itself is refused.
    const int port = peers::free_port();
    errp e{};
    log_capture log;
    EXPECT_EQ(open_and_echo(via("tcp://10.1.2.3:80", proxy_url("socks5", port)), &e), -1);
    EXPECT_STREQ(errp_msg(&e), "connection refused");
    EXPECT_TRUE(log.contains("connect proxy server 127.0.0.1:"));

    http_proxy p;
    p.reply = "HTTP/1.1 200 OK\r\n\r\n";
    // The target below has no proxy_url parameter, which leaves the variable as the only source of
    // a proxy.
    setenv("http_proxy", proxy_url("http", p.srv.port()).c_str(), 1);
    EXPECT_EQ(open_and_echo("tcp://10.1.2.3:80", &e), 0) << errp_msg(&e);
    unsetenv("http_proxy");
    const bytes got = p.req.get();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(got.begin(), got.end()).rfind("CONNECT 10.1.2.3:80 ", 0), 0u);

    // A proxy the lookup refuses fails the open with its reason.
    EXPECT_EQ(open_and_echo(via("tcp://10.1.2.3:80", "https://127.0.0.1:3128"), &e), -1);
    EXPECT_STREQ(errp_msg(&e), "proxy protocol [https] Unsupported\n");
}

// ---- real proxies -------------------------------------------------------------------------

class real_proxy : public net_proxy_test {
protected:
    temp_dir dir_;
    // The echo server handles one connection at a time, so each tunnel must be closed before the
    // next one can be answered.
    peers::server echo_{peers::echo_loop};
    std::string target() const {
        return "tcp://127.0.0.1:" + std::to_string(echo_.port());
    }
    std::string write_conf(const std::string& name, const std::string& text) {
        const std::string path = dir_.file(name);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before a daemon is started on it.
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(real_proxy, tinyproxy_with_and_without_basic_auth) {
    if (!peers::have_tool("tinyproxy"))
        GTEST_SKIP() << "tinyproxy not installed";
    for (const bool auth : {false, true}) {
        const int port = peers::free_port();
        std::string conf = "Port " + std::to_string(port) +
                           "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n" +
                           "MaxClients 8\nUser nobody\nGroup nogroup\n";
        if (auth)
            conf += "BasicAuth alice s3cret\n";
        // With -d tinyproxy stays in the foreground. The helper needs that: it stops the process
        // it spawned, and ready() takes an early exit as a failed start.
        peers::daemon_proc d({"tinyproxy", "-d", "-c", write_conf("tinyproxy.conf", conf)});
        ASSERT_TRUE(d.ready(port)) << "tinyproxy did not start";
        errp e{};
        const std::string cred = auth ? "alice:s3cret" : "";
        EXPECT_EQ(open_and_echo(via(target(), proxy_url("http", port, cred)), &e), 0)
            << errp_msg(&e);
        if (auth) {
            EXPECT_EQ(open_and_echo(via(target(), proxy_url("http", port, "alice:wrong")), &e), -1);
            EXPECT_STREQ(errp_msg(&e), "proxy user or pwd error");
        }
    }
}

TEST_F(real_proxy, microsocks_socks5_with_user_and_password) {
    if (!peers::have_tool("microsocks"))
        GTEST_SKIP() << "microsocks not installed";
    const int port = peers::free_port();
    peers::daemon_proc d(
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob", "-P", "pw1"});
    ASSERT_TRUE(d.ready(port)) << "microsocks did not start";
    errp e{};
    EXPECT_EQ(open_and_echo(via(target(), proxy_url("socks5", port, "bob:pw1")), &e), 0)
        << errp_msg(&e);
    EXPECT_EQ(open_and_echo(via(target(), proxy_url("socks5", port, "bob:nope")), &e), -1);
    EXPECT_STREQ(errp_msg(&e), "Proxy password or user name error");
    // Without credentials the login method is not offered, and the open fails with the same
    // message as against the scripted proxy that accepts no method.
    EXPECT_EQ(open_and_echo(via(target(), proxy_url("socks5", port)), &e), -1);  // no user given
    EXPECT_STREQ(errp_msg(&e), "Proxy read return error");
}

TEST_F(real_proxy, dante_socks4_and_socks5) {
    if (!peers::have_tool("danted"))
        GTEST_SKIP() << "dante-server not installed";
    const int port = peers::free_port();
    // Both method lines say none, so the two schemes connect without credentials. The external
    // address is loopback because the echo server listens only there.
    const std::string conf =
        "logoutput: /dev/null\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) +
        "\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\nsocksmethod: none\n"
        "user.privileged: root\nuser.unprivileged: nobody\n"
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
    peers::daemon_proc d({"danted", "-f", write_conf("danted.conf", conf), "-p",
                          dir_.file("danted.pid"), "-N", "1"});
    ASSERT_TRUE(d.ready(port)) << "danted did not start";
    // One daemon serves both schemes on the same port, as the first byte of a request tells the
    // versions apart.
    for (const char* scheme : {"socks4", "socks5"}) {
        errp e{};
        EXPECT_EQ(open_and_echo(via(target(), proxy_url(scheme, port)), &e), 0)
            << scheme << " " << errp_msg(&e);
    }
    // A target nobody listens on: dante's own refusal comes back.
    errp e{};
    const std::string dead = "tcp://127.0.0.1:" + std::to_string(peers::free_port());
    EXPECT_EQ(open_and_echo(via(dead, proxy_url("socks5", port)), &e), -1);
    // The same text as for reply code 5 in the scripted table, this time caused by a real failed
    // connection behind the proxy.
    EXPECT_STREQ(errp_msg(&e), "Connection refused!");
}

}  // namespace
