// The partition-table reader: the working record of one read, the five table readers
// (SGI, Amiga, Apple, DOS with its extended chains, GPT), the list that libpart_get
// fills, the window of one partition, and the lookup the block layer calls for
// "vol_idx".
//
// Tables are outside input. Every loop is bounded (extended tables by count and by the
// table read just before, Amiga chains by the blocks visited and the device, Apple maps
// and GPT arrays by the device), every product of on-disk numbers is computed in 64
// bits with an overflow check, and the list stops at kMaxEntries entries. DOS and GPT
// fields are little-endian, Apple, Amiga and SGI fields big-endian.
#include "libpart/libpart.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpart/libpart_dev.h"

#define PART_TAG "part"
#define PART_LOG(flags, ...) LOG2_AT(PART_TAG, (flags), __VA_ARGS__)
#define PART_ERR(...) PART_LOG(LOG2_ERR, __VA_ARGS__)
#define PART_WARN(...) PART_LOG(LOG2_WARN, __VA_ARGS__)
#define PART_DBG(...) PART_LOG(LOG2_DBG, __VA_ARGS__)
#define PART_VERB(...) PART_LOG(LOG2_VERB, __VA_ARGS__)

namespace {

using ull = unsigned long long;
using ll = long long;

constexpr int kRead = 0;       // the table was read
constexpr int kNotThis = -1;   // not this table, or its chain stopped
constexpr int kReadFail = -2;  // a read failed; the device's error record says why

constexpr uint32_t kOpenFlags = 0x8001;     // read-only, image probing
constexpr uint32_t kMaxExtended = 128;      // DOS tables entered per read
constexpr uint32_t kMaxEntries = 65536;     // entries per list, whatever a table claims
constexpr uint32_t kMaxAmigaBlocks = 4096;  // partition blocks followed in one chain
constexpr uint32_t kBlock = 512;            // the fixed record size of SGI, Amiga, Apple
constexpr uint32_t kGptEntryUsed = 128;     // the part of a GPT entry that is read
constexpr uint32_t kGptNameUnits = 36;      // 72 bytes of UTF-16LE

struct libpart_ctx {
    bd_dev* dev;                       // the opened device
    uint32_t sector_size;              // bytes
    unsigned char* sector;             // one sector
    std::vector<libpart_entry*> list;  // entries being built, owned until handed over
    uint32_t type;                     // table type found
    int64_t last_ext;                  // sector of the extended table read last, -1
    uint32_t ext_count;                // extended tables entered
    uint64_t dev_size;                 // bytes
    int64_t cached;                    // byte offset of the sector in the buffer, -1
};

void free_entries(std::vector<libpart_entry*>& list) {
    for (libpart_entry* e : list)
        os_free(e);
    list.clear();
}

// Appends an entry; bad, when not null, says why the table's entry is no partition. An
// entry without sectors or reaching past the device is marked here. kRead, or
// kReadFail when memory runs out (recorded on the device); kNotThis when the list is
// full.
int add_entry(libpart_ctx* c, uint64_t start, uint64_t size, const char* name,
              const char* bad = nullptr) {
    if (c->list.size() >= kMaxEntries) {
        PART_WARN("more than %u partitions: the rest is left out\n", kMaxEntries);
        return kNotThis;
    }
    auto* e = static_cast<libpart_entry*>(os_calloc(1, sizeof(libpart_entry)));
    if (e == nullptr) {
        ERRP_SET(&c->dev->err, VERR_NO_MEMORY, nullptr);
        return kReadFail;
    }
    e->start = start;
    e->size = size;
    str_safecopy_trunc(e->name, name);
    const uint64_t sectors = c->dev_size / c->sector_size;
    if (bad != nullptr) {
        str_safecopy_trunc(e->bad, bad);
    } else if (size == 0) {
        str_safecopy_trunc(e->bad, "it has no sectors");
    } else if (start >= sectors || size > sectors - start) {
        str_sprintf_s2(e->bad, sizeof e->bad,
                       "sectors %llu-%llu lie past the end of the device (%llu sectors)",
                       ull(start), start + size - 1 >= start ? ull(start + size - 1) : ~0ULL,
                       ull(sectors));
    }
    if (e->bad[0] != '\0')
        PART_WARN("entry %zu: %s\n", c->list.size() + 1, e->bad);
    try {
        c->list.push_back(e);
    } catch (...) {
        os_free(e);
        ERRP_SET(&c->dev->err, VERR_NO_MEMORY, nullptr);
        return kReadFail;
    }
    return kRead;
}

// Reads len bytes at a byte offset; what lies beyond the device reads as zeros. The
// count read, or kReadFail.
int64_t read_bytes(libpart_ctx* c, void* buf, uint32_t len, uint64_t off) {
    std::memset(buf, 0, len);
    if (off >= c->dev_size)
        return 0;
    const int64_t n = bd_pread_buf(c->dev, buf, len, static_cast<int64_t>(off));
    return n < 0 ? kReadFail : n;
}

// Reads the device sector at a byte offset (a multiple of the sector size) into the
// sector buffer. The count read, or kReadFail.
int64_t read_sector(libpart_ctx* c, uint64_t off) {
    c->cached = -1;
    std::memset(c->sector, 0, c->sector_size);
    if (off >= c->dev_size)
        return 0;
    const int64_t n = bd_pread(c->dev, c->sector, c->sector_size, static_cast<int64_t>(off));
    if (n < 0)
        return kReadFail;
    c->cached = static_cast<int64_t>(off);
    return n;
}

bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) {
    return !__builtin_mul_overflow(a, b, out);
}

