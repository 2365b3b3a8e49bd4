// Block reads of a pass with their error handling.
//
// Every plain read asks for the whole block (bd_pread_full): pipes, FIFOs and sockets give
// whole blocks like files, so count= counts whole blocks and image writers see one short
// block at most, the last. A failed read is sorted by its class: a stop request ends the
// pass (-8); with conv=noerror every failure ends it; a damaged image or reply (a format
// error) ends the run with the reason, unless conv=bad_read asked for fills; codes no retry
// can cure end it with -1; other failures end it with -3 so the retry decision may reopen
// both sides. Damaged sectors (medium errors) never end the pass, and the bytes read before
// the failure are kept: without conv=bad_read the rest of the block is zeroed (the run then
// ends with status 9); with it the rest is reread in chunks, each gathered as a block read
// is, and from where a chunk's read stops at a failure sector by sector at the sectors' own
// offsets, so only what stays unreadable is filled with the pattern. Both count as bad
// bytes, once, when the block reaches the output.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "libdd/dd_hash.h"
#include "libdd/dd_int.h"
#include "libpal/env/os_console.h"

namespace {

dd_side side_of(dd_ctx* ctx, bd_dev* dev) {
    const bool in = dev == ctx->in;
    return dd_side{dev, dev->sector_size, in ? ctx->in_url_kind : ctx->out_url_kind,
                   in ? ctx->in_name : ctx->out_name};
}

// With conv=bad_read a damaged record is filled like a damaged sector.
bool fillable(int code) {
    return dd_is_bad_sector(code) || dd_is_format_error(code);
}

// A failure inside the damaged-area walk that is not a damaged sector.
int walk_failure(const dd_side& side) {
    return side.url_kind == DD_URL_FILE ? DD_ERR_FATAL : DD_ERR_IO;
}

void fill_pattern(dd_ctx* ctx, unsigned char* p, uint32_t len) {
    for (uint32_t at = 0; at < len; at += DD_BAD_FILL_MAX)
        memcpy(p + at, ctx->bad_fill, std::min<uint32_t>(DD_BAD_FILL_MAX, len - at));
}

// One piece of the sector walk, never across a sector's end: up to bad_retry_count reads,
// else the pattern (added to *bad). The bytes it takes up: all of them, read or filled; fewer
// where a read stopped short at a failure inside it (the walk goes on from there, at its own
// offset) or where the data ends; 0 where the data ends at off; or a result code.
int64_t read_sector(dd_ctx* ctx, const dd_side& side, unsigned char* p, uint32_t len, int64_t off,
                    int64_t* bad) {
    int32_t code = 0;
    for (int32_t i = 0; i < ctx->bad_retry_count; i++) {
        const int64_t r = bd_pread_full(side.dev, p, len, off, &code);
        if (r > 0 || (r == 0 && code == 0))
            return r;
        os_console_printf(stderr, 8, "read s_offset=%" PRId64 " bs=%d errno=%d error: %s\n",
                          off / side.sector_size, side.sector_size, code, bd_errstr(side.dev));
        if (!fillable(code))
            break;
    }
    if (!fillable(code))
        return walk_failure(side);
    fill_pattern(ctx, p, len);
    *bad += len;
    return len;
}

// One chunk of a damaged block, gathered as a block read is (bd_pread_full, with its reason
// for stopping short): the bytes before a failure are kept, and the rest goes through the
// sector walk at its own offsets, each sector read or, where it stays unreadable, filled. A
// short read at the end of the data stays the end. The bytes of the chunk there are (len, or
// fewer where the data ends), or a result code.
int64_t read_chunk(dd_ctx* ctx, const dd_side& side, unsigned char* p, uint32_t len, int64_t off,
                   int64_t* bad) {
    int32_t code = 0;
    int64_t at = bd_pread_full(side.dev, p, len, off, &code);
    if (at >= 0 && code == 0)
        return at;  // whole, or the data ends
    if (!fillable(code))
        return walk_failure(side);
    at = std::max<int64_t>(at, 0);
    const int64_t ss = side.sector_size;
    while (at < len) {
        // Pieces keep to the device's sectors: only a sector that stays unreadable is filled.
        const int64_t piece = std::min<int64_t>(ss - (off + at) % ss, len - at);
        const int64_t r =
            read_sector(ctx, side, p + at, static_cast<uint32_t>(piece), off + at, bad);
        if (r < 0)
            return r;
        if (r == 0)
            return at;  // the data ends
        at += r;
        if (dd_stopped(ctx))
            return DD_ERR_STOP;
    }
    return len;
}

// conv=bad_read: walks the block in chunks of bad_chunk bytes. The bytes of the block there
// are (len, or fewer where the data ends), or a result code.
int64_t bad_walk(dd_ctx* ctx, const dd_side& side, unsigned char* buf, uint32_t len, int64_t off,
                 int64_t* bad) {
    const uint32_t chunk =
        static_cast<uint32_t>(ctx->bad_chunk > 0 ? ctx->bad_chunk : side.sector_size);
    for (uint32_t at = 0; at < len; at += chunk) {
        const uint32_t want = std::min(chunk, len - at);
        const int64_t r = read_chunk(ctx, side, buf + at, want, off + at, bad);
        if (r < 0)
            return r;
        if (dd_stopped(ctx))
            return DD_ERR_STOP;
        if ((ctx->flags.load() & DD_FLAG_STATUS_NONE) == 0)
            dd_print_progress(ctx, ctx->count, off, DD_NO_SLEEP);
        if (r < want)
            return at + r;  // the data ends
    }
    return len;
}

// conv=bad_read over a block whose read failed at off: the part of it inside a region the
// device's image has lost (a cut image: no sector of it can be read) is filled whole, and
// the region is named once, not sector after sector; the rest goes through the walk. The
// bytes of the block there are (len, or fewer where the data ends), or a result code.
int64_t lost_or_walk(dd_ctx* ctx, const dd_side& side, unsigned char* buf, uint32_t len,
                     int64_t off, int64_t* bad) {
    int64_t start = 0;
    int64_t end = 0;
    if (bd_missing_extent(side.dev, off, &start, &end) != 1)  // the region holds off
        return bad_walk(ctx, side, buf, len, off, bad);
    const auto lost = static_cast<uint32_t>(std::min<int64_t>(len, end - off));
    fill_pattern(ctx, buf, lost);
    *bad += lost;
    if (start != ctx->lost_start || end != ctx->lost_end) {
        ctx->lost_start = start;
        ctx->lost_end = end;
        os_console_printf(stderr, 8,
                          "read [%s] offset=%" PRId64 "..%" PRId64 " (%" PRId64
                          " bytes) error: not in the image (it ends before its data): "
                          "filled as one region\n",
                          side.name, start, end, end - start);
    }
    if (lost == len)
        return len;
    const int64_t r = bad_walk(ctx, side, buf + lost, len - lost, off + lost, bad);
    return r < 0 ? r : lost + r;
}

// A failed read of len bytes at off, with the failure's code: the result code that ends
// the pass, or the bytes repaired (zeroed, or walked and filled; fewer than len only where
// the walk found the end of the data), then tallied in *t, which the caller adds to the run's
// counters once the block is taken in. A walk that ends the pass tallies nothing: what it
// filled never reaches the output.
int64_t read_failed(dd_ctx* ctx, bd_dev* dev, void* buf, uint32_t len, int64_t off, int code,
                    uint32_t* zlen, dd_fill* t) {
    if (dd_stopped(ctx))
        return DD_ERR_STOP;
    const dd_side side = side_of(ctx, dev);
    const bool bad_read = (ctx->flags.load() & DD_FLAG_BAD_READ) != 0;
    // A block inside the lost region named already: no line of its own.
    if (!bad_read || off < ctx->lost_start || off >= ctx->lost_end)
        os_console_printf(stderr, 8, "read [%s] offset=%" PRId64 " bs=%d errno=%d error: %s\n",
                          side.name, off, static_cast<int>(len), code, bd_errstr(dev));
    if ((ctx->flags.load() & DD_FLAG_NOERROR) != 0)
        return dd_read_errno(side.url_kind, code);
    const int c = bad_read && dd_is_format_error(code) ? DD_OK : dd_err_class(code);
    if (c != 0)
        return c;
    int64_t n = len;
    if (!bad_read) {
        memset(buf, 0, len);
        t->bad += len;
        t->zeroed += len;
    } else {
        int64_t bad = 0;
        n = lost_or_walk(ctx, side, static_cast<unsigned char*>(buf), len, off, &bad);
        if (n < 0)
            return n;
        t->bad += bad;
    }
    if (zlen != nullptr)
        *zlen = 0;  // the block is raw data now
    return n;
}

}  // namespace

