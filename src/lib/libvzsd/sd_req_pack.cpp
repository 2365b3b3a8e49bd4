// Remote-disk client, the requests with packed data fields: 9, 12/29 and 13/30. Each
// builds its fields in the session's message buffer (the data field packed in place),
// exchanges the frame and checks every reply length before copying. See sd_req_pack.h.
#include "libvzsd/sd_req_pack.h"

#include <climits>
#include <cstring>

#include "libnet/net_conn.h"
#include "libpal/env/os_clock.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_req.h"

#define SD_LOG(flags, ...) LOG2_AT("sdcli", (flags), __VA_ARGS__)

namespace {

constexpr int S = BLOBMSG_TYPE_STRING;
constexpr int I32 = BLOBMSG_TYPE_INT32;
constexpr int BIN = BLOBMSG_TYPE_BINARY;

constexpr blobmsg_rule kRead[] = {
    {"errno", I32}, {"errno_str", S}, {"len", I32}, {"flags", I32}, {"data", BIN},
};
constexpr blobmsg_rule kLen[] = {{"errno", I32}, {"errno_str", S}, {"len", I32}};

template <size_t N>
constexpr int count_of(const blobmsg_rule (&)[N]) {
    return static_cast<int>(N);
}

bool put_i32(vzsd_cli_ctx* s, const char* name, int32_t v) noexcept {
    return blobmsg_put_u32(&s->msg, name, static_cast<uint32_t>(v)) == 0;
}
bool put_i64(vzsd_cli_ctx* s, const char* name, int64_t v) noexcept {
    return blobmsg_put_u64(&s->msg, name, static_cast<uint64_t>(v)) == 0;
}

// Appends the "data" field: raw bytes copied, or plain bytes packed in place. A status.
int put_data(vzsd_cli_ctx* s, const void* data, uint32_t len, uint32_t zlen, int raw) noexcept {
    if (len > static_cast<uint32_t>(INT32_MAX) ||
        (raw != 0 && zlen > static_cast<uint32_t>(INT32_MAX)))
        return VZSD_NOT_SENT;
    const auto n = static_cast<int32_t>(len);
    const int32_t room = raw != 0 ? static_cast<int32_t>(zlen) : (n == 0 ? 0 : zcomp_bound(n));
    if (raw == 0 && n > 0 && room <= 0)
        return VZSD_NOT_SENT;
    if (room > 0 && data == nullptr)
        return VZSD_NOT_SENT;
    void* at = nullptr;
    blob_attr* f = blobmsg_put_binary(&s->msg, "data", static_cast<unsigned>(room), &at);
    if (f == nullptr)
        return VZSD_MEMORY_ERROR;
    if (raw != 0) {
        if (room > 0)
            memcpy(at, data, static_cast<size_t>(room));
        return VZSD_OK;
    }
    if (n == 0)  // an empty piece is an empty field
        return VZSD_OK;
    const int32_t packed = zcomp_compress(&s->pack, data, n, at, room);
    if (packed <= 0) {
        SD_LOG(LOG2_DBG, "sdcomp_pack len=%d ret=%d\n", n, packed);
        return VZSD_UNPACK_ERROR;
    }
    return blobmsg_set_data_len(&s->msg, f, static_cast<unsigned>(packed)) == 0 ? VZSD_OK
                                                                                : VZSD_MEMORY_ERROR;
}

// How long the reply of a write the server received whole is still awaited once the
// user's cancel is raised.
constexpr uint64_t kWriteReplyGraceMs = 2000;

// The cancel record a write's reply is awaited under: it follows the user's, but only
// kWriteReplyGraceMs after that one was first seen raised. The server has the data and
// most likely writes it; its answer tells the caller what the output took, so that the
// counts of a stopped copy are those of the output.
struct write_grace {
    net_cancel rec{};
    net_cancel* user = nullptr;
    uint64_t seen_ms = 0;
};

int write_grace_check(void* arg, int32_t ms) {
    auto* g = static_cast<write_grace*>(arg);
    const bool raised = g->user->flag.load() != 0 ||
                        (g->user->check != nullptr && g->user->check(g->user->arg, ms) != 0);
    if (!raised)
        return 0;
    const uint64_t now = os_time_ms();
    if (g->seen_ms == 0)
        g->seen_ms = now;
    return now - g->seen_ms >= kWriteReplyGraceMs ? 1 : 0;
}

// Sends the request built in the message buffer, receives and checks its reply against
// rules; "errno" not 0 gives 4. A status. With answer_late, a reply to a request sent whole
// is still awaited for a while after the user's cancel (see write_grace).
int exchange(vzsd_cli_ctx* s, uint8_t code, const blobmsg_rule* rules, int count, blob_attr** tb,
             bool answer_late = false) noexcept {
    const auto* root = reinterpret_cast<const blob_attr*>(s->msg.buf);
    int st = vzsd_send_request(s, code, s->msg.buf, static_cast<int32_t>(blob_padded_len(root)));
    if (st != VZSD_OK)
        return st;
    int32_t len = 0;
    write_grace grace;
    net_cancel* const user = s->conn.cancel;
    if (answer_late && user != nullptr) {
        grace.user = user;
        grace.rec.check = write_grace_check;
        grace.rec.arg = &grace;
        s->conn.cancel = &grace.rec;
    }
    st = client_recv_response(s, &len);
    s->conn.cancel = user;
    if (st != VZSD_OK) {
        SD_LOG(LOG2_DBG, "client_recv_response ret=%d\n", st);
        return st;
    }
    if (cli_blobmsg_parse(rules, count, tb, vzsd_reply_body(s), vzsd_reply_body_len(s)) != 0) {
        SD_LOG(LOG2_ERR, "parse data error\n");
        return VZSD_NET_DATA_ERROR;
    }
    const auto eno = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
    if (eno != 0) {
        s->srv_errno = eno;
        str_safecopy(s->srv_errstr, static_cast<const char*>(blobmsg_data_ptr(tb[1])));
        return VZSD_SRV_ERROR;
    }
    s->srv_errno = 0;
    return VZSD_OK;
}

// The reply's count: a value outside 0..limit means a damaged reply (status 8).
int count_ok(vzsd_cli_ctx* s, const blob_attr* f, uint32_t limit, const char* what,
             int32_t* out) noexcept {
    const auto v = static_cast<int32_t>(blobmsg_get_u32(f));
    if (v < 0 || static_cast<uint32_t>(v) > limit)
        return vzsd_reply_len_error(s, "reply %s of %d bytes is outside 0..%u", what, v, limit);
    *out = v;
    return VZSD_OK;
}

}  // namespace

