// Frames and reply status of the remote-disk client against a scripted peer: the other
// end of a local socket pair, which reads exactly what the client sent and answers with
// bytes written by the test.
#include "libvzsd/sd_comm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/network/os_socket.h"
#include "sd_peer.h"
#include "test_support.h"

namespace {

using sdpeer::bytes;

// A session whose connection is one end of a socket pair; the test plays the server.
class scripted_peer : public sdpeer::peer_test {
protected:
    void SetUp() override {
        peer_test::SetUp();
        s.conn.timeout = 100;  // ms: short, the time-out cases wait for it once
    }
};

bytes ok_reply(uint8_t ver = 1) {
    return sdpeer::reply_frame(
        [](msg_buf* b) {
            blobmsg_put_u32(b, "errno", 0);
            blobmsg_put_string(b, "errno_str", "");
            blobmsg_put_string(b, "info", "srv");
        },
        ver, 4);
}

const blobmsg_rule kInfoRules[] = {
    {"errno", BLOBMSG_TYPE_INT32},
    {"errno_str", BLOBMSG_TYPE_STRING},
    {"info", BLOBMSG_TYPE_STRING},
};

TEST_F(scripted_peer, EmptyRequestIsTheEightByteFrame) {
    ASSERT_EQ(blob_buf_begin(&s.msg, VZSD_ROOT_ID), 0);
    ASSERT_EQ(vzsd_send_request(&s, 2, s.msg.buf, 4), 0);
    EXPECT_EQ(recv_exact(8), (bytes{'V', 'Z', 1, 2, 0x02, 0x00, 0x00, 0x04}));
    EXPECT_EQ(s.req_count, 1u);
    EXPECT_EQ(s.last_cmd, 2u);
}

TEST_F(scripted_peer, RootOfLength21GoesOutPadded) {
    // Root header word 0x02000015 (id 2, length 21): 17 payload bytes and 3 of padding.
    bytes m = {0x02, 0x00, 0x00, 0x15};
    for (uint8_t i = 1; i <= 17; i++)
        m.push_back(i);
    m.insert(m.end(), {0, 0, 0});
    ASSERT_EQ(vzsd_send_request(&s, 4, m.data(), 24), 0);
    bytes want = {'V', 'Z', 1, 4};
    want.insert(want.end(), m.begin(), m.end());
    EXPECT_EQ(recv_exact(28), want);
}

TEST_F(scripted_peer, ShortRequestLengthIsNotSent) {
    log_capture logs;
    const uint8_t m[4] = {0x02, 0, 0, 4};
    EXPECT_EQ(vzsd_send_request(&s, 4, m, 3), 0);
    EXPECT_TRUE(logs.contains("reqest need len >= 4 [len=3]"));
    close_peer();  // nothing may be waiting on the socket: a read now sees its end
    EXPECT_EQ(s.req_count, 1u);
}

TEST_F(scripted_peer, ReplyLandsInTheReplyBuffer) {
    send(ok_reply());
    int32_t len = 0;
    ASSERT_EQ(client_recv_response(&s, &len), VZSD_OK);
    const bytes frame = ok_reply();
    EXPECT_EQ(len, static_cast<int32_t>(frame.size() - 4));
    EXPECT_EQ(0, memcmp(s.reply, frame.data() + 4, static_cast<size_t>(len)));
    blob_attr* tb[3];
    ASSERT_EQ(cli_blobmsg_parse(kInfoRules, 3, tb, vzsd_reply_body(&s), vzsd_reply_body_len(&s)),
              0);
    EXPECT_STREQ(static_cast<const char*>(blobmsg_data_ptr(tb[2])), "srv");
}

TEST_F(scripted_peer, PeerVersionComesFromTheFirstReplyOnly) {
    int32_t len = 0;
    send(ok_reply(2));
    ASSERT_EQ(vzsd_recv_request_len(&s, &len), VZSD_OK);
    EXPECT_EQ(s.peer_ver, 2);
    send(ok_reply(3));
    ASSERT_EQ(vzsd_recv_request_len(&s, &len), VZSD_OK);
    EXPECT_EQ(s.peer_ver, 2);
}

TEST_F(scripted_peer, ReplyBufferOnlyGrows) {
    int32_t len = 0;
    send(sdpeer::reply_frame(
        [](msg_buf* b) {
            blobmsg_put_u32(b, "errno", 0);
            blobmsg_put_string(b, "errno_str", std::string(3000, 'x').c_str());
        },
        1, 4));
    ASSERT_EQ(vzsd_recv_request_len(&s, &len), VZSD_OK);
    const int32_t big = s.reply_size;
    unsigned char* const where = s.reply;
    send(ok_reply());
    ASSERT_EQ(vzsd_recv_request_len(&s, &len), VZSD_OK);
    EXPECT_EQ(s.reply_size, big);
    EXPECT_EQ(s.reply, where);
}

// Hostile and broken replies: what the peer sends, then whether it closes.
struct bad_reply {
    const char* name;
    bytes script;
    bool close;
    int status;
    const char* log;  // a line the receive logs, or ""
    int code;         // what the error record gets for it
    const char* msg;
};

bytes head(uint8_t a, uint8_t b, uint32_t word) {
    bytes h = {a, b, 1, 4, 0, 0, 0, 0};
    store_be32(h.data() + 4, word);
    return h;
}
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A reply of the wrong length is a damaged reply (-148) whose text names the lengths;
// only a reply that never came is a time-out.
const bad_reply kBad[] = {
    {"nothing in time", {}, false, VZSD_TIMEOUT_ERROR, "", VERR_TIMEOUT, "read data timeout"},
    // The connection learns of the close from this read: nothing came, as on a time-out.
    {"peer closed", {}, true, VZSD_TIMEOUT_ERROR, "", VERR_TIMEOUT, "read data timeout"},
    {"five head bytes",
     {'V', 'Z', 1, 4, 2},
     false,
     VZSD_DATA_LEN_ERROR,
     "net_read head len=5 need=8",
     VERR_BAD_FILE_BODY,
     "reply head cut short: 5 of 8 bytes"},
    {"first magic byte", head('W', 'Z', 0x02000004), false, VZSD_NET_DATA_ERROR,
     "magic error 57 5a", VERR_PROTOCOL, "read data content error"},
    {"second magic byte", head('V', 'Y', 0x02000004), false, VZSD_NET_DATA_ERROR,
     "magic error 56 59", VERR_PROTOCOL, "read data content error"},
    {"magic swapped", head('Z', 'V', 0x02000004), false, VZSD_NET_DATA_ERROR, "magic error 5a 56",
     VERR_PROTOCOL, "read data content error"},
    {"root length 0", head('V', 'Z', 0x02000000), false, VZSD_DATA_LEN_ERROR, "",
     VERR_BAD_FILE_BODY, "reply root length 0 is below 4"},
    {"root length 3", head('V', 'Z', 0x02000003), false, VZSD_DATA_LEN_ERROR, "",
     VERR_BAD_FILE_BODY, "reply root length 3 is below 4"},
    {"body short", cat(head('V', 'Z', 0x02000010), bytes(5, 0)), false, VZSD_DATA_LEN_ERROR,
     "net_read len=5 need=12", VERR_BAD_FILE_BODY, "reply body cut short: 5 of 12 bytes"},
    {"body cut by close", cat(head('V', 'Z', 0x02000010), bytes(5, 0)), true, VZSD_DATA_LEN_ERROR,
     "net_read len=5 need=12", VERR_BAD_FILE_BODY, "reply body cut short: 5 of 12 bytes"},
    // The largest length the head can give: the client asks for it and the peer has none.
    {"huge root, no body", head('V', 'Z', 0x02ffffff), false, VZSD_DATA_LEN_ERROR,
     "net_read len=0 need=16777212", VERR_BAD_FILE_BODY,
     "reply body cut short: 0 of 16777212 bytes"},
};

TEST_F(scripted_peer, BrokenRepliesGiveTheirStatus) {
    for (const bad_reply& c : kBad) {
        SCOPED_TRACE(c.name);
        vzsd_cli_ctx_free(&s);  // a fresh pair for each case
        if (peer != nullptr)
            os_socket_exit(peer);
        SetUp();
        log_capture logs;
        if (!c.script.empty())
            send(c.script);
        if (c.close)
            close_peer();
        int32_t len = -7;
        const int st = vzsd_recv_request_len(&s, &len);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(len, -7);
        if (c.log[0] != '\0') {
            EXPECT_TRUE(logs.contains(c.log)) << logs.text();
        }
        vzsd_cli_set_last_error(&s, st);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(errp_msg(&e), c.msg);
    }
}

// A request frame that cannot go out whole fails at the send with the reason of the
// write, not later as a time-out of the receive.
TEST_F(scripted_peer, FailedSendsFailAtTheSendWithTheirReason) {
    struct row {
        const char* name;
        int32_t body;  // payload bytes after the root header word
        enum { PEER_GONE, NO_CONNECTION, PEER_STALLS } how;
        int code;
        const char* prefix;  // of the error text
        const char* suffix;
    };
    const row rows[] = {
        {"peer gone", 12, row::PEER_GONE, os_verr_get(EPIPE),
         "send of request 30 (head, 8 bytes) failed: ", os_errno_str(EPIPE)},
        {"connection given up", 12, row::NO_CONNECTION, VERR_NET,
         "send of request 30 (head, 8 bytes) failed: the connection is closed or broken", ""},
        // The peer takes nothing: the body stops at the write time-out (100 ms here).
        {"peer stalls", 4 << 20, row::PEER_STALLS, VERR_TIMEOUT,
         "send of request 30 (data) cut short: ",
         " of 4194304 bytes sent before the write time-out"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        vzsd_cli_ctx_free(&s);  // a fresh pair for each case
        if (peer != nullptr)
            os_socket_exit(peer);
        SetUp();
        bytes m(4 + static_cast<size_t>(c.body), 0x5a);
        store_be32(m.data(), 0x02000000u | static_cast<uint32_t>(m.size()));
        if (c.how == row::PEER_GONE)
            close_peer();
        if (c.how == row::NO_CONNECTION)
            net_close(&s.conn);
        log_capture logs;
        const uint64_t sent = s.req_count;
        EXPECT_EQ(vzsd_send_request(&s, 30, m.data(), static_cast<int32_t>(m.size())),
                  VZSD_SEND_ERROR);
        EXPECT_EQ(s.req_count, sent + 1);  // counted as sent, as every request is
        EXPECT_EQ(vzsd_cli_set_last_error(&s, VZSD_SEND_ERROR), VZSD_SEND_ERROR);
        EXPECT_EQ(e.code, c.code);
        const std::string msg = errp_msg(&e);
        EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
        EXPECT_TRUE(msg.size() >= strlen(c.suffix) &&
                    msg.compare(msg.size() - strlen(c.suffix), std::string::npos, c.suffix) == 0)
            << msg;
        if (c.how != row::PEER_STALLS) {
            EXPECT_TRUE(logs.contains("net_write head len=8 error")) << logs.text();
        }
    }
}

TEST_F(scripted_peer, FailedReceiveGivesUpTheConnection) {
    // A bad head and then a late, valid reply: it must not pass for the next answer.
    send(head('V', 'Y', 0x02000004));
    int32_t len = 0;
    EXPECT_EQ(client_recv_response(&s, &len), VZSD_NET_DATA_ERROR);
    EXPECT_EQ(s.conn.handle, nullptr);
    EXPECT_EQ(client_recv_response(&s, &len), VZSD_NET_ERROR);
    EXPECT_EQ(vzsd_cli_set_last_error(&s, VZSD_NET_ERROR), VZSD_NET_ERROR);
    EXPECT_EQ(e.code, VERR_NET);
    EXPECT_STREQ(errp_msg(&e), "read data net error");
}

int fix_ok(vzsd_cli_ctx* s, int32_t* len) {
    EXPECT_EQ(s->fix_running, 1);
    *len = 4;
    return 0;
}
int fix_fails(vzsd_cli_ctx*, int32_t*) {
    return -3;
}

TEST_F(scripted_peer, ResumeRunsOnAFailedReceive) {
    s.resume_enabled = 1;
    s.fix = fix_ok;
    int32_t len = 0;
    EXPECT_EQ(client_recv_response(&s, &len), VZSD_OK);  // nothing came: time-out, fixed
    EXPECT_EQ(len, 4);
    EXPECT_EQ(s.fix_running, 0);
    EXPECT_EQ(s.fix_failed, 0);
}

TEST_F(scripted_peer, FailedResumeStopsTheSession) {
    log_capture logs;
    s.resume_enabled = 1;
    s.fix = fix_fails;
    int32_t len = 0;
    EXPECT_EQ(client_recv_response(&s, &len), VZSD_TIMEOUT_ERROR);
    EXPECT_TRUE(logs.contains("ret=-3 fix failed need reopen..."));
    EXPECT_EQ(s.fix_failed, 1);
    // From now on nothing touches the connection.
    send(ok_reply());
    EXPECT_EQ(vzsd_send_request(&s, 4, s.msg.buf, 4), VZSD_TIMEOUT_ERROR);
    EXPECT_EQ(client_recv_response(&s, &len), VZSD_TIMEOUT_ERROR);
    EXPECT_TRUE(logs.contains("have_fix_error_fail return"));
    EXPECT_EQ(s.req_count, 0u);
    EXPECT_EQ(vzsd_recv_request_len(&s, &len), VZSD_OK);  // the reply is still unread
}

// With resume on, a failed send is left to the receive: the connection is given up, so
// the receive fails at once and the resume runs (and sends the request again).
TEST_F(scripted_peer, FailedSendWithResumeRunsTheResume) {
    s.resume_enabled = 1;
    s.fix = fix_ok;
    close_peer();
    const uint8_t m[4] = {0x02, 0, 0, 4};
    EXPECT_EQ(vzsd_send_request(&s, 4, m, 4), VZSD_OK);
    EXPECT_EQ(s.conn.handle, nullptr);
    int32_t len = 0;
    EXPECT_EQ(client_recv_response(&s, &len), VZSD_OK);
    EXPECT_EQ(len, 4);
    // A send that fails while the resume itself runs ends it.
    s.fix_running = 1;
    EXPECT_EQ(vzsd_send_request(&s, 4, m, 4), VZSD_SEND_ERROR);
    s.fix_running = 0;
}

TEST_F(scripted_peer, FaultModeCountsButDoesNotSend) {
    s.fault_mode = VZSD_FAULT_NO_SEND;
    ASSERT_EQ(blob_buf_begin(&s.msg, VZSD_ROOT_ID), 0);
    EXPECT_EQ(vzsd_send_request(&s, 12, s.msg.buf, 4), 0);
    EXPECT_EQ(s.req_count, 1u);
    EXPECT_EQ(s.last_cmd, 12u);
    int32_t len = 0;
    send(ok_reply());
    EXPECT_EQ(vzsd_recv_request_len(&s, &len), VZSD_NET_ERROR);
    s.fault_mode = 0;
    EXPECT_EQ(vzsd_recv_request_len(&s, &len), VZSD_OK);  // what the peer had is intact
}

TEST_F(scripted_peer, NoMemoryForTheReplyKeepsTheSessionUsable) {
    send(ok_reply());
    int32_t len = 0;
    {
        alloc_fail fail(1);
        EXPECT_EQ(client_recv_response(&s, &len), VZSD_MEMORY_ERROR);
    }
    EXPECT_EQ(s.reply_size, 0);
    EXPECT_NE(s.conn.handle, nullptr);
}

// Reply bodies against a rule table of three fields.
struct parse_case {
    const char* name;
    int32_t eno;       // -1: no "errno" field
    const char* estr;  // nullptr: no "errno_str"
    const char* info;  // nullptr: no "info"
    int result;
    const char* log;
};
const parse_case kParse[] = {
    {"complete", 0, "", "x", 0, ""},
    {"third field missing", 0, "", nullptr, -1, "ba[2]=NULL error"},
    {"no errno", -1, "", "x", -1, "ba[0]=NULL error"},
    {"no errno_str", 0, nullptr, "x", -1, "ba[1]=NULL error"},
    {"error reply needs no result", 13, "denied", nullptr, 0, ""},
};

TEST(ReplyCheck, RequiredFieldsFollowErrno) {
    for (const parse_case& c : kParse) {
        SCOPED_TRACE(c.name);
        msg_buf b{};
        ASSERT_EQ(blob_buf_begin(&b, VZSD_ROOT_ID), 0);
        if (c.eno >= 0)
            blobmsg_put_u32(&b, "errno", static_cast<uint32_t>(c.eno));
        if (c.estr != nullptr)
            blobmsg_put_string(&b, "errno_str", c.estr);
        if (c.info != nullptr)
            blobmsg_put_string(&b, "info", c.info);
        const auto* root = reinterpret_cast<const blob_attr*>(b.buf);
        log_capture logs;
        blob_attr* tb[3];
        EXPECT_EQ(cli_blobmsg_parse(kInfoRules, 3, tb, blob_data(root),
                                    static_cast<int32_t>(blob_len(root))),
                  c.result);
        if (c.log[0] != '\0') {
            ASSERT_TRUE(logs.contains(c.log));
            const int level = std::string(c.log) == "ba[2]=NULL error" ? LOG2_ERR : LOG2_DBG;
            EXPECT_EQ(logs.lines().back().flags & 0xff, level);
            EXPECT_EQ(logs.lines().back().tag, "sdcli");
        }
        blob_buf_release(&b);
    }
}

TEST(StatusText, EveryStatusHasItsText) {
    const char* want[] = {
        "ok",           "net error",       "net data error",    "timeout error", "vzsd srv error",
        "memory error", "user stop error", "unpack data error", "data len error"};
    for (int i = 0; i < 9; i++)
        EXPECT_STREQ(vzsd_status_name(i), want[i]);
    EXPECT_STREQ(vzsd_status_name(9), "unkown error");
    EXPECT_STREQ(vzsd_status_name(10), "send error");
    EXPECT_STREQ(vzsd_status_name(11), "unkown error");
    EXPECT_STREQ(vzsd_status_name(-1), "unkown error");
}

struct map_case {
    int status;
    int net_errno;
    int code;
    const char* msg;
    int32_t why_code = 0;  // the reason kept by a failed send or a bad reply
    const char* why = "";
};

TEST(LastError, StatusesMapToCodesAndTexts) {
    const map_case cases[] = {
        {0, 0, 0, ""},
        {1, 0, VERR_NET, "read data net error"},
        {1, ECONNRESET, os_verr_get(ECONNRESET), os_errno_str(ECONNRESET)},
        {2, 0, VERR_PROTOCOL, "read data content error"},
        {3, 0, VERR_TIMEOUT, "read data timeout"},
        // A reply of the wrong length is damaged, not late; the text is the one kept
        // where it was found.
        {8, 0, VERR_BAD_FILE_BODY, "reply body cut short: 5 of 12 bytes", VERR_BAD_FILE_BODY,
         "reply body cut short: 5 of 12 bytes"},
        {8, 0, VERR_BAD_FILE_BODY, "reply data length error"},
        // A failed send keeps the code and text of its write.
        {10, 0, -454, "send of request 30 (data, 99 bytes) failed: reset", -454,
         "send of request 30 (data, 99 bytes) failed: reset"},
        {10, 0, VERR_NET, "send error"},
        {4, 0, 13, "Permission denied here"},
        {5, 0, VERR_NO_MEMORY, "memory allocation failed"},
        {6, 0, VERR_GENERAL, "unkown error=6"},
        {7, 0, VERR_GENERAL, "unkown error=7"},
        {9, 0, VERR_GENERAL, "unkown error=9"},
        {-2, 0, VERR_GENERAL, "unkown error=-2"},
    };
    for (const map_case& c : cases) {
        SCOPED_TRACE(c.status);
        vzsd_cli_ctx s{};
        errp e{};
        ERRP_SET(&e, -5, "stale");
        s.err = &e;
        s.net_errno = c.net_errno;
        s.srv_errno = 13;
        strcpy(s.srv_errstr, "Permission denied here");
        s.why_code = c.why_code;
        strcpy(s.why, c.why);
        EXPECT_EQ(vzsd_cli_set_last_error(&s, c.status), c.status);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(e.msg, c.msg);
        EXPECT_STREQ(e.func, "vzsd_cli_set_last_error");
    }
}

}  // namespace
