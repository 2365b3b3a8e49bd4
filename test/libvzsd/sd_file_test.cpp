// Remote files against a loopback peer: splitting and version paths, the read restart,
// packed fields (checked with liblz4 itself), hostile reply lengths, per-file time-outs
// and the version gates of the open.
#include "libvzsd/sd_file.h"

#include <gtest/gtest.h>

#include <random>

#include "libvzsd/sd_req_pack.h"
#include "sd_fake_srv.h"
#include "test_support.h"

namespace {

using sdt::fake_srv;
using sdt::model;
using sdt::request;

constexpr uint32_t MiB = 1048576;

// Every block of 4096 bytes gets its own pseudo-random base value and cycles through seven values
// above it. The data packs well, yet pieces put in the wrong place are very likely to show. The
// same seed gives the same bytes.
std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    std::mt19937 g(seed);
    for (size_t i = 0; i < n; i += 4096) {
        const auto v = static_cast<char>(g());
        for (size_t j = i; j < n && j < i + 4096; j++)
            s[j] = static_cast<char>(v + static_cast<char>(j % 7));
    }
    return s;
}

struct session {
    model m;
    // Holds a reference to m, so a test can change the model after connecting. m is declared first
    // and so outlives the server, whose destructor joins the thread that uses it.
    fake_srv srv{std::ref(m)};
    errp e{};
    vzsd_cli_ctx* s = nullptr;
    vzsd_cli_file* f = nullptr;
    // Connects and opens the file; a false result leaves the reason in e. The query is added to
    // the URL and sets options such as the block size or the codec.
    bool open(const std::string& query = "") {
        const std::string url = "vzp://127.0.0.1:" + std::to_string(srv.port()) + "/img" + query;
        s = vzsd_cli_connect(url.c_str(), nullptr, &e);
        if (s == nullptr)
            return false;
        f = vzsd_cli_open(s, "/img", 2);
        // Drops the login, the agreements and the open from the record, so tests count from their
        // own first request. The model's counter n keeps those requests.
        srv.clear();
        return f != nullptr;
    }
    ~session() {
        // Runs before the members are destroyed, so the server is still there while the client
        // shuts down.
        if (s != nullptr)
            vzsd_cli_exit_quiet(s);
    }
    std::vector<request> reqs(int code) const {
        std::vector<request> out;
        for (const request& r : srv.reqs())
            if (r.code == code)
                out.push_back(r);
        return out;
    }
};

// Tries the version where positioned reads begin and the one just before it. 25 MiB is asked in
// pieces of 10, 10 and 5 MiB.
TEST(sd_file, read_25mib_positioned_from_164_sequential_before) {
    for (const char* ver : {"1.6.4", "1.6.3"}) {
        session t;
        t.m.ver = ver;
        // One MiB more than is read, so the read ends because it has its length and not because
        // the file does.
        t.m.data = pattern(26 * MiB);
        ASSERT_TRUE(t.open()) << errp_msg(&t.e);
        std::string buf(25 * MiB, '\0');
        EXPECT_EQ(vzsd_cli_read(t.f, buf.data(), 25 * MiB, 0), 25 * MiB) << ver;
        EXPECT_TRUE(buf == t.m.data.substr(0, 25 * MiB)) << ver;
        EXPECT_EQ(t.f->offset, 25u * MiB);
        if (std::string(ver) == "1.6.4") {
            EXPECT_EQ(t.srv.codes(), (std::vector<int>{29, 29, 29}));
            const auto r = t.reqs(29);
            ASSERT_EQ(r.size(), 3u);
            EXPECT_EQ(r[0].num("offset"), 0);
            EXPECT_EQ(r[1].num("offset"), 10 * MiB);
            EXPECT_EQ(r[2].num("offset"), 20 * MiB);
            EXPECT_EQ(r[0].num("len"), 10 * MiB);
            EXPECT_EQ(r[2].num("len"), 5 * MiB);
            EXPECT_EQ(r[0].num("fd"), 5);
        } else {
            // One seek is enough for the older server, because its position moves on with each
            // sequential read.
            EXPECT_EQ(t.srv.codes(), (std::vector<int>{15, 12, 12, 12}));
            EXPECT_EQ(t.reqs(15)[0].num("offset"), 0);
            EXPECT_EQ(t.reqs(15)[0].num("mode"), 0);
            EXPECT_EQ(t.reqs(12)[2].num("len"), 5 * MiB);
        }
    }
}

