// Remote-disk client, directories and paths (see sd_dir.h).
#include "libvzsd/sd_dir.h"

#include <cstdarg>
#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_ctl.h"
#include "libvzsd/sd_dirbatch.h"
#include "libvzsd/sd_req_pack.h"

// Lists server directories in batches and sends path commands for a session. An open handle holds
// one unpacked batch, a cursor into it and a count of entries given out; a read steps through the
// batch and asks the server for more only when the cursor is -1, which a seek also forces. The
// path commands format their arguments as tab-separated text and send it through one shared
// helper. Outcomes go to the session's error record, and callers get 0 or -1, a handle or null.
#define SD_LOG(flags, ...) LOG2_AT("sdcli", (flags), __VA_ARGS__)

namespace {

constexpr size_t kBuf8k = 8192;
constexpr size_t kBuf4k = 4096;

// The order fixes the slots of the parsed table: cli_readdir reads errno from slot 0, errno_str
// from slot 1 and data from slot 3, so a rule moved here must be moved there too.
constexpr blobmsg_rule kReaddir[] = {{"errno", BLOBMSG_TYPE_INT32},
                                     {"errno_str", BLOBMSG_TYPE_STRING},
                                     {"len", BLOBMSG_TYPE_INT32},
                                     {"data", BLOBMSG_TYPE_BINARY}};

// Hands the status to the session in the success case too, then reduces it to 0 or -1.
int mapped(vzsd_cli_ctx* s, int st) noexcept {
    vzsd_cli_status(s, st);
    return st == VZSD_OK ? 0 : -1;
}

// One path command: the data formatted strictly into size bytes (refused when it does
// not fit), sent with request 20 on the handle.
int path_cmd(void* h, int32_t cmd, size_t size, const char* func, const char* fmt, ...) noexcept
    LOG2_PRINTF_FMT(5, 6);
// size is the limit for this command and must not exceed kBuf8k, the real size of buf. It counts
// the closing zero: with 4096, at most 4095 characters go out. The session is resolved first
// because the too-long outcome is reported on it.
int path_cmd(void* h, int32_t cmd, size_t size, const char* func, const char* fmt, ...) noexcept {
    uint64_t fd = 0;
    vzsd_cli_ctx* s = cli_get_ctx(h, &fd);
    if (s == nullptr)
        return -1;
    char buf[kBuf8k];
    va_list ap;
    va_start(ap, fmt);
    const int n = str_vsprintf_s(buf, size, fmt, ap);
    va_end(ap);
    // Catches both a formatting error and a length that reaches size, so a shortened path is never
    // sent and cannot name a different file.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return vzsd_ctl_too_long(s, func);
    return vzsd_ctl_fctl_text(s, fd, cmd, buf);
}

// Passing null to a %s conversion is undefined, so optional texts go through here before they are
// formatted or sent.
const char* or_empty(const char* t) noexcept {
    return t != nullptr ? t : "";
}

// Fetches the next batch into d's buffer. A status; a failure closes the connection.
int fetch(vzsd_cli_dir* d) noexcept {
    vzsd_cli_ctx* s = d->ctx;
    const int32_t cap = s->rdir_size > 0 ? s->rdir_size : VZSD_RDIR_SIZE_DEF;
    if (d->batch == nullptr) {
        d->batch = static_cast<char*>(os_malloc(static_cast<size_t>(cap)));
        if (d->batch == nullptr)
            return VZSD_MEMORY_ERROR;
    }
    // packed will point into the session's reply buffer, which the next request may overwrite.
    // Unpacking at once into d->batch lets the caller make other requests on the session between
    // two reads.
    const void* packed = nullptr;
    int32_t plen = 0;
    int st = cli_readdir(s, d->fd, cap, &packed, &plen);
    if (st == VZSD_OK)
        st = vzsd_dir_batch_unpack(&s->pack, packed, plen, d->batch, cap, &d->batch_len);
    if (st == VZSD_SRV_ERROR)
        SD_LOG(LOG2_VERB, "ctx->last_error=%d\n", s->srv_errno);
    return st;
}

}  // namespace

