// The header checks of img_head.h, one function per format. Every field is loaded with
// the byte order its format defines (QCOW and VHD big-endian, VMDK little-endian) and
// every sum of fields is done where it cannot overflow.
#include "libimg/img_head.h"

#include <cstring>
#include <initializer_list>

#include "libpal/memory/mem_endian.h"
#include "libpal/string/str_safe.h"

namespace {

using ull = unsigned long long;

// Both the size of a disk sector in bytes and the length of a VHD footer, so it also serves as the
// amount of a VHD file that is not disk data.
constexpr uint64_t kSector = 512;

// ---- QCOW -------------------------------------------------------------------------------

constexpr uint32_t kQcowMagic = 0x514649FB;  // "QFI\xfb"
// The version 2 fields read below end at byte 71 (snapshots_offset takes bytes 64 to 71), so a
// shorter buffer cannot be parsed at all.
constexpr size_t kQcowV2Head = 72;           // bytes of a version 2 header
constexpr size_t kQcowV3Head = 104;          // bytes of a version 3 header, at least
// Incompatible feature bits of version 3: a reader that does not know one must refuse.
constexpr uint64_t kQcowDirty = uint64_t{1} << 0;         // refcounts may be stale: data fine
constexpr uint64_t kQcowCorrupt = uint64_t{1} << 1;       // qemu found the metadata damaged
constexpr uint64_t kQcowExternal = uint64_t{1} << 2;      // clusters in another file
// Bits the checks can name. Only a bit outside this set is refused as unknown; corrupt and
// extended L2 are known but still refused, each with its own message, while dirty and external
// pass the header check.
constexpr uint64_t kQcowCompressType = uint64_t{1} << 3;  // compression_type field in use
constexpr uint64_t kQcowExtendedL2 = uint64_t{1} << 4;    // 16-byte L2 entries, subclusters
constexpr uint64_t kQcowKnown =
    kQcowDirty | kQcowCorrupt | kQcowExternal | kQcowCompressType | kQcowExtendedL2;
constexpr uint32_t kQcowMaxBacking = 1023;        // qemu's longest backing file name
// Comes to 4,194,304 entries of 8 bytes. With 64 KiB clusters each entry covers 512 MiB, so the
// limit still allows a disk of 2 PiB.
constexpr uint64_t kQcowMaxL1 = (32u << 20) / 8;  // entries: qemu's 32 MiB L1 limit
constexpr uint32_t kQcowMaxSnapshots = 65536;     // qemu's limit

// The divisor must not be zero. Zero is a multiple of everything, so a caller for whom offset 0
// means "absent" or "over the header" has to test that separately.
bool aligned(uint64_t v, uint64_t to) {
    return v % to == 0;
}

// The table of n bytes at off lies inside a file of file_size bytes.
bool inside(uint64_t off, uint64_t n, uint64_t file_size) {
    // The subtraction runs only once off is known to be within the file, so it cannot wrap,
    // whereas off + n could for a huge field. With a file of 1000 bytes, off 900 and n 100 pass,
    // and n 101 fails.
    return off <= file_size && file_size - off >= n;
}

// Reads up to byte 103, so img_head_qcow calls it only after it has seen that the buffer and the
// file both hold 104 bytes. The cluster size comes from a cluster_bits already in range. Feature
// bits are judged first, because an unknown one could change what the other fields mean.
int qcow_v3_fields(const unsigned char* head, size_t len, uint64_t cluster, char* why,
                   size_t size) {
    const uint64_t incompatible = load_be64(head + 72);
    const uint32_t refcount_order = load_be32(head + 96);
    const uint32_t header_length = load_be32(head + 100);
    if ((incompatible & ~kQcowKnown) != 0) {
        str_sprintf_s2(why, size, "incompatible_features 0x%llx: unknown feature bits",
                       ull(incompatible));
        return -1;
    }
    if ((incompatible & kQcowCorrupt) != 0) {
        str_sprintf_s2(why, size,
                       "incompatible_features 0x%llx: the image is marked corrupt by the "
                       "program that wrote it",
                       ull(incompatible));
        return -1;
    }
    // With subclusters an L2 entry is 16 bytes instead of 8, so the arithmetic in qcow_size, which
    // counts 8-byte entries per table, would give a wrong coverage.
    if ((incompatible & kQcowExtendedL2) != 0) {
        str_sprintf_s2(why, size,
                       "incompatible_features 0x%llx: extended L2 entries (subclusters) are "
                       "not supported",
                       ull(incompatible));
        return -1;
    }
    // The header has to fit in the first cluster. The smallest cluster is 512 bytes, so the range
    // from 104 up is never empty.
    if (header_length < kQcowV3Head || header_length > cluster) {
        str_sprintf_s2(why, size, "header_length %u out of range (%zu to the cluster size %llu)",
                       header_length, kQcowV3Head, ull(cluster));
        return -1;
    }
    // The width of a refcount is 2 to the power of this field in bits: order 4 gives 16 bits, and
    // order 6 gives 64, the widest there is.
    if (refcount_order > 6) {
        str_sprintf_s2(why, size, "refcount_order %u above 6", refcount_order);
        return -1;
    }
    // The compression type is the byte after the fixed header, when the header has it.
    const unsigned type = header_length > kQcowV3Head && len > kQcowV3Head ? head[104] : 0;
    const bool flagged = (incompatible & kQcowCompressType) != 0;
    // Bit and byte must tell the same story: bit clear with type 0, or bit set with type 1. A set
    // bit with type 0 is refused like a type without its bit, since either way one of the two
    // fields is wrong.
    if (flagged != (type != 0) || type > 1) {
        str_sprintf_s2(why, size,
                       "compression_type %u does not agree with incompatible_features 0x%llx", type,
                       ull(incompatible));
        return -1;
    }
    // Only type 1 can still arrive here, because anything higher was refused above. It is
    // consistent but unsupported, so the message differs from the one for disagreement.
    if (type != 0) {
        str_sprintf_s2(why, size, "compression_type %u (zstd) is not supported", type);
        return -1;
    }
    return 0;
}

// The size against the L1 table: every guest cluster below size needs an L1 entry.
int qcow_size(uint64_t disk, uint32_t cluster_bits, uint64_t l1_size, char* why, size_t size) {
    // A disk of size 0 passes this and needs no L1 entries, so an l1_size of 0 is then accepted as
    // well.
    if (!aligned(disk, kSector)) {
        str_sprintf_s2(why, size, "size %llu is not a whole number of 512-byte sectors", ull(disk));
        return -1;
    }
    // One L2 table fills a cluster with 8-byte entries, 2^(cluster_bits - 3) of them, and each
    // maps 2^cluster_bits bytes. For cluster_bits 16 that is 2^29, or 512 MiB. The accepted range
    // of 9 to 21 gives 15 to 39, so the shifts below stay well inside 64 bits.
    const uint32_t cover_bits = 2 * cluster_bits - 3;  // bytes one L2 table maps
    // Division rounded up, done with a shift and a remainder test so that no addition to disk can
    // overflow. At 512 MiB per table, 10 GiB needs 20 entries and 10 GiB plus one sector needs 21.
    const uint64_t needed =
        (disk >> cover_bits) + ((disk & ((uint64_t{1} << cover_bits) - 1)) != 0);
    if (l1_size < needed) {
        str_sprintf_s2(why, size, "size %llu needs %llu L1 entries, but l1_size is %llu", ull(disk),
                       ull(needed), ull(l1_size));
        return -1;
    }
    return 0;
}

// Tests where the L1, refcount and snapshot tables are placed. It relies on cluster_bits having
// been range-checked, and takes the 32-bit counts into 64-bit variables where they are compared
// with 64-bit values.
int qcow_tables(const unsigned char* head, uint32_t cluster_bits, uint64_t file_size, char* why,
                size_t size) {
    const uint64_t cluster = uint64_t{1} << cluster_bits;
    const uint64_t l1_size = load_be32(head + 36);
    const uint64_t l1_off = load_be64(head + 40);
    const uint64_t rt_off = load_be64(head + 48);
    const uint64_t rt_clusters = load_be32(head + 56);
    const uint32_t snapshots = load_be32(head + 60);
    const uint64_t snap_off = load_be64(head + 64);
    if (l1_size > kQcowMaxL1) {
        str_sprintf_s2(why, size, "l1_size %llu above the limit of %llu entries", ull(l1_size),
                       ull(kQcowMaxL1));
        return -1;
    }
    // Cluster 0 holds the header, so a table starting there would overlap it. An L1 table without
    // entries has no meaningful offset, and its offset is ignored.
    if (l1_size != 0 && (!aligned(l1_off, cluster) || l1_off < cluster)) {
        str_sprintf_s2(why, size,
                       "l1_table_offset %llu is not a cluster after the header (cluster_bits "
                       "%u)",
                       ull(l1_off), cluster_bits);
        return -1;
    }
    // The test rt_off >= file_size must come before the subtraction, which would otherwise wrap.
    // Dividing the space left avoids multiplying a field from the file. With 64 KiB clusters, an
    // offset of 65536 in a file of 196608 bytes leaves room for 2 clusters, so a count of 3 is
    // refused.
    if (rt_clusters == 0 || !aligned(rt_off, cluster) || rt_off < cluster || rt_off >= file_size ||
        (file_size - rt_off) / cluster < rt_clusters) {
        str_sprintf_s2(why, size,
                       "refcount_table_offset %llu with refcount_table_clusters %llu is not a "
                       "table inside the file (%llu bytes, cluster_bits %u)",
                       ull(rt_off), ull(rt_clusters), ull(file_size), cluster_bits);
        return -1;
    }
    // Without snapshots the offset is ignored. Otherwise only the start of the table is tested,
    // since the header gives the number of snapshots but not their length in bytes.
    if (snapshots > kQcowMaxSnapshots ||
        (snapshots != 0 &&
         (!aligned(snap_off, cluster) || snap_off < cluster || snap_off >= file_size))) {
        str_sprintf_s2(why, size,
                       "nb_snapshots %u with snapshots_offset %llu is not a table inside the "
                       "file (%llu bytes)",
                       snapshots, ull(snap_off), ull(file_size));
        return -1;
    }
    return 0;
}

// ---- VMDK -------------------------------------------------------------------------------

constexpr uint32_t kVmdkMagic = 0x564D444B;            // "KDMV" little-endian
constexpr uint32_t kVmdkNewlineCheck = 1u << 0;        // the four newline bytes are set
constexpr uint32_t kVmdkRedundant = 1u << 1;           // a redundant grain directory is kept
constexpr uint32_t kVmdkCompressed = 1u << 16;         // grains are deflate streams
constexpr uint32_t kVmdkMarkers = 1u << 17;            // grains and tables carry markers
constexpr uint16_t kVmdkDeflate = 1;                   // compressAlgorithm of deflate
// All bits set, which is larger than any real sector number. Each comparison of gdOffset with
// overHead must therefore exclude this value first, or every stream-optimised extent would be
// refused.
constexpr uint64_t kVmdkGdAtEnd = ~uint64_t{0};        // directory in the footer
// Counted in sectors of 512 bytes, like the other VMDK header fields for sizes and offsets, not in
// bytes.
constexpr uint64_t kVmdkMaxGrain = uint64_t{1} << 21;  // sectors: 1 GiB, qemu's limit
constexpr uint32_t kVmdkGtes = 512;                    // entries of a grain table, in every writer

// Checks the metadata regions against overHead, and overHead against the file. All values are in
// sectors, and overHead must be proved first because the later tests use it as their bound.
int vmdk_layout(const unsigned char* head, uint64_t sectors, char* why, size_t size) {
    const uint64_t desc = load_le64(head + 28);
    const uint64_t desc_n = load_le64(head + 36);
    const uint64_t rgd = load_le64(head + 48);
    const uint64_t gd = load_le64(head + 56);
    const uint64_t overhead = load_le64(head + 64);
    const uint32_t flags = load_le32(head + 8);
    if (overhead == 0 || overhead > sectors) {
        str_sprintf_s2(why, size, "overHead %llu sectors outside the file (%llu sectors)",
                       ull(overhead), ull(sectors));
        return -1;
    }
    // Offset and size must be both zero (no embedded descriptor) or both set. The descriptor must
    // start before overHead before the subtraction is done, so that it cannot wrap. With offset 1,
    // size 20 and overHead 128, the 127 sectors left are enough.
    if ((desc == 0) != (desc_n == 0) ||
        (desc != 0 && (desc >= overhead || overhead - desc < desc_n))) {
        str_sprintf_s2(why, size,
                       "descriptorOffset %llu with descriptorSize %llu outside the metadata "
                       "(overHead %llu sectors)",
                       ull(desc), ull(desc_n), ull(overhead));
        return -1;
    }
    // Sector 0 is the header itself, so a directory offset of 0 can never be valid.
    if (gd == 0 || (gd != kVmdkGdAtEnd && gd >= overhead)) {
        str_sprintf_s2(why, size, "gdOffset %llu outside the metadata (overHead %llu sectors)",
                       ull(gd), ull(overhead));
        return -1;
    }
    // A stream-optimised extent (directory in the footer) keeps no redundant directory,
    // whatever its flags say.
    if (gd != kVmdkGdAtEnd && ((flags & kVmdkRedundant) == 0) != (rgd == 0)) {
        str_sprintf_s2(why, size, "rgdOffset %llu does not agree with flags 0x%x", ull(rgd), flags);
        return -1;
    }
    // Reached with a nonzero rgdOffset only when the redundant flag is set or the directory is in
    // the footer. The footer case is left out again here, because its rgdOffset is not used.
    if (rgd != 0 && gd != kVmdkGdAtEnd && rgd >= overhead) {
        str_sprintf_s2(why, size, "rgdOffset %llu outside the metadata (overHead %llu sectors)",
                       ull(rgd), ull(overhead));
        return -1;
    }
    return 0;
}

// ---- VHD --------------------------------------------------------------------------------

constexpr uint32_t kVhdFixed = 2;
constexpr uint32_t kVhdDynamic = 3;
constexpr uint32_t kVhdDifferencing = 4;
constexpr size_t kVhdFooterSum = 64;   // checksum field of the footer
constexpr size_t kVhdDynamicSum = 36;  // checksum field of the dynamic header

}  // namespace

