// Control commands against the scripted peer. The rows are written from the command list
// (number, data form, request code and fields), not from the client's formatting code.
#include "libvzsd/sd_ctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpal/string/str_kv.h"
#include "libpwd/libpwd.h"
#include "sd_peer.h"
#include "test_support.h"

namespace {

using namespace sdpeer;

// The version is packed one byte per part from the top, so 0x01060300 is 1.6.3 and plain integer
// order is version order. The neighbours matter for the gate tests below: V162 and V163, or V167
// and V168, stand on the two sides of one gate.
constexpr uint32_t V158 = 0x01050800, V159 = 0x01050900, V160 = 0x01060000, V161 = 0x01060100,
                   V162 = 0x01060200, V163 = 0x01060300, V166 = 0x01060600, V167 = 0x01060700,
                   V168 = 0x01060800, V18 = 0x01080200;

using call_fn = std::function<int(vzsd_cli_ctx*)>;

// Request 8 on descriptor fd with the text t (sent with its zero) and room olen.
std::vector<fld> r8(int64_t fd, int cmd, const std::string& t, int olen) {
    // The order here is part of the check: the vectors are compared position by position, so a
    // request with the same fields in another order fails.
    return {i64_("fd", fd), i32_("cmd", cmd), text_("data", t), i32_("olen", olen)};
}
// The "data" field is still expected when a command has no argument, but with no bytes in it. An
// empty text would not match, since its terminating zero makes it one byte long.
std::vector<fld> r8_nodata(int64_t fd, int cmd, int olen) {
    return {i64_("fd", fd), i32_("cmd", cmd), bin_("data", ""), i32_("olen", olen)};
}
// Request 20 with the text t.
std::vector<fld> r20(int64_t fd, int cmd, const std::string& t) {
    // "len" counts the terminating zero: "a b" is sent as 4. Command 10200 has no text at all and
    // sends 0, which is why its row spells out its fields and does not use this helper.
    return {i64_("fd", fd), i32_("cmd", cmd), i32_("len", static_cast<int64_t>(t.size()) + 1),
            text_("data", t)};
}

// One command with its request and its answer. The test puts ver into the session, queues reply,
// runs call, then compares the result with want and the one frame sent with code and fields.
struct row {
    const char* name;
    // Has to be high enough for the command's version gate, or no request goes out and the frame
    // count fails.
    uint32_t ver;
    std::string reply;  // the "data" the peer answers with
    call_fn call;
    // The byte count for calls that return one (5 for "batchreply" read into 5 bytes), otherwise
    // 0. Rows that also check an output value fold that check into the result and give -9 when it
    // is wrong.
    int want;  // the operation's result
    int code;  // request code
    std::vector<fld> fields;
};

// Shared output room for the rows, whose contents they do not compare. The shadow copy call is
// given no size for its output and asks the peer for up to 4096 bytes, so this must not shrink
// below that.
char g_out[8192];
vzsd_cli_u64x11 g_rec;

// Built on the first call and kept for the whole run, so the returned reference stays valid. The
// lambdas capture nothing; what they write goes to locals or to the two globals above.
const std::vector<row>& rows() {
    static const std::vector<row> r = {
        {"hash set-up", V159, "",
         [](auto* s) { return vzsd_cli_hash_init_fd(s, 0x1abc, 0x3, 1048576, 1, "md5=x"); }, 0, 8,
         r8(0x1abc, 10103, "1abc\t3\t1048576\t1\tmd5=x", 0)},
        {"hash set-up xxh3", V163, "",
         [](auto* s) { return vzsd_cli_hash_init_fd(s, 7, 0x400, 4096, 0, ""); }, 0, 8,
         r8(7, 10103, "7\t1024\t4096\t0\t", 0)},
        {"hash range", V159, "md5=state",
         [](auto* s) { return vzsd_cli_hash_get_fd(s, 7, -1, 65536, g_out, 64); }, 0, 8,
         r8(7, 10104, "-1\t65536", 64)},
        {"digest of one mode", V159, "d41d8cd98f00b204e9800998ecf8427e",
         [](auto* s) { return vzsd_cli_bd_ioctl22_fd(s, 7, 0x10, g_out, 129); }, 0, 8,
         r8(7, 10105, "16", 129)},
        {"per-block lists", V168, "p",
         [](auto* s) { return vzsd_cli_hash_get2_fd(s, 7, g_out, 100); }, 0, 8,
         r8_nodata(7, 10113, 100)},
        {"algorithm mask", V163, "7ff",
         [](auto* s) {
             // The reply "7ff" carries no 0x prefix and must still be read as hexadecimal, giving
             // 0x7ff.
             uint64_t m = 0;
             const int rc = vzsd_cli_get_hash_algo_fd(s, 7, &m);
             return rc == 0 && m == 0x7ff ? 0 : -9;
         },
         0, 8, r8_nodata(7, 10110, 256)},
        {"count set-up", V162, "",
         [](auto* s) { return vzsd_cli_bcount_init_fd(s, 0xff, -1, 512, 1, "c=1"); }, 0, 8,
         r8(0xff, 10106, "ff\t-1\t512\t1\tc=1", 0)},
        {"count range", V162, "counts",
         [](auto* s) { return vzsd_cli_bcount_get_fd(s, 7, 4096, 512, g_out, 32); }, 0, 8,
         r8(7, 10107, "4096\t512", 32)},
        {"fill write new", V162, "4096",
         [](auto* s) { return static_cast<int>(vzsd_cli_pwritex_fd(s, 7, 0xaa, 4096, 8192)); },
         4096, 8, r8(7, 10108, "8192\t4096", 512)},
        {"fill set-up", V162, "",
         [](auto* s) { return vzsd_cli_bd_ioctl26_fd(s, 0x10, 0xaa, 65536); }, 0, 8,
         r8(0x10, 10109, "10\t170\t65536", 0)},
        {"chain read",
         V162,
         "batchreply",
         [](auto* s) { return vzsd_cli_chain_read_fd(s, 7, "B\0T", 3, g_out, 5); },
         5,
         8,
         {i64_("fd", 7), i32_("cmd", 10114), bin_("data", std::string("B\0T", 3)),
          i32_("olen", 5)}},
        {"chain write",
         V162,
         "ok",
         [](auto* s) { return vzsd_cli_chain_write_fd(s, 7, "W", 1, g_out, 64); },
         2,
         8,
         {i64_("fd", 7), i32_("cmd", 10115), bin_("data", "W"), i32_("olen", 64)}},
        {"server settings", V161, "a=1\r\nb=2",
         [](auto* s) { return vzsd_cli_get_srv_conf_fd(s, 0, g_out, 100); }, 8, 8,
         r8_nodata(0, 10, 100)},
        {"shadow copy mount", V167, "ok",
         [](auto* s) { return vzsd_cli_vss_mount_fd(s, 0, "C:", g_out); }, 0, 8,
         r8(0, 10111, "C:", 4096)},
        {"smart scan", V18, "/dev/sda",
         [](auto* s) { return vzsd_cli_smart_scan_fd(s, 0, g_out, 64); }, 0, 8,
         r8(0, 10100, "--scan", 64)},
        {"smart info", V18, "{}",
         [](auto* s) { return vzsd_cli_smart_info_fd(s, 0, "/dev/sdb", g_out, 64); }, 0, 8,
         r8(0, 10100, "--smart=on -j -a /dev/sdb", 64)},
        {"smart test", V18, "",
         [](auto* s) { return vzsd_cli_smart_test_fd(s, 0, "short", "/dev/sdb", g_out, 64); }, 0, 8,
         r8(0, 10100, "-t force -t short /dev/sdb", 64)},
        {"smart abort", V18, "",
         [](auto* s) { return vzsd_cli_smart_abort_fd(s, 0, "/dev/sdb", g_out, 64); }, 0, 8,
         r8(0, 10100, "-X /dev/sdb", 64)},
        {"fctl 10013", V18, "", [](auto* s) { return vzsd_cli_fctl10013_fd(s, 3, "a b"); }, 0, 20,
         r20(3, 10013, "a b")},
        {"fctl 10014", V18, "", [](auto* s) { return vzsd_cli_fctl10014_fd(s, 3, "x"); }, 0, 20,
         r20(3, 10014, "x")},
        {"fctl 10015", V18, "", [](auto* s) { return vzsd_cli_fctl10015_fd(s, 3, "y"); }, 0, 20,
         r20(3, 10015, "y")},
        {"fctl 10042", V18, "", [](auto* s) { return vzsd_cli_fctl10042_fd(s, 3, "z"); }, 0, 20,
         r20(3, 10042, "z")},
        {"fctl 10101", V18, "",
         [](auto* s) { return vzsd_cli_fctl10101_fd(s, 3, "p", 4000000000u); }, 0, 20,
         r20(3, 10101, "p\t4000000000")},
        {"fctl 10102", V18, "", [](auto* s) { return vzsd_cli_fctl10102_fd(s, 3, 9); }, 0, 20,
         r20(3, 10102, "9")},
        {"fctl 10103", V18, "", [](auto* s) { return vzsd_cli_fctl10103_fd(s, 3, 1, 2); }, 0, 20,
         r20(3, 10103, "1\t2")},
        {"fctl 10104", V18, "", [](auto* s) { return vzsd_cli_fctl10104_fd(s, 3, 5); }, 0, 20,
         r20(3, 10104, "5")},
        {"fctl 10104 on a session handle", V18, "",
         [](auto* s) { return vzsd_cli_fctl10104(s, 6); }, 0, 20, r20(0, 10104, "6")},
        {"fctl 10200",
         V18,
         "",
         [](auto* s) { return vzsd_cli_fctl10200_fd(s, 3); },
         0,
         20,
         {i64_("fd", 3), i32_("cmd", 10200), i32_("len", 0), bin_("data", "")}},
        {"ioctl2 10001", V18, "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t18446744073709551615",
         [](auto* s) {
             // Checks the first, tenth and eleventh numbers of the tab-separated reply. The last
             // is 18446744073709551615, the largest 64-bit value, so parsing it as a signed number
             // would not give ~0ull.
             const int rc = vzsd_cli_ioctl2_10001(s, "q", &g_rec);
             return rc == 0 && g_rec.v[0] == 1 && g_rec.v[9] == 10 && g_rec.v[10] == ~0ull ? 0 : -9;
         },
         0, 8, r8(0, 10001, "q", 4096)},
        {"ioctl2 10002", V18, "reply",
         [](auto* s) { return vzsd_cli_ioctl2_10002(s, "t", g_out, 64); }, 5, 8,
         r8(0, 10002, "t", 64)},
        {"ioctl2 10003", V18, "r", [](auto* s) { return vzsd_cli_ioctl2_10003(s, "t", g_out, 64); },
         1, 8, r8(0, 10003, "t", 64)},
        {"ioctl2 10004", V18, "",
         [](auto* s) { return vzsd_cli_ioctl2_10004(s, "a", "b", g_out, 64); }, 0, 8,
         r8(0, 10004, "a\tb", 64)},
        {"ioctl2 10005", V18, "", [](auto* s) { return vzsd_cli_ioctl2_10005(s, "a", "b"); }, 0, 8,
         r8(0, 10005, "a\tb", 0)},
        {"ioctl2 10101", V18, "", [](auto* s) { return vzsd_cli_ioctl2_10101(s, "t", g_out, 64); },
         0, 8, r8(0, 10101, "t", 64)},
        {"ioctl2 10112", V18, "", [](auto* s) { return vzsd_cli_ioctl2_10112(s); }, 0, 8,
         r8_nodata(0, 10112, 0)},
    };
    return r;
}

class ctl : public peer_test {};

// Runs the whole table over one connection, so each pass has to leave nothing behind: one reply is
// queued, one is consumed, and the request is taken off the socket before the next row.
TEST_F(ctl, EveryCommandSendsItsBytes) {
    for (const row& r : rows()) {
        SCOPED_TRACE(r.name);
        s.srv_ver = r.ver;
        // The answer is written before the call because the call blocks until it has a reply, and
        // the test plays the peer in the same thread. The bytes wait in the socket until the
        // client reads them.
        send(data_reply(r.reply));
        EXPECT_EQ(r.call(&s), r.want);
        // The record is not cleared between rows here, so an error set by one row can make later
        // ones fail too; look at the first failing row.
        EXPECT_EQ(e.code, 0);
        const auto f = frames();
        // An assertion and not an expectation, because f[0] below would be out of range if nothing
        // had been sent.
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].code, r.code);
        EXPECT_EQ(f[0].fields, r.fields);
    }
}

