// Remote-disk client, remote files: the open forms, the split transfers with the read
// restart, seek, flush, length and the per-file time-outs. See sd_file.h.
#include "libvzsd/sd_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "libpal/comm/verr.h"
#include "libvzsd/sd_req_pack.h"

// Opens, transfers and closes remote files through handles that keep the session, the path, the
// server's descriptor and the position reached. An open form builds a handle with make() and hands
// the request's status to opened(), which registers or discards it. Plain reads and writes run
// prepare() once, then loop over pieces and advance h->offset after each good reply; the packed
// forms send a single request. h->offset ties the parts together: positioned pieces are sent with
// it, seek reloads it from the server, and the read restart resumes from it on a new connection.
#define SD_LOG(flags, ...) LOG2_AT("sdcli", (flags), __VA_ARGS__)

namespace {

enum open_kind : uint8_t { OPEN_PLAIN = 10, OPEN_WIN = 24, OPEN_FLAG = 25 };

// A failure that a restart cannot mend: the file is gone, not the link; or one that must
// not be mended: the user stopped the transfer.
bool restart_hopeless(const vzsd_cli_ctx* s, uint32_t piece) noexcept {
    // The piece test bounds the loop in vzsd_cli_read: after a restart the block size equals
    // VZSD_RESTART_BLOCK, so a second failure returns -1. Without an error record the code counts
    // as 0 and the two size tests decide.
    const int code = s->err != nullptr ? s->err->code : 0;
    return code == VERR_DEV_NO_DEVICE || code == VERR_FILE_NOT_FOUND || code == VERR_CANCELLED ||
           piece <= static_cast<uint32_t>(VZSD_RESTART_BLOCK) ||
           s->max_read >= VZSD_RESTART_MAX_READ;
}

// The new handle joins its session once the server gave it a descriptor.
vzsd_cli_file* opened(vzsd_cli_ctx* s, vzsd_cli_file* f, int st) noexcept {
    if (vzsd_cli_status(s, st) != VZSD_OK) {
        vzsd_cli_file_free(f);
        return nullptr;
    }
    // The server already holds an open descriptor here, so a failed registration must close it
    // before the handle that stores its number is freed.
    if (vzsd_cli_handle_add(s, f) != 0) {
        cli_close(s, f->fd);
        vzsd_cli_file_free(f);
        ERRP_SET(s->err, VERR_NO_MEMORY, "memory allocation failed");
        return nullptr;
    }
    return f;
}

vzsd_cli_file* make(vzsd_cli_ctx* s, const char* path, int32_t mode, open_kind kind) noexcept {
    vzsd_cli_file* f = vzsd_cli_file_new(s, path, mode);
    if (f == nullptr)
        ERRP_SET(s->err, VERR_NO_MEMORY, "memory allocation failed");
    else
        f->open_req = kind;
    return f;
}

// Step 1 and 2 of every transfer: the pending time-out, and the position of an offset
// given (a seek for servers without positioned requests). false ends the transfer.
bool prepare(vzsd_cli_file* h, int64_t offset, bool read, bool move) noexcept {
    vzsd_cli_ctx* s = h->ctx;
    // The flag is cleared after success only, so a failed setting ends this read and is tried
    // again by the next one. With a read_timeout of 30000 the server is given 29000 ms.
    if (read && h->rd_timeout != 0) {
        // The server gives up on a stuck read one second before the client does.
        if (vzsd_cli_set_fd_read_timeout(h, s->read_timeout - 1000) < 0)
            return false;
        h->rd_timeout = 0;
    }
    // Unlike the read side, a failed setting does not stop the write, and the next write does not
    // try it again.
    if (!read && h->wr_timeout != 0) {
        (void)vzsd_cli_set_fd_write_timeout(h, s->write_timeout);
        h->wr_timeout = 0;
    }
    if (offset != -1) {
        if (s->v164 == 0 && vzsd_cli_seek(h, offset, 0) == -1)
            return false;
        // The plain transfer loops send h->offset with each piece, so it has to start at the
        // offset the caller gave.
        if (move)
            h->offset = static_cast<uint64_t>(offset);
    }
    return true;
}

// Must agree with prepare(): when an offset is given and this is false, the seek made there has
// already placed the server's position for the sequential request.
bool positioned(const vzsd_cli_ctx* s, int64_t offset) noexcept {
    return s->v164 != 0 && offset != -1;
}

// The piece of a transfer with left bytes to go (a session without a block size uses
// the default, so that a piece is never empty while bytes are left).
uint32_t piece_of(const vzsd_cli_ctx* s, uint32_t left) noexcept {
    // With 500000 bytes left and a block size of 204800 the pieces are 204800, 204800 and 90400.
    // With nothing left the piece is 0, so a transfer of length 0 still sends one request.
    const int32_t bs = s->block_size > 0 ? s->block_size : VZSD_BLOCK_SIZE_DEF;
    return std::min(left, static_cast<uint32_t>(bs));
}

}  // namespace

