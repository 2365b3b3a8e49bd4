// Remote-disk client, the request catalogue: the reply rule tables and one function per
// request. All requests share one exchange (exchange()): fields appended to the
// session's message buffer, send, receive, check against the rule table, "errno".
#include "libvzsd/sd_req.h"

#include <algorithm>
#include <cstring>

#include "libpal/string/str_escape2.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

// Turns each call into named fields in s->msg, sends them under a request code, checks the reply
// against a rule table and copies the wanted fields to the caller. Most functions go through
// req::exchange(); the stat requests use req::send() followed by cli_stat_get(), because their
// reply form depends on the server version. The message buffer, the reply and srv_errno with
// srv_errstr belong to the session, so one request has to be finished before the next is built.
// Outputs are filled only after VZSD_OK; other statuses tell a request not built or not sent, a
// bad reply and an error reported by the server apart.
#define SD_LOG(flags, ...) LOG2_AT("sdcli", (flags), __VA_ARGS__)
// A line under a given function name (the login steps log as the step they are).
#define SD_LOG_AS(fn, flags, ...) \
    log2_printf(nullptr, (flags), "sdcli", __FILE__, __LINE__, (fn), __VA_ARGS__)

namespace {

// The types in the rule tables must match the getters used on tb: I32 rows are read as 32 bits,
// I64 rows as 64 bits.
constexpr int S = BLOBMSG_TYPE_STRING;
constexpr int I32 = BLOBMSG_TYPE_INT32;
constexpr int I64 = BLOBMSG_TYPE_INT64;
constexpr int BIN = BLOBMSG_TYPE_BINARY;

// ---- reply rule tables: "errno", "errno_str", then the reply fields in order -----------

constexpr blobmsg_rule kNone[] = {{"errno", I32}, {"errno_str", S}};
// A row's place in its table is its index in tb: "os_type" is row 2 and is read as tb[2]. A row
// put in between shifts the indexes in the functions that use the table.
constexpr blobmsg_rule kInit1[] = {{"errno", I32}, {"errno_str", S}, {"os_type", I32}};
constexpr blobmsg_rule kLsblk[] = {{"errno", I32}, {"errno_str", S}, {"lsblk", S}};
constexpr blobmsg_rule kInfo[] = {{"errno", I32}, {"errno_str", S}, {"info", S}};
// Nine rows, so cli_statfs needs a tb of nine entries.
constexpr blobmsg_rule kStatfs[] = {
    {"errno", I32},       {"errno_str", S},     {"flags", I32},
    {"name_len", I32},    {"avail_bytes", I64}, {"free_bytes", I64},
    {"total_bytes", I64}, {"fs_name", S},       {"vol_name", S},
};
// Stat reply: the first 10 rows for older servers, all 19 from 1.5.3.
constexpr blobmsg_rule kStat[] = {
    {"errno", I32},
    {"errno_str", S},
    {"type", I32},
    {"attrib_mode", I32},
    {"uid", I32},
    {"gid", I32},
    {"len", I64},
    {"time_access", I64},
    {"time_write", I64},
    {"time_create", I64},
    {"time_access_ns", I32},
    {"time_write_ns", I32},
    {"time_create_ns", I32},
    {"st_nlink", I64},
    {"st_dev", I64},
    {"st_rdev", I64},
    {"st_ino", I64},
    {"st_blksize", I64},
    {"st_blocks", I64},
};
// Rows 0 to 9 end at "time_create"; the nanosecond and st_ rows start at index 10.
constexpr int kStatOld = 10;
constexpr blobmsg_rule kIoctl[] = {{"errno", I32}, {"errno_str", S}, {"data", BIN}};
constexpr blobmsg_rule kFd[] = {{"errno", I32}, {"errno_str", S}, {"fd", I64}};
constexpr blobmsg_rule kSeek[] = {{"errno", I32}, {"errno_str", S}, {"offset", I64}};
constexpr blobmsg_rule kGetInfo[] = {
    {"errno", I32},  {"errno_str", S},      {"type", I32}, {"len", I64},
    {"offset", I64}, {"sector_bytes", I32}, {"info", S},
};
// This "len" is 32 bits wide, a count of bytes written, while the "len" of kGetInfo has 64.
constexpr blobmsg_rule kLen[] = {{"errno", I32}, {"errno_str", S}, {"len", I32}};
constexpr blobmsg_rule kInit2[] = {{"errno", I32}, {"errno_str", S}, {"ver", I32}, {"cert", S}};

// Serves both as the size of tb in cli_stat_get and as the row count of the newer stat reply, so
// it has to stay the length of kStat.
constexpr int kMaxRules = static_cast<int>(std::size(kStat));

// Takes the array by reference, so the count follows the table and a plain pointer does not
// compile.
template <size_t N>
constexpr int count_of(const blobmsg_rule (&)[N]) {
    return static_cast<int>(N);
}

// ---- building and exchanging -----------------------------------------------------------

// A request being built in the session's message buffer; the first failed append makes
// the exchange status 5.
class req {
public:
    // Starts the session's buffer afresh, so a second req on the same session discards the fields
    // of one not yet sent.
    explicit req(vzsd_cli_ctx* s) noexcept
        : s_(s), ok_(blob_buf_begin(&s->msg, VZSD_ROOT_ID) == 0) {}
    req& str(const char* name, const char* text) noexcept {
        // Once ok_ is false the append is skipped, so calls can be chained without a check after
        // each. A null text travels as an empty one.
        ok_ = ok_ && blobmsg_put_string(&s_->msg, name, text != nullptr ? text : "") == 0;
        return *this;
    }
    req& i32(const char* name, int32_t v) noexcept {
        // The cast keeps the bit pattern and get_i32 turns it back: -1 travels as 4294967295 and
        // is read as -1 again.
        ok_ = ok_ && blobmsg_put_u32(&s_->msg, name, static_cast<uint32_t>(v)) == 0;
        return *this;
    }
    req& i64(const char* name, int64_t v) noexcept {
        ok_ = ok_ && blobmsg_put_u64(&s_->msg, name, static_cast<uint64_t>(v)) == 0;
        return *this;
    }
    req& bin(const char* name, const void* data, uint32_t len) noexcept {
        ok_ = ok_ && blobmsg_put_field(&s_->msg, BIN, name, data, len) == 0;
        return *this;
    }
    // Sends the request; a status.
    int send(uint8_t code) noexcept {
        // A request with a missing field stays here, so the server does not get a partial one.
        if (!ok_)
            return VZSD_MEMORY_ERROR;
        const auto* root = reinterpret_cast<const blob_attr*>(s_->msg.buf);
        // The root attribute encloses the appended fields, so its padded length is the length of
        // the whole message.
        return vzsd_send_request(s_, code, s_->msg.buf,
                                 static_cast<int32_t>(blob_padded_len(root)));
    }
    // Sends, receives and checks the reply against rules[0..count-1] into tb. A status.
    // With fn (the logins), each step is logged at level 8 under that name; the lines
    // carry lengths and statuses only, never a field.
    int exchange(uint8_t code, const blobmsg_rule* rules, int count, blob_attr** tb,
                 const char* fn = nullptr) noexcept {
        int st = send(code);
        if (fn != nullptr)
            SD_LOG_AS(fn, LOG2_VERB, "client_send_reqest ret=%d\n", st);
        if (st != VZSD_OK)
            return st;
        int32_t len = 0;
        st = client_recv_response(s_, &len);
        if (st != VZSD_OK)
            return st;
        if (fn != nullptr)
            SD_LOG_AS(fn, LOG2_VERB, "client_recv_response len=%d\n", len);
        // Callers pass tb uninitialised; its entries may be read only after this parse returned 0.
        if (const int pr =
                cli_blobmsg_parse(rules, count, tb, vzsd_reply_body(s_), vzsd_reply_body_len(s_));
            pr != 0) {
            if (fn != nullptr)
                SD_LOG_AS(fn, LOG2_VERB, "blobmsg_parse ret=%d\n", pr);
            return VZSD_NET_DATA_ERROR;
        }
        // A well-formed reply can still carry a failure. Its number and text are kept in the
        // session, and VZSD_SRV_ERROR tells the caller to look there.
        const auto eno = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
        if (eno != 0) {
            s_->srv_errno = eno;
            str_safecopy(s_->srv_errstr, static_cast<const char*>(blobmsg_data_ptr(tb[1])));
            return VZSD_SRV_ERROR;
        }
        // Only the number is reset. srv_errstr keeps its earlier text, so it means something only
        // while srv_errno is not 0.
        s_->srv_errno = 0;
        return VZSD_OK;
    }

private:
    vzsd_cli_ctx* s_;
    // Starts with the result of blob_buf_begin and does not return to true after a failure.
    bool ok_;
};

int32_t get_i32(const blob_attr* f) noexcept {
    return static_cast<int32_t>(blobmsg_get_u32(f));
}
int64_t get_i64(const blob_attr* f) noexcept {
    return static_cast<int64_t>(blobmsg_get_u64(f));
}
// A reply text into (out, size): always terminated, empty when it does not fit.
void get_text(const blob_attr* f, char* out, size_t size) noexcept {
    // A null out or a size of 0 writes nothing at all, so callers can pass an absent buffer
    // straight through.
    if (out != nullptr && size > 0)
        str_safecopy(out, size, static_cast<const char*>(blobmsg_data_ptr(f)));
}

// Decides both the request code and the number of reply rows, so a function that needs both takes
// the answer once and uses it for the two.
bool ns_forms(const vzsd_cli_ctx* s) noexcept {
    return s->srv_ver >= VZSD_SRV_VER_NS;
}

// Request with no reply fields beyond errno.
int simple(req& r, uint8_t code) noexcept {
    // Two entries for the two rows of kNone.
    blob_attr* tb[2];
    return r.exchange(code, kNone, count_of(kNone), tb);
}

// Request with one "fd" int64 reply field.
int with_fd(req& r, uint8_t code, uint64_t* fd) noexcept {
    blob_attr* tb[3];
    const int st = r.exchange(code, kFd, count_of(kFd), tb);
    // *fd stays as it was on failure, so the caller has to go by the status.
    if (st == VZSD_OK && fd != nullptr)
        *fd = blobmsg_get_u64(tb[2]);
    if (st == VZSD_NET_DATA_ERROR)
        SD_LOG(LOG2_ERR, "parse data error\n");
    return st;
}

// The stat reply of requests 6, 7, 21, 26 and 28, after the request went out.
int cli_stat_get(vzsd_cli_ctx* s, bool ns, vzsd_cli_stat* out) noexcept {
    // Repeats the receiving half of exchange() with a variable row count. ns must be the value the
    // request code was chosen with, or the reply is checked against the wrong number of rows.
    int32_t len = 0;
    int st = client_recv_response(s, &len);
    if (st != VZSD_OK) {
        SD_LOG(LOG2_DBG, "client_recv_response ret=%d\n", st);
        return st;
    }
    blob_attr* tb[kMaxRules];
    // With the older form only tb[0] to tb[9] are filled; the reads from tb[10] on depend on ns
    // for that reason.
    const int count = ns ? kMaxRules : kStatOld;
    if (const int pr =
            cli_blobmsg_parse(kStat, count, tb, vzsd_reply_body(s), vzsd_reply_body_len(s));
        pr != 0) {
        SD_LOG(LOG2_ERR, "cli_blobmsg_parse ret=%d\n", pr);
        return VZSD_NET_DATA_ERROR;
    }
    if (const auto eno = get_i32(tb[0]); eno != 0) {
        s->srv_errno = eno;
        str_safecopy(s->srv_errstr, static_cast<const char*>(blobmsg_data_ptr(tb[1])));
        return VZSD_SRV_ERROR;
    }
    s->srv_errno = 0;
    // A null out still gives the full status, so a caller can ask merely whether the stat
    // succeeds.
    if (out == nullptr)
        return VZSD_OK;
    out->type = get_i32(tb[2]);
    out->attrib_mode = get_i32(tb[3]);
    out->uid = get_i32(tb[4]);
    out->gid = get_i32(tb[5]);
    out->len = blobmsg_get_u64(tb[6]);
    out->time_access = blobmsg_get_u64(tb[7]);
    out->time_write = blobmsg_get_u64(tb[8]);
    out->time_create = blobmsg_get_u64(tb[9]);
    // Older replies carry whole times only, so the nanosecond parts become 0.
    out->time_access_ns = ns ? get_i32(tb[10]) : 0;
    out->time_write_ns = ns ? get_i32(tb[11]) : 0;
    out->time_create_ns = ns ? get_i32(tb[12]) : 0;
    // With ns false the st_ fields keep what the caller had in *out.
    if (ns) {
        out->st_nlink = blobmsg_get_u64(tb[13]);
        out->st_dev = blobmsg_get_u64(tb[14]);
        out->st_rdev = blobmsg_get_u64(tb[15]);
        out->st_ino = blobmsg_get_u64(tb[16]);
        out->st_blksize = blobmsg_get_u64(tb[17]);
        out->st_blocks = blobmsg_get_u64(tb[18]);
    }
    return VZSD_OK;
}

int stat_path(vzsd_cli_ctx* s, uint8_t code, bool ns, const char* path,
              vzsd_cli_stat* out) noexcept {
    req r(s);
    r.str("path", path);
    // A failed send must return here, since waiting for a reply makes sense only once the request
    // is out.
    const int st = r.send(code);
    return st != VZSD_OK ? st : cli_stat_get(s, ns, out);
}

// Data of requests 8 and 20: len -1 means a text sent with its zero byte.
bool data_len(const void* data, int32_t len, uint32_t* n) noexcept {
    // "abc" with len -1 gives 4, the zero byte included; a null pointer with -1 gives 0.
    if (len == -1) {
        *n =
            data != nullptr ? static_cast<uint32_t>(strlen(static_cast<const char*>(data)) + 1) : 0;
        return true;
    }
    // Other negative lengths, and a positive length without data, are refused. A length of 0 is
    // fine with a null pointer.
    if (len < 0 || (len > 0 && data == nullptr))
        return false;
    *n = static_cast<uint32_t>(len);
    return true;
}

}  // namespace