// Returns 0 with an empty why when the header passes or is not QCOW version 2 or 3, and -1 with a
// reason otherwise. The order matters: cluster_bits is proved before anything shifts by it, and
// the feature bits are judged before the tables they may affect.
int img_head_qcow(const unsigned char* head, size_t len, uint64_t file_size, char* why,
                  size_t size) noexcept {
    why[0] = '\0';
    // A short buffer or another magic is not an error here: the image is simply not one these
    // rules apply to. Testing len first keeps the load inside the buffer.
    if (len < kQcowV2Head || load_be32(head) != kQcowMagic)
        return 0;
    const uint32_t version = load_be32(head + 4);
    if (version < 2)
        return 0;  // version 1: the library's own
    if (version > 3) {
        str_sprintf_s2(why, size, "version %u unknown", version);
        return -1;
    }
    const uint32_t crypt = load_be32(head + 32);
    if (crypt != 0) {
        str_sprintf_s2(why, size,
                       "crypt_method %u: the image is encrypted, and encrypted images are not "
                       "supported (no key can be given)",
                       crypt);
        return -1;
    }
    const uint32_t cluster_bits = load_be32(head + 20);
    // This range also protects the code below: a shift by 64 or more is undefined, and
    // cluster_bits below 2 would make the coverage calculation in qcow_size wrap.
    if (cluster_bits < 9 || cluster_bits > 21) {
        str_sprintf_s2(why, size, "cluster_bits %u out of range (9 to 21)", cluster_bits);
        return -1;
    }
    const uint64_t cluster = uint64_t{1} << cluster_bits;
    if (version == 3) {
        // Both lengths count: the buffer so the loads stay inside it, and the file so the fields
        // are really part of the image.
        if (len < kQcowV3Head || file_size < kQcowV3Head) {
            str_sprintf_s2(why, size, "the file holds %llu bytes, less than a version 3 header",
                           ull(file_size));
            return -1;
        }
        if (qcow_v3_fields(head, len, cluster, why, size) != 0)
            return -1;
    }
    const uint64_t backing = load_be64(head + 8);
    const uint32_t backing_n = load_be32(head + 16);
    // Either branch refuses the image; the test inside only chooses between a damaged reference
    // and a well-formed one. A name is well-formed when it has 1 to 1023 bytes and lies within
    // both the first cluster and the file.
    if (backing != 0 || backing_n != 0) {
        // Unallocated clusters of such an image are its backing file's: read alone it
        // gives zeros where the disk has data.
        if (backing_n == 0 || backing_n > kQcowMaxBacking || backing >= cluster ||
            cluster - backing < backing_n || !inside(backing, backing_n, file_size))
            str_sprintf_s2(why, size,
                           "backing_file_offset %llu with backing_file_size %u outside the "
                           "first cluster",
                           ull(backing), backing_n);
        else
            str_sprintf_s2(why, size,
                           "backing_file_offset %llu: the image holds only the changes to a "
                           "backing file, and backing files are not read",
                           ull(backing));
        return -1;
    }
    if (qcow_size(load_be64(head + 24), cluster_bits, load_be32(head + 36), why, size) != 0)
        return -1;
    return qcow_tables(head, cluster_bits, file_size, why, size);
}

