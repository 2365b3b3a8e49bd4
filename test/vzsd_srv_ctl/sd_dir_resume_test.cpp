// Directory listings and path commands of the client through the test server, compared
// with the temporary tree itself; and reconnect-and-resume with the server's fault hooks:
// a dropped reply is replayed, an unsent request is sent again, another user's context
// cannot be attached.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libvzsd/sd_ctl.h"
#include "libvzsd/sd_dir.h"
#include "libvzsd/sd_file.h"
#include "libvzsd/sd_resume.h"
#include "srv_test_util.h"
#include "test_support.h"

namespace {

struct seen {
    int32_t type;
    uint64_t len;
    uint64_t ino;
    std::string link;
};

class remote_dir : public ::testing::Test {
protected:
    void SetUp() override {
        vzsd_cli_init();
        for (const char* n : {"a.txt", "sp ace", "tab\tname", "quote\"x", "new\nline", "back\\s"})
            std::ofstream(dir.file(n)) << n;
        for (int i = 0; i < 150; i++)
            std::ofstream(dir.file("many_" + std::to_string(i))) << std::string(i, 'm');
        mkdir(dir.file("sub").c_str(), 0755);
        mkdir(dir.file("gone_dir").c_str(), 0755);
        ASSERT_EQ(symlink("a.txt", dir.file("link").c_str()), 0);
        vzsd_srv_opts o;
        o.root = dir.path();
        server = std::make_unique<vzsd_server>(o);
        ASSERT_EQ(server->start(), 0);
    }
    void TearDown() override {
        if (s != nullptr)
            vzsd_cli_exit(s);
    }
    void connect(const std::string& query = "") {
        const std::string u = server->url() + "/" + (query.empty() ? "" : "?" + query);
        s = vzsd_cli_connect(u.c_str(), nullptr, &e);
        ASSERT_NE(s, nullptr) << errp_msg(&e);
    }
    // The tree as lstat sees it.
    std::map<std::string, seen> tree() const {
        std::map<std::string, seen> out;
        for (const char* n : {"a.txt", "sp ace", "tab\tname", "quote\"x", "new\nline", "back\\s",
                              "sub", "gone_dir", "link"})
            add(&out, n);
        for (int i = 0; i < 150; i++)
            add(&out, "many_" + std::to_string(i));
        return out;
    }
    void add(std::map<std::string, seen>* m, const std::string& n) const {
        struct stat st {};
        lstat(dir.file(n).c_str(), &st);
        (*m)[n] = {S_ISREG(st.st_mode)   ? 1
                   : S_ISDIR(st.st_mode) ? 2
                                         : 5,
                   static_cast<uint64_t>(st.st_size), st.st_ino,
                   S_ISLNK(st.st_mode) ? "a.txt" : ""};
    }
    std::map<std::string, seen> list(vzsd_cli_dir* d) {
        std::map<std::string, seen> out;
        while (vzsd_cli_dirent* ent = vzsd_cli_readdir(d))
            out[ent->name] = {ent->st.type, ent->st.len, ent->st.st_ino, ent->text};
        return out;
    }

    temp_dir dir;
    std::unique_ptr<vzsd_server> server;
    vzsd_cli_ctx* s = nullptr;
    errp e{};
};

bool operator==(const seen& a, const seen& b) {
    return a.type == b.type && a.len == b.len && a.ino == b.ino && a.link == b.link;
}

TEST_F(remote_dir, ListingEqualsTheTreeAcrossBatches) {
    connect("rdir-size=1024");  // a few dozen entries per batch
    vzsd_cli_dir* d = vzsd_cli_opendir(s, "/");
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    const auto got = list(d);
    EXPECT_EQ(e.code, 0);  // the end of a listing is not an error
    const auto want = tree();
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [name, w] : want) {
        SCOPED_TRACE(name);
        ASSERT_EQ(got.count(name), 1u);
        EXPECT_TRUE(got.at(name) == w);
    }
    EXPECT_EQ(vzsd_cli_telldir(d), want.size());
    EXPECT_GT(server->count(44), 5u);
    EXPECT_EQ(vzsd_cli_readdir(d), nullptr);  // stays at the end
    EXPECT_EQ(vzsd_cli_closedir(d), 0);
    EXPECT_EQ(server->count(43), 1u);
}

