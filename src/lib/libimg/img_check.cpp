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
};

// A data cluster that lies in the header or the L1 or refcount table.
bool qcow_in_metadata(const qcow_geometry& g, uint64_t host) {
    return host < g.cluster_size || (host < g.l1_end && host + g.cluster_size > g.l1_off) ||
           (host < g.rt_end && host + g.cluster_size > g.rt_off);
}

// One L2 table: every cluster it names starts inside the file, a standard one lies
// wholly inside it. 0 or -1 with why filled.
int check_l2(const qcow_geometry& g, const unsigned char* table, uint64_t table_off, char* why,
             size_t size) {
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
    qcow_geometry g{static_cast<uint64_t>(st.st_size), 0, 0, 0, 0, 0, 0};
    unsigned char head[104] = {};
    if (g.file_size < 72) {
        str_sprintf_s2(why, size, "the file holds %llu bytes, less than a header",
                       ull(g.file_size));
        return -1;
    }
    if (read_at(f.fd, head, g.file_size < sizeof head ? 72 : sizeof head, 0) != 0)
        return -2;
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
            if (check_l2(g, l2.data(), t, why, size) != 0)
                return -1;
        }
        done += n;
    }
    return 0;
}

namespace {

constexpr uint32_t kVmdkMagic = 0x564D444B;  // "KDMV" little-endian
constexpr uint64_t kVmdkGdAtEnd = ~uint64_t{0};
constexpr uint32_t kVmdkCompressed = 1u << 16;
constexpr uint64_t kSector = 512;
constexpr size_t kTablePiece = 65536;  // table bytes read at once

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
    if (load_le32(head) != kVmdkMagic)
        return 0;
    const uint32_t flags = load_le32(head + 8);
    const uint64_t capacity = load_le64(head + 12);
    const uint64_t grain = load_le64(head + 20);
    const uint64_t per_gt = load_le32(head + 44);
    const uint64_t gd = load_le64(head + 56);
    const uint64_t overhead = load_le64(head + 64);
    if (gd == kVmdkGdAtEnd)
        return 0;  // stream-optimised: the directory is in the footer
    if (grain == 0 || grain > (uint64_t{1} << 20) || per_gt == 0 || per_gt > (uint64_t{1} << 20)) {
        str_sprintf_s2(why, size, "grain size %llu or %llu entries per grain table out of range",
                       ull(grain), ull(per_gt));
        return -1;
    }
    const uint64_t span = grain * per_gt;  // sectors one grain table covers
    const uint64_t gdes = capacity / span + (capacity % span != 0 ? 1 : 0);
    const uint64_t sectors = fsize / kSector;
    if (gd >= sectors || (sectors - gd) * (kSector / 4) < gdes) {
        str_sprintf_s2(why, size,
                       "grain directory of %llu entries at sector %llu beyond the end of the "
                       "file (%llu sectors)",
                       ull(gdes), ull(gd), ull(sectors));
        return -1;
    }
    const bool compressed = (flags & kVmdkCompressed) != 0;
    std::vector<unsigned char> dir, table;
    try {
        dir.resize(kTablePiece);
        table.resize(kTablePiece);
    } catch (...) {
        errno = ENOMEM;
        return -2;
    }
    uint64_t tables = 0;
    return each_entry(f.fd, gd * kSector, gdes, false, dir, [&](uint64_t i, uint32_t gt) -> int {
        if (gt == 0)
            return 0;  // no grain table: all of its grains read as zeros
        if (gt >= sectors || (sectors - gt) * (kSector / 4) < per_gt) {
            str_sprintf_s2(why, size,
                           "grain directory entry %llu names a grain table at sector %u beyond "
                           "the end of the file (%llu sectors)",
                           ull(i), gt, ull(sectors));
            return -1;
        }
        if (++tables * per_gt * 4 > fsize) {
            str_sprintf_s2(why, size,
                           "the grain directory names more grain tables than the file "
                           "holds");
            return -1;
        }
        return each_entry(
            f.fd, uint64_t{gt} * kSector, per_gt, false, table, [&](uint64_t j, uint32_t g) -> int {
                if (g <= 1)
                    return 0;  // unallocated, or a zeroed grain
                const uint64_t need = compressed ? 1 : grain;
                if (g < overhead || g >= sectors || sectors - g < need) {
                    str_sprintf_s2(why, size,
                                   "grain table at sector %u: entry %llu names a grain at "
                                   "sector %u outside the grains of the file (sectors "
                                   "%llu-%llu)",
                                   gt, ull(j), g, ull(overhead), ull(sectors));
                    return -1;
                }
                return 0;
            });
    });
}

int img_check_vhd(const char* path, char* why, size_t size) noexcept {
    why[0] = '\0';
    fd_guard f{-1};
    uint64_t fsize = 0;
    if (open_sized(path, &f, &fsize) != 0)
        return -2;
    unsigned char foot[kSector] = {};
    if (fsize < 3 * kSector)
        return 0;  // too short for a dynamic image: the library decides
    if (read_at(f.fd, foot, kSector, fsize - kSector) != 0)
        return -2;
    const uint32_t type = load_be32(foot + 60);
    if (std::memcmp(foot, "conectix", 8) != 0 || (type != 3 && type != 4))
        return 0;
    const uint64_t dyn = load_be64(foot + 16);
    const uint64_t end = fsize - kSector;  // blocks lie before the footer
    unsigned char dh[1024] = {};
    if (dyn >= end || end - dyn < sizeof dh) {
        str_sprintf_s2(why, size, "dynamic header at %llu beyond the end of the file (%llu bytes)",
                       ull(dyn), ull(fsize));
        return -1;
    }
    if (read_at(f.fd, dh, sizeof dh, dyn) != 0)
        return -2;
    if (std::memcmp(dh, "cxsparse", 8) != 0) {
        str_sprintf_s2(why, size, "no dynamic header at %llu", ull(dyn));
        return -1;
    }
    const uint64_t bat = load_be64(dh + 16);
    const uint64_t entries = load_be32(dh + 28);
    const uint64_t block = load_be32(dh + 32);
    if (block == 0 || block % kSector != 0) {
        str_sprintf_s2(why, size, "block size %llu refused", ull(block));
        return -1;
    }
    if (bat >= end || (end - bat) / 4 < entries) {
        str_sprintf_s2(why, size,
                       "block allocation table of %llu entries at %llu beyond the end of the "
                       "file (%llu bytes)",
                       ull(entries), ull(bat), ull(fsize));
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
