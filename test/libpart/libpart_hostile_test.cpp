// Hand-made tables, sound and hostile, as small image files: each read must end quickly
// with the entries read so far, the whole-disk entry or its failure code, never past a
// buffer. One table of cases; each case builds its image from a few patched fields.
#include <functional>

#include "libpal/hash/crc.h"
#include "libpal/memory/mem_endian.h"
#include "part_test_util.h"

using namespace part_test;

namespace {

// Images of 1 << 20 bytes hold sectors 0-2047, and the expected rows and messages below spell such
// numbers out, so changing an image size means working them out again.
constexpr uint32_t kSec = 512;

// Entry i counts from 0. Calls on the same sector add to one another, and a second call for the
// same slot replaces its flag, type, start and count. The cylinder/head/sector bytes stay as they
// were, so the tables describe partitions by sector numbers alone.
void mbr_entry(bytes& b, uint64_t table_sector, int i, uint8_t boot, uint8_t type, uint32_t start,
               uint32_t count) {
    uint8_t* p = b.data() + table_sector * kSec + 446 + 16 * i;
    p[0] = boot;
    p[4] = type;
    store_le32(p + 8, start);
    store_le32(p + 12, count);
    // The signature is written with the entry, so that a sector holding an entry, boot record or
    // linked extended table, also passes as a table.
    b[table_sector * kSec + 510] = 0x55;
    b[table_sector * kSec + 511] = 0xAA;
}

// Declared ahead because gpt_two calls it before its definition.
void gpt_entry(bytes& b, uint64_t off, uint64_t first, uint64_t last, const char* name);

// Protective MBR and a GPT header at sector 1 whose array is at sector 2; gpt_seal
// gives it its checksums.
void gpt_head(bytes& b, uint32_t count, uint32_t esize) {
    // The protective entry runs from sector 1 to the end of the image: 2048 - 1 = 2047 sectors at
    // 1 MiB.
    mbr_entry(b, 0, 0, 0, 0xEE, 1, uint32_t(b.size() / kSec - 1));
    uint8_t* h = b.data() + kSec;
    std::memcpy(h, "EFI PART", 8);
    store_le32(h + 8, 0x00010000);  // revision 1.0
    // The header size is also the number of bytes gpt_seal runs the header CRC over.
    store_le32(h + 12, 92);
    store_le64(h + 24, 1);
    store_le64(h + 32, b.size() / kSec - 1);
    // The first usable sector stays 34 even when a case uses a short array, so a two-entry table
    // leaves sectors 3-33 free but not usable.
    store_le64(h + 40, 34);
    // The last usable sector is 2048 - 34 = 2014 at 1 MiB. The 33 sectors after it have room for a
    // 32-sector backup array and the backup header.
    store_le64(h + 48, b.size() / kSec - 34);
    // Sector 2 is byte 1024, the base of the offsets the cases pass to gpt_entry.
    store_le64(h + 72, 2);
    store_le32(h + 80, count);
    store_le32(h + 84, esize);
}

// The CRC-32 of the entry array (when it lies in the image) and then of the header at
// sector lba, as a partitioning tool writes them.
void gpt_seal(bytes& b, uint64_t lba = 1) {
    // The array CRC is stored inside the header, so it has to be in place before the header CRC is
    // taken. A patch made before this call gets valid checksums and tests a field check; a patch
    // made after it tests the CRC checks.
    uint8_t* h = b.data() + lba * kSec;
    const uint64_t array = load_le64(h + 72) * kSec;
    // The product is taken in 64 bits: 0xFFFFFFFF entries of 128 bytes are 549755813760 bytes,
    // more than 32 bits can hold.
    const uint64_t len = uint64_t{load_le32(h + 80)} * load_le32(h + 84);
    // The length is compared with what is left of the image, so no sum can wrap. When the array is
    // too long its CRC is left alone, but the header still gets a valid one.
    if (array < b.size() && len <= b.size() - array)
        store_le32(h + 88, hash_crc32(b.data() + array, len, 0));
    // The header CRC is defined with its own field taken as zero, so an older value must be
    // cleared before the sum.
    store_le32(h + 16, 0);
    store_le32(h + 16, hash_crc32(h, load_le32(h + 12), 0));
}

// The backup of the sealed primary: the array copied to the sectors before the last one,
// the header to the last sector, naming its own place and its array's.
void gpt_backup(bytes& b) {
    // The entries must be written before this call, since the array is copied as it stands. Damage
    // meant for one copy comes afterwards, or the backup would inherit it.
    const uint8_t* p = b.data() + kSec;
    const uint64_t last = b.size() / kSec - 1;
    const uint64_t len = uint64_t{load_le32(p + 80)} * load_le32(p + 84);
    // The array length is rounded up to whole sectors: 128 entries of 128 bytes take 32 sectors,
    // so the array starts at 2047 - 32 = 2015; two entries take 1 sector, so it starts at 2046.
    const uint64_t array = last - (len + kSec - 1) / kSec;
    std::memcpy(b.data() + array * kSec, b.data() + load_le64(p + 72) * kSec, len);
    uint8_t* h = b.data() + last * kSec;
    // The copy keeps the usable range, entry count and entry size of the primary; just the three
    // place fields below differ.
    std::memcpy(h, p, kSec);
    store_le64(h + 24, last);
    store_le64(h + 32, 1);
    store_le64(h + 72, array);
    // The changed place fields make the copied header CRC stale, so the backup is sealed at its
    // own sector.
    gpt_seal(b, last);
}

// A sound GPT with its backup: two partitions.
void gpt_two(bytes& b) {
    gpt_head(b, 128, 128);
    // Both ends are inclusive: 34-99 is 66 sectors and 200-299 is 100. The empty slot between the
    // two is not listed, so "three" becomes the second row and vol_idx=2.
    gpt_entry(b, 1024, 34, 99, "one");
    gpt_entry(b, 1024 + 256, 200, 299, "three");  // slot 2 empty
    gpt_seal(b);
    // The backup gets its own copy of the array, so a case can spoil either copy later and leave
    // the other sound.
    gpt_backup(b);
}

// The offset is in bytes from the start of the image, not a slot number, so that cases can place
// entries of unusual size. The entry has to be written before gpt_seal, or the array CRC no longer
// matches.
void gpt_entry(bytes& b, uint64_t off, uint64_t first, uint64_t last, const char* name) {
    uint8_t* e = b.data() + off;
    e[0] = 0xAF;  // any non-zero type
    store_le64(e + 32, first);
    store_le64(e + 40, last);
    // Each byte becomes one 16-bit unit, which suits the ASCII names used here. The limit of 36
    // units ends the name at 56 + 72 = 128, the end of a standard entry.
    for (size_t i = 0; name[i] != '\0' && i < 36; ++i)
        store_le16(e + 56 + 2 * i, static_cast<uint8_t>(name[i]));
}

// A block of 128 big-endian words summing to 0, the sum fixed in word `fix`.
void be_checksum(uint8_t* blk, int fix) {
    // The old value of the word must not count in the sum. Callers run this last, since a later
    // change to the block would spoil the zero total.
    store_be32(blk + 4 * fix, 0);
    uint32_t sum = 0;
    for (int i = 0; i < 128; ++i)
        sum += load_be32(blk + 4 * i);
    // Unsigned arithmetic wraps at 2^32: a sum of 5 stores 0xFFFFFFFB, and the two add up to 0.
    store_be32(blk + 4 * fix, 0u - sum);
}

// Builds block 0, where first_part is the block number of the first PART block and 0xFFFFFFFF
// means there is none. The block is 128 words long, the same span be_checksum covers.
void amiga_rdsk(bytes& b, uint32_t first_part) {
    uint8_t* r = b.data();
    std::memcpy(r, "RDSK", 4);
    store_be32(r + 4, 128);
    store_be32(r + 28, first_part);
    be_checksum(r, 2);
}

// Writes one link of the partition chain: blk is where it lies, next the block after it in the
// chain, or 0xFFFFFFFF at the end. The low and high cylinders are both inclusive.
void amiga_part(bytes& b, uint32_t blk, uint32_t next, uint32_t low, uint32_t high) {
    uint8_t* p = b.data() + uint64_t{blk} * kSec;
    std::memcpy(p, "PART", 4);
    store_be32(p + 4, 128);
    store_be32(p + 16, next);
    // Two surfaces of 16 blocks make a cylinder of 32 blocks, so cylinders 2-3 become start 64,
    // size 64, and cylinder 4 becomes start 128, size 32.
    store_be32(p + 140, 2);   // surfaces
    store_be32(p + 148, 16);  // blocks per track
    store_be32(p + 164, low);
    store_be32(p + 168, high);
    be_checksum(p, 2);
}

// Entry n lies in block n, counted from 1 because block 0 holds the disk's own record. The total
// number of entries is repeated in each one, so callers pass the same value throughout a map.
void apple_map(bytes& b, uint32_t n, uint32_t entries, uint32_t start, uint32_t count,
               const char* name) {
    uint8_t* p = b.data() + uint64_t{n} * kSec;
    store_be16(p, 0x504D);
    store_be32(p + 4, entries);
    store_be32(p + 8, start);
    store_be32(p + 12, count);
    std::strcpy(reinterpret_cast<char*>(p + 16), name);
}

struct hostile_case {
    const char* what;
    size_t size;                        // image bytes
    std::function<void(bytes&)> build;  // patches the zeroed image
    // In this table 0 also covers a disk listed as one whole volume, -1 is an image too small to
    // read, and -3 a GPT with no usable header.
    int rc;                             // libpart_get's result
    uint32_t type;                      // table type
    // An empty name is not compared. An empty list together with rc 0 means the rows are not
    // compared here; LoopingChainsStayBounded counts them instead.
    std::vector<row> rows;              // expected entries
    const char* log;                    // a line the read logs, or ""
};

const std::vector<hostile_case>& cases() {
    // The builders capture nothing and patch the buffer they are given, so both tests can build
    // the same case afresh.
    static const std::vector<hostile_case> c = {
        {"blank device", 1 << 20, [](bytes&) {}, 0, LIBPART_VOLUME, {{0, 2048, ""}}, ""},
        {"boot indicator 0x81",
         1 << 20,
         [](bytes& b) { mbr_entry(b, 0, 0, 0x81, 0x83, 100, 10); },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         ""},
        {"boot indicator of entry 4 not examined",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0x80, 0x83, 100, 10);
             // A bad flag in the first entry, as in the case above, makes the sector no table at
             // all; here, in the fourth, the table stands and the entry is listed.
             mbr_entry(b, 0, 3, 0x7F, 0x07, 200, 20);
         },
         0,
         LIBPART_MBR,
         {{100, 10, ""}, {200, 20, ""}},
         ""},
        {"self-linking extended table",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0, 0x83, 100, 10);
             mbr_entry(b, 0, 1, 0, 0x05, 200, 1000);
             // A logical start counts from the table that holds it, so 200 + 10 = 210 in the
             // expected rows.
             mbr_entry(b, 200, 0, 0, 0x83, 10, 5);
             // A link counts from the start of the outer extended partition: 200 + 0 is this very
             // table. It must not be read twice, so 210 appears once.
             mbr_entry(b, 200, 1, 0, 0x05, 0, 100);  // links to itself
         },
         0,
         LIBPART_MBR,
         {{100, 10, ""}, {210, 5, ""}},
         "enter circular read exit"},
        {"two extended tables linking each other",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0, 0x05, 200, 1000);
             mbr_entry(b, 200, 0, 0, 0x83, 10, 5);
             // Neither table names itself, so the check for a self-link does not catch this pair;
             // the nesting limit ends the walk.
             mbr_entry(b, 200, 1, 0, 0x05, 100, 100);  // to 300
             mbr_entry(b, 300, 0, 0, 0x83, 10, 5);
             mbr_entry(b, 300, 1, 0, 0x05, 0, 100);  // back to 200
         },
         0,
         LIBPART_MBR,
         {},
         "too much nesting exit"},
        {"extended link beyond the device",
         1 << 20,
         [](bytes& b) {
             mbr_entry(b, 0, 0, 0, 0x83, 100, 10);
             // The link's byte offset is 0xF0000000 * 512, about 2 TB, far past a 1 MiB image. The
             // failed read ends the chain but keeps the primary already found.
             mbr_entry(b, 0, 1, 0, 0x0F, 0xF0000000u, 1000);
         },
         0,
         LIBPART_MBR,
         {{100, 10, ""}},
         "read len"},
        // A GPT whose headers both fail their checks is no table to choose from: the
        // read fails with the reason (and so does every vol_idx of the disk).
        {"GPT entry size 0",
         1 << 20,
         [](bytes& b) {
             // With entry size 0 the array is 0 bytes long and both CRCs are valid, so the refusal
             // comes from the size check alone.
             gpt_head(b, 128, 0);
             gpt_entry(b, 1024, 34, 99, "x");
             gpt_seal(b);
         },
         -3,
         LIBPART_VOLUME,
         {},
         "entry size 0 refused"},
        {"GPT entry size not a multiple of 8",
         1 << 20,
         [](bytes& b) {
             // 130 bytes would hold a whole 128-byte entry, but it is still refused; 200, a
             // multiple of 8, is accepted in a later case.
             gpt_head(b, 128, 130);
             gpt_seal(b);
         },
         -3,
         LIBPART_VOLUME,
         {},
         "entry size 130 refused"},
        {"GPT huge entry count",
         1 << 20,
         [](bytes& b) {
             // The header CRC is valid even though the announced array is about 512 GiB, so the
             // reader has to refuse it by its length.
             gpt_head(b, 0xFFFFFFFFu, 128);
             gpt_entry(b, 1024, 34, 99, "only");
             gpt_seal(b);
         },
         -3,
         LIBPART_VOLUME,
         {},
         "beyond the device"},
        {"GPT entry array larger than any",
         64 << 20,
         [](bytes& b) {
             // The image is 64 MiB so that this array fits in it: 2^18 * 128 = 33554432 bytes. The
             // refusal therefore comes from a limit on the array size, not from the end of the
             // device.
             gpt_head(b, 1u << 18, 128);  // 32 MiB of entries
             gpt_seal(b);
         },
         -3,
         LIBPART_VOLUME,
         {},
         "entry array of 33554432 bytes"},
        {"GPT header CRC wrong",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 128);
             gpt_entry(b, 1024, 34, 99, "x");
             gpt_seal(b);
             // Flips a bit of the stored CRC itself, leaving the fields it covers as they were.
             b[kSec + 16] ^= 1;
         },
         -3,
         LIBPART_VOLUME,
         {},
         "primary header at sector 1: header CRC32"},
        {"GPT entry changed after the array CRC",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 128);
             gpt_entry(b, 1024, 34, 99, "x");
             gpt_seal(b);
             // The header and the array CRC stored in it are untouched, so the header passes and
             // just the comparison with the array fails.
             b[1024 + 32] ^= 1;  // first sector 34 -> 35
         },
         -3,
         LIBPART_VOLUME,
         {},
         "entry array CRC32"},
        {"GPT header naming another sector as its own",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 128);
             // Patched before sealing, so the CRC is right and the sector number is the one thing
             // wrong.
             store_le64(b.data() + kSec + 24, 5);
             gpt_seal(b);
         },
         -3,
         LIBPART_VOLUME,
         {},
         "names sector 5 as its own"},
        {"GPT header size below 92",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 128);
             // gpt_seal then sums 91 bytes, so the CRC agrees with the stated size and the size
             // check has to refuse it.
             store_le32(b.data() + kSec + 12, 91);
             gpt_seal(b);
         },
         -3,
         LIBPART_VOLUME,
         {},
         "header size 91 out of range"},
        {"protective entry without any GPT header",
         1 << 20,
         [](bytes& b) { mbr_entry(b, 0, 0, 0, 0xEE, 1, 2047); },
         -3,
         LIBPART_VOLUME,
         {},
         "no GPT header there"},
        {"GPT primary and backup both damaged",
         1 << 20,
         [](bytes& b) {
             gpt_two(b);
             // The primary fails by its array and the backup, next line, by its header CRC, so
             // each copy is rejected for a reason of its own.
             b[1024 + 32] ^= 1;
             b[2047 * kSec + 16] ^= 1;
         },
         -3,
         LIBPART_VOLUME,
         {},
         "backup header at sector 2047: header CRC32"},
        // One sound header is enough; the primary one is preferred.
        {"GPT sound with its backup",
         1 << 20,
         gpt_two,
         0,
         LIBPART_GPT,
         {{34, 66, "one"}, {200, 100, "three"}},
         ""},
        {"GPT primary array damaged, backup read",
         1 << 20,
         [](bytes& b) {
             gpt_two(b);
             b[1024 + 32] ^= 1;
         },
         0,
         LIBPART_GPT,
         {{34, 66, "one"}, {200, 100, "three"}},
         "the backup header at sector 2047 is read instead"},
        {"GPT primary header wiped, backup read",
         1 << 20,
         [](bytes& b) {
             gpt_two(b);
             // This also wipes the field naming the backup's sector, so the reader has to find the
             // last sector without the primary's help.
             std::memset(b.data() + kSec, 0, kSec);
         },
         0,
         LIBPART_GPT,
         {{34, 66, "one"}, {200, 100, "three"}},
         "damaged (no GPT header there)"},
        {"GPT backup damaged, primary read",
         1 << 20,
         [](bytes& b) {
             gpt_two(b);
             b[2047 * kSec + 16] ^= 1;
         },
         0,
         LIBPART_GPT,
         {{34, 66, "one"}, {200, 100, "three"}},
         ""},
        {"GPT behind a wiped boot record",
         1 << 20,
         [](bytes& b) {
             gpt_two(b);
             std::memset(b.data(), 0, kSec);
         },
         0,
         LIBPART_GPT,
         {{34, 66, "one"}, {200, 100, "three"}},
         "protective MBR is damaged or missing (no boot signature)"},
        {"GPT behind a protective entry whose type changed",
         1 << 20,
         [](bytes& b) {
             gpt_two(b);
             // The entry still covers sectors 1-2047, where the GPT header lies, so it is not
             // taken as a real DOS partition and the GPT is read with a warning.
             b[446 + 4] = 0x83;
         },
         0,
         LIBPART_GPT,
         {{34, 66, "one"}, {200, 100, "three"}},
         "protective MBR is damaged or missing (an entry covers sector 1)"},
        // A DOS table written over a GPT disk by a tool that left the GPT behind: the
        // boot record is a table of its own, and operating systems read it.
        {"DOS table in front of a stale GPT",
         1 << 20,
         [](bytes& b) {
             gpt_two(b);
             // This replaces the protective entry in slot 0. Sectors 1000-1499 leave sector 1
             // uncovered, so the boot record wins although the GPT behind it is intact.
             mbr_entry(b, 0, 0, 0, 0x83, 1000, 500);
         },
         0,
         LIBPART_MBR,
         {{1000, 500, ""}},
         ""},
        {"DOS entry covering sector 1 without a GPT",
         1 << 20,
         [](bytes& b) { mbr_entry(b, 0, 0, 0, 0x0B, 1, 2047); },
         0,
         LIBPART_MBR,
         {{1, 2047, "32-bit FAT"}},
         ""},
        {"GPT without partitions",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 128);
             gpt_seal(b);
         },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         "the GPT holds no partitions"},
        {"GPT last below first, and an entry straddling sectors",
         1 << 20,
         [](bytes& b) {
             // Entries of 200 bytes do not divide a sector: the third occupies bytes 1424-1623 and
             // crosses the sector boundary at 1536.
             gpt_head(b, 4, 200);
             // The row keeps the first sector and gets size 0 instead of a negative length; the
             // entries after it are still listed.
             gpt_entry(b, 1024, 100, 50, "bad");
             gpt_entry(b, 1024 + 200, 34, 99, "a");
             gpt_entry(b, 1024 + 400, 100, 199, "straddles");
             gpt_seal(b);
         },
         0,
         LIBPART_GPT,
         {{100, 0, "bad", true}, {34, 66, "a"}, {100, 100, "straddles"}},
         "refused"},
        {"DOS entry without sectors keeps its place",
         1 << 20,
         [](bytes& b) {
             // The type is not zero, so the slot counts as an entry and is listed as refused,
             // whereas an empty slot is skipped without taking a number.
             mbr_entry(b, 0, 0, 0, 0x83, 100, 0);
             mbr_entry(b, 0, 1, 0, 0x83, 200, 10);
         },
         0,
         LIBPART_MBR,
         {{100, 0, "", true}, {200, 10, ""}},
         "it has no sectors"},
        {"DOS entry past the device keeps its place",
         1 << 20,
         [](bytes& b) {
             // In 32 bits 100 + 0xFFFFFFFF would wrap to 99 and look valid, so the end must be
             // worked out in a wider type. The next entry ends at 200 + 1848 = 2048, exactly the
             // device size.
             mbr_entry(b, 0, 0, 0, 0x83, 100, 0xFFFFFFFFu);
             mbr_entry(b, 0, 1, 0, 0x83, 200, 1848);  // up to the last sector of the device
         },
         0,
         LIBPART_MBR,
         {{100, 0xFFFFFFFFu, "", true}, {200, 1848, ""}},
         "past the end of the device (2048 sectors)"},
        {"GPT entry past the device keeps its place",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 2, 128);
             // Last sectors are inclusive, so 2048 is one past the final sector 2047 and the size
             // is 2048 - 34 + 1 = 2015.
             gpt_entry(b, 1024, 34, 2048, "over");
             gpt_entry(b, 1024 + 128, 100, 2014, "fits");  // up to the last usable sector
             gpt_seal(b);
         },
         0,
         LIBPART_GPT,
         {{34, 2015, "over", true}, {100, 1915, "fits"}},
         "sectors 34-2048 lie past the end of the device"},
        // Entries over the table's own sectors, their CRCs right: each keeps its place,
        // refused, and the sound entry after them keeps its number.
        {"GPT entry over the protective MBR",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 2, 128);
             // The range also runs over the header and the array, but the message names the
             // protective MBR.
             gpt_entry(b, 1024, 0, 99, "at0");
             gpt_entry(b, 1024 + 128, 100, 199, "ok");
             gpt_seal(b);
             gpt_backup(b);
         },
         0,
         LIBPART_GPT,
         {{0, 100, "at0", true}, {100, 100, "ok"}},
         "its sectors 0-99 cover the protective MBR at sector 0"},
        {"GPT entry over the primary header",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 2, 128);
             gpt_entry(b, 1024, 1, 1, "hdr");
             gpt_entry(b, 1024 + 128, 100, 199, "ok");
             gpt_seal(b);
         },
         0,
         LIBPART_GPT,
         {{1, 1, "hdr", true}, {100, 100, "ok"}},
         "its sectors 1-1 cover the GPT header at sector 1"},
        {"GPT entry over the primary entry array",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 128);  // sectors 2-33
             gpt_entry(b, 1024, 20, 99, "arr");
             gpt_entry(b, 1024 + 128, 100, 199, "ok");
             gpt_seal(b);
         },
         0,
         LIBPART_GPT,
         {{20, 80, "arr", true}, {100, 100, "ok"}},
         "its sectors 20-99 cover the GPT entry array at sectors 2-33"},
        {"GPT entry over the backup header",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 2, 128);
             // No backup is written in this case, yet the last sector is kept for its header and
             // the entry is refused.
             gpt_entry(b, 1024, 2000, 2047, "end");
             gpt_entry(b, 1024 + 128, 100, 199, "ok");
             gpt_seal(b);
         },
         0,
         LIBPART_GPT,
         {{2000, 48, "end", true}, {100, 100, "ok"}},
         "its sectors 2000-2047 cover the GPT header at sector 2047"},
        {"GPT entry over the backup array, read through the backup header",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 128);
             gpt_entry(b, 1024, 2014, 2020, "barr");  // the backup array is 2015-2046
             gpt_entry(b, 1024 + 128, 100, 199, "ok");
             gpt_seal(b);
             gpt_backup(b);
             // Wiped after gpt_backup, which copies from the primary. With it gone, the array
             // place in the message comes from the backup header.
             std::memset(b.data() + kSec, 0, kSec);
         },
         0,
         LIBPART_GPT,
         {{2014, 7, "barr", true}, {100, 100, "ok"}},
         "its sectors 2014-2020 cover the GPT entry array at sectors 2015-2046"},
        {"GPT entry before the first usable sector",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 2, 128);  // the array is sector 2; sectors 3-33 are not usable
             gpt_entry(b, 1024, 10, 99, "low");
             gpt_entry(b, 1024 + 128, 34, 199, "ok");
             gpt_seal(b);
         },
         0,
         LIBPART_GPT,
         {{10, 90, "low", true}, {34, 166, "ok"}},
         "its sectors 10-99 lie outside the usable sectors 34-2014 the GPT header gives"},
        {"GPT entry past the last usable sector",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 2, 128);
             // Sector 2015 is one past the usable end at 2014. A two-entry backup array would sit
             // at 2046, so the range clashes with no table sector and fails on the usable range
             // alone.
             gpt_entry(b, 1024, 2000, 2015, "high");
             gpt_entry(b, 1024 + 128, 100, 199, "ok");
             gpt_seal(b);
         },
         0,
         LIBPART_GPT,
         {{2000, 16, "high", true}, {100, 100, "ok"}},
         "its sectors 2000-2015 lie outside the usable sectors 34-2014"},
        {"GPT array beyond the device",
         1 << 20,
         [](bytes& b) {
             gpt_head(b, 128, 128);
             store_le64(b.data() + kSec + 72, uint64_t{1} << 62);
             gpt_seal(b);
         },
         -3,
         LIBPART_VOLUME,
         {},
         "beyond the device"},
        {"Amiga chain looping on itself",
         1 << 20,
         [](bytes& b) {
             amiga_rdsk(b, 1);
             amiga_part(b, 1, 2, 2, 3);
             // Both partitions are listed once before the loop is noticed, and the read still
             // returns 0 with them.
             amiga_part(b, 2, 1, 4, 4);  // back to block 1
         },
         0,
         LIBPART_AMIGA,
         {{64, 64, ""}, {128, 32, ""}},
         "chain loops"},
        {"Amiga without partitions",
         1 << 20,
         [](bytes& b) { amiga_rdsk(b, 0xFFFFFFFFu); },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         ""},
        {"Amiga high cylinder below low",
         1 << 20,
         [](bytes& b) {
             amiga_rdsk(b, 1);
             // Unlike a refused DOS or GPT entry, this one leaves no row behind, so the disk falls
             // back to the whole-device entry.
             amiga_part(b, 1, 0xFFFFFFFFu, 5, 4);
         },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         "below low"},
        {"Apple map with a broken third entry",
         1 << 20,
         [](bytes& b) {
             store_be16(b.data(), 0x4552);
             store_be16(b.data() + 2, 512);
             apple_map(b, 1, 4, 1, 63, "Apple");
             apple_map(b, 2, 4, 100, 50, "data");
             // Block 3 stays zero, so the walk ends there and this entry, though well formed, must
             // not be listed.
             apple_map(b, 4, 4, 300, 50, "never");
         },
         0,
         LIBPART_APPLE,
         {{1, 63, "Apple"}, {100, 50, "data"}},
         ""},
        {"Apple block size 0",
         1 << 20,
         [](bytes& b) { store_be16(b.data(), 0x4552); },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         "block size 0"},
        {"Apple map announcing 2^32-1 entries",
         1 << 20,
         [](bytes& b) {
             store_be16(b.data(), 0x4552);
             store_be16(b.data() + 2, 512);
             // Blocks 1-2047 all hold valid entries, so neither the announced count nor a broken
             // entry ends the walk; the end of the device does.
             for (uint32_t n = 1; n < 2048; ++n)
                 apple_map(b, n, 0xFFFFFFFFu, n, 1, "p");
         },
         0,
         LIBPART_APPLE,
         {},
         "beyond the device"},
        {"SGI volume header",
         1 << 20,
         [](bytes& b) {
             store_be32(b.data(), 0x0BE5A941);
             store_be32(b.data() + 312, 100);  // record 0: 100 blocks at 50
             store_be32(b.data() + 316, 50);
             // Records are 12 bytes long, so record 10 lies at 312 + 120. It describes the whole
             // volume and is left out of the expected rows.
             store_be32(b.data() + 312 + 120, 2048);  // record 10: the whole volume
             // Word 126 holds the sum, which covers the records too, so it is fixed after them.
             be_checksum(b.data(), 126);
         },
         0,
         LIBPART_DVH,
         {{50, 100, ""}},
         ""},
        {"SGI volume header with a bad sum",
         1 << 20,
         [](bytes& b) {
             store_be32(b.data(), 0x0BE5A941);
             // Without the be_checksum call the words do not add up to 0, so the sector is not
             // taken as a table.
             store_be32(b.data() + 312, 100);
         },
         0,
         LIBPART_VOLUME,
         {{0, 2048, ""}},
         ""},
        {"device smaller than a sector", 100, [](bytes&) {}, -1, 0, {}, ""},
    };
    return c;
}