void dd_fill_commit(dd_ctx* ctx, const dd_fill& t) noexcept {
    if (t.bad != 0)
        dd_count_add(ctx->bad_bytes, t.bad);
    if (t.zeroed != 0)
        dd_count_add(ctx->zero_filled, t.zeroed);
}

namespace {

// The length of the block at the input offset off after done bytes of the pass: never
// past the input's end nor past what the pass expects (a smaller fixed-size output), so a
// repaired block cannot grow the copy. 0 or less: nothing is left.
//
// This and the other helpers of a plain read marked hot run on every block of a copy, where
// small blocks cost as much in calls as in reading: they are inlined into the read.
[[gnu::always_inline]] inline int64_t block_len(const dd_ctx* ctx, int64_t off, int64_t done) {
    int64_t len = ctx->ibs;
    if (ctx->in_size > 0)
        len = std::min(len, ctx->in_size - off);
    if (ctx->expected >= 0)
        len = std::min(len, ctx->expected - done);
    return len;
}

// A block read without side effects: the bytes read from off. A short count is the end of
// the data where *fail is 0; else a read failed at off + count with the code *fail (0 bytes
// read included), and the caller repairs the rest (repair_rest) on the thread that owns the
// counters. With raw set, a device cipher is left to the caller where bytes were read
// (*raw then tells it). Never more than len: the block layer refuses a driver that returns
// more than asked. Hot.
[[gnu::always_inline]] inline int64_t read_plain(dd_ctx* ctx, bd_dev* dev, void* buf, uint32_t len,
                                                 int64_t off, uint32_t* zlen, uint8_t* raw,
                                                 int32_t* fail) {
    const char* op = zlen != nullptr ? "bd_preadz" : "bd_pread";
    // A stored block may be longer than the block it holds: packed reads are given the
    // whole buffer of pack mode (twice the block length) as their capacity.
    uint32_t cap = len;
    if (zlen != nullptr && dev->pack_read != 0 && ctx->pack.block_len > 0)
        cap = std::max(len, static_cast<uint32_t>(ctx->pack.block_len) * 2);
    const bool packed = zlen != nullptr && dev->pack_read != 0;
    const bool nocipher = raw != nullptr && !packed && dev->cipher != nullptr;
    if (raw != nullptr)
        *raw = 0;
    *fail = 0;
    int64_t r;
    if (packed) {
        r = bd_preadz(dev, buf, len, cap, zlen, off);
        if (r < 0)
            *fail = bd_last_errcode(dev);
    } else {
        r = nocipher ? bd_pread_full_nocipher(dev, buf, len, off, fail)
                     : bd_pread_full(dev, buf, len, off, fail);
    }
    if (r < 0) {
        if (*fail == 0)
            *fail = VERR_GENERAL;
        return 0;
    }
    if (r == 0 && *fail == 0 && bd_last_errcode(dev) != 0)
        DD_WARN("%s rlen=%u ret=0 ioerr=%d error\n", op, len, bd_last_errcode(dev));
    if (r > 0 && nocipher)
        *raw = 1;
    return r;
}

// The repair of a block of len bytes whose read failed at off + n with code: the rest is
// zeroed or walked and filled, and counted. The block's length (shorter only where the walk
// found the end of the data); or, where the failure ends the pass, the n bytes before it
// (*cut: the block ends there, never padded; the next read meets the failure at its own
// offset, and nothing the walk filled after it is counted), or the result code when nothing
// came before it.
int64_t repair_rest(dd_ctx* ctx, unsigned char* buf, uint32_t len, int64_t off, int64_t n,
                    int32_t code, uint32_t* zlen, uint8_t* cut, dd_fill* t) {
    const auto done = static_cast<uint32_t>(n);
    const int64_t r = read_failed(ctx, ctx->in, buf + done, len - done, off + n, code, zlen, t);
    if (r >= 0)
        return n + r;
    if (n == 0)
        return r;
    *cut = 1;
    return n;
}

// A read of another device (diff and sync) with its repair in line.
int64_t preadz(dd_ctx* ctx, bd_dev* dev, void* buf, uint32_t len, int64_t off, uint32_t* zlen) {
    int32_t code = 0;
    const int64_t n = read_plain(ctx, dev, buf, len, off, zlen, nullptr, &code);
    if (n < 0 || code == 0)
        return n;
    dd_fill t{};
    const int64_t r = read_failed(ctx, dev, static_cast<unsigned char*>(buf) + n,
                                  len - static_cast<uint32_t>(n), off + n, code, zlen, &t);
    if (r < 0)
        return n > 0 ? n : r;  // the bytes before the failure: nothing filled is delivered
    if (dev == ctx->in)
        dd_fill_commit(ctx, t);  // delivered, and nothing reads these bytes again
    return n + r;
}

}  // namespace