TEST(sd_file, short_piece_ends_the_read) {
    session t;
    // The second piece returns 100 bytes instead of a full MiB. That ends the read, so no third
    // request goes out although the caller asked for 3 MiB.
    t.m.data = pattern(MiB + 100);
    ASSERT_TRUE(t.open("?mblock-size=1M"));
    std::string buf(3 * MiB, '\0');
    EXPECT_EQ(vzsd_cli_read(t.f, buf.data(), 3 * MiB, 0), MiB + 100);
    EXPECT_EQ(t.srv.codes(), (std::vector<int>{29, 29}));
}

TEST(sd_file, read_restart_after_a_dropped_large_piece) {
    session t;
    t.m.data = pattern(12 * MiB, 7);
    ASSERT_TRUE(t.open());
    // n already counts the requests made while connecting and opening, so this names the next one
    // to arrive.
    t.m.drop_nth = t.m.n;  // the first read gets no reply: the connection drops
    std::string buf(MiB, '\0');
    ASSERT_EQ(vzsd_cli_read(t.f, buf.data(), MiB, 4096), MiB) << errp_msg(&t.e);
    EXPECT_TRUE(buf == t.m.data.substr(4096, MiB));
    // The smaller block size stays with the session, so later reads are split in the same way.
    EXPECT_EQ(t.s->block_size, VZSD_RESTART_BLOCK);
    EXPECT_EQ(t.srv.connections(), 2);
    const auto c = t.srv.codes();
    ASSERT_GE(c.size(), 6u);
    // The dropped read, then login probe, reopen, seek, pack agreement, small pieces.
    EXPECT_EQ(std::vector<int>(c.begin(), c.begin() + 5), (std::vector<int>{29, 1, 10, 15, 20}));
    EXPECT_EQ(t.reqs(15)[0].num("offset"), 4096);
    const auto reads = t.reqs(29);
    // One dropped read plus 1 MiB in pieces of 204800, rounded up: five full pieces make 1024000
    // bytes and a sixth brings the last 24576, so seven in all.
    ASSERT_EQ(reads.size(), 1u + (MiB + 204799) / 204800);
    EXPECT_EQ(reads[1].num("len"), 204800);
    EXPECT_EQ(reads[1].num("offset"), 4096);
    // A later failure is not restarted again: pieces are no longer above 204800.
    t.m.drop_nth = t.m.n;
    EXPECT_EQ(vzsd_cli_read(t.f, buf.data(), MiB, 0), -1);
}

TEST(sd_file, no_restart_for_missing_files_small_pieces_or_large_reads_seen) {
    // Each row has one reason not to restart: the file or device is missing, the pieces are
    // already no larger than 204800 bytes, or a large read has got through before.
    struct row {
        const char* query;
        int eno;  // the server's errno for every read
        bool big_read_first;
    };
    for (const row& w : {row{"", VERR_FILE_NOT_FOUND, false}, row{"", VERR_DEV_NO_DEVICE, false},
                         row{"?mblock-size=200k", 5, false}, row{"", 5, true}}) {
        session t;
        t.m.data = pattern(4 * MiB);
        ASSERT_TRUE(t.open(w.query));
        std::string buf(3 * MiB, '\0');
        if (w.big_read_first) {
            ASSERT_EQ(vzsd_cli_read(t.f, buf.data(), 3 * MiB, 0), 3 * MiB);
        }
        // Set after the open and the optional first read, so that just the read under test fails.
        t.m.read_errno = w.eno;
        EXPECT_EQ(vzsd_cli_read(t.f, buf.data(), 3 * MiB, 0), -1);
        EXPECT_EQ(t.e.code, w.eno);
        // A restart would have made a second connection. The server's own errno also has to reach
        // the caller unchanged.
        EXPECT_EQ(t.srv.connections(), 1);
    }
}

