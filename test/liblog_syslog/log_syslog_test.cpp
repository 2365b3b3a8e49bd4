// The syslog output against loopback listeners: the exact message bytes, the priority
// texts, the cuts, the host name, and a server that cannot be reached.
#include "liblog/syslog/log_syslog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "liblog/conf/log2_init.h"
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// A listener on 127.0.0.1 with an ephemeral port.
class listener {
public:
    explicit listener(int type) {
        fd_ = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(listen(fd_, 4), 0);
        }
    }
    ~listener() {
        if (conn_ >= 0)
            close(conn_);
        close(fd_);
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    int port() const {
        return port_;
    }

    // One datagram, whole (empty after 5 s without one).
    std::string datagram() {
        if (!ready(fd_))
            return {};
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // One message of the stream, up to and with its NUL.
    std::string stream_message() {
        if (conn_ < 0) {
            if (!ready(fd_))
                return {};
            conn_ = accept(fd_, nullptr, nullptr);
        }
        std::string out;
        char ch = 0;
        while (ready(conn_) && recv(conn_, &ch, 1, 0) == 1) {
            out.push_back(ch);
            if (ch == '\0')
                break;
        }
        return out;
    }

private:
    static bool ready(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    }
    int fd_ = -1;
    int conn_ = -1;
    int port_ = 0;
};

// A log context of its own with the syslog output pointed at url.
class SyslogCtx : public ::testing::Test {
protected:
    void SetUp() override {
        log_syslog_output_init();
        syslog_set_host_name("testhost");
        ctx_ = log2_ctx_new();
        log2_ioctl_int(ctx_, LOG2_CMD_CONSOLE_ON, 0);
        log2_ioctl(ctx_, LOG2_CMD_SET_TAGS, "time", 0);
    }
    void TearDown() override {
        log2_exit(ctx_);
    }
    log_syslog* state() {
        return static_cast<log_syslog*>(ctx_->syslog_state);
    }
    log2_ctx* ctx_ = nullptr;
};

std::string head(int pri, const std::string& tag) {
    return "<" + std::to_string(pri) + ">[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d testhost " +
           tag + "\\[" + std::to_string(getpid()) + "\\]: ";
}

// The message without its stamp: the part after "<pri>" and 15 characters and a blank.
std::string after_stamp(const std::string& msg) {
    const size_t gt = msg.find('>');
    return gt == std::string::npos || msg.size() < gt + 17 ? std::string() : msg.substr(gt + 17);
}

TEST(SyslogPri, DecodesNamesAndNumbers) {
    struct row {
        const char* text;
        int pri;
    } const rows[] = {
        {"user.crit", 10},   {"user.error", 11}, {"user.warn", 12},  {"user.notice", 13},
        {"user.info", 14},   {"user.debug", 15}, {"USER.Err", 11},   {"info", 14},
        {"local7.err", 187}, {"kern.emerg", 0},  {"mark.none", 192}, {"8.3", 11},
        {"user.99", -1},     {"user.3x", -1},    {"bogus.info", -1}, {"user.bogus", -1},
        {"1.info", -1},      {"user.", -1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(syslog_decode_pri(r.text), r.pri) << r.text;
    const int levels[] = {LOG2_CRIT, LOG2_ERR, LOG2_WARN, LOG2_NOTI,
                          LOG2_INFO, LOG2_DBG, LOG2_VERB};
    const int pris[] = {10, 11, 12, 13, 14, 15, 15};
    for (size_t i = 0; i < std::size(levels); ++i) {
        const std::string t = std::string("user.") + syslog_level_word(levels[i]);
        EXPECT_EQ(syslog_decode_pri(t.c_str()), pris[i]) << t;
    }
}

TEST_F(SyslogCtx, FormatDropsTimePrefixAndCuts) {
    char out[LOG_SYSLOG_MSG_SIZE];
    struct row {
        const char* tags;
        std::string tag, line, want_tag, want_line;
    } const rows[] = {
        {"time", "app", "12:00:00 hello\n", "app", "hello\n"},
        {"time_ms", "app", "12:00:00.123 hello\n", "app", "hello\n"},
        {"tid", "app", "hello whole\n", "app", "hello whole\n"},
        {"time", "", "12:00:00 x\n", "<someone>", "x\n"},
        {"time", std::string(100, 't'), "12:00:00 " + std::string(1000, 'L'), std::string(64, 't'),
         std::string(800, 'L')},
        {"time", "a", "short", "a", ""},  // shorter than its prefix: nothing read past the end
    };
    for (const auto& r : rows) {
        log2_ioctl(ctx_, LOG2_CMD_SET_TAGS, r.tags, 0);
        const int n = syslog_format(ctx_, 11, r.tag.c_str(), r.line.c_str(), out, sizeof out);
        const std::string msg(out, static_cast<size_t>(n));
        EXPECT_TRUE(std::regex_search(
            msg, std::regex("^" + head(11, r.want_tag == "<someone>" ? "<someone>" : r.want_tag))))
            << msg;
        const std::string tail = r.want_tag + "[" + std::to_string(getpid()) + "]: " + r.want_line;
        ASSERT_GE(msg.size(), tail.size());
        EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << r.tags;
    }
}

TEST_F(SyslogCtx, UnknownHostNameBecomesUnknown) {
    char out[LOG_SYSLOG_MSG_SIZE];
    log2_ioctl(ctx_, LOG2_CMD_SET_TAGS, "tid", 0);  // no time prefix: the line goes whole
    syslog_set_host_name("(none)");
    syslog_format(ctx_, 14, "t", "x", out, sizeof out);
    EXPECT_EQ(after_stamp(out).substr(0, 8), "unknown ");
    syslog_set_host_name("");
    EXPECT_STREQ(syslog_host_name(), "unknown");
    syslog_set_host_name(std::string(40, 'h').c_str());
    syslog_format(ctx_, 14, "t", "x", out, sizeof out);
    EXPECT_EQ(after_stamp(out), std::string(32, 'h') + " t[" + std::to_string(getpid()) + "]: x");
}

TEST_F(SyslogCtx, UdpLogCallSendsExactDatagram) {
    listener l(SOCK_DGRAM);
    const std::string url = "udp://127.0.0.1:" + std::to_string(l.port());
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_SYSLOG_URL, url.c_str(), 0), 0);
    log2_ioctl_int(ctx_, LOG2_CMD_SYSLOG_ON, 1);
    log2_printf(ctx_, LOG2_ERR, "disk", "f.cpp", 1, "fn", "read error %d\n", 5);
    const std::string got = l.datagram();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), '\0');  // the terminating NUL goes out too
    EXPECT_TRUE(std::regex_match(got.substr(0, got.size() - 1),
                                 std::regex(head(11, "disk") + "read error 5\n")))
        << got;
    // Direct crit line: priority 10.
    ctx_->prefix.store(0x27);
    EXPECT_GT(syslog_out(state(), LOG2_CRIT, "", "01:02:03 gone\n", -1), 0);
    const std::string crit = l.datagram();
    EXPECT_TRUE(std::regex_match(crit.substr(0, crit.size() - 1),
                                 std::regex(head(10, "<someone>") + "gone\n")))
        << crit;
    // Switched off: nothing more is sent.
    log2_ioctl_int(ctx_, LOG2_CMD_SYSLOG_ON, 0);
    log2_printf(ctx_, LOG2_ERR, "disk", "f.cpp", 1, "fn", "not sent\n");
    log2_ioctl_int(ctx_, LOG2_CMD_SYSLOG_ON, 1);
    log2_printf(ctx_, LOG2_INFO, "disk", "f.cpp", 1, "fn", "sent\n");
    const std::string last = l.datagram();
    EXPECT_NE(last.find("sent\n"), std::string::npos);
    EXPECT_EQ(last.find("not sent"), std::string::npos);
}