// There is no length parameter, so head must hold at least the first 79 bytes of the file, the end
// of compressAlgorithm. A file under one sector, or one without the magic, returns 0 before other
// fields are read.
int img_head_vmdk(const unsigned char* head, uint64_t file_size, char* why, size_t size) noexcept {
    why[0] = '\0';
    if (file_size < kSector || load_le32(head) != kVmdkMagic)
        return 0;
    const uint32_t version = load_le32(head + 4);
    const uint32_t flags = load_le32(head + 8);
    const uint64_t capacity = load_le64(head + 12);
    const uint64_t grain = load_le64(head + 20);
    const uint32_t per_gt = load_le32(head + 44);
    const uint16_t algorithm = load_le16(head + 77);
    if (version < 1 || version > 3) {
        str_sprintf_s2(why, size, "version %u unknown", version);
        return -1;
    }
    // These four bytes hold a line feed, a space and a carriage return with line feed. A transfer
    // in text mode rewrites such line ends, which shifts or changes binary data elsewhere too.
    // Writers that leave the flag clear are not held to them.
    if ((flags & kVmdkNewlineCheck) != 0 && std::memcmp(head + 73, "\n \r\n", 4) != 0) {
        str_sprintf_s2(why, size,
                       "the newline check bytes (singleEndLineChar to doubleEndLineChar2) "
                       "changed: the file was altered as text");
        return -1;
    }
    // The flag and the algorithm must agree: flag clear with 0, or flag set with 1. Markers
    // precede compressed grains, so the marker flag without compression is a contradiction.
    const bool compressed = (flags & kVmdkCompressed) != 0;
    if (compressed != (algorithm == kVmdkDeflate) || algorithm > kVmdkDeflate ||
        ((flags & kVmdkMarkers) != 0 && !compressed)) {
        // Deflate streams taken for plain grains, or plain grains for deflate streams.
        str_sprintf_s2(why, size, "flags 0x%x do not agree with compressAlgorithm %u", flags,
                       algorithm);
        return -1;
    }
    // A power of two has a single bit set, so clearing the lowest set bit leaves zero: 128 & 127
    // is 0, but 96 & 95 is 64. Zero would pass that test, so it is refused on its own.
    if (grain == 0 || grain > kVmdkMaxGrain || (grain & (grain - 1)) != 0) {
        str_sprintf_s2(why, size, "grainSize %llu sectors is not a power of two up to %llu",
                       ull(grain), ull(kVmdkMaxGrain));
        return -1;
    }
    if (per_gt != kVmdkGtes) {
        str_sprintf_s2(why, size, "numGTEsPerGT %u, not %u", per_gt, kVmdkGtes);
        return -1;
    }
    // 2^50 sectors are 2^59 bytes, so a capacity that passes can be turned into bytes without
    // overflowing 64 bits.
    if (capacity > (uint64_t{1} << 50)) {
        str_sprintf_s2(why, size, "capacity %llu sectors out of range", ull(capacity));
        return -1;
    }
    // The division drops a partial sector at the end of the file, so metadata must fit in whole
    // sectors.
    return vmdk_layout(head, file_size / kSector, why, size);
}

