// File object: the three opens, close, the dispatchers over the kind table, the control
// helpers built on os_file_ioctl, the kind registry and path preparation, and the
// error helpers.
#include "libpal/os/os_file.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_devmodel.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

namespace {

// Providers: filled in order at start-up, never emptied.
constexpr size_t kProviderSlots = 4;
// Each slot holds only a pointer, read again at every open, so a provider and the kind tables its
// probe returns must stay valid for as long as files can be opened.
std::array<std::atomic<const os_file_provider*>, kProviderSlots> g_providers{};

// Kinds that a device name under /dev/ selects by its remaining name, in this order.
const os_file_ops* const kDevKinds[] = {
    &os_local_file_ops, &os_stdin_file_ops, &os_stdout_file_ops, &os_stderr_file_ops,
    &os_null_file_ops,  &os_zero_file_ops,  &os_random_file_ops,
};

// Keeps errno across clean-up calls on a failure path.
struct errno_keep {
    // The value is taken when the object is constructed, so it has to be declared before the first
    // clean-up call that may change errno.
    int saved = errno;
    ~errno_keep() {
        // The restore runs at the end of the enclosing block, after a return value has been
        // computed. An errno assigned inside the same block is overwritten here.
        errno = saved;
    }
};

os_file* new_record() {
    // Zeroed memory matters: path stays null until the last step of an open, so free_record can
    // take a half-built record, and delete_on_close starts as off.
    return static_cast<os_file*>(os_zalloc(sizeof(os_file)));
}

void free_record(os_file* f) {
    // Failed opens release the record before they return, and the caller must still find the errno
    // of the open that failed, not one left by the release.
    errno_keep keep;
    os_free(f->path);
    os_free(f);
}

// Attribute-list form of os_file_open (flag OS_FILE_ZZ_PATH). Returns the object, or
// null with *done set when the list decided the outcome; *done false means "go on with
// the first text as a plain path".
os_file* open_zz(os_file* f, const char* list, os_file_flags flags, bool* done) {
    // The entries point into the caller's list: the file path, the mode and an optional name. They
    // are used only during this call; the record gets its own copy further down.
    const char* items[3] = {};
    size_t total = 0;
    const int n = str_split_zz(list, items, 3, &total);
    *done = true;
    if (n <= 0) {
        free_record(f);
        os_verr_set(VERR_PARAM);
        return nullptr;
    }
    if (n == 1) {
        *done = false;
        // The record is neither released nor filled here. It still belongs to os_file_open, which
        // goes on using it for the plain path.
        return nullptr;
    }
    if (strcmp(items[1], "X") != 0) {
        free_record(f);
        os_verr_set(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    f->ops = &os_xattr_file_ops;
    // A list of two texts has no name entry, so the kind receives an empty name instead of a null
    // pointer.
    f->handle = os_xattr_file_ops.open_zz(items[0], items[1], n == 3 ? items[2] : "", flags);
    if (f->handle == 0) {
        free_record(f);
        return nullptr;
    }
    // The copy takes the whole list by its length, because a string copy would stop at the first
    // NUL and keep just the file path. Close needs the mode and name as well to remove the
    // attribute.
    f->path = static_cast<char*>(os_memdup(list, total));
    if (f->path == nullptr) {
        errno_keep keep;
        os_xattr_file_ops.exit(f->handle);
        free_record(f);
        errno = ENOMEM;
        return nullptr;
    }
    return f;
}

// Common tail of the three opens: a zero handle releases the record.
os_file* finish_open(os_file* f, os_handle_t h, const char* path) {
    // The kind has already set errno, and free_record preserves it, so the caller sees why the
    // kind refused the path.
    if (h == 0) {
        free_record(f);
        return nullptr;
    }
    f->handle = h;
    // The path is stored as the caller gave it, not in prepared form. Code that needs the system
    // form, such as os_file_ioctl, has to prepare it again.
    f->path = os_strdup(path);
    if (f->path == nullptr) {
        {
            // The inner block ends before ENOMEM is assigned; in one shared block the destructor
            // would put the older errno back over it. The handle is closed through the kind
            // because no record will own it.
            errno_keep keep;
            f->ops->exit(h);
        }
        free_record(f);
        errno = ENOMEM;
        return nullptr;
    }
    return f;
}

// The test excludes the built-in kinds without a descriptor. A kind supplied by a provider
// therefore counts as having one, and os_file_fd passes its handle to os_handle_to_fd.
bool has_descriptor(const os_file_ops* ops) {
    return ops != &os_null_file_ops && ops != &os_zero_file_ops && ops != &os_random_file_ops &&
           ops != &os_xattr_file_ops;
}

}  // namespace

// ---- kind registry and paths ------------------------------------------------------

int os_file_provider_add(const os_file_provider* p) noexcept {
    for (auto& slot : g_providers) {
        // A failed exchange writes the slot's current value into this variable, so it must be null
        // again for each slot. The exchange lets two threads register at once without taking the
        // same slot.
        const os_file_provider* empty = nullptr;
        if (slot.compare_exchange_strong(empty, p))
            return 0;
    }
    return -1;
}

// Providers are asked first, in order of registration, so one can claim even a path such as
// /dev/null before the built-in kinds. A path nobody claims gets the local kind, so the result is
// never null.
const os_file_ops* os_file_kind_find(const char* prepared_path) noexcept {
    for (auto& slot : g_providers) {
        const os_file_provider* p = slot.load();
        // Slots fill from the front, so the first empty one ends the search.
        if (p == nullptr)
            break;
        if (p->probe != nullptr)
            if (const os_file_ops* ops = p->probe(prepared_path); ops != nullptr)
                return ops;
    }
    if (strncmp(prepared_path, "/dev/", 5) == 0 || strncmp(prepared_path, "\\dev\\", 5) == 0) {
        // The rest of the name must match exactly: "/dev/null" compares "null" with each kind's
        // name, while "/dev/null/x" matches none and falls to the local kind.
        for (const os_file_ops* k : kDevKinds)
            if (strcmp(prepared_path + 5, k->name) == 0)
                return k;
    }
    return &os_local_file_ops;
}

char* os_path_from_url(const char* src, char* out, size_t size) noexcept {
    if (out == nullptr || size == 0)
        return out;
    char work[8192];
    // Working on a copy leaves src untouched and allows src and out to be the same buffer. A null
    // src is treated as an empty text.
    str_safecopy_trunc(work, src != nullptr ? src : "");
    for (char* p = work; *p != '\0'; p++)
        if (*p == '/')
            *p = '\\';
    const char* rest = work;
    if (strncmp(rest, "file:\\\\", 7) == 0) {
        rest += 7;
        if (strncmp(rest, "\\?\\", 3) == 0)
            rest += 3;
    }
    str_safecopy_trunc(out, size, rest);
    // Every backslash becomes a slash, including one that was part of a file name, so "a\b" is
    // opened as "b" in directory "a".
    for (char* p = out; *p != '\0'; p++)
        if (*p == '\\')
            *p = '/';
    return out;
}

char* os_file_path_prepare(const char* path, char* out) noexcept {
    char work[PL_MAX_PATH];
    // A path that is too long becomes empty instead of being cut, since a shortened path could
    // name a different existing file.
    if (str_safecopy(work, path) != 0)
        work[0] = '\0';
    path_normalize(work);
    os_path_from_url(work, out, PL_MAX_PATH);
    // The comparison uses the caller's text, because normalising and the slash conversion have
    // already changed the working copy. The path must not be null here.
    if (strcmp(path, "\\\\.\\PhysicalMemory") == 0)
        str_safecopy(out, PL_MAX_PATH, "/dev/pmem");
    return out;
}

// Only the second text decides the type; a third is accepted and ignored. A list with no text at
// all gives -1, the same as an unknown mode.
int os_path_zz_type(const char* list) noexcept {
    if (list == nullptr)
        return -1;
    const char* items[3] = {};
    const int n = str_split_zz(list, items, 3, nullptr);
    if (n == 1)
        return 0;
    if (n < 2)
        return -1;
    if (strcmp(items[1], "S") == 0)
        return 1;
    if (strcmp(items[1], "A") == 0)
        return 2;
    if (strcmp(items[1], "X") == 0)
        return 3;
    return -1;
}

// ---- opening and closing ----------------------------------------------------------

os_file* os_file_open(const char* path, os_file_flags flags) noexcept {
    if (!PAL_CHECK(path != nullptr, "path")) {
        errno = EINVAL;
        return nullptr;
    }
    os_file* f = new_record();
    if (f == nullptr)
        return nullptr;
    if ((flags & OS_FILE_ZZ_PATH) != 0) {
        bool done = false;
        os_file* r = open_zz(f, path, flags, &done);
        // When the list held a single text, control falls through: path read as an ordinary string
        // ends at its first NUL, which is exactly that text.
        if (done)
            return r;
    }
    char prepared[PL_MAX_PATH];
    os_file_path_prepare(path, prepared);
    f->ops = os_file_kind_find(prepared);
    if (!PAL_CHECK(f->ops->init != nullptr, "ctx->ops->init")) {
        free_record(f);
        errno = EOPNOTSUPP;
        return nullptr;
    }
    return finish_open(f, f->ops->init(prepared, flags), path);
}

namespace {

// The record of an open by path, with the path prepared for the system: null (errno set)
// when there is no path or no memory.
os_file* record_for(const char* path, char (&prepared)[PL_MAX_PATH]) {
    // The array reference fixes the buffer size at compile time to what os_file_path_prepare
    // writes. On a null result the buffer is left unset, so callers return before reading it.
    if (!PAL_CHECK(path != nullptr, "path")) {
        errno = EINVAL;
        return nullptr;
    }
    os_file* f = new_record();
    if (f != nullptr)
        os_file_path_prepare(path, prepared);
    return f;
}

}  // namespace

os_file* os_file_open_node(const char* path, os_file_flags flags) noexcept {
    char prepared[PL_MAX_PATH];
    os_file* f = record_for(path, prepared);
    if (f == nullptr)
        return nullptr;
    // Setting the table directly skips os_file_kind_find, so neither a provider nor a built-in
    // virtual kind can claim the path.
    f->ops = &os_local_file_ops;
    return finish_open(f, f->ops->init(prepared, flags), path);
}

namespace {

// The two opens of the system's own flag words: the kind's own open when it has one,
// else its init with the flags translated.
template <typename Slot, typename Own, typename Init>
os_file* open_by_kind(const char* path, Slot os_file_ops::*own_slot, Own own, Init init) noexcept {
    char prepared[PL_MAX_PATH];
    os_file* f = record_for(path, prepared);
    if (f == nullptr)
        return nullptr;
    f->ops = os_file_kind_find(prepared);
    // If the kind offers neither entry, the handle stays 0 with errno EOPNOTSUPP, and finish_open
    // releases the record on its usual failure path.
    os_handle_t h = 0;
    if (f->ops->*own_slot != nullptr)
        h = own(f->ops, prepared);
    else if (f->ops->init != nullptr)
        h = init(f->ops, prepared);
    else
        errno = EOPNOTSUPP;
    return finish_open(f, h, path);
}

}  // namespace

os_file* os_file_open_ex(const char* path, uint32_t access, uint32_t share, void* /*security*/,
                         uint32_t disposition, uint32_t attributes) noexcept {
    return open_by_kind(
        path, &os_file_ops::open_ex,
        [&](const os_file_ops* ops, const char* p) {
            return ops->open_ex(p, access, share, disposition, attributes);
        },
        [&](const os_file_ops* ops, const char* p) {
            // The fallback carries only access and disposition; the share mode and attributes have
            // no place in the portable flags passed to init.
            return ops->init(p, os_cflag2pf(access, disposition));
        });
}

os_file* os_file_open_posix(const char* path, uint32_t oflags, uint32_t mode) noexcept {
    return open_by_kind(
        path, &os_file_ops::open_posix,
        [&](const os_file_ops* ops, const char* p) {
            // A kind with its own open gets system flags and the creation mode. The fallback
            // beside it translates to portable flags and drops the mode.
            return ops->open_posix(p, os_oflag2sysoflag(oflags), mode);
        },
        [&](const os_file_ops* ops, const char* p) { return ops->init(p, os_oflag2pf(oflags)); });
}

int os_file_close(os_file* f) noexcept {
    if (!PAL_CHECK(f != nullptr, "ctx"))
        return 0;
    if (!PAL_CHECK(f->ops->exit != nullptr, "ctx->ops->exit"))
        return 0;
    // The object is closed before its path is removed. The result returned is that of the close
    // alone; a failed removal does not change it.
    const int r = f->ops->exit(f->handle);
    const int exit_errno = errno;
    if (f->delete_on_close != 0 && f->path != nullptr) {
        // An attribute object removes its attribute, never the file that carries it.
        if (f->ops == &os_xattr_file_ops)
            os_unlink_zz(f->path);
        else
            os_unlink(f->path);
    }
    os_free(f->path);
    os_free(f);
    if (r == 0)
        errno = exit_errno;  // the close failure is the one the caller asks about
    return r;
}

// ---- dispatchers ------------------------------------------------------------------

// The check text names the entry as the log shows it.
#define OS_FILE_DISPATCH(entry, text, fail, ...)                                           \
    do {                                                                                   \
        if (!PAL_CHECK(f != nullptr, "ctx") || !PAL_CHECK(f->ops->entry != nullptr, text)) \
            return (fail);                                                                 \
        return f->ops->entry(f->handle __VA_OPT__(, ) __VA_ARGS__);                        \
    } while (0)

ssize_t os_file_read(os_file* f, void* buf, size_t len) noexcept {
    OS_FILE_DISPATCH(read, "ctx->ops->read", -1, buf, len);
}
ssize_t os_file_write(os_file* f, const void* buf, size_t len) noexcept {
    OS_FILE_DISPATCH(writ, "ctx->ops->writ", -1, buf, len);
}
ssize_t os_file_pread(os_file* f, void* buf, size_t len, int64_t off) noexcept {
    OS_FILE_DISPATCH(pread, "ctx->ops->pread", -1, buf, len, off);
}
ssize_t os_file_pwrit(os_file* f, const void* buf, size_t len, int64_t off) noexcept {
    OS_FILE_DISPATCH(pwrit, "ctx->ops->pwrit", -1, buf, len, off);
}
ssize_t os_file_readv(os_file* f, const struct iovec* iov, int count) noexcept {
    OS_FILE_DISPATCH(readv, "ctx->ops->readv", -1, iov, count);
}
ssize_t os_file_writv(os_file* f, const struct iovec* iov, int count) noexcept {
    OS_FILE_DISPATCH(writv, "ctx->ops->writv", -1, iov, count);
}
ssize_t os_file_preadv(os_file* f, const struct iovec* iov, int count, int64_t off) noexcept {
    OS_FILE_DISPATCH(preadv, "ctx->ops->preadv", -1, iov, count, off);
}
ssize_t os_file_pwritv(os_file* f, const struct iovec* iov, int count, int64_t off) noexcept {
    OS_FILE_DISPATCH(pwritv, "ctx->ops->pwritv", -1, iov, count, off);
}
int os_file_fsync(os_file* f) noexcept {
    OS_FILE_DISPATCH(sync, "ctx->ops->sync", 0);
}
int os_file_ftruncate(os_file* f, int64_t length) noexcept {
    OS_FILE_DISPATCH(truncate, "ctx->ops->truncate", 0, length);
}
int64_t os_file_seek(os_file* f, int64_t off, int whence) noexcept {
    OS_FILE_DISPATCH(seek, "ctx->ops->seek", int64_t{-1}, off, whence);
}
int64_t os_file_offset(os_file* f) noexcept {
    OS_FILE_DISPATCH(offset, "ctx->ops->offset", int64_t{-1});
}
int64_t os_file_size(os_file* f) noexcept {
    OS_FILE_DISPATCH(size, "ctx->ops->size", int64_t{-1});
}

#undef OS_FILE_DISPATCH

// The dispatcher passes the code, buffer and length to the kind unchecked, so the buffer must be
// the record that belongs to the code. Only the model text is added here, since finding it needs
// the path, which the kind's handler is not given.
int os_file_ioctl(os_file* f, int code, void* buf, size_t len) noexcept {
    if (f == nullptr)
        return 0;
    if (!PAL_CHECK(f->ops->ioctl != nullptr, "ctx->ops->ioctl"))
        return 0;
    const int r = f->ops->ioctl(f->handle, code, buf, len);
    if (code == OS_FILE_GET_INFO && buf != nullptr && f->ops == &os_local_file_ops) {
        // The model is looked up on devices only: a regular file named like a disk
        // ("sda") must not be described by the host disk's sysfs entries.
        errno_keep keep;
        auto* info = static_cast<os_file_info*>(buf);
        char prepared[PL_MAX_PATH];
        os_file_path_prepare(f->path != nullptr ? f->path : "", prepared);
        // Memory paths are let in by name, whatever type the kind reported.
        if (info->type == OS_FILE_TYPE_BLOCK || os_dev_is_memory_path(prepared))
            os_dev_get_model(os_file_fd(f), info->model, sizeof info->model, prepared);
    }
    return r;
}

// ---- control helpers --------------------------------------------------------------

int os_file_get_info(const char* path, os_file_info* info) noexcept {
    os_file* f = os_file_open(path, OS_FILE_RDONLY);
    if (f == nullptr)
        return 0;
    const int r = os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof *info);
    // The close may change errno, and a caller that gets 0 needs the reason the query failed.
    errno_keep keep;
    os_file_close(f);
    return r;
}

int os_file_fstat(os_file* f, os_file_stat_rec* st) noexcept {
    return os_file_ioctl(f, OS_FILE_GET_STAT, st, sizeof *st);
}

int os_file_set_times(os_file* f, const os_file_times* t) noexcept {
    return os_file_ioctl(f, OS_FILE_SET_TIMES, const_cast<os_file_times*>(t), sizeof *t);
}

int os_file_range_lock(os_file* f, uint32_t type, uint64_t start, uint64_t length) noexcept {
    // The record lives on the stack and is valid only for the duration of the call. Unlike most
    // helpers here, this one passes on the 0 or -1 of its code.
    os_file_lock_rec rec{type, start, length};
    return os_file_ioctl(f, OS_FILE_RANGE_LOCK, &rec, sizeof rec);
}

int os_file_chmod(os_file* f, uint32_t mode) noexcept {
    // The mode travels as the pointer value itself, with length 0, so the handler must never
    // dereference it.
    return os_file_ioctl(f, OS_FILE_CHMOD, reinterpret_cast<void*>(static_cast<uintptr_t>(mode)),
                         0);
}

int os_file_chown(os_file* f, uint32_t uid, uint32_t gid) noexcept {
    os_file_owner o{uid, gid};
    return os_file_ioctl(f, OS_FILE_CHOWN, &o, sizeof o);
}

int os_file_read_write_timeout(os_file* f, int read, int ms) noexcept {
    constexpr int kMin = 1000;
    constexpr int kMax = 600000;
    int v = ms;
    // Negative values are raised here too, before the conversion to unsigned could turn them into
    // huge time-outs. For 500 ms the value becomes 1000 and the log, in whole seconds, shows
    // timeout=0s fix=1s; 700000 ms becomes 600000.
    if (v < kMin) {
        PAL_WARN("timeout=%ds fix=%ds error: too short\n", ms / 1000, kMin / 1000);
        v = kMin;
    } else if (v > kMax) {
        PAL_WARN("timeout=%ds fix=%ds error: too long\n", ms / 1000, kMax / 1000);
        v = kMax;
    }
    uint32_t word = static_cast<uint32_t>(v);
    return os_file_ioctl(f, read != 0 ? OS_FILE_READ_TIMEOUT : OS_FILE_WRITE_TIMEOUT, &word,
                         sizeof word);
}

int os_file_set_read_timeout(os_file* f, int ms) noexcept {
    return os_file_read_write_timeout(f, 1, ms);
}

int os_file_set_write_timeout(os_file* f, int ms) noexcept {
    return os_file_read_write_timeout(f, 0, ms);
}

// ---- accessors and errors ---------------------------------------------------------

int os_file_fd(const os_file* f) noexcept {
    if (f == nullptr || !has_descriptor(f->ops))
        return -1;
    return os_handle_to_fd(f->handle);
}

const char* os_file_path(const os_file* f) noexcept {
    return f != nullptr ? f->path : nullptr;
}

int os_file_set_delete_on_close(os_file* f, uint32_t flag) noexcept {
    if (!PAL_CHECK(f != nullptr, "ctx"))
        return 0;
    f->delete_on_close = flag;
    return 1;
}

int os_file_last_verr() noexcept {
    return os_verr_get(errno);
}

int os_file_last_vperror(os_file* /*f*/, errp* err) noexcept {
    // errno is saved first because building the message can change it, and restored at the end so
    // the caller can still examine it. The constant 0 lets a caller return this call directly as
    // its own failure result.
    const int eno = errno;
    errp_set(err, __FILE__, __LINE__, "os_file_last_vperror", os_verr_get(eno), "%s",
             os_errno_str(eno));
    errno = eno;
    return 0;
}

int os_type_pair_map(int source, int code) noexcept {
    if (code == 0)
        return 0;
    // The source must be known because the numbers overlap: code 2 from source 1 is a missing file
    // and gives class 2, while errno 2 is ENOENT on Linux and gives class 3.
    if (source == 1) {
        switch (code) {
            case 23:    // ERROR_CRC
            case 1117:  // ERROR_IO_DEVICE
                return 1;
            case 2:   // ERROR_FILE_NOT_FOUND
            case 55:  // ERROR_DEV_NOT_EXIST
                return 2;
            default:
                return 3;
        }
    }
    if (code == EIO)
        return 1;
    if (code == ENXIO)
        return 2;
    return 3;
}