// ---- logins -------------------------------------------------------------------------------

int cli_init1(vzsd_cli_ctx* s, const char* user, const char* passwd) noexcept {
    req r(s);
    r.str("user", user).str("passwd", passwd);
    blob_attr* tb[3];
    const int st = r.exchange(VZSD_REQ_INIT1, kInit1, count_of(kInit1), tb, "cli_init1");
    // os_type changes only after a good login reply.
    if (st == VZSD_OK)
        s->os_type = get_i32(tb[2]);
    return st;
}

int cli_init2(vzsd_cli_ctx* s, const char* user, int32_t* ver, char* cert,
              int32_t cert_size) noexcept {
    req r(s);
    // The client sends 1 as its "ver"; the server's own value comes back in row 2.
    r.str("user", user).i32("ver", 1);
    blob_attr* tb[4];
    const int st = r.exchange(VZSD_REQ_INIT2, kInit2, count_of(kInit2), tb, "cli_init2");
    if (st != VZSD_OK)
        return st;
    if (ver != nullptr)
        *ver = get_i32(tb[2]);
    // A negative cert_size counts as 0, and then cert is not written. A text that does not fit
    // leaves cert empty while the status is still VZSD_OK.
    get_text(tb[3], cert, cert_size > 0 ? static_cast<size_t>(cert_size) : 0);
    return VZSD_OK;
}