// ---- open and close -----------------------------------------------------------------------

vzsd_cli_file* vzsd_cli_open(vzsd_cli_ctx* s, const char* path, int32_t mode) noexcept {
    if (s == nullptr)
        return nullptr;
    // The gates run before the handle exists, so a refusal has nothing to free. A mode with both
    // bits, 0x110000, must pass both.
    if (((mode & VZSD_OPEN_MODE_167) != 0 && !vzsd_cli_gate(s, "1.6.7", __func__)) ||
        ((mode & VZSD_OPEN_MODE_182) != 0 && !vzsd_cli_gate(s, "1.8.2", __func__)))
        return nullptr;
    vzsd_cli_file* f = make(s, path, mode, OPEN_PLAIN);
    if (f == nullptr)
        return nullptr;
    // The request runs while the arguments are evaluated, so f->fd is filled before opened()
    // registers the handle.
    return opened(s, f, cli_open(s, f->path, mode, &f->fd));
}

vzsd_cli_file* vzsd_cli_open2(vzsd_cli_ctx* s, const char* path, int32_t flag,
                              int32_t mode) noexcept {
    if (s == nullptr)
        return nullptr;
    vzsd_cli_file* f = make(s, path, mode, OPEN_FLAG);
    if (f == nullptr)
        return nullptr;
    return opened(s, f, cli_open2(s, f->path, flag, mode, &f->fd));
}

vzsd_cli_file* vzsd_cli_wopen(vzsd_cli_ctx* s, const char* path, int32_t desire_access,
                              int32_t share_mode, const char* sec_attrib, int32_t creat_disp,
                              int32_t flag_attrib, int32_t temp_handle) noexcept {
    if (s == nullptr)
        return nullptr;
    vzsd_cli_file* f = make(s, path, 0, OPEN_WIN);
    if (f == nullptr)
        return nullptr;
    // The cast keeps a negative temp_handle from being sign-extended when cli_wopen widens it to
    // 64 bits: -1 travels as 4294967295.
    return opened(s, f,
                  cli_wopen(s, f->path, desire_access, share_mode, sec_attrib, creat_disp,
                            flag_attrib, static_cast<uint32_t>(temp_handle), &f->fd));
}

int vzsd_cli_close(vzsd_cli_file* h) noexcept {
    if (h == nullptr)
        return -1;
    vzsd_cli_ctx* s = h->ctx;
    int st = VZSD_OK;
    // Without a connection no request goes out, st stays VZSD_OK and the result is 0.
    if (vzsd_cli_connected(s))
        st = vzsd_cli_status(s, cli_close(s, h->fd));
    // The session has to drop the handle before its memory goes, or it would keep a dangling
    // pointer.
    vzsd_cli_handle_del(s, h);
    vzsd_cli_file_free(h);
    return st == VZSD_OK ? 0 : -1;
}

// ---- transfers ----------------------------------------------------------------------------