// ---- reads --------------------------------------------------------------------------------

int cli_read_imp(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, uint32_t cap,
                 int64_t offset, int raw, int32_t* got, uint32_t* zlen) noexcept {
    if (buf == nullptr || len > static_cast<uint32_t>(INT32_MAX) ||
        cap > static_cast<uint32_t>(INT32_MAX) || (raw == 0 && cap < len))
        return VZSD_NOT_SENT;
    const bool at = offset != -1;
    if (blob_buf_begin(&s->msg, VZSD_ROOT_ID) != 0 || !put_i64(s, "fd", static_cast<int64_t>(fd)) ||
        !put_i32(s, "len", static_cast<int32_t>(len)) || (at && !put_i64(s, "offset", offset)))
        return VZSD_MEMORY_ERROR;
    blob_attr* tb[5];
    int st = exchange(s, at ? VZSD_REQ_PREAD : VZSD_REQ_READ, kRead, count_of(kRead), tb);
    if (st != VZSD_OK)
        return st;
    // Nothing of the reply is copied before its lengths are known to fit: the plain
    // length may not pass what was asked, the data may not pass the buffer.
    int32_t plain = 0;
    if ((st = count_ok(s, tb[2], len, "plain length", &plain)) != VZSD_OK)
        return st;
    const void* data = blobmsg_data_ptr(tb[4]);
    const uint32_t packed = blobmsg_data_size(tb[4]);
    if (raw != 0) {
        if (packed > cap) {
            SD_LOG(LOG2_DBG, "pack_len=%u > cap=%u\n", packed, cap);
            return vzsd_reply_len_error(s,
                                        "packed reply of %u bytes (plain %d of %u asked) does not "
                                        "fit the buffer of %u bytes",
                                        packed, plain, len, cap);
        }
        if (packed > 0)
            memcpy(buf, data, packed);
        if (zlen != nullptr)
            *zlen = packed;
        if (got != nullptr)
            *got = plain;
        return VZSD_OK;
    }
    int32_t n = 0;
    if (packed > 0) {
        n = zcomp_decompress(&s->pack, data, static_cast<int32_t>(packed), buf,
                             static_cast<int32_t>(len));
        if (n < 0) {
            SD_LOG(LOG2_DBG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n",
                   static_cast<int>(packed), static_cast<int>(len), n);
            return vzsd_reply_len_error(s, "packed reply of %u bytes does not unpack into %u bytes",
                                        packed, len);
        }
    }
    // The data must be what the reply says it is.
    if (n != plain)
        return vzsd_reply_len_error(s, "reply data unpacks to %d bytes, its length says %d", n,
                                    plain);
    if (got != nullptr)
        *got = n;
    return VZSD_OK;
}