int cli_init3(vzsd_cli_ctx* s, const char* lkey) noexcept {
    req r(s);
    r.str("lkey", lkey);
    blob_attr* tb[2];
    return r.exchange(VZSD_REQ_INIT3, kNone, count_of(kNone), tb, "cli_init3");
}

int cli_exit(vzsd_cli_ctx* s) noexcept {
    req r(s);
    // Sends without waiting for a reply, so VZSD_OK says only that the request went out.
    return r.send(VZSD_REQ_EXIT);
}

// ---- server texts -------------------------------------------------------------------------

int cli_lsblk(vzsd_cli_ctx* s, char* out, int32_t size) noexcept {
    req r(s);
    r.str("param", "");
    blob_attr* tb[3];
    const int st = r.exchange(VZSD_REQ_LSBLK, kLsblk, count_of(kLsblk), tb);
    // The status does not show a buffer that was too small: out is then empty and the result still
    // VZSD_OK.
    if (st == VZSD_OK)
        get_text(tb[2], out, size > 0 ? static_cast<size_t>(size) : 0);
    return st;
}

int cli_info(vzsd_cli_ctx* s, char* out, int32_t size) noexcept {
    req r(s);
    r.str("param", "");
    blob_attr* tb[3];
    const int st = r.exchange(VZSD_REQ_INFO, kInfo, count_of(kInfo), tb);
    if (st == VZSD_OK)
        get_text(tb[2], out, size > 0 ? static_cast<size_t>(size) : 0);
    return st;
}

