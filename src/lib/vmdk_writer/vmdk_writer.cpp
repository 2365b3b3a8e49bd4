// The stream-optimised VMDK writer: open (new file or resume from the header's resume
// point), the grain buffer and its flush into compressed grain records, and finishing
// (grain directory and tables, descriptor, header).
#include "vmdk_writer/vmdk_writer.h"

#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_console.h"
#include "libpal/hash/prng.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

#define VMDK_LOG(flags, ...) LOG2_AT("tag", (flags), __VA_ARGS__)

namespace {

constexpr uint32_t kVersion = 3;
constexpr uint32_t kFlagNewline = 0x1;         // bit 0: newline test bytes present
constexpr uint32_t kFlagCompressed = 0x10000;  // bit 16: compressed grains
constexpr uint32_t kFlagMarkers = 0x20000;     // bit 17: grain markers
constexpr uint32_t kFlags = kFlagNewline | kFlagCompressed | kFlagMarkers;
constexpr uint64_t kGrainSectors = 128;
constexpr uint32_t kGtesPerGt = 512;
constexpr uint64_t kDescOffset = 1;
constexpr uint64_t kDescSectors = 20;
constexpr uint16_t kCompressDeflate = 1;
constexpr uint8_t kNewlineTest[4] = {'\n', ' ', '\r', '\n'};
constexpr size_t kMarkerSize = 12;
constexpr uint64_t kNoGrain = UINT64_MAX;
// The grain directory and tables live in memory as one buffer: bounded so that a header
// (ours or a damaged one) can never ask for more. 1 GiB of tables covers 16 TiB.
constexpr uint64_t kMaxTableBytes = uint64_t{1} << 30;
constexpr uint64_t kMaxSector = UINT32_MAX;
constexpr uint32_t kMaxGtesPerGt =
    4096;  // published images use 512  // table entries are 32-bit sector numbers

// Header field offsets.
enum : size_t {
    H_MAGIC = 0,
    H_VERSION = 4,
    H_FLAGS = 8,
    H_CAPACITY = 12,
    H_GRAIN = 20,
    H_DESC_OFF = 28,
    H_DESC_SIZE = 36,
    H_GTES = 44,
    H_RGD = 48,
    H_GD = 56,
    H_OVERHEAD = 64,
    H_UNCLEAN = 72,
    H_NEWLINE = 73,
    H_COMPRESS = 77,
    H_RESUME = 79,  // this writer's resume information, in the header padding
    H_NEXT = 87,
    H_LEVEL = 91,
};

}  // namespace

struct vmdk_ctx {
    // header fields in host form
    uint32_t version;
    uint32_t flags;
    uint32_t gtes_per_gt;
    uint16_t compress_alg;
    uint8_t unclean;
    uint64_t capacity;
    uint64_t grain_sectors;
    uint64_t desc_offset;
    uint64_t desc_size;
    uint64_t rgd_offset;
    uint64_t gd_offset;
    uint64_t overhead;
    uint64_t resume_offset;
    uint32_t stored_next;
    uint8_t stored_level;
    // grain geometry
    uint64_t grains;
    uint64_t full_grains;
    uint32_t last_bytes;  // bytes of the last partial grain, 0 when none
    uint64_t gts;
    uint64_t gd_sectors;
    uint64_t gt_sectors;
    uint8_t* gdgt;  // GD sectors, then every GT
    uint8_t* gt;    // the GT part of gdgt
    uint64_t gd_sector;
    uint64_t gt_sector;
    uint32_t next_sector;
    // deflate
    z_stream zs;
    int zs_open;
    uint8_t* zbuf;
    size_t zbuf_size;
    // file and current grain
    os_file* file;
    char* path;
    uint8_t* grain;
    uint64_t cur_grain;
    uint32_t grain_lo;
    uint32_t grain_hi;
    errp* err;
    uint8_t created;
    uint8_t complete;
    // A new image over an older file, which is cut only at the first write: a run that
    // fails before it leaves the older file as it was.
    uint8_t cut_pending;
    uint32_t grain_bytes;
    uint64_t fsize;
    uint64_t w_offset;
    int level;
};

