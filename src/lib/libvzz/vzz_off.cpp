// Offset caches of a vzz image: the in-memory cache (one entry per stride), the trailing
// table written at completion, the "_off" side file kept while an image grows, and the
// preparation of a writable open that continues an unfinished image.
//
// Every entry is a u64 file offset in the image's byte order; entry k belongs to the
// position (k + 1) * stride. Entries read from a file are checked (at least 64, strictly
// increasing, below the table or the end of the file) before anything uses them.
#include <cerrno>
#include <cstring>

#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"
#include "libvzz/vzz_priv.h"

using namespace vzz_detail;

namespace {

// The largest cache: one entry per u64 of the largest trailing table, plus entry 0.
constexpr uint64_t kMaxEntries = VZZ_TABLE_MAX / 8 + 1;

// Number of leading entries that pass entries_valid.
uint32_t valid_prefix(const void* buf, uint32_t len, int order, uint64_t limit) noexcept {
    uint32_t n = 0;
    uint64_t prev = 0;
    for (uint32_t i = 0; i + 8 <= len; i += 8, n++) {
        const uint64_t v = mem_get64(order, buf, i);
        if (v < VZZ_HEAD_SIZE || v <= prev || v >= limit)
            break;
        prev = v;
    }
    return n;
}

// Reads a side file: its entries in a new buffer. 0 read (len 0: no entries), 1 the file
// does not exist, -1 unusable (logged).
int woff_read(const char* name, const uint8_t guid[16], void** buf, uint32_t* len) noexcept {
    *buf = nullptr;
    *len = 0;
    errno = 0;
    os_file* f = os_file_open(name, OS_FILE_RDONLY);
    if (f == nullptr) {
        const int eno = errno;
        VZZ_LOG(LOG2_DBG | LOG2_F_ERRNO, "name=%s error: ", name);
        return eno == ENOENT ? 1 : -1;
    }
    int r = -1;
    uint8_t head[VZZ_WOFF_HEAD];
    size_t got = 0;
    const int64_t size = os_file_size(f);
    if (size < 0) {
        VZZ_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_file_size error: ");
    } else if (size == VZZ_WOFF_HEAD) {
        VZZ_DBG("no off_cache data\n");
        r = 0;
    } else if (size < VZZ_WOFF_HEAD || size % 8 != 0 || size > VZZ_WOFF_HEAD + VZZ_TABLE_MAX) {
        VZZ_ERR("cache_file len=%d error\n", static_cast<int>(size));
    } else if (os_file_pread_full(f, head, sizeof head, 0, &got) != 0 || got != sizeof head) {
        VZZ_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_file_pread error: ");
    } else if (memcmp(head, guid, sizeof head) != 0) {
        r = -1;  // another image's side file
    } else {
        const auto n = static_cast<uint32_t>(size - VZZ_WOFF_HEAD);
        void* b = os_malloc(n);
        if (b == nullptr) {
            VZZ_ERR("side file of %u bytes: no memory\n", n);
        } else if (os_file_pread_full(f, b, n, VZZ_WOFF_HEAD, &got) != 0 || got != n) {
            VZZ_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_file_pread error: ");
            os_free(b);
        } else {
            *buf = b;
            *len = n;
            r = 0;
        }
    }
    os_file_close(f);
    return r;
}

// Reads and checks the trailing table: length words, size, and (for filling) entries.
// 0 with the entries in a new buffer, -2 damaged (logged), -1 read or memory failure.
int table_read(vzz_handle* h, void** buf, uint32_t* len, bool check_entries) noexcept {
    *buf = nullptr;
    *len = 0;
    const int64_t fsize = os_file_size(h->file);
    if (fsize < 0)
        return -1;
    const auto fs = static_cast<uint64_t>(fsize);
    const auto oc = static_cast<uint64_t>(h->head.off_cache);
    if (h->head.off_cache <= 0 || fs <= oc + 8)
        return -2;
    uint8_t w1[4], w2[4];
    size_t g1 = 0, g2 = 0;
    if (os_file_pread_full(h->file, w1, 4, oc, &g1) != 0 || g1 != 4 ||
        os_file_pread_full(h->file, w2, 4, fs - 4, &g2) != 0 || g2 != 4)
        return -1;
    const uint32_t t1 = mem_get32(h->order, w1, 0);
    const uint32_t t2 = mem_get32(h->order, w2, 0);
    if (t1 != t2) {
        VZZ_DBG("off_cache tlen=%x != tlen1=%x\n", t1, t2);
        return -2;
    }
    if ((t1 & VZZ_TABLE_BIT) == 0) {
        VZZ_DBG("off cache len data error\n");
        return -2;
    }
    const uint32_t tlen = t1 & ~VZZ_TABLE_BIT;
    if (tlen < 8 || tlen > VZZ_TABLE_MAX) {
        VZZ_DBG("tlen=%u off cache len data error2\n", tlen);
        return -2;
    }
    if (fs - oc - 8 != tlen) {
        VZZ_DBG("len=%u tlen=%u off cache len data error3\n", static_cast<unsigned>(fs - oc - 8),
                tlen);
        return -2;
    }
    void* b = os_malloc(tlen);
    if (b == nullptr)
        return -1;
    size_t got = 0;
    if (os_file_pread_full(h->file, b, tlen, oc + 4, &got) != 0 || got != tlen) {
        os_free(b);
        return -1;
    }
    if (check_entries && !entries_valid(b, tlen, h->order, oc)) {
        VZZ_ERR("off_cache=%llu table entry error\n", static_cast<unsigned long long>(oc));
        os_free(b);
        return -2;
    }
    *buf = b;
    *len = tlen;
    return 0;
}

// Writes the guid and the entries as a new side file. 0 or -1.
int woff_rewrite(vzz_handle* h, const uint64_t* ent, uint64_t n) noexcept {
    errno = 0;
    os_file* f = os_file_open(h->woff_name, OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC);
    if (f == nullptr)
        return os_error(h, VERR_BAD_FILE_HEAD, "side file open");
    int r = write_full(f, h->head.guid, VZZ_WOFF_HEAD, 0);
    uint8_t b[8];
    for (uint64_t i = 0; r == 0 && i < n; i++) {
        mem_put64(h->order, b, 0, ent[i]);
        r = write_full(f, b, sizeof b, VZZ_WOFF_HEAD + 8 * i);
    }
    if (r != 0)
        os_error(h, VERR_BAD_FILE_HEAD, "side file write");
    os_file_close(f);
    return r;
}

// Walks the records from (pos, foff) up to file_len, checking both length words of each,
// and adds the stride entries it passes to ent (n of them known, up to need). The end of
// the last record, or 0 when a record is damaged or missing.
uint64_t walk_to_tail(vzz_handle* h, uint64_t pos, uint64_t foff, uint64_t stride, uint64_t* ent,
                      uint64_t* n, uint64_t need) noexcept {
    const uint64_t bl = h->head.block_len;
    const uint64_t zmax = bl * 2;
    const auto flen = static_cast<uint64_t>(h->head.file_len);
    while (pos < flen) {
        uint8_t w[4];
        size_t got = 0;
        if (os_file_pread_full(h->file, w, 4, foff, &got) != 0 || got != 4)
            return 0;
        const uint32_t z = mem_get32(h->order, w, 0);
        if (z == 0 || z > zmax)
            return 0;
        if (os_file_pread_full(h->file, w, 4, foff + 4 + round4(z), &got) != 0 || got != 4 ||
            mem_get32(h->order, w, 0) != z)
            return 0;
        foff += round4(z) + 8;
        pos += bl;
        if (stride != 0 && pos % stride == 0 && pos < flen && pos / stride == *n + 1 && *n < need)
            ent[(*n)++] = foff;
    }
    return foff;
}

// True for an image opened for writing whose blocks are all stored but whose completion
// never happened: its side file is still there, or it spans more than one stride without
// the offset table. A new image, and one with its table and no side file, need nothing.
bool completion_pending(const vzz_handle* h) noexcept {
    const vzz_head& hd = h->head;
    if (!h->writable || h->head_pending || hd.file_len <= 0)
        return false;
    const uint64_t stride = stride_of(hd.off_blksize, hd.block_len);
    const bool no_table =
        stride != 0 && static_cast<uint64_t>(hd.file_len) > stride && hd.off_cache == 0;
    return no_table || os_path_is_dir(h->woff_name) == 0;
}

}  // namespace

