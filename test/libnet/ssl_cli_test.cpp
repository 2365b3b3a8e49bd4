// TLS client wrapper against real servers with certificates made by the openssl tool at
// test time: openssl s_server (TLS 1.2, a TLS 1.0-only server, forced and excluded
// suites), socat in front of an in-process sink for a 1 MiB transfer, and our own server
// side for the retry after a server that hangs up during the first handshake.
#include "tls_client/ssl_cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net_conn.h"
#include "libpal/memory/mem_endian.h"
#include "net_peers.h"
#include "test_support.h"

namespace {

// The certificates of the suite, made once.
struct certs {
    temp_dir dir;
    // Stays false unless every certificate was made; SetUp skips the tests on it, so the paths
    // below matter only when it is true.
    bool ok = false;
    std::string ca, leaf, leaf_key, chain, rogue, rogue_key, other, other_key;

    // Makes a key and a signing request, then has ca_name sign it. The alternative names go in
    // through an extension file at signing. The cn is placed in the command without quotes, so it
    // must hold no blanks, unlike the one given to make_ca.
    bool make_leaf(const std::string& name, const std::string& cn, const std::string& san,
                   const std::string& ca_name) {
        const std::string d = dir.path() + "/";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before openssl reads it.
        std::ofstream(d + name + ".ext") << "subjectAltName=" << san << "\n";
        return peers::run("openssl req -newkey rsa:2048 -nodes -keyout " + d + name + ".key -out " +
                          d + name + ".csr -subj /CN=" + cn) == 0 &&
               peers::run("openssl x509 -req -in " + d + name + ".csr -CA " + d + ca_name +
                          ".pem -CAkey " + d + ca_name + ".key -CAcreateserial -days 2 -out " + d +
                          name + ".pem -extfile " + d + name + ".ext") == 0;
    }
    bool make_ca(const std::string& name, const std::string& cn) {
        const std::string d = dir.path() + "/";
        // The critical CA:TRUE constraint marks the certificate as one that may issue others.
        return peers::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + d + name +
                          ".key -out " + d + name + ".pem -subj '/CN=" + cn +
                          "' -addext basicConstraints=critical,CA:TRUE") == 0;
    }
    certs() {
        if (!peers::have_tool("openssl"))
            return;
        const std::string d = dir.path() + "/";
        // The authorities come before the leaves they sign, and the first failure stops the chain.
        // Each bad leaf is wrong in one respect: rogue has the right name but a foreign issuer,
        // other has the right issuer but a different name.
        ok = make_ca("ca", "vzdd test CA") && make_ca("rogue_ca", "someone else") &&
             make_leaf("leaf", "localhost", "DNS:localhost,IP:127.0.0.1", "ca") &&
             make_leaf("rogue", "localhost", "DNS:localhost", "rogue_ca") &&
             make_leaf("other", "other.example", "DNS:other.example", "ca");
        if (ok) {
            std::ofstream chain_out(d + "chain.pem");
            // The server's own certificate has to come first in a chain file, followed by its
            // issuer.
            chain_out << std::ifstream(d + "leaf.pem").rdbuf()
                      << std::ifstream(d + "ca.pem").rdbuf();
        }
        ca = d + "ca.pem";
        leaf = d + "leaf.pem";
        leaf_key = d + "leaf.key";
        chain = d + "chain.pem";
        rogue = d + "rogue.pem";
        rogue_key = d + "rogue.key";
        other = d + "other.pem";
        other_key = d + "other.key";
    }
};

certs& suite_certs() {
    // Built on the first call and shared from then on, so the slow key generation happens once per
    // process.
    static certs c;
    return c;
}

class ssl_cli_test : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy setting inherited from the environment must not influence connections meant for
        // loopback.
        unsetenv("http_proxy");
        if (!suite_certs().ok)
            GTEST_SKIP() << "openssl could not make the certificates";
        setenv(SSL_CA_ENV, suite_certs().ca.c_str(), 1);
        libssl_exit();  // the next connect loads the trust store named above
    }
    void TearDown() override {
        // Drops the loaded store along with the variable, so a later test does not inherit this
        // suite's CA.
        libssl_exit();
        unsetenv(SSL_CA_ENV);
    }
    // The default host matches the DNS name in the leaf certificate, which the name check needs.
    static std::string tls_url(int port, const char* host = "localhost") {
        return "tcps://" + std::string(host) + ":" + std::to_string(port) +
               "?read_timeout=5&connect_timeout=5";
    }
};