TEST(sd_file, write_splits_and_server_gets_the_bytes) {
    for (const char* pack : {"lz4", "none"}) {
        session t;
        ASSERT_TRUE(t.open(std::string("?mblock-size=1M&pack=") + pack));
        // With blocks of 1 MiB this makes three full pieces and a last one of 5 bytes.
        const std::string d = pattern(3 * MiB + 5, 3);
        EXPECT_EQ(vzsd_cli_write(t.f, d.data(), static_cast<uint32_t>(d.size()), 0),
                  static_cast<int64_t>(d.size()));
        EXPECT_TRUE(t.m.data == d) << pack;
        const auto w = t.reqs(30);
        ASSERT_EQ(w.size(), 4u);
        EXPECT_EQ(w[0].num("flags"), 0);
        EXPECT_EQ(w[1].num("offset"), MiB);
        EXPECT_EQ(w[3].num("len"), 5);
        // The packed field as liblz4 itself reads it.
        if (std::string(pack) == "lz4") {
            // Unpacking the second piece alone shows that pieces are packed independently and need
            // nothing from the one before.
            std::string out(MiB, '\0');
            const std::string z = w[1].text("data");
            EXPECT_EQ(LZ4_decompress_safe(z.data(), out.data(), static_cast<int>(z.size()),
                                          static_cast<int>(MiB)),
                      static_cast<int>(MiB));
            EXPECT_TRUE(out == d.substr(MiB, MiB));
        } else {
            EXPECT_TRUE(w[1].text("data") == d.substr(MiB, MiB));
        }
    }
}

TEST(sd_file, zero_byte_write_sends_one_empty_field) {
    session t;
    ASSERT_TRUE(t.open());
    // Offset -1 selects the sequential request, so no offset field is sent. A null buffer is fine
    // for a length of 0.
    EXPECT_EQ(vzsd_cli_write(t.f, nullptr, 0, -1), 0);
    const auto w = t.reqs(13);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].num("len"), 0);
    EXPECT_EQ(w[0].text("data"), "");
    EXPECT_EQ(w[0].get("offset"), nullptr);
}

TEST(sd_file, packed_forms_pass_bytes_through) {
    session t;
    t.m.data = pattern(65536, 9);
    ASSERT_TRUE(t.open());
    std::string z(2 * 65536, '\0');
    uint32_t zlen = 0;
    // Returns the plain length, while zlen receives the number of packed bytes placed in the
    // buffer.
    EXPECT_EQ(vzsd_cli_readz(t.f, z.data(), 65536, 2 * 65536, &zlen, 0), 65536);
    std::string plain(65536, '\0');
    EXPECT_EQ(LZ4_decompress_safe(z.data(), plain.data(), static_cast<int>(zlen), 65536), 65536);
    EXPECT_TRUE(plain == t.m.data);
    // Unlike the plain read, a positioned packed read leaves the client's own file position where
    // it was.
    EXPECT_EQ(t.f->offset, 0u);
    // The same packed bytes written back at 65536.
    EXPECT_EQ(vzsd_cli_writez(t.f, z.data(), 65536, zlen, 65536), 65536);
    EXPECT_TRUE(t.m.data.substr(65536) == plain);
    const auto w = t.reqs(30);
    ASSERT_EQ(w.size(), 1u);
    // The field matches byte for byte, so the client sent the packed data as given and did not
    // pack it again.
    EXPECT_EQ(w[0].text("data"), z.substr(0, zlen));
}