// Compares the header's capacity with the size in the descriptor text. It refuses only a clear
// contradiction: a single SPARSE extent with another size. No extent, several extents, another
// type or a line it cannot parse all return 0. The text need not end in NUL; len bounds every
// read.
int img_head_vmdk_desc(const char* text, size_t len, uint64_t capacity, char* why,
                       size_t size) noexcept {
    why[0] = '\0';
    uint64_t extents = 0;
    uint64_t sectors = 0;
    bool sparse = false;
    for (size_t at = 0; at < len;) {
        size_t end = at;
        while (end < len && text[end] != '\n' && text[end] != '\0')
            ++end;
        // An extent line: access, size in sectors, type, file name.
        const char* p = text + at;
        // The line's length without its terminator. Every index into p below is compared with n,
        // so a line cut off by the end of the buffer is not read beyond it.
        const size_t n = end - at;
        size_t skip = 0;
        for (const char* access : {"RW ", "RDONLY ", "NOACCESS "}) {
            const size_t k = std::strlen(access);
            if (n > k && std::memcmp(p, access, k) == 0)
                skip = k;
        }
        if (skip != 0) {
            uint64_t v = 0;
            size_t i = skip;
            while (i < n && p[i] == ' ')
                ++i;
            const size_t digits = i;
            // The cap on v stops before a multiplication could overflow: below 2^60, ten times v
            // plus 9 still fits in 64 bits. Digits left over after the cap keep the type from
            // matching SPARSE, so such a line leads to no verdict.
            while (i < n && p[i] >= '0' && p[i] <= '9' && v < (uint64_t{1} << 60))
                v = v * 10 + static_cast<uint64_t>(p[i++] - '0');
            if (i == digits)
                return 0;  // not a line this check understands
            while (i < n && p[i] == ' ')
                ++i;
            ++extents;
            sectors = v;
            // For the line RW 8388608 SPARSE "disk.vmdk", skip is 3, v ends as 8388608 and i
            // stands at the S. The values of the last extent line win, which does no harm because
            // more than one extent gives no verdict.
            sparse = n - i >= 6 && std::memcmp(p + i, "SPARSE", 6) == 0;
        }
        // A NUL ends the text: the descriptor area is padded with zeros after its last line.
        if (end < len && text[end] == '\0')
            break;
        at = end + 1;
    }
    if (extents != 1 || !sparse || sectors == capacity)
        return 0;
    str_sprintf_s2(why, size,
                   "capacity %llu sectors, but the embedded descriptor gives the extent %llu "
                   "sectors",
                   ull(capacity), ull(sectors));
    return -1;
}

