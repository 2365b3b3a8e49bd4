/*
 * Collects byte segments into one or two lists, then reads, writes or compares them, singly or
 * packed into batch requests of limited size. Segments pass through a merging slot before they
 * reach the lists, and closing the group sorts them by length so that short ones share batches. A
 * read leaves its data and count in the segment, from which the write and the comparison take
 * them. Each side has its own buffers and list, so two reads can run at once, sharing only the
 * chain's atomic fields. The other half executes such a batch against a handle, and a simulated
 * run uses it with no operations.
 */
#include "libpal/tframe/file_chain.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/errp.h"
#include "libpal/comm/pal_log.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/mem_endian.h"

namespace {

file_chain_seg* seg_at(const file_chain_fctx* f, uint32_t i) {
    return static_cast<file_chain_seg*>(f->segs.items[i]);
}

// Marks that no batch is open. The request length lbs being 0 is what makes the packing loops
// write a new head through begin_batch, so the four fields must be reset together.
void reset_batch(file_chain_fctx* f) {
    f->rep_len = 0;
    f->lbs = 0;
    f->first = 0;
    f->count = 0;
}

// Emptying pend_len drops a segment still waiting to be merged. Each read starts with this call,
// so a group must be closed with a length of 0 before it is read, or its last segment is lost.
void clear_run_state(file_chain* chain) {
    chain->err_code.store(0);
    chain->stop_result.store(0);
    chain->pend_len = 0;
}

file_chain_fctx* fctx_new(uint32_t buf_size) {
    auto* f = static_cast<file_chain_fctx*>(calloc(1, sizeof(file_chain_fctx)));
    if (f == nullptr) {
        return nullptr;
    }
    f->req = static_cast<unsigned char*>(calloc(1, buf_size));
    f->rep = static_cast<unsigned char*>(calloc(1, buf_size));
    // mem_ptr_init comes last in the condition, so the failure path has only the two buffers to
    // free; free accepts whichever of them is null.
    if (f->req == nullptr || f->rep == nullptr || mem_ptr_init(&f->segs) != 0) {
        free(f->req);
        free(f->rep);
        free(f);
        return nullptr;
    }
    return f;
}

// Frees the segments with their data but keeps the list itself for the next group; only
// file_chain_free_fctx gives it up. A null side is accepted because a chain without a second
// source has no f2.
void free_segs(file_chain_fctx* f) {
    if (f == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < f->segs.count; i++) {
        file_chain_seg* s = seg_at(f, i);
        free(s->data);
        free(s);
    }
    mem_ptr_clear(&f->segs);
}

void file_chain_free_fctx(file_chain_fctx* f) {
    if (f == nullptr) {
        return;
    }
    // The counters are never reset between groups, so this is the fill rate of the whole run:
    // every transfer adds the full buffer size to the cap and the bytes asked for to the other.
    // One transfer of 300 bytes with a buffer of 1024 logs 29.30.
    if (f->r_cap > 0) {
        PAL_DBG("read_1 %lld %lld %%%0.2f", static_cast<long long>(f->r_ask),
                static_cast<long long>(f->r_cap),
                static_cast<double>(f->r_ask) / static_cast<double>(f->r_cap) * 100.0);
    }
    if (f->w_cap > 0) {
        PAL_DBG("write_1 %lld %lld %%%0.2f", static_cast<long long>(f->w_ask),
                static_cast<long long>(f->w_cap),
                static_cast<double>(f->w_ask) / static_cast<double>(f->w_cap) * 100.0);
    }
    free_segs(f);
    mem_ptr_exit(&f->segs);
    free(f->req);
    free(f->rep);
    free(f);
}

int append_seg(file_chain_fctx* f, int32_t off, uint32_t len) {
    // calloc leaves rlen and wlen at 0, which send_single relies on because it adds to them piece
    // by piece.
    auto* s = static_cast<file_chain_seg*>(calloc(1, sizeof(file_chain_seg)));
    if (s == nullptr) {
        return -1;
    }
    s->off = off;
    s->len = len;
    // malloc(0) may return null, which the check below would take for memory running out, so at
    // least one byte is asked for.
    s->data = static_cast<unsigned char*>(malloc(len > 0 ? len : 1));
    if (s->data == nullptr || mem_ptr_add(&f->segs, s) != 0) {
        free(s->data);
        free(s);
        return -1;
    }
    return 0;
}

// Moves the merged segment into both lists, each with a data buffer of its own. The two sides thus
// hold the same offsets and lengths, which file_chain_diff needs to pair them by index.
int flush_pending(file_chain* chain) {
    if (chain->pend_len == 0) {
        return 0;
    }
    if (append_seg(chain->f1, chain->pend_off, chain->pend_len) != 0 ||
        (chain->f2 != nullptr && append_seg(chain->f2, chain->pend_off, chain->pend_len) != 0)) {
        PAL_ERR("segment off=%d len=%u: out of memory\n", chain->pend_off, chain->pend_len.load());
        return -1;
    }
    chain->pend_len = 0;
    return 0;
}

// The order of segments that compare equal is not defined, since std::sort is not stable.
void sort_segs(file_chain_fctx* f, bool by_offset) {
    auto** first = reinterpret_cast<file_chain_seg**>(f->segs.items);
    std::sort(first, first + f->segs.count,
              [by_offset](const file_chain_seg* a, const file_chain_seg* b) {
                  return by_offset ? a->off < b->off : a->len < b->len;
              });
}

bool stop_asked(file_chain* chain, file_chain_fctx* f) {
    if (chain->stop_check == nullptr) {
        return false;
    }
    int r = chain->stop_check(chain, f);
    // Only a non-zero answer is stored, so a later 0 from the callback does not wipe out a stop
    // already recorded.
    if (r != 0) {
        chain->stop_result.store(r);
    }
    return r != 0;
}

// The error fields are filled before the callback runs because it reads them from the context. The
// callback is also the one to set err_code, which run_result returns afterwards.
void report(file_chain* chain, file_chain_fctx* f, const char* name, int dir, int64_t off) {
    f->err_name = name;
    f->err_dir = dir;
    f->err_off = off;
    if (chain->on_error != nullptr) {
        chain->on_error(chain, f);
    }
}

int run_result(file_chain* chain) {
    int code = chain->err_code.load();
    // A failure for which no code was set, such as a malformed reply, still comes back as
    // non-zero.
    return code != 0 ? code : -1;
}

// One segment read (or, with write, its read bytes written) singly, in pieces of at most
// the buffer size. 0, or -1 after reporting a failed call; a short transfer or a stop
// ends the segment early with 0.
int send_single(file_chain* chain, file_chain_fctx* f, file_chain_seg* s, bool write) {
    // The references let one loop serve both directions. A write is bounded by rlen, not len, so
    // only bytes that were really read are written back, and a segment that read nothing is
    // skipped.
    const uint32_t& total = write ? s->rlen : s->len;  // read anew each piece
    uint32_t& moved = write ? s->wlen : s->rlen;
    int64_t& cap = write ? f->w_cap : f->r_cap;
    int64_t& ask = write ? f->w_ask : f->r_ask;
    int64_t& bytes = write ? f->wbytes : f->rbytes;
    uint32_t pos = 0;
    while (pos < total) {
        uint32_t piece = std::min(chain->buf_size, total - pos);
        int64_t at = f->base + s->off + pos;
        // The whole buffer size counts as capacity even for a short last piece: 2500 bytes with a
        // buffer of 1024 go as 1024, 1024 and 452, adding 3072 to the cap and 2500 to the ask.
        cap += chain->buf_size;
        ask += piece;
        int64_t n;
        if (chain->simulate) {
            PAL_DBG("off=%lld len=%d rlen=%d", static_cast<long long>(at), static_cast<int>(piece),
                    static_cast<int>(piece));
            n = piece;
        } else if (write) {
            n = chain->write(f->user, s->data + pos, piece, at);
        } else {
            n = chain->read(f->user, s->data + pos, piece, at);
        }
        if (n < 0) {
            // The offset reported is the end of the failed piece: 1024 bytes at 4096 give 5120. A
            // failed batch reports the run's base instead, as the result does not tell which entry
            // failed.
            report(chain, f, write ? "pwrite" : "pread", write ? 0 : 1, at + piece);
            return -1;
        }
        moved += static_cast<uint32_t>(n);
        bytes += n;
        pos += static_cast<uint32_t>(n);
        // A short transfer is tested first, so the stop callback is asked only after a complete
        // piece. Either way the result is 0 and the caller goes on to decide about the next
        // segment.
        if (static_cast<uint32_t>(n) < piece || stop_asked(chain, f)) {
            break;
        }
    }
    return 0;
}

int file_chain_pread_2(file_chain* chain, file_chain_fctx* f, file_chain_seg* s) {
    return send_single(chain, f, s, false);
}

int file_chain_pwrite_2(file_chain* chain, file_chain_fctx* f, file_chain_seg* s) {
    return send_single(chain, f, s, true);
}

// Sends the pending batch of a side (a read batch, or a write batch with write) and walks
// its reply: per entry a length word and, for reads, that many bytes of data. 0; the send's
// negative result; or -1 (logged) for a reply that does not match the request.
int send_batch(file_chain* chain, file_chain_fctx* f, bool write) {
    // Lets callers flush without checking whether anything is pending, as they do before a single
    // transfer and at the end of a run.
    if (f->count == 0) {
        return 0;
    }
    (write ? f->w_cap : f->r_cap) += chain->buf_size;
    (write ? f->w_ask : f->r_ask) += write ? f->lbs : f->rep_len;
    int n;
    if (!chain->simulate) {
        file_chain_batch_fn send = write ? chain->batch_write_fn : chain->batch_read_fn;
        n = send(f->user, f->req, f->lbs, f->rep, chain->buf_size);
        if (n < 0) {
            // The report comes before the reset, so the error callback still sees the batch's
            // fields as they were sent.
            report(chain, f, write ? "cpwrite" : "cpread", write ? 0 : 1, f->base);
            reset_batch(f);
            return n;
        }
    } else {
        // Without operations the executor answers each entry with its full length, so a simulated
        // run goes through the same reply walk as a real one.
        auto run = write ? file_chain_cpwrite_buf : file_chain_cpread_buf;
        n = run(nullptr, nullptr, f->req, f->lbs, f->rep, chain->buf_size, nullptr);
    }
    int rc = 0;
    // The length claimed for the reply is cut to the buffer size, so the walk below cannot read
    // past rep.
    auto left =
        static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint32_t>(n), chain->buf_size));
    const unsigned char* p = f->rep;
    // The walk ends with the reply, not with the batch. A reply with fewer entries than were sent
    // is accepted, and the segments without an answer keep their earlier counts, 0 in a new group.
    for (uint32_t i = 0; left > 0; i++) {
        if (left < 4) {
            PAL_ERR("blen=%d error: Not Enough Data", static_cast<int>(left));
            rc = -1;
            break;
        }
        if (i >= f->count) {
            PAL_ERR("idx=%d error: Too much Data", static_cast<int>(i));
            rc = -1;
            break;
        }
        const uint32_t v = load_le32(p);
        // Entry i belongs to segment first + i, which holds only because a batch is made of
        // neighbouring segments in the list.
        file_chain_seg* s = seg_at(f, f->first + i);
        const uint32_t data = write ? 0 : v;  // bytes that follow the word
        // The sum is made in 64 bits, so a length word near the 32-bit limit cannot wrap and pass.
        // The second test keeps the copy below inside the segment's data buffer, which is len
        // bytes long.
        if (uint64_t{data} + 4 > left || v > (write ? s->rlen : s->len)) {
            PAL_ERR("len=%d error: Data may be incorrect or incomplete", static_cast<int>(v));
            rc = -1;
            break;
        }
        if (write) {
            s->wlen = v;
            f->wbytes += v;
        } else {
            memcpy(s->data, p + 4, v);
            s->rlen = v;
            f->rbytes += v;
        }
        p += 4 + data;
        left -= 4 + data;
    }
    reset_batch(f);
    if (!write) {
        clear_run_state(chain);
    }
    return rc;
}

