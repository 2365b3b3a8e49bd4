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
};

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
    qcow_geometry g{static_cast<uint64_t>(st.st_size), 0, 0};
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
