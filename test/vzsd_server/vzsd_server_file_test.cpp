// The test server's file requests over loopback: transfers in both packed forms, paths
// confined to the root, metadata in both version forms, space, descriptor information,
// truncation, time-out commands, hostile fields, and the program run on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "libnet/blobmsg.h"
#include "libpal/comm/verr.h"
#include "srv_test_util.h"
#include "test_support.h"

// Runs a server on loopback behind a fixture that builds a small directory tree, logs one client
// in and agrees on a codec before the test body starts. Reads and writes are assembled by hand:
// read() and write() fill the message buffer, then exchange() sends it, parses the reply and
// unpacks the data. The local codec must match the one named to the server, so set_pack() changes
// both. Replies are compared with the files on disk and with the requests the server recorded. One
// test starts the server as a separate process instead and talks to it over the port it prints.
extern char** environ;

namespace {

using bytes = std::vector<unsigned char>;

// Deterministic for a given size and seed, so a failure repeats. Blocks of 4096 bytes alternate:
// even ones hold runs of 64 equal bytes, odd ones take the low byte of a xorshift generator. With
// 5000 bytes, the first 4096 are runs and the last 904 are noise.
bytes pattern(size_t n, unsigned seed) {
    bytes b(n);
    // The added 1 keeps the state from being zero for seed 0; xorshift would never leave zero.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Half compressible, half not.
        b[i] = (i / 4096) % 2 == 0 ? static_cast<unsigned char>(i / 64)
                                   : static_cast<unsigned char>(x);
    }
    return b;
}