// ---- paths --------------------------------------------------------------------------------

int cli_statfs(vzsd_cli_ctx* s, const char* path, vzsd_cli_statfs* out) noexcept {
    req r(s);
    r.str("path", path);
    blob_attr* tb[9];
    const int st = r.exchange(VZSD_REQ_STATFS, kStatfs, count_of(kStatfs), tb);
    if (st != VZSD_OK || out == nullptr)
        return st;
    out->flags = get_i32(tb[2]);
    out->name_len = get_i32(tb[3]);
    out->avail_bytes = blobmsg_get_u64(tb[4]);
    out->free_bytes = blobmsg_get_u64(tb[5]);
    out->total_bytes = blobmsg_get_u64(tb[6]);
    // The sizes come from the arrays in *out, so a name too long for its array ends up empty.
    get_text(tb[7], out->fs_name, sizeof out->fs_name);
    get_text(tb[8], out->vol_name, sizeof out->vol_name);
    return VZSD_OK;
}

int cli_stat_path(vzsd_cli_ctx* s, const char* path, vzsd_cli_stat* out) noexcept {
    const bool ns = ns_forms(s);
    // The same ns picks the request code and, in cli_stat_get, the row count.
    return stat_path(s, ns ? VZSD_REQ_STAT_PATH_NS : VZSD_REQ_STAT_PATH, ns, path, out);
}