int64_t dd_preadz_imp(dd_ctx* ctx, bd_dev* dev, void* buf, uint32_t len, int64_t off,
                      uint32_t* zlen) noexcept {
    return preadz(ctx, dev, buf, len, off, zlen);
}

int64_t dd_pread_imp(dd_ctx* ctx, bd_dev* dev, void* buf, uint32_t len, int64_t off) noexcept {
    return dd_preadz_imp(ctx, dev, buf, len, off, nullptr);
}

namespace {

// conv=sync pads a block that ends at the end of the data with zeros: the padding is data
// written, so with the run cipher it is ciphered with the block, and later reads of any block
// size decrypt it alike. A block cut short by a failure is never padded: the bytes after it
// belong at their own offset.
//
// Hot: a run without the run cipher pays one test per block.
[[gnu::always_inline]] inline void pad_for_cipher(dd_ctx* ctx, unsigned char* buf, int64_t n,
                                                  uint32_t zlen, uint8_t cut, uint8_t* padded) {
    if (ctx->crypt != nullptr && n > 0 && n < ctx->ibs && cut == 0 && zlen == 0 &&
        (ctx->flags.load() & DD_FLAG_SYNC) != 0) {
        memset(buf + n, 0, static_cast<size_t>(ctx->ibs - n));
        *padded = 1;
    }
}

// dd_read_raw. Hot.
[[gnu::always_inline]] inline int64_t read_raw(dd_ctx* ctx, unsigned char* buf, int64_t off,
                                               int64_t done, dd_blk* b) {
    b->padded = 0;
    b->cut = 0;
    b->fail = 0;
    b->dev_raw = 0;
    b->zlen = 0;
    const int64_t len = block_len(ctx, off, done);
    b->req_len = len > 0 ? static_cast<uint32_t>(len) : 0;
    if (len <= 0)
        return 0;
    const int64_t n = read_plain(ctx, ctx->in, buf, b->req_len, off, &b->zlen,
                                 b->want_raw != 0 ? &b->dev_raw : nullptr, &b->fail);
    if (n < 0 || b->fail != 0)
        return n;  // a failure is handed over to the caller's repair (dd_read_repair)
    pad_for_cipher(ctx, buf, n, b->zlen, 0, &b->padded);
    return n;
}

// dd_cipher_block. Hot where the run has no cipher.
[[gnu::always_inline]] inline int64_t cipher_block(dd_ctx* ctx, unsigned char* buf, int64_t off,
                                                   int64_t n, const dd_blk* b) {
    if (n <= 0 || b->zlen != 0 || ctx->crypt == nullptr)
        return n;
    const uint32_t clen =
        b->padded != 0 ? static_cast<uint32_t>(ctx->ibs) : static_cast<uint32_t>(n);
    if (dd_crypt_apply(ctx, off, buf, clen) != 0)
        return DD_ERR_FATAL;
    return n;
}

// dd_read_copy. Hot.
[[gnu::always_inline]] inline int64_t read_copy(dd_ctx* ctx, unsigned char* buf, int64_t off,
                                                int64_t done, dd_blk* b) {
    int64_t n = read_raw(ctx, buf, off, done, b);
    if (n >= 0 && b->fail != 0) [[unlikely]]
        n = dd_read_repair(ctx, buf, off, n, b);
    return cipher_block(ctx, buf, off, n, b);
}

}  // namespace