// Below 1.6.2 the client has no command 10108 to use and falls back to request 50. The fill byte
// then travels in "mode" as a number, and offset and length are fields of their own, where the
// newer form sends the text "8192" tab "4096".
TEST_F(ctl, OldFillWriteUsesRequest50WithTheFillValue) {
    s.srv_ver = V161;
    // Built by hand because request 50 is answered with a numeric "len" field, not with a "data"
    // text.
    send(reply_frame([](msg_buf* b) {
        blobmsg_put_u32(b, "errno", 0);
        blobmsg_put_string(b, "errno_str", "");
        blobmsg_put_u32(b, "len", 4096);
    }));
    EXPECT_EQ(vzsd_cli_pwritex_fd(&s, 7, 0xaa, 4096, 8192), 4096);
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, 50);
    EXPECT_EQ(f[0].fields, (std::vector<fld>{i64_("fd", 7), i32_("mode", 0xaa), i32_("len", 4096),
                                             i64_("offset", 8192)}));
}

// What each version gate lets through: sent (1) or handled without a request (0), and
// the result then.
struct gate_row {
    // Shown by SCOPED_TRACE when a row fails; it gives the feature and the version tried.
    const char* name;
    uint32_t ver;
    call_fn call;
    // Also decides whether a reply is queued, so a wrong value here disturbs the rows after it as
    // well.
    bool sent;
    int want;
    // Zero for requests that went out and for those the client settled by itself; -12 marks an
    // operation refused as unsupported.
    int code;  // error code when refused
};

