// Named-pipe pairs without a peer: the server makes both FIFOs for the owner only and
// reuses them, refuses paths that are not FIFOs (files, symbolic links) and bad names,
// and the fixed answers of the descriptor and get calls.
#include "libpal/network/os_name_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_support.h"

namespace {

std::string unique_name(const char* what) {
    return std::string("vzt-") + what + "-" + std::to_string(getpid());
}

struct fifo_names {
    std::string name, p0, p1;
    explicit fifo_names(const char* what) : name(unique_name(what)) {
        p0 = std::string(os_name_pipe_dir()) + "/" + name + "_0";
        p1 = std::string(os_name_pipe_dir()) + "/" + name + "_1";
        unlink(p0.c_str());
        unlink(p1.c_str());
    }
    ~fifo_names() {
        unlink(p0.c_str());
        unlink(p1.c_str());
    }
};

TEST(NamePipe, ServerMakesOwnerOnlyFifosAndReusesThem) {
    EXPECT_STREQ(os_name_pipe_dir(), "/tmp");
    fifo_names f("make");
    os_name_pipe_srv* srv = os_name_pipe_srv_open(f.name.c_str());
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(std::string(srv->path0), f.p0);
    EXPECT_EQ(std::string(srv->path1), f.p1);
    EXPECT_EQ(srv->rfd, -1);
    for (const auto& p : {f.p0, f.p1}) {
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    EXPECT_EQ(os_name_pipe_srv_close(srv), 0);  // never connected: nothing to close
    srv = os_name_pipe_srv_open(f.name.c_str());
    ASSERT_NE(srv, nullptr);
    char c;
    errno = 0;
    EXPECT_EQ(os_name_pipe_srv_read(srv, &c, 1, -1), -1);  // not connected: no wait
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(os_name_pipe_srv_close(srv), 0);
    EXPECT_EQ(access(f.p0.c_str(), F_OK), 0);  // the FIFOs stay
}

TEST(NamePipe, PathsThatAreNotFifosAreRefused) {
    fifo_names f("refuse");
    log_capture cap;
    close(open(f.p0.c_str(), O_CREAT | O_WRONLY, 0600));  // a plain file
    EXPECT_EQ(os_name_pipe_srv_open(f.name.c_str()), nullptr);
    EXPECT_TRUE(cap.contains("exists and is not a fifo of this user"));
    unlink(f.p0.c_str());
    temp_dir dir;
    const std::string target = dir.file("target");
    ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), f.p0.c_str()), 0);  // a link, even to a FIFO
    EXPECT_EQ(os_name_pipe_srv_open(f.name.c_str()), nullptr);
    ASSERT_EQ(mkfifo(f.p1.c_str(), 0600), 0);
    cap.clear();
    EXPECT_EQ(os_name_pipe_cli_open(f.name.c_str()), nullptr);  // not followed
    EXPECT_TRUE(cap.contains("open ["));
}

TEST(NamePipe, BadNamesAndFixedAnswers) {
    log_capture cap;
    EXPECT_EQ(os_name_pipe_srv_open("../etc/x"), nullptr);
    EXPECT_EQ(os_name_pipe_srv_open(""), nullptr);
    EXPECT_EQ(os_name_pipe_srv_open(nullptr), nullptr);
    EXPECT_EQ(os_name_pipe_cli_open("a/b"), nullptr);
    EXPECT_TRUE(cap.contains("invalid pipe name"));
    EXPECT_EQ(os_name_pipe_srv_fd(nullptr), -1);
    EXPECT_EQ(os_name_pipe_srv_get(nullptr), 0);
    EXPECT_EQ(os_name_pipe_srv_close(nullptr), 0);
    EXPECT_EQ(os_name_pipe_cli_close(nullptr), 0);
}

}  // namespace
