// Stopping a session from another thread: a read blocked on a reply that the server holds
// back ends when another thread calls vzsd_cli_stop or raises the cancel record, long
// before the read time-out, and the session can be ended afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "served_disk.h"

namespace {

class stop_mt : public served_disk {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(served_disk::SetUp());
        put_file(dir.file("disk.img"), std::string(1 << 20, 'd'));
    }
    // A session on disk.img whose next read reply is held back for a minute.
    void open_held(net_cancel* cancel) {
        ASSERT_NO_FATAL_FAILURE(open_disk("?read_timeout=120", cancel));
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
