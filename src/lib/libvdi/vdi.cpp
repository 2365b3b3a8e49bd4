// The VDI reader: header checks at open, lazy loading of map pages, the mapping of a
// disk position to a file offset, and reads in chunks that end at block boundaries.
#include "libvdi/vdi.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_safe.h"

#define VDI_TAG "vdi"
#define VDI_LOG(flags, ...) LOG2_AT(VDI_TAG, (flags), __VA_ARGS__)
#define VDI_ERR(...) VDI_LOG(LOG2_ERR, __VA_ARGS__)

namespace {

using ull = unsigned long long;

// Bytes of one full map page in the file: an entry is a 32-bit little-endian number.
constexpr uint32_t kPageBytes = VDI_MAP_PAGE_ENTRIES * 4;

// Reads up to len bytes at off; the count read (short at the end of the file), or -1.
ssize_t read_full(os_file* f, void* buf, size_t len, uint64_t off) {
    // A short read is not an error at this level; callers compare the count with what they asked
    // for.
    size_t got = 0;
    return os_file_pread_full(f, buf, len, off, &got) == 0 ? static_cast<ssize_t>(got) : -1;
}

void set_os_error(errp* e, const char* what, uint64_t off) {
    // errno is saved before the calls that build the message can change it. For the same reason,
    // call this straight after the failed read.
    const int eno = errno;
    ERRP_SET_APPEND(e, os_verr_get(eno), os_errno_str(eno), "%s at %llu failed:", what, ull(off));
}

// Refuses the header with -147 and a log line naming the fault.
bool refuse(const vdi_ctx* c, errp* e, const char* why) {
    // The result is always false, so a check can end with "return refuse(...)". c->path must be
    // set by then, which is why vdi_open copies the path before it decodes the header.
    VDI_ERR("%s\n", why);
    ERRP_SET(e, VERR_BAD_FILE_HEAD, "VDI image [%s]: Invalid file head data: %s", c->path, why);
    return false;
}

// The same with the field and its value in the text.
LOG2_PRINTF_FMT(3, 4)
bool refuse_field(const vdi_ctx* c, errp* e, const char* fmt, ...) {
    char why[256];
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_trunc(why, sizeof why, fmt, ap);
    va_end(ap);
    return refuse(c, e, why);
}

// The layout against the file: a map of one entry a block, between the header and the
// data area; a data area that holds the blocks the header counts as allocated. Writers
// place both on sector boundaries, and a block count the disk size asks for: a field
// that changed shows as one of these contradictions.
bool check_layout(const vdi_ctx* c, uint64_t file_size, errp* e) {
    const unsigned char* h = c->header;
    // Division rounded up: 10 MiB in blocks of 1 MiB needs 10, one byte more needs 11.
    // decode_header has already refused a block size of 0. The exact match also keeps every block
    // index below the disk size inside pageMap.
    const uint64_t need = c->disk_size / c->block_size + (c->disk_size % c->block_size != 0);
    if (c->blocks != need)
        return refuse_field(c, e,
                            "disk size %llu needs %llu blocks of %u bytes, the header "
                            "counts %u",
                            ull(c->disk_size), ull(need), c->block_size, c->blocks);
    const uint32_t type = load_le32(h + VDI_OFF_IMAGE_TYPE);
    if (type != VDI_TYPE_DYNAMIC && type != VDI_TYPE_FIXED)
        return refuse_field(c, e,
                            "image type %u: only normal (dynamic) and fixed images are "
                            "read (a differencing image needs its parent)",
                            type);
    const uint32_t sector = load_le32(h + VDI_OFF_SECTOR_SIZE);
    if (sector != 512)
        return refuse_field(c, e, "sector size %u, not 512", sector);
    if (c->map_off % 512 != 0 || c->map_off < VDI_HEADER_SIZE)
        return refuse_field(c, e, "block map offset %llu is not a sector after the header",
                            ull(c->map_off));
    // The product is taken in 64 bits because blocks * 4 can pass 32 bits. With a map at 1024 and
    // 300 entries, the map ends at 2224: a data offset of 2048 would overlap it, 2560 is the first
    // sector that passes.
    if (c->data_off % 512 != 0 || c->data_off < c->map_off + uint64_t{c->blocks} * 4)
        return refuse_field(c, e,
                            "data offset %llu is not a sector after the block map (%u "
                            "entries at %llu)",
                            ull(c->data_off), c->blocks, ull(c->map_off));
    const uint32_t allocated = load_le32(h + VDI_OFF_BLOCKS_ALLOCATED);
    if (allocated > c->blocks)
        return refuse_field(c, e, "%u blocks allocated of %u", allocated, c->blocks);
    // The subtraction cannot wrap, since decode_header refused a data offset past the file. A
    // partial block at the end does not count: a 5.5 MiB file with data from 1 MiB holds 4 whole
    // blocks of 1 MiB, so 5 allocated are refused.
    if ((file_size - c->data_off) / c->block_size < allocated)
        return refuse_field(c, e,
                            "data offset %llu and %u blocks allocated of %u bytes: the "
                            "blocks end past the file (%llu bytes)",
                            ull(c->data_off), allocated, c->block_size, ull(file_size));
    return true;
}

// Decodes the header and checks that its geometry holds together in a file of
// file_size bytes.
bool decode_header(vdi_ctx* c, uint64_t file_size, errp* e) {
    const unsigned char* h = c->header;
    if (load_le32(h + VDI_OFF_SIGNATURE) != VDI_SIGNATURE) {
        VDI_ERR("Unexpected header size or the magic number has lost its magic.\n");
        ERRP_SET(e, VERR_BAD_FILE_HEAD, "Invalid file head data.");
        return false;
    }
    // The major version sits in the upper 16 bits: 0x00010001 gives 1 and passes with any minor
    // number.
    const uint32_t version = load_le32(h + VDI_OFF_VERSION);
    c->map_off = load_le32(h + VDI_OFF_MAP);
    c->data_off = load_le32(h + VDI_OFF_DATA);
    c->disk_size = load_le64(h + VDI_OFF_DISK_SIZE);
    c->block_size = load_le32(h + VDI_OFF_BLOCK_SIZE);
    c->blocks = load_le32(h + VDI_OFF_BLOCKS);
    if (version >> 16 != 1)
        return refuse(c, e, "version other than 1.x");
    // Must come before check_layout, which divides by the block size.
    if (c->block_size == 0)
        return refuse(c, e, "block size 0");
    // vdi_map_offset places blocks exactly block_size apart, so extra bytes stored with each block
    // would shift the data it finds.
    if (load_le32(h + VDI_OFF_BLOCK_EXTRA) != 0)
        return refuse(c, e, "block extra data");
    // Positions travel as int64_t through vdi_seek, so a larger disk could not be addressed.
    if (c->disk_size > static_cast<uint64_t>(INT64_MAX))
        return refuse(c, e, "disk size out of range");
    // Widened first: 4096 blocks of 1 MiB are 4 GiB, which would wrap to 0 in 32 bits. Two 32-bit
    // factors always fit in 64.
    if (uint64_t{c->blocks} * c->block_size < c->disk_size)
        return refuse(c, e, "fewer blocks than the disk size needs");
    // This also bounds the memory for pageMap: the header cannot claim more entries than the file
    // has bytes for.
    if (c->map_off + uint64_t{c->blocks} * 4 > file_size)
        return refuse(c, e, "block map beyond the file");
    if (c->data_off > file_size)
        return refuse(c, e, "data area beyond the file");
    return check_layout(c, file_size, e);
}

// Shared by vdi_close and the failure paths of vdi_open. A half-built context works because
// os_calloc left the members not yet set null. The error object behind err belongs to the caller
// and is not freed.
void free_ctx(vdi_ctx* c) {
    if (c->file != nullptr)
        os_file_close(c->file);
    os_free(c->pageMap);
    os_free(c->pageBitmap);
    os_free(c->path);
    os_free(c);
}

// Loads map page `page`. 0, or -1 with the error recorded: a page that cannot be read
// fully is never used.
int load_page(vdi_ctx* c, uint32_t page) {
    const uint64_t first = uint64_t{page} * VDI_MAP_PAGE_ENTRIES;
    // The last page may be partly filled. With VDI_MAP_PAGE_ENTRIES + 10 blocks, page 1 holds 10
    // entries, so 40 bytes are read at map_off + kPageBytes.
    const uint64_t entries = std::min<uint64_t>(VDI_MAP_PAGE_ENTRIES, c->blocks - first);
    unsigned char raw[kPageBytes];
    const uint64_t off = c->map_off + uint64_t{page} * kPageBytes;
    const ssize_t n = read_full(c->file, raw, entries * 4, off);
    if (n < 0) {
        set_os_error(c->err, "map page read", off);
        return -1;
    }
    if (static_cast<uint64_t>(n) != entries * 4) {
        ERRP_SET(c->err, VERR_BAD_FILE_BODY,
                 "VDI image [%s]: map page %u cut off: %lld of %llu bytes at file offset %llu",
                 c->path, page, static_cast<long long>(n), ull(entries * 4), ull(off));
        return -1;
    }
    for (uint64_t i = 0; i < entries; ++i)
        c->pageMap[first + i] = load_le32(raw + 4 * i);
    // The bit is set after all entries are in place, so a page that failed to load is read again
    // next time. Page 10 is bit 2 of byte 1.
    c->pageBitmap[page / 8] =
        static_cast<unsigned char>(c->pageBitmap[page / 8] | (1u << (page % 8)));
    return 0;
}

// The file offset of disk position pos: 1 with *off set, 0 when the bytes read as
// zeros (beyond the disk, or a block not allocated), -1 when the map page cannot be read.
int vdi_map_offset(vdi_ctx* c, uint64_t pos, uint64_t* off) {
    if (pos >= c->disk_size)
        return 0;
    // With blocks of 1 MiB, position 2621440 (2.5 MiB) is block 2 with r = 524288. If its entry is
    // 7 and the data area starts at 2 MiB, the file offset is 2 + 7 + 0.5 = 9.5 MiB, or 9961472.
    const uint64_t b = pos / c->block_size;  // below blocks: checked at open
    const uint64_t r = pos - b * c->block_size;
    const auto page = static_cast<uint32_t>(b / VDI_MAP_PAGE_ENTRIES);
    // pageMap is not initialised when allocated, so an entry may be used only after its page's bit
    // is set.
    if ((c->pageBitmap[page / 8] & (1u << (page % 8))) == 0 && load_page(c, page) < 0)
        return -1;
    // The entry comes from the file unchecked; vdi_read tests the resulting offset against the
    // file size. The offset cannot wrap, as the 64-bit sum has room for the largest 32-bit entry,
    // block size and data offset.
    const uint32_t e = c->pageMap[b];
    if (e == VDI_BLOCK_FREE || e == VDI_BLOCK_ZERO)
        return 0;
    *off = c->data_off + uint64_t{e} * c->block_size + r;
    return 1;
}

}  // namespace