int file_chain_pread_buf(file_chain* chain, file_chain_fctx* f) {
    return send_batch(chain, f, false);
}

int file_chain_pwrite_buf(file_chain* chain, file_chain_fctx* f) {
    return send_batch(chain, f, true);
}

void begin_batch(file_chain_fctx* f, uint32_t index) {
    f->first = index;
    store_le64(f->req, static_cast<uint64_t>(f->base));
    f->lbs = FILE_CHAIN_HEAD;
}

// Walks one side's list, sending each segment singly or adding it to the pending batch, which goes
// out when the next entry would overflow the request or the reply. A stop is not a failure: the
// run returns 0 with the bytes read so far, and the caller learns of it from stop_result. A failed
// run leaves rbytes_out at 0 and done untouched.
int side_pread(void* user, file_chain* chain, file_chain_fctx* f, int64_t base, int64_t* done) {
    f->user = user;
    f->rbytes = 0;
    f->rbytes_out = 0;
    f->base = base;
    clear_run_state(chain);
    reset_batch(f);
    int rc = 0;
    for (uint32_t i = 0; i < f->segs.count && rc == 0; i++) {
        file_chain_seg* s = seg_at(f, i);
        if (!chain->batch_read) {
            rc = file_chain_pread_2(chain, f, s);
        } else if (uint64_t{s->len} + 4 >= chain->buf_size) {
            // The pending batch goes out first, so that a batch never spans a segment sent singly
            // and its entries stay neighbours. With a buffer of 1024, lengths from 1020 up are
            // read singly and 1019 is the longest that is batched.
            rc = file_chain_pread_buf(chain, f);
            if (rc == 0) {
                rc = file_chain_pread_2(chain, f, s);
            }
        } else {
            // With a buffer of 1024 the head and 127 entries fill the request exactly (8 + 127 *
            // 8), so the 128th entry starts a new batch. For reads the reply, which carries the
            // data, usually fills sooner.
            bool req_full = f->lbs == 0 ? 16 > chain->buf_size
                                        : uint64_t{f->lbs} + FILE_CHAIN_ENTRY > chain->buf_size;
            bool rep_full = uint64_t{f->rep_len} + 4 + s->len > chain->buf_size;
            if (req_full || rep_full) {
                rc = file_chain_pread_buf(chain, f);
                if (rc != 0) {
                    break;
                }
            }
            if (f->lbs == 0) {
                begin_batch(f, i);
            }
            store_le32(f->req + f->lbs, static_cast<uint32_t>(s->off));
            store_le32(f->req + f->lbs + 4, s->len);
            f->rep_len += 4 + s->len;
            f->lbs += FILE_CHAIN_ENTRY;
            f->count++;
        }
        if (rc == 0 && stop_asked(chain, f)) {
            reset_batch(f);  // entries not yet sent are not read
            break;
        }
    }
    // Sends what the loop left pending; after a stop the batch is empty and this does nothing.
    if (rc == 0 && chain->batch_read) {
        rc = file_chain_pread_buf(chain, f);
    }
    if (rc == 0) {
        // Asked once more because the last batch was sent after the loop's final check. The answer
        // is only recorded and does not change the result.
        stop_asked(chain, f);
        f->rbytes_out = f->rbytes;
        if (done != nullptr) {
            *done = f->rbytes_out;
        }
        return 0;
    }
    return run_result(chain);
}

}  // namespace