// ---- in-memory cache ------------------------------------------------------------------

int off_cache_init(off_cache* oc, int64_t file_len, uint32_t off_blksize,
                   uint32_t block_len) noexcept {
    *oc = off_cache{};
    oc->stride = stride_of(off_blksize, block_len);
    if (oc->stride == 0 || file_len < 0)
        return 0;  // no strides: every lookup walks from the first record
    uint64_t n = static_cast<uint64_t>(file_len) / oc->stride + 1;
    if (n > kMaxEntries)
        n = kMaxEntries;
    // Zero-filled: an entry's position is set together with its file offset.
    oc->entries = static_cast<off_cache_entry*>(os_calloc(n, sizeof(off_cache_entry)));
    if (oc->entries == nullptr)
        return -1;
    oc->max_idx = static_cast<int32_t>(n);
    oc->count = 1;
    return 0;
}

int off_cache_free(off_cache* oc) noexcept {
    os_free(oc->entries);
    *oc = off_cache{};
    return 0;
}

int off_cache_set_buf(off_cache* oc, int mode, int order, void* buf, uint32_t len) noexcept {
    if (oc->max_idx == 0)
        return 0;
    const uint32_t last = len / 8 + 1;
    if (last > static_cast<uint32_t>(oc->max_idx)) {
        VZZ_DBG("last_idx=%d max_idx=%d\n", static_cast<int>(last), oc->max_idx);
        return -2;
    }
    for (uint32_t k = 0; k + 1 < last; k++) {
        off_cache_entry& e = oc->entries[k + 1];
        switch (mode) {
            case OFF_CACHE_FILL:
                e.pos = (uint64_t{k} + 1) * oc->stride;
                e.foff = mem_get64(order, buf, size_t{k} * 8);
                break;
            case OFF_CACHE_COMPARE:
                if (e.foff != mem_get64(order, buf, size_t{k} * 8)) {
                    VZZ_DBG("foff=%llx != eoff=%llx error\n",
                            static_cast<unsigned long long>(e.foff),
                            static_cast<unsigned long long>(mem_get64(order, buf, size_t{k} * 8)));
                    return -2;
                }
                break;
            case OFF_CACHE_EXPORT:
                mem_put64(order, buf, size_t{k} * 8, e.foff);
                break;
            default:
                return -2;
        }
    }
    oc->count = static_cast<int32_t>(last);
    return 0;
}