// Sends one batch request and checks the reply in two stages: first that it parses, then that the
// server's errno is zero. *data and *len are written only on success.
int cli_readdir(vzsd_cli_ctx* s, uint64_t fd, int32_t cap, const void** data,
                int32_t* len) noexcept {
    if (blob_buf_begin(&s->msg, VZSD_ROOT_ID) != 0 || blobmsg_put_u64(&s->msg, "fd", fd) != 0 ||
        blobmsg_put_u32(&s->msg, "len", static_cast<uint32_t>(cap)) != 0)
        return VZSD_MEMORY_ERROR;
    const auto* root = reinterpret_cast<const blob_attr*>(s->msg.buf);
    // The same version test selects the line form in vzsd_cli_readdir, and the two must agree: the
    // newer form has 19 fields and the older 10, and a line with the wrong count is refused.
    const uint8_t code = s->srv_ver >= VZSD_SRV_VER_NS ? VZSD_REQ_READDIR_NS : VZSD_REQ_READDIR;
    int st = vzsd_send_request(s, code, s->msg.buf, static_cast<int32_t>(blob_padded_len(root)));
    if (st != VZSD_OK)
        return st;
    int32_t rlen = 0;
    if ((st = client_recv_response(s, &rlen)) != VZSD_OK)
        return st;
    blob_attr* tb[4] = {};
    if (cli_blobmsg_parse(kReaddir, 4, tb, vzsd_reply_body(s), vzsd_reply_body_len(s)) != 0) {
        SD_LOG(LOG2_ERR, "parse data error\n");
        return VZSD_NET_DATA_ERROR;
    }
    if (const auto eno = static_cast<int32_t>(blobmsg_get_u32(tb[0])); eno != 0) {
        s->srv_errno = eno;
        str_safecopy(s->srv_errstr, static_cast<const char*>(blobmsg_data_ptr(tb[1])));
        return VZSD_SRV_ERROR;
    }
    // The byte count comes from the size of the data field itself; the reply's separate len field
    // is not consulted.
    s->srv_errno = 0;
    *data = blobmsg_data_ptr(tb[3]);
    *len = static_cast<int32_t>(blobmsg_data_size(tb[3]));
    return VZSD_OK;
}

// The handle is allocated before the request, so running out of memory at that point leaves
// nothing open on the server.
vzsd_cli_dir* vzsd_cli_opendir2(vzsd_cli_ctx* s, const char* path, const char* pattern) noexcept {
    if (s == nullptr)
        return nullptr;
    vzsd_cli_dir* d = vzsd_cli_dir_new(s, 0);
    if (d == nullptr) {
        ERRP_SET(s->err, VERR_NO_MEMORY, "memory allocation failed");
        return nullptr;
    }
    const int st = cli_opendir(s, or_empty(path), or_empty(pattern), &d->fd);
    if (mapped(s, st) != 0 || vzsd_cli_handle_add(s, d) != 0) {
        // An OK status here means the open succeeded and adding the handle to the session failed,
        // which has no record yet. In the other case mapped has already recorded the status, and
        // it must not be overwritten.
        if (st == VZSD_OK)
            ERRP_SET(s->err, VERR_NO_MEMORY, "memory allocation failed");
        vzsd_cli_dir_free(d);
        return nullptr;
    }
    return d;
}

vzsd_cli_dir* vzsd_cli_opendir(vzsd_cli_ctx* s, const char* path) noexcept {
    return vzsd_cli_opendir2(s, path, nullptr);
}

vzsd_cli_dirent* vzsd_cli_readdir(vzsd_cli_dir* d) noexcept {
    if (d == nullptr || d->handle_type != VZSD_HANDLE_DIR)
        return nullptr;
    vzsd_cli_ctx* s = d->ctx;
    // -1 means no unread line is held. At the end of the listing the cursor stays on the empty
    // line instead, so further reads return null again without a request.
    if (d->cursor == -1) {
        const int st = fetch(d);
        if (st != VZSD_OK) {
            vzsd_cli_set_last_error(s, st);
            // The batch request failed: the whole session's connection is given up.
            if (s->conn.handle != nullptr)
                net_close(&s->conn);
            return nullptr;
        }
        d->cursor = 0;
    }
    // In a batch of 100 bytes whose last line break is at offset 99, the step returns that entry
    // and sets the cursor to -1, as 99 + 1 reaches the length. The next read then fetches.
    const int r = vzsd_dir_batch_step(d->batch, d->batch_len, &d->cursor,
                                      s->srv_ver >= VZSD_SRV_VER_NS, &d->ent.st, d->ent.name,
                                      sizeof d->ent.name, d->ent.text, sizeof d->ent.text);
    if (r != 1) {
        // 0: the end of the listing, the record cleared; else a content error.
        vzsd_cli_set_last_error(s, r == 0 ? VZSD_OK : r);
        return nullptr;
    }
    // Only entries handed out are counted, neither the end nor a failure.
    d->index++;
    vzsd_cli_set_last_error(s, VZSD_OK);
    return &d->ent;
}