int vzsd_cli_restart_work(vzsd_cli_file* h) noexcept {
    vzsd_cli_ctx* s = h->ctx;
    SD_LOG(LOG2_DBG, "==>\n");
    if (vzsd_cli_reconnect(s) != 0)
        return -1;
    // The reopen overwrites h->fd, and the seek below as well as the repeated read piece use the
    // new descriptor.
    if (vzsd_cli_status(s, cli_open(s, h->path, h->mode, &h->fd)) != VZSD_OK)
        return -1;
    // The new descriptor has no time-outs yet. The running transfer is already past prepare(), so
    // on Windows servers the next read and the next write set them.
    h->rd_timeout = s->windows;
    h->wr_timeout = s->windows;
    // h->offset counts only bytes whose reply arrived, so this lands at the start of the piece
    // that failed.
    const int64_t r = vzsd_cli_seek(h, static_cast<int64_t>(h->offset), 0);
    if (r == -1) {
        SD_LOG(LOG2_ERR, "seek: offset=%llu ctx->offset=%llu error\n",
               static_cast<unsigned long long>(r), static_cast<unsigned long long>(h->offset));
        return -1;
    }
    if (const int pr = vzsd_cli_ioctl(s, VZSD_IOCTL_PACK, s->pack.name, -1); pr != 0) {
        SD_LOG(LOG2_ERR, "vzsd_cli_ioctl VZSD_IOCTL_PACK %s error=%d\n", s->pack.name, pr);
        return -1;
    }
    return 0;
}

int64_t vzsd_cli_read(vzsd_cli_file* h, void* buf, uint32_t len, int64_t offset) noexcept {
    if (h == nullptr || (buf == nullptr && len > 0))
        return -1;
    vzsd_cli_ctx* s = h->ctx;
    if (!prepare(h, offset, true, true))
        return -1;
    auto* at = static_cast<unsigned char*>(buf);
    int64_t total = 0;
    uint32_t left = len;
    for (;;) {
        const uint32_t piece = piece_of(s, left);
        int32_t got = 0;
        // h->offset, not offset, is sent because it moves on with each piece; offset serves only
        // to choose the request form.
        const int st = positioned(s, offset)
                           ? cli_pread(s, h->fd, at, piece, static_cast<int64_t>(h->offset), &got)
                           : cli_read(s, h->fd, at, piece, &got);
        if (vzsd_cli_status(s, st) == VZSD_OK) {
            total += got;
            s->max_read = std::max(s->max_read, got);
            h->offset += static_cast<uint64_t>(got);
            at += got;
            left -= piece;
            // A reply shorter than its piece ends the read, with total as the count. Subtracting
            // piece instead of got above is therefore exact whenever the loop goes on.
            if (left == 0 || static_cast<uint32_t>(got) < piece)
                return total;
            continue;
        }
        if (restart_hopeless(s, piece))
            return -1;
        // at, left and total stay as they were, so the loop asks again for the failed piece only,
        // now in smaller parts. If the first piece of a 1000000 byte read fails, four pieces of
        // 204800 and one of 180800 follow.
        s->block_size = VZSD_RESTART_BLOCK;
        SD_LOG(LOG2_DBG, "ctx->block_size=%d!!\n", s->block_size);
        if (vzsd_cli_restart_work(h) != 0)
            return -1;
    }
}

// Sends len as one request, neither split by the block size nor restarted after a failure. *zlen
// is written on success only.
int64_t vzsd_cli_readz(vzsd_cli_file* h, void* buf, uint32_t len, uint32_t cap, uint32_t* zlen,
                       int64_t offset) noexcept {
    if (h == nullptr)
        return -1;
    vzsd_cli_ctx* s = h->ctx;
    if (!prepare(h, offset, true, true))
        return -1;
    int32_t got = 0;
    uint32_t packed = 0;
    const int st = positioned(s, offset)
                       ? cli_preadz(s, h->fd, buf, len, cap, offset, &got, &packed)
                       : cli_readz(s, h->fd, buf, len, cap, &got, &packed);
    if (vzsd_cli_status(s, st) != VZSD_OK)
        return -1;
    if (zlen != nullptr)
        *zlen = packed;
    return got;
}

int64_t vzsd_cli_write(vzsd_cli_file* h, const void* data, uint32_t len, int64_t offset) noexcept {
    if (h == nullptr)
        return -1;
    vzsd_cli_ctx* s = h->ctx;
    if (!prepare(h, offset, false, true))
        return -1;
    const auto* at = static_cast<const unsigned char*>(data);
    int64_t total = 0;
    uint32_t left = len;
    for (;;) {
        const uint32_t piece = piece_of(s, left);
        int32_t put = 0;
        const int st = positioned(s, offset)
                           ? cli_pwrite(s, h->fd, at, piece, static_cast<int64_t>(h->offset), &put)
                           : cli_write(s, h->fd, at, piece, &put);
        // A failed piece makes the whole result -1 even if earlier pieces were written; h->offset
        // still counts those.
        if (vzsd_cli_status(s, st) != VZSD_OK)
            return -1;
        h->offset += static_cast<uint64_t>(put);
        left -= piece;
        total += put;
        if (at != nullptr)
            at += piece;
        if (left == 0 || static_cast<uint32_t>(put) < piece)
            return total;
    }
}