// The 32-bit big-endian words of a block sum to 0 (modulo 2^32).
bool be_sum_zero(const unsigned char* p, uint32_t words) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < words; ++i)
        sum += load_be32(p + 4 * size_t{i});
    return sum == 0;
}

// ---- SGI volume header ----------------------------------------------------------------

int dvh_get_parts(libpart_ctx* c) {
    unsigned char b[kBlock];
    if (read_bytes(c, b, kBlock, 0) < 0)
        return kReadFail;
    if (load_be32(b) != 0x0BE5A941u || !be_sum_zero(b, kBlock / 4))
        return kNotThis;
    for (uint32_t i = 0; i < 16; ++i) {
        const unsigned char* r = b + 312 + 12 * i;
        const uint32_t blocks = load_be32(r);
        if (blocks == 0 || i == 10)  // record 10 is the whole volume
            continue;
        const int a = add_entry(c, load_be32(r + 4), blocks, "");
        if (a != kRead)
            return a;
    }
    return kRead;
}

// ---- Amiga rigid disk block -----------------------------------------------------------

bool amiga_block_ok(const unsigned char* b, const char* magic) {
    return std::memcmp(b, magic, 4) == 0 &&
           be_sum_zero(b, std::min<uint32_t>(load_be32(b + 4), 128));
}

int amiga_get_parts(libpart_ctx* c) {
    unsigned char b[kBlock];
    bool found = false;
    for (uint32_t i = 0; i <= 14 && !found; ++i) {
        if (read_bytes(c, b, kBlock, uint64_t{i} * c->sector_size) < 0)
            return kReadFail;
        found = amiga_block_ok(b, "RDSK");
    }
    if (!found)
        return kNotThis;
    uint32_t blk = load_be32(b + 28);
    std::vector<uint32_t> seen;
    const uint64_t dev_blocks = c->dev_size / c->sector_size;
    while (blk != 0xFFFFFFFFu) {
        if (blk >= dev_blocks) {
            PART_WARN("partition block %u beyond the device\n", blk);
            return kNotThis;
        }
        if (std::find(seen.begin(), seen.end(), blk) != seen.end() ||
            seen.size() >= kMaxAmigaBlocks) {
            PART_WARN("partition block %u: chain loops or runs too long\n", blk);
            return kNotThis;
        }
        try {
            seen.push_back(blk);
        } catch (...) {
            return kNotThis;
        }
        if (read_bytes(c, b, kBlock, uint64_t{blk} * c->sector_size) < 0)
            return kReadFail;
        if (!amiga_block_ok(b, "PART"))
            return kNotThis;
        const uint64_t surfaces = load_be32(b + 140);
        const uint64_t per_track = load_be32(b + 148);
        const uint64_t low = load_be32(b + 164);
        const uint64_t high = load_be32(b + 168);
        if (high < low) {
            PART_WARN("partition block %u: high cylinder %llu below low %llu\n", blk, ull(high),
                      ull(low));
            return kNotThis;
        }
        // Each factor is below 2^32 and a cylinder count at most 2^32, so the products of
        // three can overflow 64 bits only through hostile values: checked.
        uint64_t start = 0, size = 0, cyl = 0;
        if (!checked_mul(surfaces * per_track, low, &start) ||
            !checked_mul(surfaces * per_track, high - low + 1, &size) ||
            !checked_mul(surfaces, per_track, &cyl)) {
            PART_WARN("partition block %u: geometry out of range\n", blk);
            return kNotThis;
        }
        const int a = add_entry(c, start, size, "");
        if (a != kRead)
            return a;
        blk = load_be32(b + 16);
    }
    return kRead;
}