// Most features appear with the last version that lacks them and the first that has them, so a
// gate moved by one step shows up. Old servers are met in two ways: some calls fail with -12,
// others succeed locally with a default, such as the fill set-up on 1.6.1.
TEST_F(ctl, VersionGates) {
    const std::vector<gate_row> gates = {
        {"hash set-up 1.5.8", V158,
         [](auto* c) { return vzsd_cli_hash_init_fd(c, 1, 3, 512, 0, ""); }, false, -1, -12},
        {"hash set-up 1.5.9", V159,
         [](auto* c) { return vzsd_cli_hash_init_fd(c, 1, 3, 512, 0, ""); }, true, 0, 0},
        {"xxh3 1.6.2", V162, [](auto* c) { return vzsd_cli_hash_init_fd(c, 1, 0x400, 512, 0, ""); },
         false, -1, -12},
        {"pxxh3 1.6.2", V162,
         [](auto* c) { return vzsd_cli_hash_init_fd(c, 1, 0x801, 512, 0, ""); }, false, -1, -12},
        {"xxh3 1.6.3", V163, [](auto* c) { return vzsd_cli_hash_init_fd(c, 1, 0x400, 512, 0, ""); },
         true, 0, 0},
        {"mask 1.6.2", V162,
         [](auto* c) {
             uint64_t m = 0;
             // Before 1.6.3 the client answers by itself with the ten low bits, 0x3ff. Bit 0x400,
             // which the xxh3 rows ask for, is just above them, in line with the refusal of that
             // mode on 1.6.2.
             return vzsd_cli_get_hash_algo_fd(c, 1, &m) == 0 && m == 0x3ff ? 0 : -9;
         },
         false, 0, 0},
        {"mask 1.6.3", V163,
         [](auto* c) {
             uint64_t m = 0;
             // Only the return code is tested, as the queued reply has empty data and so no mask
             // to compare.
             return vzsd_cli_get_hash_algo_fd(c, 1, &m);
         },
         true, 0, 0},
        {"fill set-up 1.6.1", V161, [](auto* c) { return vzsd_cli_bd_ioctl26_fd(c, 1, 0, 512); },
         false, 0, 0},
        {"fill set-up 1.6.2", V162, [](auto* c) { return vzsd_cli_bd_ioctl26_fd(c, 1, 0, 512); },
         true, 0, 0},
        {"fill write 1.5.1", 0x01050100,
         [](auto* c) { return static_cast<int>(vzsd_cli_pwritex_fd(c, 1, 0, 512, 0)); }, false, -1,
         -12},
        {"count set-up 1.6.1", V161,
         [](auto* c) { return vzsd_cli_bcount_init_fd(c, 1, 0, 512, 0, ""); }, false, -1, -12},
        {"count set-up 1.6.2", V162,
         [](auto* c) { return vzsd_cli_bcount_init_fd(c, 1, 0, 512, 0, ""); }, true, 0, 0},
        {"lists 1.6.7", V167, [](auto* c) { return vzsd_cli_hash_get2_fd(c, 1, g_out, 64); }, false,
         -1, -12},
        {"lists 1.6.8 without buffer", V168,
         [](auto* c) { return vzsd_cli_hash_get2_fd(c, 1, nullptr, 0); }, false, 0, 0},
        {"lists 1.6.8", V168, [](auto* c) { return vzsd_cli_hash_get2_fd(c, 1, g_out, 64); }, true,
         0, 0},
        {"read-only 1.6.0", V160,
         [](auto* c) {
             // Starts at a value other than the expected 0, so the check passes only if the call
             // really writes its answer.
             int32_t r = 5;
             return vzsd_cli_readonly_refused_fd(c, 0, &r) == 0 && r == 0 ? 0 : -9;
         },
         false, 0, 0},
        {"shadow copy 1.6.6", V166,
         [](auto* c) { return vzsd_cli_vss_mount_fd(c, 0, "C:", g_out); }, false, -1, -12},
        {"no version at all", 0, [](auto* c) { return vzsd_cli_hash_init_fd(c, 1, 1, 512, 0, ""); },
         false, -1, -12},
    };
    for (const gate_row& g : gates) {
        SCOPED_TRACE(g.name);
        s.srv_ver = g.ver;
        // Refused rows leave -12 in the record; clearing it makes the code checked below belong to
        // this row.
        e = {};
        // A reply queued for a call that sends nothing would stay in the socket and be read as the
        // answer to the next row that does send.
        if (g.sent)
            send(data_reply(""));
        EXPECT_EQ(g.call(&s), g.want);
        // Taking the frames here also empties the peer's side, so the next row counts only its own
        // request.
        EXPECT_EQ(frames().size(), g.sent ? 1u : 0u);
        EXPECT_EQ(e.code, g.code);
        if (g.code == -12) {
            EXPECT_STREQ(e.msg, "not supported, please upgrade vzsd to the latest version");
        }
    }
}