int file_chain_init(file_chain* chain) noexcept {
    if (!PAL_CHECK(chain != nullptr, "chain")) {
        return -1;
    }
    // The smallest buffer, 20 bytes, holds the head, one entry and a length word.
    if (chain->buf_size < FILE_CHAIN_HEAD + FILE_CHAIN_ENTRY + 4) {
        PAL_ERR("buf_size=%u too small\n", chain->buf_size);
        return -1;
    }
    chain->f1 = fctx_new(chain->buf_size);
    chain->f2 = chain->second ? fctx_new(chain->buf_size) : nullptr;
    if (chain->f1 == nullptr || (chain->second && chain->f2 == nullptr)) {
        // file_chain_exit accepts a side that was not made and sets both pointers to null, so
        // calling it again after a failed start does no harm.
        file_chain_exit(chain);
        return -1;
    }
    return 0;
}

int file_chain_exit(file_chain* chain) noexcept {
    if (chain != nullptr) {
        file_chain_free_fctx(chain->f1);
        file_chain_free_fctx(chain->f2);
        chain->f1 = nullptr;
        chain->f2 = nullptr;
    }
    return 0;
}

int file_chain_buf_new(file_chain* chain) noexcept {
    if (!PAL_CHECK(chain != nullptr && chain->f1 != nullptr, "chain->f1")) {
        return -1;
    }
    clear_run_state(chain);
    // Segments left over from an earlier group are freed here as well, so a group begins empty
    // even if file_chain_buf_free was not called.
    for (file_chain_fctx* f : {chain->f1, chain->f2}) {
        if (f != nullptr) {
            reset_batch(f);
            free_segs(f);
        }
    }
    return 0;
}

