// The partition-table reader: the working record of one read, the five table readers
// (SGI, Amiga, Apple, DOS with its extended chains, GPT), the list that libpart_get
// fills, the window of one partition, and the lookup the block layer calls for
// "vol_idx".
//
// Tables are outside input. Every loop is bounded (extended tables by count and by the
// table read just before, Amiga chains by the blocks visited and the device, Apple maps
// by the device, GPT arrays by the device and kGptArrayMax), every product of on-disk
// numbers is computed in 64 bits with an overflow check, and the list stops at
// kMaxEntries entries. DOS and GPT fields are little-endian, Apple, Amiga and SGI fields
// big-endian.
//
// A wrong window is the worst a partition reader can give (it reads as data), so a GPT
// is only believed when its CRC-32s hold, the backup standing in for a damaged primary
// as it does for operating systems; where neither holds, no window is given at all.
#include "libpart/libpart.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpal/hash/crc.h"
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
constexpr int kDamaged = -3;   // a table stands there but cannot be read; the record says why

constexpr uint32_t kOpenFlags = 0x8001;     // read-only, image probing
constexpr uint32_t kMaxExtended = 128;      // DOS tables entered per read
constexpr uint32_t kMaxEntries = 65536;     // entries per list, whatever a table claims
constexpr uint32_t kMaxAmigaBlocks = 4096;  // partition blocks followed in one chain
constexpr uint32_t kBlock = 512;            // the fixed record size of SGI, Amiga, Apple
constexpr uint32_t kGptEntryUsed = 128;     // the part of a GPT entry that is read
constexpr uint32_t kGptNameUnits = 36;      // 72 bytes of UTF-16LE
constexpr uint32_t kGptHeadSize = 92;       // the smallest GPT header
// The largest GPT entry array read (its CRC covers all of it): far above what any
// partitioning tool writes (16 KiB by default), and a bound on what a header can make
// the reader read.
constexpr uint64_t kGptArrayMax = uint64_t{16} << 20;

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
    char why[1024];                    // why a table that stands there cannot be read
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

// A GPT header that passed every check, its entry array included. Sectors are table
// sectors (mult device sectors each).
struct gpt_head {
    uint64_t mult;          // device sectors per table sector
    uint64_t array_off;     // byte offset of the entry array
    uint32_t count;         // entries in the array
    uint32_t esize;         // bytes per entry
    uint64_t own;           // the header's own sector
    uint64_t alt;           // the other header's sector, as this one names it
    uint64_t array_lba;     // first sector of the entry array
    uint64_t array_last;    // last sector of the entry array (array_lba when it is empty)
    uint64_t first_usable;  // the first sector a partition may use
    uint64_t last_usable;   // the last sector a partition may use
};

// Why an entry's sectors first-last (both on the device) cannot be a partition: they
// cover the table itself (the protective MBR, a header, the entry array) or leave the
// usable sectors the header gives. The other copy's array lies outside the usable
// sectors wherever a partitioning tool puts it, so the usable range covers it. True with
// the reason in bad, false when the entry keeps clear of the table.
bool gpt_entry_over_table(const gpt_head& h, uint64_t first, uint64_t last, char* bad,
                          size_t bad_size) {
    const auto covers = [&](uint64_t a, uint64_t b) { return first <= b && a <= last; };
    if (covers(0, 0)) {
        str_sprintf_s2(bad, bad_size, "its sectors %llu-%llu cover the protective MBR at sector 0",
                       ull(first), ull(last));
    } else if (covers(h.own, h.own) || covers(h.alt, h.alt)) {
        const uint64_t at = covers(h.own, h.own) ? h.own : h.alt;
        str_sprintf_s2(bad, bad_size, "its sectors %llu-%llu cover the GPT header at sector %llu",
                       ull(first), ull(last), ull(at));
    } else if (h.count != 0 && covers(h.array_lba, h.array_last)) {
        str_sprintf_s2(bad, bad_size,
                       "its sectors %llu-%llu cover the GPT entry array at sectors %llu-%llu",
                       ull(first), ull(last), ull(h.array_lba), ull(h.array_last));
    } else if (first < h.first_usable || last > h.last_usable) {
        str_sprintf_s2(bad, bad_size,
                       "its sectors %llu-%llu lie outside the usable sectors %llu-%llu the GPT "
                       "header gives",
                       ull(first), ull(last), ull(h.first_usable), ull(h.last_usable));
    } else {
        return false;
    }
    return true;
}

