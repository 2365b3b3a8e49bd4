// Path requests against the scripted peer: the path-list form of the open request.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libvzsd/sd_dir.h"
#include "libvzsd/sd_req.h"
#include "sd_peer.h"

namespace {

using namespace sdpeer;

// The tests here build a path list as consecutive zero-ended paths closed by one more zero, and
// pass it to cli_open with VZSD_OPEN_PATH_LIST set in the mode.
class path_list : public peer_test {};

TEST_F(path_list, ListTravelsEscapedAsOneText) {
    send(reply_frame([](msg_buf* b) {
        blobmsg_put_u32(b, "errno", 0);
        blobmsg_put_string(b, "errno_str", "");
        blobmsg_put_u64(b, "fd", 9);
    }));
    uint64_t fd = 0;
    const char list[] = "/a\0/b c\0";  // and the literal's own zero: the closing pair
    // The list is walked past its inner zeros, and each zero goes out as the two characters
    // backslash and 0. The 9 bytes of the literal thus become a 12-character text. The flag stays
    // in the mode that is sent, next to the 2.
    ASSERT_EQ(cli_open(&s, list, VZSD_OPEN_PATH_LIST | 2, &fd), VZSD_OK);
    EXPECT_EQ(fd, 9u);
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, 10);
    EXPECT_EQ(f[0].fields, (std::vector<fld>{s_("path", "/a\\0/b c\\0\\0"),
                                             i64_("mode", VZSD_OPEN_PATH_LIST | 2)}));
}

TEST_F(path_list, EmptyOrOversizedListIsNotSent) {
    uint64_t fd = 0;
    EXPECT_EQ(cli_open(&s, "\0\0", VZSD_OPEN_PATH_LIST, &fd), VZSD_NOT_SENT);
    // The closing pair is appended explicitly, so the list is well formed and only its size can be
    // the reason for the refusal.
    std::string big(5000, 'p');
    big += std::string(2, '\0');
    EXPECT_EQ(cli_open(&s, big.c_str(), VZSD_OPEN_PATH_LIST, &fd), VZSD_NOT_SENT);
    EXPECT_TRUE(frames().empty());
}

}  // namespace

namespace {

using namespace sdpeer;

// Request 20 with the text t (its zero byte sent with it).
std::vector<fld> r20(int cmd, const std::string& t) {
    // fd is 0 because the target is named in the text. len counts the zero byte that text_
    // appends: "/a b\t1" has 6 characters, so len is 7.
    return {i64_("fd", 0), i32_("cmd", cmd), i32_("len", static_cast<int64_t>(t.size()) + 1),
            text_("data", t)};
}

// One call and the request it must produce. call is a std::function because the two rows for times
// capture a local, which has to outlive the rows; text is kept without its zero byte.
struct path_row {
    const char* name;
    std::function<int(void*)> call;
    int cmd;
    std::string text;
};

class path_cmds : public peer_test {};

TEST_F(path_cmds, EveryPathCommandSendsItsText) {
    // Six different values, so that a swapped pair shows. The initializer sets each time next to
    // its nanoseconds, while the text lists the three times first (11, 21, 31) and then the
    // nanoseconds (12, 22, 32).
    const vzsd_cli_times t = {11, 12, 21, 22, 31, 32};
    // Arguments follow the path as decimal text, each after a tab. Negative numbers keep their
    // sign, and 1ull << 40 in row 10021 shows that a value wider than 32 bits is not cut.
    const std::vector<path_row> rows = {
        {"remove2", [](void* h) { return vzsd_cli_remove2(h, "/a b", 1); }, 10037, "/a b\t1"},
        {"rmdir2", [](void* h) { return vzsd_cli_rmdir2(h, "/d", -1); }, 10036, "/d\t-1"},
        {"times", [&](void* h) { return vzsd_cli_set_path_times(h, "/p", &t); }, 10029,
         "/p\t11\t21\t31\t12\t22\t32"},
        {"times2", [&](void* h) { return vzsd_cli_set_path_times2(h, "/p", &t); }, 10030,
         "/p\t11\t21\t31\t12\t22\t32"},
        {"10016", [](void* h) { return vzsd_cli_path10016(h, "/p", "x", 3); }, 10016, "/p\tx\t3"},
        {"10018", [](void* h) { return vzsd_cli_path10018(h, "/p", 4); }, 10018, "/p\t4"},
        {"10019", [](void* h) { return vzsd_cli_path10019(h, "/p", 5); }, 10019, "/p\t5"},
        {"10020", [](void* h) { return vzsd_cli_path10020(h, "/p", 6); }, 10020, "/p\t6"},
        {"10021", [](void* h) { return vzsd_cli_path10021(h, "/p", 7, 1ull << 40); }, 10021,
         "/p\t7\t1099511627776"},
        {"10022", [](void* h) { return vzsd_cli_path10022(h, "/p", 8); }, 10022, "/p\t8"},
        {"10023", [](void* h) { return vzsd_cli_path10023(h, "/p", "a"); }, 10023, "/p\ta"},
        {"10024", [](void* h) { return vzsd_cli_path10024(h, "/p", "b"); }, 10024, "/p\tb"},
        {"10025", [](void* h) { return vzsd_cli_path10025(h, "/p", 9); }, 10025, "/p\t9"},
        {"10026", [](void* h) { return vzsd_cli_path10026(h, "/p", 10); }, 10026, "/p\t10"},
        {"10027", [](void* h) { return vzsd_cli_path10027(h, "/p", 1, 2); }, 10027, "/p\t1\t2"},
        {"10028", [](void* h) { return vzsd_cli_path10028(h, "/p", 3, 4); }, 10028, "/p\t3\t4"},
        {"10035", [](void* h) { return vzsd_cli_path10035(h, "/p", -5); }, 10035, "/p\t-5"},
    };
    // Version 1.7.8, one byte per part from the top. The two removal calls refuse 1.7.7, so this
    // must be set before the loop.
    s.srv_ver = 0x01070800;
    for (const path_row& r : rows) {
        SCOPED_TRACE(r.name);
        // The reply is queued before the call, since test and peer share one thread and the call
        // waits for its answer.
        send(errno_reply(0, ""));
        EXPECT_EQ(r.call(&s), 0) << e.msg;
        const auto f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].code, 20);
        EXPECT_EQ(f[0].fields, r20(r.cmd, r.text));
    }
}