TEST_F(ctl, GateRefusalNamesTheOperation) {
    s.srv_ver = V158;
    EXPECT_EQ(vzsd_cli_hash_init_fd(&s, 1, 3, 512, 0, ""), -1);
    // The record carries the name without the _fd ending, although the _fd form was called.
    EXPECT_STREQ(e.func, "vzsd_cli_hash_init");
}

// The permission is worked out from the server's settings text, fetched with command 10. Only an
// explicit allow_set_readonly=0 counts as a refusal; a missing key or the value 1 gives 0.
TEST_F(ctl, ReadOnlyPermissionFromTheSettings) {
    // The first version for which the settings are asked for: the gate table has 1.6.0 answering 0
    // without a request.
    s.srv_ver = V161;
    const struct {
        const char* conf;
        int32_t want;
    } cases[] = {
        {"port=6688\r\nlog=1", 0},
        {"port=6688\r\nallow_set_readonly=0\r\n", 1},
        {"allow_set_readonly=1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        send(data_reply(c.conf));
        // Neither of the two possible answers, so an output left untouched is noticed.
        int32_t r = 7;
        EXPECT_EQ(vzsd_cli_readonly_refused_fd(&s, 0, &r), 0);
        EXPECT_EQ(r, c.want);
        const auto f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].fields, r8_nodata(0, 10, 4096));
    }
}