int gpt_add_entry(libpart_ctx* c, const unsigned char* e, const gpt_head& h, uint64_t i) {
    const uint64_t mult = h.mult;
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
    // An entry past the end of the device is refused as such by add_entry; one on the
    // device must also keep clear of the table, or its window would read (and a copy of
    // it carry) the table's own sectors as the partition's data.
    const uint64_t sectors = c->dev_size / c->sector_size;
    if (start < sectors && size <= sectors - start &&
        gpt_entry_over_table(h, first, last, bad, sizeof bad)) {
        PART_WARN("entry %llu: sectors %llu-%llu refused\n", ull(i), ull(first), ull(last));
        return add_entry(c, start, size, name, bad);
    }
    return add_entry(c, start, size, name);
}

// What a header check found out besides the header itself.
struct gpt_probe {
    bool sig = false;      // "EFI PART" stands there
    bool head_ok = false;  // the header itself passed (its entry array may not have)
    uint64_t alt = 0;      // the other header's sector, as a passing header names it
    char why[256] = "";    // why the header is refused
};

// The CRC-32 of len bytes at a byte offset, read a piece at a time. kRead or kReadFail.
int crc_of_range(libpart_ctx* c, uint64_t off, uint64_t len, uint32_t* crc) {
    constexpr uint32_t kPiece = 65536;
    auto* buf = static_cast<unsigned char*>(os_malloc(kPiece));
    if (buf == nullptr) {
        ERRP_SET(&c->dev->err, VERR_NO_MEMORY, nullptr);
        return kReadFail;
    }
    uint32_t v = 0;
    int r = kRead;
    while (len > 0) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(len, kPiece));
        if (read_bytes(c, buf, n, off) < 0) {
            r = kReadFail;
            break;
        }
        v = hash_crc32(buf, n, v);
        off += n;
        len -= n;
    }
    os_free(buf);
    *crc = v;
    return r;
}