// ---- Apple partition map --------------------------------------------------------------

int apple_get_parts(libpart_ctx* c) {
    unsigned char b[kBlock];
    if (read_bytes(c, b, 4, 0) < 0)
        return kReadFail;
    const uint16_t magic = load_be16(b);
    if (magic != 0x4552) {
        PART_DBG("bad magic (found 0x%x; wanted 0x%x)\n", magic, 0x4552);
        return kNotThis;
    }
    const uint64_t bs = load_be16(b + 2);
    if (bs == 0) {
        PART_WARN("block size 0\n");
        return kNotThis;
    }
    uint64_t entries = 1;  // until the first entry says how many there are
    for (uint64_t n = 1; n <= entries; ++n) {
        const uint64_t off = n * bs;  // bs < 2^16, n bounded by the device below
        if (off + kBlock > c->dev_size) {
            PART_WARN("partition %llu: beyond the device\n", ull(n - 1));
            break;
        }
        if (read_bytes(c, b, kBlock, off) < 0)
            return kReadFail;
        const uint16_t sig = load_be16(b);
        if (sig != 0x504D) {
            PART_DBG("partition %d: bad magic (found 0x%x; wanted 0x%x)\n", int(n - 1), sig,
                     0x504D);
            break;
        }
        if (n == 1)
            entries = load_be32(b + 4);
        // The name ends at its NUL inside the block; a longer text leaves it empty.
        char name[LIBPART_NAME_SIZE] = "";
        const auto* text = reinterpret_cast<const char*>(b + 16);
        const size_t len = strnlen(text, kBlock - 16);
        if (len < LIBPART_NAME_SIZE) {
            std::memcpy(name, text, len);
            name[len] = '\0';
        }
        const uint64_t start = bs * load_be32(b + 8) / c->sector_size;
        const uint64_t size = bs * load_be32(b + 12) / c->sector_size;
        const int a = add_entry(c, start, size, name);
        if (a == kReadFail)
            return a;
        if (a != kRead)
            break;
    }
    return kNotThis;  // the entries added stay
}

// ---- GUID partition table -------------------------------------------------------------

// Copies len bytes at a byte offset through the sector buffer, reading device sectors
// as the bytes cross them. kRead or kReadFail.
int copy_through_sectors(libpart_ctx* c, unsigned char* out, uint32_t len, uint64_t off) {
    const uint64_t ss = c->sector_size;
    while (len > 0) {
        const uint64_t sec = off / ss * ss;
        if (c->cached != static_cast<int64_t>(sec) && read_sector(c, sec) < 0)
            return kReadFail;
        const uint64_t skip = off - sec;
        const auto take = static_cast<uint32_t>(std::min<uint64_t>(ss - skip, len));
        std::memcpy(out, c->sector + skip, take);
        out += take;
        off += take;
        len -= take;
    }
    return kRead;
}

// The entry's name: at most 36 UTF-16LE units, ending at the first NUL unit.
void gpt_name(const unsigned char* field, char* name) {
    uint16_t units[kGptNameUnits + 1];
    for (uint32_t i = 0; i < kGptNameUnits; ++i)
        units[i] = load_le16(field + 2 * size_t{i});
    units[kGptNameUnits] = 0;
    if (u16_to_utf8(units, name, LIBPART_NAME_SIZE) == nullptr)
        name[0] = '\0';
}