class srv_file : public ::testing::Test {
protected:
    void SetUp() override {
        // The served directory is a child of the temporary one, so outside.txt lies one level
        // above it, within reach of a "..". Directories come first because the streams below do
        // not create them.
        mkdir(root.file("root").c_str(), 0755);
        mkdir(root.file("root/sub").c_str(), 0755);
        std::ofstream(root.file("outside.txt")) << "secret";
        std::ofstream(root.file("root/sub/in.txt")) << "hello";
        // Two of the links lead out of the served tree, one by an absolute and one by a relative
        // target; in_link stays inside and has to keep working.
        ASSERT_EQ(symlink("/etc/passwd", root.file("root/abs_link").c_str()), 0);
        ASSERT_EQ(symlink("../outside.txt", root.file("root/out_link").c_str()), 0);
        ASSERT_EQ(symlink("sub/in.txt", root.file("root/in_link").c_str()), 0);
        vzsd_srv_opts o;
        o.root = root.file("root");
        server = std::make_unique<vzsd_server>(o);
        ASSERT_EQ(server->start(), 0);
        c = std::make_unique<srv_client>(server->port());
        ASSERT_EQ(c->handshake("vzuser", "vzpass"), VZSD_OK);
        set_pack("lz4");
    }
    void TearDown() override {
        // The client goes before the server, so stop() does not meet a session that this test
        // still holds open.
        c.reset();
        server->stop();
        zcomp_close(&z);
    }
    void set_pack(const char* name) {
        // The server is told first. If it refuses, the assertion leaves this helper and the local
        // codec stays as it was, still matching the last agreement.
        ASSERT_EQ(cli_file_ioctl(&c->s, 0, 10001, name, -1), VZSD_OK);
        zcomp_close(&z);
        snprintf(z.name, sizeof z.name, "%s", name);
        ASSERT_EQ(zcomp_open_ex(&z), 0);
    }
    uint64_t open(const char* path, int64_t mode) {
        uint64_t fd = 0;
        // A failed open is reported but does not end the test; the caller then goes on with
        // descriptor 0.
        EXPECT_EQ(cli_open(&c->s, path, mode, &fd), VZSD_OK) << path << " " << c->s.srv_errstr;
        return fd;
    }
    // Request 12 (offset -1) or 29; the status, data unpacked into *out.
    int read(uint64_t fd, int32_t len, int64_t off, bytes* out) {
        vzsd_cli_ctx* s = &c->s;
        blob_buf_begin(&s->msg, VZSD_ROOT_ID);
        blobmsg_put_u64(&s->msg, "fd", fd);
        blobmsg_put_u32(&s->msg, "len", static_cast<uint32_t>(len));
        // The sign of the offset picks the request: a negative one leaves the field out and sends
        // 12 at the file position, while 0 is a real offset and sends 29.
        if (off >= 0)
            blobmsg_put_u64(&s->msg, "offset", static_cast<uint64_t>(off));
        // The wanted length doubles as the limit for unpacking and, being non-negative, tells
        // exchange() to expect a read reply.
        return exchange(off >= 0 ? 29 : 12, len, out);
    }
    // Request 13 or 30 with the data packed; the status, *written from the reply.
    int write(uint64_t fd, const bytes& data, int64_t off, int32_t* written, int32_t len = -1) {
        vzsd_cli_ctx* s = &c->s;
        blob_buf_begin(&s->msg, VZSD_ROOT_ID);
        blobmsg_put_u64(&s->msg, "fd", fd);
        blobmsg_put_u32(&s->msg, "flags", 0);
        // The length stated is that of the unpacked data. A caller may pass a different one to
        // make the request contradict its data; -1 means the true size.
        blobmsg_put_u32(&s->msg, "len",
                        static_cast<uint32_t>(len >= 0 ? len : static_cast<int32_t>(data.size())));
        if (off >= 0)
            blobmsg_put_u64(&s->msg, "offset", static_cast<uint64_t>(off));
        // The packed size is not known in advance, so the field is reserved at the codec's upper
        // bound, packed into in place and then shortened to the real size. It goes in last because
        // its length still changes.
        const int32_t bound = zcomp_bound(static_cast<int32_t>(data.size()));
        void* p = nullptr;
        blob_attr* f = blobmsg_put_binary(&s->msg, "data", static_cast<unsigned>(bound), &p);
        const int32_t n =
            data.empty()
                ? 0
                : zcomp_compress(&z, data.data(), static_cast<int32_t>(data.size()), p, bound);
        blobmsg_set_data_len(&s->msg, f, static_cast<unsigned>(n));
        bytes reply;
        // The -1 selects the reply form without data.
        const int st = exchange(off >= 0 ? 30 : 13, -1, &reply);
        if (st == VZSD_OK && written != nullptr)
            *written = last_len;
        return st;
    }
    // Sends the message already built in the session and returns a client status. A non-negative
    // cap means a read reply, unpacked into *out with cap as the limit; a negative one means a
    // write reply and leaves out untouched.
    int exchange(uint8_t code, int32_t cap, bytes* out) {
        vzsd_cli_ctx* s = &c->s;
        const auto* head = reinterpret_cast<const blob_attr*>(s->msg.buf);
        vzsd_send_request(s, code, s->msg.buf, static_cast<int32_t>(blob_padded_len(head)));
        int32_t len = 0;
        int st = client_recv_response(s, &len);
        if (st != VZSD_OK)
            return st;
        static const blobmsg_rule read_rules[] = {{"errno", BLOBMSG_TYPE_INT32},
                                                  {"errno_str", BLOBMSG_TYPE_STRING},
                                                  {"len", BLOBMSG_TYPE_INT32},
                                                  {"flags", BLOBMSG_TYPE_INT32},
                                                  {"data", BLOBMSG_TYPE_BINARY}};
        static const blobmsg_rule write_rules[] = {{"errno", BLOBMSG_TYPE_INT32},
                                                   {"errno_str", BLOBMSG_TYPE_STRING},
                                                   {"len", BLOBMSG_TYPE_INT32}};
        const bool rd = cap >= 0;
        // Sized for the longer rule list. Entries follow the order of the rules, so 0 to 2 mean
        // the same in both forms and 4 is the data of a read.
        blob_attr* tb[5] = {};
        if (cli_blobmsg_parse(rd ? read_rules : write_rules, rd ? 5 : 3, tb, vzsd_reply_body(s),
                              vzsd_reply_body_len(s)) != 0)
            return VZSD_NET_DATA_ERROR;
        s->srv_errno = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
        // A server error returns before the output is sized, so a refused read of 0x7fffffff bytes
        // never allocates that much here.
        if (s->srv_errno != 0) {
            snprintf(s->srv_errstr, sizeof s->srv_errstr, "%s",
                     static_cast<const char*>(blobmsg_data_ptr(tb[1])));
            return VZSD_SRV_ERROR;
        }
        last_len = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
        if (rd) {
            // The buffer has exactly the size asked for, so a reply that unpacks to more fails in
            // the codec and becomes VZSD_UNPACK_ERROR. A shorter result is trimmed to its real
            // length afterwards.
            out->assign(static_cast<size_t>(cap), 0);
            const auto n = static_cast<int32_t>(blobmsg_data_size(tb[4]));
            const int32_t r =
                n == 0 ? 0 : zcomp_decompress(&z, blobmsg_data_ptr(tb[4]), n, out->data(), cap);
            if (r < 0)
                return VZSD_UNPACK_ERROR;
            out->resize(static_cast<size_t>(r));
            // The reply's length field has to state the unpacked size, not the packed one.
            EXPECT_EQ(r, last_len);
        }
        return VZSD_OK;
    }