TEST_F(SyslogCtx, TcpCarriesMessagesWithTheirNul) {
    listener l(SOCK_STREAM);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(l.port());
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_SYSLOG_URL, url.c_str(), 0), 0);
    EXPECT_EQ(state()->transport, LOG_SYSLOG_TCP);
    EXPECT_EQ(state()->port, l.port());
    log2_ioctl_int(ctx_, LOG2_CMD_SYSLOG_ON, 1);
    log2_printf(ctx_, LOG2_WARN, "net", "f.cpp", 1, "fn", "first\n");
    log2_printf(ctx_, LOG2_DBG, std::string(70, 'g').c_str(), "f.cpp", 1, "fn", "second\n");
    const std::string a = l.stream_message(), b = l.stream_message();
    EXPECT_TRUE(std::regex_match(a, std::regex(head(12, "net") + "first\n" + std::string(1, '\0'))))
        << a;
    EXPECT_TRUE(std::regex_match(
        b, std::regex(head(15, std::string(64, 'g')) + "second\n" + std::string(1, '\0'))))
        << b;
    EXPECT_EQ(state()->connects, 1);
}

TEST_F(SyslogCtx, UrlForms) {
    log_syslog* st = log_syslog_of(ctx_);
    ASSERT_EQ(log_net_open(st, "udp://127.0.0.1"), 0);
    EXPECT_EQ(st->transport, LOG_SYSLOG_UDP);
    EXPECT_EQ(st->port, 0);
    EXPECT_EQ(st->state, LOG_SYSLOG_SET);
    ASSERT_EQ(log_net_open(st, "tcp://127.0.0.1:1514"), 0);
    EXPECT_EQ(st->transport, LOG_SYSLOG_TCP);
    EXPECT_EQ(st->port, 1514);
    ASSERT_EQ(log_net_open(st, "TCP://127.0.0.1"), 0);  // the scheme compares exactly
    EXPECT_EQ(st->transport, LOG_SYSLOG_UDP);
    EXPECT_EQ(st->port, 1514);  // kept from before
    EXPECT_EQ(log_net_open(st, std::string(9000, 'u').c_str()), -1);
    EXPECT_EQ(st->state, LOG_SYSLOG_OFF);
    EXPECT_EQ(syslog_out(st, LOG2_ERR, "t", "x", 1), 0);

    // No port: the syslog service's port.
    const int s = syslog_open("127.0.0.1", nullptr, LOG_SYSLOG_UDP);
    ASSERT_GT(s, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), 514);
    close(s);
}