// Checks the GPT header at table sector lba the way operating systems do before they
// trust one: its signature, its size, its CRC-32, that it names lba as its own sector,
// its entry size, that its entry array lies on the device, and the array's CRC-32.
// kRead with *h filled; kNotThis with the reason in p->why; kReadFail.
int gpt_check(libpart_ctx* c, uint64_t lba, uint64_t mult, gpt_head* h, gpt_probe* p) {
    const uint64_t ss = c->sector_size;
    uint64_t off = 0;
    if (!checked_mul(lba, mult * ss, &off) || off >= c->dev_size) {
        str_sprintf_s2(p->why, sizeof p->why, "sector %llu lies beyond the device", ull(lba));
        return kNotThis;
    }
    const int64_t n = read_sector(c, off);
    if (n < 0)
        return kReadFail;
    const unsigned char* s = c->sector;
    if (uint64_t(n) < ss || std::memcmp(s, "EFI PART", 8) != 0) {
        str_safecopy_trunc(p->why, "no GPT header there");
        return kNotThis;
    }
    p->sig = true;
    const uint32_t hsize = load_le32(s + 12);
    if (hsize < kGptHeadSize || hsize > ss) {
        str_sprintf_s2(p->why, sizeof p->why, "header size %u out of range (%u-%llu)", hsize,
                       kGptHeadSize, ull(ss));
        return kNotThis;
    }
    // The CRC covers the header with its own CRC field taken as zero.
    static constexpr unsigned char kZero4[4] = {};
    uint32_t crc = hash_crc32(s, 16, 0);
    crc = hash_crc32(kZero4, 4, crc);
    crc = hash_crc32(s + 20, hsize - 20, crc);
    const uint32_t stored = load_le32(s + 16);
    if (crc != stored) {
        str_sprintf_s2(p->why, sizeof p->why, "header CRC32 0x%08x, computed 0x%08x", stored, crc);
        return kNotThis;
    }
    const uint64_t own = load_le64(s + 24);
    if (own != lba) {
        str_sprintf_s2(p->why, sizeof p->why, "the header names sector %llu as its own", ull(own));
        return kNotThis;
    }
    p->head_ok = true;
    p->alt = load_le64(s + 32);
    const uint64_t array_lba = load_le64(s + 72);
    const uint32_t count = load_le32(s + 80);
    const uint32_t esize = load_le32(s + 84);
    const uint32_t array_crc = load_le32(s + 88);
    const uint64_t first_usable = load_le64(s + 40);
    const uint64_t last_usable = load_le64(s + 48);
    if (esize < kGptEntryUsed || esize % 8 != 0) {
        str_sprintf_s2(p->why, sizeof p->why, "entry size %u refused", esize);
        return kNotThis;
    }
    const uint64_t bytes = uint64_t{count} * esize;  // both below 2^32
    uint64_t array_off = 0;
    if (!checked_mul(array_lba, mult * ss, &array_off) || array_off >= c->dev_size ||
        c->dev_size - array_off < bytes) {
        str_sprintf_s2(p->why, sizeof p->why,
                       "entry array (%u entries of %u bytes at sector %llu) beyond the device",
                       count, esize, ull(array_lba));
        return kNotThis;
    }
    if (bytes > kGptArrayMax) {
        str_sprintf_s2(p->why, sizeof p->why, "entry array of %llu bytes (more than %llu)",
                       ull(bytes), ull(kGptArrayMax));
        return kNotThis;
    }
    if (crc_of_range(c, array_off, bytes, &crc) < 0)
        return kReadFail;
    if (crc != array_crc) {
        str_sprintf_s2(p->why, sizeof p->why, "entry array CRC32 0x%08x, computed 0x%08x",
                       array_crc, crc);
        return kNotThis;
    }
    const uint64_t table_sector = mult * ss;
    const uint64_t array_last =
        bytes == 0 ? array_lba : array_lba + (bytes - 1) / table_sector;  // on the device
    *h = {mult,   array_off, count,      esize,        lba,
          p->alt, array_lba, array_last, first_usable, last_usable};
    return kRead;
}

// The entries of a checked header's array.
int gpt_list(libpart_ctx* c, const gpt_head& h) {
    c->type = LIBPART_GPT;
    unsigned char e[kGptEntryUsed];
    for (uint64_t i = 0; i < h.count; ++i) {
        if (copy_through_sectors(c, e, kGptEntryUsed, h.array_off + i * h.esize) < 0)
            return kReadFail;
        const int a = gpt_add_entry(c, e, h, i);
        if (a == kReadFail)
            return a;
        if (a != kRead)
            break;
    }
    if (c->list.empty())
        PART_LOG(LOG2_ERR, "warning: the GPT holds no partitions\n");
    return kRead;
}

// The last table sector of the device for tables of mult device sectors, or 0 when the
// device holds fewer than two.
uint64_t last_table_sector(const libpart_ctx* c, uint64_t mult) {
    const uint64_t sectors = c->dev_size / (c->sector_size * mult);
    return sectors >= 2 ? sectors - 1 : 0;
}