// openssl s_server with a reversing echo ("abc\n" comes back as "cba\n").
struct s_server {
    // Declared before d because members are initialised in that order and the command line of d
    // uses the port.
    int port = peers::free_port();
    peers::daemon_proc d;
    s_server(const std::string& cert, const std::string& key, std::vector<std::string> extra)
        : d([&] {
              std::vector<std::string> a = {
                  "openssl", "s_server", "-quiet", "-rev", "-accept", std::to_string(port),
                  "-cert",   cert,       "-key",   key};
              a.insert(a.end(), extra.begin(), extra.end());
              return a;
          }()) {}
};

// Writes "abc\n" and expects "cba\n" back.
void expect_rev_echo(net_conn* nc) {
    // The server answers line by line, so the newline is needed to get a reply; it stays last
    // while the letters before it are reversed.
    EXPECT_EQ(net_write(nc, "abc\n", 4), 4);
    char buf[4] = {};
    EXPECT_EQ(net_read(nc, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "cba\n");
}

TEST_F(ssl_cli_test, verified_tls12_session_moves_data) {
    s_server srv(suite_certs().leaf, suite_certs().leaf_key, {"-tls1_2"});
    ASSERT_TRUE(srv.d.ready(srv.port));
    net_conn nc{};
    errp e{};
    ASSERT_EQ(net_open2(&nc, tls_url(srv.port).c_str(), &e), 0) << errp_msg(&e);
    EXPECT_NE(nc.ssl, nullptr);
    expect_rev_echo(&nc);
    EXPECT_EQ(net_close(&nc), 0);
    // Closing clears the session pointer, which leaves the object fit for the second open below.
    EXPECT_EQ(nc.ssl, nullptr);
    // The same session object opens again after its close.
    ASSERT_EQ(net_open2(&nc, tls_url(srv.port).c_str(), &e), 0) << errp_msg(&e);
    expect_rev_echo(&nc);
    net_close(&nc);
}

TEST_F(ssl_cli_test, untrusted_chain_wrong_name_and_missing_store_fail_closed) {
    struct row {
        std::string cert, key;
        const char* why;
    };
    const row rows[] = {
        {suite_certs().rogue, suite_certs().rogue_key, "signed by a CA outside the store"},
        {suite_certs().other, suite_certs().other_key, "issued to other.example"},
    };
    for (const row& r : rows) {
        s_server srv(r.cert, r.key, {"-tls1_2"});
        ASSERT_TRUE(srv.d.ready(srv.port));
        net_conn nc{};
        errp e{};
        // A fresh capture for each row, so a message logged for the first server cannot satisfy
        // the check for the second.
        log_capture log;
        EXPECT_EQ(net_open2(&nc, tls_url(srv.port).c_str(), &e), -1) << r.why;
        // A failed verification leaves no connection behind that a caller could go on using.
        EXPECT_EQ(nc.handle, nullptr);
        EXPECT_TRUE(log.contains("certificate verification failed")) << r.why << "\n" << log.text();
    }
    // This server's certificate is good, so the refusal that follows can come only from the
    // missing store, and the later success only from the directory.
    s_server srv(suite_certs().leaf, suite_certs().leaf_key, {"-tls1_2"});
    ASSERT_TRUE(srv.d.ready(srv.port));
    setenv(SSL_CA_ENV, "/nonexistent/ca.pem", 1);
    // Forgets the store already loaded; without this the new path would not be read.
    libssl_exit();
    net_conn nc{};
    errp e{};
    log_capture log;
    EXPECT_EQ(net_open2(&nc, tls_url(srv.port).c_str(), &e), -1);
    EXPECT_TRUE(log.contains("trust store [/nonexistent/ca.pem] missing"));
    EXPECT_TRUE(log.contains("ssl_cli_conf_new failed"));
    // A directory of certificates serves as a store as well.
    setenv(SSL_CA_ENV, suite_certs().dir.path().c_str(), 1);
    libssl_exit();
    ASSERT_EQ(net_open2(&nc, tls_url(srv.port).c_str(), &e), 0) << errp_msg(&e);
    net_close(&nc);
}

TEST_F(ssl_cli_test, a_tls10_only_server_is_refused) {
    // Current OpenSSL permits TLS 1.0 only at security level 0, so both the server and the probe
    // lower it.
    const std::string weak = "DEFAULT:@SECLEVEL=0";
    s_server srv(suite_certs().leaf, suite_certs().leaf_key, {"-tls1", "-cipher", weak});
    ASSERT_TRUE(srv.d.ready(srv.port));
    // The server must really speak TLS 1.0, or refusing it proves nothing.
    const std::string probe = "echo | openssl s_client -brief -tls1 -cipher '" + weak +
                              "' -connect 127.0.0.1:" + std::to_string(srv.port) +
                              " 2>&1 | grep -q 'Protocol version: TLSv1$'";
    if (system(probe.c_str()) != 0)
        GTEST_SKIP() << "openssl cannot complete a TLS 1.0 handshake here";
    net_conn nc{};
    errp e{};
    EXPECT_EQ(net_open2(&nc, tls_url(srv.port).c_str(), &e), -1);
    EXPECT_EQ(nc.handle, nullptr);
}

TEST_F(ssl_cli_test, forced_suite_is_per_session) {
    // Each server accepts a single suite, and the two differ, so whether a handshake succeeds
    // tells which suites the client offered.
    s_server only35(suite_certs().leaf, suite_certs().leaf_key,
                    {"-tls1_2", "-cipher", "AES256-SHA"});
    s_server no35(suite_certs().leaf, suite_certs().leaf_key,
                  {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
    ASSERT_TRUE(only35.d.ready(only35.port));
    ASSERT_TRUE(no35.d.ready(no35.port));
    // Opens a plain TCP connection first and then starts TLS on it with the given cipher name. The
    // suite is written only on success; after a failure it keeps its former value.
    auto connect = [](int port, const char* cipher, int* suite) {
        net_conn nc{};
        nc.timeout = 5000;
        errp e{};
        if (net_open2(&nc, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), &e) != 0)
            return false;
        int err = 0;
        ssl_session* s = ssl_cli_connect2(nullptr, &nc, "localhost", cipher, 5000, &err);
        if (s != nullptr) {
            *suite = ssl_session_suite(s);
            // The echo goes through nc alone, so it also shows that the new session was attached
            // to the connection.
            expect_rev_echo(&nc);
        }
        net_close(&nc);
        return s != nullptr;
    };
    int suite = 0;
    EXPECT_TRUE(connect(only35.port, "AES_256_ECB", &suite));
    EXPECT_EQ(suite, SSL_FORCED_SUITE);
    // The lower-case name must force the suite too: were it ignored, the full list would be
    // offered and this server would accept. The value of suite is still the forced one afterwards,
    // so the later comparison relies on the next connect overwriting it.
    EXPECT_FALSE(connect(no35.port, "aes_256_ecb", &suite));  // only 0x0035 was offered
    EXPECT_TRUE(connect(no35.port, "RC4-SHA", &suite));       // the shared list is whole
    EXPECT_NE(suite, SSL_FORCED_SUITE);
    // No name at all leaves the list whole as well.
    EXPECT_TRUE(connect(no35.port, nullptr, &suite));
}

// Our own server side: hangs up on the first `hangups` connections during their
// handshake, then serves TLS with a plain echo.
struct own_server {
    // The handler of srv reads hangups, accepted and conf, so these are declared before it and are
    // ready when it starts to accept.
    int hangups;
    std::atomic<int> accepted{0};
    ssl_srv_conf_ctx* conf =
        ssl_srv_conf_new(suite_certs().chain.c_str(), suite_certs().leaf_key.c_str());
    peers::server srv{[this](int fd) {
        // Connections are numbered from 1: with hangups at 1, the first is dropped and the second
        // is served.
        const int n = ++accepted;
        if (n <= hangups) {
            // The whole ClientHello record is read first, so that the close is an orderly
            // end of stream (unread data would turn it into a reset).
            uint8_t head[5];
            if (peers::read_full(fd, head, sizeof head)) {
                // A TLS record header is one type byte, two version bytes and a big-endian length
                // at offset 3; length bytes 02 00 mean 512 more bytes to read.
                std::vector<uint8_t> body(load_be16(head + 3));
                peers::read_full(fd, body.data(), body.size());
            }
            ::shutdown(fd, SHUT_WR);
            return;
        }
        // The mode belongs to the open socket, not to the descriptor, so the duplicate made below
        // is non-blocking as well.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        net_conn nc{};
        nc.type = NET_TCP_TYPE;
        // A duplicate, so that net_close closes its own descriptor and leaves fd alone.
        nc.handle = os_socket_from_fd(::dup(fd));
        nc.timeout = 5000;
        ssl_session* s = ssl_srv_new(conf, &nc);
        if (s != nullptr) {
            char buf[256];
            for (;;) {
                // One byte at a time, so each is echoed without waiting for more; an end of
                // stream, an error or a time-out ends the loop.
                const int32_t r = net_read(&nc, buf, 1);
                if (r <= 0 || net_write(&nc, buf, r) != r)
                    break;
            }
        }
        net_close(&nc);
    }};
    explicit own_server(int n) : hangups(n) {}
    ~own_server() {
        ssl_srv_conf_free(conf);
    }
};

TEST_F(ssl_cli_test, one_retry_after_a_server_that_hangs_up_during_the_handshake) {
    {
        own_server srv(1);
        ASSERT_NE(srv.conf, nullptr);
        net_conn nc{};
        errp e{};
        log_capture log;
        ASSERT_EQ(net_open2(&nc, tls_url(srv.srv.port()).c_str(), &e), 0) << errp_msg(&e);
        // The text must match the logged message letter for letter, odd spelling included.
        EXPECT_TRUE(log.contains("ssl_cli_connect aggin"));
        EXPECT_EQ(net_write(&nc, "x", 1), 1);
        char ch = 0;
        EXPECT_EQ(net_read(&nc, &ch, 1), 1);
        EXPECT_EQ(ch, 'x');
        net_close(&nc);
        // One dropped connection plus one served: the client neither gave up early nor connected a
        // third time.
        EXPECT_EQ(srv.accepted.load(), 2);
    }
    // With two hang-ups the single retry fails as well, and the open reports the error.
    own_server srv(2);
    net_conn nc{};
    errp e{};
    EXPECT_EQ(net_open2(&nc, tls_url(srv.srv.port()).c_str(), &e), -1);
    EXPECT_EQ(nc.handle, nullptr);
}

TEST_F(ssl_cli_test, one_mebibyte_through_socat) {
    if (!peers::have_tool("socat"))
        GTEST_SKIP() << "socat not installed";
    constexpr uint32_t kSize = 1 << 20;
    // The sink reads the whole megabyte and answers its length and byte sum, big-endian.
    peers::server sink([](int fd) {
        std::vector<uint8_t> buf(kSize);
        if (!peers::read_full(fd, buf.data(), buf.size()))
            return;
        // Cannot overflow: 1048576 bytes of at most 255 add up to 267386880.
        uint32_t sum = 0;
        for (uint8_t b : buf)
            sum += b;
        uint8_t reply[8];
        store_be32(reply, kSize);
        store_be32(reply + 4, sum);
        peers::write_full(fd, reply, 8);
        // Waits for the other side to close or send, so the sink does not hang up while its reply
        // is still on the way.
        char ch = 0;
        ::recv(fd, &ch, 1, 0);
    });
    const int port = peers::free_port();
    // socat ends the TLS session and passes plain bytes to the sink; fork keeps it listening after
    // a connection, and verify=0 asks for no client certificate.
    peers::daemon_proc d({"socat",
                          "OPENSSL-LISTEN:" + std::to_string(port) +
                              ",bind=127.0.0.1,reuseaddr,fork,cert=" + suite_certs().chain +
                              ",key=" + suite_certs().leaf_key + ",verify=0",
                          "TCP:127.0.0.1:" + std::to_string(sink.port())});
    ASSERT_TRUE(d.ready(port));
    std::vector<uint8_t> data(kSize);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kSize; ++i) {
        // Takes the top byte of a wrapping product, which gives a scattered but repeatable
        // pattern: 0, 158 and 60 for the first three bytes.
        data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
        sum += data[i];
    }
    net_conn nc{};
    errp e{};
    ASSERT_EQ(net_open2(&nc, tls_url(port).c_str(), &e), 0) << errp_msg(&e);
    // A TLS record carries at most 16384 bytes of data, so this one call has to send at least 64
    // records and still report the full count.
    EXPECT_EQ(net_write(&nc, data.data(), static_cast<int32_t>(kSize)),
              static_cast<int32_t>(kSize));
    uint8_t reply[8] = {};
    EXPECT_EQ(net_read(&nc, reply, 8), 8);
    EXPECT_EQ(load_be32(reply), kSize);
    // The length and the sum show that no byte was lost or changed in value on the way, though a
    // sum cannot show a change of order.
    EXPECT_EQ(load_be32(reply + 4), sum);
    net_close(&nc);
}

}  // namespace