// On success the context keeps e and later reads report through it, so e must outlive the context.
// On failure the result is null, e holds the reason, and whatever was acquired has been released.
vdi_ctx* vdi_open(const char* path, uint32_t flags, errp* e) noexcept {
    auto* c = static_cast<vdi_ctx*>(os_calloc(1, sizeof(vdi_ctx)));
    if (c == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    c->file = os_file_open(path, flags);
    if (c->file == nullptr) {
        // Saved before logging, which may change errno.
        const int eno = errno;
        VDI_LOG(LOG2_ERR | LOG2_F_ERRNO, "Error opening file.\n");
        ERRP_SET_APPEND(e, os_verr_get(eno), os_errno_str(eno), "open [%s] failed:", path);
        free_ctx(c);
        return nullptr;
    }
    const int64_t file_size = os_file_size(c->file);
    // A failed size query is stored as 0 here and refused below, together with a short header.
    c->file_size = file_size > 0 ? static_cast<uint64_t>(file_size) : 0;
    // The context owns a copy because later read errors name the image, when the caller's string
    // may be gone: the driver passes a buffer on its stack.
    c->path = static_cast<char*>(os_malloc(std::strlen(path) + 1));
    if (c->path == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, "Memory allocation failed.");
        free_ctx(c);
        return nullptr;
    }
    std::memcpy(c->path, path, std::strlen(path) + 1);
    const ssize_t n = read_full(c->file, c->header, VDI_HEADER_SIZE, 0);
    if (n < 0) {
        set_os_error(e, "header read", 0);
        free_ctx(c);
        return nullptr;
    }
    if (n != static_cast<ssize_t>(VDI_HEADER_SIZE) || file_size < 0) {
        VDI_ERR("Unexpected header size or the magic number has lost its magic.\n");
        ERRP_SET(e, VERR_BAD_FILE_HEAD, "Invalid file head data.");
        free_ctx(c);
        return nullptr;
    }
    if (!decode_header(c, static_cast<uint64_t>(file_size), e)) {
        free_ctx(c);
        return nullptr;
    }
    // The extra 4 bytes keep the request above zero for a disk of no blocks. Entries are filled in
    // page by page by load_page.
    c->pageMap = static_cast<uint32_t*>(os_malloc(size_t{c->blocks} * 4 + 4));
    if (c->pageMap == nullptr) {
        VDI_ERR("Error allocating pageMap.\n");
        ERRP_SET(e, VERR_NO_MEMORY, "Memory allocation failed.");
        free_ctx(c);
        return nullptr;
    }
    const size_t pages = (size_t{c->blocks} + VDI_MAP_PAGE_ENTRIES - 1) / VDI_MAP_PAGE_ENTRIES;
    // One bit per page, rounded up to bytes, plus one so that zero pages still get a byte: 9 pages
    // give 16 / 8 + 1 = 3. The zeroed bits mean that no page is loaded yet.
    c->pageBitmap = static_cast<unsigned char*>(os_calloc((pages + 7) / 8 + 1, 1));
    if (c->pageBitmap == nullptr) {
        VDI_ERR("Error allocating pageBitmap.\n");
        ERRP_SET(e, VERR_NO_MEMORY, "Memory allocation failed.");
        free_ctx(c);
        return nullptr;
    }
    c->pos = 0;
    c->err = e;
    return c;
}

