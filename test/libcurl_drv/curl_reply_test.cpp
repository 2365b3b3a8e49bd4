// The URL driver against hostile HTTP servers: two private range_server.py instances on
// free loopback ports, A with one file and B with other bytes under the same name. Each
// refused reply must fail its read with the format code and a reason that says what was
// wrong, and no byte of it may reach the caller's buffer; redirects are followed once
// at open and the reads then go where they led.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libcurl_drv/bdrv_curl.h"
#include "libpal/os/os_file.h"
#include "test_support.h"

extern char** environ;

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kSize = 6 * kMiB + 4321;  // a range starts at 5 MiB, the last is short

std::string pattern(uint32_t seed) {
    std::string d(static_cast<size_t>(kSize), '\0');
    uint32_t x = seed;
    for (char& c : d) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return d;
}

struct server {
    pid_t pid = -1;
    int port = 0;
    std::string log;
};

// A server script under python, its own messages in dir/name.out; the port once it
// listens (0 when it did not start).
server start_script(const std::string& python, std::vector<std::string> args,
                    const std::string& name, const std::string& dir) {
    server s;
    const std::string port_file = dir + "/" + name + ".port";
    args.insert(args.begin(), python);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = dir + "/" + name + ".out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawnp(&s.pid, python.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        s.pid = -1;
        return s;
    }
    for (int i = 0; i < 200; ++i) {
        const std::string p = get_file(port_file);
        if (p != "<missing>" && !p.empty()) {
            s.port = std::stoi(p);
            break;
        }
        usleep(50 * 1000);
    }
    return s;
}

// range_server.py over root, its requests logged to dir/name.log.
server start_server(const std::string& root, const std::string& name, const std::string& dir) {
    server s = start_script(
        "python3", {CURL_RANGE_SERVER, root, dir + "/" + name + ".port", dir + "/" + name + ".log"},
        name, dir);
    s.log = dir + "/" + name + ".log";
    return s;
}

void stop_server(server& s) {
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
        s.pid = -1;
    }
}