// Reads the GPT. The primary header lies at table sector 1, the table's sectors being
// 2^k device sectors (k = 0 to 6, the first that holds "EFI PART"); when it or its entry
// array fails its checks, the backup header at the device's last table sector (or where
// a sound primary header says it is) is read instead, with a warning. protective: the
// boot record claims a GPT. kRead; kNotThis when no header stands anywhere and the boot
// record did not claim one; kDamaged (the reason in c->why) when headers stand but
// none passes, or the boot record claims a GPT that is not there; kReadFail.
int gpt_get_parts(libpart_ctx* c, bool protective) {
    const uint64_t ss = c->sector_size;
    uint32_t k = 0;
    for (; k <= 6; ++k) {
        const int64_t n = read_sector(c, ss << k);
        if (n < 0)
            return kReadFail;
        if (std::memcmp(c->sector, "EFI PART", 8) == 0)
            break;
    }
    gpt_head h{};
    gpt_probe primary;
    if (k <= 6) {
        const int r = gpt_check(c, 1, uint64_t{1} << k, &h, &primary);
        if (r == kReadFail)
            return r;
        if (r == kRead)
            return gpt_list(c, h);
    } else {
        str_safecopy_trunc(primary.why, "no GPT header there");
    }
    // The backup: at the sector a sound primary header names, else at the device's last
    // table sector; without a primary header every table sector size is tried.
    struct candidate {
        uint64_t lba;
        uint64_t mult;
    };
    candidate cand[8];
    uint32_t ncand = 0;
    if (k <= 6) {
        const uint64_t mult = uint64_t{1} << k;
        const uint64_t last = last_table_sector(c, mult);
        if (primary.head_ok && primary.alt != last && primary.alt > 1)
            cand[ncand++] = {primary.alt, mult};
        cand[ncand++] = {last, mult};
    } else {
        for (uint32_t j = 0; j <= 6; ++j)
            cand[ncand++] = {last_table_sector(c, uint64_t{1} << j), uint64_t{1} << j};
    }
    gpt_probe backup;
    candidate tried = cand[0];
    for (uint32_t i = 0; i < ncand; ++i) {
        if (cand[i].lba < 2) {
            if (i == 0)
                str_safecopy_trunc(backup.why, "no room for it on the device");
            continue;
        }
        gpt_probe p;
        const int r = gpt_check(c, cand[i].lba, cand[i].mult, &h, &p);
        if (r == kReadFail)
            return r;
        if (r == kRead) {
            PART_LOG(LOG2_ERR,
                     "warning: the GPT's primary header at sector 1 is damaged (%s): the backup "
                     "header at sector %llu is read instead\n",
                     primary.why, ull(cand[i].lba));
            return gpt_list(c, h);
        }
        // The reason given is the first candidate's, or that of the first header found.
        if (i == 0 || (p.sig && !backup.sig)) {
            backup = p;
            tried = cand[i];
        }
    }
    if (!protective && !primary.sig && !backup.sig) {
        PART_DBG("no GPT header\n");
        return kNotThis;
    }
    str_sprintf_s2(c->why, sizeof c->why,
                   "the GPT is damaged: primary header at sector 1: %s; backup header at sector "
                   "%llu: %s",
                   primary.why, ull(tried.lba), backup.why);
    PART_WARN("%s\n", c->why);
    return kDamaged;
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

// Why a boot record without a protective entry may still stand in front of a GPT: it
// is no DOS table, or its entries cover the GPT header's sector 1 or name no partition
// (the shape of a protective entry whose type was damaged). nullptr when it is a DOS
// table like any other.
const char* not_a_dos_table(const unsigned char* sector) {
    if (sector[510] != 0x55 || sector[511] != 0xAA)
        return "no boot signature";
    const unsigned char* table = sector + 446;
    for (int i = 0; i < 3; ++i) {
        if ((table[16 * i] & ~0x80) != 0)
            return "a boot indicator other than 0x00 or 0x80";
    }
    bool any_start = false, any_type = false;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* p = table + 16 * i;
        const uint64_t start = load_le32(p + 8);
        const uint64_t size = load_le32(p + 12);
        any_start = any_start || start != 0;
        any_type = any_type || p[4] != 0;
        if (start <= 1 && start + size > 1)
            return "an entry covers sector 1";
    }
    if (!any_start)
        return "no entry has a start";
    if (!any_type)
        return "no entry has a type";
    return nullptr;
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
    const bool sig = c->sector[510] == 0x55 && c->sector[511] == 0xAA;
    if (!sig)
        PART_DBG("invalid magaic\n");
    for (int i = 0; i < 4 && sig; ++i) {
        if (c->sector[446 + 16 * i + 4] == 0xEE)
            return gpt_get_parts(c, true);
    }
    // A damaged or wiped protective record must not hide the GPT behind it (nor make the
    // whole disk partition 1): a GPT that passes its checks is read instead, with a
    // warning. A record whose only fault is covering sector 1 is read as DOS when no
    // GPT stands behind it.
    if (const char* why = not_a_dos_table(c->sector); why != nullptr) {
        const bool dos_anyway = sig && std::strcmp(why, "an entry covers sector 1") == 0;
        const int r = gpt_get_parts(c, false);
        if (r == kRead)
            PART_LOG(LOG2_ERR,
                     "warning: the protective MBR is damaged or missing (%s): the GPT behind it "
                     "is read\n",
                     why);
        if (r != kNotThis || !dos_anyway)
            return r;
    }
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
        if (res == kReadFail || res == kDamaged)
            return res;
        if (!c->list.empty() && r.type != LIBPART_VOLUME)
            c->type = r.type;
    }
    if (c->list.empty()) {
        c->type = LIBPART_VOLUME;  // a table without partitions lists what a blank disk does
        return add_entry(c, 0, c->dev_size / c->sector_size, "disk or volume") == kReadFail
                   ? kReadFail
                   : kRead;
    }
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