TEST_F(remote_dir, SeekFetchesAFreshBatch) {
    connect();
    vzsd_cli_dir* d = vzsd_cli_opendir(s, "/");
    ASSERT_NE(d, nullptr);
    const auto all = list(d);
    const size_t before = server->count(44);
    ASSERT_EQ(vzsd_cli_seekdir(d, 10), 0) << errp_msg(&e);
    EXPECT_EQ(vzsd_cli_telldir(d), 10u);
    const auto rest = list(d);
    EXPECT_EQ(server->count(44), before + 1);
    EXPECT_EQ(rest.size(), all.size() - 10);
    EXPECT_EQ(vzsd_cli_telldir(d), all.size());
    vzsd_cli_closedir(d);
}

TEST_F(remote_dir, OlderServersGetTheShortForm) {
    server->set_version("1.5.2");
    connect();
    vzsd_cli_dir* d = vzsd_cli_opendir(s, "/sub/..");
    ASSERT_NE(d, nullptr);
    const auto got = list(d);
    EXPECT_EQ(server->count(42), 1u);
    EXPECT_EQ(server->count(44), 0u);
    ASSERT_EQ(got.count("a.txt"), 1u);
    EXPECT_EQ(got.at("a.txt").len, 5u);
    EXPECT_EQ(got.at("a.txt").ino, 0u);  // not in the short form
    vzsd_cli_closedir(d);
}

TEST_F(remote_dir, FailedBatchClosesTheConnection) {
    connect();
    vzsd_cli_dir* d = vzsd_cli_opendir(s, "/");
    ASSERT_NE(d, nullptr);
    vzsd_fault f;
    f.kind = vzsd_fault_kind::errno_override;
    f.code = 44;
    f.err = -5;
    f.err_text = "Access denied.";
    server->add_fault(f);
    EXPECT_EQ(vzsd_cli_readdir(d), nullptr);
    EXPECT_EQ(e.code, -5);
    EXPECT_FALSE(vzsd_cli_connected(s));
    vzsd_cli_stat st{};
    EXPECT_EQ(vzsd_cli_stat_path(s, "/a.txt", &st), -1);  // status 1 until a reconnect
    EXPECT_EQ(vzsd_cli_closedir(d), 0);                   // local only now
    EXPECT_EQ(server->count(43), 0u);
}

TEST_F(remote_dir, RemovalAndTimesBeneathTheRoot) {
    connect();
    EXPECT_EQ(vzsd_cli_remove2(s, "/a.txt", 0), 0) << errp_msg(&e);
    EXPECT_EQ(vzsd_cli_rmdir2(s, "/gone_dir", 0), 0) << errp_msg(&e);
    EXPECT_NE(access(dir.file("a.txt").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("gone_dir").c_str(), F_OK), 0);
    EXPECT_EQ(vzsd_cli_remove2(s, "/../outside", 0), -1);
    const vzsd_cli_times t = {1000000, 5, 1200000, 7, 0, 0};
    ASSERT_EQ(vzsd_cli_set_path_times(s, "/sp ace", &t), 0) << errp_msg(&e);
    struct stat st {};
    stat(dir.file("sp ace").c_str(), &st);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);
    server->clear_requests();
    s->srv_ver = 0x01070700;  // as a 1.7.7 server would have said
    EXPECT_EQ(vzsd_cli_remove2(s, "/sp ace", 0), -1);
    EXPECT_EQ(e.code, -12);
    EXPECT_EQ(server->requests().size(), 0u);
}

// ---- resume ---------------------------------------------------------------------------------

