// The vzz image: header coding, open and close, record lookup with the cursor, packed
// and byte reads with the one-block cache, appending writes and the length store.
// Offset caches, the trailing table and the side file are in vzz_off.cpp.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/hash/guid.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_safe.h"
#include "libvzz/vzz_priv.h"

using namespace vzz_detail;

// ---- shared helpers ------------------------------------------------------------------

namespace vzz_detail {

int write_full(os_file* f, const void* buf, size_t len, uint64_t off) noexcept {
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = os_file_pwrit(f, p + done, len - done, static_cast<int64_t>(off + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int os_error(vzz_handle* h, int fallback, const char* what) noexcept {
    const int eno = errno;
    if (eno == 0)
        VZZ_SET_ERR(h, fallback, "%s", what);
    else
        ERRP_SET_APPEND(h->err, os_verr_get(eno), os_errno_str(eno), "%s:", what);
    return -1;
}

int damaged(vzz_handle* h, int code, const char* fmt, ...) noexcept {
    char what[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    const char* path = h->path != nullptr ? h->path : "";
    VZZ_DBG("%s: %s\n", path, what);
    errp_set(h->err, __FILE__, __LINE__, __func__, code, "vzz image [%s]: %s", path, what);
    return -1;
}

bool entries_valid(const void* buf, size_t len, int order, uint64_t limit) noexcept {
    if (len % 8 != 0)
        return false;
    uint64_t prev = 0;
    for (size_t i = 0; i < len; i += 8) {
        const uint64_t v = mem_get64(order, buf, i);
        if (v < VZZ_HEAD_SIZE || v <= prev || v >= limit)
            return false;
        prev = v;
    }
    return true;
}

}  // namespace vzz_detail

namespace {

// A data buffer of at least n bytes (grown, contents dropped). nullptr when memory runs
// out; the old buffer stays.
uint8_t* grow(uint8_t** buf, uint32_t* cap, uint32_t n) noexcept {
    if (*cap >= n && *buf != nullptr)
        return *buf;
    auto* p = static_cast<uint8_t*>(os_malloc(n));
    if (p == nullptr)
        return nullptr;
    os_free(*buf);
    *buf = p;
    *cap = n;
    return p;
}

// The most a block can decode to from zlen stored bytes: LZ4 needs a byte for every 255
// bytes of match length, "none" stores the bytes as they are. Blocks claiming more are
// damaged, and no buffer is grown for them.
uint64_t decode_limit(uint32_t zlen) noexcept {
    return uint64_t{zlen} * 256 + 64;
}

// The length reads serve: file_len, or for an unfinished image opened read-only the end
// of its complete records (which may lie beyond the file_len stored last).
uint64_t readable_len(const vzz_handle* h) noexcept {
    return h->unfinished ? h->data_end : static_cast<uint64_t>(h->head.file_len);
}

// The block buffer for a block of blen bytes whose record stores zlen bytes. A record
// too short for its block is a damaged image when read (foff: its file offset) and a
// refused argument when written (foff 0).
uint8_t* block_buffer(vzz_handle* h, uint32_t blen, uint32_t zlen, uint64_t foff) noexcept {
    if (blen > decode_limit(zlen)) {
        if (foff != 0)
            damaged(h, VERR_BAD_FILE_BODY,
                    "record at file offset %llu: %u stored bytes cannot hold a block of %u bytes",
                    static_cast<unsigned long long>(foff), zlen, blen);
        else
            VZZ_SET_ERR(h, VERR_PARAM, "stored block of %u bytes cannot hold %u bytes", zlen, blen);
        return nullptr;
    }
    h->cache_valid = 0;
    uint8_t* p = grow(&h->blk_buf, &h->blk_cap, blen);
    if (p == nullptr)
        VZZ_SET_ERR(h, VERR_NO_MEMORY, "block buffer of %u bytes", blen);
    return p;
}

// The record buffer for zlen stored bytes: the length word in front, padding and the
// second word behind.
uint8_t* record_buffer(vzz_handle* h, uint64_t zlen) noexcept {
    const uint64_t need = round4(zlen) + 8;
    if (need > UINT32_MAX) {
        VZZ_SET_ERR(h, VERR_PARAM, "record of %" PRIu64 " bytes", zlen);
        return nullptr;
    }
    uint8_t* p = grow(&h->zbuf, &h->zbuf_cap, static_cast<uint32_t>(need));
    if (p == nullptr)
        VZZ_SET_ERR(h, VERR_NO_MEMORY, "record buffer of %" PRIu64 " bytes", need);
    return p;
}

void handle_free(vzz_handle* h) noexcept {
    off_cache_free(&h->oc);
    vzz_woff_close(&h->wci);
    zcomp_close(&h->z);
    os_free(h->blk_buf);
    os_free(h->zbuf);
    os_free(h->woff_name);
    os_free(h->path);
    if (h->file != nullptr)
        os_file_close(h->file);
    os_free(h);
}

// Header of a new image, in memory only until the first block.
int new_image(vzz_handle* h) noexcept {
    vzz_head& hd = h->head;
    memcpy(hd.magic, VZZ_MAGIC_LE, 4);
    h->order = VZZ_ORDER_LE;
    hd.major_ver = VZZ_MAJOR_VER;
    hd.minor_ver = VZZ_MINOR_VER;
    hd.pack_type = ZCOMP_ID_LZ4;
    hd.block_len = 0;
    hd.sector_size = VZZ_SECTOR_SIZE_DEFAULT;
    hd.file_len = 0;
    hd.off_blksize = VZZ_OFF_BLKSIZE_DEFAULT;
    hd.off_cache = 0;
    if (guid_get_buf(hd.guid, sizeof hd.guid) != 0)
        return os_error(h, VERR_GENERAL, "guid");
    h->is_new = 1;
    h->head_pending = 1;
    return 0;
}

// Reads and checks the header of an existing image of fsize bytes.
int read_head(vzz_handle* h, uint64_t fsize) noexcept {
    uint8_t raw[VZZ_HEAD_SIZE];
    size_t got = 0;
    errno = 0;
    if (os_file_pread_full(h->file, raw, sizeof raw, 0, &got) != 0)
        return os_error(h, VERR_DEV_IO, "header read");
    if (got != sizeof raw)
        return damaged(h, VERR_BAD_FILE_HEAD, "short header: %zu bytes", got);
    if (memcmp(raw, VZZ_MAGIC_BE, 4) == 0) {
        h->order = VZZ_ORDER_BE;
    } else if (memcmp(raw, VZZ_MAGIC_LE, 4) == 0) {
        h->order = VZZ_ORDER_LE;
    } else {
        return damaged(h, VERR_BAD_MAGIC,
                       "Invalid magic or cookie: the file does not start with VZZ0 or VZZ1");
    }
    vzz_head& hd = h->head;
    vzz_head_decode(raw, h->order, &hd);
    // Any minor version reads; another major version is a format this library does not
    // know.
    if (hd.major_ver != VZZ_MAJOR_VER)
        return damaged(h, VERR_BAD_FILE_HEAD,
                       "header at file offset 4: major version %u (this program reads %u)",
                       hd.major_ver, VZZ_MAJOR_VER);
    if (hd.pack_type != ZCOMP_ID_NONE && hd.pack_type != ZCOMP_ID_LZ4)
        return damaged(h, VERR_BAD_FILE_HEAD, "header at file offset 8: unknown codec id %u",
                       hd.pack_type);
    if (hd.block_len == 0 || hd.block_len > VZZ_BLOCK_LEN_MAX) {
        VZZ_ERR("block_len=%u error\n", hd.block_len);
        return damaged(h, VERR_BAD_FILE_HEAD,
                       "header at file offset 12: block_len %u outside 1..%u", hd.block_len,
                       VZZ_BLOCK_LEN_MAX);
    }
    if (hd.sector_size < 512 || hd.sector_size > 65536 ||
        (hd.sector_size & (hd.sector_size - 1)) != 0)
        return damaged(h, VERR_BAD_FILE_HEAD,
                       "header at file offset 16: sector_size %u is not a power of two "
                       "from 512 to 65536",
                       hd.sector_size);
    if (hd.file_len < 0) {
        VZZ_ERR("file_len=%lld < 0 error\n", static_cast<long long>(hd.file_len));
        return damaged(h, VERR_BAD_FILE_HEAD, "header at file offset 24: file_len %lld",
                       static_cast<long long>(hd.file_len));
    }
    // The claimed length is believed only as far as the file could hold it: a record of
    // zlen stored bytes takes zlen + 8 bytes and decodes to at most decode_limit(zlen),
    // less than 256 times what it takes; "none" stores every byte.
    const uint64_t body = fsize - VZZ_HEAD_SIZE;
    const uint64_t ratio = hd.pack_type == ZCOMP_ID_NONE ? 1 : 256;
    if (static_cast<uint64_t>(hd.file_len) / ratio > body)
        return damaged(h, VERR_BAD_FILE_HEAD,
                       "header at file offset 24: file_len %lld cannot be held by the %llu "
                       "bytes of records behind the header",
                       static_cast<long long>(hd.file_len), static_cast<unsigned long long>(body));
    if (hd.off_cache < 0)
        VZZ_ERR("off_cache=%lld < 0 error\n", static_cast<long long>(hd.off_cache));
    if (hd.off_cache != 0) {
        // A table needs its two words and whole entries and must end at the end of the file.
        const auto oc = static_cast<uint64_t>(hd.off_cache);
        if (hd.off_cache < 0 || oc < VZZ_HEAD_SIZE || oc + 8 >= fsize) {
            VZZ_ERR("off_cache=%llu error\n", static_cast<unsigned long long>(oc));
            hd.off_cache = 0;
        } else if ((fsize - 8 - oc) % 8 != 0) {
            VZZ_ERR("off_cache=%llu error2\n", static_cast<unsigned long long>(oc));
            hd.off_cache = 0;
        }
    }
    h->read_only = hd.file_len % hd.block_len != 0 ? 1 : 0;
    h->wpos = fsize;
    return 0;
}

void log_head(const vzz_handle* h, uint64_t fsize) noexcept {
    const vzz_head& hd = h->head;
    const uint64_t tlen = hd.off_cache > 0 ? fsize - static_cast<uint64_t>(hd.off_cache) - 8 : 0;
    VZZ_DBG("endian=%d major_ver=%u minor_ver=%u\n", h->order, hd.major_ver, hd.minor_ver);
    VZZ_DBG("pack_type=%u block_len=%u  read_only=%u\n", hd.pack_type, hd.block_len, h->read_only);
    VZZ_DBG("file_len=%llu sector_size=%u\n", static_cast<unsigned long long>(hd.file_len),
            hd.sector_size);
    VZZ_DBG("off_cache=%llu off_cache_size=%u off_blksize=%u\n",
            static_cast<unsigned long long>(hd.off_cache), static_cast<unsigned>(tlen),
            hd.off_blksize);
}

// Read-only open: finds out whether a writer never completed the image, and where its
// complete records end. An image is unfinished while its side file exists, when it spans
// more than one stride without the offset table that completion writes, or when records
// follow a header that claims no data; whatever its length: a short last block stores
// file_len with it, but the completion that follows (table, side file removed) may still
// be missing, and a short block may have been stored by a continuation that failed.
void find_unfinished(vzz_handle* h, uint64_t fsize) noexcept {
    const vzz_head& hd = h->head;
    const uint64_t stride = stride_of(hd.off_blksize, hd.block_len);
    const auto flen = static_cast<uint64_t>(hd.file_len);
    const bool side = os_path_is_dir(h->woff_name) == 0;
    const bool no_table = stride != 0 && flen > stride && hd.off_cache == 0;
    const bool orphans = flen == 0 && fsize > VZZ_HEAD_SIZE;
    if (!side && !no_table && !orphans)
        return;
    // Walk from the nearest known record before file_len through every complete record
    // (both length words in place), also those written after file_len was last stored.
    off_cache_entry start{0, 0};
    if (h->cache_enabled)
        off_cache_find(&h->oc, flen, &start);
    if (start.foff == 0)
        start = {0, VZZ_HEAD_SIZE};
    const uint64_t zmax = uint64_t{hd.block_len} * 2;
    uint64_t pos = start.pos;
    uint64_t foff = start.foff;
    for (;;) {
        uint8_t w[4];
        size_t got = 0;
        if (os_file_pread_full(h->file, w, 4, foff, &got) != 0 || got != 4)
            break;
        const uint32_t z = mem_get32(h->order, w, 0);
        if (z == 0 || z > zmax)
            break;
        if (os_file_pread_full(h->file, w, 4, foff + 4 + round4(z), &got) != 0 || got != 4 ||
            mem_get32(h->order, w, 0) != z)
            break;
        foff += round4(z) + 8;
        pos += hd.block_len;
    }
    h->unfinished = 1;
    // An image that holds its short last block has all its data up to file_len; the walk
    // above counts that block as a whole one.
    h->data_end = pos > flen && !h->read_only ? pos : flen;
    VZZ_DBG("unfinished image: file_len=%llu records end at %llu\n",
            static_cast<unsigned long long>(flen), static_cast<unsigned long long>(h->data_end));
}

// Read-only open of a finished image: the records must end where file_len says. Walks
// the length words from the nearest known record (at most one stride of them) to
// file_len; what follows must be the end of the file or the offset table. Records that
// end early are left to the read that meets them, so the data before stays readable.
// 0, or -1 (-147) when records go on past file_len: the header's length is wrong.
int check_tail(vzz_handle* h, uint64_t fsize) noexcept {
    const vzz_head& hd = h->head;
    const auto flen = static_cast<uint64_t>(hd.file_len);
    if (flen == 0)
        return 0;
    const uint64_t last = (flen - 1) / hd.block_len * hd.block_len;
    off_cache_entry start{0, 0};
    if (h->cache_enabled)
        off_cache_find(&h->oc, last, &start);
    if (start.foff == 0)
        start = {0, VZZ_HEAD_SIZE};
    const uint64_t zmax = uint64_t{hd.block_len} * 2;
    uint64_t pos = start.pos;
    uint64_t foff = start.foff;
    uint8_t w[4];
    size_t got = 0;
    while (pos < flen) {
        if (os_file_pread_full(h->file, w, 4, foff, &got) != 0 || got != 4)
            return 0;
        const uint32_t z = mem_get32(h->order, w, 0);
        if (z > zmax || (z & VZZ_TABLE_BIT) != 0)
            return 0;
        foff += round4(z) + 8;
        pos += hd.block_len;
    }
    // The header's table offset is where the records end, even when the table itself is
    // damaged (it is ignored then).
    if (foff >= fsize || (hd.off_cache > 0 && foff == static_cast<uint64_t>(hd.off_cache)))
        return 0;
    if (os_file_pread_full(h->file, w, 4, foff, &got) != 0 || got != 4)
        return 0;
    if ((mem_get32(h->order, w, 0) & VZZ_TABLE_BIT) != 0)
        return 0;
    return damaged(h, VERR_BAD_FILE_HEAD,
                   "header at file offset 24: file_len %llu is wrong, records go on at file "
                   "offset %llu",
                   static_cast<unsigned long long>(flen), static_cast<unsigned long long>(foff));
}

// Opens the side file for the first block of this handle.
int woff_open(vzz_handle* h, int afresh) noexcept {
    if (write_cache_info_init(&h->wci, h->woff_name, h->head.guid, h->order, h->head.off_blksize,
                              h->head.block_len, afresh) != 0)
        return -1;
    h->woff_open = 1;
    return 0;
}

// Reads the 4-byte length word at foff. 1 read, 0 at the end of the file, -1 on error,
// -2 for a word cut off by the end of the file (recorded as damage).
int read_word(vzz_handle* h, uint64_t foff, uint32_t* word) noexcept {
    uint8_t b[4];
    size_t got = 0;
    errno = 0;
    if (os_file_pread_full(h->file, b, sizeof b, foff, &got) != 0)
        return os_error(h, VERR_DEV_IO, "length word read");
    if (got == 0)
        return 0;
    if (got != sizeof b) {
        damaged(h, VERR_BAD_FILE_BODY,
                "length word at file offset %llu cut off by the end of the file",
                static_cast<unsigned long long>(foff));
        return -2;
    }
    *word = mem_get32(h->order, b, 0);
    return 1;
}

// A read met the end of the file (or the trailing table) where the record of the block at
// the data offset off should be: that block and every later one up to the read size are
// not in the file. Remembered for reads only: a writer appends there.
void records_end(vzz_handle* h, uint64_t off) noexcept {
    if (h->writable || (h->gap_known && h->gap_off <= off))
        return;
    h->gap_known = 1;
    h->gap_off = off;
}

// Located record of a block: its uncompressed length, stored length and file offset.
struct located {
    uint64_t off;
    uint64_t foff;
    uint32_t blen;
    uint32_t zlen;
};

// Locates the record of the block-aligned off (< file_len) and checks its length word.
// 1 found, -1 error (recorded). The cursor is left at the record (not past it).
int locate(vzz_handle* h, uint64_t off, located* loc) noexcept {
    const vzz_head& hd = h->head;
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    // Past the known end of the records every block fails alike: said at once, without a
    // walk of the length words for each (a cut image is read block after block).
    if (h->gap_known && off >= h->gap_off)
        return damaged(h, VERR_BAD_FILE_BODY,
                       "records end at data offset %llu, before data offset %llu (file_len "
                       "%lld): the file ends there",
                       ull(h->gap_off), ull(off), static_cast<long long>(hd.file_len));
    const int64_t foff = vzz_get_block_offset(h, off);
    if (foff < 0)
        return -1;
    loc->off = off;
    loc->foff = static_cast<uint64_t>(foff);
    const uint64_t rest = readable_len(h) - off;
    loc->blen = static_cast<uint32_t>(rest < hd.block_len ? rest : hd.block_len);
    uint32_t word = 0;
    const int r = read_word(h, loc->foff, &word);
    if (r == -2)
        records_end(h, off);
    if (r < 0)
        return -1;
    // file_len is authoritative: records that end before it mean a damaged image, not the
    // end of the data.
    if (r == 0) {
        records_end(h, off);
        VZZ_DBG("offset=%llu foffset=%llu pread ret=0\n", ull(off), ull(loc->foff));
        return damaged(h, VERR_BAD_FILE_BODY,
                       "records end at file offset %llu (data offset %llu) before file_len %lld",
                       ull(loc->foff), ull(off), static_cast<long long>(hd.file_len));
    }
    const uint64_t zmax = uint64_t{hd.block_len} * 2;
    if ((word & VZZ_TABLE_BIT) != 0) {
        h->trailer_seen = 1;
        records_end(h, off);
        if ((word & ~VZZ_TABLE_BIT) > zmax)
            VZZ_ERR("offset=%llu foffset=%llu zlen=0x%x baby_error\n", ull(off), ull(loc->foff),
                    word);
        else
            VZZ_DBG("offset=%llu foffset=%llu last_file_off ret=0\n", ull(off), ull(loc->foff));
        return damaged(h, VERR_BAD_FILE_BODY,
                       "offset table at file offset %llu (data offset %llu) before file_len %lld",
                       ull(loc->foff), ull(off), static_cast<long long>(hd.file_len));
    }
    if (word == 0) {
        VZZ_DBG("zlen==0 bad block\n");
        damaged(h, VERR_BAD_FILE_BODY, "empty record at file offset %llu (data offset %llu)",
                ull(loc->foff), ull(off));
        // Step over the 8-byte empty record, so the next block is read from its own record.
        h->cur_off = off + loc->blen;
        h->cur_foff = loc->foff + 8;
        return -1;
    }
    if (word > zmax) {
        VZZ_ERR("offset=%llu foffset=%llu zlen=0x%x baby_error\n", ull(off), ull(loc->foff), word);
        return damaged(h, VERR_BAD_FILE_BODY,
                       "record at file offset %llu (data offset %llu): stored length %u above "
                       "twice the block length %u",
                       ull(loc->foff), ull(off), word, hd.block_len);
    }
    loc->zlen = word;
    return 1;
}

// Reads the located record's stored bytes into buf, checks its closing length word and
// moves the cursor past it.
int read_record(vzz_handle* h, const located& loc, void* buf) noexcept {
    size_t got = 0;
    errno = 0;
    const int r = os_file_pread_full(h->file, buf, loc.zlen, loc.foff + 4, &got);
    h->cur_off = loc.off + loc.blen;
    h->cur_foff = loc.foff + round4(loc.zlen) + 8;
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (r != 0)
        return os_error(h, VERR_DEV_IO, "record read");
    if (got != loc.zlen) {
        records_end(h, loc.off);
        return damaged(h, VERR_BAD_FILE_BODY,
                       "record at file offset %llu (data offset %llu) cut off: %zu of %u stored "
                       "bytes in the file",
                       ull(loc.foff), ull(loc.off), got, loc.zlen);
    }
    uint8_t w[4];
    const uint64_t woff = loc.foff + 4 + round4(loc.zlen);
    errno = 0;
    if (os_file_pread_full(h->file, w, sizeof w, woff, &got) != 0)
        return os_error(h, VERR_DEV_IO, "record read");
    if (got != sizeof w) {
        records_end(h, loc.off);
        return damaged(h, VERR_BAD_FILE_BODY,
                       "record at file offset %llu (data offset %llu) cut off before its closing "
                       "length word",
                       ull(loc.foff), ull(loc.off));
    }
    const uint32_t closing = mem_get32(h->order, w, 0);
    if (closing != loc.zlen)
        return damaged(h, VERR_BAD_FILE_BODY,
                       "record at file offset %llu (data offset %llu): length words %u and %u "
                       "differ",
                       ull(loc.foff), ull(loc.off), loc.zlen, closing);
    return 0;
}

// Reads at or past the end of an unfinished image's records. Not a damaged record, which
// conv=bad_read may fill: the data is not in the image at all, and a fill would pass an
// unfinished image off as a finished one (longer than what it holds).
int unfinished_error(vzz_handle* h, uint64_t off) noexcept {
    return damaged(h, VZZ_ERR_UNFINISHED,
                   "image unfinished: its records end at data offset %llu, no data at %llu "
                   "(the copy that wrote it did not complete; conv=resume finishes it)",
                   static_cast<unsigned long long>(h->data_end),
                   static_cast<unsigned long long>(off));
}

// A block decodes to exactly its length (n: what the codec gave); anything else is a
// damaged record. 0, or -1 with the damage recorded.
int decoded_check(vzz_handle* h, const located& loc, int32_t n) noexcept {
    if (n >= 0 && static_cast<uint32_t>(n) == loc.blen)
        return 0;
    if (n < 0)
        return damaged(h, VERR_BAD_FILE_BODY,
                       "record at file offset %llu (data offset %llu): its %u stored bytes "
                       "do not decode",
                       static_cast<unsigned long long>(loc.foff),
                       static_cast<unsigned long long>(loc.off), loc.zlen);
    return damaged(h, VERR_BAD_FILE_BODY,
                   "record at file offset %llu (data offset %llu) decodes to %d bytes, not "
                   "the block's %u",
                   static_cast<unsigned long long>(loc.foff),
                   static_cast<unsigned long long>(loc.off), n, loc.blen);
}

// Decodes the block at the block-aligned off into dst (nullptr: the block buffer, through
// the one-block cache). The block's length, 0 at the end, -1.
int decode_block(vzz_handle* h, uint64_t off, uint8_t* dst, int32_t cap) noexcept {
    if (vzz_pack_init(h) != 0)
        return -1;
    if (off >= readable_len(h))
        return h->unfinished ? unfinished_error(h, off) : 0;
    if (off % h->head.block_len != 0) {
        VZZ_SET_ERR(h, VERR_PARAM, "offset %llu is not block-aligned",
                    static_cast<unsigned long long>(off));
        return -1;
    }
    if (dst == nullptr && h->cache_valid && h->cache_off == off)
        return h->cache_len;
    located loc{};
    if (locate(h, off, &loc) < 0)
        return -1;
    if (record_buffer(h, loc.zlen) == nullptr)
        return -1;
    if (dst == nullptr) {
        dst = block_buffer(h, loc.blen, loc.zlen, loc.foff);
        if (dst == nullptr)
            return -1;
        cap = static_cast<int32_t>(loc.blen);
    }
    if (read_record(h, loc, h->zbuf) != 0)
        return -1;
    const int32_t n = zcomp_decompress(&h->z, h->zbuf, static_cast<int32_t>(loc.zlen), dst, cap);
    if (decoded_check(h, loc, n) != 0)
        return -1;
    if (dst == h->blk_buf) {
        h->cache_valid = 1;
        h->cache_off = off;
        h->cache_len = n;
    }
    return n;
}

// Writes the 64-byte header (the first block of a new image).
int write_head(vzz_handle* h) noexcept {
    uint8_t raw[VZZ_HEAD_SIZE];
    vzz_head_encode(&h->head, h->order, raw);
    if (write_full(h->file, raw, sizeof raw, 0) != 0) {
        os_error(h, VERR_DISK_FULL, "header write");
        os_file_ftruncate(h->file, 0);
        return -1;
    }
    h->head_pending = 0;
    h->wpos = VZZ_HEAD_SIZE;
    return 0;
}

// Starts a new image with its first record: an older file under the name is cut, the
// side file is made afresh and the header written. Nothing of either file changes before
// a record is ready, so a run refused before its first block leaves them as they were.
int start_image(vzz_handle* h) noexcept {
    if (h->cut_pending) {
        errno = 0;
        if (os_file_ftruncate(h->file, 0) != 1)
            return os_error(h, VERR_DEV_IO, "truncate");
        h->cut_pending = 0;
    }
    if (!h->woff_open && woff_open(h, 1) != 0) {
        VZZ_SET_ERR(h, VERR_WRITE_PROTECT, "side file %s", h->woff_name);
        return -1;
    }
    return write_head(h);
}

// Appends the record whose zlen stored bytes sit at zbuf + 4 and stands for len bytes.
int append_record(vzz_handle* h, int32_t len, uint32_t zlen) noexcept {
    vzz_head& hd = h->head;
    if (h->head_pending && start_image(h) != 0)
        return -1;
    const uint64_t p = h->wpos;
    const uint64_t rec = round4(zlen) + 8;
    mem_put32(h->order, h->zbuf, 0, zlen);
    memset(h->zbuf + 4 + zlen, 0, round4(zlen) - zlen);
    mem_put32(h->order, h->zbuf, 4 + round4(zlen), zlen);
    if (write_full(h->file, h->zbuf, rec, p) != 0) {
        os_error(h, VERR_DISK_FULL, "record write");
        os_file_ftruncate(h->file, static_cast<int64_t>(p));  // the image as before the call
        return -1;
    }
    const int64_t old_len = hd.file_len;
    hd.file_len += len;
    h->dirty = 1;
    if (static_cast<uint32_t>(len) < hd.block_len) {
        h->read_only = 1;
        if (vzz_update_len(h, -1) != 1) {
            os_file_ftruncate(h->file, static_cast<int64_t>(p));
            hd.file_len = old_len;
            h->read_only = 0;
            return -1;
        }
    }
    const int32_t entries = h->wci.last_idx;
    write_cache_info_set(&h->wci, static_cast<uint64_t>(old_len), p);
    // At each stride boundary file_len is stored too, so that an interrupted writer is
    // continued from there: it never names a record that is not complete.
    if (h->wci.last_idx != entries && h->dirty)
        vzz_update_len(h, -1);
    h->wpos = p + rec;
    h->pos = static_cast<uint64_t>(hd.file_len);
    return len;
}

// The checks of both writes before any byte moves. 1 go on, 0 nothing to do, -1 refused.
int write_checks(vzz_handle* h, int64_t off, int32_t len) noexcept {
    if (h->read_only) {
        VZZ_SET_ERR(h, VERR_WRITE_PROTECT, nullptr);
        return -1;
    }
    if (!h->writable) {
        VZZ_SET_ERR(h, VERR_WRITE_PROTECT, "image opened read-only");
        return -1;
    }
    if (h->head.block_len == 0) {
        VZZ_SET_ERR(h, VERR_PARAM, "block_len not set");
        return -1;
    }
    // Every refusal comes before the image is prepared below: a write refused here leaves
    // the image and its side file as they were (no side file made, no record cut).
    if (off != -1 && off != h->head.file_len) {
        VZZ_SET_ERR(h, VERR_PARAM, "Only supports tail write data");
        return -1;
    }
    if (len == 0)
        return 0;
    if (len < 0 || static_cast<uint32_t>(len) > h->head.block_len) {
        VZZ_SET_ERR(h, VERR_PARAM, "length %d above block_len %u", len, h->head.block_len);
        return -1;
    }
    if (!h->woff_open && !h->head_pending) {
        // An existing image is prepared only now, so that an open that writes nothing
        // changes nothing: records beyond file_len are cut, and an image whose side file
        // was turned into its trailing table at completion gets the table removed and
        // the side file back. A new image gets its fresh side file with its first record
        // (start_image).
        if (resume_prepare(h, h->resume_afresh, 1) != 0)
            return -1;
        if (woff_open(h, 0) != 0) {
            VZZ_SET_ERR(h, VERR_WRITE_PROTECT, "side file %s", h->woff_name);
            return -1;
        }
    }
    return 1;
}

}  // namespace

// ---- header coding ---------------------------------------------------------------------

void vzz_head_encode(const vzz_head* h, int order, uint8_t out[VZZ_HEAD_SIZE]) noexcept {
    memset(out, 0, VZZ_HEAD_SIZE);
    memcpy(out + VZZ_OFF_MAGIC, h->magic, 4);
    mem_put16(order, out, VZZ_OFF_MAJOR, h->major_ver);
    mem_put16(order, out, VZZ_OFF_MINOR, h->minor_ver);
    mem_put32(order, out, VZZ_OFF_PACK_TYPE, h->pack_type);
    mem_put32(order, out, VZZ_OFF_BLOCK_LEN, h->block_len);
    mem_put32(order, out, VZZ_OFF_SECTOR_SIZE, h->sector_size);
    mem_put64(order, out, VZZ_OFF_FILE_LEN, static_cast<uint64_t>(h->file_len));
    mem_put32(order, out, VZZ_OFF_OFF_BLKSIZE, h->off_blksize);
    mem_put64(order, out, VZZ_OFF_OFF_CACHE, static_cast<uint64_t>(h->off_cache));
    memcpy(out + VZZ_OFF_GUID, h->guid, sizeof h->guid);
}

void vzz_head_decode(const uint8_t in[VZZ_HEAD_SIZE], int order, vzz_head* h) noexcept {
    memcpy(h->magic, in + VZZ_OFF_MAGIC, 4);
    h->major_ver = mem_get16(order, in, VZZ_OFF_MAJOR);
    h->minor_ver = mem_get16(order, in, VZZ_OFF_MINOR);
    h->pack_type = mem_get32(order, in, VZZ_OFF_PACK_TYPE);
    h->block_len = mem_get32(order, in, VZZ_OFF_BLOCK_LEN);
    h->sector_size = mem_get32(order, in, VZZ_OFF_SECTOR_SIZE);
    h->file_len = static_cast<int64_t>(mem_get64(order, in, VZZ_OFF_FILE_LEN));
    h->off_blksize = mem_get32(order, in, VZZ_OFF_OFF_BLKSIZE);
    h->off_cache = static_cast<int64_t>(mem_get64(order, in, VZZ_OFF_OFF_CACHE));
    memcpy(h->guid, in + VZZ_OFF_GUID, sizeof h->guid);
}

// ---- open and close ----------------------------------------------------------------------

vzz_handle* vzz_open(const char* path, os_file_flags flags, errp* err) noexcept {
    if (path == nullptr) {
        ERRP_SET(err, VERR_PARAM, "no path");
        return nullptr;
    }
    const bool writing = (flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0;
    // Truncation asked for makes a new image, but an older file under the name is cut
    // only when the first record is written (start_image).
    const bool fresh = writing && (flags & OS_FILE_TRUNC) != 0;
    int afresh = 0;
    if (writing) {
        afresh = (flags & OS_FILE_APPEND) == 0 ? 1 : 0;
        flags = (flags & ~(OS_FILE_WRONLY | OS_FILE_APPEND | OS_FILE_RDONLY | OS_FILE_TRUNC)) |
                OS_FILE_RDWR;
    }
    errno = 0;
    os_file* f = os_file_open(path, flags);
    if (f == nullptr) {
        const int eno = errno != 0 ? errno : EIO;
        ERRP_SET_APPEND(err, os_verr_get(eno), os_errno_str(eno), "open %s:", path);
        return nullptr;
    }
    auto* h = static_cast<vzz_handle*>(os_calloc(1, sizeof(vzz_handle)));
    if (h == nullptr) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        os_file_close(f);
        return nullptr;
    }
    h->file = f;
    h->oflag = flags;
    h->err = err;
    h->writable = writing ? 1 : 0;
    h->path = static_cast<char*>(os_malloc(strlen(path) + 1));
    if (h->path == nullptr) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        handle_free(h);
        return nullptr;
    }
    memcpy(h->path, path, strlen(path) + 1);
    const size_t name_len = strlen(path) + 5;
    h->woff_name = static_cast<char*>(os_malloc(name_len));
    if (h->woff_name == nullptr || name_len > 4096) {
        VZZ_SET_ERR(h, h->woff_name == nullptr ? VERR_NO_MEMORY : VERR_PARAM, "side file name");
        handle_free(h);
        return nullptr;
    }
    str_sprintf_s(h->woff_name, name_len, "%s_off", path);

    errno = 0;
    const int64_t size = os_file_size(f);
    int r = 0;
    if (size < 0) {
        r = os_error(h, VERR_DEV_IO, "size");
    } else if (size == 0 && !writing) {
        // Only a writer may take an empty file for a new image: a reader given one would
        // present an image of no data, and an emptied image would pass for a valid one.
        r = damaged(h, VERR_BAD_FILE_HEAD, "file of 0 bytes, no header");
    } else if (size == 0 || fresh) {
        r = new_image(h);
        h->cut_pending = size > 0 ? 1 : 0;
        if (r == 0)
            return h;
    } else if (size < VZZ_HEAD_SIZE) {
        r = damaged(h, VERR_BAD_FILE_HEAD, "file of %lld bytes, shorter than the header",
                    static_cast<long long>(size));
    } else {
        r = read_head(h, static_cast<uint64_t>(size));
    }
    if (r == 0 && writing && !h->read_only) {
        // Checked now, changed at the first write.
        h->resume_afresh = static_cast<uint8_t>(afresh);
        if (resume_prepare(h, afresh, 0) != 0)
            r = -1;
    } else if (r == 0 && !writing) {
        VZZ_DBG("ro flag\n");
        if (vzz_off_cache_enable(h) != 0) {
            VZZ_SET_ERR(h, VERR_NO_MEMORY, "offset cache");
            r = -1;
        } else {
            find_unfinished(h, static_cast<uint64_t>(size));
            if (!h->unfinished && check_tail(h, static_cast<uint64_t>(size)) != 0)
                r = -1;
        }
    }
    if (r != 0) {
        handle_free(h);
        return nullptr;
    }
    log_head(h, static_cast<uint64_t>(size));
    return h;
}

int vzz_close(vzz_handle* h) noexcept {
    if (h == nullptr)
        return 0;
    VZZ_DBG("h=0x%p oflag=%x\n", static_cast<void*>(h), h->oflag);
    int r = 0;
    if (h->writable && h->dirty && !h->head_pending && vzz_update_len(h, -1) != 1)
        r = -1;
    handle_free(h);
    return r;
}

// ---- small accessors -------------------------------------------------------------------

int64_t vzz_size(vzz_handle* h) noexcept {
    VZZ_DBG("file_len=%lld\n", static_cast<long long>(h->head.file_len));
    return h->head.file_len;
}

int64_t vzz_read_size(vzz_handle* h) noexcept {
    if (!h->unfinished)
        return h->head.file_len;
    return static_cast<int64_t>(h->data_end + h->head.block_len);
}

int vzz_is_unfinished(vzz_handle* h) noexcept {
    return h->unfinished;
}

int64_t vzz_missing_end(vzz_handle* h, uint64_t off) noexcept {
    const uint64_t end = readable_len(h);
    if (!h->gap_known || off < h->gap_off || off >= end)
        return -1;
    return static_cast<int64_t>(end);
}

int64_t vzz_missing_start(vzz_handle* h) noexcept {
    return h->gap_known ? static_cast<int64_t>(h->gap_off) : -1;
}

int64_t vzz_get_offset(vzz_handle* h) noexcept {
    return static_cast<int64_t>(h->pos);
}

int vzz_set_offset(vzz_handle* h, int64_t off) noexcept {
    if (off < 0) {
        VZZ_SET_ERR(h, VERR_PARAM, "negative offset");
        return -1;
    }
    if (h->writable && off > h->head.file_len) {
        VZZ_SET_ERR(h, VERR_PARAM, "Offset cannot be greater than file length");
        return -1;
    }
    h->pos = static_cast<uint64_t>(off);
    return 0;
}

int vzz_get_size_type(vzz_handle* h) noexcept {
    return h->read_only ? VZZ_SIZE_FIXED : VZZ_SIZE_GROWING;
}

int vzz_get_new_flag(vzz_handle* h) noexcept {
    return h->is_new;
}

int vzz_get_pack_type(vzz_handle* h) noexcept {
    return static_cast<int>(h->head.pack_type);
}

int vzz_set_pack_type(vzz_handle* h, int32_t id) noexcept {
    if (static_cast<uint32_t>(id) == h->head.pack_type)
        return 0;
    // The codec of stored blocks cannot change; an unknown codec could not be read back.
    if (!h->head_pending || (id != ZCOMP_ID_NONE && id != ZCOMP_ID_LZ4)) {
        VZZ_SET_ERR(h, VERR_PARAM, "pack_type %d", id);
        return -1;
    }
    h->head.pack_type = static_cast<uint32_t>(id);
    if (h->pack_open) {
        zcomp_close(&h->z);
        h->pack_open = 0;
    }
    return 0;
}

int vzz_get_block_len(vzz_handle* h) noexcept {
    return static_cast<int>(h->head.block_len);
}

int vzz_set_block_len(vzz_handle* h, uint32_t len) noexcept {
    if (!h->head_pending)
        return -1;
    if (len >= VZZ_SET_BLOCK_LEN_MAX || len == 0) {
        VZZ_ERR("len=%u error: max=%u\n", len, VZZ_SET_BLOCK_LEN_MAX);
        VZZ_SET_ERR(h, VERR_PARAM, "block_len %u", len);
        return -1;
    }
    h->head.block_len = len;
    h->cache_valid = 0;
    return 0;
}

int vzz_get_sector_size(vzz_handle* h) noexcept {
    return static_cast<int>(h->head.sector_size);
}

int vzz_set_sector_size(vzz_handle* h, uint32_t size) noexcept {
    if (h->head_pending)  // stored with the header; an existing image keeps its own
        h->head.sector_size = size;
    return 0;
}

int vzz_pack_init(vzz_handle* h) noexcept {
    if (h->pack_open)
        return 0;
    h->z.name[0] = '\0';
    h->z.id = static_cast<int32_t>(h->head.pack_type);
    if (zcomp_open_ex(&h->z) != 0) {
        VZZ_DBG("zcomp_open_ex pack_type=%d failed\n", static_cast<int>(h->head.pack_type));
        VZZ_SET_ERR(h, VERR_PARAM, "pack_type=%u", h->head.pack_type);
        return -1;
    }
    h->pack_open = 1;
    h->cache_valid = 0;
    return 0;
}

// ---- reading -----------------------------------------------------------------------------

int64_t vzz_get_block_offset(vzz_handle* h, uint64_t off) noexcept {
    const vzz_head& hd = h->head;
    if (off == 0) {
        h->cur_off = 0;
        h->cur_foff = VZZ_HEAD_SIZE;
        return VZZ_HEAD_SIZE;
    }
    if (off == h->cur_off && h->cur_foff >= VZZ_HEAD_SIZE) {
        if (h->cache_enabled)
            off_cache_put(&h->oc, h->cur_off, h->cur_foff);
        return static_cast<int64_t>(h->cur_foff);
    }
    off_cache_entry start{0, 0};
    if (h->cache_enabled)
        off_cache_find(&h->oc, off, &start);
    if (start.foff == 0)
        start = {0, VZZ_HEAD_SIZE};
    if (start.pos > off) {
        VZZ_DBG("op.boff=%llu > offset=%llu error\n", static_cast<unsigned long long>(start.pos),
                static_cast<unsigned long long>(off));
        return damaged(h, VERR_BAD_FILE_BODY, "cached position %llu beyond the offset %llu",
                       static_cast<unsigned long long>(start.pos),
                       static_cast<unsigned long long>(off));
    }
    const uint64_t zmax = uint64_t{hd.block_len} * 2;
    uint64_t pos = start.pos;
    uint64_t foff = start.foff;
    // Each step reads one length word; the walk ends at the end of the file at the latest.
    while (pos < off) {
        uint32_t word = 0;
        const int r = read_word(h, foff, &word);
        if (r == -2)
            records_end(h, pos);
        if (r < 0)
            return -1;
        if (r == 0 || (word & VZZ_TABLE_BIT) != 0) {
            records_end(h, pos);
            if (r != 0)
                h->trailer_seen = 1;
            return damaged(h, VERR_BAD_FILE_BODY,
                           "records end at file offset %llu (data offset %llu) before data "
                           "offset %llu",
                           static_cast<unsigned long long>(foff),
                           static_cast<unsigned long long>(pos),
                           static_cast<unsigned long long>(off));
        }
        if (word > zmax) {
            VZZ_ERR("zlen=0x%x data baby error!\n", word);
            return damaged(h, VERR_BAD_FILE_BODY,
                           "record at file offset %llu (data offset %llu): stored length %u "
                           "above %llu",
                           static_cast<unsigned long long>(foff),
                           static_cast<unsigned long long>(pos), word,
                           static_cast<unsigned long long>(zmax));
        }
        foff += round4(word) + 8;
        pos += hd.block_len;
        if (h->cache_enabled)
            off_cache_put(&h->oc, pos, foff);
    }
    h->cur_off = off;
    h->cur_foff = foff;
    return static_cast<int64_t>(foff);
}

int vzz_preadz_imp(vzz_handle* h, int64_t off, void* buf, int32_t cap, int32_t* zlen,
                   int data) noexcept {
    if (cap == 0)
        return 0;
    const vzz_head& hd = h->head;
    if (off < -1) {
        VZZ_SET_ERR(h, VERR_PARAM, "offset %lld", static_cast<long long>(off));
        return -1;
    }
    const uint64_t o = off == -1 ? h->cur_off : static_cast<uint64_t>(off);
    if (o >= readable_len(h)) {
        VZZ_DBG("offset=%llu>=f_len return 0\n", static_cast<unsigned long long>(o));
        return h->unfinished ? unfinished_error(h, o) : 0;
    }
    if (hd.block_len == 0 || o % hd.block_len != 0) {
        VZZ_SET_ERR(h, VERR_PARAM, "offset %llu is not block-aligned",
                    static_cast<unsigned long long>(o));
        return -1;
    }
    located loc{};
    if (locate(h, o, &loc) < 0)
        return -1;
    if (data) {
        // The caller's buffer bounds what is read into it.
        if (buf == nullptr || cap < 0 || loc.zlen > static_cast<uint32_t>(cap)) {
            VZZ_SET_ERR(h, VERR_PARAM, "stored block of %u bytes does not fit %d bytes", loc.zlen,
                        cap);
            return -1;
        }
        if (read_record(h, loc, buf) != 0)
            return -1;
        // Checked here, where the block is this image's: a record that does not decode is
        // the input's damage with its offset, which conv=bad_read may fill, and never a
        // failure of the writer that would receive it.
        if (vzz_pack_init(h) != 0)
            return -1;
        uint8_t* blk = block_buffer(h, loc.blen, loc.zlen, loc.foff);
        if (blk == nullptr)
            return -1;
        const int32_t n = zcomp_decompress(&h->z, buf, static_cast<int32_t>(loc.zlen), blk,
                                           static_cast<int32_t>(loc.blen));
        if (decoded_check(h, loc, n) != 0)
            return -1;
        h->cache_valid = 1;
        h->cache_off = loc.off;
        h->cache_len = n;
    } else {
        h->cur_off = loc.off + loc.blen;
        h->cur_foff = loc.foff + round4(loc.zlen) + 8;
    }
    if (zlen != nullptr)
        *zlen = static_cast<int32_t>(loc.zlen);
    return static_cast<int>(loc.blen);
}

int vzz_preadz(vzz_handle* h, int64_t off, void* buf, int32_t cap, int32_t* zlen) noexcept {
    return vzz_preadz_imp(h, off, buf, cap, zlen, 1);
}

int vzz_pread_block(vzz_handle* h, int64_t off, void* dst, int32_t cap) noexcept {
    if (off < 0) {
        VZZ_SET_ERR(h, VERR_PARAM, "negative offset");
        return -1;
    }
    auto* d = static_cast<uint8_t*>(dst);
    if (d == h->blk_buf && d != nullptr)
        d = nullptr;  // the block buffer: through the one-block cache
    else if (d == nullptr || cap < 0) {
        VZZ_SET_ERR(h, VERR_PARAM, "no destination");
        return -1;
    }
    return decode_block(h, static_cast<uint64_t>(off), d, cap);
}

int64_t vzz_pread(vzz_handle* h, int64_t off, void* buf, int64_t len) noexcept {
    if (vzz_pack_init(h) != 0)
        return -1;
    const vzz_head& hd = h->head;
    const uint64_t o = off == -1 ? h->pos : static_cast<uint64_t>(off);
    if (off < -1 || len < 0 || (len > 0 && buf == nullptr)) {
        VZZ_SET_ERR(h, VERR_PARAM, "read arguments");
        return -1;
    }
    const uint64_t flen = readable_len(h);
    if (o >= flen)
        return h->unfinished && len > 0 ? unfinished_error(h, o) : 0;
    const uint64_t n =
        static_cast<uint64_t>(len) < flen - o ? static_cast<uint64_t>(len) : flen - o;
    auto* out = static_cast<uint8_t*>(buf);
    const uint64_t bl = hd.block_len;
    uint64_t done = 0;
    while (done < n) {
        const uint64_t cur = o + done;
        const uint64_t boff = cur - cur % bl;
        const uint64_t in_off = cur - boff;
        const uint64_t blen = flen - boff < bl ? flen - boff : bl;
        const uint64_t want = n - done < blen - in_off ? n - done : blen - in_off;
        if (in_off == 0 && want == blen) {
            // A whole block decodes straight into the caller's buffer.
            if (decode_block(h, boff, out + done, static_cast<int32_t>(blen)) < 0)
                return -1;
        } else {
            if (decode_block(h, boff, nullptr, 0) < 0)
                return -1;
            memcpy(out + done, h->blk_buf + in_off, want);
        }
        done += want;
    }
    h->pos = o + done;
    return static_cast<int64_t>(done);
}

// ---- writing -----------------------------------------------------------------------------

int vzz_pwritez(vzz_handle* h, int64_t off, const void* data, int32_t len, int32_t zlen) noexcept {
    if (zlen == 0)
        return vzz_pwrite(h, off, data, len);
    const int c = write_checks(h, off, len);
    if (c <= 0)
        return c;
    // A stored block from elsewhere must be one this image could have written itself.
    const uint64_t zmax = uint64_t{h->head.block_len} * 2;
    if (data == nullptr || zlen < 0 || static_cast<uint64_t>(zlen) > zmax) {
        VZZ_SET_ERR(h, VERR_PARAM, "stored length %d outside 1..%llu", zlen,
                    static_cast<unsigned long long>(zmax));
        return -1;
    }
    if (vzz_pack_init(h) != 0)
        return -1;
    const auto z = static_cast<uint32_t>(zlen);
    uint8_t* rec = record_buffer(h, z);
    uint8_t* blk = rec != nullptr ? block_buffer(h, static_cast<uint32_t>(len), z, 0) : nullptr;
    if (blk == nullptr)
        return -1;
    memcpy(rec + 4, data, z);
    const int32_t n = zcomp_decompress(&h->z, rec + 4, zlen, blk, len);
    if (n != len) {
        VZZ_SET_ERR(h, VERR_PARAM, "stored block of %d bytes decodes to %d, not %d bytes", zlen, n,
                    len);
        return -1;
    }
    return append_record(h, len, z);
}

int vzz_pwrite(vzz_handle* h, int64_t off, const void* data, int32_t len) noexcept {
    const int c = write_checks(h, off, len);
    if (c <= 0)
        return c;
    if (data == nullptr) {
        VZZ_SET_ERR(h, VERR_PARAM, "no data");
        return -1;
    }
    if (vzz_pack_init(h) != 0)
        return -1;
    const uint64_t cap = uint64_t{static_cast<uint32_t>(len)} * 2;
    uint8_t* rec = record_buffer(h, cap);
    if (rec == nullptr)
        return -1;
    const int32_t z = zcomp_compress(&h->z, data, len, rec + 4, static_cast<int32_t>(cap));
    if (z <= 0) {
        VZZ_SET_ERR(h, VERR_GENERAL, "compression of %d bytes failed", len);
        return -1;
    }
    return append_record(h, len, static_cast<uint32_t>(z));
}

int vzz_update_len(vzz_handle* h, int64_t new_len) noexcept {
    if (new_len != -1)
        h->head.file_len = new_len;
    if (h->head_pending) {
        h->dirty = 0;  // stored with the header at the first block
        return 1;
    }
    uint8_t b[8];
    mem_put64(h->order, b, 0, static_cast<uint64_t>(h->head.file_len));
    if (write_full(h->file, b, sizeof b, VZZ_OFF_FILE_LEN) != 0) {
        VZZ_DBG("os_file_pwrit 8 error\n");
        os_error(h, VERR_DISK_FULL, "file_len store");
        return 0;
    }
    h->dirty = 0;
    return 1;
}

int vzz_truncate(vzz_handle* h, int64_t len) noexcept {
    if (len != 0) {
        VZZ_SET_ERR(h, VERR_NOT_IMPLEMENTED, "truncation to %lld", static_cast<long long>(len));
        return 0;
    }
    errno = 0;
    if (os_file_ftruncate(h->file, 0) != 1) {
        os_error(h, VERR_DEV_IO, "truncate");
        return 0;
    }
    // An empty file is a new image: the header and the side file start again with the
    // next block.
    h->cut_pending = 0;
    h->head.file_len = 0;
    h->head.off_cache = 0;
    h->head_pending = 1;
    h->read_only = 0;
    h->dirty = 0;
    h->wpos = 0;
    h->pos = 0;
    h->cur_off = 0;
    h->cur_foff = 0;
    h->cache_valid = 0;
    vzz_woff_close(&h->wci);
    h->woff_open = 0;
    // The emptied file holds the header of an image of no data, so it reads as one (a
    // file of 0 bytes is no image); the first record writes it again with its side file.
    // Without a block length yet there is no valid header to write: the first record's.
    if (h->head.block_len != 0 && write_head(h) != 0)
        return 0;
    h->head_pending = 1;
    h->wpos = 0;
    return 1;
}

int vzz_sync(vzz_handle* h) noexcept {
    if (h->writable && h->dirty && !h->head_pending && vzz_update_len(h, -1) != 1)
        return 0;
    errno = 0;
    if (os_file_fsync(h->file) != 1) {
        os_error(h, VERR_DEV_IO, "flush");
        return 0;
    }
    if (h->wci.file != nullptr && os_file_fsync(h->wci.file) != 1) {
        os_error(h, VERR_DEV_IO, "side file flush");
        return 0;
    }
    return 1;
}