int off_cache_put(off_cache* oc, uint64_t pos, uint64_t foff) noexcept {
    if (oc->max_idx == 0 || pos == 0 || oc->count == oc->max_idx)
        return 0;
    if (uint64_t{static_cast<uint32_t>(oc->count)} * oc->stride == pos) {
        oc->entries[oc->count] = {pos, foff};
        oc->count++;
    }
    return 0;
}

void off_cache_find(const off_cache* oc, uint64_t pos, off_cache_entry* out) noexcept {
    *out = {0, 0};
    if (oc->max_idx == 0 || pos == 0 || oc->stride == 0 || pos / oc->stride == 0)
        return;
    uint64_t idx = pos / oc->stride;
    if (idx > static_cast<uint64_t>(oc->count))
        idx = static_cast<uint64_t>(oc->count);
    if (idx >= static_cast<uint64_t>(oc->max_idx))
        idx = static_cast<uint64_t>(oc->max_idx) - 1;
    for (uint64_t i = idx + 1; i-- > 0;) {
        if (oc->entries[i].foff != 0) {
            *out = {i * oc->stride, oc->entries[i].foff};
            return;
        }
    }
}

// ---- the cache of a read-only open ----------------------------------------------------

int vzz_off_cache_enable(vzz_handle* h) noexcept {
    if (h->cache_enabled)
        return 0;
    h->cache_enabled = 1;
    vzz_head& hd = h->head;
    if (hd.off_blksize == 0)
        hd.off_blksize = VZZ_OFF_BLKSIZE_DEFAULT;
    // No more strides than the file can hold records (each takes 12 bytes or more): the
    // header's file_len alone never sizes the cache.
    int64_t flen = hd.file_len;
    const uint64_t stride = stride_of(hd.off_blksize, hd.block_len);
    const int64_t fsize = os_file_size(h->file);
    const uint64_t records = fsize > VZZ_HEAD_SIZE ? (static_cast<uint64_t>(fsize) - 64) / 12 : 0;
    if (stride != 0 && static_cast<uint64_t>(flen) / stride > records)
        flen = static_cast<int64_t>(records * stride);
    if (off_cache_init(&h->oc, flen, hd.off_blksize, hd.block_len) != 0)
        return -1;
    if (hd.off_cache != 0) {
        const int r = vzz_off_cache_file(h, OFF_CACHE_FILL);
        if (r < 0) {
            // A damaged table is ignored: lookups walk the records instead.
            VZZ_DBG("vzz_off_cache_init_form_file failed\n");
            for (int32_t i = 0; i < h->oc.max_idx; i++)
                h->oc.entries[i] = {0, 0};
            h->oc.count = h->oc.max_idx > 0 ? 1 : 0;
        }
        return 0;
    }
    return vzz_off_cache_init_form_file(h);
}

