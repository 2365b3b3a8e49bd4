// Whole-file helpers over the C library's buffered streams, and the space check.
#include "libpal/os/os_file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

// Changing this also changes what os_cat returns for a file with NUL bytes, because it cuts the
// text piece by piece.
constexpr size_t kPiece = 4096;

// Closes a stream and keeps the first failure's errno.
struct errno_keep {
    // errno is captured when the object is declared and put back when its scope ends, so it must
    // be declared before the cleanup call it guards.
    int saved = errno;
    ~errno_keep() {
        errno = saved;
    }
};

// For paths that have already failed or only read: the result of fclose is dropped, and the
// caller's errno survives it.
void close_quiet(FILE* f) {
    errno_keep keep;
    fclose(f);
}

// Writes len bytes as the whole new content; the close is checked.
int write_whole(const char* path, const void* buf, size_t len, const char* mode) {
    os_mkdir_parent(path);
    FILE* f = os_fopen2(path, mode);
    if (f == nullptr)
        return -1;
    // Length 0 skips fwrite, so buf may be null then, and the open alone leaves an empty file.
    // With an item size of 1, fwrite returns bytes, which makes the comparison with len exact.
    const bool ok = len == 0 || fwrite(buf, 1, len, f) == len;
    if (!ok) {
        close_quiet(f);
        return -1;
    }
    // fwrite may only have filled the stream's buffer; a full disk can show up first when fclose
    // flushes it.
    return fclose(f) == 0 ? 0 : -1;
}

}  // namespace

void* os_file_read_all_imp(const char* path, size_t* size_out, int nul) noexcept {
    // Cleared before anything can fail, so each failing return leaves the size at 0.
    if (size_out != nullptr)
        *size_out = 0;
    FILE* f = os_fopen2(path, "rb");
    if (f == nullptr)
        return nullptr;
    sbuf* sb = sbuf_new();
    if (sb == nullptr) {
        close_quiet(f);
        return nullptr;
    }
    unsigned char piece[kPiece];
    size_t n;
    bool ok = true;
    // A file of 10000 bytes arrives as pieces of 4096, 4096 and 1808, and then a count of 0 ends
    // the loop.
    while ((n = fread(piece, 1, sizeof piece, f)) > 0)
        if (sbuf_append_len(sb, piece, n) != 0) {
            ok = false;
            errno = ENOMEM;
            break;
        }
    // fread gives 0 both at the end and on an error; only ferror tells them apart, and without it
    // a partial file would pass as whole.
    if (ok && ferror(f) != 0)
        ok = false;
    // The zero byte goes through the same buffer, so it counts in sb->len, and an empty file gives
    // a one-byte buffer holding an empty string.
    if (ok && nul != 0 && sbuf_append_len(sb, "", 1) != 0) {
        ok = false;
        errno = ENOMEM;
    }
    close_quiet(f);
    if (!ok) {
        // The errno of the failed step must outlive sbuf_free, as the null result carries no other
        // reason.
        errno_keep keep;
        sbuf_free(sb);
        return nullptr;
    }
    // The length is read while sb still holds the data, before sbuf_detach takes the buffer out.
    if (size_out != nullptr)
        *size_out = sb->len;
    return sbuf_detach(sb);
}

void* os_file_read_all(const char* path, size_t* size_out) noexcept {
    return os_file_read_all_imp(path, size_out, 0);
}

char* os_file_read_all_str(const char* path) noexcept {
    return static_cast<char*>(os_file_read_all_imp(path, nullptr, 1));
}

char* os_cat(const char* path) noexcept {
    FILE* f = os_fopen2(path, "r");
    if (f == nullptr)
        return nullptr;
    sbuf* sb = sbuf_new();
    if (sb == nullptr) {
        close_quiet(f);
        return nullptr;
    }
    // One byte more than is ever read, so that a full piece still has room for its terminator.
    char piece[kPiece + 1];
    bool ok = true;
    for (;;) {
        const size_t n = fread(piece, 1, kPiece, f);
        if (n == 0)
            break;
        piece[n] = '\0';
        // The append takes a C string: a piece holding "ab", a NUL and "cd" adds only "ab", and
        // the next piece is joined directly after it.
        if (sbuf_append(sb, piece) != 0) {
            ok = false;
            errno = ENOMEM;
            break;
        }
        // A short count from fread means end of file or an error, so another read is pointless;
        // ferror below decides which it was.
        if (n < kPiece)
            break;
    }
    if (ok && ferror(f) != 0)
        ok = false;
    close_quiet(f);
    if (!ok) {
        errno_keep keep;
        sbuf_free(sb);
        return nullptr;
    }
    return sbuf_detach(sb);
}

int os_file_write_all(const char* path, const char* text) noexcept {
    if (text == nullptr) {
        // Refused before the file is opened, so a null text does not wipe the existing content.
        errno = EINVAL;
        return -1;
    }
    return write_whole(path, text, strlen(text), "w");
}

