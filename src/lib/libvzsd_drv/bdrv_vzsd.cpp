// The remote disk driver: probe, open (connect, remote open, descriptor information),
// close, the four transfer slots, size and the control codes; the table at the end.
#include "libvzsd_drv/bdrv_vzsd.h"

#include <cstring>
#include <new>

#include "libblock/bdrv_pending.h"
#include "libpal/comm/verr.h"
#include "libpal/string/str_url.h"
#include "libvzcli/url_shown.h"
#include "libvzsd/sd_ctl.h"
#include "libvzsd/sd_file.h"

#define VZD_LOG(flags, ...) LOG2_AT("block2", (flags), __VA_ARGS__)

namespace {

// Per-device state.
struct vzsd_handle {
    vzsd_cli_ctx* s;     // the session
    vzsd_cli_file* f;    // the remote file
    vzsd_cli_info info;  // descriptor information taken at open
    errp* err;           // the device's record, which the session fills
};

int bdrv_vzsd_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return bd_name_starts(path, "vzp://") || bd_name_starts(path, "vzps://") ? 0 : 1;
}

void* bdrv_vzsd_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    char shown[URL_TEXT_SIZE];
    vzsd_cli_ctx* s = vzsd_cli_connect(url, args->cancel, &dev->err);
    if (s == nullptr) {
        VZD_LOG(LOG2_DBG, "vzsd_cli_connect [%s] failed\n", url_shown(url, shown));
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (url_get_path(url, path) != 0) {
        VZD_LOG(LOG2_DBG, "url_get_path [%s] failed\n", url_shown(url, shown));
        ERRP_SET(&dev->err, VERR_PARAM, "no path in [%s]", shown);
        vzsd_cli_exit(s);
        return nullptr;
    }
    VZD_LOG(LOG2_DBG, "path=[%s]\n", path);
    vzsd_cli_file* f = vzsd_cli_open(s, path, args->flags);
    if (f == nullptr) {
        VZD_LOG(LOG2_DBG, "vzsd_cli_open [%s] oflag=0x%x error: %s\n", url_shown(url, shown),
                static_cast<unsigned>(args->flags), vzsd_cli_last_error_text(s));
        vzsd_cli_exit(s);  // the reason stays in the device's error record
        return nullptr;
    }
    auto* h = new (std::nothrow) vzsd_handle{s, f, {}, &dev->err};
    if (h == nullptr || vzsd_cli_ioctl(f, VZSD_IOCTL_GET_INFO, &h->info, sizeof h->info) != 0) {
        if (h == nullptr)
            ERRP_SET(&dev->err, VERR_NO_MEMORY, "memory allocation failed");
        else
            VZD_LOG(LOG2_DBG, "vzsd_cli_ioctl get_info error: %s\n", vzsd_cli_last_error_text(f));
        delete h;
        errp kept = dev->err;
        vzsd_cli_close(f);
        vzsd_cli_exit(s);
        dev->err = kept;
        return nullptr;
    }
    if (dev->sector_size == 0)
        dev->sector_size = h->info.sector_bytes;
    dev->size = static_cast<int64_t>(h->info.len);
    dev->pos_track = 1;
    return h;
}

// The server's answer to the close is the last word on a written file (its own close
// may fail): a refusal is the device's failure, with the server's reason. Ending the
// session afterwards must not overwrite that reason.
int bdrv_vzsd_close(void* handle) {
    auto* h = static_cast<vzsd_handle*>(handle);
    if (h == nullptr)
        return 0;
    const int r = vzsd_cli_close(h->f);
    errp kept{};
    if (r != 0)
        errp_copy(&kept, h->err);
    vzsd_cli_exit(h->s);
    if (r != 0)
        errp_copy(h->err, &kept);
    delete h;
    return r != 0 ? -1 : 0;
}

int64_t bdrv_vzsd_read(bd_dev* /*dev*/, void* handle, int64_t off, void* buf, uint32_t len) {
    return vzsd_cli_read(static_cast<vzsd_handle*>(handle)->f, buf, len, off);
}

// The server is asked for the plain length; only the buffer's capacity bounds the packed
// bytes it may send back.
int64_t bdrv_vzsd_readz(bd_dev* /*dev*/, void* handle, int64_t off, void* buf, uint32_t len,
                        uint32_t cap, uint32_t* zlen) {
    return vzsd_cli_readz(static_cast<vzsd_handle*>(handle)->f, buf, len, cap, zlen, off);
}