TEST_F(ctl, StateTextCutAtTheRoomFails) {
    s.srv_ver = V159;
    send(data_reply("0123456789"));  // ten characters need eleven bytes
    char out[10];
    // Filled with a visible character so that the empty string expected below can only come from
    // the call itself.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(vzsd_cli_hash_get_fd(&s, 1, 0, 512, out, 10), -1);
    EXPECT_EQ(e.code, -2);
    // A cut state text is not handed out even in part: the output is emptied, so a caller that
    // ignores the return code finds no plausible but shortened state.
    EXPECT_STREQ(out, "");
    // Takes the first request off the peer's side before the second exchange.
    frames();
    send(data_reply("0123456789"));
    // Ten characters and the terminating zero fit exactly, the smallest room that succeeds.
    char room[11];
    EXPECT_EQ(vzsd_cli_hash_get_fd(&s, 1, 0, 512, room, 11), 0);
    EXPECT_STREQ(room, "0123456789");
}

// In contrast to the state text above, the smart commands' output may be shortened: the call still
// returns 0. Five bytes of room keep four characters and the zero.
TEST_F(ctl, LongOutputIsCutButTerminated) {
    s.srv_ver = V18;
    send(data_reply("abcdefghij"));
    char out[5];
    EXPECT_EQ(vzsd_cli_smart_scan_fd(&s, 0, out, 5), 0);
    EXPECT_STREQ(out, "abcd");
}