int64_t dd_read_raw(dd_ctx* ctx, unsigned char* buf, int64_t off, int64_t done,
                    dd_blk* b) noexcept {
    return read_raw(ctx, buf, off, done, b);
}

int64_t dd_read_repair(dd_ctx* ctx, unsigned char* buf, int64_t off, int64_t n,
                       dd_blk* b) noexcept {
    if (b->dev_raw != 0 && n > 0 &&
        bd_cipher_at(ctx->in, 0, off, buf, static_cast<uint32_t>(n), b->req_len) < 0) {
        os_console_printf(stderr, 8, "decrypt [%s] offset=%" PRId64 " error: %s\n", ctx->in_name,
                          off, bd_errstr(ctx->in));
        return DD_ERR_FATAL;
    }
    b->dev_raw = 0;
    const int32_t code = b->fail;
    b->fail = 0;
    n = repair_rest(ctx, buf, b->req_len, off, n, code, &b->zlen, &b->cut, &b->filled);
    pad_for_cipher(ctx, buf, n, b->zlen, b->cut, &b->padded);
    return n;
}

int64_t dd_cipher_block(dd_ctx* ctx, unsigned char* buf, int64_t off, int64_t n,
                        const dd_blk* b) noexcept {
    return cipher_block(ctx, buf, off, n, b);
}

int64_t dd_read_copy(dd_ctx* ctx, unsigned char* buf, int64_t off, int64_t done,
                     dd_blk* b) noexcept {
    return read_copy(ctx, buf, off, done, b);
}

int64_t dd_read_block(dd_ctx* ctx, dd_blk* b) noexcept {
    if (ctx->mode == DD_MODE_HASH || ctx->mode == DD_MODE_BCOUNT) {
        const int64_t len = block_len(ctx, ctx->in_off, ctx->bytes_read);
        return len <= 0 ? 0 : dd_hash_step(ctx, static_cast<uint32_t>(len));
    }
    b->want_raw = 0;
    return read_copy(ctx, ctx->rbuf, ctx->in_off, ctx->bytes_read, b);
}