int vzz_off_cache_init_form_file(vzz_handle* h) noexcept {
    VZZ_DBG("load woff_name %s\n", h->woff_name);
    void* buf = nullptr;
    uint32_t len = 0;
    if (write_cache_info_get(h->woff_name, h->head.guid, &buf, &len) == 0 && len != 0) {
        const int64_t fsize = os_file_size(h->file);
        // The side file of an interrupted writer: its entries up to the first bad one.
        uint32_t n = fsize > 0 ? valid_prefix(buf, len, h->order, static_cast<uint64_t>(fsize)) : 0;
        // Entries of records beyond file_len (left by a killed writer) are not needed.
        if (h->oc.max_idx > 0 && n > static_cast<uint32_t>(h->oc.max_idx - 1))
            n = static_cast<uint32_t>(h->oc.max_idx - 1);
        const int r = off_cache_set_buf(&h->oc, OFF_CACHE_FILL, h->order, buf, n * 8);
        VZZ_DBG("off_cache_set_buf woff_wlen=%u ret=%d\n", len, r);
    }
    os_free(buf);
    return 0;
}

int vzz_off_cache_file(vzz_handle* h, int mode) noexcept {
    void* buf = nullptr;
    uint32_t len = 0;
    const int r = table_read(h, &buf, &len, mode == OFF_CACHE_FILL);
    if (r != 0)
        return r;
    const int s = off_cache_set_buf(&h->oc, mode, h->order, buf, len);
    os_free(buf);
    return s;
}

// ---- trailing table ------------------------------------------------------------------

int vzz_write_off_table(vzz_handle* h, const void* table, uint32_t len) noexcept {
    const int64_t old = h->head.off_cache;
    errno = 0;
    if (h->head.off_cache == 0) {
        const int64_t fsize = os_file_size(h->file);
        if (fsize < 0)
            return os_error(h, VERR_DEV_IO, "size");
        h->head.off_cache = fsize;
    }
    const auto at = static_cast<uint64_t>(h->head.off_cache);
    uint8_t w[4];
    mem_put32(h->order, w, 0, len | VZZ_TABLE_BIT);
    uint8_t oc[8];
    mem_put64(h->order, oc, 0, at);
    if (write_full(h->file, w, 4, at) != 0 || write_full(h->file, table, len, at + 4) != 0 ||
        write_full(h->file, w, 4, at + 4 + len) != 0 ||
        write_full(h->file, oc, sizeof oc, VZZ_OFF_OFF_CACHE) != 0) {
        os_error(h, VERR_DISK_FULL, "offset table write");
        os_file_ftruncate(h->file, static_cast<int64_t>(at));  // no half table stays behind
        h->head.off_cache = old;
        return -1;
    }
    return 0;
}