// The position counts entries from the last seek target: after a seek to 100 and three successful
// reads it is 103.
uint64_t vzsd_cli_telldir(const vzsd_cli_dir* d) noexcept {
    return d != nullptr ? d->index : 0;
}

int vzsd_cli_seekdir(vzsd_cli_dir* d, uint64_t index) noexcept {
    if (d == nullptr)
        return -1;
    // The largest 64-bit value has 20 digits, so 32 bytes always hold it with its closing zero.
    char arg[32];
    (void)str_sprintf_s(arg, sizeof arg, "%llu", static_cast<unsigned long long>(index));
    if (vzsd_ctl_ioctl2(d->ctx, d->fd, VZSD_IOCTL2_SEEKDIR, arg, -1) != 0)
        return -1;
    // The position and cursor change only after the server has accepted the seek; on failure the
    // listing goes on from where it was.
    d->index = index;
    d->cursor = -1;  // the next read fetches a batch from the new position
    return 0;
}

int vzsd_cli_closedir(vzsd_cli_dir* d) noexcept {
    if (d == nullptr)
        return -1;
    vzsd_cli_ctx* s = d->ctx;
    int rc = 0;
    // Without a connection no close request is sent and the result stays 0.
    if (vzsd_cli_connected(s))
        rc = mapped(s, cli_closedir(s, d->fd));
    // The handle leaves the session's list before it is freed, so the list does not keep a
    // dangling pointer.
    vzsd_cli_handle_del(s, d);
    vzsd_cli_dir_free(d);
    return rc;
}

int vzsd_cli_get_statfs(vzsd_cli_ctx* s, const char* path, vzsd_cli_statfs* out) noexcept {
    return s != nullptr ? mapped(s, cli_statfs(s, or_empty(path), out)) : -1;
}

int vzsd_cli_stat_path(vzsd_cli_ctx* s, const char* path, vzsd_cli_stat* out) noexcept {
    return s != nullptr ? mapped(s, cli_stat_path(s, or_empty(path), out)) : -1;
}

int vzsd_cli_stat_path2(vzsd_cli_ctx* s, const char* path, vzsd_cli_stat* out) noexcept {
    return s != nullptr ? mapped(s, cli_stat_path2(s, or_empty(path), out)) : -1;
}

int vzsd_cli_set_path_data(void* h, const char* path, const char* name, const void* data,
                           uint32_t len, int32_t flags) noexcept {
    uint64_t fd = 0;
    vzsd_cli_ctx* s = cli_get_ctx(h, &fd);
    if (s == nullptr)
        return -1;
    return mapped(s, cli_set_path_data(s, or_empty(path), or_empty(name), flags, data, len));
}

// The handle is resolved here just for the version gate, before anything is formatted; path_cmd
// resolves it again to send. With a one-digit flag the path may have 4093 characters, since the
// tab and the digit bring it to 4095.
int vzsd_cli_remove2(void* h, const char* path, int32_t flag) noexcept {
    vzsd_cli_ctx* s = cli_get_ctx(h, nullptr);
    if (s == nullptr || vzsd_ctl_gate(s, VZSD_VER_1_7_8, "vzsd_cli_remove2") != 0)
        return -1;
    return path_cmd(h, VZSD_FCTL_REMOVE2, kBuf4k, "vzsd_cli_remove2", "%s\t%d", or_empty(path),
                    flag);
}

int vzsd_cli_rmdir2(void* h, const char* path, int32_t flag) noexcept {
    vzsd_cli_ctx* s = cli_get_ctx(h, nullptr);
    if (s == nullptr || vzsd_ctl_gate(s, VZSD_VER_1_7_8, "vzsd_cli_rmdir2") != 0)
        return -1;
    return path_cmd(h, VZSD_FCTL_RMDIR2, kBuf4k, "vzsd_cli_rmdir2", "%s\t%d", or_empty(path), flag);
}