// The ones' complement of the byte sum, leaving out the four bytes at field, where the result
// itself is stored. A sum of 0x1234 gives 0xffffedcb. The same routine serves the 512-byte footer
// and the 1024-byte dynamic header, whose fields lie at different offsets.
uint32_t img_vhd_checksum(const unsigned char* p, size_t len, size_t field) noexcept {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i) {
        if (i < field || i >= field + 4)
            sum += p[i];
    }
    return ~sum;
}

// Needs a full 512 bytes at foot and a file_size of at least that, since the footer's length is
// subtracted from it. The offset at appears only in messages, so the same checks fit the footer at
// the end and its copy at the start.
int img_head_vhd_footer(const unsigned char* foot, uint64_t at, uint64_t file_size, char* why,
                        size_t size) noexcept {
    why[0] = '\0';
    if (std::memcmp(foot, "conectix", 8) != 0) {
        str_sprintf_s2(why, size, "footer at %llu: no \"conectix\" cookie", ull(at));
        return -1;
    }
    // The checksum comes before the fields, so a flipped bit in the type or size is reported as
    // damage rather than as an odd value.
    const uint32_t stored = load_be32(foot + kVhdFooterSum);
    const uint32_t sum = img_vhd_checksum(foot, kSector, kVhdFooterSum);
    if (stored != sum) {
        str_sprintf_s2(why, size,
                       "footer at %llu: checksum 0x%08x, but its bytes sum to 0x%08x: a field "
                       "of the footer changed",
                       ull(at), stored, sum);
        return -1;
    }
    const uint32_t type = load_be32(foot + 60);
    const uint64_t current = load_be64(foot + 48);
    if (type != kVhdFixed && type != kVhdDynamic && type != kVhdDifferencing) {
        str_sprintf_s2(why, size, "footer at %llu: disk type %u unknown", ull(at), type);
        return -1;
    }
    if (!aligned(current, kSector)) {
        str_sprintf_s2(why, size,
                       "footer at %llu: current size %llu is not a whole number of 512-byte "
                       "sectors",
                       ull(at), ull(current));
        return -1;
    }
    // A fixed disk is its raw data followed by the footer, so the two sizes must match exactly: a
    // 1 MiB disk makes a file of 1,049,088 bytes. For the other types the file's length says
    // nothing about the disk's size.
    if (type == kVhdFixed && current != file_size - kSector) {
        str_sprintf_s2(why, size,
                       "footer at %llu: current size %llu of a fixed disk, but the file holds "
                       "%llu bytes before its footer",
                       ull(at), ull(current), ull(file_size - kSector));
        return -1;
    }
    return 0;
}