int os_file_write_buf(const char* path, const void* buf, size_t len) noexcept {
    if (buf == nullptr && len != 0) {
        errno = EINVAL;
        return -1;
    }
    return write_whole(path, buf, len, "wb");
}

int os_file_copy(const char* src, const char* dst) noexcept {
    if (src == nullptr || dst == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The source is opened before any directory or target is made, so a missing source leaves
    // nothing behind.
    FILE* in = os_fopen2(src, "rb");
    if (in == nullptr)
        return -1;
    char target[PL_MAX_PATH];
    // With src "a/b.txt" and dst "out/", the base name "b.txt" is placed under "out/". A dst that
    // str_safecopy refuses becomes an empty target, not a partly copied one.
    if (path_has_sep_tail(dst))
        path_build(target, dst, path_basename(src));
    else if (str_safecopy(target, dst) != 0)
        target[0] = '\0';
    os_mkdir_parent(target);
    FILE* out = os_fopen2(target, "wb+");
    if (out == nullptr) {
        close_quiet(in);
        return -1;
    }
    unsigned char piece[kPiece];
    bool ok = true;
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, in)) > 0)
        if (fwrite(piece, 1, n, out) != n) {
            ok = false;
            break;
        }
    if (ok && ferror(in) != 0)
        ok = false;
    close_quiet(in);
    if (!ok) {
        // A failed copy closes the target but does not remove it, so the caller may find a partial
        // file there.
        close_quiet(out);
        return -1;
    }
    return fclose(out) == 0 ? 0 : -1;
}

int os_file_create(const char* path) noexcept {
    switch (os_path_is_file(path)) {
        case 1:
            return 0;
        case 0:
            errno = EACCES;  // a directory is there
            return -1;
        default:
            break;
    }
    os_mkdir_parent(path);
    char p[PL_MAX_PATH];
    path_normalize_copy(path, p, sizeof p);
    // There is no O_TRUNC or O_EXCL, so a file that appears after the check above keeps its
    // content and still counts as success.
    const int fd = open(p, O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    if (fd < 0)
        return -1;
    return close(fd) == 0 ? 0 : -1;
}

int os_remove(const char* path) noexcept {
    // Any failure of the unlink leads to the rmdir, whose result is then the one returned.
    if (os_unlink2(path, 0) == 0)
        return 0;
    return os_rmdir2(path, 0);
}

int os_file_save_space_check(const char* path, int64_t size) noexcept {
    char p[PL_MAX_PATH];
    path_normalize_copy(path != nullptr ? path : "", p, sizeof p);
    const int fd = open(p, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    int r = 0;
    struct stat s {};
    if (fstat(fd, &s) != 0) {
        r = -1;
    } else if (s.st_size < size) {
        // Real blocks, not a sparse hole: a hole would say yes to a volume without room.
        const int e = posix_fallocate(fd, 0, size);
        // posix_fallocate returns its error number instead of setting errno, so it is copied there
        // for the caller.
        if (e != 0) {
            errno = e;
            r = -1;
        }
        // Cuts back to the old size even after a failed reservation, which may have grown the file
        // partway. A 100-byte file checked for 1000 grows to 1000 and returns to 100. A failed cut
        // is only logged and leaves the result at 0.
        if (ftruncate(fd, s.st_size) != 0 && r == 0)
            PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "ftruncate error:");
    }
    errno_keep keep;
    close(fd);
    return r;
}

int os_fskip_bom(FILE* f) noexcept {
    unsigned char b[3] = {};
    const size_t n = fread(b, 1, sizeof b, f);
    // A file shorter than three bytes, such as "hi" with n == 2, cannot match and is rewound to
    // its start.
    const bool bom = n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
    return fseek(f, bom ? 3 : 0, SEEK_SET);
}

int os_fwrite_bom(FILE* f) noexcept {
    static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
    // The mark is written as one item of three bytes, so the result is 1 for all of it and 0
    // otherwise, never 3.
    return static_cast<int>(fwrite(kBom, sizeof kBom, 1, f));
}

int os_fd_write_all(int fd, const void* buf, size_t len) noexcept {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0) {
            // Interrupted before any byte was taken: p and len are unchanged, so the same call is
            // simply repeated.
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // If 4 of 10 bytes were taken, the next turn writes 6 from p + 4. Only what the system
        // accepted is skipped.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int os_file_pread_full(os_file* f, void* buf, size_t len, uint64_t off, size_t* got) noexcept {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    int rc = 0;
    while (done < len) {
        // Buffer and file offset advance together by done, so each turn continues exactly where
        // the last one stopped.
        const ssize_t n = os_file_pread(f, p + done, len - done, static_cast<int64_t>(off + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = -1;
            break;
        }
        // The end of the file is not an error: rc stays 0, and the caller sees it as *got being
        // less than len.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return rc;
}