namespace {
// The three times come first, then their _ns parts in the same order: access, write, create. Path
// "a" with times 1, 2, 3 and parts 4, 5, 6 gives a, 1, 2, 3, 4, 5, 6 separated by tabs.
int times_cmd(void* h, int32_t cmd, const char* func, const char* path,
              const vzsd_cli_times* t) noexcept {
    if (t == nullptr)
        return -1;
    return path_cmd(h, cmd, kBuf8k, func, "%s\t%llu\t%llu\t%llu\t%u\t%u\t%u", or_empty(path),
                    static_cast<unsigned long long>(t->time_access),
                    static_cast<unsigned long long>(t->time_write),
                    static_cast<unsigned long long>(t->time_create), t->time_access_ns,
                    t->time_write_ns, t->time_create_ns);
}
}  // namespace

int vzsd_cli_set_path_times(void* h, const char* path, const vzsd_cli_times* t) noexcept {
    return times_cmd(h, VZSD_FCTL_SET_PATH_TIMES, "vzsd_cli_set_path_times", path, t);
}

int vzsd_cli_set_path_times2(void* h, const char* path, const vzsd_cli_times* t) noexcept {
    return times_cmd(h, VZSD_FCTL_SET_PATH_TIMES2, "vzsd_cli_set_path_times2", path, t);
}

// In this and the commands below, the order of the fields in the format is what the server
// receives, and __func__ names the command if the text is too long.
int vzsd_cli_path10016(void* h, const char* path, const char* text, uint32_t v) noexcept {
    return path_cmd(h, 10016, kBuf8k, __func__, "%s\t%s\t%u", or_empty(path), or_empty(text), v);
}
// With the 4096 limit and a ten-digit v, the path may have at most 4084 characters.
int vzsd_cli_path10018(void* h, const char* path, uint32_t v) noexcept {
    return path_cmd(h, 10018, kBuf4k, __func__, "%s\t%u", or_empty(path), v);
}
int vzsd_cli_path10019(void* h, const char* path, uint32_t v) noexcept {
    return path_cmd(h, 10019, kBuf8k, __func__, "%s\t%u", or_empty(path), v);
}
int vzsd_cli_path10020(void* h, const char* path, uint32_t v) noexcept {
    return path_cmd(h, 10020, kBuf8k, __func__, "%s\t%u", or_empty(path), v);
}
// The cast matches %llu on platforms where uint64_t is unsigned long, as variadic arguments are
// not converted.
int vzsd_cli_path10021(void* h, const char* path, uint32_t v, uint64_t w) noexcept {
    return path_cmd(h, 10021, kBuf8k, __func__, "%s\t%u\t%llu", or_empty(path), v,
                    static_cast<unsigned long long>(w));
}
int vzsd_cli_path10022(void* h, const char* path, uint32_t v) noexcept {
    return path_cmd(h, 10022, kBuf8k, __func__, "%s\t%u", or_empty(path), v);
}
// Path and text share one limit: together with the tab they must stay below 8192 characters.
int vzsd_cli_path10023(void* h, const char* path, const char* text) noexcept {
    return path_cmd(h, 10023, kBuf8k, __func__, "%s\t%s", or_empty(path), or_empty(text));
}
int vzsd_cli_path10024(void* h, const char* path, const char* text) noexcept {
    return path_cmd(h, 10024, kBuf8k, __func__, "%s\t%s", or_empty(path), or_empty(text));
}
int vzsd_cli_path10025(void* h, const char* path, uint32_t v) noexcept {
    return path_cmd(h, 10025, kBuf4k, __func__, "%s\t%u", or_empty(path), v);
}
int vzsd_cli_path10026(void* h, const char* path, uint32_t v) noexcept {
    return path_cmd(h, 10026, kBuf4k, __func__, "%s\t%u", or_empty(path), v);
}
int vzsd_cli_path10027(void* h, const char* path, uint32_t a, uint32_t b) noexcept {
    return path_cmd(h, 10027, kBuf4k, __func__, "%s\t%u\t%u", or_empty(path), a, b);
}
int vzsd_cli_path10028(void* h, const char* path, uint32_t a, uint32_t b) noexcept {
    return path_cmd(h, 10028, kBuf4k, __func__, "%s\t%u\t%u", or_empty(path), a, b);
}
// The value is signed here, so -1 is sent as "-1" and not as a large unsigned number.
int vzsd_cli_path10035(void* h, const char* path, int64_t v) noexcept {
    return path_cmd(h, 10035, kBuf8k, __func__, "%s\t%lli", or_empty(path),
                    static_cast<long long>(v));
}
