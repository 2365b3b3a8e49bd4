// Extended attributes: the path operations, the flag maps, the information text and
// the "xattr" file kind, which ends in its table.
#include "libpal/os/os_xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_path.h"

namespace {

// Wraps the Linux extended-attribute calls in two ways: direct operations on a path, and a
// file-like handle whose content is one attribute's value. Opening for reading loads the whole
// value through a helper that asks for the size and then fetches, and reads, size and offset work
// from the handle alone. Writes go straight to the file system and replace the value there, while
// the handle keeps what it loaded at open. Failed system calls leave their reason in errno, which
// the clean-up helpers preserve.
struct prep {
    char p[PL_MAX_PATH];
    explicit prep(const char* path) {
        path_normalize_copy(path != nullptr ? path : "", p, sizeof p);
    }
    // The implicit conversion lets a temporary be passed straight to a system call; it lives until
    // the full expression ends, so the pointer stays valid for the call.
    operator const char*() const {
        return p;
    }
};

// The kind's handle.
struct xattr_h {
    char* path;
    char* name;
    unsigned char* value;  // read at open (read access only)
    uint32_t len;
    uint32_t pos;
};

xattr_h* H(os_handle_t h) {
    return reinterpret_cast<xattr_h*>(h);
}

// Reads a whole value or list with a sizing call first; a value that grows meanwhile is
// asked again. fn(buf, size) is the system call. Null with errno on failure; *out_len
// gets the length (0 gives a null buffer and success).
template <typename Fn>
bool read_whole(Fn fn, unsigned char** out, size_t* out_len) {
    *out = nullptr;
    *out_len = 0;
    // Sizing and fetching are two calls, so the value may grow between them, which gives ERANGE.
    // Eight tries bound the loop when it keeps changing.
    for (int attempt = 0; attempt < 8; attempt++) {
        const ssize_t need = fn(nullptr, 0);
        if (need < 0)
            return false;
        if (need == 0)
            return true;
        auto* buf = static_cast<unsigned char*>(os_malloc(static_cast<size_t>(need)));
        if (buf == nullptr) {
            errno = ENOMEM;
            return false;
        }
        const ssize_t got = fn(buf, static_cast<size_t>(need));
        if (got >= 0) {
            *out = buf;
            *out_len = static_cast<size_t>(got);
            return true;
        }
        // os_free may change errno, and both the test below and the caller need the system call's
        // own error.
        const int e = errno;
        os_free(buf);
        errno = e;
        if (e != ERANGE)
            return false;
    }
    errno = ERANGE;
    return false;
}

// Saves errno so that a failed open still reports its cause after the handle is released.
void free_handle(xattr_h* x) {
    const int e = errno;
    os_free(x->path);
    os_free(x->name);
    os_free(x->value);
    os_free(x);
    errno = e;
}

// A position beyond 32 bits reads nothing rather than wrapping to the start.
uint32_t pos_of(int64_t off) {
    if (off < 0)
        return 0;
    // A plain cast would turn 4294967296 into 0. Capped at 4294967295, the position is at or past
    // the end of any loaded value, since open refuses longer ones.
    return off > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(off);
}

}  // namespace

// ---- attribute operations ---------------------------------------------------------

int pl_setxattr_flag_2_os(int flag) noexcept {
    switch (flag) {
        case OS_XATTR_SET:
            return 0;
        case OS_XATTR_CREATE:
            return XATTR_CREATE;
        case OS_XATTR_REPLACE:
            return XATTR_REPLACE;
        default:
            // An unknown flag is logged and treated as a plain set, since 0 puts no condition on
            // whether the attribute exists.
            PAL_ERR("flag=%d error: unspport\n", flag);
            return 0;
    }
}

int os_setxattr_flag_2_pl(int flag) noexcept {
    switch (flag) {
        case 0:
            return OS_XATTR_SET;
        case XATTR_CREATE:
            return OS_XATTR_CREATE;
        case XATTR_REPLACE:
            return OS_XATTR_REPLACE;
        default:
            PAL_ERR("flag=%d error: unspport\n", flag);
            return 0;
    }
}
static_assert(static_cast<int>(XATTR_CREATE) == static_cast<int>(OS_XATTR_CREATE) &&
              static_cast<int>(XATTR_REPLACE) == static_cast<int>(OS_XATTR_REPLACE));

ssize_t os_lgetxattr(const char* path, const char* name, void* buf, size_t size) noexcept {
    return lgetxattr(prep(path), name != nullptr ? name : "", buf, size);
}

int os_setxattr(const char* path, const char* name, const void* value, size_t len,
                int flag) noexcept {
    return lsetxattr(prep(path), name != nullptr ? name : "", value, len,
                     pl_setxattr_flag_2_os(flag)) == 0
               ? 0
               : -1;
}