    // Declared first and so destroyed last, after the client and the server that uses the
    // directory.
    temp_dir root;
    std::unique_ptr<vzsd_server> server;
    std::unique_ptr<srv_client> c;
    // Zeroed because set_pack() closes it before it is opened for the first time.
    zcomp_t z{};
    // Length from the latest successful reply; write() hands it to its caller.
    int32_t last_len = 0;
};

}  // namespace

TEST_F(srv_file, positioned_and_sequential_transfers_in_both_codecs) {
    for (const char* codec : {"lz4", "none"}) {
        SCOPED_TRACE(codec);
        set_pack(codec);
        // A name for each codec gives the second round a new file instead of the first round's
        // contents.
        const std::string name = std::string("/data_") + codec + ".bin";
        const uint64_t fd = open(name.c_str(), 0x4 | 0x8);  // read-write, create
        // Long enough for 73 full pattern blocks and 992 bytes more, so both the repetitive and
        // the noisy kind are sent.
        const bytes data = pattern(300000, 1);
        int32_t w = 0;
        ASSERT_EQ(write(fd, data, 0, &w), VZSD_OK) << c->s.srv_errstr;
        EXPECT_EQ(w, 300000);
        bytes back;
        ASSERT_EQ(read(fd, 300000, 0, &back), VZSD_OK);
        EXPECT_EQ(back, data);
        // Sequential: seek, then requests 13 and 12 at the file position.
        int64_t pos = -1;
        ASSERT_EQ(cli_seek(&c->s, fd, 1000, 0, &pos), VZSD_OK);
        EXPECT_EQ(pos, 1000);
        const bytes patch = pattern(5000, 2);
        ASSERT_EQ(write(fd, patch, -1, &w), VZSD_OK);
        // The write moved the position from 1000 to 6000, so it has to be set back before the same
        // bytes can be read.
        ASSERT_EQ(cli_seek(&c->s, fd, 1000, 0, &pos), VZSD_OK);
        ASSERT_EQ(read(fd, 5000, -1, &back), VZSD_OK);
        EXPECT_EQ(back, patch);
        // A read past the end is short; a write of nothing writes nothing.
        ASSERT_EQ(read(fd, 1000, 299500, &back), VZSD_OK);
        EXPECT_EQ(back.size(), 500u);
        ASSERT_EQ(write(fd, bytes{}, 10, &w), VZSD_OK);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(cli_fsync(&c->s, fd), VZSD_OK);
        EXPECT_EQ(cli_close(&c->s, fd), VZSD_OK);
        // The bytes on disk.
        std::ifstream in(root.file("root") + name, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        bytes disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes expect = data;
        // The patch replaces bytes 1000 to 5999; the rest must still be the first write, which
        // also shows that the empty write at 10 changed nothing.
        std::copy(patch.begin(), patch.end(), expect.begin() + 1000);
        EXPECT_EQ(disk, expect);
    }
    const auto r29 = server->requests(29);
    ASSERT_FALSE(r29.empty());
    // The first recorded entry is the whole-file read of the lz4 round.
    EXPECT_EQ(r29[0].num("len"), 300000);
    EXPECT_EQ(r29[0].num("offset"), 0);
}

TEST_F(srv_file, paths_stay_beneath_the_root) {
    struct row {
        const char* path;
        bool ok;
    };
    // A leading slash means the served directory, not the host's root. A ".." is fine while the
    // path stays inside, as in "/sub/../sub/in.txt", but one that climbs out is refused rather
    // than stopped at the top.
    const row rows[] = {
        {"/sub/in.txt", true},
        {"sub/in.txt", true},
        {"in_link", true},
        {"/sub/../sub/in.txt", true},
        {"../outside.txt", false},
        {"/../outside.txt", false},
        {"sub/../../outside.txt", false},
        {"abs_link", false},
        {"out_link", false},
        {"/proc/self/root/etc/passwd", false},
    };
    for (const row& r : rows) {
        uint64_t fd = 0;
        const int st = cli_open(&c->s, r.path, 0x1, &fd);
        EXPECT_EQ(st == VZSD_OK, r.ok) << r.path;
        if (st == VZSD_OK) {
            bytes b;
            ASSERT_EQ(read(fd, 100, 0, &b), VZSD_OK);
            // The contents show that the right file was reached, not just that some open
            // succeeded.
            EXPECT_EQ(std::string(b.begin(), b.end()), "hello");
            cli_close(&c->s, fd);
        } else {
            EXPECT_NE(c->s.srv_errno, 0);
        }
        vzsd_cli_stat st2{};
        // Metadata requests have to follow the same confinement as opens.
        EXPECT_EQ(cli_stat_path2(&c->s, r.path, &st2) == VZSD_OK, r.ok) << r.path;
    }
    uint64_t fd = 0;
    EXPECT_EQ(cli_open(&c->s, "/missing", 0x1, &fd), VZSD_SRV_ERROR);
    EXPECT_EQ(c->s.srv_errno, VERR_FILE_NOT_FOUND);
    // Creating through a link that leads out is refused as well.
    EXPECT_EQ(cli_open(&c->s, "../created", 0x4 | 0x8, &fd), VZSD_SRV_ERROR);
    // Looks where "../created" would have landed, since an error status alone does not prove that
    // nothing was made.
    EXPECT_NE(access(root.file("created").c_str(), F_OK), 0);
}

TEST_F(srv_file, metadata_in_both_version_forms) {
    struct stat want {};
    ASSERT_EQ(stat(root.file("root/sub/in.txt").c_str(), &want), 0);
    // 1.5.3: request 7, the long form.
    server->set_version("1.5.3");
    // The client picks the request from srv_ver, which is set by hand here because no new login
    // tells it the changed version. Both sides must agree.
    c->s.srv_ver = VZSD_SRV_VER_NS;
    vzsd_cli_stat st{};
    ASSERT_EQ(cli_stat_path(&c->s, "/sub/in.txt", &st), VZSD_OK);
    EXPECT_EQ(st.type, 1);
    EXPECT_EQ(st.len, 5u);
    EXPECT_EQ(st.st_ino, want.st_ino);
    EXPECT_EQ(st.time_write, static_cast<uint64_t>(want.st_mtim.tv_sec));
    EXPECT_EQ(st.time_write_ns, want.st_mtim.tv_nsec);
    EXPECT_EQ(server->count(7), 1u);
    // 1.5.2: request 6, the short form; the newer fields stay as they were.
    server->set_version("1.5.2");
    c->s.srv_ver = 0x01050200;
    vzsd_cli_stat old{};
    // A marker value: the short form carries no inode number, so 77 must survive the call.
    old.st_ino = 77;
    ASSERT_EQ(cli_stat_path(&c->s, "/sub", &old), VZSD_OK);
    EXPECT_EQ(old.type, 2);
    EXPECT_EQ(old.st_ino, 77u);
    EXPECT_EQ(server->count(6), 1u);
    // Descriptor forms: 21 and 26.
    const uint64_t fd = open("/sub/in.txt", 0x1);
    // The client still counts as 1.5.2, so this goes out as request 21; after the change to 1.8.2
    // the same call sends 26.
    ASSERT_EQ(cli_fstat(&c->s, fd, &old), VZSD_OK);
    server->set_version("1.8.2");
    c->s.srv_ver = 0x01080200;
    ASSERT_EQ(cli_fstat(&c->s, fd, &st), VZSD_OK);
    EXPECT_EQ(st.st_ino, want.st_ino);
    EXPECT_EQ(server->count(21), 1u);
    EXPECT_EQ(server->count(26), 1u);
    vzsd_cli_info info{};
    ASSERT_EQ(cli_get_info(&c->s, fd, &info), VZSD_OK);
    EXPECT_EQ(info.len, 5u);
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.sector_bytes, 512);
    EXPECT_STREQ(info.info, "bd_type=file");
}