int file_chain_buf_free(file_chain* chain) noexcept {
    if (chain != nullptr) {
        free_segs(chain->f1);
        free_segs(chain->f2);
        chain->pend_len = 0;
    }
    return 0;
}

int file_chain_add(file_chain* chain, int32_t off, uint32_t len) noexcept {
    if (!PAL_CHECK(chain != nullptr && chain->f1 != nullptr, "chain->f1")) {
        return -1;
    }
    if (len != 0) {
        // Only a segment starting exactly where the pending one ends is merged. Adding (0, 512),
        // (512, 512) and (4096, 512) leaves 0 to 1024 in the lists and (4096, 512) pending. The
        // sums are made in 64 bits so that neither the end offset nor the joined length can wrap.
        if (chain->pend_len != 0 && int64_t{chain->pend_off} + chain->pend_len == int64_t{off} &&
            uint64_t{chain->pend_len} + len <= UINT32_MAX) {
            chain->pend_len += len;
            return 0;
        }
        if (flush_pending(chain) != 0) {
            return -1;
        }
        chain->pend_off = off;
        chain->pend_len = len;
        return 0;
    }
    if (flush_pending(chain) != 0) {
        return -1;
    }
    // Shortest first puts the small segments side by side, where they pack into common batches,
    // and leaves those too long for a batch at the end.
    sort_segs(chain->f1, false);
    if (chain->f2 != nullptr) {
        sort_segs(chain->f2, false);
    }
    return 0;
}