class CurlReply : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(bdrv_curl_register(), 0);
        dir_ = new temp_dir();
        a_data_ = new std::string(pattern(1));
        b_data_ = new std::string(pattern(2));
        ASSERT_EQ(mkdir(dir_->file("a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir_->file("b").c_str(), 0700), 0);
        put_file(dir_->file("a/disk.img"), *a_data_);
        put_file(dir_->file("b/disk.img"), *b_data_);
        a_ = start_server(dir_->file("a"), "a", dir_->path());
        b_ = start_server(dir_->file("b"), "b", dir_->path());
        ASSERT_NE(a_.port, 0) << "server A did not start";
        ASSERT_NE(b_.port, 0) << "server B did not start";
    }
    static void TearDownTestSuite() {
        stop_server(a_);
        stop_server(b_);
        delete a_data_;
        delete b_data_;
        delete dir_;
    }
    static std::string url(const server& s, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(s.port) + path;
    }
    static std::string url_a(const std::string& path) {
        return url(a_, path);
    }
    static std::string b_authority() {
        return "http|127.0.0.1:" + std::to_string(b_.port);
    }

    static temp_dir* dir_;
    static std::string* a_data_;
    static std::string* b_data_;
    static server a_;
    static server b_;
};

temp_dir* CurlReply::dir_ = nullptr;
std::string* CurlReply::a_data_ = nullptr;
std::string* CurlReply::b_data_ = nullptr;
server CurlReply::a_;
server CurlReply::b_;

// The outcome of reading a device front to back in 1 MiB reads, stopping at the first
// failure.
struct read_all {
    std::string open_error;  // the open failed with this
    int64_t size = -1;
    std::string data;  // what the reads gave before the end or a failure
    int64_t failed_at = -1;
    int code = 0;
    std::string error;
};

read_all read_device(const std::string& name) {
    read_all r;
    errp e{};
    bd_dev* d = bd_open2s(name.c_str(), OS_FILE_RDONLY, nullptr, &e);
    if (d == nullptr) {
        r.open_error = e.msg;
        r.code = e.code;
        return r;
    }
    r.size = bd_size(d);
    std::string buf(static_cast<size_t>(kMiB), '\0');
    for (int64_t off = 0; off < r.size; off += kMiB) {
        // A buffer of known bytes: a refused reply must not have written into it.
        std::memset(buf.data(), 0x5a, buf.size());
        const int64_t n = bd_pread(d, buf.data(), static_cast<uint32_t>(kMiB), off);
        if (n <= 0) {
            r.failed_at = off;
            r.code = bd_last_errcode(d);
            r.error = bd_errstr(d);
            EXPECT_EQ(buf.find_first_not_of('\x5a'), std::string::npos)
                << name << ": a refused reply left bytes in the buffer";
            break;
        }
        r.data.append(buf.data(), static_cast<size_t>(n));
    }
    bd_close(d);
    return r;
}

TEST_F(CurlReply, HostileRepliesAreRefusedWithTheirReason) {
    const std::string b_disk = "http://127.0.0.1:" + std::to_string(b_.port) + "/disk.img";
    const struct {
        const char* label;
        std::string path;
        int64_t fails_at;
        std::vector<std::string> says;
    } cases[] = {
        {"one range redirected to another server",
         "/redirone/5242880/" + b_authority() + "/disk.img",
         5 * kMiB,
         {"for bytes 5242880-6291455", "a redirect (status 302) to [" + b_disk + "]"}},
        {"redirect target with a password",
         "/redirone/1048576/http|eve:pw5ecret!127.0.0.1:" + std::to_string(b_.port) + "/disk.img",
         kMiB,
         {"a redirect (status 302) to [http://eve:_@127.0.0.1:"}},
        {"HEAD understates the size",
         "/shorthead/disk.img",
         0,
         {"wrong total", "the source changed or lied about its size",
          std::to_string(kSize - kMiB) + " bytes found at open",
          "[bytes 0-1048575/" + std::to_string(kSize) + "]"}},
        {"206 with 100 extra bytes",
         "/extra/disk.img",
         0,
         {"for bytes 0-1048575", "extra bytes: asked 1048576, the reply carries 1048676"}},
        {"206 with a wrong range",
         "/badrange/disk.img",
         0,
         {"wrong range: the server answered [bytes 1-1048575/" + std::to_string(kSize) + "]"}},
        {"206 whose total differs from HEAD",
         "/wrongtotal/disk.img",
         0,
         {"wrong total", std::to_string(kSize) + " bytes found at open",
          "[bytes 0-1048575/" + std::to_string(kSize + 512) + "]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const read_all r = read_device(url_a(c.path));
        ASSERT_EQ(r.open_error, "");
        EXPECT_EQ(r.failed_at, c.fails_at);
        EXPECT_EQ(r.code, VERR_BAD_FILE_BODY) << r.error;
        EXPECT_NE(r.error.find("reply error from [" + url_a(c.path) + "]"), std::string::npos)
            << r.error;
        for (const std::string& part : c.says)
            EXPECT_NE(r.error.find(part), std::string::npos) << "[" << part << "] in " << r.error;
        EXPECT_EQ(r.error.find("pw5ecret@"), std::string::npos) << r.error;
        // Everything handed over before the refusal is the source's own.
        EXPECT_TRUE(r.data == a_data_->substr(0, r.data.size()));
    }
}

TEST_F(CurlReply, RedirectAtOpenIsFollowedOnceAndTheReadsGoWhereItLed) {
    put_file(a_.log, "");
    put_file(b_.log, "");
    const read_all r = read_device(url_a("/redirect/" + b_authority() + "/disk.img"));
    ASSERT_EQ(r.open_error, "");
    EXPECT_EQ(r.failed_at, -1) << r.error;
    EXPECT_TRUE(r.data == *b_data_) << "the copy differs from the redirect's target";
    // A saw only the size query; every read went to B.
    const std::string log_a = get_file(a_.log);
    EXPECT_EQ(log_a.rfind("HEAD /redirect/", 0), 0u) << log_a;
    EXPECT_EQ(log_a.find('\n'), log_a.size() - 1) << log_a;
    const std::string log_b = get_file(b_.log);
    EXPECT_EQ(log_b.rfind("HEAD /disk.img", 0), 0u) << log_b;
    size_t gets = 0;
    for (size_t at = log_b.find("GET /disk.img"); at != std::string::npos;
         at = log_b.find("GET /disk.img", at + 1))
        ++gets;
    EXPECT_EQ(gets, 7u) << log_b;
}

TEST_F(CurlReply, CredentialsStayWithTheirOrigin) {
    // Another origin: B never sees the credentials nor the cookie, neither on the size
    // query's redirect nor on the reads.
    put_file(b_.log, "");
    read_all r = read_device("http://alice:pw1@127.0.0.1:" + std::to_string(a_.port) +
                             "/redirect/" + b_authority() + "/disk.img?cookie=k%3Dv");
    EXPECT_EQ(r.failed_at, -1) << r.open_error << r.error;
    EXPECT_TRUE(r.data == *b_data_);
    const std::string log_b = get_file(b_.log);
    size_t requests = 0;
    for (size_t at = 0, end = 0; at < log_b.size(); at = end + 1) {
        end = log_b.find('\n', at);
        if (end == std::string::npos)
            end = log_b.size();
        const std::string line = log_b.substr(at, end - at);
        ++requests;
        EXPECT_EQ(line.substr(line.find(' ')), " /disk.img auth= cookie=");
    }
    EXPECT_EQ(requests, 8u) << log_b;  // the size query and 7 reads
    // The same origin keeps them.
    put_file(a_.log, "");
    r = read_device("http://alice:pw1@127.0.0.1:" + std::to_string(a_.port) + "/redirect/http|" +
                    "127.0.0.1:" + std::to_string(a_.port) + "/disk.img?cookie=k%3Dv");
    EXPECT_EQ(r.failed_at, -1) << r.open_error << r.error;
    EXPECT_TRUE(r.data == *a_data_);
    const std::string log_a = get_file(a_.log);
    EXPECT_NE(log_a.find("GET /disk.img auth=Basic YWxpY2U6cHcx cookie=k=v"), std::string::npos)
        << log_a;
}

TEST_F(CurlReply, OrdinaryServerReadsByteExact) {
    const read_all r = read_device(url_a("/disk.img"));
    ASSERT_EQ(r.open_error, "");
    EXPECT_EQ(r.size, kSize);
    EXPECT_EQ(r.failed_at, -1) << r.error;
    EXPECT_TRUE(r.data == *a_data_);
}

// A status of 400 or more in answer to a ranged read after the open (the third read
// here): the server's final answer has a named code of the refused class, so the engine
// ends the run with it at once; a status that says "later" stays a transport failure.
TEST_F(CurlReply, StatusOnARangedReadHasTheCodeOfItsClass) {
    const struct {
        int status;
        int code;
        int32_t cls;
    } rows[] = {
        {403, VERR_ACCESS_DENIED, BD_XC_REFUSED},           // a signed URL that expired
        {404, VERR_FILE_NOT_FOUND, BD_XC_REFUSED},          // the file removed meanwhile
        {410, VERR_FILE_NOT_FOUND, BD_XC_REFUSED},          // gone
        {401, VERR_AUTHENTICATION_FAILURE, BD_XC_REFUSED},  // the login no longer valid
        {400, VERR_NOT_SUPPORTED, BD_XC_REFUSED},           // any other final answer
        {501, VERR_NOT_SUPPORTED, BD_XC_REFUSED},           //
        {503, VERR_NET, BD_XC_TRANSPORT},                   // come back later
        {429, VERR_NET, BD_XC_TRANSPORT},                   //
        {500, VERR_NET, BD_XC_TRANSPORT},                   //
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        const read_all got =
            read_device(url_a("/status/" + std::to_string(r.status) + "/2/disk.img"));
        ASSERT_EQ(got.open_error, "");
        EXPECT_EQ(got.failed_at, 2 * kMiB);
        EXPECT_EQ(got.code, r.code) << got.error;
        EXPECT_EQ(bd_err_class(got.code), r.cls) << got.error;
        EXPECT_NE(got.error.find("returned error: " + std::to_string(r.status)), std::string::npos)
            << got.error;
        EXPECT_TRUE(got.data == a_data_->substr(0, got.data.size()));
    }
    // At the open the same answers end it with the same codes.
    const read_all missing = read_device(url_a("/nothing.img"));
    EXPECT_EQ(missing.code, VERR_FILE_NOT_FOUND) << missing.open_error;
    EXPECT_NE(missing.open_error.find("404"), std::string::npos) << missing.open_error;
}

TEST_F(CurlReply, TransportFailuresKeepNetworkCodes) {
    // A server that is gone: the read fails as a transport error, not a reply error.
    server c = start_server(dir_->file("a"), "c", dir_->path());
    ASSERT_NE(c.port, 0);
    errp e{};
    bd_dev* d = bd_open2s(url(c, "/disk.img").c_str(), OS_FILE_RDONLY, nullptr, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    stop_server(c);
    std::string buf(4096, '\0');
    EXPECT_LT(bd_pread(d, buf.data(), 4096, 0), 0);
    EXPECT_EQ(bd_last_errcode(d), VERR_NET) << bd_errstr(d);
    bd_close(d);
}

TEST_F(CurlReply, FtpSourceThatChangesSizeIsRefused) {
    // The python that has pyftpdlib (Debian's package is for the system's python3).
    std::string python;
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        if (command_output(std::string(p) + " -c 'import pyftpdlib; print(1)' 2>/dev/null") ==
            "1\n") {
            python = p;
            break;
        }
    }
    if (python.empty())
        GTEST_SKIP() << "pyftpdlib missing";
    temp_dir d;
    ASSERT_EQ(mkdir(d.file("root").c_str(), 0700), 0);
    const std::string data = a_data_->substr(0, static_cast<size_t>(3 * kMiB));
    put_file(d.file("root/f.img"), data);
    server ftp = start_script(python, {CURL_FTP_SERVER, d.file("root"), d.file("ftp.port")}, "ftp",
                              d.path());
    ASSERT_NE(ftp.port, 0) << get_file(d.file("ftp.out"));
    errp e{};
    bd_dev* dev = bd_open2s(("ftp://127.0.0.1:" + std::to_string(ftp.port) + "/f.img").c_str(),
                            OS_FILE_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << e.msg;
    EXPECT_EQ(bd_size(dev), 3 * kMiB);
    std::string buf(static_cast<size_t>(kMiB), '\0');
    ASSERT_EQ(bd_pread(dev, buf.data(), static_cast<uint32_t>(kMiB), 0), kMiB) << bd_errstr(dev);
    EXPECT_TRUE(buf == data.substr(0, buf.size()));
    // The file grows behind the open device: its next read is refused.
    put_file(d.file("root/f.img"), data + std::string(4096, 'x'));
    std::memset(buf.data(), 0x5a, buf.size());
    EXPECT_LT(bd_pread(dev, buf.data(), static_cast<uint32_t>(kMiB), kMiB), 0);
    EXPECT_EQ(bd_last_errcode(dev), VERR_BAD_FILE_BODY) << bd_errstr(dev);
    const std::string err = bd_errstr(dev);
    EXPECT_NE(err.find("for bytes 1048576-2097151: wrong total: the source changed or lied about "
                       "its size: 3145728 bytes found at open, the server now says 3149824"),
              std::string::npos)
        << err;
    EXPECT_EQ(buf.find_first_not_of('\x5a'), std::string::npos);
    bd_close(dev);
    stop_server(ftp);
}

}  // namespace
