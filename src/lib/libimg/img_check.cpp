// The table checks of img_check.h. Every offset and size comes from the file and is
// checked against the file's size before it is used; the reads are bounded by the file
// (the L2 tables named may not add up to more than the file holds).
#include "libimg/img_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libimg/img_head.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/string/str_safe.h"

namespace {

using ull = unsigned long long;

constexpr uint32_t kQcowMagic = 0x514649FB;                  // "QFI\xfb"
constexpr uint64_t kQcowOffsetMask = 0x00FFFFFFFFFFFE00ULL;  // L1 and standard L2 entries
constexpr uint64_t kQcowCompressed = uint64_t{1} << 62;      // L2: a compressed cluster
constexpr uint64_t kQcowExternalData = uint64_t{1} << 2;     // incompatible feature
constexpr size_t kL1Piece = 65536;                           // L1 bytes read at once

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
        }
    }
};

// Reads exactly len bytes at off: 0, or -1 (errno set; a short read gives EIO).
int read_at(int fd, void* buf, size_t len, uint64_t off) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = pread(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return 0;
}

struct qcow_geometry {
    uint64_t file_size;
    uint32_t cluster_bits;
    uint64_t cluster_size;
    uint64_t l1_off, l1_end;  // bytes of the L1 table
    uint64_t rt_off, rt_end;  // bytes of the refcount table
    uint64_t disk_size;       // the header's size: no data maps at or past it
};

// A data cluster that lies in the header or the L1 or refcount table.
bool qcow_in_metadata(const qcow_geometry& g, uint64_t host) {
    return host < g.cluster_size || (host < g.l1_end && host + g.cluster_size > g.l1_off) ||
           (host < g.rt_end && host + g.cluster_size > g.rt_off);
}

// One L2 table: every cluster it names starts inside the file, a standard one lies
// wholly inside it. 0 or -1 with why filled.
// first is the guest cluster the table's first entry maps.
int check_l2(const qcow_geometry& g, const unsigned char* table, uint64_t table_off, uint64_t first,
             char* why, size_t size) {
    const uint64_t entries = g.cluster_size / 8;
    const uint32_t x = 62 - (g.cluster_bits - 8);  // compressed: offset bits
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t e = load_be64(table + 8 * i);
        uint64_t host = 0;
        uint64_t need = 0;
        if ((e & kQcowCompressed) != 0) {
            host = e & ((uint64_t{1} << x) - 1);
            need = 1;
        } else {
            host = e & kQcowOffsetMask;
            need = g.cluster_size;
        }
        if (host == 0)
            continue;  // unallocated (or zero) cluster
        if ((first + i) << g.cluster_bits >= g.disk_size) {
            // A writer that shrinks an image drops the clusters past the new size.
            str_sprintf_s2(why, size,
                           "size %llu, but L2 table at %llu: entry %llu maps data for guest "
                           "offset %llu",
                           ull(g.disk_size), ull(table_off), ull(i),
                           ull((first + i) << g.cluster_bits));
            return -1;
        }
        if (need == g.cluster_size && (host % g.cluster_size != 0 || qcow_in_metadata(g, host))) {
            str_sprintf_s2(why, size,
                           "L2 table at %llu: entry %llu names a cluster at %llu that is not a "
                           "data cluster",
                           ull(table_off), ull(i), ull(host));
            return -1;
        }
        if (host >= g.file_size || g.file_size - host < need) {
            str_sprintf_s2(why, size,
                           "L2 table at %llu: entry %llu names a cluster at %llu beyond the end "
                           "of the file (%llu bytes)",
                           ull(table_off), ull(i), ull(host), ull(g.file_size));
            return -1;
        }
    }
    return 0;
}

}  // namespace