int file_chain_pread(void* user, file_chain* chain, int64_t base, int64_t* done) noexcept {
    if (!PAL_CHECK(chain != nullptr && chain->f1 != nullptr, "chain->f1")) {
        return -1;
    }
    return side_pread(user, chain, chain->f1, base, done);
}

// Needs a chain initialised with second set, since otherwise f2 is null.
int file_chain_pread2(void* user, file_chain* chain, int64_t base, int64_t* done) noexcept {
    PAL_CHECK_FATAL(chain != nullptr && chain->f2 != nullptr, "fctx!=NULL");
    return side_pread(user, chain, chain->f2, base, done);
}

// Writes back what the last read left in the first side's segments, so it must follow
// file_chain_pread and come before the segments are freed. It keeps the run state of that read,
// whereas a read begins by clearing it.
int file_chain_pwrite(void* user, file_chain* chain, int64_t base, int64_t* done) noexcept {
    if (!PAL_CHECK(chain != nullptr && chain->f1 != nullptr, "chain->f1")) {
        return -1;
    }
    file_chain_fctx* f = chain->f1;
    f->user = user;
    f->wbytes = 0;
    f->wbytes_out = 0;
    f->base = base;
    reset_batch(f);
    int rc = 0;
    for (uint32_t i = 0; i < f->segs.count && rc == 0; i++) {
        file_chain_seg* s = seg_at(f, i);
        if (!chain->batch_write) {
            rc = file_chain_pwrite_2(chain, f, s);
        } else if (uint64_t{s->len} + 12 >= chain->buf_size ||
                   16 + uint64_t{s->rlen} > chain->buf_size) {
            // A write entry carries its data in the request, so head, entry and data must fit
            // together: with a buffer of 1024, at most 1008 bytes. As in a read, the pending batch
            // goes out first to keep its entries neighbours.
            rc = file_chain_pwrite_buf(chain, f);
            if (rc == 0) {
                rc = file_chain_pwrite_2(chain, f, s);
            }
        } else {
            // Only the request's size is checked: an entry takes at least 8 bytes there and just 4
            // in the reply, so the reply cannot fill first.
            if (f->lbs != 0 && uint64_t{f->lbs} + FILE_CHAIN_ENTRY + s->rlen > chain->buf_size) {
                rc = file_chain_pwrite_buf(chain, f);
                if (rc != 0) {
                    break;
                }
            }
            if (f->lbs == 0) {
                begin_batch(f, i);
            }
            store_le32(f->req + f->lbs, static_cast<uint32_t>(s->off));
            store_le32(f->req + f->lbs + 4, s->rlen);
            memcpy(f->req + f->lbs + FILE_CHAIN_ENTRY, s->data, s->rlen);
            f->lbs += FILE_CHAIN_ENTRY + s->rlen;
            f->count++;
        }
        // Unlike a read, a stop here keeps the entries already packed, and the flush after the
        // loop still writes them.
        if (rc == 0 && stop_asked(chain, f)) {
            break;
        }
    }
    if (rc == 0 && chain->batch_write) {
        rc = file_chain_pwrite_buf(chain, f);
    }
    if (rc != 0) {
        return run_result(chain);
    }
    stop_asked(chain, f);
    f->wbytes_out = f->wbytes;
    if (done != nullptr) {
        *done = f->wbytes_out;
    }
    return 0;
}