uint64_t vdi_get_size(const vdi_ctx* ctx) noexcept {
    return ctx != nullptr ? ctx->disk_size : 0;
}

int64_t vdi_seek(vdi_ctx* ctx, int64_t off, int whence) noexcept {
    if (ctx == nullptr)
        return -1;
    int64_t base = 0;
    if (whence == 1)
        base = static_cast<int64_t>(ctx->pos);
    else if (whence == 2)
        base = static_cast<int64_t>(ctx->disk_size);
    else if (whence != 0)
        return -1;
    int64_t to = 0;
    // The position must lie on the disk, so its end is refused: on a disk of 1000 bytes, whence 2
    // with -1 gives 999 and with 0 gives -1. A refused seek leaves the old position.
    if (__builtin_add_overflow(base, off, &to) || to < 0 ||
        static_cast<uint64_t>(to) >= ctx->disk_size)
        return -1;
    ctx->pos = static_cast<uint64_t>(to);
    return to;
}

ssize_t vdi_read(vdi_ctx* ctx, void* buf, size_t len) noexcept {
    // The count is returned as ssize_t, so a longer request could not be reported.
    if (ctx == nullptr || (buf == nullptr && len != 0) || len > static_cast<size_t>(SSIZE_MAX))
        return -1;
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    // Each chunk stays within one block, as neighbouring blocks may lie anywhere in the file. With
    // 1 MiB blocks, 2000 bytes at 1048000 split into 576 and 1424. The length is not cut at the
    // end of the disk: bytes beyond it read as zeros, so bdrv_vdi_read trims the length first.
    while (done < len) {
        const uint64_t in_block = ctx->pos % ctx->block_size;
        const size_t chunk =
            static_cast<size_t>(std::min<uint64_t>(ctx->block_size - in_block, len - done));
        uint64_t off = 0;
        const int m = vdi_map_offset(ctx, ctx->pos, &off);
        // After a failure, pos stands behind the chunks already read and buf is partly filled, so
        // seek again before retrying; bdrv_vdi_read seeks before every read.
        if (m < 0)
            return -1;
        size_t got = 0;
        if (m == 1) {
            // The map names where the block's bytes are: they must be in the file.
            if (off + chunk > ctx->file_size) {
                // The entry can be quoted because vdi_map_offset has just loaded its page.
                const uint64_t b = ctx->pos / ctx->block_size;
                ERRP_SET(ctx->err, VERR_BAD_FILE_BODY,
                         "VDI image [%s]: disk offset %llu: map entry %u of block %llu points at "
                         "file offset %llu, past the end of the file (%llu bytes)",
                         ctx->path, ull(ctx->pos), ctx->pageMap[b], ull(b), ull(off),
                         ull(ctx->file_size));
                return -1;
            }
            const ssize_t n = read_full(ctx->file, p + done, chunk, off);
            if (n < 0) {
                set_os_error(ctx->err, "data read", off);
                return -1;
            }
            // file_size dates from open, so a file shortened since then passes the test above and
            // is caught here.
            if (static_cast<size_t>(n) != chunk) {
                ERRP_SET(ctx->err, VERR_BAD_FILE_BODY,
                         "VDI image [%s]: disk offset %llu: %lld of %zu bytes at file offset "
                         "%llu (the file was cut)",
                         ctx->path, ull(ctx->pos), static_cast<long long>(n), chunk, ull(off));
                return -1;
            }
            got = chunk;
        }
        // Clears the whole chunk when nothing was read, and has length 0 after a full read.
        std::memset(p + done + got, 0, chunk - got);  // not allocated
        done += chunk;
        // pos is shared by seek and read, so a seek and the read that follows it must not be mixed
        // with another thread's use of the same context.
        ctx->pos += chunk;
    }
    return static_cast<ssize_t>(len);
}

void vdi_close(vdi_ctx* ctx) noexcept {
    if (ctx != nullptr)
        free_ctx(ctx);
}