int os_removexattr(const char* path, const char* name) noexcept {
    return lremovexattr(prep(path), name != nullptr ? name : "") == 0 ? 0 : -1;
}

ssize_t os_llistxattr(const char* path, char* buf, size_t size) noexcept {
    return llistxattr(prep(path), buf, size);
}

char* os_get_file_xattr_info(const char* path) noexcept {
    const prep p(path);
    unsigned char* list = nullptr;
    size_t list_len = 0;
    if (!read_whole([&](void* b, size_t s) { return llistxattr(p, static_cast<char*>(b), s); },
                    &list, &list_len) ||
        list_len == 0) {
        // A list that empties between the sizing and the fetch leaves a buffer with length 0, so
        // it is released on this branch too.
        os_free(list);
        return nullptr;
    }
    sbuf* sb = sbuf_new();
    if (sb == nullptr) {
        os_free(list);
        return nullptr;
    }
    const char* names = reinterpret_cast<const char*>(list);
    // Names are packed end to end, each with its terminator: "user.a\0user.b\0" is 14 bytes, so
    // off goes 0, 7, 14 and the loop ends. The limit given to strnlen keeps the scan inside the
    // list.
    for (size_t off = 0; off < list_len;) {
        const char* name = names + off;
        const size_t nlen = strnlen(name, list_len - off);
        off += nlen + 1;
        if (nlen == 0)
            continue;
        const ssize_t vlen = lgetxattr(p, name, nullptr, 0);
        // An attribute removed after the listing fails here; it is logged and the others are still
        // reported.
        if (vlen < 0) {
            PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getxattr");
            continue;
        }
        sbuf_printf(sb, "%s\t%s\t%lld\n", name, "X", static_cast<long long>(vlen));
    }
    os_free(list);
    return sbuf_detach(sb);
}

// The path is used as given, without the normalising copy. An attribute whose value cannot be read
// is logged and skipped, and the result is still 0.
int os_llistxattr2(const char* path) noexcept {
    unsigned char* list = nullptr;
    size_t list_len = 0;
    if (!read_whole([&](void* b, size_t s) { return llistxattr(path, static_cast<char*>(b), s); },
                    &list, &list_len))
        return -1;
    const char* names = reinterpret_cast<const char*>(list);
    for (size_t off = 0; off < list_len;) {
        const char* name = names + off;
        const size_t nlen = strnlen(name, list_len - off);
        off += nlen + 1;
        if (nlen == 0)
            continue;
        printf("%s: ", name);
        unsigned char* value = nullptr;
        size_t vlen = 0;
        if (!read_whole([&](void* b, size_t s) { return getxattr(path, name, b, s); }, &value,
                        &vlen)) {
            PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getxattr");
            continue;
        }
        // The value carries no terminator of its own, so its length bounds the print; a zero byte
        // inside it ends the output early.
        if (vlen > 0)
            printf("%.*s", static_cast<int>(vlen), reinterpret_cast<const char*>(value));
        os_free(value);
    }
    os_free(list);
    return 0;
}

// ---- the file kind ----------------------------------------------------------------

os_handle_t os_xattr_file_open_zz(const char* path, const char* /*mode*/, const char* name,
                                  os_file_flags flags) noexcept {
    auto* x = static_cast<xattr_h*>(os_zalloc(sizeof(xattr_h)));
    if (x == nullptr)
        return 0;
    x->path = os_strdup(path != nullptr ? path : "");
    x->name = os_strdup(name != nullptr ? name : "");
    if (x->path == nullptr || x->name == nullptr) {
        free_handle(x);
        errno = ENOMEM;
        return 0;
    }
    // Read access loads the value: a missing attribute fails a read-only open, while a
    // read-write open of one starts empty (it is made by the first write).
    const bool read_only = (flags & OS_FILE_RDONLY) != 0;
    // A write-only open touches no attribute, so a bad path or name first shows up at a write.
    if (read_only || (flags & OS_FILE_RDWR) != 0) {
        const prep p(x->path);
        size_t len = 0;
        if (!read_whole([&](void* b, size_t s) { return lgetxattr(p, x->name, b, s); }, &x->value,
                        &len)) {
            // ENODATA alone is excused: a missing file or a refused permission still fails a
            // read-write open.
            if (read_only || errno != ENODATA) {
                free_handle(x);
                return 0;
            }
        } else if (len > UINT32_MAX) {
            // The handle's length and position have 32 bits, so a longer value is refused rather
            // than cut.
            free_handle(x);
            errno = EFBIG;
            return 0;
        }
        x->len = static_cast<uint32_t>(len);
    }
    return reinterpret_cast<os_handle_t>(x);
}

int os_xattr_file_exit(os_handle_t h) noexcept {
    if (h != 0)
        free_handle(H(h));
    return 1;
}