int img_check_qcow(const char* path, char* why, size_t size) noexcept {
    why[0] = '\0';
    fd_guard f{open(path, O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0)
        return -2;
    struct stat st {};
    if (fstat(f.fd, &st) != 0)
        return -2;
    qcow_geometry g{static_cast<uint64_t>(st.st_size), 0, 0, 0, 0, 0, 0, 0};
    unsigned char head[112] = {};
    if (g.file_size < 72) {
        str_sprintf_s2(why, size, "the file holds %llu bytes, less than a header",
                       ull(g.file_size));
        return -1;
    }
    const size_t head_len = g.file_size < sizeof head ? 72 : sizeof head;
    if (read_at(f.fd, head, head_len, 0) != 0)
        return -2;
    if (img_head_qcow(head, head_len, g.file_size, why, size) != 0)
        return -1;
    const uint32_t version = load_be32(head + 4);
    if (load_be32(head) != kQcowMagic || version < 2)
        return 0;  // not ours to judge: the library decides
    if (version >= 3 && (load_be64(head + 72) & kQcowExternalData) != 0)
        return 0;
    g.cluster_bits = load_be32(head + 20);
    if (g.cluster_bits < 9 || g.cluster_bits > 21) {
        str_sprintf_s2(why, size, "cluster bits %u out of range", g.cluster_bits);
        return -1;
    }
    g.cluster_size = uint64_t{1} << g.cluster_bits;
    g.disk_size = load_be64(head + 24);
    const uint64_t l1_size = load_be32(head + 36);
    const uint64_t l1_off = load_be64(head + 40);
    if (l1_off >= g.file_size || (g.file_size - l1_off) / 8 < l1_size) {
        str_sprintf_s2(why, size,
                       "L1 table of %llu entries at %llu beyond the end of the file (%llu bytes)",
                       ull(l1_size), ull(l1_off), ull(g.file_size));
        return -1;
    }
    g.l1_off = l1_off;
    g.l1_end = l1_off + l1_size * 8;
    g.rt_off = load_be64(head + 48);
    const uint64_t rt_clusters = load_be32(head + 56);
    g.rt_end = g.rt_off < g.file_size && rt_clusters <= (g.file_size - g.rt_off) / g.cluster_size
                   ? g.rt_off + rt_clusters * g.cluster_size
                   : g.rt_off;
    std::vector<unsigned char> l1, l2;
    try {
        l1.resize(kL1Piece);
        l2.resize(g.cluster_size);
    } catch (...) {
        errno = ENOMEM;
        return -2;
    }
    uint64_t tables = 0;  // L2 tables named so far
    for (uint64_t done = 0; done < l1_size;) {
        const uint64_t n = std::min<uint64_t>(l1_size - done, kL1Piece / 8);
        if (read_at(f.fd, l1.data(), n * 8, l1_off + done * 8) != 0)
            return -2;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t t = load_be64(l1.data() + 8 * i) & kQcowOffsetMask;
            if (t == 0)
                continue;
            if (t >= g.file_size || g.file_size - t < g.cluster_size) {
                str_sprintf_s2(why, size,
                               "L1 entry %llu names an L2 table at %llu beyond the end of the "
                               "file (%llu bytes)",
                               ull(done + i), ull(t), ull(g.file_size));
                return -1;
            }
            if (++tables > g.file_size / g.cluster_size) {
                str_sprintf_s2(why, size, "the L1 table names more L2 tables than the file holds");
                return -1;
            }
            if (read_at(f.fd, l2.data(), g.cluster_size, t) != 0)
                return -2;
            if (check_l2(g, l2.data(), t, (done + i) * (g.cluster_size / 8), why, size) != 0)
                return -1;
        }
        done += n;
    }
    return 0;
}