// Says which window vol_idx chose, at the console's default level: which entry of which
// table, its sectors and its bytes. The entry's name comes from the disk: control
// characters are shown as '?'.
void log_window(const libpart_info& info, int32_t vol_idx, uint64_t start, uint64_t size) {
    const libpart_entry* e = info.entries[vol_idx - 1];
    char name[LIBPART_NAME_SIZE];
    str_safecopy_trunc(name, e->name);
    for (char* p = name; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            *p = '?';
    }
    const ull last = e->size != 0 ? ull(e->start + e->size - 1) : ull(e->start);
    if (info.type == LIBPART_VOLUME)
        PART_LOG(LOG2_ERR,
                 "vol_idx=%d: the whole device, sectors 0-%llu of %u bytes: window at byte 0, "
                 "%llu bytes\n",
                 vol_idx, last, info.sector_size, ull(size));
    else
        PART_LOG(LOG2_ERR,
                 "vol_idx=%d: %s partition \"%s\", sectors %llu-%llu of %u bytes: window at "
                 "byte %llu, %llu bytes\n",
                 vol_idx, info.type_name, name, ull(e->start), last, info.sector_size, ull(start),
                 ull(size));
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
    if (r == kDamaged) {
        put_err(errbuf, c.why);
        free_entries(c.list);
        r = -3;
    } else if (r != kRead) {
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
    const int got = libpart_get(name, &info, errbuf);
    if (got == -3 && errbuf != nullptr) {
        char why[LIBPART_ERRBUF_SIZE];
        str_safecopy_trunc(why, errbuf);
        str_sprintf_s2(errbuf, LIBPART_ERRBUF_SIZE, "vol_idx=%d refused: %s", vol_idx, why);
    }
    if (got < 0)
        return -1;
    // Without a table the one entry is the whole device: a damaged table must not pass
    // unnoticed as partition 1.
    if (info.type == LIBPART_VOLUME)
        PART_LOG(LOG2_ERR,
                 "warning: no partition table recognised; vol_idx=1 is the whole device\n");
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
    if (ok)
        log_window(info, vol_idx, start, size);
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