int gpt_add_entry(libpart_ctx* c, const unsigned char* e, uint64_t mult, uint64_t i) {
    static constexpr unsigned char kZero[16] = {};
    if (std::memcmp(e, kZero, sizeof kZero) == 0)
        return kRead;  // empty slot
    const uint64_t first = load_le64(e + 32);
    const uint64_t last = load_le64(e + 40);
    char name[LIBPART_NAME_SIZE];
    gpt_name(e + 56, name);
    c->type = LIBPART_GPT;
    uint64_t start = 0, size = 0;
    char bad[LIBPART_BAD_SIZE];
    if (last < first) {
        PART_WARN("entry %llu: sectors %llu-%llu refused\n", ull(i), ull(first), ull(last));
        str_sprintf_s2(bad, sizeof bad, "its first sector %llu lies past its last %llu", ull(first),
                       ull(last));
        return add_entry(c, checked_mul(first, mult, &start) ? start : 0, 0, name, bad);
    }
    if (last - first == UINT64_MAX || !checked_mul(first, mult, &start) ||
        !checked_mul(last - first + 1, mult, &size)) {
        PART_WARN("entry %llu: sectors %llu-%llu refused\n", ull(i), ull(first), ull(last));
        str_sprintf_s2(bad, sizeof bad, "its sectors %llu-%llu are out of range", ull(first),
                       ull(last));
        return add_entry(c, 0, 0, name, bad);
    }
    return add_entry(c, start, size, name);
}

int gpt_get_parts(libpart_ctx* c) {
    const uint64_t ss = c->sector_size;
    uint32_t k = 0;
    for (; k <= 6; ++k) {
        const int64_t n = read_sector(c, ss << k);
        if (n < 0)
            return kReadFail;
        if (std::memcmp(c->sector, "EFI PART", 8) == 0)
            break;
    }
    if (k > 6) {
        PART_DBG("no GPT header\n");
        return kNotThis;
    }
    const uint64_t mult = uint64_t{1} << k;  // device sectors per table sector
    const uint64_t array_lba = load_le64(c->sector + 72);
    uint64_t count = load_le32(c->sector + 80);
    const uint32_t esize = load_le32(c->sector + 84);
    if (esize < kGptEntryUsed || esize % 8 != 0) {
        PART_WARN("entry size %u refused\n", esize);
        return kNotThis;
    }
    uint64_t array_off = 0;
    if (!checked_mul(array_lba, mult * ss, &array_off) || array_off >= c->dev_size ||
        c->dev_size - array_off < kGptEntryUsed) {
        PART_WARN("entry array at sector %llu beyond the device\n", ull(array_lba));
        return kNotThis;
    }
    const uint64_t fit = (c->dev_size - array_off - kGptEntryUsed) / esize + 1;
    if (count > fit) {
        PART_WARN("%llu entries announced, %llu fit on the device\n", ull(count), ull(fit));
        count = fit;
    }
    unsigned char e[kGptEntryUsed];
    for (uint64_t i = 0; i < count; ++i) {
        if (copy_through_sectors(c, e, kGptEntryUsed, array_off + i * esize) < 0)
            return kReadFail;
        const int a = gpt_add_entry(c, e, mult, i);
        if (a == kReadFail)
            return a;
        if (a != kRead)
            break;
    }
    return kRead;
}

// ---- DOS boot record and extended tables ----------------------------------------------

bool is_extended(uint8_t type) {
    return type == 0x05 || type == 0x85 || type == 0x0F;
}

int get_extended_parts(libpart_ctx* c, uint64_t t, uint64_t b) {
    PART_DBG("start=%llu relative=%llu ==>\n", ull(t), ull(b));
    if (c->ext_count++ >= kMaxExtended) {
        PART_WARN("too much nesting exit\n");
        return kRead;
    }
    if (static_cast<int64_t>(t) == c->last_ext) {
        PART_WARN("enter circular read exit\n");
        return kRead;
    }
    c->last_ext = static_cast<int64_t>(t);
    uint64_t off = 0;
    if (!checked_mul(t, c->sector_size, &off)) {
        PART_ERR("read len %d!=%d error\n", 0, int(c->sector_size));
        return kNotThis;
    }
    const int64_t n = read_sector(c, off);
    if (n < 0)
        return kReadFail;
    if (n != c->sector_size) {
        PART_ERR("read len %d!=%d error\n", int(n), int(c->sector_size));
        // The boot record is always whole (the device holds a sector); a link that
        // points past the end of the device ends the chain with what was found.
        return t == 0 ? kReadFail : kNotThis;
    }
    if (c->sector[510] != 0x55 || c->sector[511] != 0xAA) {
        PART_DBG("sector=%lld sec_size=%d size=%lld invalid magaic\n", ll(t), int(c->sector_size),
                 ll(off));
        return kNotThis;
    }
    unsigned char table[64];
    std::memcpy(table, c->sector + 446, sizeof table);  // the buffer is reused below
    for (int i = 0; i < 4; ++i) {
        const unsigned char* p = table + 16 * i;
        const uint8_t type = p[4];
        PART_VERB("sys_ind=%02x\n", type);
        if (type == 0 || is_extended(type))
            continue;
        c->type = LIBPART_MBR;
        const uint64_t start = t + load_le32(p + 8);
        const int a = add_entry(c, start, load_le32(p + 12), libpart_type_name(type));
        if (a != kRead)
            return a;
        PART_VERB("find vol_start=%llu\n", ull(start));
    }
    for (int i = 0; i < 4; ++i) {
        const unsigned char* p = table + 16 * i;
        if (!is_extended(p[4]))
            continue;
        PART_VERB("extended sys_ind=%02x call\n", p[4]);
        const uint64_t next = b + load_le32(p + 8);
        const int r = get_extended_parts(c, next, t == 0 ? next : b);
        if (r != kRead)
            return r;
    }
    PART_DBG("<==\n");
    return kRead;
}