// The whole length or -1: the server's short count (its own write was short) is
// continued after the bytes it took, so the next request meets the server's reason (a
// full disk) and reports it; a request that moves nothing fails as a full disk.
int64_t bdrv_vzsd_write(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len) {
    vzsd_cli_file* f = static_cast<vzsd_handle*>(handle)->f;
    const auto* p = static_cast<const unsigned char*>(buf);
    uint32_t done = 0;
    do {
        const int64_t at = off == -1 ? -1 : off + done;
        const int64_t n = vzsd_cli_write(f, p + done, len - done, at);
        if (n < 0)
            return -1;  // the session filled the record
        if (n == 0 && len != 0) {
            ERRP_SET(&dev->err, VERR_DISK_FULL, "remote write of %u bytes at offset=%lld took none",
                     len - done, static_cast<long long>(off == -1 ? -1 : off + done));
            return -1;
        }
        if (n > static_cast<int64_t>(len - done)) {
            ERRP_SET(&dev->err, VERR_PROTOCOL, "remote write of %u bytes answered %lld", len - done,
                     static_cast<long long>(n));
            return -1;
        }
        done += static_cast<uint32_t>(n);
    } while (done < len);
    return len;
}

// A packed block is stored whole or not at all: a reply for another length is refused.
int64_t bdrv_vzsd_writez(bd_dev* dev, void* handle, int64_t off, const void* buf, uint32_t len,
                         uint32_t zlen) {
    const int64_t n = vzsd_cli_writez(static_cast<vzsd_handle*>(handle)->f, buf, len, zlen, off);
    if (n >= 0 && n != static_cast<int64_t>(len)) {
        ERRP_SET(&dev->err, VERR_PROTOCOL,
                 "remote packed write of %u bytes at offset=%lld answered %lld", len,
                 static_cast<long long>(off), static_cast<long long>(n));
        return -1;
    }
    return n;
}

int64_t bdrv_vzsd_size(bd_dev* /*dev*/, void* handle) {
    return vzsd_cli_get_len(static_cast<vzsd_handle*>(handle)->f);
}

int put_i32(void* arg, int32_t v) {
    if (arg == nullptr)
        return -1;
    memcpy(arg, &v, sizeof v);
    return 0;
}

// Code 28: positions and size from the server, kind and text from the open.
int raw_info(vzsd_handle* h, void* arg) {
    if (arg == nullptr)
        return -1;
    const int64_t off = vzsd_cli_get_offset(h->f);
    const int64_t size = off < 0 ? -1 : vzsd_cli_get_len(h->f);
    if (off < 0 || size < 0)
        return -1;
    auto* raw = static_cast<bd_raw_info*>(arg);
    raw->kind = h->info.type;
    raw->size = size;
    raw->offset = off;
    raw->sector_size = h->info.sector_bytes;
    static_assert(sizeof raw->text == sizeof h->info.info);
    memcpy(raw->text, h->info.info, sizeof raw->text);
    raw->text[sizeof raw->text - 1] = '\0';
    return 0;
}

// Hashing, counting, fill and chained transfers run on the server next to the data; the
// block record of each code becomes the matching client operation.
int64_t server_work(vzsd_handle* h, int code, void* arg, uint32_t len) {
    if (arg == nullptr)
        return -1;
    vzsd_cli_file* f = h->f;
    switch (code) {
        case BLOCK_CHAIN_READ:
        case BLOCK_CHAIN_WRITE: {
            const auto* r = static_cast<const bd_chain_req*>(arg);
            const auto rl = static_cast<int32_t>(r->req_len);
            const auto rs = static_cast<int32_t>(r->rep_size);
            return code == BLOCK_CHAIN_READ ? vzsd_cli_chain_read(f, r->req, rl, r->rep, rs)
                                            : vzsd_cli_chain_write(f, r->req, rl, r->rep, rs);
        }
        case BLOCK_PWRITEX: {
            const auto* r = static_cast<const bd_pwritex_req*>(arg);
            return vzsd_cli_pwritex(f, r->fill, r->len, r->offset);
        }
        case BLOCK_HASH_INIT: {
            const auto* r = static_cast<const bd_hash_req*>(arg);
            char state[BD_HASH_STATE_SIZE];
            memcpy(state, r->ctx_str, sizeof state);
            state[sizeof state - 1] = '\0';
            return vzsd_cli_hash_init(f, r->mode, r->block_size, r->use_thread_pool, state);
        }
        case BLOCK_COUNT_INIT: {
            const auto* r = static_cast<const bd_count_req*>(arg);
            char counters[BD_COUNT_STATE_SIZE];
            memcpy(counters, r->ctx_str, sizeof counters);
            counters[sizeof counters - 1] = '\0';
            return vzsd_cli_bcount_init(f, static_cast<int32_t>(r->param), r->block_size,
                                        r->use_thread_pool, counters);
        }
        case BLOCK_HASH_CAL:
        case BLOCK_COUNT_CAL: {
            const auto* r = static_cast<const bd_cal_req*>(arg);
            const auto size = static_cast<int32_t>(r->text_size);
            if (r->text == nullptr || size <= 0) {
                // The caller wants no state text: a scratch room takes it.
                char scratch[BD_HASH_STATE_SIZE];
                return code == BLOCK_HASH_CAL
                           ? vzsd_cli_hash_get(f, r->offset, r->len, scratch, sizeof scratch)
                           : vzsd_cli_bcount_get(f, r->offset, r->len, scratch, sizeof scratch);
            }
            return code == BLOCK_HASH_CAL
                       ? vzsd_cli_hash_get(f, r->offset, r->len, r->text, size)
                       : vzsd_cli_bcount_get(f, r->offset, r->len, r->text, size);
        }
        case BLOCK_HASH_GET_DIGEST: {
            const auto* r = static_cast<const bd_hash_out_req*>(arg);
            return vzsd_cli_bd_ioctl22(f, r->bits, r->buf, static_cast<int32_t>(r->size));
        }
        case BLOCK_HASH_GET_PSTR: {
            const auto* r = static_cast<const bd_hash_out_req*>(arg);
            return vzsd_cli_hash_get2(f, static_cast<char*>(r->buf), static_cast<int32_t>(r->size));
        }
        case BLOCK_PWRITEX_INIT:
            return vzsd_cli_bd_ioctl26(f, static_cast<uint32_t>(*static_cast<int32_t*>(arg)), len);
        case BLOCK_GET_HASH_ALGO: {
            uint64_t mask = 0;
            if (vzsd_cli_get_hash_algo(f, &mask) != 0)
                return -1;
            memcpy(arg, &mask, sizeof mask);
            return 0;
        }
        default:
            return -1;
    }
}

