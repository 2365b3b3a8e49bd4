// The client's file I/O against the test server in this process: splitting and version
// paths as the server's recorder saw them, the read restart after a reply that comes too
// late, and the server's fault hooks as hostile replies (run under ASan as well).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "libpal/comm/verr.h"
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
    ASSERT_EQ(vzsd_cli_readz(f, z.data(), MiB, 2 * MiB, &zlen, 4096), MiB);
    ASSERT_EQ(vzsd_cli_writez(f, z.data(), MiB, zlen, 30 * MiB), MiB);
    EXPECT_EQ(get_file(dir.file("disk.img")).substr(30 * MiB), d.substr(0, MiB));
    EXPECT_EQ(vzsd_cli_get_len(f), 31 * MiB);
}

}  // namespace

namespace {

// Packed replies against the room of the caller's buffer: the server is asked for the
// plain length, and packed data longer than the room is refused (-148, its text naming
// the lengths) without a byte copied past it (ASan sees the buffer's exact end).
TEST_F(srv_io, packed_replies_longer_than_the_room_are_refused) {
    struct row {
        const char* what;
        uint32_t cap;        // room of the buffer; 64 KiB of plain data are asked
        uint32_t hostile;    // plain bytes a hostile reply packs and claims, or 0
        const char* prefix;  // of the error text, or "" when the read succeeds
        const char* suffix;
    };
    constexpr uint32_t kLen = 64 * 1024;
    const row rows[] = {
        {"packed data within the room", 2 * kLen, 0, "", ""},
        // Incompressible data grows a little when packed: a room of the plain length
        // alone does not hold it.
        {"packed data one room too long", kLen, 0, "packed reply of ",
         " bytes (plain 65536 of 65536 asked) does not fit the buffer of 65536 bytes"},
        {"more plain data than asked", 96 * 1024, 128 * 1024,
         "reply plain length of 131072 bytes is outside 0..65536", ""},
    };
    std::string rnd(4 * kLen, '\0');
    std::mt19937 g(3);
    for (char& c : rnd)
        c = static_cast<char>(g());
    put_file(dir.file("disk.img"), rnd);
    open();
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        if (s->conn.handle == nullptr) {  // a refused reply gives the connection up
            ASSERT_EQ(vzsd_cli_restart_work(f), 0) << errp_msg(&e);
        }
        srv->clear_requests();
        if (w.hostile != 0) {
            vzsd_fault h;
            h.kind = vzsd_fault_kind::oversize_data;
            h.code = 29;
            h.bytes = w.hostile;
            srv->add_fault(h);
        }
        std::vector<char> buf(w.cap);
        uint32_t zlen = 0;
        const int64_t r = vzsd_cli_readz(f, buf.data(), kLen, w.cap, &zlen, 0);
        const auto reads = srv->requests(29);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].num("len"), kLen);
        if (w.prefix[0] == '\0') {
            EXPECT_EQ(r, kLen) << errp_msg(&e);
            EXPECT_GT(zlen, kLen);
            EXPECT_LE(zlen, w.cap);
            continue;
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e.code, VERR_BAD_FILE_BODY) << errp_msg(&e);
        const std::string msg = errp_msg(&e);
        EXPECT_EQ(msg.rfind(w.prefix, 0), 0u) << msg;
        const size_t sl = strlen(w.suffix);
        EXPECT_TRUE(msg.size() >= sl && msg.compare(msg.size() - sl, sl, w.suffix) == 0) << msg;
        srv->clear_faults();
    }
}

// A request whose body the server does not take (it resets the connection after the
// head) fails at the send with the reason of the failed write, and the session can be
// reconnected afterwards.
TEST_F(srv_io, a_cut_request_fails_at_the_send_with_its_reason) {
    struct row {
        const char* what;
        bool packed;
    };
    const row rows[] = {{"plain write", false}, {"packed write", true}};
    // Incompressible data and one piece of 12 MiB: far more than the socket buffers of
    // both ends hold, so the send is still running when the reset comes.
    constexpr uint32_t kBig = 12 * MiB;
    std::string d(kBig, '\0');
    std::mt19937 g(5);
    for (char& c : d)
        c = static_cast<char>(g());
    open("?pack=none&mblock-size=12M");
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        if (s->conn.handle == nullptr) {
            ASSERT_EQ(vzsd_cli_restart_work(f), 0) << errp_msg(&e);
        }
        vzsd_fault cut;
        cut.kind = vzsd_fault_kind::cut_request;
        cut.code = 30;
        srv->add_fault(cut);
        const int64_t r = w.packed ? vzsd_cli_writez(f, d.data(), kBig, kBig, 0)
                                   : vzsd_cli_write(f, d.data(), kBig, 0);
        EXPECT_EQ(r, -1);
        const std::string msg = errp_msg(&e);
        EXPECT_TRUE(e.code == os_verr_get(ECONNRESET) || e.code == os_verr_get(EPIPE))
            << e.code << " " << msg;
        EXPECT_EQ(msg.rfind("send of request 30 (data, ", 0), 0u) << msg;
        EXPECT_TRUE(msg.find(os_errno_str(ECONNRESET)) != std::string::npos ||
                    msg.find(os_errno_str(EPIPE)) != std::string::npos)
            << msg;
        EXPECT_EQ(s->conn.handle, nullptr);  // the broken connection is given up
    }
    // Nothing of it reached the file, and the session works again after a reconnect.
    ASSERT_EQ(vzsd_cli_restart_work(f), 0) << errp_msg(&e);
    EXPECT_EQ(vzsd_cli_write(f, d.data(), 4096, 0), 4096) << errp_msg(&e);
    EXPECT_EQ(get_file(dir.file("disk.img")).substr(0, 4096), d.substr(0, 4096));
}

}  // namespace
