// The request catalogue against a scripted peer. Each row is written from the protocol's
// request list, not from the client's tables: the code the client must send and its
// fields in order with type and value; the peer decodes the body with its own walker.
// One reply that carries every reply field the client may ask for answers them all.
#include "libvzsd/sd_req.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sd_peer.h"
#include "test_support.h"

namespace {

using namespace sdpeer;

// Replies are queued ahead of the client call, because test and peer run in one thread. The
// request is read back from the peer afterwards.
class catalogue : public peer_test {
protected:
    void send_reply(const std::function<void(msg_buf*)>& fill) {
        send(reply_frame(fill));
    }
    // Every reply field any request reads, errno 0.
    void send_full_reply() {
        send_reply([](msg_buf* b) {
            blobmsg_put_u32(b, "errno", 0);
            blobmsg_put_string(b, "errno_str", "");
            // "len" is in this list and in the 64-bit one below, so the reply holds it in both
            // widths for requests that read either.
            for (const char* n : {"os_type", "flags", "name_len", "type", "attrib_mode", "uid",
                                  "gid", "sector_bytes", "ver", "time_access_ns", "time_write_ns",
                                  "time_create_ns", "len"})
                blobmsg_put_u32(b, n, 7);
            for (const char* n : {"avail_bytes", "free_bytes", "total_bytes", "len", "time_access",
                                  "time_write", "time_create", "st_nlink", "st_dev", "st_rdev",
                                  "st_ino", "st_blksize", "st_blocks", "fd", "offset"})
                blobmsg_put_u64(b, n, 0x0102030405060708ull);
            // With its zero "txt" takes 4 bytes: it fits the 8-byte buffers in the table and is
            // one byte too long for the 3-byte one in the cut test.
            for (const char* n : {"lsblk", "info", "fs_name", "vol_name", "cert"})
                blobmsg_put_string(b, n, "txt");
            // 40 bytes without a closing zero, deliberately more than the 16 bytes of room some
            // control calls give.
            blobmsg_put_field(b, BLOBMSG_TYPE_BINARY, "data",
                              "0123456789abcdef0123456789abcdef01234567", 40);
        });
    }
};

// A client call under a given server version and the one request it must send. The version matters
// where the client picks between an older and a newer request code.
struct row {
    const char* name;
    uint32_t srv_ver;
    std::function<int(vzsd_cli_ctx*)> call;
    int code;
    std::vector<fld> fields;
};

// One byte per version part from the top. The two values sit on either side of the switch to newer
// requests: stat by path goes from 6 to 7, fstat from 21 to 26, set times from 22 to 27.
constexpr uint32_t OLD = 0x01050200;  // "1.5.2"
constexpr uint32_t NEW = 0x01050300;  // "1.5.3"

// Shared target for the stat rows, whose contents are not compared. At namespace scope, like the
// two constants below, it can be used by lambdas that capture nothing.
vzsd_cli_stat g_st;
// All values differ, so a mixed-up field shows. An old server is sent only 11, 21 and 31; a new
// one also gets 12, 22 and 32 as 32-bit fields after them.
const vzsd_cli_times kTimes = {11, 12, 21, 22, 31, 32};
const vzsd_cli_range kRange = {3, 4096, 512};

// Built once, on first use. To add a request, give its fields in sending order, since the vectors
// are compared element by element. A data length of -1 means a text sent with its zero, as in the
// file control row, where "lz4" travels as 4 bytes.
const std::vector<row>& rows() {
    static const std::vector<row> r = {
        {"plain login",
         OLD,
         [](auto* s) { return cli_init1(s, "root", "{SHA}abc="); },
         1,
         {s_("user", "root"), s_("passwd", "{SHA}abc=")}},
        {"lsblk",
         OLD,
         [](auto* s) {
             char o[8];
             return cli_lsblk(s, o, 8);
         },
         3,
         {s_("param", "")}},
        {"info",
         OLD,
         [](auto* s) {
             char o[8];
             return cli_info(s, o, 8);
         },
         4,
         {s_("param", "")}},
        {"statfs",
         OLD,
         [](auto* s) {
             vzsd_cli_statfs f;
             return cli_statfs(s, "/mnt", &f);
         },
         5,
         {s_("path", "/mnt")}},
        {"stat path old",
         OLD,
         [](auto* s) { return cli_stat_path(s, "/a", &g_st); },
         6,
         {s_("path", "/a")}},
        {"stat path new",
         NEW,
         [](auto* s) { return cli_stat_path(s, "/a", &g_st); },
         7,
         {s_("path", "/a")}},
        {"control with reply",
         OLD,
         [](auto* s) {
             // A null input of length 0 still sends an empty "data" field, and the room of o
             // becomes olen. The full reply's 40 data bytes exceed that room, yet the call
             // succeeds.
             char o[16];
             int32_t n;
             return cli_ioctl_imp(s, 9, 10110, nullptr, 0, o, 16, &n, nullptr);
         },
         8,
         {i64_("fd", 9), i32_("cmd", 10110), bin_("data", ""), i32_("olen", 16)}},
        {"open",
         OLD,
         [](auto* s) {
             uint64_t fd;
             return cli_open(s, "/dev/sda", 2, &fd);
         },
         10,
         {s_("path", "/dev/sda"), i64_("mode", 2)}},
        {"close", OLD, [](auto* s) { return cli_close(s, 5); }, 11, {i64_("fd", 5)}},
        {"fsync", OLD, [](auto* s) { return cli_fsync(s, 5); }, 14, {i64_("fd", 5)}},
        {"seek mode -1",
         OLD,
         [](auto* s) {
             // The -1 must be sign-extended to 64 bits: the peer reads all eight bytes, so a
             // zero-extended value would appear as 4294967295.
             int64_t p;
             return cli_seek(s, 5, 100, -1, &p);
         },
         15,
         {i64_("fd", 5), i64_("offset", 100), i64_("mode", -1)}},
        {"ftruncate",
         OLD,
         [](auto* s) { return cli_ftruncate(s, 5, 1 << 20); },
         16,
         {i64_("fd", 5), i64_("len", 1 << 20)}},
        {"descriptor info",
         OLD,
         [](auto* s) {
             vzsd_cli_info i;
             return cli_get_info(s, 5, &i);
         },
         19,
         {i64_("fd", 5)}},
        {"file control text",
         OLD,
         [](auto* s) { return cli_file_ioctl(s, 5, 10001, "lz4", -1); },
         20,
         {i64_("fd", 5), i32_("cmd", 10001), i32_("len", 4), bin_("data", std::string("lz4", 4))}},
        {"fstat old", OLD, [](auto* s) { return cli_fstat(s, 5, &g_st); }, 21, {i64_("fd", 5)}},
        {"fstat new", NEW, [](auto* s) { return cli_fstat(s, 5, &g_st); }, 26, {i64_("fd", 5)}},
        {"set times old",
         OLD,
         [](auto* s) { return cli_set_times(s, 5, &kTimes); },
         22,
         {i64_("fd", 5), i64_("time_access", 11), i64_("time_write", 21), i64_("time_create", 31)}},
        {"set times new",
         NEW,
         [](auto* s) { return cli_set_times(s, 5, &kTimes); },
         27,
         {i64_("fd", 5), i64_("time_access", 11), i64_("time_write", 21), i64_("time_create", 31),
          i32_("time_access_ns", 12), i32_("time_write_ns", 22), i32_("time_create_ns", 32)}},
        {"range op",
         OLD,
         [](auto* s) { return cli_range_op(s, 5, &kRange); },
         23,
         {i64_("fd", 5), i32_("type", 3), i64_("offset", 4096), i64_("len", 512)}},
        {"windows open",
         OLD,
         [](auto* s) {
             // The security argument does not travel: "ignored" is passed, yet an empty sec_attrib
             // is expected. The handle 0xfffffffe is widened without sign, to 4294967294 and not
             // -2.
             uint64_t fd;
             return cli_wopen(s, "C:\\x", 1, 2, "ignored", 3, 4, 0xfffffffeu, &fd);
         },
         24,
         {s_("path", "C:\\x"), i32_("desire_access", 1), i32_("share_mode", 2),
          s_("sec_attrib", ""), i32_("creat_disp", 3), i32_("flag_attrib", 4),
          i64_("temp_handle", 0xfffffffe)}},
        {"open2",
         OLD,
         [](auto* s) {
             // Flag and mode go as 32-bit fields here, while the plain open above sends its mode
             // as 64 bits.
             uint64_t fd;
             return cli_open2(s, "/f", 0x41, 0644, &fd);
         },
         25,
         {s_("path", "/f"), i32_("flag", 0x41), i32_("mode", 0644)}},
        {"stat path2",
         NEW,
         [](auto* s) { return cli_stat_path2(s, "/b", &g_st); },
         28,
         {s_("path", "/b")}},
        {"opendir",
         OLD,
         [](auto* s) {
             // A null pattern is sent as an empty string, so the field is present either way.
             uint64_t fd;
             return cli_opendir(s, "/d", nullptr, &fd);
         },
         41,
         {s_("path", "/d"), s_("pattern", "")}},
        {"closedir", OLD, [](auto* s) { return cli_closedir(s, 6); }, 43, {i64_("fd", 6)}},
        {"fill write",
         OLD,
         [](auto* s) {
             // Only the mode, length and offset travel; the 4096 bytes themselves are not part of
             // the request.
             int32_t n;
             return cli_pwritex(s, 5, 0xff, 4096, 8192, &n);
         },
         50,
         {i64_("fd", 5), i32_("mode", 0xff), i32_("len", 4096), i64_("offset", 8192)}},
        {"handshake 1",
         OLD,
         [](auto* s) {
             // The caller supplies only the user; the ver 1 in the request comes from the client
             // itself.
             int32_t v;
             char c[260];
             return cli_init2(s, "root", &v, c, 260);
         },
         90,
         {s_("user", "root"), i32_("ver", 1)}},
        {"handshake 2", OLD, [](auto* s) { return cli_init3(s, "k3y"); }, 91, {s_("lkey", "k3y")}},
    };
    return r;
}

TEST_F(catalogue, EveryRequestSendsItsCodeAndFields) {
    for (const row& r : rows()) {
        SCOPED_TRACE(r.name);
        // Set for each row, because the session is shared by the whole loop and the previous row
        // may have used the other version.
        s.srv_ver = r.srv_ver;
        send_full_reply();
        EXPECT_EQ(r.call(&s), VZSD_OK);
        const std::vector<frame> got = frames();
        // Fatal, unlike the check of the result, because got[0] is read next. Reading the frames
        // in each round also empties the peer, so a count of one covers this row alone.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, r.code);
        EXPECT_EQ(got[0].fields, r.fields);
    }
}

TEST_F(catalogue, ExitAwaitsNoReply) {
    EXPECT_EQ(cli_exit(&s), VZSD_OK);
    // Compared as raw bytes: the code is 2, and the root word 0x02000004 holds id 2 and length 4,
    // which is its own header with no fields. No reply was queued, so a client that waited for one
    // would time out.
    EXPECT_EQ(recv_all(), (bytes{'V', 'Z', 1, 2, 0x02, 0x00, 0x00, 0x04}));
}

TEST_F(catalogue, StatNeedsNineteenFieldsFromNewServers) {
    // Only the ten older fields: enough for 1.5.2, a content error for 1.5.3.
    auto old_reply = [](msg_buf* b) {
        // errno, errno_str, four 32-bit and four 64-bit fields make the ten. The nine a newer
        // server must add are three nanosecond and six st_ fields.
        blobmsg_put_u32(b, "errno", 0);
        blobmsg_put_string(b, "errno_str", "");
        for (const char* n : {"type", "attrib_mode", "uid", "gid"})
            blobmsg_put_u32(b, n, 1);
        for (const char* n : {"len", "time_access", "time_write", "time_create"})
            blobmsg_put_u64(b, n, 2);
    };
    vzsd_cli_stat st;
    // A pattern that is neither zero nor a reply value separates fields the call sets to 0, like
    // time_access_ns, from fields it leaves alone, like st_nlink.
    memset(&st, 0x5a, sizeof st);
    s.srv_ver = OLD;
    send_reply(old_reply);
    ASSERT_EQ(cli_stat_path(&s, "/x", &st), VZSD_OK);
    EXPECT_EQ(st.len, 2u);
    EXPECT_EQ(st.time_access_ns, 0);
    EXPECT_EQ(st.st_nlink, 0x5a5a5a5a5a5a5a5aull);  // left as the caller had it
    recv_all();
    s.srv_ver = NEW;
    // Created just before the failing call so that it catches that call's messages. The index in
    // ba[10] counts from 0, so it names the eleventh field, the first one missing.
    log_capture logs;
    send_reply(old_reply);
    EXPECT_EQ(cli_stat_path(&s, "/x", &st), VZSD_NET_DATA_ERROR);
    EXPECT_TRUE(logs.contains("ba[10]=NULL error"));
    EXPECT_TRUE(logs.contains("cli_blobmsg_parse ret=-1"));
}

TEST_F(catalogue, ControlReplyIsCutAtTheRoom) {
    send_full_reply();
    // One byte more than the room passed, and zeroed, so the 16 copied bytes end in a zero for the
    // string comparison.
    char out[17] = {};
    int32_t n = 0;
    ASSERT_EQ(cli_ioctl_imp(&s, 0, 10002, "q", -1, out, 16, &n, nullptr), VZSD_OK);
    EXPECT_EQ(n, 16);
    EXPECT_STREQ(out, "0123456789abcdef");
    recv_all();
    send_full_reply();
    const void* zc = nullptr;
    // With no output buffer the data is handed back through zc instead. The 40 bytes are under the
    // limit of 64, so nothing is cut.
    ASSERT_EQ(cli_ioctl_imp(&s, 0, 10002, "q", -1, nullptr, 64, &n, &zc), VZSD_OK);
    EXPECT_EQ(n, 40);
    EXPECT_EQ(memcmp(zc, "0123456789abcdef", 16), 0);
}

TEST_F(catalogue, ServerErrorReachesTheSession) {
    send_reply([](msg_buf* b) {
        blobmsg_put_u32(b, "errno", 13);
        blobmsg_put_string(b, "errno_str", "Permission denied");
    });
    // The reply has no "fd" field, and 99 shows that a failed open leaves the caller's value
    // alone. The call returns the general VZSD_SRV_ERROR; the server's own 13 and its text are
    // found in the session.
    uint64_t fd = 99;
    EXPECT_EQ(cli_open(&s, "/root/x", 0, &fd), VZSD_SRV_ERROR);
    EXPECT_EQ(fd, 99u);
    EXPECT_EQ(s.srv_errno, 13);
    EXPECT_STREQ(s.srv_errstr, "Permission denied");
}

TEST_F(catalogue, ReplyTextsAreCutToEmptyNotOverrun) {
    send_full_reply();
    char out[3] = {'x', 'x', 'x'};  // "txt" needs 4
    EXPECT_EQ(cli_info(&s, out, 3), VZSD_OK);
    // A text that does not fit is dropped whole, not shortened to "tx", and the call still reports
    // success.
    EXPECT_STREQ(out, "");
}

TEST_F(catalogue, ResumeCommandsNeverStartAResume) {
    int fixes = 0;
    // The lambda below captures nothing, so it reaches the count through this static pointer,
    // which is set again on each run because fixes is a local.
    static int* counter;
    counter = &fixes;
    // Resuming is switched on and a handler installed, so a count of 0 means the command itself
    // held it back. The flag must also read 1 afterwards, or later calls would lose the feature.
    s.resume_enabled = 1;
    s.fix = [](vzsd_cli_ctx*, int32_t*) {
        ++*counter;
        return -1;
    };
    int32_t n = 0;
    char out[8];
    // Nothing comes back: a time-out that a resume command hands straight up.
    EXPECT_EQ(cli_ioctl_imp(&s, 0, 103, "0", -1, out, 8, &n, nullptr), VZSD_TIMEOUT_ERROR);
    EXPECT_EQ(fixes, 0);
    EXPECT_EQ(s.resume_enabled, 1);
}

}  // namespace