int dos_get_parts(libpart_ctx* c) {
    PART_DBG("==>\n");
    c->last_ext = -1;
    const int64_t n = read_sector(c, 0);
    if (n < 0)
        return kReadFail;
    if (n != c->sector_size) {
        PART_DBG("read_len %d!=%d error\n", int(n), int(c->sector_size));
        return kReadFail;
    }
    if (c->sector[510] != 0x55 || c->sector[511] != 0xAA) {
        PART_DBG("invalid magaic\n");
        return kNotThis;
    }
    const unsigned char* table = c->sector + 446;
    for (int i = 0; i < 4; ++i) {
        if (table[16 * i + 4] == 0xEE)
            return gpt_get_parts(c);
    }
    for (int i = 0; i < 3; ++i) {
        if ((table[16 * i] & ~0x80) != 0)
            return kNotThis;
    }
    bool any = false;
    for (int i = 0; i < 4; ++i)
        any = any || load_le32(table + 16 * i + 8) != 0;
    if (!any)
        return kNotThis;
    return get_extended_parts(c, 0, 0);
}

// ---- the list -------------------------------------------------------------------------

using reader_fn = int (*)(libpart_ctx*);

struct reader_row {
    reader_fn fn;   // the table reader
    uint32_t type;  // the type its entries mean; the DOS reader sets its own
};

constexpr reader_row kReaders[] = {
    {dvh_get_parts, LIBPART_DVH},
    {amiga_get_parts, LIBPART_AMIGA},
    {apple_get_parts, LIBPART_APPLE},
    {dos_get_parts, LIBPART_VOLUME},
};

void put_err(char* errbuf, const char* text) {
    if (errbuf != nullptr)
        str_safecopy_trunc(errbuf, LIBPART_ERRBUF_SIZE, text);
}

// Runs the readers; the list stays in the record. kRead or kReadFail.
int read_tables(libpart_ctx* c) {
    for (const reader_row& r : kReaders) {
        if (!c->list.empty())
            break;
        const int res = r.fn(c);
        if (res == kReadFail)
            return kReadFail;
        if (!c->list.empty() && r.type != LIBPART_VOLUME)
            c->type = r.type;
    }
    if (c->list.empty())
        return add_entry(c, 0, c->dev_size / c->sector_size, "disk or volume") == kReadFail
                   ? kReadFail
                   : kRead;
    return kRead;
}

// Hands the entries over to the caller's list. 0, or -1 when memory runs out.
int hand_over(libpart_ctx* c, const bd_dev_info& di, libpart_info* info) {
    auto** arr = static_cast<libpart_entry**>(os_calloc(c->list.size(), sizeof(libpart_entry*)));
    if (arr == nullptr)
        return -1;
    std::copy(c->list.begin(), c->list.end(), arr);
    info->entries = arr;
    info->count = static_cast<uint32_t>(c->list.size());
    info->dev_size = c->dev_size;
    info->sector_size = c->sector_size;
    info->type = c->type;
    info->type_name = libpart_type_str(c->type);
    str_safecopy_trunc(info->dev_text, di.info);
    c->list.clear();
    return 0;
}

int volume_lookup(const char* name, int vol_idx, int64_t* start, int64_t* size, errp* e) {
    char* buf = static_cast<char*>(os_malloc(LIBPART_ERRBUF_SIZE));
    if (buf == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    buf[0] = '\0';
    libpart_volume vol{};
    const int r = libpart_get_volume(name, vol_idx, &vol, buf);
    if (r < 0)
        ERRP_SET(e, VERR_PARAM, "%s", buf);
    else {
        *start = vol.start;
        *size = vol.size;
    }
    os_free(buf);
    return r < 0 ? -1 : 0;
}

}  // namespace