namespace {

constexpr uint32_t kVmdkMagic = 0x564D444B;  // "KDMV" little-endian
constexpr uint64_t kVmdkGdAtEnd = ~uint64_t{0};
constexpr uint32_t kVmdkRedundant = 1u << 1;
constexpr uint32_t kVmdkCompressed = 1u << 16;
constexpr uint32_t kVmdkMarkers = 1u << 17;
constexpr uint64_t kSector = 512;
constexpr size_t kTablePiece = 65536;     // table bytes read at once
constexpr uint64_t kMaxDescriptor = 256;  // descriptor sectors read, at most
// Grains a sparse file may hold beyond those its tables name: a writer killed while it
// wrote has appended a grain or a few before their table entries were stored.
constexpr uint64_t kUnnamedGrains = 16;

// Opens the file and gives its size: 0, or -2 (errno kept).
int open_sized(const char* path, fd_guard* f, uint64_t* size) {
    f->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (f->fd < 0)
        return -2;
    struct stat st {};
    if (fstat(f->fd, &st) != 0)
        return -2;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// The n 32-bit entries of a table at off, read in pieces and handed to each(index,
// entry), which returns 0 to go on. 0, the first non-zero answer, or -2.
template <typename F>
int each_entry(int fd, uint64_t off, uint64_t n, bool big_endian, std::vector<unsigned char>& buf,
               F each) {
    for (uint64_t done = 0; done < n;) {
        const uint64_t k = std::min<uint64_t>(n - done, kTablePiece / 4);
        if (read_at(fd, buf.data(), k * 4, off + done * 4) != 0)
            return -2;
        for (uint64_t i = 0; i < k; ++i) {
            const unsigned char* p = buf.data() + 4 * i;
            const int r = each(done + i, big_endian ? load_be32(p) : load_le32(p));
            if (r != 0)
                return r;
        }
        done += k;
    }
    return 0;
}

uint64_t div_up(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// A hosted sparse extent as its (checked) header describes it, and what the walk of its
// tables found so far.
struct vmdk_walk {
    int fd;
    uint64_t sectors;  // whole sectors in the file
    uint64_t capacity, grain, per_gt, gd, rgd, overhead;
    uint64_t gdes, gd_sectors, gt_sectors;
    bool compressed, markers, redundant;
    uint64_t tables;       // grain tables named so far
    uint64_t data_grains;  // uncompressed grains named so far
    std::vector<unsigned char> gt, rgt;
    char* why;
    size_t size;
};

// A grain table named by the directory lies in the metadata, clear of the directories.
int vmdk_table_place(vmdk_walk& w, uint64_t i, uint64_t gt, bool redundant) {
    const bool in_gd = gt < w.gd + w.gd_sectors && gt + w.gt_sectors > w.gd;
    const bool in_rgd = w.redundant && gt < w.rgd + w.gd_sectors && gt + w.gt_sectors > w.rgd;
    if (gt >= w.overhead || w.overhead - gt < w.gt_sectors || in_gd || in_rgd) {
        str_sprintf_s2(w.why, w.size,
                       "%s entry %llu names a grain table at sector %llu outside the metadata "
                       "(sectors 1-%llu, %s %llu)",
                       redundant ? "redundant grain directory" : "grain directory", ull(i), ull(gt),
                       ull(w.overhead), redundant ? "rgdOffset" : "gdOffset",
                       ull(redundant ? w.rgd : w.gd));
        return -1;
    }
    return 0;
}

// A compressed grain starts with a marker naming the sector it holds: the entry that
// names it must be for that sector (a changed grainSize or gdOffset is not).
int vmdk_marker(vmdk_walk& w, uint64_t gt, uint64_t j, uint64_t g, uint64_t lba) {
    unsigned char m[12];
    if (read_at(w.fd, m, sizeof m, g * kSector) != 0)
        return -2;
    const uint64_t held = load_le64(m);
    const uint64_t n = load_le32(m + 8);
    if (held != lba || n == 0 || n > (w.sectors - g) * kSector - sizeof m) {
        str_sprintf_s2(w.why, w.size,
                       "grain table at sector %llu: entry %llu is for sector %llu (grainSize "
                       "%llu), but the grain at sector %llu holds sector %llu (%llu bytes)",
                       ull(gt), ull(j), ull(lba), ull(w.grain), ull(g), ull(held), ull(n));
        return -1;
    }
    return 0;
}

// One grain table (and its redundant copy): every grain it names lies after the
// metadata, inside the file and below the capacity.
int vmdk_table(vmdk_walk& w, uint64_t i, uint64_t gt, uint64_t rgt) {
    if (vmdk_table_place(w, i, gt, false) != 0 ||
        (w.redundant && vmdk_table_place(w, i, rgt, true) != 0))
        return -1;
    if (++w.tables * w.per_gt * 4 > w.sectors * kSector) {
        str_sprintf_s2(w.why, w.size,
                       "the grain directory names more grain tables than the file holds");
        return -1;
    }
    const size_t bytes = w.per_gt * 4;
    if (read_at(w.fd, w.gt.data(), bytes, gt * kSector) != 0 ||
        (w.redundant && read_at(w.fd, w.rgt.data(), bytes, rgt * kSector) != 0))
        return -2;
    // The copies agree entry for entry, except where one names no grain yet: a writer
    // stores a new entry in one copy after the other, and may be killed in between.
    for (uint64_t j = 0; w.redundant && j < w.per_gt; ++j) {
        const uint32_t a = load_le32(w.gt.data() + 4 * j);
        const uint32_t b = load_le32(w.rgt.data() + 4 * j);
        if (a != b && a != 0 && b != 0) {
            str_sprintf_s2(w.why, w.size,
                           "grain table at sector %llu differs from its redundant copy at "
                           "sector %llu in entry %llu (%u, %u; gdOffset %llu, rgdOffset %llu)",
                           ull(gt), ull(rgt), ull(j), a, b, ull(w.gd), ull(w.rgd));
            return -1;
        }
    }
    uint64_t first = 0, last = 0;  // entries of the first and last compressed grains
    for (uint64_t j = 0; j < w.per_gt; ++j) {
        const uint64_t g = load_le32(w.gt.data() + 4 * j);
        if (g <= 1)
            continue;  // unallocated, or a zeroed grain
        const uint64_t lba = (i * w.per_gt + j) * w.grain;
        if (lba >= w.capacity) {
            str_sprintf_s2(w.why, w.size,
                           "grain table at sector %llu: entry %llu names a grain for sector "
                           "%llu, beyond the capacity of %llu sectors (grainSize %llu)",
                           ull(gt), ull(j), ull(lba), ull(w.capacity), ull(w.grain));
            return -1;
        }
        const uint64_t need = w.compressed ? 1 : w.grain;
        if (g < w.overhead || g >= w.sectors || w.sectors - g < need) {
            str_sprintf_s2(w.why, w.size,
                           "grain table at sector %llu: entry %llu names a grain at sector "
                           "%llu outside the grains of the file (from overHead %llu to sector "
                           "%llu)",
                           ull(gt), ull(j), ull(g), ull(w.overhead), ull(w.sectors));
            return -1;
        }
        if (!w.compressed)
            ++w.data_grains;
        if (first == 0)
            first = j + 1;
        last = j + 1;
    }
    if (!w.markers || first == 0)
        return 0;
    for (const uint64_t k : {first - 1, last - 1}) {
        const int r =
            vmdk_marker(w, gt, k, load_le32(w.gt.data() + 4 * k), (i * w.per_gt + k) * w.grain);
        if (r != 0)
            return r;
    }
    return 0;
}

// The directory (and its redundant copy, entry for entry), then every table it names.
int vmdk_directory(vmdk_walk& w) {
    if (w.gd + w.gd_sectors > w.overhead || (w.redundant && w.rgd + w.gd_sectors > w.overhead)) {
        str_sprintf_s2(w.why, w.size,
                       "grain directory of %llu entries at gdOffset %llu (rgdOffset %llu) "
                       "runs past the metadata (overHead %llu sectors)",
                       ull(w.gdes), ull(w.gd), ull(w.rgd), ull(w.overhead));
        return -1;
    }
    std::vector<unsigned char> dir(kTablePiece), rdir(kTablePiece);
    for (uint64_t done = 0; done < w.gdes;) {
        const uint64_t k = std::min<uint64_t>(w.gdes - done, kTablePiece / 4);
        if (read_at(w.fd, dir.data(), k * 4, w.gd * kSector + done * 4) != 0 ||
            (w.redundant && read_at(w.fd, rdir.data(), k * 4, w.rgd * kSector + done * 4) != 0))
            return -2;
        for (uint64_t i = 0; i < k; ++i) {
            const uint64_t gt = load_le32(dir.data() + 4 * i);
            const uint64_t rgt = w.redundant ? load_le32(rdir.data() + 4 * i) : 0;
            if (w.redundant && (gt == 0) != (rgt == 0)) {
                str_sprintf_s2(w.why, w.size,
                               "entry %llu of the grain directory (gdOffset %llu) names sector "
                               "%llu, the redundant one (rgdOffset %llu) sector %llu",
                               ull(done + i), ull(w.gd), ull(gt), ull(w.rgd), ull(rgt));
                return -1;
            }
            if (gt == 0)
                continue;  // no grain table: all of its grains read as zeros
            const int r = vmdk_table(w, done + i, gt, rgt);
            if (r != 0)
                return r;
        }
        done += k;
    }
    return 0;
}

// The embedded descriptor's extent against the header's capacity. 0, -1 or -2.
int vmdk_descriptor(int fd, const unsigned char* head, char* why, size_t size) {
    const uint64_t desc = load_le64(head + 28);
    const uint64_t n = std::min(load_le64(head + 36), kMaxDescriptor);
    if (desc == 0 || n == 0)
        return 0;
    std::vector<char> text(n * kSector);
    if (read_at(fd, text.data(), text.size(), desc * kSector) != 0)
        return -2;
    return img_head_vmdk_desc(text.data(), text.size(), load_le64(head + 12), why, size);
}

}  // namespace

int img_check_vmdk(const char* path, char* why, size_t size) noexcept {
    why[0] = '\0';
    fd_guard f{-1};
    uint64_t fsize = 0;
    if (open_sized(path, &f, &fsize) != 0)
        return -2;
    unsigned char head[kSector] = {};
    if (fsize < kSector)
        return 0;  // a descriptor file or nothing: the library decides
    if (read_at(f.fd, head, kSector, 0) != 0)
        return -2;
    if (img_head_vmdk(head, fsize, why, size) != 0)
        return -1;
    if (load_le32(head) != kVmdkMagic)
        return 0;
    try {
        if (const int r = vmdk_descriptor(f.fd, head, why, size); r != 0)
            return r;
        const uint32_t flags = load_le32(head + 8);
        vmdk_walk w{};
        w.fd = f.fd;
        w.sectors = fsize / kSector;
        w.capacity = load_le64(head + 12);
        w.grain = load_le64(head + 20);
        w.per_gt = load_le32(head + 44);
        w.rgd = load_le64(head + 48);
        w.gd = load_le64(head + 56);
        w.overhead = load_le64(head + 64);
        if (w.gd == kVmdkGdAtEnd)
            return 0;  // stream-optimised: the directory is in the footer
        w.compressed = (flags & kVmdkCompressed) != 0;
        w.markers = (flags & kVmdkMarkers) != 0;
        w.redundant = (flags & kVmdkRedundant) != 0;
        w.gdes = div_up(w.capacity, w.grain * w.per_gt);
        w.gd_sectors = div_up(w.gdes * 4, kSector);
        w.gt_sectors = div_up(w.per_gt * 4, kSector);
        w.gt.resize(w.per_gt * 4);
        w.rgt.resize(w.per_gt * 4);
        w.why = why;
        w.size = size;
        if (const int r = vmdk_directory(w); r != 0)
            return r;
        // Plain grains are appended one after another: a data area much larger than the
        // grains named means a grainSize or directory that is not the file's.
        const uint64_t data = w.sectors - w.overhead;
        if (!w.compressed && data / w.grain > w.data_grains + kUnnamedGrains) {
            str_sprintf_s2(why, size,
                           "the grain tables (gdOffset %llu) name %llu grains of grainSize "
                           "%llu sectors, but the file holds %llu sectors of grains",
                           ull(w.gd), ull(w.data_grains), ull(w.grain), ull(data));
            return -1;
        }
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -2;
    }
}

int img_check_vhd(const char* path, char* why, size_t size) noexcept {
    why[0] = '\0';
    fd_guard f{-1};
    uint64_t fsize = 0;
    if (open_sized(path, &f, &fsize) != 0)
        return -2;
    unsigned char foot[kSector] = {};
    unsigned char copy[kSector] = {};
    if (fsize < kSector)
        return 0;  // too short for a footer: the library decides
    if (read_at(f.fd, foot, kSector, fsize - kSector) != 0 || read_at(f.fd, copy, kSector, 0) != 0)
        return -2;
    // A file that starts with a footer copy is a dynamic image whatever its end holds;
    // without a footer at either place it is not a VHD (a VHDX): the library decides.
    const bool has_copy = std::memcmp(copy, "conectix", 8) == 0;
    if (!has_copy && std::memcmp(foot, "conectix", 8) != 0)
        return 0;
    if (img_head_vhd_footer(foot, fsize - kSector, fsize, why, size) != 0)
        return -1;
    const uint32_t type = load_be32(foot + 60);
    if (type != 3 && type != 4)
        return 0;  // fixed: no table
    if (img_head_vhd_footer(copy, 0, fsize, why, size) != 0)
        return -1;
    const uint64_t dyn = load_be64(foot + 16);
    const uint64_t end = fsize - kSector;  // blocks lie before the footer
    unsigned char dh[1024] = {};
    if (dyn < kSector || dyn >= end || end - dyn < sizeof dh) {
        str_sprintf_s2(why, size,
                       "footer: data offset %llu names no dynamic header inside the file (%llu "
                       "bytes)",
                       ull(dyn), ull(fsize));
        return -1;
    }
    if (read_at(f.fd, dh, sizeof dh, dyn) != 0)
        return -2;
    if (img_head_vhd_dynamic(dh, dyn, foot, why, size) != 0)
        return -1;
    const uint64_t bat = load_be64(dh + 16);
    const uint64_t entries = load_be32(dh + 28);
    const uint64_t block = load_be32(dh + 32);
    const bool on_header = bat < dyn + sizeof dh && bat + entries * 4 > dyn;
    if (bat < kSector || on_header || bat >= end || (end - bat) / 4 < entries) {
        str_sprintf_s2(why, size,
                       "table offset %llu with max table entries %llu is not a table clear of "
                       "the headers and the footer (file of %llu bytes)",
                       ull(bat), ull(entries), ull(fsize));
        return -1;
    }
    // Each block is its sector bitmap (one bit a sector, in whole sectors) and its data.
    const uint64_t bitmap = (block / kSector + 8 * kSector - 1) / (8 * kSector) * kSector;
    const uint64_t first = bat + entries * 4;
    std::vector<unsigned char> buf;
    try {
        buf.resize(kTablePiece);
    } catch (...) {
        errno = ENOMEM;
        return -2;
    }
    return each_entry(f.fd, bat, entries, true, buf, [&](uint64_t i, uint32_t s) -> int {
        if (s == 0xFFFFFFFFu)
            return 0;  // not allocated
        const uint64_t at = uint64_t{s} * kSector;
        if (at < first || at >= end || end - at < bitmap + block) {
            str_sprintf_s2(why, size,
                           "table entry %llu names a block at %llu outside the blocks of the "
                           "file (bytes %llu-%llu)",
                           ull(i), ull(at), ull(first), ull(end));
            return -1;
        }
        return 0;
    });
}