// Each call has to measure its text before sending. No reply is queued, so a request that went out
// by mistake would be seen in the frame list and would also wait in vain for its answer.
TEST_F(ctl, TextsThatDoNotFitAreNotSent) {
    s.srv_ver = V18;
    const std::string dev(4096, 'd');  // needs 4097 bytes
    // With its terminating zero this needs 8193 bytes, before any tab or second argument is added.
    const std::string big(8192, 'b');
    const std::vector<std::pair<const char*, call_fn>> cases = {
        {"smart device",
         [&](auto* x) { return vzsd_cli_smart_info_fd(x, 0, dev.c_str(), g_out, 64); }},
        {"10101", [&](auto* x) { return vzsd_cli_fctl10101_fd(x, 0, big.c_str(), 1); }},
        {"10004",
         [&](auto* x) { return vzsd_cli_ioctl2_10004_fd(x, 0, big.c_str(), "", g_out, 8); }},
        {"10005", [&](auto* x) { return vzsd_cli_ioctl2_10005_fd(x, 0, "", big.c_str()); }},
    };
    // The long text is the first argument for 10004 and the second for 10005, so both halves of a
    // joined text are shown to count towards the limit.
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        e = {};
        EXPECT_EQ(call(&s), -1);
        // The same -2 is used when a reply does not fit the caller's room; the empty frame list is
        // what tells that this refusal came before the send.
        EXPECT_EQ(e.code, -2);
        EXPECT_TRUE(frames().empty());
    }
}

TEST_F(ctl, LargeStateTextIsSentWhole) {
    // Hash state texts with P lists run past the 4096 bytes of a fixed buffer.
    s.srv_ver = V18;
    const std::string state(20000, 's');
    send(data_reply(""));
    EXPECT_EQ(vzsd_cli_hash_init_fd(&s, 1, 4, 512, 0, state.c_str()), 0);
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    // Index 2 is "data", after "fd" and "cmd". The expected text is the descriptor in hexadecimal,
    // then mode, block size and the next argument in decimal, then the whole state, separated by
    // tabs.
    EXPECT_EQ(f[0].fields[2], text_("data", "1\t4\t512\t0\t" + state));
}

// A refusal by the server is a valid reply, so the call returns a plain -1, while the server's own
// number and text go unchanged into the error record.
TEST_F(ctl, ServerErrorReachesTheRecord) {
    s.srv_ver = V18;
    send(errno_reply(22, "no such command"));
    EXPECT_EQ(vzsd_cli_fctl10102_fd(&s, 0, 1), -1);
    EXPECT_EQ(e.code, 22);
    EXPECT_STREQ(e.msg, "no such command");
}

}  // namespace