int cli_stat_path2(vzsd_cli_ctx* s, const char* path, vzsd_cli_stat* out) noexcept {
    // One request code serves old and new servers here; only the number of reply rows depends on
    // the version.
    return stat_path(s, VZSD_REQ_STAT_PATH2, ns_forms(s), path, out);
}

int cli_open(vzsd_cli_ctx* s, const char* path, int64_t mode, uint64_t* fd) noexcept {
    SD_LOG(LOG2_VERB, "%s mode=%d\n", path != nullptr ? path : "", static_cast<int>(mode));
    // Declared outside the block because path points into it until the fields are appended below.
    char list[VZSD_PATH_LIST_SIZE];
    if ((mode & VZSD_OPEN_PATH_LIST) != 0) {
        // A list of texts ended by two zero bytes travels as one escaped text. An empty
        // list, one without its end, or one whose escape does not fit is not sent.
        const int n = str_zz_len(path, 0);
        // The size is measured before anything is written, with 2 added for the closing zero
        // bytes. A refusal happens before a req exists, so the message buffer is untouched.
        if (n <= 0 ||
            str_escape_tab_imp(path, static_cast<size_t>(n) + 2, nullptr, 0) > sizeof list)
            return VZSD_NOT_SENT;
        str_escape_tab_zz_buf(path, 0, list, sizeof list);
        // The literal is four characters, a backslash and a 0 twice: the escape of a list that
        // holds nothing but its end.
        if (strcmp(list, "\\0\\0") == 0)
            return VZSD_NOT_SENT;
        path = list;
    }
    req r(s);
    // "mode" travels with 64 bits here but with 32 in cli_open2, so the two requests are not
    // interchangeable.
    r.str("path", path).i64("mode", mode);
    return with_fd(r, VZSD_REQ_OPEN, fd);
}

int cli_open2(vzsd_cli_ctx* s, const char* path, int32_t flag, int32_t mode,
              uint64_t* fd) noexcept {
    req r(s);
    r.str("path", path).i32("flag", flag).i32("mode", mode);
    return with_fd(r, VZSD_REQ_OPEN2, fd);
}

int cli_wopen(vzsd_cli_ctx* s, const char* path, int32_t desire_access, int32_t share_mode,
              const char* /*sec_attrib*/, int32_t creat_disp, int32_t flag_attrib,
              uint32_t temp_handle, uint64_t* fd) noexcept {
    // temp_handle arrives unsigned, so widening it to 64 bits for its field adds no sign bits.
    req r(s);
    // The security attributes never travel: the field is always empty.
    r.str("path", path)
        .i32("desire_access", desire_access)
        .i32("share_mode", share_mode)
        .str("sec_attrib", "")
        .i32("creat_disp", creat_disp)
        .i32("flag_attrib", flag_attrib)
        .i64("temp_handle", static_cast<int64_t>(temp_handle));
    return with_fd(r, VZSD_REQ_WOPEN, fd);
}

