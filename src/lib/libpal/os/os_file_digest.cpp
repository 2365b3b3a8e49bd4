// Whole-file digests: one read loop, fed to MD5 or CRC-32.
#include "libpal/os/os_file_digest.h"

#include <cerrno>
#include <cstdio>

#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"

namespace {

constexpr size_t kPiece = 0x200000;

// Feeds every byte of the file to add(data, len); 0, or -1 when the file cannot be
// opened or a read fails (a part of a file is never taken for the whole).
template <typename Add>
int each_piece(const char* path, Add add) {
    os_file* f = os_file_open(path, OS_FILE_RDONLY);
    if (f == nullptr)
        return -1;
    void* buf = os_malloc(kPiece);
    int r = buf != nullptr ? 0 : -1;
    while (r == 0) {
        const ssize_t n = os_file_read(f, buf, kPiece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            r = -1;
        if (n <= 0)
            break;
        add(buf, static_cast<size_t>(n));
    }
    const int e = errno;
    os_free(buf);
    os_file_close(f);
    errno = e;
    return r;
}

}  // namespace

int pl_md5_file(const char* path, uint8_t* digest) noexcept {
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    if (each_piece(path, [&](const void* d, size_t n) { pl_md5_update(&ctx, d, n); }) != 0)
        return -1;
    pl_md5_final(&ctx, digest);
    return 0;
}

int pl_md5_file_str(const char* path, char* out) noexcept {
    out[0] = '\0';
    uint8_t d[16];
    if (pl_md5_file(path, d) != 0)
        return -1;
    for (size_t i = 0; i < sizeof d; i++)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
    return 0;
}

int hash_crc32_file(const char* path, uint32_t* result) noexcept {
    uint32_t crc = 0;
    if (each_piece(path, [&](const void* d, size_t n) { crc = hash_crc32(d, n, crc); }) != 0)
        return -1;
    *result = crc;
    return 0;
}