namespace {

class ctl_digest : public sdpeer::peer_test {};

// The same command gives text or raw bytes depending on the mode. Raw bytes have no terminator, so
// the room must equal the digest at least, and a longer digest is an error because a shortened one
// would be useless for comparison.
TEST_F(ctl_digest, BinaryDigestCopiedOrRefusedWhenCut) {
    using namespace sdpeer;
    s.srv_ver = 0x01060300;
    // The length is given explicitly because the sixth byte is zero; built from the bare literal
    // the string would end after five bytes.
    const std::string md5("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16);
    send(data_reply(md5));
    // Exactly the digest's size: the call would fail here if it insisted on space for a
    // terminating zero.
    char out[16];
    ASSERT_EQ(vzsd_cli_bd_ioctl22_fd(&s, 1, 0x1, out, 16), 0);
    // Compared by length for the same reason, as out has no terminator and contains a zero byte.
    EXPECT_EQ(std::string(out, 16), md5);
    frames();
    send(data_reply(md5 + md5));  // a 32-byte digest into 16 bytes
    EXPECT_EQ(vzsd_cli_bd_ioctl22_fd(&s, 1, 0x10, out, 16), -1);
    EXPECT_EQ(e.code, -2);
}

}  // namespace

namespace {

class ctl_user : public sdpeer::peer_test {};

// Given both to the client and to libpwd_decrypt_str below, so the test can undo what the call did
// to the values.
constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233";

// Picks one value out of a "key=value" text with \r\n between the pairs. The lookup's result is
// not checked, so v starts empty to have a defined content for a key that is not there.
std::string value_of(const std::string& text, const char* key) {
    char v[4096] = "";
    str_kv_find(text.c_str(), "\r\n", '=', key, v, sizeof v);
    return v;
}

// The key names and the other settings stay readable, and only the values of user and passwd are
// enciphered. The test looks both for the absence of the plain values and for their return after
// deciphering, since a value merely dropped would pass the first check.
TEST_F(ctl_user, ValuesTravelEncipheredWithTheLoginKey) {
    using namespace sdpeer;
    s.srv_ver = 0x01080200;
    // Must exist before the call, as the last check is that the password does not appear in what
    // the call logs.
    log_capture logs;
    send(data_reply(""));
    ASSERT_EQ(vzsd_cli_set_user_fd(&s, 0, "user=bob\r\npasswd=s3cret!\r\nkeep=1", kKey), 0);
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].fields[1], i32_("cmd", 11));
    const std::string sent = f[0].fields[2].data;
    EXPECT_EQ(sent.find("s3cret"), std::string::npos);
    EXPECT_EQ(sent.find("bob"), std::string::npos);
    EXPECT_EQ(value_of(sent, "keep"), "1");
    char plain[64];
    // The sent value is deciphered and not compared with a fixed text, so the test depends on the
    // two sides agreeing and not on particular cipher bytes.
    ASSERT_EQ(libpwd_decrypt_str(value_of(sent, "user").c_str(), kKey, plain, sizeof plain), 0);
    EXPECT_STREQ(plain, "bob");
    ASSERT_EQ(libpwd_decrypt_str(value_of(sent, "passwd").c_str(), kKey, plain, sizeof plain), 0);
    EXPECT_STREQ(plain, "s3cret!");
    EXPECT_FALSE(logs.contains("s3cret"));
}

// Covers a text without a user entry: enciphering the password must not depend on finding a user
// first.
TEST_F(ctl_user, PasswordAloneIsEncipheredToo) {
    using namespace sdpeer;
    send(data_reply(""));
    ASSERT_EQ(vzsd_cli_set_user_fd(&s, 0, "passwd=only", kKey), 0);
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].fields[2].data.find("only"), std::string::npos);
}

// With no key to encipher under, the call stops with -2 before the send, so the password does not
// travel in plain form as a fallback.
TEST_F(ctl_user, RefusedWithoutALoginKey) {
    EXPECT_EQ(vzsd_cli_set_user_fd(&s, 0, "user=a\r\npasswd=b", ""), -1);
    EXPECT_EQ(e.code, -2);
    EXPECT_TRUE(frames().empty());
}

}  // namespace