int cli_opendir(vzsd_cli_ctx* s, const char* path, const char* pattern, uint64_t* fd) noexcept {
    req r(s);
    r.str("path", path).str("pattern", pattern != nullptr ? pattern : "");
    blob_attr* tb[3];
    // Does the work of with_fd() itself so that the line for a bad reply can name the path.
    const int st = r.exchange(VZSD_REQ_OPENDIR, kFd, count_of(kFd), tb);
    if (st == VZSD_OK && fd != nullptr)
        *fd = blobmsg_get_u64(tb[2]);
    if (st == VZSD_NET_DATA_ERROR)
        SD_LOG(LOG2_ERR, "[%s] error: parse data\n", path != nullptr ? path : "");
    return st;
}

// ---- descriptors --------------------------------------------------------------------------

int cli_close(vzsd_cli_ctx* s, uint64_t fd) noexcept {
    req r(s);
    // The descriptor is unsigned in the client and sent by its bit pattern, as in the other
    // descriptor requests.
    r.i64("fd", static_cast<int64_t>(fd));
    return simple(r, VZSD_REQ_CLOSE);
}

int cli_closedir(vzsd_cli_ctx* s, uint64_t fd) noexcept {
    req r(s);
    r.i64("fd", static_cast<int64_t>(fd));
    // Directory descriptors have a request of their own; the fields are the same as for cli_close.
    return simple(r, VZSD_REQ_CLOSEDIR);
}

int cli_fsync(vzsd_cli_ctx* s, uint64_t fd) noexcept {
    req r(s);
    r.i64("fd", static_cast<int64_t>(fd));
    return simple(r, VZSD_REQ_FSYNC);
}

int cli_seek(vzsd_cli_ctx* s, uint64_t fd, int64_t offset, int64_t mode, int64_t* pos) noexcept {
    req r(s);
    r.i64("fd", static_cast<int64_t>(fd)).i64("offset", offset).i64("mode", mode);
    blob_attr* tb[3];
    const int st = r.exchange(VZSD_REQ_SEEK, kSeek, count_of(kSeek), tb);
    // The position after the move comes from the server, and *pos is written on success only.
    if (st == VZSD_OK && pos != nullptr)
        *pos = get_i64(tb[2]);
    return st;
}

int cli_ftruncate(vzsd_cli_ctx* s, uint64_t fd, int64_t len) noexcept {
    req r(s);
    r.i64("fd", static_cast<int64_t>(fd)).i64("len", len);
    return simple(r, VZSD_REQ_FTRUNCATE);
}

int cli_get_info(vzsd_cli_ctx* s, uint64_t fd, vzsd_cli_info* out) noexcept {
    req r(s);
    r.i64("fd", static_cast<int64_t>(fd));
    // Seven entries for the seven rows of kGetInfo.
    blob_attr* tb[7];
    const int st = r.exchange(VZSD_REQ_GET_INFO, kGetInfo, count_of(kGetInfo), tb);
    if (st != VZSD_OK || out == nullptr)
        return st;
    out->type = get_i32(tb[2]);
    out->len = blobmsg_get_u64(tb[3]);
    out->offset = blobmsg_get_u64(tb[4]);
    out->sector_bytes = get_i32(tb[5]);
    get_text(tb[6], out->info, sizeof out->info);
    return VZSD_OK;
}

int cli_fstat(vzsd_cli_ctx* s, uint64_t fd, vzsd_cli_stat* out) noexcept {
    // Taken once, since the request code and the reply check below must agree on it.
    const bool ns = ns_forms(s);
    req r(s);
    r.i64("fd", static_cast<int64_t>(fd));
    const int st = r.send(ns ? VZSD_REQ_FSTAT_NS : VZSD_REQ_FSTAT);
    return st != VZSD_OK ? st : cli_stat_get(s, ns, out);
}

int cli_set_times(vzsd_cli_ctx* s, uint64_t fd, const vzsd_cli_times* t) noexcept {
    const bool ns = ns_forms(s);
    req r(s);
    // t is read without a check, so it must not be null.
    r.i64("fd", static_cast<int64_t>(fd))
        .i64("time_access", static_cast<int64_t>(t->time_access))
        .i64("time_write", static_cast<int64_t>(t->time_write))
        .i64("time_create", static_cast<int64_t>(t->time_create));
    // The extra fields and the other request code go together; for older servers the nanosecond
    // parts are dropped.
    if (ns)
        r.i32("time_access_ns", static_cast<int32_t>(t->time_access_ns))
            .i32("time_write_ns", static_cast<int32_t>(t->time_write_ns))
            .i32("time_create_ns", static_cast<int32_t>(t->time_create_ns));
    return simple(r, ns ? VZSD_REQ_SET_TIMES_NS : VZSD_REQ_SET_TIMES);
}

