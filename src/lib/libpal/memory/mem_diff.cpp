// Difference recorder: the limit rule shared by both modes, the block and byte
// comparisons and the accessors.
#include "libpal/memory/mem_diff.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

// After a record was kept: -3, or at the limit the full flag and, with MDIFF_STOP, -4.
// Returns the comparison's result so far (0 or -4).
int after_record(mem_diff* d) {
    // The count already includes the record just kept. With limit 3 the first two differences
    // return here and the third sets full; with limit 0 the first difference does.
    if (static_cast<int64_t>(d->count) < d->limit) {
        d->status = -3;
        return 0;
    }
    d->full = 1;
    if (d->flag & MDIFF_STOP) {
        d->status = -4;
        return -4;
    }
    d->status = -3;
    return 0;
}

void set_end(mem_diff* d, int64_t pos, size_t len) {
    d->end = pos + static_cast<int64_t>(len);
}

int scan_bytes(mem_diff* d, int64_t pos, const unsigned char* a, const unsigned char* b,
               size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (a[i] == b[i])
            continue;
        d->count++;
        // Past the limit the loop goes on without recording, so count still covers every differing
        // byte of the range.
        if (d->full)
            continue;
        auto* rec = static_cast<mem_diff_byte_rec*>(lbuf_slab_malloc0(d->list));
        if (rec == nullptr) {
            d->status = -1;
            return -1;
        }
        // Positions are absolute: a difference at index 5 of buffers standing at 4096 is recorded
        // as 4101.
        rec->pos = static_cast<uint64_t>(pos) + i;
        rec->a = a[i];
        rec->b = b[i];
        // Leaving here, like the failed allocation above, skips set_end(), so end still marks the
        // range before this one and the remaining bytes are not counted.
        if (after_record(d) != 0)
            return -4;
    }
    set_end(d, pos, len);
    return 0;
}

int compare(mem_diff* d, int64_t pos, const void* a, size_t alen, const void* b, size_t blen,
            bool force) {
    // A length mismatch is rejected before anything is counted, recorded or added to end.
    if (alen != blen) {
        d->status = -2;
        return -2;
    }
    // Empty buffers count as equal without calling memcmp(), which must not be given null pointers
    // even for length 0.
    const bool differ = alen != 0 && memcmp(a, b, alen) != 0;
    if (d->flag & MDIFF_BS_MODE) {
        // In block mode the whole pair is one difference however many bytes differ, and force has
        // no effect.
        if (differ)
            return mem_diff_add_bs(d, pos, alen);
        set_end(d, pos, alen);
        return 0;
    }
    if (!force && !differ) {
        set_end(d, pos, alen);
        return 0;
    }
    return scan_bytes(d, pos, static_cast<const unsigned char*>(a),
                      static_cast<const unsigned char*>(b), alen);
}

}  // namespace

mem_diff* mem_diff_new(uint32_t flags, int32_t limit) noexcept {
    auto* d = static_cast<mem_diff*>(os_zalloc(sizeof(mem_diff)));
    if (d == nullptr)
        return nullptr;
    d->flag = flags;
    d->limit = limit;
    // The mode fixes the record size for the life of the list, so MDIFF_BS_MODE must not be
    // changed in flag afterwards: later records would no longer match the item size.
    const lbuf_cfg cfg{nullptr, nullptr, nullptr, nullptr,
                       (flags & MDIFF_BS_MODE) ? uint32_t{sizeof(mem_diff_bs_rec)}
                                               : uint32_t{sizeof(mem_diff_byte_rec)}};
    if ((d->list = lbuf_init(&cfg)) == nullptr) {
        os_free(d);
        return nullptr;
    }
    return d;
}

int mem_diff_free(mem_diff* d) noexcept {
    if (d == nullptr)
        return 0;
    lbuf_exit(d->list);
    os_free(d);
    return 0;
}

int mem_diff_add_bs(mem_diff* d, int64_t pos, size_t len) noexcept {
    PAL_CHECK_FATAL(d->flag & MDIFF_BS_MODE, "ctx->flag & MDIFF_BS_MODE");
    d->count++;
    // Count and end move before the full test and the allocation, so both stay current even when
    // no record is kept. Byte mode moves end only after a complete scan.
    set_end(d, pos, len);
    if (d->full)
        return 0;
    auto* rec = static_cast<mem_diff_bs_rec*>(lbuf_slab_malloc(d->list));
    if (rec == nullptr) {
        d->status = -1;
        return -1;
    }
    rec->pos = static_cast<uint64_t>(pos);
    return after_record(d);
}

int mem_diff_cmp(mem_diff* d, int64_t pos, const void* a, size_t alen, const void* b,
                 size_t blen) noexcept {
    return compare(d, pos, a, alen, b, blen, true);
}

int mem_diff_cmp2(mem_diff* d, int64_t pos, const void* a, size_t alen, const void* b,
                  size_t blen) noexcept {
    return compare(d, pos, a, alen, b, blen, false);
}

int mem_diff_set_err(mem_diff* d, int32_t code) noexcept {
    // The code stays until a later kept record, failed allocation or length mismatch replaces it;
    // a comparison that finds no difference leaves it alone.
    d->status = code;
    return 0;
}

int32_t mem_diff_get_err(const mem_diff* d) noexcept {
    return d->status;
}

lbuf* mem_diff_get_list(const mem_diff* d) noexcept {
    return d->list;
}

uint32_t mem_diff_get_list_count(const mem_diff* d) noexcept {
    // This is the number of records kept, which falls behind mem_diff_get_count() once the limit
    // has been reached.
    return static_cast<uint32_t>(lbuf_count(d->list));
}

uint64_t mem_diff_get_count(const mem_diff* d) noexcept {
    return d->count;
}

int64_t mem_diff_get_end(const mem_diff* d) noexcept {
    return d->end;
}

int64_t mem_diff_get_total(const mem_diff* d) noexcept {
    return mem_diff_get_end(d);
}