int vzz_woff_cache_write_to_file(vzz_handle* h) noexcept {
    VZZ_VERB("==>\n");
    if (!h->writable) {
        VZZ_SET_ERR(h, VERR_WRITE_PROTECT, "image opened read-only");
        return -1;
    }
    bool late = false;  // completing an image that an earlier run left uncompleted
    if (!h->woff_open) {
        // Nothing written through this handle: a completed image stays as it is. One whose
        // earlier writer stored every block but failed at this step (its side file is still
        // there, or its strides have no table) is completed now from its own records.
        if (!completion_pending(h))
            return 0;
        if (resume_prepare(h, 1, 1) != 0)
            return -1;
        late = true;
    }
    vzz_woff_close(&h->wci);
    h->woff_open = 0;
    void* buf = nullptr;
    uint32_t len = 0;
    int r = woff_read(h->woff_name, h->head.guid, &buf, &len);
    if (r == 1) {
        r = 0;  // nothing was written through this image: no entries
    } else if (r != 0) {
        VZZ_SET_ERR(h, VERR_BAD_FILE_BODY, "side file %s", h->woff_name);
    } else if (len != 0 && h->head.off_cache == 0) {
        if (!entries_valid(buf, len, h->order, h->wpos)) {
            VZZ_ERR("side file %s entry error\n", h->woff_name);
            VZZ_SET_ERR(h, VERR_BAD_FILE_BODY, "side file %s entries", h->woff_name);
            r = -1;
        } else {
            r = vzz_write_off_table(h, buf, len);
        }
    }
    os_free(buf);
    // The side file goes only once the table is in the image: a failed write keeps it, so
    // a later resume still finds every stored stride.
    if (r == 0)
        os_remove(h->woff_name);
    // Said at the console's default level: the run copies nothing, yet changes the image.
    if (r == 0 && late)
        VZZ_ERR(
            "vzz image [%s] completed now: the offset table an earlier run could not "
            "store is written and the side file removed\n",
            h->path);
    return r;
}

// ---- side file -----------------------------------------------------------------------

int write_cache_info_init(write_cache_info* w, const char* name, const uint8_t guid[16], int order,
                          uint32_t off_blksize, uint32_t block_len, int afresh) noexcept {
    vzz_woff_close(w);
    if (block_len == 0)
        return -1;
    constexpr os_file_flags fresh = OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC;
    os_file* f = afresh ? os_file_open(name, fresh) : os_file_open(name, OS_FILE_RDWR);
    if (f == nullptr && !afresh)
        f = os_file_open(name, fresh);
    if (f == nullptr)
        return -1;
    bool ok = false;
    const int64_t size = os_file_size(f);
    uint8_t head[VZZ_WOFF_HEAD];
    size_t got = 0;
    if (size < 0) {
        VZZ_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_file_size error: ");
    } else if (size == 0) {
        ok = write_full(f, guid, VZZ_WOFF_HEAD, 0) == 0;
        if (!ok)
            VZZ_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_file_pwrite error: ");
    } else if (size < VZZ_WOFF_HEAD || size % 8 != 0) {
        VZZ_ERR("cache_file len=%d error\n", static_cast<int>(size));
    } else if (os_file_pread_full(f, head, sizeof head, 0, &got) != 0 || got != sizeof head) {
        VZZ_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_file_pread error: ");
    } else if (memcmp(head, guid, sizeof head) != 0) {
        VZZ_ERR("guid unequal error\n");
    } else {
        ok = true;
    }
    if (!ok) {
        os_file_close(f);
        return -1;
    }
    w->file = f;
    w->last_idx = size > VZZ_WOFF_HEAD ? static_cast<int32_t>((size - VZZ_WOFF_HEAD) / 8) : 0;
    w->order = order;
    w->stride = stride_of(off_blksize, block_len);
    VZZ_VERB("ctx->last_idx=%d\n", w->last_idx);
    return 0;
}