TEST(LibpartHostile, CaseTable) {
    temp_dir td;
    for (const hostile_case& c : cases()) {
        SCOPED_TRACE(c.what);
        bytes b(c.size);
        c.build(b);
        const std::string img = td.file("t.img");
        write_file(img, b);
        // Made anew for each case and before the read, so a line logged by an earlier case cannot
        // satisfy this one.
        log_capture cap;
        const listing l = list_of(img);
        EXPECT_EQ(l.rc, c.rc) << l.err;
        EXPECT_EQ(l.type, c.type);
        // A failed read must list no rows, so an empty expectation is compared when rc is not 0.
        if (!c.rows.empty() || c.rc != 0) {
            EXPECT_EQ(l.rows, c.rows);
        }
        // Names are checked one by one so that empty ones can be left out. EXPECT_EQ does not stop
        // the test, so the loop is bounded by both lists in case the counts differ.
        for (size_t i = 0; i < c.rows.size() && i < l.rows.size(); ++i) {
            if (!c.rows[i].name.empty()) {
                EXPECT_EQ(l.rows[i].name, c.rows[i].name);
            }
        }
        if (c.log[0] != '\0') {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        }
    }
}

TEST(LibpartHostile, LoopingChainsStayBounded) {
    temp_dir td;
    for (const hostile_case& c : cases()) {
        // Cases are picked by their text: rewording one in the table without changing it here
        // would skip its count check silently.
        if (std::string(c.what) == "two extended tables linking each other") {
            bytes b(c.size);
            c.build(b);
            write_file(td.file("t.img"), b);
            const listing l = list_of(td.file("t.img"));
            EXPECT_EQ(l.rc, 0);
            EXPECT_EQ(l.rows.size(), 127u);  // one logical per table behind the boot record
        }
        if (std::string(c.what) == "Apple map announcing 2^32-1 entries") {
            bytes b(c.size);
            c.build(b);
            write_file(td.file("t.img"), b);
            const listing l = list_of(td.file("t.img"));
            EXPECT_EQ(l.rows.size(), 2047u);  // entries 1 .. 2047 lie inside 1 MiB
        }
    }
}