TEST_F(path_cmds, RemovalGateAndLongPaths) {
    s.srv_ver = 0x01070700;
    EXPECT_EQ(vzsd_cli_remove2(&s, "/x", 0), -1);
    EXPECT_EQ(e.code, -12);
    EXPECT_STREQ(e.func, "vzsd_cli_remove2");
    // Both refusals write to the same record e, where -12 would still stand from the first call.
    // Only the function name shows that this call reported its own.
    EXPECT_EQ(vzsd_cli_rmdir2(&s, "/x", 0), -1);
    EXPECT_STREQ(e.func, "vzsd_cli_rmdir2");
    s.srv_ver = 0x01070800;
    // 4094 for the path, 2 for the tab and digit and 1 for the zero make 4097. The version was
    // raised first so that the length check, with code -2, is what fails.
    const std::string long_path(4094, 'p');  // with "\t0" one byte too long for 4096
    EXPECT_EQ(vzsd_cli_remove2(&s, long_path.c_str(), 0), -1);
    EXPECT_EQ(e.code, -2);
    EXPECT_TRUE(frames().empty());
}

TEST_F(path_cmds, SeekAndBatchRequests) {
    s.srv_ver = 0x01050300;
    vzsd_cli_dir* d = vzsd_cli_dir_new(&s, 6);
    ASSERT_NE(d, nullptr);
    // An empty data field is enough, as the seek asks for no output (olen 0).
    send(data_reply(""));
    ASSERT_EQ(vzsd_cli_seekdir(d, 10), 0);
    // The position is known locally: the frames read next hold the seek request alone.
    EXPECT_EQ(vzsd_cli_telldir(d), 10u);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, 8);
    EXPECT_EQ(f[0].fields, (std::vector<fld>{i64_("fd", 6), i32_("cmd", 10050), text_("data", "10"),
                                             i32_("olen", 0)}));
    // The next read fetches a batch: request 44 with the batch capacity.
    send(errno_reply(2, "gone"));
    s.rdir_size = 4096;
    EXPECT_EQ(vzsd_cli_readdir(d), nullptr);
    // The request left before the client dropped its handle, so the peer can still read it.
    f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, 44);
    EXPECT_EQ(f[0].fields, (std::vector<fld>{i64_("fd", 6), i32_("len", 4096)}));
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(s.conn.handle, nullptr);  // a failed batch gives the connection up
    vzsd_cli_dir_free(d);
}

}  // namespace
