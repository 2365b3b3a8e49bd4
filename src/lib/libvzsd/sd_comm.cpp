// Remote-disk client, the wire: send and receive of one frame, the reply check, the
// status texts and the status-to-error mapping.
#include "libvzsd/sd_comm.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_safe.h"

#define SD_LOG(flags, ...) LOG2_AT("sdcli", (flags), __VA_ARGS__)

namespace {

// Rounds a root length up to the padded length the frame carries.
constexpr uint32_t padded(uint32_t len) noexcept {
    return (len + 3u) & ~3u;
}

struct status_row {
    int status;
    const char* text;
};
// One row per status that has a text, in rising order; the texts are the client's own
// messages. A request refused before sending (9) has none.
constexpr status_row kStatus[] = {
    {VZSD_OK, "ok"},
    {VZSD_NET_ERROR, "net error"},
    {VZSD_NET_DATA_ERROR, "net data error"},
    {VZSD_TIMEOUT_ERROR, "timeout error"},
    {VZSD_SRV_ERROR, "vzsd srv error"},
    {VZSD_MEMORY_ERROR, "memory error"},
    {VZSD_USER_STOP, "user stop error"},
    {VZSD_UNPACK_ERROR, "unpack data error"},
    {VZSD_DATA_LEN_ERROR, "data len error"},
    {VZSD_SEND_ERROR, "send error"},
};
constexpr bool rows_rising() {
    for (size_t i = 1; i < std::size(kStatus); i++)
        if (kStatus[i].status <= kStatus[i - 1].status)
            return false;
    return true;
}
static_assert(rows_rising(), "status rows must follow their values");
static_assert(kStatus[VZSD_DATA_LEN_ERROR].status == VZSD_DATA_LEN_ERROR);
static_assert(std::size(kStatus) == 10);

// Keeps the reason of a failed send or a bad reply for the error record.
void why_set(vzsd_cli_ctx* s, int32_t code, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(3, 4);
void why_set(vzsd_cli_ctx* s, int32_t code, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_trunc(s->why, sizeof s->why, fmt, ap);
    va_end(ap);
    s->why_code = code;
}

// Writes one part of a request frame whole. false with the reason kept: the OS error of
// a failed write, a connection that is gone, or a write that stopped short (the write
// time-out, or the peer closing on the way).
bool send_part(vzsd_cli_ctx* s, uint8_t code, const void* p, int32_t n, const char* part) noexcept {
    errno = 0;
    const int32_t w = net_write(&s->conn, p, n);
    if (w == n)
        return true;
    const int eno = errno;
    if (w < 0) {
        SD_LOG(LOG2_DBG, "net_write %s len=%d error\n", part, n);
        if (eno != 0)
            why_set(s, os_verr_get(eno), "send of request %u (%s, %d bytes) failed: %s", code, part,
                    n, os_errno_str(eno));
        else
            why_set(s, VERR_NET,
                    "send of request %u (%s, %d bytes) failed: the connection is closed or broken",
                    code, part, n);
        return false;
    }
    SD_LOG(LOG2_DBG, "net_write %s len=%d sent=%d\n", part, n, w);
    if (s->conn.disconnected != 0)
        why_set(s, VERR_NET,
                "send of request %u (%s) cut short: %d of %d bytes sent, the peer closed", code,
                part, w, n);
    else
        why_set(s, VERR_TIMEOUT,
                "send of request %u (%s) cut short: %d of %d bytes sent before the write time-out",
                code, part, w, n);
    return false;
}

// A request that did not go out whole: status 10. A session that resumes survives a
// broken connection instead: the connection is given up here, so that the receive that
// follows fails at once and runs the resume, which sends the request again when the
// server never had it (it counts as sent). While a resume runs, a failed send ends it.
int send_failed(vzsd_cli_ctx* s) noexcept {
    if (s->resume_enabled == 0 || s->fix_running != 0)
        return VZSD_SEND_ERROR;
    SD_LOG(LOG2_DBG, "%s: left to the resume\n", s->why);
    if (s->conn.handle != nullptr)
        net_close(&s->conn);
    return VZSD_OK;
}

// Reads the rest of a reply into the reply buffer, growing it. A status.
int read_body(vzsd_cli_ctx* s, uint32_t word, int32_t* len) noexcept {
    const uint32_t raw = word & BLOB_ATTR_LEN_MASK;
    if (raw < 4) {
        // No root can be shorter than its own header word: a body would have a negative
        // length. Refused like a short frame.
        SD_LOG(LOG2_DBG, "net_read root len=%u need>=4\n", raw);
        return vzsd_reply_len_error(s, "reply root length %u is below 4", raw);
    }
    const uint32_t b = padded(raw);  // at most 0x1000000: fits an int32
    if (s->reply_size <= static_cast<int32_t>(b) + 3) {
        auto* nb = static_cast<unsigned char*>(os_malloc(b + 4));
        if (nb == nullptr) {
            SD_LOG(LOG2_ERR, "malloc [%d] erorr\n", static_cast<int>(b));
            s->reply_size = 0;
            return VZSD_MEMORY_ERROR;
        }
        os_free(s->reply);
        s->reply = nb;
        s->reply_size = static_cast<int32_t>(b + 4);
    }
    const auto need = static_cast<int32_t>(b - 4);
    const int32_t r = need > 0 ? net_read(&s->conn, s->reply + 4, need) : 0;
    if (r < 0) {
        s->net_errno = errno;
        return VZSD_NET_ERROR;
    }
    if (r != need) {
        SD_LOG(LOG2_DBG, "net_read len=%d need=%d\n", r, need);
        return vzsd_reply_len_error(s, "reply body cut short: %d of %d bytes", r, need);
    }
    store_be32(s->reply, word);
    *len = static_cast<int32_t>(b);
    return VZSD_OK;
}

}  // namespace

void vzsd_cli_ctx_free(vzsd_cli_ctx* s) noexcept {
    if (s == nullptr)
        return;
    os_free(s->reply);
    s->reply = nullptr;
    s->reply_size = 0;
    blob_buf_release(&s->msg);
    if (s->conn.handle != nullptr)
        net_close(&s->conn);
}

int vzsd_send_request(vzsd_cli_ctx* s, uint8_t code, const void* m, int32_t n) noexcept {
    if (s->fix_failed != 0)
        return VZSD_TIMEOUT_ERROR;
    if (s->fix_running == 0) {
        // The request count both sides compare on a resume, defined once in sd_resume.h:
        // every request of the session counts except those sent while a fix runs.
        s->req_count++;
        s->last_cmd = code;
        if (s->fault_mode == VZSD_FAULT_NO_SEND)
            return 0;
    }
    if (n < 4) {
        SD_LOG(LOG2_DBG, "reqest need len >= 4 [len=%d]\n", n);
        return 0;
    }
    unsigned char head[VZSD_HEAD_LEN] = {'V', 'Z', VZSD_PROTO_VER, code, 0, 0, 0, 0};
    memcpy(head + 4, m, 4);  // the root header word, already big-endian
    // A frame that did not go out whole fails here, with the reason of the write: the
    // receive that would follow could only report a time-out or a reset, far from it.
    if (!send_part(s, code, head, VZSD_HEAD_LEN, "head") ||
        (n > 4 && !send_part(s, code, static_cast<const unsigned char*>(m) + 4, n - 4, "data")))
        return send_failed(s);
    return VZSD_OK;
}

int vzsd_recv_request_len(vzsd_cli_ctx* s, int32_t* len) noexcept {
    if (s->fix_running == 0 && s->fault_mode != 0)
        return VZSD_NET_ERROR;
    unsigned char head[VZSD_HEAD_LEN];
    const int32_t r = net_read(&s->conn, head, VZSD_HEAD_LEN);
    if (r < 0) {
        // A connection given up earlier has no OS error of its own.
        s->net_errno = s->conn.handle != nullptr ? errno : 0;
        return VZSD_NET_ERROR;
    }
    if (r == 0)
        return VZSD_TIMEOUT_ERROR;
    if (r != VZSD_HEAD_LEN) {
        SD_LOG(LOG2_DBG, "net_read head len=%d need=%d\n", r, VZSD_HEAD_LEN);
        return vzsd_reply_len_error(s, "reply head cut short: %d of %d bytes", r, VZSD_HEAD_LEN);
    }
    if (head[0] != 'V' || head[1] != 'Z') {
        SD_LOG(LOG2_DBG, "magic error %02x %02x\n", head[0], head[1]);
        return VZSD_NET_DATA_ERROR;
    }
    if (s->peer_ver == 0)
        s->peer_ver = head[2];
    return read_body(s, load_be32(head + 4), len);
}

int client_recv_response(vzsd_cli_ctx* s, int32_t* len) noexcept {
    if (s->fix_failed != 0) {
        SD_LOG(LOG2_DBG, "have_fix_error_fail return\n");
        return VZSD_TIMEOUT_ERROR;
    }
    const int st = vzsd_recv_request_len(s, len);
    if (st == VZSD_OK || st == VZSD_MEMORY_ERROR)
        return st;
    SD_LOG(LOG2_DBG, "ret=%d error:[%s]\n", st, vzsd_status_name(st));
    if (s->resume_enabled == 0) {
        SD_LOG(LOG2_DBG, "!net_error_reconnect return\n");
        // The peer may still send the rest of this reply: read later, it would pass for
        // the answer to the next request. The connection is given up instead.
        if (s->conn.handle != nullptr)
            net_close(&s->conn);
        return st;
    }
    if (s->fix_running != 0) {
        SD_LOG(LOG2_DBG, "now_fix_last_error return\n");
        return st;
    }
    SD_LOG(LOG2_DBG, "start fix..\n");
    s->fix_running = 1;
    const int fr = s->fix != nullptr ? s->fix(s, len) : -1;
    s->fix_running = 0;
    if (fr == 0)
        return VZSD_OK;
    SD_LOG(LOG2_DBG, "ret=%d fix failed need reopen...\n", fr);
    s->fix_failed = 1;
    return VZSD_TIMEOUT_ERROR;
}

int cli_blobmsg_parse(const blobmsg_rule* rules, int count, blob_attr** tb, const void* data,
                      int32_t len) noexcept {
    if (count < 2 || len < 0)
        return -1;
    (void)blobmsg_parse(rules, count, tb, data, static_cast<unsigned>(len));
    for (int i = 0; i < 2; i++) {
        if (tb[i] == nullptr) {
            SD_LOG(LOG2_DBG, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    if (blobmsg_get_u32(tb[0]) != 0)
        return 0;
    for (int i = 2; i < count; i++) {
        if (tb[i] == nullptr) {
            SD_LOG(LOG2_ERR, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    return 0;
}

const char* vzsd_status_name(int status) noexcept {
    for (const status_row& r : kStatus)
        if (r.status == status)
            return r.text;
    return "unkown error";
}

int vzsd_reply_len_error(vzsd_cli_ctx* s, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_trunc(s->why, sizeof s->why, fmt, ap);
    va_end(ap);
    s->why_code = VERR_BAD_FILE_BODY;
    SD_LOG(LOG2_DBG, "%s\n", s->why);
    return VZSD_DATA_LEN_ERROR;
}

int vzsd_cli_set_last_error(vzsd_cli_ctx* s, int status) noexcept {
    errp* e = s->err;
    if (e == nullptr)
        return status;
    switch (status) {
        case VZSD_OK:
            ERRP_SET(e, 0, "%s", "");
            break;
        case VZSD_NET_ERROR:
            if (s->net_errno != 0)
                ERRP_SET(e, os_verr_get(s->net_errno), "%s", os_errno_str(s->net_errno));
            else
                ERRP_SET(e, VERR_NET, "read data net error");
            break;
        case VZSD_NET_DATA_ERROR:
            ERRP_SET(e, VERR_PROTOCOL, "read data content error");
            break;
        case VZSD_TIMEOUT_ERROR:
            ERRP_SET(e, VERR_TIMEOUT, "read data timeout");
            break;
        case VZSD_DATA_LEN_ERROR:
            // A reply of the wrong length is damaged, not late: a format error.
            ERRP_SET(e, VERR_BAD_FILE_BODY, "%s",
                     s->why[0] != '\0' ? s->why : "reply data length error");
            break;
        case VZSD_SEND_ERROR:
            ERRP_SET(e, s->why_code != 0 ? s->why_code : VERR_NET, "%s",
                     s->why[0] != '\0' ? s->why : "send error");
            break;
        case VZSD_SRV_ERROR:
            ERRP_SET(e, s->srv_errno, "%s", s->srv_errstr);
            break;
        case VZSD_MEMORY_ERROR:
            ERRP_SET(e, VERR_NO_MEMORY, "memory allocation failed");
            break;
        default:
            ERRP_SET(e, VERR_GENERAL, "unkown error=%d", status);
            break;
    }
    return status;
}