TEST_F(srv_file, space_truncation_and_time_outs) {
    vzsd_cli_statfs sf{};
    ASSERT_EQ(cli_statfs(&c->s, "/", &sf), VZSD_OK);
    struct statvfs want {};
    ASSERT_EQ(statvfs(root.file("root").c_str(), &want), 0);
    // The total is compared because it holds still between the two calls, which free space need
    // not do.
    EXPECT_EQ(sf.total_bytes, static_cast<uint64_t>(want.f_blocks) * want.f_bsize);
    EXPECT_NE(sf.fs_name[0], '\0');

    const uint64_t fd = open("/t.bin", 0x4 | 0x8);
    ASSERT_EQ(cli_ftruncate(&c->s, fd, 12345), VZSD_OK);
    int64_t pos = 0;
    // Whence 2 seeks from the end, so offset 0 returns the size that truncation gave the new,
    // empty file.
    ASSERT_EQ(cli_seek(&c->s, fd, 0, 2, &pos), VZSD_OK);
    EXPECT_EQ(pos, 12345);
    EXPECT_EQ(cli_seek(&c->s, fd, 0, 7, &pos), VZSD_SRV_ERROR);

    EXPECT_EQ(cli_file_ioctl(&c->s, fd, 10100, "14000", -1), VZSD_OK);
    EXPECT_EQ(cli_file_ioctl(&c->s, fd, 10105, "8000", -1), VZSD_OK);
    EXPECT_EQ(cli_file_ioctl(&c->s, fd, 10100, "fast", -1), VZSD_SRV_ERROR);
    const auto r = server->requests(20);
    // Counted from the end, because the fixture's pack agreement has already recorded a request
    // 20. The refused "fast" is recorded too and is the last of the three.
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[r.size() - 3].cmd, 10100);
    EXPECT_EQ(r[r.size() - 3].find("data")->text(), "14000");
    EXPECT_EQ(static_cast<uint64_t>(r[r.size() - 3].num("fd")), fd);
    EXPECT_EQ(r[r.size() - 2].cmd, 10105);
}

