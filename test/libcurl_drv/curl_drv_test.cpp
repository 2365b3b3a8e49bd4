// The URL driver without a server: scheme bits and choice by name, refusals at open
// (write access, scp and sftp without a known-hosts file, nothing listening), the debug
// lines with their secrets hidden, and the query that an HTTP server receives. The
// transfers themselves are checked against real servers by curl_e2e_test.sh.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "libcurl_drv/bdrv_curl.h"
#include "libpal/os/os_file.h"

namespace {

struct CurlDrv : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(bdrv_curl_register(), 0);
    }
};

std::string open_error(const char* name, uint32_t flags) {
    errp e{};
    bd_dev* d = bd_open2s(name, flags, nullptr, &e);
    if (d != nullptr) {
        bd_close(d);
        return "opened";
    }
    return e.msg;
}

TEST(CurlProto, SchemeBits) {
    const struct {
        const char* name;
        long bit;
    } cases[] = {
        {"http://h/x", 0x1}, {"HTTPS://h/x", 0x2},
        {"ftp://h/x", 0x4},  {"Ftps://h/x", 0x8},
        {"scp://h/x", 0x10}, {"sftp://h/x", 0x20},
        {"vzp://h/x", -1},   {"/tmp/http://x", -1},
        {"httpx://h/x", -1}, {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(curl_url_proto(c.name), c.bit) << c.name;
    EXPECT_EQ(curl_url_proto(nullptr), -1);
}

TEST_F(CurlDrv, ChosenForItsSchemesInAnyCase) {
    for (const char* n : {"HTTPS://host/disk.img", "ftp://h/a", "sftp://h/a", "http://h/a?x=1"}) {
        const bd_drv* d = bd_drv_for_path(n);
        ASSERT_NE(d, nullptr) << n;
        EXPECT_EQ(d, &bdrv_curl) << n;
        EXPECT_EQ(d->type, BD_DRV_CURL);
    }
    EXPECT_STRNE(bd_drv_name_of("/tmp/disk.img"), "curl");
}

TEST_F(CurlDrv, OpenRefusals) {
    unsetenv(CURL_KNOWN_HOSTS_ENV);
    EXPECT_EQ(open_error("http://127.0.0.1:1/x.img", OS_FILE_RDWR),
              "Only read-only operations are supported");
    EXPECT_EQ(open_error("http://127.0.0.1:1/x.img", OS_FILE_WRONLY | OS_FILE_CREAT),
              "Only read-only operations are supported");
    EXPECT_NE(open_error("sftp://127.0.0.1:1/x.img", OS_FILE_RDONLY).find(CURL_KNOWN_HOSTS_ENV),
              std::string::npos);
    EXPECT_NE(open_error("scp://127.0.0.1:1/x.img", OS_FILE_RDONLY).find(CURL_KNOWN_HOSTS_ENV),
              std::string::npos);
    // Nothing listens on port 1: libcurl's text, and no password in it.
    const std::string m = open_error("http://u:pw123@127.0.0.1:1/x.img", OS_FILE_RDONLY);
    EXPECT_NE(m.find("connect"), std::string::npos) << m;
    EXPECT_EQ(m.find("pw123"), std::string::npos) << m;
}

TEST(CurlDebug, SecretsHidden) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"Authorization: Basic YWxpY2U6cHc=\r\n", "Authorization: _"},
        {"authorization: Bearer abc", "authorization: _"},
        {"Proxy-Authorization: Basic eDp5\r\n", "Proxy-Authorization: _"},
        {"Cookie: k=v; s=t\r\n", "Cookie: _"},
        {"Set-Cookie: sid=1\r\n", "Set-Cookie: _"},
        {"PASS hunter2\r\n", "PASS _"},
        {"GET /x?password=abc&a=1 HTTP/1.1\r\n", "GET /x?password=_&a=1 HTTP/1.1"},
        {"Host: 127.0.0.1:8080\r\n", "Host: 127.0.0.1:8080"},
        {"Content-Range: bytes 0-9/10\r\n", "Content-Range: bytes 0-9/10"},
    };
    for (const auto& c : cases) {
        char out[256];
        EXPECT_STREQ(curl_debug_line_hide(c.in, std::strlen(c.in), out, sizeof(out)), c.want)
            << c.in;
    }
    char small[8];
    curl_debug_line_hide("Host: a-long-host-name", 22, small, sizeof(small));
    EXPECT_EQ(std::strlen(small), sizeof(small) - 1);
}

TEST(CurlQuery, DeviceOptionsStayHere) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"a=1&b=two", "a=1&b=two"},
        {"http://h/x?a=1&connect_timeout=6&read_timeout=15&write_timeout=8", "a=1"},
        {"password=p&username=u&cookie=c&proxy_url=eA==&proxy=n&debug=1&ftpport=-", ""},
        {"alg=aes&key=00&flags=rw&sector_size=4096&vol_idx=1&sector_off=2&tok=z", "tok=z"},
        {"pwd=x&passwd=y&&q=%20", "q=%20"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[256];
        EXPECT_STREQ(curl_query_for_server(c.in, out, sizeof(out)), c.want) << c.in;
    }
}

TEST(CurlReplyText, ContentRange) {
    const struct {
        const char* in;
        bool ok;
        int64_t first, last, total;
    } cases[] = {
        {"bytes 0-1048575/6295777", true, 0, 1048575, 6295777},
        {"bytes 5-9/*", true, 5, 9, -1},
        {"bytes 1-1048575/3158073", true, 1, 1048575, 3158073},
        {"bytes 0-9", false, 0, 0, 0},
        {"bytes 0-9/", false, 0, 0, 0},
        {"bytes 0-9/10x", false, 0, 0, 0},
        {"bytes 0-9/-10", false, 0, 0, 0},
        {"bytes 0-9/99999999999999999999", false, 0, 0, 0},
        {"bytes */10", false, 0, 0, 0},
        {"items 0-9/10", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int64_t a = 7, b = 7, t = 7;
        EXPECT_EQ(curl_content_range_parse(c.in, &a, &b, &t), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(a, c.first) << c.in;
            EXPECT_EQ(b, c.last) << c.in;
            EXPECT_EQ(t, c.total) << c.in;
        } else {
            EXPECT_EQ(a + b + t, 21) << c.in << ": set on failure";
        }
    }
    int64_t a = 0, b = 0, t = 0;
    EXPECT_FALSE(curl_content_range_parse(nullptr, &a, &b, &t));
}

TEST(CurlReplyText, FtpSizeReply) {
    const struct {
        const char* in;
        int64_t want;
    } cases[] = {
        {"213 3145728\r\n", 3145728},
        {"213 File status: 42\r\n", 42},
        {"213 0\r\n", 0},
        {"213 20231218003000\r\n", 20231218003000},  // a time stamp has this form too
        {"213 1234567890123456789\r\n", -1},         // 19 digits
        {"213 \r\n", -1},
        {"213 size unknown\r\n", -1},
        {"150 Opening data connection (3145728 bytes)\r\n", -1},
        {"2133145728\r\n", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(curl_ftp_size_reply(c.in, std::strlen(c.in)), c.want) << c.in;
    // Only len bytes count: no terminator needed.
    const char line[] = {'2', '1', '3', ' ', '7', '7', '9'};
    EXPECT_EQ(curl_ftp_size_reply(line, 6), 77);
    EXPECT_EQ(curl_ftp_size_reply(nullptr, 5), -1);
}

}  // namespace