int file_chain_diff(file_chain* chain, mem_diff* diff) noexcept {
    if (!PAL_CHECK(chain != nullptr && chain->f1 != nullptr && chain->f2 != nullptr, "chain->f2")) {
        return -1;
    }
    // The lists are paired by index, so both need the same order. Sorting by offset also hands the
    // recorder the differences from the lowest offset up; these offsets are relative to the base
    // of the reads.
    sort_segs(chain->f1, true);
    sort_segs(chain->f2, true);
    uint32_t n = std::min(chain->f1->segs.count, chain->f2->segs.count);
    for (uint32_t i = 0; i < n; i++) {
        const file_chain_seg* a = seg_at(chain->f1, i);
        const file_chain_seg* b = seg_at(chain->f2, i);
        int rc = mem_diff_cmp(diff, a->off, a->data, a->len, b->data, b->rlen);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

namespace {

// The request's head: false (logged, in e) for a request shorter than 8 bytes or a base
// beyond the largest offset.
bool read_head(const unsigned char* req, uint32_t req_len, int64_t* base, errp* e) {
    if (req_len < FILE_CHAIN_HEAD) {
        PAL_ERR("lbs=%d <8", static_cast<int>(req_len));
        ERRP_SET(e, -1, "invalid param lbs=%d <8", static_cast<int>(req_len));
        return false;
    }
    uint64_t b = load_le64(req);
    // Checked while still unsigned, because a larger value would turn negative in the cast.
    if (b > static_cast<uint64_t>(INT64_MAX)) {
        PAL_ERR("base=%llu error: offset out of range", static_cast<unsigned long long>(b));
        ERRP_SET(e, -1, "invalid param base=%d", -1);
        return false;
    }
    *base = static_cast<int64_t>(b);
    return true;
}

// base + off, refused when it would be negative or pass the largest offset.
bool entry_offset(int64_t base, int32_t off, int64_t* at, errp* e) {
    // The sign test is needed beside the overflow test: base 0 with offset -1 does not overflow
    // but gives -1, while base 4096 with offset -512 gives a valid 3584.
    if (__builtin_add_overflow(base, int64_t{off}, at) || *at < 0) {
        PAL_ERR("off=%d error: offset out of range", off);
        ERRP_SET(e, -1, "invalid param off=%d", off);
        return false;
    }
    return true;
}

// The entry at *p (offset from the base, length), *p moved past it; false, with e filled,
// when fewer than an entry's bytes are left.
bool next_entry(const unsigned char* req, uint32_t req_len, uint32_t* p, int32_t* off,
                uint32_t* len, errp* e) {
    // The subtraction cannot wrap: walk_chain calls this only while p is below req_len, and
    // entry_fits keeps a write's data from moving p past the end.
    if (req_len - *p < FILE_CHAIN_ENTRY) {
        PAL_ERR("lbs=%d <8", static_cast<int>(req_len - *p));
        ERRP_SET(e, -1, "invalid param lbs=%d <8", static_cast<int>(req_len - *p));
        return false;
    }
    *off = static_cast<int32_t>(load_le32(req + *p));
    *len = load_le32(req + *p + 4);
    *p += FILE_CHAIN_ENTRY;
    return true;
}

}  // namespace

namespace {

// Whether entry [p, p + len) of a request fits: a read's data must fit the reply after
// the used bytes and the entry's length word; a write's data must lie inside the request
// and its length word fit the reply. False (logged, in e) when it does not.
bool entry_fits(bool write, uint32_t req_len, uint32_t p, uint32_t len, uint64_t used,
                uint32_t rep_size, errp* e) {
    if (!write) {
        if (used + 4 + len > rep_size) {
            PAL_ERR("len=%d error: Data may be incorrect", static_cast<int>(len));
            ERRP_SET(e, -1, "Data may be incorrect");
            return false;
        }
        return true;
    }
    if (len > req_len - p) {
        PAL_ERR("len=%d error: data past the request", static_cast<int>(len));
        ERRP_SET(e, -1, "invalid param len=%d", static_cast<int>(len));
        return false;
    }
    if (used + 4 > rep_size) {
        PAL_ERR("olen=%d error: Data may be incorrect", static_cast<int>(rep_size));
        ERRP_SET(e, -1, "Data may be incorrect");
        return false;
    }
    return true;
}

// The executor of a batch request, reads or writes: the head, then each entry checked,
// moved through ops (without ops only logged, as moved whole) and answered in the reply
// by the 32-bit count moved, a read's data after it; a short move ends the batch. The
// reply's length, or -1 with e filled.
int walk_chain(bool write, void* handle, const file_chain_ops* ops, const unsigned char* req,
               uint32_t req_len, unsigned char* rep, uint32_t rep_size, errp* e) {
    int64_t base = 0;
    if (req == nullptr || !read_head(req, req_len, &base, e)) {
        return -1;
    }
    // The reply length is returned as an int, so the usable reply size is held to what an int can
    // express.
    rep_size = std::min<uint32_t>(rep_size, INT32_MAX);
    uint32_t p = FILE_CHAIN_HEAD;
    uint64_t used = 0;
    // Entries are checked one at a time, just before they are moved, so when a later entry is
    // refused the earlier ones have already been carried out. A request of only a head skips the
    // loop and gives an empty reply of length 0.
    while (p < req_len) {
        int32_t off = 0;
        uint32_t len = 0;
        if (!next_entry(req, req_len, &p, &off, &len, e) ||
            !entry_fits(write, req_len, p, len, used, rep_size, e)) {
            return -1;
        }
        int64_t at = 0;
        if (!entry_offset(base, off, &at, e)) {
            return -1;
        }
        uint32_t moved = len;
        if (ops == nullptr) {
            PAL_DBG("off=%d len=%d", off, static_cast<int>(len));
        } else {
            // A read goes straight to its final place, 4 bytes past the used part. The gap is
            // filled with the length word once the count is known.
            int64_t n = write ? ops->pwrite(handle, req + p, len, at)
                              : ops->pread(handle, rep + used + 4, len, at);
            if (n < 0) {
                if (ops->vperror != nullptr && e != nullptr) {
                    ops->vperror(handle, e);
                }
                return -1;
            }
            moved = static_cast<uint32_t>(std::min<int64_t>(n, len));
        }
        store_le32(rep + used, moved);
        // Reads of 512 and 4096 bytes give a reply of 516 and then 4616 bytes. If the second
        // returns only 1000, the reply ends at 1520.
        used += 4 + (write ? 0 : moved);
        p += write ? len : 0;
        if (moved < len) {
            break;
        }
    }
    return static_cast<int>(used);
}

}  // namespace

int file_chain_cpread_buf(void* handle, const file_chain_ops* ops, const void* req_v,
                          uint32_t req_len, void* rep_v, uint32_t rep_size, errp* e) noexcept {
    return walk_chain(false, handle, ops, static_cast<const unsigned char*>(req_v), req_len,
                      static_cast<unsigned char*>(rep_v), rep_size, e);
}

int file_chain_cpwrite_buf(void* handle, const file_chain_ops* ops, const void* req_v,
                           uint32_t req_len, void* rep_v, uint32_t rep_size, errp* e) noexcept {
    return walk_chain(true, handle, ops, static_cast<const unsigned char*>(req_v), req_len,
                      static_cast<unsigned char*>(rep_v), rep_size, e);
}

// Lists the segments in their current order: by length once the group is closed, by offset after
// file_chain_diff. Side 0 is the first list and any other value the second.
void file_chain_buf_dump(file_chain* chain, int side) noexcept {
    if (chain == nullptr) {
        return;
    }
    file_chain_fctx* f = side == 0 ? chain->f1 : chain->f2;
    if (f == nullptr) {
        return;
    }
    PAL_DBG("[%d]===========================", side);
    for (uint32_t i = 0; i < f->segs.count; i++) {
        const file_chain_seg* s = seg_at(f, i);
        PAL_DBG("off=%d len=%d rlen=%d wlen=%d", s->off, static_cast<int>(s->len),
                static_cast<int>(s->rlen), static_cast<int>(s->wlen));
    }
    PAL_DBG("===========================");
}