TEST_F(srv_file, other_opens) {
    uint64_t fd = 0;
    // Windows-style open: CREATE_NEW, then again (exists).
    ASSERT_EQ(cli_wopen(&c->s, "/w.bin", static_cast<int32_t>(0xC0000000u), 0, "", 1, 0, 0, &fd),
              VZSD_OK);
    EXPECT_EQ(cli_wopen(&c->s, "/w.bin", static_cast<int32_t>(0xC0000000u), 0, "", 1, 0, 0, &fd),
              VZSD_SRV_ERROR);
    EXPECT_EQ(c->s.srv_errno, os_verr_get(EEXIST));
    ASSERT_EQ(cli_open2(&c->s, "/o2.bin", 0x4 | 0x8, 0600, &fd), VZSD_OK);
    struct stat st {};
    ASSERT_EQ(stat(root.file("root/o2.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The list form: names one after the other, the list ended by a second zero.
    EXPECT_EQ(cli_open(&c->s, "/x\0", 0x80000, &fd), VZSD_SRV_ERROR);
}

TEST_F(srv_file, hostile_fields_are_refused) {
    const uint64_t fd = open("/h.bin", 0x4 | 0x8);
    bytes b;
    EXPECT_EQ(read(fd, 0x7fffffff, 0, &b), VZSD_SRV_ERROR);
    EXPECT_EQ(c->s.srv_errno, VERR_PARAM);
    EXPECT_EQ(read(999, 10, 0, &b), VZSD_SRV_ERROR);  // unknown descriptor
    EXPECT_EQ(c->s.srv_errno, -4);
    int32_t w = 0;
    // Packed data that does not give the stated length.
    EXPECT_EQ(write(fd, pattern(100, 3), 0, &w, 200), VZSD_SRV_ERROR);
    EXPECT_EQ(c->s.srv_errno, VERR_PROTOCOL);
    EXPECT_EQ(write(fd, pattern(100, 3), 0, &w, 50), VZSD_SRV_ERROR);
    // The faulted read reply: more data than asked, which the client must refuse.
    vzsd_fault f;
    f.kind = vzsd_fault_kind::oversize_data;
    f.code = 29;
    // Only 10 bytes are asked for, and exchange() gives the codec just that much room.
    f.bytes = 70000;
    server->add_fault(f);
    EXPECT_EQ(read(fd, 10, 0, &b), VZSD_UNPACK_ERROR);
}

#ifdef VZSD_TEST_SRV
TEST(vzsd_test_srv, program_serves_until_terminated) {
    temp_dir d;
    std::ofstream(d.file("f.txt")) << "abc";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in this order: the pipe's write end becomes standard output,
    // then the unused read end is closed.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string rootdir = d.path();
    const char* argv[] = {VZSD_TEST_SRV, "--root",    rootdir.c_str(), "--user",
                          "u1",          "--version", "1.6.4",         nullptr};
    std::vector<std::string> envs = {"VZSD_TEST_PASSWORD=p1"};
    // The child gets this one variable and inherits nothing else; the password stays out of the
    // argument list.
    char* envp[] = {envs[0].data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VZSD_TEST_SRV, &fa, nullptr, const_cast<char**>(argv), envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end closed, a child that exits early gives end of file
    // below instead of a read that waits forever.
    close(out[1]);
    char line[32] = {};
    ssize_t n = 0;
    // Reads byte by byte up to the newline, as the program keeps running and would not end the
    // stream. The limit of 31 leaves a zero at the end of the buffer for atoi.
    while (n < static_cast<ssize_t>(sizeof line) - 1) {
        const ssize_t r = ::read(out[0], line + n, 1);
        if (r <= 0 || line[n] == '\n')
            break;
        n += r;
    }
    const int port = atoi(line);
    // Without a printed number atoi gives 0, which stops the test here.
    ASSERT_GT(port, 0);
    {
        srv_client c(port);
        ASSERT_EQ(c.handshake("u1", "p1"), VZSD_OK);
        int st = 0;
        EXPECT_NE(c.info(&st).find("ver=[1.6.4]"), std::string::npos);
        uint64_t fd = 0;
        EXPECT_EQ(cli_open(&c.s, "/f.txt", 1, &fd), VZSD_OK);
        vzsd_cli_info info{};
        EXPECT_EQ(cli_get_info(&c.s, fd, &info), VZSD_OK);
        EXPECT_EQ(info.len, 3u);
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program has to catch the signal and exit with 0; dying from SIGTERM would fail
    // WIFEXITED. The pipe's read end stays open until then, so late output cannot kill the child
    // with SIGPIPE.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(out[0]);
}
#endif

TEST_F(srv_file, fault_on_large_requests_only) {
    const uint64_t fd = open("/sub/in.txt", 0x1);
    vzsd_fault f;
    f.kind = vzsd_fault_kind::errno_override;
    f.code = 29;
    // The limit is inclusive: 100 passes without using the fault up, 4096 hits it, and the next
    // 4096 goes through even though the file holds only 5 bytes.
    f.min_len = 4096;
    f.err = VERR_DEV_IO;
    f.err_text = "slow link";
    server->add_fault(f);
    bytes b;
    EXPECT_EQ(read(fd, 100, 0, &b), VZSD_OK);
    EXPECT_EQ(read(fd, 4096, 0, &b), VZSD_SRV_ERROR);
    EXPECT_EQ(c->s.srv_errno, VERR_DEV_IO);
    EXPECT_EQ(read(fd, 4096, 0, &b), VZSD_OK);  // spent
}