// Replies whose lengths do not fit what was asked or the room given: each is a damaged
// reply (-148) whose text names the lengths, and no byte lands past the room (ASan).
TEST(sd_file, hostile_reply_lengths_are_errors_not_overruns) {
    struct row {
        const char* what;
        const char* pack;
        int64_t len_extra;  // the reply's "len" above the data
        size_t pad;         // packed bytes added to the data
        int write_extra;    // the write count above the piece
        size_t more;        // plain bytes packed beyond the asked length
        bool raw;           // a packed read into a room of cap bytes
        uint32_t cap;
        const char* text;  // part of the error text
    };
    const row rows[] = {
        {"len above asked", "lz4", 1, 0, 0, 0, false, 4096,
         "reply plain length of 4097 bytes is outside 0..4096"},
        {"none data longer than asked", "none", 0, 64, 0, 0, false, 4096,
         "packed reply of 4160 bytes does not unpack into 4096 bytes"},
        {"lz4 data past the room", "lz4", 0, 0, 0, 100, false, 4096,
         "does not unpack into 4096 bytes"},
        {"unpacks shorter than its len", "lz4", 0, 0, 0, 0, false, 4096,
         "reply data unpacks to 4000 bytes, its length says 4096"},
        // The plain length is 4096 and the packed data one byte more than the room: the
        // room, not the plain length, bounds what may be copied.
        {"packed above the room", "none", 0, 1, 0, 0, true, 4096,
         "packed reply of 4097 bytes (plain 4096 of 4096 asked) does not fit the buffer of "
         "4096 bytes"},
        {"packed above a room below twice the length", "none", 0, 2048, 0, 0, true, 6000,
         "packed reply of 6144 bytes (plain 4096 of 4096 asked) does not fit the buffer of "
         "6000 bytes"},
        {"write count above the piece", "lz4", 0, 0, 1, 0, false, 4096,
         "reply written length of 4097 bytes is outside 0..4096"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        session t;
        // Twice the asked length, so that there are bytes beyond 4096 for read_more to pack.
        t.m.data = pattern(8192, 4);
        ASSERT_TRUE(t.open(std::string("?pack=") + w.pack));
        t.m.read_len_extra = w.len_extra;
        t.m.read_pad = w.pad;
        t.m.write_len_extra = w.write_extra;
        t.m.read_more = w.more;
        // The shorter file makes the model report 4000, and the extra 96 raises that to the 4096
        // asked. The length alone looks right, so the client has to compare it with what the data
        // unpacks to.
        if (std::string(w.what) == "unpacks shorter than its len") {
            t.m.data.resize(4000);  // 4000 bytes come, the reply says 4096
            t.m.read_len_extra = 96;
        }
        // Exactly the room promised, so that ASan sees a byte past it.
        std::vector<char> buf(w.cap);
        int64_t r = 0;
        if (w.write_extra != 0) {
            r = vzsd_cli_write(t.f, buf.data(), 4096, 0);
        } else if (w.raw) {
            uint32_t zlen = 0;
            // Passes the asked plain length and the room separately. In the last such row 4096 +
            // 2048 = 6144 packed bytes meet a room of 6000.
            r = vzsd_cli_readz(t.f, buf.data(), 4096, w.cap, &zlen, 0);
        } else {
            r = vzsd_cli_read(t.f, buf.data(), 4096, 0);
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(t.e.code, VERR_BAD_FILE_BODY) << errp_msg(&t.e);
        EXPECT_NE(std::string(errp_msg(&t.e)).find(w.text), std::string::npos) << errp_msg(&t.e);
    }
}

// A packed read asks the server for the plain length, whatever room the buffer has, and
// takes packed data up to that room.
TEST(sd_file, packed_read_asks_for_the_plain_length_and_fills_up_to_the_room) {
    session t;
    t.m.data = pattern(65536, 5);
    ASSERT_TRUE(t.open("?pack=none"));
    t.m.read_pad = 100;  // 4196 packed bytes for 4096 plain
    // Exactly the packed size, more than the plain length, so the reply has to be accepted with no
    // byte to spare.
    std::vector<char> buf(4196);
    uint32_t zlen = 0;
    EXPECT_EQ(vzsd_cli_readz(t.f, buf.data(), 4096, 4196, &zlen, 0), 4096) << errp_msg(&t.e);
    EXPECT_EQ(zlen, 4196u);
    const auto rq = t.reqs(29);
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(rq[0].num("len"), 4096);
}

TEST(sd_file, windows_server_gets_per_file_timeouts_first) {
    session t;
    t.m.plat = "windows";
    t.m.data = pattern(8192);
    ASSERT_TRUE(t.open());
    std::string buf(4096, '\0');
    EXPECT_EQ(vzsd_cli_read(t.f, buf.data(), 4096, 0), 4096);
    EXPECT_EQ(vzsd_cli_read(t.f, buf.data(), 4096, -1), 4096);
    EXPECT_EQ(vzsd_cli_write(t.f, buf.data(), 4096, 0), 4096);
    // Five requests for three calls: the read time-out goes out before the first read and is not
    // repeated for the second, and the write brings its own.
    const auto r = t.srv.reqs();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].code, 20);
    EXPECT_EQ(r[0].num("cmd"), 10100);
    // Six bytes for five digits: the value is sent as text together with its terminating zero
    // byte.
    EXPECT_EQ(r[0].text("data"), std::string("14000", 6));
    EXPECT_EQ(r[1].code, 29);
    // Offset -1 took the sequential form, while the first read named offset 0 and took the
    // positioned one.
    EXPECT_EQ(r[2].code, 12);
    EXPECT_EQ(r[3].num("cmd"), 10105);
    EXPECT_EQ(r[3].text("data"), std::string("8000", 5));
    EXPECT_EQ(r[4].code, 30);
}