class resume : public remote_dir {
protected:
    void SetUp() override {
        remote_dir::SetUp();
        data.assign(200000, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>(i * 31 + (i >> 10));
        put_file(dir.file("disk.img"), data);
        connect("read_timeout=1");
        f = vzsd_cli_open(s, "/disk.img", 0x1);
        ASSERT_NE(f, nullptr) << errp_msg(&e);
        ASSERT_EQ(vzsd_cli_enable_resume(s), 0) << errp_msg(&e);
        ASSERT_NE(s->srv_ctx_id, 0u);
    }
    std::string read_at(int64_t off, uint32_t n) {
        std::string b(n, '\0');
        const int64_t r = vzsd_cli_read(f, b.data(), n, off);
        b.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return b;
    }
    size_t cmd_count(int32_t cmd) const {
        size_t n = 0;
        for (const vzsd_rec_req& q : server->requests(8))
            n += q.cmd == cmd ? 1 : 0;
        return n;
    }
    std::string data;
    vzsd_cli_file* f = nullptr;
};

TEST_F(resume, DroppedReplyIsReplayed) {
    vzsd_fault drop;
    drop.kind = vzsd_fault_kind::drop;
    drop.code = 29;
    server->add_fault(drop);
    EXPECT_EQ(read_at(4096, 8192), data.substr(4096, 8192)) << errp_msg(&e);
    EXPECT_EQ(cmd_count(105), 1u);
    EXPECT_EQ(cmd_count(104), 0u);
    EXPECT_EQ(server->count(29), 1u);  // the read ran once
    // The session goes on, counting in step with the server.
    EXPECT_EQ(read_at(0, 100), data.substr(0, 100));
    EXPECT_EQ(s->fix_failed, 0);
}

TEST_F(resume, UnsentRequestIsSentAgain) {
    vzsd_cli_set_fault_mode(s, 2);
    EXPECT_EQ(read_at(100000, 5000), data.substr(100000, 5000)) << errp_msg(&e);
    EXPECT_EQ(s->fault_mode, 0);
    EXPECT_EQ(cmd_count(104), 1u);
    EXPECT_EQ(cmd_count(105), 0u);
    EXPECT_EQ(server->count(29), 1u);
    EXPECT_EQ(read_at(7, 9), data.substr(7, 9));
}

TEST_F(resume, ReceiveFailureAfterTheServerAnsweredReplays) {
    vzsd_cli_set_fault_mode(s, 1);
    EXPECT_EQ(read_at(50000, 1000), data.substr(50000, 1000)) << errp_msg(&e);
    EXPECT_EQ(s->fault_mode, 0);
    EXPECT_EQ(cmd_count(105), 1u);
}

TEST_F(resume, WithoutResumeAFailedReceiveIsReported) {
    vzsd_cli_disable_resume(s);
    log_capture logs;
    vzsd_cli_set_fault_mode(s, 1);
    EXPECT_EQ(read_at(0, 10), "");
    EXPECT_TRUE(logs.contains("!net_error_reconnect return"));
}

TEST_F(resume, AnotherUsersContextCannotBeAttached) {
    const uint64_t id = s->srv_ctx_id;
    // A second login: the server's user changes, and that user asks for the context.
    ASSERT_EQ(vzsd_cli_set_user(s, "user=mallory\r\npasswd=m4llory"), 0) << errp_msg(&e);
    srv_client other(server->port());
    ASSERT_EQ(other.handshake("mallory", "m4llory"), VZSD_OK);
    const std::string text = std::to_string(id);
    int32_t n = 0;
    EXPECT_EQ(cli_ioctl_imp(&other.s, 0, 104, text.c_str(), -1, nullptr, 0, &n, nullptr),
              VZSD_SRV_ERROR);
    char idx[64];
    EXPECT_EQ(cli_ioctl_imp(&other.s, 0, 103, text.c_str(), -1, idx, 63, &n, nullptr),
              VZSD_SRV_ERROR);
}

TEST_F(resume, ResumeFailsForGoodWhenTheServerIsGone) {
    server->stop();
    EXPECT_EQ(read_at(0, 10), "");
    EXPECT_EQ(s->fix_failed, 1);
    EXPECT_EQ(read_at(0, 10), "");  // refused at once now
    EXPECT_EQ(e.code, -40);
}

}  // namespace

namespace {

// A listener that accepts connections in the kernel and never answers: every login
// there runs into the read time-out (-40). The session is pointed at it, its server gone.
TEST_F(resume, ReconnectTimeOutsAreRetriedThreeTimes) {
    const std::string old_port = ":" + std::to_string(server->port());
    server->stop();
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 16), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &al), 0);
    std::string u = s->url;
    u.replace(u.find(old_port), old_port.size(), ":" + std::to_string(ntohs(a.sin_port)));
    ASSERT_LT(u.size(), sizeof s->url);
    memcpy(s->url, u.c_str(), u.size() + 1);
    log_capture logs;
    EXPECT_EQ(read_at(0, 10), "");
    EXPECT_EQ(s->fix_failed, 1);
    EXPECT_EQ(logs.count("vzsd_cli_reconnect eno=-40"), 3);
    ::close(l);
}

}  // namespace