ssize_t os_xattr_file_read(os_handle_t h, void* buf, size_t n) noexcept {
    if (!PAL_CHECK(h != 0 && buf != nullptr, "h && buf"))
        return -1;
    xattr_h* x = H(h);
    // Checked first, because the unsigned subtraction below would wrap for a position past the
    // end.
    if (x->pos >= x->len)
        return 0;
    // With len 10 and pos 8, a request for 5 bytes copies 2, and the next read returns 0.
    const size_t k = n < x->len - x->pos ? n : x->len - x->pos;
    memcpy(buf, x->value + x->pos, k);
    x->pos += static_cast<uint32_t>(k);
    return static_cast<ssize_t>(k);
}

// Unlike POSIX pread, this moves the handle's position: a plain read afterwards continues behind
// the bytes read here.
ssize_t os_xattr_file_pread(os_handle_t h, void* buf, size_t n, int64_t off) noexcept {
    if (!PAL_CHECK(h != 0, "h"))
        return -1;
    H(h)->pos = pos_of(off);
    return os_xattr_file_read(h, buf, n);
}

ssize_t os_xattr_file_writ(os_handle_t h, const void* buf, size_t n) noexcept {
    if (!PAL_CHECK(h != 0 && buf != nullptr, "h && buf"))
        return -1;
    // A zero-length write returns before the system call, so it leaves the attribute as it is
    // instead of emptying it.
    if (n == 0)
        return 0;
    const xattr_h* x = H(h);
    if (os_setxattr(x->path, x->name, buf, n, OS_XATTR_SET) != 0)
        return -1;
    return static_cast<ssize_t>(n);
}

// The offset only sets the handle's position; it does not place the bytes inside the value, which
// becomes exactly these n bytes.
ssize_t os_xattr_file_pwrit(os_handle_t h, const void* buf, size_t n, int64_t off) noexcept {
    if (!PAL_CHECK(h != 0, "h"))
        return -1;
    H(h)->pos = pos_of(off);
    return os_xattr_file_writ(h, buf, n);
}

// Each write reaches the file system before it returns: nothing is left to flush.
int os_xattr_file_sync(os_handle_t h) noexcept {
    return h != 0 ? 1 : 0;
}

int os_xattr_file_truncate(os_handle_t /*h*/, int64_t /*length*/) noexcept {
    errno = EOPNOTSUPP;
    return 0;
}

int64_t os_xattr_file_seek(os_handle_t /*h*/, int64_t /*off*/, int /*whence*/) noexcept {
    errno = ESPIPE;
    return -1;
}

int64_t os_xattr_file_offset(os_handle_t h) noexcept {
    return h != 0 ? static_cast<int64_t>(H(h)->pos) : int64_t{-1};
}

// The length found at open; it is not asked again, so later changes to the attribute do not show
// here.
int64_t os_xattr_file_size(os_handle_t h) noexcept {
    return h != 0 ? static_cast<int64_t>(H(h)->len) : int64_t{-1};
}

int os_xattr_file_ioctl(os_handle_t h, int code, void* buf, size_t /*len*/) noexcept {
    if (!PAL_CHECK(h != 0, "h"))
        return 0;
    if ((code == OS_FILE_GET_INFO || code == OS_FILE_GET_ERR_CLASS) &&
        !PAL_CHECK(buf != nullptr, "buf"))
        return 0;
    if (code == OS_FILE_GET_INFO) {
        auto* info = static_cast<os_file_info*>(buf);
        *info = {};
        info->type = OS_FILE_TYPE_FILE;
        info->size = H(h)->len;
        info->offset = H(h)->pos;
        info->sector_size = 512;
        return 1;
    }
    // The class comes from errno as it stands at this call, so ask right after the failing
    // operation, before anything else can change it.
    if (code == OS_FILE_GET_ERR_CLASS) {
        *static_cast<int32_t*>(buf) = os_type_pair_map(2, errno);
        return 1;
    }
    return 0;
}

// open_zz is the one opener set, since this kind needs an attribute name beside the path. The
// designated initialisers must follow the field order of the struct.
const os_file_ops os_xattr_file_ops = {
    .name = "xattr",
    .init = nullptr,
    .open_ex = nullptr,
    .open_posix = nullptr,
    .open_zz = os_xattr_file_open_zz,
    .exit = os_xattr_file_exit,
    .read = os_xattr_file_read,
    .writ = os_xattr_file_writ,
    .pread = os_xattr_file_pread,
    .pwrit = os_xattr_file_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = os_xattr_file_sync,
    .truncate = os_xattr_file_truncate,
    .seek = os_xattr_file_seek,
    .offset = os_xattr_file_offset,
    .size = os_xattr_file_size,
    .ioctl = os_xattr_file_ioctl,
};
