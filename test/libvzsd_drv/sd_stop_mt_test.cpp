// Stopping a session from another thread: a read blocked on a reply that the server holds
// back ends when another thread calls vzsd_cli_stop or raises the cancel record, long
// before the read time-out, and the session can be ended afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libvzsd/sd_file.h"
#include "test_support.h"
#include "vzsd_server.h"

namespace {

class stop_mt : public ::testing::Test {
protected:
    void SetUp() override {
        vzsd_cli_init();
        vzsd_srv_opts o;
        o.root = dir.path();
        o.open_access = true;
        srv = std::make_unique<vzsd_server>(o);
        ASSERT_EQ(srv->start(), 0);
        put_file(dir.file("disk.img"), std::string(1 << 20, 'd'));
    }
    void TearDown() override {
        srv->stop();
    }
    // A session on disk.img whose next read reply is held back for a minute.
    void open_held(net_cancel* cancel) {
        const std::string url =
            "vzp://127.0.0.1:" + std::to_string(srv->port()) + "/disk.img?read_timeout=120";
        s = vzsd_cli_connect(url.c_str(), cancel, &e);
        ASSERT_NE(s, nullptr) << errp_msg(&e);
        f = vzsd_cli_open(s, "/disk.img", 4);
        ASSERT_NE(f, nullptr) << errp_msg(&e);
        vzsd_fault held;
        held.kind = vzsd_fault_kind::delay;
        held.code = 29;
        held.delay_ms = 60000;
        srv->add_fault(held);
    }
    // Reads on this thread while another thread waits for the request to reach the
    // server and then runs stop.
    int64_t read_while(const std::function<void()>& stop) {
        std::atomic<bool> done{false};
        std::thread other([&] {
            while (srv->count(29) == 0 && !done.load())
                std::this_thread::yield();
            stop();
        });
        // A piece large enough for a read restart: a stop must not start one.
        std::string buf(1 << 20, '\0');
        const int64_t r = vzsd_cli_read(f, buf.data(), 1 << 20, 0);
        done.store(true);
        other.join();
        return r;
    }

    temp_dir dir;
    std::unique_ptr<vzsd_server> srv;
    errp e{};
    vzsd_cli_ctx* s = nullptr;
    vzsd_cli_file* f = nullptr;
};

TEST_F(stop_mt, stop_word_ends_a_blocked_read) {
    open_held(nullptr);
    EXPECT_EQ(read_while([this] { vzsd_cli_stop(s); }), -1);
    EXPECT_EQ(e.code, VERR_CANCELLED);
    EXPECT_EQ(srv->count(1), 1u);  // no second login: no restart
    vzsd_cli_exit(s);
}

TEST_F(stop_mt, cancel_record_ends_a_blocked_read) {
    net_cancel cancel{};
    open_held(&cancel);
    EXPECT_EQ(read_while([&cancel] { cancel.flag.store(1); }), -1);
    EXPECT_EQ(e.code, VERR_CANCELLED);
    EXPECT_EQ(srv->count(1), 1u);
    vzsd_cli_clear_cancel(s);
    vzsd_cli_exit(s);
}

}  // namespace