int cli_read(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, int32_t* got) noexcept {
    return cli_read_imp(s, fd, buf, len, len, -1, 0, got, nullptr);
}

int cli_pread(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, int64_t offset,
              int32_t* got) noexcept {
    return cli_read_imp(s, fd, buf, len, len, offset, 0, got, nullptr);
}

int cli_readz(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, uint32_t cap, int32_t* got,
              uint32_t* zlen) noexcept {
    return cli_read_imp(s, fd, buf, len, cap, -1, 1, got, zlen);
}

int cli_preadz(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, uint32_t cap, int64_t offset,
               int32_t* got, uint32_t* zlen) noexcept {
    return cli_read_imp(s, fd, buf, len, cap, offset, 1, got, zlen);
}

// ---- writes -------------------------------------------------------------------------------

int cli_write_imp(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len, uint32_t zlen,
                  int64_t offset, int raw, int32_t* written) noexcept {
    if (len > static_cast<uint32_t>(INT32_MAX))
        return VZSD_NOT_SENT;
    const bool at = offset != -1;
    if (blob_buf_begin(&s->msg, VZSD_ROOT_ID) != 0 || !put_i64(s, "fd", static_cast<int64_t>(fd)) ||
        !put_i32(s, "flags", 0) || !put_i32(s, "len", static_cast<int32_t>(len)) ||
        (at && !put_i64(s, "offset", offset)))
        return VZSD_MEMORY_ERROR;
    int st = put_data(s, data, len, zlen, raw);
    if (st != VZSD_OK)
        return st;
    blob_attr* tb[3];
    st = exchange(s, at ? VZSD_REQ_PWRITE : VZSD_REQ_WRITE, kLen, count_of(kLen), tb, true);
    if (st != VZSD_OK)
        return st;
    int32_t n = 0;
    if ((st = count_ok(s, tb[2], len, "written length", &n)) != VZSD_OK)  // more than sent
        return st;
    if (written != nullptr)
        *written = n;
    return VZSD_OK;
}

int cli_write(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len,
              int32_t* written) noexcept {
    return cli_write_imp(s, fd, data, len, 0, -1, 0, written);
}

int cli_pwrite(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len, int64_t offset,
               int32_t* written) noexcept {
    return cli_write_imp(s, fd, data, len, 0, offset, 0, written);
}

int cli_writez(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len, uint32_t zlen,
               int32_t* written) noexcept {
    return cli_write_imp(s, fd, data, len, zlen, -1, 1, written);
}

int cli_pwritez(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len, uint32_t zlen,
                int64_t offset, int32_t* written) noexcept {
    return cli_write_imp(s, fd, data, len, zlen, offset, 1, written);
}

// ---- data under a name of a path ----------------------------------------------------------

int cli_set_path_data(vzsd_cli_ctx* s, const char* path, const char* name, int32_t flags,
                      const void* data, uint32_t len) noexcept {
    if (len > static_cast<uint32_t>(INT32_MAX))
        return VZSD_NOT_SENT;
    if (blob_buf_begin(&s->msg, VZSD_ROOT_ID) != 0 ||
        blobmsg_put_string(&s->msg, "path", path != nullptr ? path : "") != 0 ||
        blobmsg_put_string(&s->msg, "name", name != nullptr ? name : "") != 0 ||
        !put_i32(s, "flags", flags) || !put_i32(s, "len", static_cast<int32_t>(len)))
        return VZSD_MEMORY_ERROR;
    int st = put_data(s, data, len, 0, 0);
    if (st != VZSD_OK)
        return st;
    blob_attr* tb[3];
    return exchange(s, VZSD_REQ_SET_PATH_DATA, kLen, count_of(kLen), tb);
}