// The level a message containing needle was logged at, or -1.
int level_of(const log_capture& cap, const std::string& needle) {
    // Returns the level of the first match. Levels are masked to 0-255, so -1 cannot equal one,
    // and a missing message fails the comparison with LOG2_ERR.
    for (const captured_line& l : cap.lines()) {
        if (l.text.find(needle) != std::string::npos)
            return l.flags & 0xFF;
    }
    return -1;
}

// What the user of vol_idx sees: the window chosen, or the refusal; the warnings of a
// backup read, of a damaged boot record and of a disk without a table come at the
// console's default level (err), as does the window.
TEST(LibpartHostile, VolumeWindowWarningsAndRefusals) {
    struct volume_case {
        const char* what;
        std::function<void(bytes&)> build;
        int32_t vol_idx;
        int rc;
        // The window is in bytes, while the listing counts sectors.
        libpart_volume window;
        const char* text;  // in the error text (rc -1) or in a line logged at err level
    };
    const volume_case vcases[] = {
        {"sound GPT: the second listed entry",
         gpt_two,
         2,
         0,
         {200 * kSec, 100 * kSec},
         "vol_idx=2: GPT partition \"three\", sectors 200-299 of 512 bytes: window at byte "
         "102400, 51200 bytes"},
        {"backup read",
         [](bytes& b) {
             gpt_two(b);
             b[1024 + 32] ^= 1;
         },
         1,
         0,
         {34 * kSec, 66 * kSec},
         "warning: the GPT's primary header at sector 1 is damaged (entry array CRC32"},
        {"wiped boot record",
         [](bytes& b) {
             gpt_two(b);
             std::memset(b.data(), 0, kSec);
         },
         1,
         0,
         {34 * kSec, 66 * kSec},
         "warning: the protective MBR is damaged or missing"},
        {"both headers damaged",
         [](bytes& b) {
             // Listing such a disk returns -3, but asking for a volume returns -1 and puts the
             // reason in the error text, the primary header's first.
             gpt_two(b);
             b[kSec + 16] ^= 1;
             b[2047 * kSec + 16] ^= 1;
         },
         1,
         -1,
         {},
         "vol_idx=1 refused: the GPT is damaged: primary header at sector 1: header CRC32"},
        {"GPT entry over the table",
         [](bytes& b) {
             // vol_idx=1 names the refused entry and has to fail; it must not slide on to the
             // sound one behind it.
             gpt_head(b, 2, 128);
             gpt_entry(b, 1024, 0, 99, "at0");
             gpt_entry(b, 1024 + 128, 100, 199, "ok");
             gpt_seal(b);
             gpt_backup(b);
         },
         1,
         -1,
         {},
         "cover the protective MBR at sector 0"},
        {"GPT entry after one over the table keeps its number",
         [](bytes& b) {
             gpt_head(b, 2, 128);
             gpt_entry(b, 1024, 0, 99, "at0");
             gpt_entry(b, 1024 + 128, 100, 199, "ok");
             gpt_seal(b);
             gpt_backup(b);
         },
         2,
         0,
         {100 * kSec, 100 * kSec},
         "vol_idx=2: GPT partition \"ok\", sectors 100-199"},
        {"no table",
         [](bytes&) {},
         1,
         0,
         {0, 2048 * kSec},
         "warning: no partition table recognised; vol_idx=1 is the whole device"},
        {"no table, the window",
         [](bytes&) {},
         1,
         0,
         {0, 2048 * kSec},
         "vol_idx=1: the whole device, sectors 0-2047 of 512 bytes: window at byte 0, 1048576 "
         "bytes"},
        // Entries are counted as listed: slot 1 empty, slot 2 is vol_idx=1.
        {"DOS slot 1 empty",
         [](bytes& b) { mbr_entry(b, 0, 1, 0, 0x83, 100, 10); },
         1,
         0,
         {100 * kSec, 10 * kSec},
         "vol_idx=1: MBR partition"},
    };
    temp_dir td;
    libpart_register();
    for (const volume_case& c : vcases) {
        SCOPED_TRACE(c.what);
        bytes b(1 << 20);
        c.build(b);
        const std::string img = td.file("v.img");
        write_file(img, b);
        log_capture cap;
        char err[LIBPART_ERRBUF_SIZE] = "";
        libpart_volume v{};
        EXPECT_EQ(libpart_get_volume(img.c_str(), c.vol_idx, &v, err), c.rc) << err;
        if (c.rc != 0) {
            // A refusal is judged by its error text; the window and the log level are not looked
            // at.
            EXPECT_NE(std::string(err).find(c.text), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(v.start, c.window.start);
        EXPECT_EQ(v.size, c.window.size);
        // This checks the wording and the level together: a line that is missing, or logged at
        // another level, fails here.
        EXPECT_EQ(level_of(cap, c.text), LOG2_ERR) << cap.text();
    }
}

TEST(LibpartHostile, FailuresAndNames) {
    temp_dir td;
    write_file(td.file("small"), bytes(100));
    listing l = list_of(td.file("small"));
    EXPECT_EQ(l.rc, -1);
    EXPECT_EQ(l.err, "invalid image file size");
    l = list_of(td.file("missing"));
    EXPECT_EQ(l.rc, -1);
    EXPECT_FALSE(l.err.empty());
    write_file(td.file("blank"), bytes(1 << 20));
    libpart_register();
    char err[LIBPART_ERRBUF_SIZE] = "";
    libpart_volume v{};
    // A disk without a table still has one volume, the whole device, so vol_idx=1 works and the
    // valid range in the message below is 1-1.
    EXPECT_EQ(libpart_get_volume(td.file("blank").c_str(), 1, &v, err), 0);
    EXPECT_EQ(v.start, 0);
    EXPECT_EQ(v.size, 1 << 20);
    EXPECT_EQ(libpart_get_volume(td.file("blank").c_str(), 2, &v, err), -1);
    EXPECT_STREQ(err, "vol_idx=2 valid values: 1-1");
    l = list_of(td.file("blank"));
    ASSERT_EQ(l.rows.size(), 1u);
    EXPECT_EQ(l.rows[0].name, "disk or volume");

    EXPECT_STREQ(libpart_type_str(0), "volume");
    EXPECT_STREQ(libpart_type_str(2), "GPT");
    EXPECT_STREQ(libpart_type_str(5), "DVH");
    // 6 is past the known table types and must still give a string to print.
    EXPECT_STREQ(libpart_type_str(6), "UNKOWN");
    EXPECT_STREQ(libpart_type_name(0x83), "Linux (EXT2fs/xiafs)");
    EXPECT_STREQ(libpart_type_name(0xFF), "Xenix bad-block table");
    // A type byte with no name of its own gets this shared text.
    EXPECT_STREQ(libpart_type_name(0x0D), "unknown type or empty");
}

}  // namespace
