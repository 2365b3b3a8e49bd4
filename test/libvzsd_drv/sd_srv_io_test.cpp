// The client's file I/O against the test server in this process: splitting and version
// paths as the server's recorder saw them, the read restart after a reply that comes too
// late, and the server's fault hooks as hostile replies (run under ASan as well).
#include <gtest/gtest.h>

#include <random>

#include "served_disk.h"

namespace {

constexpr uint32_t MiB = 1048576;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    std::mt19937 g(11);
    for (size_t i = 0; i < n; i += 512) {
        const auto v = static_cast<char>(g());
        for (size_t j = i; j < n && j < i + 512; j++)
            s[j] = static_cast<char>(v ^ static_cast<char>(j & 3));
    }
    return s;
}

class srv_io : public served_disk {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(served_disk::SetUp());
        data = pattern(26 * MiB);
        put_file(dir.file("disk.img"), data);
    }
    void TearDown() override {
        if (s != nullptr)
            vzsd_cli_exit(s);
        served_disk::TearDown();
    }
    // Connects with the query and opens disk.img; the recorder starts empty.
    void open(const std::string& query = "") {
        ASSERT_NO_FATAL_FAILURE(open_disk(query));
        srv->clear_requests();
    }
    std::vector<int> codes() const {
        std::vector<int> c;
        for (const vzsd_rec_req& r : srv->requests())
            c.push_back(r.code);
        return c;
    }

    std::string data;
};

TEST_F(srv_io, read_of_25mib_at_164_is_three_positioned_requests) {
    srv->set_version("1.6.4");
    open();
    std::string buf(25 * MiB, '\0');
    ASSERT_EQ(vzsd_cli_read(f, buf.data(), 25 * MiB, 0), 25 * MiB) << errp_msg(&e);
    EXPECT_TRUE(buf == data.substr(0, 25 * MiB));
    const auto r = srv->requests();
    ASSERT_EQ(codes(), (std::vector<int>{29, 29, 29}));
    EXPECT_EQ(r[0].num("offset"), 0);
    EXPECT_EQ(r[1].num("offset"), 10 * MiB);
    EXPECT_EQ(r[2].num("offset"), 20 * MiB);
    EXPECT_EQ(r[2].num("len"), 5 * MiB);
}

TEST_F(srv_io, read_of_25mib_at_163_is_a_seek_and_three_reads) {
    srv->set_version("1.6.3");
    open();
    std::string buf(25 * MiB, '\0');
    ASSERT_EQ(vzsd_cli_read(f, buf.data(), 25 * MiB, 0), 25 * MiB) << errp_msg(&e);
    EXPECT_TRUE(buf == data.substr(0, 25 * MiB));
    EXPECT_EQ(codes(), (std::vector<int>{15, 12, 12, 12}));
    EXPECT_EQ(srv->requests(15)[0].num("offset"), 0);
}

TEST_F(srv_io, short_piece_at_the_end_stops_the_loop) {
    open();
    std::string buf(12 * MiB, '\0');
    EXPECT_EQ(vzsd_cli_read(f, buf.data(), 12 * MiB, 20 * MiB), 6 * MiB);
    EXPECT_EQ(codes(), (std::vector<int>{29}));
}

TEST_F(srv_io, late_reply_restarts_the_read_with_small_pieces) {
    open("?read_timeout=1");
    vzsd_fault late;
    late.kind = vzsd_fault_kind::delay;
    late.code = 29;
    late.delay_ms = 2500;  // past the client's 1 s read time-out
    srv->add_fault(late);
    std::string buf(MiB, '\0');
    ASSERT_EQ(vzsd_cli_read(f, buf.data(), MiB, 8192), MiB) << errp_msg(&e);
    EXPECT_TRUE(buf == data.substr(8192, MiB));
    EXPECT_EQ(s->block_size, 204800);
    const auto c = codes();
    ASSERT_GE(c.size(), 6u);
    EXPECT_EQ(std::vector<int>(c.begin(), c.begin() + 5), (std::vector<int>{29, 1, 10, 15, 20}));
    const auto reads = srv->requests(29);
    ASSERT_EQ(reads.size(), 7u);  // the late one and ceil(1 MiB / 204800)
    EXPECT_EQ(reads[1].num("len"), 204800);
    EXPECT_EQ(reads[1].num("offset"), 8192);
}

TEST_F(srv_io, listed_errors_are_not_restarted) {
    open();
    vzsd_fault gone;
    gone.kind = vzsd_fault_kind::errno_override;
    gone.code = 29;
    gone.err = VERR_FILE_NOT_FOUND;
    gone.err_text = "File not found.";
    srv->add_fault(gone);
    std::string buf(MiB, '\0');
    EXPECT_EQ(vzsd_cli_read(f, buf.data(), MiB, 0), -1);
    EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND);
    EXPECT_EQ(codes(), (std::vector<int>{29}));
}

TEST_F(srv_io, hostile_replies_fail_without_overrun) {
    struct row {
        vzsd_fault_kind kind;
        uint32_t bytes;
        const char* field;
    };
    const row rows[] = {
        {vzsd_fault_kind::oversize_data, 65536 + 4096, ""},
        {vzsd_fault_kind::bad_magic, 0, ""},
        {vzsd_fault_kind::short_head, 5, ""},
        {vzsd_fault_kind::short_body, 3, ""},
        {vzsd_fault_kind::missing_field, 0, "data"},
        {vzsd_fault_kind::close, 0, ""},
    };
    open("?read_timeout=2");
    for (const row& w : rows) {
        // Small pieces leave no room for a restart: every fault ends the read.
        s->block_size = 65536;
        vzsd_fault h;
        h.kind = w.kind;
        h.code = 29;
        h.bytes = w.bytes;
        h.field = w.field;
        srv->add_fault(h);
        std::vector<char> buf(65536);
        EXPECT_EQ(vzsd_cli_read(f, buf.data(), 65536, 0), -1) << static_cast<int>(w.kind);
        EXPECT_NE(e.code, 0);
        // A refused reply leaves the connection given up; the next request needs a new one.
        srv->clear_faults();
        ASSERT_EQ(vzsd_cli_restart_work(f), 0) << errp_msg(&e);
        EXPECT_EQ(vzsd_cli_read(f, buf.data(), 65536, 0), 65536);
    }
}

TEST_F(srv_io, write_read_back_and_packed_forms_through_the_server) {
    open("?mblock-size=1M");
    const std::string d = pattern(3 * MiB + 17);
    ASSERT_EQ(vzsd_cli_write(f, d.data(), static_cast<uint32_t>(d.size()), 4096),
              static_cast<int64_t>(d.size()));
    EXPECT_EQ(get_file(dir.file("disk.img")).substr(4096, d.size()), d);
    std::string z(2 * MiB, '\0');
    uint32_t zlen = 0;
    ASSERT_EQ(vzsd_cli_readz(f, z.data(), MiB, &zlen, 4096), MiB);
    ASSERT_EQ(vzsd_cli_writez(f, z.data(), MiB, zlen, 30 * MiB), MiB);
    EXPECT_EQ(get_file(dir.file("disk.img")).substr(30 * MiB), d.substr(0, MiB));
    EXPECT_EQ(vzsd_cli_get_len(f), 31 * MiB);
}

}  // namespace