namespace {

void set_os_error(vmdk_ctx* c, const char* what) {
    const int eno = errno;
    ERRP_SET_APPEND(c->err, os_verr_get(eno), os_errno_str(eno), "%s [%s]", what,
                    c->path ? c->path : "");
}

bool is_pow2(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

uint64_t div_up(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

// Grain geometry from capacity, grain size and GT size; allocates the zeroed GD/GT
// buffer. false when the geometry is not one this writer can hold.
bool vmdk_init_gd_gt(vmdk_ctx* c) {
    if (!is_pow2(c->grain_sectors) || c->grain_sectors > kGrainSectors ||
        !is_pow2(c->gtes_per_gt) || c->gtes_per_gt < 128 || c->gtes_per_gt > kMaxGtesPerGt)
        return false;
    c->grain_bytes = static_cast<uint32_t>(c->grain_sectors * VMDK_SECTOR);
    c->full_grains = c->capacity / c->grain_sectors;
    c->last_bytes = static_cast<uint32_t>((c->capacity % c->grain_sectors) * VMDK_SECTOR);
    c->grains = c->full_grains + (c->last_bytes != 0);
    c->gts = div_up(c->grains, c->gtes_per_gt);
    c->gt_sectors = div_up(uint64_t{c->gtes_per_gt} * 4, VMDK_SECTOR);
    c->gd_sectors = div_up(c->gts * 4, VMDK_SECTOR);
    if (c->gts > kMaxTableBytes / VMDK_SECTOR / c->gt_sectors)
        return false;
    const uint64_t sectors = c->gts * c->gt_sectors + c->gd_sectors;
    if (sectors * VMDK_SECTOR > kMaxTableBytes)
        return false;
    c->gdgt = static_cast<uint8_t*>(os_calloc(sectors ? sectors : 1, VMDK_SECTOR));
    if (c->gdgt == nullptr)
        return false;
    c->gt = c->gdgt + c->gd_sectors * VMDK_SECTOR;
    return true;
}

uint64_t table_bytes(const vmdk_ctx* c) {
    return (c->gts * c->gt_sectors + c->gd_sectors) * VMDK_SECTOR;
}

uint32_t gt_entry(const vmdk_ctx* c, uint64_t grain) {
    return load_le32(c->gt + grain * 4);
}

void gt_set(vmdk_ctx* c, uint64_t grain, uint32_t sector) {
    store_le32(c->gt + grain * 4, sector);
}

// The grain and compressed-record buffers and the deflate stream; -8 on any failure.
int vmdk_init_zlib(vmdk_ctx* c, int level) {
    c->grain = static_cast<uint8_t*>(os_malloc(VMDK_GRAIN_BYTES));
    if (c->grain == nullptr) {
        ERRP_SET(c->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    c->cur_grain = kNoGrain;
    memset(&c->zs, 0, sizeof c->zs);
    if (deflateInit(&c->zs, level) != Z_OK) {
        ERRP_SET(c->err, VERR_NO_MEMORY, "deflate level %d refused", level);
        return -1;
    }
    c->zs_open = 1;
    const uint64_t bound = deflateBound(&c->zs, VMDK_GRAIN_BYTES) + kMarkerSize;
    c->zbuf_size = static_cast<size_t>(div_up(bound, VMDK_SECTOR) * VMDK_SECTOR);
    c->zbuf = static_cast<uint8_t*>(os_malloc(c->zbuf_size));
    if (c->zbuf == nullptr) {
        ERRP_SET(c->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    return 0;
}

void free_ctx(vmdk_ctx* c) {
    if (c == nullptr)
        return;
    if (c->file != nullptr)
        os_file_close(c->file);
    if (c->zs_open)
        deflateEnd(&c->zs);
    os_free(c->zbuf);
    os_free(c->grain);
    os_free(c->gdgt);
    os_free(c->path);
    os_free(c);
}

// A fresh image: header values, layout and the GD pointing at the reserved GTs.
int vmdk_init_new_head(vmdk_ctx* c) {
    c->version = kVersion;
    c->flags = kFlags;
    c->gtes_per_gt = kGtesPerGt;
    c->compress_alg = kCompressDeflate;
    c->grain_sectors = kGrainSectors;
    c->desc_offset = kDescOffset;
    c->desc_size = kDescSectors;
    c->gd_offset = kDescOffset + kDescSectors;
    if (!vmdk_init_gd_gt(c)) {
        ERRP_SET(c->err, VERR_PARAM, "disk of %" PRIu64 " bytes too large for one extent",
                 c->fsize);
        return -1;
    }
    c->gd_sector = c->gd_offset;
    c->gt_sector = c->gd_offset + c->gd_sectors;
    c->overhead = c->gt_sector + c->gts * c->gt_sectors;
    if (c->overhead >= kMaxSector) {
        ERRP_SET(c->err, VERR_PARAM, "disk of %" PRIu64 " bytes too large for one extent",
                 c->fsize);
        return -1;
    }
    for (uint64_t i = 0; i < c->gts; ++i)
        store_le32(c->gdgt + i * 4, static_cast<uint32_t>(c->gt_sector + i * c->gt_sectors));
    c->next_sector = static_cast<uint32_t>(c->overhead);
    c->created = 1;
    return vmdk_init_zlib(c, c->level);
}

// Reads whole; a failed or short read fills the error record.
bool safe_pread(vmdk_ctx* c, void* buf, size_t len, uint64_t off) {
    const ssize_t n = os_file_pread(c->file, buf, len, static_cast<int64_t>(off));
    if (n < 0) {
        set_os_error(c, "safePread");
        return false;
    }
    if (static_cast<size_t>(n) != len) {
        VMDK_LOG(LOG2_ERR, "Short read, %zu instead of %zu\n", static_cast<size_t>(n), len);
        ERRP_SET(c->err, VERR_BAD_FILE_HEAD, "short read of [%s]", c->path ? c->path : "");
        return false;
    }
    return true;
}

bool safe_write(vmdk_ctx* c, const void* buf, size_t len, uint64_t off) {
    const ssize_t n = os_file_pwrit(c->file, buf, len, static_cast<int64_t>(off));
    if (n < 0) {
        set_os_error(c, "write");
        return false;
    }
    if (static_cast<size_t>(n) != len) {
        VMDK_LOG(LOG2_ERR, "Short write. Disk full?\n");
        ERRP_SET(c->err, VERR_DISK_FULL, "short write to [%s]", c->path ? c->path : "");
        return false;
    }
    return true;
}

int bad_head(vmdk_ctx* c, const char* why) {
    ERRP_SET(c->err, VERR_BAD_FILE_HEAD, "[%s] %s", c->path ? c->path : "", why);
    return -1;
}

// Header fields that the file must hold for this writer to trust its tables.
int check_old_head(vmdk_ctx* c, const uint8_t* h) {
    if (c->version > kVersion || c->version == 0 || (c->flags >> 18) != 0 ||
        ((c->flags & kFlagNewline) && memcmp(h + H_NEWLINE, kNewlineTest, 4) != 0) ||
        ((c->flags & kFlagMarkers) && !(c->flags & kFlagCompressed)))
        return bad_head(c, "unsupported version or flags");
    if (c->capacity != div_up(c->fsize, VMDK_SECTOR)) {
        VMDK_LOG(LOG2_ERR, "n_fize=%ld != o_fize=%ld\n", static_cast<long>(c->fsize),
                 c->capacity > INT64_MAX / 512 ? -1L : static_cast<long>(c->capacity * 512));
        return bad_head(c, "disk size differs");
    }
    if (c->resume_offset >= c->fsize) {
        VMDK_LOG(LOG2_ERR, "w_offset=%ld > o_fize=%ld\n", static_cast<long>(c->resume_offset),
                 static_cast<long>(c->fsize));
        return bad_head(c, "resume offset past the disk");
    }
    if (c->desc_offset == 0 || c->desc_size > kMaxSector || c->desc_offset > kMaxSector ||
        c->gd_offset != c->desc_size + 1 || c->desc_offset + c->desc_size > c->gd_offset)
        return bad_head(c, "grain directory not where the descriptor ends");
    if (!c->complete &&
        (!(c->flags & kFlagCompressed) || c->compress_alg != kCompressDeflate ||
         !is_pow2(c->grain_sectors) || c->grain_sectors > kGrainSectors ||
         c->resume_offset % (c->grain_sectors * VMDK_SECTOR) != 0 || c->stored_level > 9))
        return bad_head(c, "not a resumable stream");
    return 0;
}

// GD entries must name the GTs where they lie; GT entries below the resume point must
// lie between the overhead and the next grain sector. Entries at or past the resume
// point belong to grains that will be written again (a finish interrupted after the
// tables but before the header leaves such entries) and are cleared.
int check_tables(vmdk_ctx* c) {
    for (uint64_t i = 0; i < c->gts; ++i)
        if (load_le32(c->gdgt + i * 4) != c->gt_sector + i * c->gt_sectors)
            return bad_head(c, "grain directory inconsistent");
    const uint64_t first_open = c->resume_offset / c->grain_bytes;
    for (uint64_t g = 0; g < c->grains; ++g) {
        const uint32_t s = gt_entry(c, g);
        if (g >= first_open)
            gt_set(c, g, 0);
        else if (s != 0 && (s < c->overhead || s >= c->next_sector))
            return bad_head(c, "grain table entry outside the written grains");
    }
    return 0;
}

int vmdk_init_old_head(vmdk_ctx* c, int given_level) {
    uint8_t h[VMDK_SECTOR];
    if (!safe_pread(c, h, sizeof h, 0))
        return -1;
    if (memcmp(h, "KDMV", 4) == 0)
        c->complete = 1;
    else if (memcmp(h, "kdmv", 4) != 0)
        return bad_head(c, "not an image of this writer");
    c->version = load_le32(h + H_VERSION);
    c->flags = load_le32(h + H_FLAGS);
    c->capacity = load_le64(h + H_CAPACITY);
    c->grain_sectors = load_le64(h + H_GRAIN);
    c->desc_offset = load_le64(h + H_DESC_OFF);
    c->desc_size = load_le64(h + H_DESC_SIZE);
    c->gtes_per_gt = load_le32(h + H_GTES);
    c->rgd_offset = load_le64(h + H_RGD);
    c->gd_offset = load_le64(h + H_GD);
    c->overhead = load_le64(h + H_OVERHEAD);
    c->unclean = h[H_UNCLEAN];
    c->compress_alg = load_le16(h + H_COMPRESS);
    c->resume_offset = load_le64(h + H_RESUME);
    c->stored_next = load_le32(h + H_NEXT);
    c->stored_level = h[H_LEVEL];
    if (check_old_head(c, h) != 0)
        return -1;
    if (given_level != c->stored_level && !c->complete)
        VMDK_LOG(LOG2_WARN, "zflag=%d !=old_zflag=%d\n", given_level, c->stored_level);
    c->level = c->stored_level;
    if (!vmdk_init_gd_gt(c))
        return bad_head(c, "grain geometry");
    c->gd_sector = c->desc_size + 1;
    c->gt_sector = c->gd_sector + c->gd_sectors;
    if (c->overhead != c->gt_sector + c->gts * c->gt_sectors)
        return bad_head(c, "overhead inconsistent");
    c->w_offset = c->resume_offset;
    c->next_sector = c->stored_next;
    if (!c->complete && (c->next_sector < c->overhead || c->next_sector >= kMaxSector))
        return bad_head(c, "next grain sector before the grains");
    if (!safe_pread(c, c->gdgt, static_cast<size_t>(table_bytes(c)), c->gd_sector * VMDK_SECTOR))
        return -1;
    if (c->complete)
        return 0;
    if (check_tables(c) != 0)
        return -1;
    return vmdk_init_zlib(c, c->level);
}

// The full length of a grain: 64 KiB, or the partial length of the disk's last grain.
uint32_t grain_full_len(const vmdk_ctx* c, uint64_t grain) {
    return (grain == c->full_grains && c->last_bytes != 0) ? c->last_bytes : c->grain_bytes;
}

int fillGrain(vmdk_ctx* c) {
    if (gt_entry(c, c->cur_grain) != 0) {
        VMDK_LOG(LOG2_ERR, "Unimplemented read-modify-write.\n");
        ERRP_SET(c->err, VERR_NOT_SUPPORTED, "grain %" PRIu64 " already written", c->cur_grain);
        return -1;
    }
    const uint32_t full = grain_full_len(c, c->cur_grain);
    memset(c->grain, 0, c->grain_lo);
    if (c->grain_hi < full)
        memset(c->grain + c->grain_hi, 0, full - c->grain_hi);
    c->grain_lo = 0;
    c->grain_hi = full;
    return 0;
}

bool all_zero(const uint8_t* p, size_t n) {
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// Compresses the current grain into one record at the next grain sector. The GT entry
// is set only once the record is on disk: a failed write leaves the grain current and
// unrecorded, so a later flush (or a resume) writes it again.
int flushGrain(vmdk_ctx* c) {
    if (c->cur_grain == kNoGrain || c->grain_hi == 0)
        return 0;
    if (fillGrain(c) != 0)
        return -1;
    const uint32_t len = c->grain_hi;
    if (all_zero(c->grain, len))
        return 0;
    if (deflateReset(&c->zs) != Z_OK) {
        VMDK_LOG(LOG2_ERR, "DeflateReset failed\n");
        ERRP_SET(c->err, VERR_GENERAL, "deflate reset failed");
        return -1;
    }
    c->zs.next_in = c->grain;
    c->zs.avail_in = len;
    c->zs.next_out = c->zbuf + kMarkerSize;
    c->zs.avail_out = static_cast<uInt>(c->zbuf_size - kMarkerSize);
    if (deflate(&c->zs, Z_FINISH) != Z_STREAM_END) {
        VMDK_LOG(LOG2_ERR, "Deflate failed\n");
        ERRP_SET(c->err, VERR_GENERAL, "deflate failed");
        return -1;
    }
    const size_t zlen = c->zs.total_out;
    store_le64(c->zbuf, c->cur_grain * c->grain_sectors);
    store_le32(c->zbuf + 8, static_cast<uint32_t>(zlen));
    const size_t rec = static_cast<size_t>(div_up(kMarkerSize + zlen, VMDK_SECTOR) * VMDK_SECTOR);
    memset(c->zbuf + kMarkerSize + zlen, 0, rec - kMarkerSize - zlen);
    const uint64_t rec_sectors = rec / VMDK_SECTOR;
    if (c->next_sector + rec_sectors > kMaxSector) {
        ERRP_SET(c->err, VERR_DISK_FULL,
                 "[%s] grain %" PRIu64 " would lie past sector 2^32 of the file",
                 c->path ? c->path : "", c->cur_grain);
        return -1;
    }
    if (!safe_write(c, c->zbuf, rec, uint64_t{c->next_sector} * VMDK_SECTOR))
        return -1;
    gt_set(c, c->cur_grain, c->next_sector);
    c->next_sector = static_cast<uint32_t>(c->next_sector + rec_sectors);
    return 0;
}

void put_line(char* out, size_t size, size_t* pos, const char* fmt, ...) LOG2_PRINTF_FMT(4, 5);
void put_line(char* out, size_t size, size_t* pos, const char* fmt, ...) {
    if (*pos >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(out + *pos, size - *pos, fmt, ap);
    va_end(ap);
    if (n > 0)
        *pos = (static_cast<size_t>(n) < size - *pos) ? *pos + static_cast<size_t>(n) : size;
}

uint32_t random_cid_part() {
    uint32_t v = 0;
    if (os_random_bytes(&v, sizeof v) != 0)
        v = random_u32();
    return v;
}

// The descriptor text; its exact length (no padding, no final newline).
size_t format_descriptor(const vmdk_ctx* c, char* out, size_t size) {
    uint32_t cid;
    do
        cid = random_cid_part();
    while (cid >= 0xFFFFFFFEu);
    const uint32_t r1 = random_cid_part(), r2 = random_cid_part(), r3 = random_cid_part();
    size_t pos = 0;
    put_line(out, size, &pos, "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n");
    put_line(out, size, &pos, "CID=%08x\nparentCID=ffffffff\n", cid);
    put_line(out, size, &pos, "createType=\"streamOptimized\"\n\n# Extent description\n");
    put_line(out, size, &pos, "RW %" PRIu64 " SPARSE \"%s\"\n\n", c->capacity,
             path_basename(c->path));
    put_line(out, size, &pos, "# The Disk Data Base\n#DDB\n\n");
    put_line(out, size, &pos, "ddb.longContentID = \"%08x%08x%08x%08x\"\n", r1, r2, r3, cid);
    put_line(out, size, &pos, "ddb.virtualHWVersion = \"4\"\n");
    put_line(out, size, &pos, "ddb.geometry.cylinders = \"%u\"\n", vmdk_cylinders(c->capacity));
    put_line(out, size, &pos, "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n");
    put_line(out, size, &pos, "ddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\n");
    put_line(out, size, &pos, "ddb.toolsVersion = \"2147483647\"");
    return pos < size ? pos : size - 1;
}

// The 512-byte header; the resume information only while unfinished.
void build_header(const vmdk_ctx* c, bool done, uint8_t* h) {
    memset(h, 0, VMDK_SECTOR);
    memcpy(h + H_MAGIC, done ? "KDMV" : "kdmv", 4);
    store_le32(h + H_VERSION, c->version);
    store_le32(h + H_FLAGS, c->flags);
    store_le64(h + H_CAPACITY, c->capacity);
    store_le64(h + H_GRAIN, c->grain_sectors);
    store_le64(h + H_DESC_OFF, c->desc_offset);
    store_le64(h + H_DESC_SIZE, c->desc_size);
    store_le32(h + H_GTES, c->gtes_per_gt);
    store_le64(h + H_RGD, c->rgd_offset);
    store_le64(h + H_GD, c->gd_offset);
    store_le64(h + H_OVERHEAD, c->overhead);
    h[H_UNCLEAN] = c->unclean;
    memcpy(h + H_NEWLINE, kNewlineTest, 4);
    store_le16(h + H_COMPRESS, kCompressDeflate);
    if (!done) {
        store_le64(h + H_RESUME, c->w_offset / c->grain_bytes * c->grain_bytes);
        store_le32(h + H_NEXT, c->next_sector);
        h[H_LEVEL] = static_cast<uint8_t>(c->level);
    }
}

// Writes what the file still lacks: the last grain (when whole), the end-of-stream
// sector of a complete disk, the tables, the descriptor of a new file and the header.
// The file is cut behind the last record it needs, so a longer file left by an earlier
// run ends where this one does.
int vmdk_finish(vmdk_ctx* c) {
    const bool done = c->w_offset == c->fsize;
    if ((c->w_offset % c->grain_bytes == 0 || done) && flushGrain(c) != 0)
        return -1;
    uint64_t end = uint64_t{c->next_sector} * VMDK_SECTOR;
    if (done) {
        uint8_t eos[VMDK_SECTOR] = {};
        if (!safe_write(c, eos, sizeof eos, end))
            return -1;
        end += VMDK_SECTOR;
    }
    if (!safe_write(c, c->gdgt, static_cast<size_t>(table_bytes(c)), c->gd_sector * VMDK_SECTOR))
        return -1;
    if (c->created) {
        char desc[kDescSectors * VMDK_SECTOR];
        const size_t n = format_descriptor(c, desc, sizeof desc);
        if (!safe_write(c, desc, n, c->desc_offset * VMDK_SECTOR))
            return -1;
    }
    uint8_t h[VMDK_SECTOR];
    build_header(c, done, h);
    if (!safe_write(c, h, sizeof h, 0))
        return -1;
    if (os_file_ftruncate(c->file, static_cast<int64_t>(end)) != 1) {
        set_os_error(c, "truncate");
        return -1;
    }
    if (os_file_fsync(c->file) != 1) {
        set_os_error(c, "sync");
        return -1;
    }
    return 0;
}

}  // namespace

uint32_t vmdk_cylinders(uint64_t capacity) noexcept {
    constexpr uint64_t kTrack = 255 * 63;
    if (capacity > 65535 * kTrack)
        return 65535;
    return static_cast<uint32_t>(div_up(capacity, kTrack));
}

vmdk_ctx* vmdk_open(const char* name, os_file_flags flags, errp* err) noexcept {
    char path[URL_PART_SIZE];
    if (name == nullptr || url_get_path(name, path) != 0) {
        ERRP_SET(err, VERR_PARAM, nullptr);
        return nullptr;
    }
    // The disk size is fixed in the header and the tables laid out for it before the first
    // grain; 0 is an empty copy or a size not known. An empty disk has no image that
    // readers take (qemu-img and libvmdk refuse a capacity of 0), so none is made and an
    // older file is left as it was.
    const int64_t given = url_get_query_int64(name, "fsize", -1);
    if (given == 0) {
        ERRP_SET(err, VERR_PARAM,
                 "[%s] no VMDK image is made: the format fixes the disk size before the first "
                 "byte, and the size to copy is 0 or not known (count=0, an empty input, a "
                 "pipe); VMDK has no empty disk that readers take",
                 path);
        return nullptr;
    }
    const uint64_t fsize = static_cast<uint64_t>(given);
    if (given < 0 || fsize > (uint64_t{1} << 62)) {
        ERRP_SET(err, VERR_PARAM, "Only supports read-only");
        return nullptr;
    }
    const int sector_size = url_get_query_int(name, "sector_size", 512);
    if (sector_size != 512)
        VMDK_LOG(LOG2_WARN, "sector_size=%d vmdk Only supports 512\n", sector_size);
    const int level = url_get_query_int(name, "pack_level", 0);
    // Truncation asked for starts a new image, but the file is cut at the first write.
    const bool fresh = (flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0 && (flags & OS_FILE_TRUNC);
    if (flags & (OS_FILE_WRONLY | OS_FILE_RDWR))
        flags = (flags & ~(OS_FILE_WRONLY | OS_FILE_APPEND | OS_FILE_TRUNC)) | OS_FILE_RDWR;

    auto* c = static_cast<vmdk_ctx*>(os_calloc(1, sizeof(vmdk_ctx)));
    if (c == nullptr) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    c->err = err;
    c->fsize = fsize;
    c->level = level;
    c->capacity = div_up(fsize, VMDK_SECTOR);
    c->cur_grain = kNoGrain;
    c->path = static_cast<char*>(os_malloc(PL_MAX_PATH));
    if (c->path == nullptr) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        free_ctx(c);
        return nullptr;
    }
    path_normalize_copy(path, c->path, PL_MAX_PATH);
    c->file = os_file_open(path, flags);
    if (c->file == nullptr) {
        set_os_error(c, "open");
        free_ctx(c);
        return nullptr;
    }
    const int64_t size = os_file_size(c->file);
    int rc;
    if (size < 0) {
        set_os_error(c, "size");
        rc = -1;
    } else if (size == 0 || fresh) {
        c->cut_pending = size > 0 ? 1 : 0;
        rc = vmdk_init_new_head(c);
    } else if (size < static_cast<int64_t>(VMDK_SECTOR)) {
        ERRP_SET(err, VERR_BAD_FILE_HEAD, "[%s] %" PRId64 " bytes", c->path, size);
        rc = -1;
    } else {
        rc = vmdk_init_old_head(c, level);
    }
    if (rc != 0) {
        free_ctx(c);
        return nullptr;
    }
    return c;
}

int vmdk_close(vmdk_ctx* ctx) noexcept {
    if (ctx == nullptr)
        return 0;
    // An older file that no write has cut is left as it was.
    const int rc = ctx->complete || ctx->cut_pending ? 0 : vmdk_finish(ctx);
    // The disk counts whole sectors: a source that ends inside one is completed with
    // zeros, and a reader of the image gets them after the source's bytes.
    const uint64_t disk = ctx->capacity * VMDK_SECTOR;
    if (rc == 0 && !ctx->complete && !ctx->cut_pending && ctx->w_offset == ctx->fsize &&
        disk > ctx->fsize)
        os_console_printf(
            stderr, OS_COLOR_YELLOW,
            "warning: %s: the input ends inside a %zu-byte sector, so the image's "
            "disk holds %llu bytes of zeros after its %llu bytes (%llu in all)\n",
            ctx->path, VMDK_SECTOR, static_cast<unsigned long long>(disk - ctx->fsize),
            static_cast<unsigned long long>(ctx->fsize), static_cast<unsigned long long>(disk));
    free_ctx(ctx);
    return rc;
}

uint64_t vmdk_size(vmdk_ctx* ctx) noexcept {
    return ctx->complete ? ctx->fsize : ctx->w_offset;
}

int32_t vmdk_sector_size(vmdk_ctx*) noexcept {
    return static_cast<int32_t>(VMDK_SECTOR);
}

int vmdk_size_type(vmdk_ctx* ctx) noexcept {
    return ctx->complete ? VMDK_SIZE_FIXED : VMDK_SIZE_GROWING;
}

ssize_t vmdk_pread(vmdk_ctx*, void*, size_t, uint64_t) noexcept {
    return 0;
}

int vmdk_sync(vmdk_ctx*) noexcept {
    return 0;
}

ssize_t vmdk_pwrite(vmdk_ctx* c, const void* buf, size_t len, uint64_t off) noexcept {
    if (c->complete) {
        // A complete image has no place for more grains: its tables and marker end it.
        ERRP_SET(c->err, VERR_WRITE_PROTECT, "[%s] is a complete image", c->path);
        return -1;
    }
    if (off < c->w_offset) {
        VMDK_LOG(LOG2_ERR, "pos=%ld < w_offset=%ld\n", static_cast<long>(off),
                 static_cast<long>(c->w_offset));
        ERRP_SET(c->err, VERR_PARAM, "Only supports tail write data");
        return -1;
    }
    if (off > c->fsize) {
        VMDK_LOG(LOG2_ERR, "pos=%ld > fsize=%ld\n", static_cast<long>(off),
                 static_cast<long>(c->fsize));
        return 0;
    }
    if (len > c->fsize - off)
        len = static_cast<size_t>(c->fsize - off);
    if (len == 0)
        return 0;
    if (c->cut_pending) {
        errno = 0;
        if (os_file_ftruncate(c->file, 0) != 1) {
            set_os_error(c, "truncate");
            return -1;
        }
        c->cut_pending = 0;
    }
    const auto* src = static_cast<const uint8_t*>(buf);
    uint64_t grain = off / c->grain_bytes;
    auto in = static_cast<uint32_t>(off % c->grain_bytes);
    size_t left = len;
    while (left > 0) {
        if (grain != c->cur_grain) {
            if (flushGrain(c) != 0)
                return -1;
            c->cur_grain = grain;
            c->grain_lo = c->grain_hi = 0;
        }
        const uint32_t chunk =
            static_cast<uint32_t>(left < c->grain_bytes - in ? left : c->grain_bytes - in);
        if (c->grain_hi != 0 && (in + chunk < c->grain_lo || in > c->grain_hi) && fillGrain(c) != 0)
            return -1;
        memcpy(c->grain + in, src, chunk);
        if (c->grain_hi == 0 || in < c->grain_lo)
            c->grain_lo = in;
        if (in + chunk > c->grain_hi)
            c->grain_hi = in + chunk;
        src += chunk;
        left -= chunk;
        ++grain;
        in = 0;
    }
    c->w_offset = off + len;
    return static_cast<ssize_t>(len);
}

int vmdk_get_layout(const vmdk_ctx* c, vmdk_layout* out) noexcept {
    if (c == nullptr || out == nullptr)
        return -1;
    *out = {c->capacity, c->overhead,    c->gd_sector,     c->grains,
            c->gts,      c->next_sector, c->resume_offset, c->complete};
    return 0;
}
