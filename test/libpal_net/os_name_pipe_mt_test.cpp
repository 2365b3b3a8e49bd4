// Named-pipe pairs with a client and a server thread: a client started first waits in
// its open until the server connects, bytes cross both ways, the server read honours its
// time-out, and the client sees the end when the server closes. The client handle's
// second word is its read descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>

#include "libpal/network/os_name_pipe.h"

namespace {

static_assert(offsetof(os_name_pipe_cli, rfd) == sizeof(int));

TEST(NamePipeMt, ClientAndServerThreads) {
    const std::string name = "vzt-conn-" + std::to_string(getpid());
    const std::string p0 = std::string(os_name_pipe_dir()) + "/" + name + "_0";
    const std::string p1 = std::string(os_name_pipe_dir()) + "/" + name + "_1";
    os_name_pipe_srv* srv = os_name_pipe_srv_open(name.c_str());
    ASSERT_NE(srv, nullptr);

    std::string client_got;
    ssize_t client_end = -2;
    std::thread client([&] {
        os_name_pipe_cli* cli = os_name_pipe_cli_open(name.c_str());  // blocks for the server
        ASSERT_NE(cli, nullptr);
        EXPECT_EQ(os_name_pipe_cli_write(cli, "ping", 4), 4);
        char buf[8] = {};
        size_t got = 0;
        while (got < 4) {
            const ssize_t k = os_name_pipe_cli_read(cli, buf + got, 4 - got);
            ASSERT_GT(k, 0);
            got += static_cast<size_t>(k);
        }
        client_got.assign(buf, 4);
        client_end = read(cli->rfd, buf, 1);  // the server's close ends the stream
        os_name_pipe_cli_close(cli);
    });

    ASSERT_EQ(os_name_pipe_srv_connected(srv), 1);
    char buf[8] = {};
    size_t got = 0;
    while (got < 4) {
        const ssize_t k = os_name_pipe_srv_read(srv, buf + got, 4 - got, 10000);
        ASSERT_GT(k, 0);
        got += static_cast<size_t>(k);
    }
    EXPECT_EQ(std::string(buf, 4), "ping");
    errno = 0;
    EXPECT_EQ(os_name_pipe_srv_read(srv, buf, 1, 20), -1);  // nothing more within 20 ms
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(os_name_pipe_srv_write(srv, "pong", 4), 4);
    // Closing at once is safe: what was written stays in the pipe ahead of the end.
    EXPECT_EQ(os_name_pipe_srv_close(srv), 0);
    client.join();
    EXPECT_EQ(client_got, "pong");
    EXPECT_EQ(client_end, 0);
    unlink(p0.c_str());
    unlink(p1.c_str());
}

}  // namespace