// Needs 1024 bytes at dh, and a foot that has already passed img_head_vhd_footer, because the disk
// size is taken from it unchecked. The offset dyn is used only in messages.
int img_head_vhd_dynamic(const unsigned char* dh, uint64_t dyn, const unsigned char* foot,
                         char* why, size_t size) noexcept {
    why[0] = '\0';
    if (std::memcmp(dh, "cxsparse", 8) != 0) {
        str_sprintf_s2(why, size, "no dynamic header (\"cxsparse\") at data offset %llu", ull(dyn));
        return -1;
    }
    const uint32_t stored = load_be32(dh + kVhdDynamicSum);
    const uint32_t sum = img_vhd_checksum(dh, 1024, kVhdDynamicSum);
    if (stored != sum) {
        str_sprintf_s2(why, size,
                       "dynamic header at %llu: checksum 0x%08x, but its bytes sum to 0x%08x: "
                       "a field of the header changed",
                       ull(dyn), stored, sum);
        return -1;
    }
    const uint64_t entries = load_be32(dh + 28);
    const uint64_t block = load_be32(dh + 32);
    const uint64_t current = load_be64(foot + 48);
    if (block == 0 || !aligned(block, kSector)) {
        str_sprintf_s2(why, size, "dynamic header at %llu: block size %llu refused", ull(dyn),
                       ull(block));
        return -1;
    }
    // Both factors come from 32-bit fields widened to 64 bits, so the product cannot overflow.
    // With 2 MiB blocks a 10 GiB disk needs 5120 entries; 5119 would leave its end without a table
    // entry. More entries than needed are accepted.
    if (entries * block < current) {
        str_sprintf_s2(why, size,
                       "dynamic header at %llu: max table entries %llu of block size %llu cover "
                       "less than the current size %llu",
                       ull(dyn), ull(entries), ull(block), ull(current));
        return -1;
    }
    return 0;
}