int write_cache_info_set(write_cache_info* w, uint64_t pos, uint64_t foff) noexcept {
    if (w->file == nullptr)
        return -1;
    if (w->stride != 0 && pos == w->stride * (static_cast<uint64_t>(w->last_idx) + 1)) {
        uint8_t b[8];
        mem_put64(w->order, b, 0, foff);
        if (write_full(w->file, b, sizeof b,
                       VZZ_WOFF_HEAD + 8 * static_cast<uint64_t>(w->last_idx)) != 0)
            VZZ_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_file_pwrite error: ");
        w->last_idx++;
    }
    return 0;
}

int write_cache_info_get(const char* name, const uint8_t guid[16], void** buf,
                         uint32_t* len) noexcept {
    return woff_read(name, guid, buf, len) == 0 ? 0 : -1;
}

int vzz_woff_close(write_cache_info* w) noexcept {
    if (w->file != nullptr)
        os_file_close(w->file);
    w->file = nullptr;
    return 0;
}

// ---- continuing an unfinished image ---------------------------------------------------

namespace vzz_detail {

int resume_prepare(vzz_handle* h, int afresh, int apply) noexcept {
    vzz_head& hd = h->head;
    const uint64_t stride = stride_of(hd.off_blksize, hd.block_len);
    const auto flen = static_cast<uint64_t>(hd.file_len);
    errno = 0;
    const int64_t fsize = os_file_size(h->file);
    if (fsize < 0)
        return os_error(h, VERR_DEV_IO, "size");
    const auto fs = static_cast<uint64_t>(fsize);
    // Entries for the stride boundaries below file_len; no more than the file has records.
    uint64_t need = stride != 0 && flen != 0 ? (flen - 1) / stride : 0;
    if (need > fs / 12)
        need = fs / 12;
    auto* ent = static_cast<uint64_t*>(os_malloc((need + 1) * sizeof(uint64_t)));
    if (ent == nullptr) {
        VZZ_SET_ERR(h, VERR_NO_MEMORY, "offset entries");
        return -1;
    }
    uint64_t known = 0;
    void* buf = nullptr;
    uint32_t len = 0;
    if (!afresh) {
        const int r = woff_read(h->woff_name, hd.guid, &buf, &len);
        if (r < 0) {
            os_free(ent);
            return damaged(h, VERR_BAD_FILE_HEAD,
                           "side file %s is damaged or belongs to another image", h->woff_name);
        }
        known = valid_prefix(buf, len, h->order, fs);
        if (known > need)
            known = need;
        for (uint64_t i = 0; i < known; i++)
            ent[i] = mem_get64(h->order, buf, i * 8);
        os_free(buf);
        buf = nullptr;
    }
    if (hd.off_cache != 0 && known < need && table_read(h, &buf, &len, true) == 0 &&
        len / 8 > known) {
        known = len / 8 < need ? len / 8 : need;
        for (uint64_t i = 0; i < known; i++)
            ent[i] = mem_get64(h->order, buf, i * 8);
    }
    os_free(buf);
    // From the last known entry to file_len; when that fails, once more from the start.
    uint64_t n = known;
    uint64_t tail = n != 0 ? walk_to_tail(h, n * stride, ent[n - 1], stride, ent, &n, need) : 0;
    if (tail == 0) {
        n = 0;
        tail = walk_to_tail(h, 0, VZZ_HEAD_SIZE, stride, ent, &n, need);
    }
    if (tail == 0) {
        os_free(ent);
        return damaged(h, VERR_BAD_FILE_BODY,
                       "records do not reach file_len %llu (a record is cut or damaged)",
                       static_cast<unsigned long long>(flen));
    }
    if (!apply) {
        os_free(ent);
        h->wpos = tail;
        h->pos = flen;
        return 0;
    }
    int r = 0;
    if (hd.off_cache != 0) {
        // The table goes first: readers never see a header that points past the end.
        uint8_t zero[8] = {};
        if (write_full(h->file, zero, sizeof zero, VZZ_OFF_OFF_CACHE) != 0)
            r = os_error(h, VERR_DISK_FULL, "header write");
        else
            hd.off_cache = 0;
    }
    if (r == 0 && fs > tail) {
        VZZ_DBG("cut %llu bytes behind the record end %llu\n",
                static_cast<unsigned long long>(fs - tail), static_cast<unsigned long long>(tail));
        errno = 0;
        if (os_file_ftruncate(h->file, static_cast<int64_t>(tail)) != 1)
            r = os_error(h, VERR_DEV_IO, "truncate");
    }
    if (r == 0)
        r = woff_rewrite(h, ent, n);
    os_free(ent);
    if (r != 0)
        return -1;
    h->wpos = tail;
    h->cur_off = 0;
    h->cur_foff = 0;
    h->pos = flen;
    return 0;
}

}  // namespace vzz_detail