// One request without splitting. prepare() is called with move false, so it does not itself set
// h->offset to the given offset.
int64_t vzsd_cli_writez(vzsd_cli_file* h, const void* data, uint32_t len, uint32_t zlen,
                        int64_t offset) noexcept {
    if (h == nullptr)
        return -1;
    vzsd_cli_ctx* s = h->ctx;
    if (!prepare(h, offset, false, false))
        return -1;
    int32_t put = 0;
    const int st = positioned(s, offset) ? cli_pwritez(s, h->fd, data, len, zlen, offset, &put)
                                         : cli_writez(s, h->fd, data, len, zlen, &put);
    return vzsd_cli_status(s, st) == VZSD_OK ? put : -1;
}

// ---- position, length, flush ------------------------------------------------------------

int64_t vzsd_cli_seek(vzsd_cli_file* h, int64_t offset, int mode) noexcept {
    if (h == nullptr)
        return -1;
    vzsd_cli_ctx* s = h->ctx;
    SD_LOG(LOG2_VERB, "offset=%llu mode=%d\n", static_cast<unsigned long long>(offset), mode);
    int64_t pos = 0;
    if (vzsd_cli_status(s, cli_seek(s, h->fd, offset, mode, &pos)) != VZSD_OK)
        return -1;
    // Take the server's answer, not the argument: for modes 1 and 2 only the server knows the
    // resulting position.
    h->offset = static_cast<uint64_t>(pos);
    return pos;
}

int vzsd_cli_fsync(vzsd_cli_file* h) noexcept {
    if (h == nullptr)
        return -1;
    return vzsd_cli_status(h->ctx, cli_fsync(h->ctx, h->fd)) == VZSD_OK ? 0 : -1;
}

int vzsd_cli_ftruncate(vzsd_cli_file* h, int64_t len) noexcept {
    if (h == nullptr)
        return -1;
    if (vzsd_cli_status(h->ctx, cli_ftruncate(h->ctx, h->fd, len)) != VZSD_OK)
        return -1;
    // A seek of 0 from the current position moves nothing but reloads h->offset. If it fails the
    // result is -1 although the length was already set.
    return vzsd_cli_seek(h, 0, 1) == -1 ? -1 : 0;
}

namespace {

bool info_of(void* handle, vzsd_cli_info* info) noexcept {
    uint64_t fd = 0;
    vzsd_cli_ctx* s = cli_get_ctx(handle, &fd);
    return s != nullptr && vzsd_cli_status(s, cli_get_info(s, fd, info)) == VZSD_OK;
}

int set_fd_timeout(void* handle, int32_t cmd, int32_t ms, const char* what) noexcept {
    char text[16];
    // The value travels as decimal text; the longest, -2147483648, needs 12 bytes with its zero.
    snprintf(text, sizeof text, "%d", static_cast<int>(ms));
    const int r = vzsd_cli_ioctl(handle, cmd, text, -1);
    if (r < 0)
        SD_LOG(LOG2_WARN, "warn: %s %s\n", what, vzsd_cli_last_error_text(handle));
    return r;
}

}  // namespace

int64_t vzsd_cli_get_len(void* handle) noexcept {
    vzsd_cli_info info{};
    return info_of(handle, &info) ? static_cast<int64_t>(info.len) : -1;
}

// Asks the server in each call and leaves h->offset as it is.
int64_t vzsd_cli_get_offset(void* handle) noexcept {
    vzsd_cli_info info{};
    return info_of(handle, &info) ? static_cast<int64_t>(info.offset) : -1;
}

int vzsd_cli_set_fd_read_timeout(void* handle, int32_t ms) noexcept {
    return set_fd_timeout(handle, VZSD_IOCTL_RD_TIMEOUT, ms, "set_read_timeout");
}

int vzsd_cli_set_fd_write_timeout(void* handle, int32_t ms) noexcept {
    return set_fd_timeout(handle, VZSD_IOCTL_WR_TIMEOUT, ms, "set_write_timeout");
}