int bdrv_vzsd_ioctl(bd_dev* dev, void* handle, int code, void* arg, uint32_t len) {
    auto* h = static_cast<vzsd_handle*>(handle);
    switch (code) {
        case BLOCK_SYNC:
            return vzsd_cli_fsync(h->f);
        case BLOCK_SET_OFFSET:
            return arg != nullptr && vzsd_cli_seek(h->f, *static_cast<int64_t*>(arg), 0) >= 0 ? 0
                                                                                              : -1;
        case BLOCK_SET_SIZE:
            return arg != nullptr ? vzsd_cli_ftruncate(h->f, *static_cast<int64_t*>(arg)) : -1;
        case BLOCK_COMPLETE:
            return 0;
        case BLOCK_GET_PACK_TYPE:
            return put_i32(arg, h->s->pack.id);
        case BLOCK_IS_FILE:
            return put_i32(arg, vzsd_cli_is_v182(h->f));
        case BLOCK_GET_RAW_INFO:
            return raw_info(h, arg);
        case BLOCK_CHAIN_READ:
        case BLOCK_CHAIN_WRITE:
        case BLOCK_PWRITEX:
        case BLOCK_HASH_INIT:
        case BLOCK_HASH_CAL:
        case BLOCK_HASH_GET_DIGEST:
        case BLOCK_HASH_GET_PSTR:
        case BLOCK_COUNT_INIT:
        case BLOCK_COUNT_CAL:
        case BLOCK_PWRITEX_INIT:
        case BLOCK_GET_HASH_ALGO:
            return static_cast<int>(server_work(h, code, arg, len));
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported.");
            VZD_LOG(LOG2_ERR, "invliad cmd_code=%d\n", code);
            return -1;
    }
}

}  // namespace

const bd_drv bdrv_vzsd = {
    .type = BD_DRV_VZSD,              // remote disks of the vzsd server
    .user = nullptr,                  // no user data
    .name = "vzsd",                   //
    .exts = nullptr,                  // plug-ins only
    .support_open = 0,                // plug-ins only
    .bdrv_probe = bdrv_vzsd_probe,    // vzp:// and vzps://, any case
    .bdrv_open = bdrv_vzsd_open,      // connect, log in, open the remote file
    .bdrv_close = bdrv_vzsd_close,    // close the file, end the session
    .bdrv_read = bdrv_vzsd_read,      // split reads with the read restart
    .bdrv_readz = bdrv_vzsd_readz,    // packed blocks as they come
    .bdrv_write = bdrv_vzsd_write,    // split writes
    .bdrv_writez = bdrv_vzsd_writez,  // packed blocks as they are
    .bdrv_size = bdrv_vzsd_size,      // the server's length of the file
    .bdrv_ioctl = bdrv_vzsd_ioctl,    // remote control codes
    .caps = BD_CAP_EXTEND,            // its size may be tested by growing it
    .bdrv_pread_mt = nullptr,         // reads on one thread
};

int bdrv_vzsd_register() noexcept {
    vzsd_cli_init();
    if (bd_init() != 0)
        return -1;
    return bd_drv_register(&bdrv_vzsd);
}

void bdrv_vzsd_fini() noexcept {
    vzsd_cli_fini();
}