TEST(sd_file, open_gates_seek_truncate_and_info) {
    session t;
    t.m.ver = "1.6.6";
    t.m.data = pattern(10000);
    ASSERT_TRUE(t.open());
    // The mode needs a newer server than 1.6.6. The client refuses by itself, as the empty request
    // list below shows.
    EXPECT_EQ(vzsd_cli_open(t.s, "/x", VZSD_OPEN_MODE_167), nullptr);
    EXPECT_EQ(t.e.code, VERR_NOT_IMPLEMENTED);
    EXPECT_STREQ(t.e.msg, VZSD_UPGRADE_TEXT);
    EXPECT_TRUE(t.srv.reqs().empty());
    // One byte before the end of 10000 bytes is 9999, the position the server reports back.
    EXPECT_EQ(vzsd_cli_seek(t.f, -1, 2), 9999);
    EXPECT_EQ(t.reqs(15)[0].num("mode"), 2);
    EXPECT_EQ(vzsd_cli_get_len(t.f), 10000);
    EXPECT_EQ(vzsd_cli_ftruncate(t.f, 4096), 0);
    EXPECT_EQ(t.m.data.size(), 4096u);
    EXPECT_EQ(vzsd_cli_fsync(t.f), 0);
    vzsd_cli_info info{};
    EXPECT_EQ(vzsd_cli_ioctl(t.f, VZSD_IOCTL_GET_INFO, &info, sizeof info), 0);
    // The length after the truncation, so the information was fetched afresh rather than kept from
    // the open.
    EXPECT_EQ(info.len, 4096u);
    EXPECT_EQ(info.sector_bytes, 512);
    EXPECT_STREQ(info.info, "file");
    EXPECT_EQ(vzsd_cli_close(t.f), 0);
    EXPECT_EQ(t.srv.codes().back(), 11);
}

TEST(sd_file, set_path_data_frame) {
    session t;
    ASSERT_TRUE(t.open());
    const std::string d = pattern(5000, 2);
    // The model has no answer for this request and refuses it, hence the expected error. The frame
    // was recorded before that and is what the test checks.
    EXPECT_EQ(cli_set_path_data(t.s, "/p", "nm", 3, d.data(), 5000), VZSD_SRV_ERROR);
    const auto r = t.reqs(9);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].fields.size(), 5u);
    EXPECT_EQ(r[0].fields[0].name, "path");
    EXPECT_EQ(r[0].text("path"), "/p");
    EXPECT_EQ(r[0].fields[1].name, "name");
    EXPECT_EQ(r[0].num("flags"), 3);
    // The plain length, while the data field holds the lz4 form that is unpacked below.
    EXPECT_EQ(r[0].num("len"), 5000);
    std::string out(5000, '\0');
    const std::string z = r[0].text("data");
    EXPECT_EQ(LZ4_decompress_safe(z.data(), out.data(), static_cast<int>(z.size()), 5000), 5000);
    EXPECT_TRUE(out == d);
}

}  // namespace