TEST_F(SyslogCtx, UnreachableServerBacksOff) {
    int port = 0;
    {
        listener gone(SOCK_STREAM);  // a port that nobody listens on afterwards
        port = gone.port();
    }
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_SYSLOG_URL, url.c_str(), 0), 0);
    log2_ioctl_int(ctx_, LOG2_CMD_SYSLOG_ON, 1);
    for (int i = 0; i < 50; ++i)
        log2_printf(ctx_, LOG2_ERR, "disk", "f.cpp", 1, "fn", "line %d\n", i);
    // One connect attempt, then the back-off: the lines are dropped, not retried each.
    EXPECT_EQ(state()->connects, 1);
    EXPECT_EQ(state()->sock, -1);
    EXPECT_EQ(state()->state, LOG_SYSLOG_ATTEMPTED);
}

TEST_F(SyslogCtx, SettingsShowTheUrlHidden) {
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_SYSLOG_URL, "udp://user:secret@127.0.0.1:9", 0), 0);
    log2_conf_rec rec{};
    log2_conf_get(ctx_, &rec);
    EXPECT_STREQ(rec.syslog_url, "udp://user:secret@127.0.0.1:9");
    char* dump = log2_conf_dump(ctx_);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(std::string(dump).find("secret"), std::string::npos);
    EXPECT_NE(std::string(dump).find("log_syslog_url="), std::string::npos);
    os_free(dump);
}

}  // namespace

namespace {

TEST(SyslogIni, SyslogKeyConfiguresTheOutput) {
    log_syslog_output_init();
    syslog_set_host_name("testhost");
    listener l(SOCK_DGRAM);
    const std::string ini = "[log]\nsyslog=udp://127.0.0.1:" + std::to_string(l.port()) + "\n";
    log2_ctx* ctx = log2_init_str(ini.c_str(), nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->syslog_on.load());
    log2_printf(ctx, LOG2_WARN, "ini", "f.cpp", 1, "fn", "from the ini\n");
    const std::string got = l.datagram();
    EXPECT_NE(got.find("testhost ini["), std::string::npos) << got;
    EXPECT_NE(got.find("from the ini\n"), std::string::npos) << got;
    log2_ioctl_int(ctx, LOG2_CMD_SYSLOG_ON, 0);
}

}  // namespace