int libpart_get_dev(bd_dev* dev, libpart_info* info, char* errbuf) noexcept {
    if (dev == nullptr || info == nullptr)
        return -1;
    *info = libpart_info{};
    bd_dev_info di{};
    if (bd_get_dev_info(dev, &di) < 0) {
        put_err(errbuf, bd_errstr(dev));
        return -1;
    }
    if (di.size < di.sector_size) {
        PART_DBG("size=%llu sector_bytes=%u\n", ull(di.size), unsigned(di.sector_size));
        put_err(errbuf, "invalid image file size");
        return -1;
    }
    libpart_ctx c{};
    c.dev = dev;
    c.sector_size = static_cast<uint32_t>(di.sector_size);
    c.dev_size = static_cast<uint64_t>(di.size);
    c.last_ext = -1;
    c.cached = -1;
    c.sector = static_cast<unsigned char*>(os_malloc(c.sector_size));
    if (c.sector == nullptr) {
        put_err(errbuf, "Memory allocation failed.");
        return -1;
    }
    int r = read_tables(&c);
    if (r == kRead && hand_over(&c, di, info) < 0) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        r = kReadFail;
    }
    if (r != kRead) {
        put_err(errbuf, bd_errstr(dev));
        free_entries(c.list);
        r = -2;
    }
    os_free(c.sector);
    return r;
}

int libpart_get(const char* name, libpart_info* info, char* errbuf) noexcept {
    if (name == nullptr || info == nullptr)
        return -1;
    *info = libpart_info{};
    bd_dev* dev = bd_open_errbuf(name, kOpenFlags, errbuf);
    if (dev == nullptr) {
        char shown[URL_PART_SIZE];
        PART_DBG("open [%s] error: %s\n", url_hide_cipher_fmt(name, shown),
                 errbuf != nullptr ? errbuf : "");
        return -1;
    }
    const int r = libpart_get_dev(dev, info, errbuf);
    bd_close(dev);
    return r;
}

int libpart_get_volume(const char* name, int32_t vol_idx, libpart_volume* vol,
                       char* errbuf) noexcept {
    if (vol == nullptr)
        return -1;
    libpart_info info{};
    if (libpart_get(name, &info, errbuf) < 0)
        return -1;
    if (vol_idx <= 0 || static_cast<uint32_t>(vol_idx) > info.count) {
        if (errbuf != nullptr)
            str_sprintf_s(errbuf, LIBPART_ERRBUF_SIZE, "vol_idx=%d valid values: 1-%d", vol_idx,
                          int(info.count));
        libpart_free(&info);
        return -1;
    }
    const libpart_entry* e = info.entries[vol_idx - 1];
    if (e->bad[0] != '\0') {
        if (errbuf != nullptr)
            str_sprintf_s2(errbuf, LIBPART_ERRBUF_SIZE,
                           "vol_idx=%d: the %s table's entry %d is no partition: %s", vol_idx,
                           info.type_name, vol_idx, e->bad);
        libpart_free(&info);
        return -1;
    }
    uint64_t start = 0, size = 0;
    const bool ok = checked_mul(e->start, info.sector_size, &start) &&
                    checked_mul(e->size, info.sector_size, &size) && start <= INT64_MAX &&
                    size <= INT64_MAX;
    if (!ok && errbuf != nullptr)
        str_sprintf_s(errbuf, LIBPART_ERRBUF_SIZE,
                      "vol_idx=%d: partition start %llu size %llu out of range", vol_idx,
                      ull(e->start), ull(e->size));
    libpart_free(&info);
    if (!ok)
        return -1;
    vol->start = static_cast<int64_t>(start);
    vol->size = static_cast<int64_t>(size);
    return 0;
}

void libpart_free(libpart_info* info) noexcept {
    if (info == nullptr)
        return;
    for (uint32_t i = 0; i < info->count && info->entries != nullptr; ++i)
        os_free(info->entries[i]);
    os_free(info->entries);
    info->entries = nullptr;
    info->count = 0;
}

int libpart_register() noexcept {
    if (bd_init() != 0)
        return -1;
    bd_set_volume_fn(volume_lookup);
    return 0;
}