// ---- operations outside the block layer ------------------------------------------------

int vzz_has_off_table(vzz_handle* h) noexcept {
    return h->head.off_cache != 0 ? 1 : 0;
}

int vzz_off_cache_check(vzz_handle* h) noexcept {
    return h->head.off_cache != 0 ? vzz_off_cache_file(h, OFF_CACHE_COMPARE) : 0;
}

int vzz_off_cache_write(vzz_handle* h) noexcept {
    if (h->oc.count < 2)
        return 0;
    const auto len = static_cast<uint32_t>(h->oc.count - 1) * 8;
    void* buf = os_malloc(len);
    if (buf == nullptr)
        return -1;
    int r = off_cache_set_buf(&h->oc, OFF_CACHE_EXPORT, h->order, buf, len);
    if (r == 0)
        r = vzz_write_off_table(h, buf, len);
    os_free(buf);
    return r;
}

int vzz_off_cache_test(vzz_handle* h) noexcept {
    const uint32_t cap = h->head.block_len;
    void* buf = os_malloc(cap);
    if (buf == nullptr)
        return -1;
    VZZ_DBG("count=%d\n", h->oc.count);
    int r = 0;
    for (int32_t i = 0; i < h->oc.count; i++) {
        const off_cache_entry& e = h->oc.entries[i];
        if (e.foff == 0)
            continue;
        VZZ_DBG("off=%llu foff=%llu\n", static_cast<unsigned long long>(e.pos),
                static_cast<unsigned long long>(e.foff));
        r = vzz_pread_block(h, static_cast<int64_t>(e.pos), buf, static_cast<int32_t>(cap));
        if (r < 0)
            VZZ_DBG("read errno=%d error:%s\n", h->err != nullptr ? h->err->code : 0,
                    errp_msg(h->err));
    }
    os_free(buf);
    return r;
}

int vzz_off_cache_fix_del(vzz_handle* h) noexcept {
    if (h->trailer_seen && h->cur_foff >= VZZ_HEAD_SIZE &&
        h->cur_foff != static_cast<uint64_t>(h->head.off_cache))
        h->head.off_cache = static_cast<int64_t>(h->cur_foff);
    if (h->head.off_cache == 0)
        return 0;
    uint8_t zero[8] = {};
    errno = 0;
    if (write_full(h->file, zero, sizeof zero, VZZ_OFF_OFF_CACHE) != 0 ||
        os_file_ftruncate(h->file, h->head.off_cache) != 1) {
        VZZ_LOG(LOG2_ERR | LOG2_F_ERRNO, "truncate error: ");
        return os_error(h, VERR_DEV_IO, "truncate");
    }
    h->wpos = static_cast<uint64_t>(h->head.off_cache);
    h->head.off_cache = 0;
    return 0;
}