int cli_range_op(vzsd_cli_ctx* s, uint64_t fd, const vzsd_cli_range* rg) noexcept {
    // rg must not be null. Its type goes to the server as given, without a check of the value or
    // the range.
    req r(s);
    r.i64("fd", static_cast<int64_t>(fd))
        .i32("type", rg->type)
        .i64("offset", static_cast<int64_t>(rg->offset))
        .i64("len", static_cast<int64_t>(rg->len));
    return simple(r, VZSD_REQ_RANGE_OP);
}

int cli_pwritex(vzsd_cli_ctx* s, uint64_t fd, int32_t fill, int32_t len, int64_t offset,
                int32_t* written) noexcept {
    req r(s);
    // No data block is sent, just the fill value, under the field name "mode", with the length and
    // the offset.
    r.i64("fd", static_cast<int64_t>(fd)).i32("mode", fill).i32("len", len).i64("offset", offset);
    blob_attr* tb[3];
    const int st = r.exchange(VZSD_REQ_PWRITEX, kLen, count_of(kLen), tb);
    if (st == VZSD_OK && written != nullptr)
        *written = get_i32(tb[2]);
    return st;
}

// ---- control ------------------------------------------------------------------------------

int cli_file_ioctl(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const void* data,
                   int32_t len) noexcept {
    uint32_t n = 0;
    // Runs before the req is built, so refused data leaves the message buffer alone.
    if (!data_len(data, len, &n))
        return VZSD_NOT_SENT;
    req r(s);
    // Sends the worked-out length n, not len, so the marker -1 never reaches the server: the text
    // "abc" goes out with "len" 4.
    r.i64("fd", static_cast<int64_t>(fd)).i32("cmd", cmd).i32("len", static_cast<int32_t>(n));
    r.bin("data", data, n);
    return simple(r, VZSD_REQ_FILE_IOCTL);
}

int cli_ioctl_imp(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const void* data, int32_t len,
                  void* out, int32_t room, int32_t* out_len, const void** zc) noexcept {
    uint32_t n = 0;
    // A negative room must be refused here, because the cast to unsigned further down would turn
    // it into a huge limit.
    if (!data_len(data, len, &n) || room < 0)
        return VZSD_NOT_SENT;
    req r(s);
    r.i64("fd", static_cast<int64_t>(fd)).i32("cmd", cmd).bin("data", data, n).i32("olen", room);
    constexpr int32_t kAttachReply = 105;  // the interrupted request's reply follows instead
    // Returns right after the send: out, out_len and zc stay untouched, and receiving the reply is
    // left to the caller.
    if (cmd == kAttachReply)
        return r.send(VZSD_REQ_IOCTL);
    // The resume commands must never start a resume themselves.
    const bool resume_cmd = cmd >= 100 && cmd <= 110;
    // The old value is saved, not assumed to be 1, so a session with resume switched off stays
    // that way.
    const uint8_t resume = s->resume_enabled;
    if (resume_cmd)
        s->resume_enabled = 0;
    blob_attr* tb[3];
    const int st = r.exchange(VZSD_REQ_IOCTL, kIoctl, count_of(kIoctl), tb);
    // Restored before the status is looked at, so a failed exchange does not leave resume switched
    // off.
    if (resume_cmd)
        s->resume_enabled = resume;
    if (st != VZSD_OK)
        return st;
    // The length is capped by room: a reply of 100 bytes with a room of 64 gives 64, and a room of
    // 0 gives 0. *out_len reports the capped length, so a cut reply does not show.
    const auto got = static_cast<int32_t>(
        std::min<unsigned>(blobmsg_data_size(tb[2]), static_cast<unsigned>(room)));
    // With zc the caller gets a pointer into the session's reply instead of a copy, and out is
    // ignored. It must be used before the next reply is received on this session.
    if (zc != nullptr)
        *zc = blobmsg_data_ptr(tb[2]);
    else if (out != nullptr && got > 0)
        memcpy(out, blobmsg_data_ptr(tb[2]), static_cast<size_t>(got));
    if (out_len != nullptr)
        *out_len = got;
    return VZSD_OK;
}
