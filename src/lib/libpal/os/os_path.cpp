// Path operations: each prepares its path and performs one system operation; then
// rename, directory chains, times, links, path calculations, record locks, creation
// from an attribute record and the status-record conversions.
#include "libpal/os/os_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

namespace {

// A prepared path: bounded copy, then path_normalize. A path that does not fit (or a
// null one) is empty, so that the system call fails on it.
struct prep {
    char p[PL_MAX_PATH];
    explicit prep(const char* path) {
        p[0] = '\0';
        if (path != nullptr && str_safecopy(p, path) == 0)
            path_normalize(p);
    }
    // The pointer leads into the object itself. A temporary, as in chmod(prep(path), mode), lives
    // until the full expression ends, which is after the system call; the pointer must not be kept
    // longer than that.
    operator const char*() const {
        return p;
    }
};

// Holds errno over follow-up calls whose failure must not reach the caller: it is saved where the
// object is declared and put back at the end of the scope. Declare it before the calls it is to
// cover.
struct errno_keep {
    int saved = errno;
    ~errno_keep() {
        errno = saved;
    }
};

// Turns every nonzero result into -1 and leaves errno as the system call set it.
inline int rc(int r) {
    return r == 0 ? 0 : -1;
}

// A time whose seconds are 0 is left unchanged.
struct timespec to_ts(const os_file_time& t) {
    struct timespec ts {};
    ts.tv_sec = t.sec;
    // utimensat skips a time whose nanoseconds are UTIME_OMIT: {0, 500} changes nothing, while {5,
    // 500} sets 5 s and 500 ns.
    ts.tv_nsec = t.sec == 0 ? UTIME_OMIT : static_cast<long>(t.nsec);
    return ts;
}

int set_times(const char* path, const os_file_times* t, int flags) {
    if (t == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Only the access and modification times are passed on. The change time cannot be set through
    // utimensat, so t->ctime has no effect here.
    const struct timespec ts[2] = {to_ts(t->atime), to_ts(t->mtime)};
    return rc(utimensat(AT_FDCWD, prep(path), ts, flags));
}

// Mode and owner of an attribute record.
void attr_mode_owner(const os_file_attr* a, uint32_t* mode, uint32_t* uid, uint32_t* gid) {
    const bool m2 = (a->type & OS_ATTR_MODE2) != 0;
    *mode = m2 ? a->mode2 : a->mode;
    *uid = a->uid;
    *gid = a->gid;
    // In this form 0/0 stands for "no owner given", and the real ids of the calling process take
    // its place. uid 0 with gid 5 is used as it is, and so is 0/0 in a record without
    // OS_ATTR_MODE2.
    if (m2 && a->uid == 0 && a->gid == 0) {
        *uid = static_cast<uint32_t>(getuid());
        *gid = static_cast<uint32_t>(getgid());
    }
}

int lock_cmd(int fd, int cmd, short type, uint64_t start, uint64_t length) {
    // off_t is signed: a larger value would turn negative in the casts below, and fcntl takes a
    // negative length as a range before the start. A length of 0 is let through and means up to
    // the end of the file, however far it grows.
    if (start > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    int r;
    // A waiting lock request is broken off with EINTR when a signal handler runs, so it is made
    // again. Other errors, such as a range held by someone else under F_SETLK, end the loop at
    // once.
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r != 0 && errno == EINTR);
    return rc(r);
}

}  // namespace

// ---- status -------------------------------------------------------------------------

void os_stat_to_info(const struct stat* s, os_file_stat_rec* st) noexcept {
    *st = {};
    // Everything that is not a directory counts as a file here, so devices, sockets and pipes do
    // too. A symbolic link is a file with the link bit added; the exact kind can still be read
    // from st->mode.
    st->type = S_ISDIR(s->st_mode) ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE;
    if (S_ISLNK(s->st_mode))
        st->type |= OS_FILE_TYPE_LINK;
    st->mode = s->st_mode;
    st->uid = s->st_uid;
    st->gid = s->st_gid;
    st->size = static_cast<uint64_t>(s->st_size);
    st->atime = {s->st_atim.tv_sec, static_cast<uint32_t>(s->st_atim.tv_nsec)};
    st->mtime = {s->st_mtim.tv_sec, static_cast<uint32_t>(s->st_mtim.tv_nsec)};
    st->ctime = {s->st_ctim.tv_sec, static_cast<uint32_t>(s->st_ctim.tv_nsec)};
    st->nlink = s->st_nlink;
    st->dev = s->st_dev;
    st->rdev = s->st_rdev;
    st->ino = s->st_ino;
    st->blksize = s->st_blksize;
    st->blocks = static_cast<uint64_t>(s->st_blocks);
}

void os_info_to_stat(const os_file_stat_rec* st, struct stat* s) noexcept {
    *s = {};
    s->st_mode = st->mode;
    // With this flag the record's own mode is not used. The low byte of the type decides between a
    // directory with rwxrwxr-x (040775) and a regular file with the same permissions (0100775).
    if ((st->type & OS_ATTR_MODE2) != 0)
        s->st_mode = (st->type & 0xff) == OS_FILE_TYPE_DIR ? 040775 : 0100775;
    s->st_uid = st->uid;
    s->st_gid = st->gid;
    s->st_size = static_cast<off_t>(st->size);
    s->st_atim = {st->atime.sec, st->atime.nsec};
    s->st_mtim = {st->mtime.sec, st->mtime.nsec};
    s->st_ctim = {st->ctime.sec, st->ctime.nsec};
    s->st_nlink = st->nlink;
    s->st_dev = st->dev;
    s->st_rdev = st->rdev;
    s->st_ino = st->ino;
    s->st_blksize = st->blksize;
    s->st_blocks = static_cast<blkcnt_t>(st->blocks);
}

int os_stat(const char* path, os_file_stat_rec* st) noexcept {
    const prep p(path);
    struct stat s {};
    // A dangling link still answers, as the link.
    if (stat(p, &s) != 0 && lstat(p, &s) != 0)
        return -1;
    // st is written only on success; after a failure it still holds what the caller had in it.
    os_stat_to_info(&s, st);
    return 0;
}

int os_lstat(const char* path, os_file_stat_rec* st) noexcept {
    struct stat s {};
    if (lstat(prep(path), &s) != 0)
        return -1;
    os_stat_to_info(&s, st);
    return 0;
}

// Three answers: 1 for anything that is not a directory, 0 for a directory, -1 when the status
// cannot be read. Links are followed, so a dangling one gives -1. Compare with a number, because
// -1 also counts as true.
int os_path_is_file(const char* path) noexcept {
    struct stat s {};
    if (stat(prep(path), &s) != 0)
        return -1;
    return S_ISDIR(s.st_mode) ? 0 : 1;
}

// The counterpart of os_path_is_file, with 1 for a directory. os_mkdir and os_path_cd depend on 0
// (something else is there) being distinct from -1 (no status).
int os_path_is_dir(const char* path) noexcept {
    struct stat s {};
    if (stat(prep(path), &s) != 0)
        return -1;
    return S_ISDIR(s.st_mode) ? 1 : 0;
}

int os_access(const char* path, int mode) noexcept {
    return rc(access(prep(path), mode));
}

char* os_realpath(const char* path, char* out) noexcept {
    // realpath writes straight into out, which must therefore hold PATH_MAX bytes. The overload
    // with a size takes smaller buffers.
    if (realpath(prep(path), out) == nullptr)
        out[0] = '\0';
    return out;
}

char* os_realpath(const char* path, char* out, size_t size) noexcept {
    if (out == nullptr || size == 0)
        return out;
    out[0] = '\0';
    // With a null buffer realpath allocates the result itself, so its length cannot overrun out. A
    // result that does not fit then gives an empty text, not a shortened path.
    char* r = realpath(prep(path), nullptr);
    if (r == nullptr)
        return out;
    if (str_safecopy(out, size, r) != 0)
        out[0] = '\0';
    free(r);  // realpath allocates with the C library
    return out;
}

// ---- simple operations ----------------------------------------------------------------

int os_truncate(const char* path, int64_t size) noexcept {
    return rc(truncate(prep(path), size));
}

int os_unlink(const char* path) noexcept {
    // remove deletes an empty directory as well as a file. A symbolic link is removed itself, not
    // its target.
    return rc(remove(prep(path)));
}

int os_unlink2(const char* path, int /*unused*/) noexcept {
    return os_unlink(path);
}

int os_unlink3(const char* path, int /*unused*/, int /*unused2*/) noexcept {
    return os_unlink(path);
}

int os_rmdir(const char* path) noexcept {
    const prep p(path);
    if (rmdir(p) == 0)
        return 0;
    // ENOTDIR means that a file or a link is there, and remove takes it. Any other error is final:
    // a directory with entries fails with ENOTEMPTY and stays.
    if (errno != ENOTDIR)
        return -1;
    return rc(remove(p));
}

int os_rmdir2(const char* path, int /*unused*/) noexcept {
    return os_rmdir(path);
}

int os_rmdir3(const char* path, int /*unused*/, int /*unused2*/) noexcept {
    return os_rmdir(path);
}

int os_mknod(const char* path, uint32_t mode, uint64_t dev) noexcept {
    return rc(mknod(prep(path), mode, dev));
}

int os_mkfifo(const char* path, uint32_t mode) noexcept {
    return rc(mkfifo(prep(path), mode));
}

int os_symlink(const char* link_path, const char* target) noexcept {
    // The parameters are in the reverse order of symlink(2): the new link comes first here. The
    // target is prepared as well, so the link stores the normalised text.
    return rc(symlink(prep(target), prep(link_path)));
}

int os_link(const char* new_path, const char* existing) noexcept {
    // As in os_symlink, the new name is the first parameter, while link(2) takes the existing one
    // first.
    return rc(link(prep(existing), prep(new_path)));
}

int os_chmod(const char* path, uint32_t mode) noexcept {
    return rc(chmod(prep(path), mode));
}

// The link itself: Linux keeps no mode on a symbolic link, so a link gives EOPNOTSUPP.
int os_lchmod(const char* path, uint32_t mode) noexcept {
    return rc(fchmodat(AT_FDCWD, prep(path), mode, AT_SYMLINK_NOFOLLOW));
}

int os_chown(const char* path, uint32_t uid, uint32_t gid) noexcept {
    // Follows a symbolic link to its target, where os_lchown changes the link itself. An id of
    // 0xffffffff is -1 to the system call and leaves that owner or group unchanged.
    return rc(chown(prep(path), uid, gid));
}

int os_lchown(const char* path, uint32_t uid, uint32_t gid) noexcept {
    return rc(lchown(prep(path), uid, gid));
}

int os_chdir(const char* path) noexcept {
    // The working directory belongs to the whole process, so this changes what relative paths mean
    // in every thread.
    return rc(chdir(prep(path)));
}

FILE* os_fopen2(const char* path, const char* mode) noexcept {
    return fopen(prep(path), mode);
}

FILE* os_fopen(const char* path, const char* mode, int /*unused*/) noexcept {
    return os_fopen2(path, mode);
}

uint32_t os_umask(uint32_t mask) noexcept {
    return umask(mask);
}

char* os_path_copy(const char* src, char* out, size_t size) noexcept {
    // A text that does not fit gives an empty path, because a shortened one could name a different
    // file. size must be at least 1, since out[0] is written in that case.
    if (str_safecopy(out, size, src != nullptr ? src : "") != 0)
        out[0] = '\0';
    return out;
}

// ---- rename and removal -------------------------------------------------------------

int os_rename(const char* src, const char* dst, int overwrite) noexcept {
    const prep s(src);
    const prep d(dst);
    int r;
    if (overwrite != 0) {
        r = rename(s, d);
    } else {
        // Without overwrite the test and the rename are one step: no window in which
        // another process's file at the target could be replaced.
        r = renameat2(AT_FDCWD, s, AT_FDCWD, d, RENAME_NOREPLACE);
        // EINVAL comes from a file system that does not know the flag, ENOSYS from a kernel
        // without the call. Any other error, such as EEXIST for a target that is there, is the
        // final answer.
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link fails when the target exists.
            r = link(s, d);
            if (r == 0) {
                // After the link the file has both names, and removing the old one completes the
                // move. If that fails, the new name is taken away again, and the caller sees the
                // errno of the first unlink, not of the second.
                if (unlink(s) != 0) {
                    errno_keep keep;
                    unlink(d);
                    r = -1;
                }
            } else if (errno == EPERM || errno == EXDEV) {
                // Directories cannot be linked: test, then rename.
                if (os_path_is_file(d) != -1) {
                    errno = EEXIST;
                    return -1;
                }
                r = rename(s, d);
            }
        }
    }
    if (r != 0)
        return -1;
    {
        // The moved entry gets the current time. The rename is already done, so a failure here is
        // not reported and errno keeps its earlier value.
        errno_keep keep;
        os_touch(d);
    }
    return 0;
}

int os_unlink_zz(const char* list) noexcept {
    if (list == nullptr) {
        // The list forms report a bad argument through os_verr_set, not by setting errno as
        // os_mkdirs or os_readlink2 do.
        os_verr_set(VERR_PARAM);
        return -1;
    }
    const char* items[3] = {};
    const int n = str_split_zz(list, items, 3, nullptr);
    if (n <= 0) {
        os_verr_set(VERR_PARAM);
        return -1;
    }
    // A single item is a path to remove. The items "/a/f", "X" and "user.k" remove the extended
    // attribute user.k from /a/f and leave the file in place.
    if (n == 1)
        return os_unlink(items[0]);
    if (strcmp(items[1], "X") == 0)
        return os_removexattr(items[0], n == 3 ? items[2] : "");
    os_verr_set(VERR_NOT_SUPPORTED);
    return -1;
}

int os_unlink_zz2(const char* list) noexcept {
    if (list == nullptr || list[0] == '\0') {
        os_verr_set(VERR_PARAM);
        return -1;
    }
    return os_unlink_zz(list);
}

int os_unlink_ex(const char* path, int plain) noexcept {
    // A nonzero plain takes the text as one path. With 0 it is taken as a list, which may name an
    // attribute instead of a file.
    return plain != 0 ? os_unlink(path) : os_unlink_zz(path);
}

// ---- directories ------------------------------------------------------------------

int os_mkdir(const char* path, uint32_t mode) noexcept {
    const prep p(path);
    switch (os_path_is_dir(p)) {
        // A directory that is already there counts as success, and its permissions are not changed
        // to mode.
        case 1:
            return 0;
        case 0:
            errno = EACCES;  // something other than a directory is there
            return -1;
        default:
            if (mkdir(p, mode) == 0)
                return 0;
            // Made meanwhile by someone else: there it is all the same.
            if (errno == EEXIST && os_path_is_dir(p) == 1)
                return 0;
            return -1;
    }
}

int os_mkdir_default(const char* path) noexcept {
    return os_mkdir(path, 0755);
}

int os_mkdirs(const char* path) noexcept {
    prep p(path);
    if (p.p[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    // Starts at the second character, so that a leading "/" does not give an empty first level.
    // For "/a/b/c" the loop makes "/a" and "/a/b", and the call after it makes "/a/b/c". Levels
    // made before a failure stay.
    for (char* c = p.p + 1; *c != '\0'; c++) {
        if (*c != '/' && *c != '\\')
            continue;
        *c = '\0';
        // Every level must be a directory: a file in the chain fails with EACCES.
        const int r = os_mkdir_default(p.p);
        *c = '/';
        if (r != 0)
            return -1;
    }
    return os_mkdir_default(p.p);
}

int os_mkdir_p(const char* path) noexcept {
    return os_mkdirs(path);
}

int os_mkdir_parent(const char* file_path) noexcept {
    prep p(file_path);
    // Only the part before the last "/" is made: "/a/b/f.txt" gives "/a/b", and the file itself is
    // not created.
    char* sep = strrchr(p.p, '/');
    if (sep == nullptr) {
        errno = ENOENT;
        return -1;
    }
    *sep = '\0';
    return os_mkdirs(p.p);
}

// ---- times ----------------------------------------------------------------------------

int os_path_set_times(const char* path, const os_file_times* t) noexcept {
    return set_times(path, t, 0);
}

int os_path_lset_times(const char* path, const os_file_times* t) noexcept {
    // The flag makes a symbolic link's own times change, not those of its target.
    return set_times(path, t, AT_SYMLINK_NOFOLLOW);
}

int os_touch(const char* path) noexcept {
    // Null times set both the access and the modification time to now. Links are followed, and a
    // missing file is an error, as nothing is created.
    return rc(utimensat(AT_FDCWD, prep(path), nullptr, 0));
}

// ---- links ----------------------------------------------------------------------------

ssize_t os_readlink2(const char* path, char* out, size_t size, int /*unused*/) noexcept {
    if (out == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // readlink writes no ending zero, so one byte is kept back for it. A target longer than size -
    // 1 is cut to that length.
    const ssize_t n = readlink(prep(path), out, size - 1);
    if (n < 0) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return n;
}

ssize_t os_readlink(const char* path, char* out, size_t size) noexcept {
    return os_readlink2(path, out, size, 0);
}

int os_readlink_abs2(const char* path, char* out, size_t size, int /*unused*/) noexcept {
    char target[PL_MAX_PATH];
    // Only one link is read. A target that is itself a link is returned as it stands, and nothing
    // checks that it exists.
    if (os_readlink2(path, target, sizeof target, 0) < 0)
        return -1;
    if (path_is_absolute(target)) {
        os_path_copy(target, out, size);
        return 0;
    }
    // A relative target is relative to the link's own directory.
    char dir[PL_MAX_PATH];
    // For a link "/a/b/l" with the target "c/d", the directory part of "/a/b/l" is taken here and
    // "c/d" is joined to it below.
    os_path_copy(path, dir, sizeof dir);
    path_dirname_sep(dir);
    if (dir[0] == '\0')
        os_path_copy(target, out, size);  // the link lies in the working directory
    else
        path_build2(out, size, dir, target);
    return 0;
}

int os_readlink_abs(const char* path, char* out, size_t size) noexcept {
    return os_readlink_abs2(path, out, size, 0);
}

int os_path_resolve_link(const char* path, char* out, size_t size) noexcept {
    // Any failure to read a link, a path that is no link among them, gives the path itself.
    // Callers can thus pass any path without testing it first, and the result is 0 in each case.
    if (os_readlink_abs(path, out, size) != 0)
        os_path_copy(path, out, size);
    return 0;
}

// ---- path calculations ------------------------------------------------------------

int os_path_existing_parent(const char* path, char* out) noexcept {
    prep p(path);
    path_del_sep_tail(p.p);
    // Cuts one name per turn: when only "/a" exists, "/a/b/c" becomes "/a/b" and then "/a". An
    // error other than ENOENT, such as EACCES, also ends the loop, with the path as far as it was
    // cut by then.
    while (access(p.p, F_OK) != 0 && errno == ENOENT) {
        char* sep = strrchr(p.p, '/');
        if (sep == nullptr) {
            str_safecopy(p.p, ".");  // a relative path: the working directory is there
            break;
        }
        if (sep == p.p)
            sep[1] = '\0';  // down to the root
        else
            *sep = '\0';
    }
    // out must hold PL_MAX_PATH bytes, as no size is passed in.
    os_path_copy(p.p, out, PL_MAX_PATH);
    return 0;
}

char* os_path_join_cd(const char* current, const char* arg, char* out, size_t size) noexcept {
    char cur[PL_MAX_PATH];
    char a[PL_MAX_PATH];
    // Both inputs are copied before out is written, so out may be the same buffer as current or
    // arg.
    path_tidy_copy(current != nullptr ? current : "", cur, sizeof cur);
    path_tidy_copy(arg != nullptr ? arg : "", a, sizeof a);
    if (strcmp(a, ".") == 0) {
        os_path_copy(cur, out, size);
    } else if (strcmp(a, "..") == 0) {
        // The root is its own parent, so ".." stays there.
        if (strcmp(cur, "/") == 0)
            os_path_copy("/", out, size);
        else
            os_path_copy(path_dirname_sep(cur), out, size);
    } else if (a[0] == '/') {
        os_path_copy(a, out, size);
    } else {
        path_build2(out, size, cur, a);
    }
    return out;
}

int os_path_cd(char* current, int /*unused*/, const char* arg) noexcept {
    char next[PL_MAX_PATH];
    os_path_join_cd(current, arg, next, sizeof next);
    // The root is taken without a look at the disk. Any other result must be an existing
    // directory.
    if (strcmp(next, "/") != 0) {
        const int d = os_path_is_dir(next);
        if (d != 1) {
            // Something other than a directory is there. Its status code (-126) has no
            // errno of its own, so the errno that says the same is set.
            if (d == 0)
                errno = ENOTDIR;
            return -1;
        }
    }
    // current is written only after the test, so a failed change leaves it as it was. It must hold
    // PL_MAX_PATH bytes. The working directory of the process does not move; os_chdir does that.
    os_path_copy(next, current, PL_MAX_PATH);
    return 0;
}

// ---- record locks -----------------------------------------------------------------

int os_file_lock(int fd, uint32_t type, uint64_t start, uint64_t length) noexcept {
    // The low four bits choose the kind, and every value but OS_FILE_LOCK_SHARED asks for an
    // exclusive lock. These locks belong to the process: two requests from the same process do not
    // exclude each other, and closing any descriptor of the file drops them.
    const short kind = (type & 0xf) == OS_FILE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    const int cmd = (type & OS_FILE_LOCK_NOWAIT) != 0 ? F_SETLK : F_SETLKW;
    return lock_cmd(fd, cmd, kind, start, length);
}

int os_file_unlock(int fd, uint32_t /*unused*/, uint64_t start, uint64_t length) noexcept {
    // The range need not match an earlier lock. Releasing the middle of a locked range leaves both
    // ends locked.
    return lock_cmd(fd, F_SETLKW, F_UNLCK, start, length);
}

// ---- creating from an attribute record ----------------------------------------------

int os_path_set_attr(const char* path, const os_file_attr* a) noexcept {
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    attr_mode_owner(a, &mode, &uid, &gid);
    const bool link = (a->type & OS_ATTR_SYMLINK) != 0;
    if (!link)
        os_lchmod(path, mode);  // a link has no mode of its own
    // The results of the mode and owner calls are not used: an ordinary user may seldom change an
    // owner, and that alone must not fail the call. Only the result of setting the times is
    // returned.
    os_lchown(path, uid, gid);
    os_file_times t{};
    // The record has whole seconds only. A time of 0 is left unchanged by to_ts, so atime 0 with
    // mtime 100 sets the modification time alone.
    t.atime = {a->atime, 0};
    t.mtime = {a->mtime, 0};
    return os_path_lset_times(path, &t);
}

int os_file_set_attr(os_file* f, const os_file_attr* a) noexcept {
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    attr_mode_owner(a, &mode, &uid, &gid);
    os_file_chmod(f, mode);
    os_file_chown(f, uid, gid);
    os_file_times t{};
    t.atime = {a->atime, 0};
    t.mtime = {a->mtime, 0};
    t.ctime = {a->ctime, 0};
    // os_file_set_times answers 1 on success, which is turned into this file's 0 or -1. As in
    // os_path_set_attr, failures of mode and owner are not reported.
    return os_file_set_times(f, &t) == 1 ? 0 : -1;
}

int os_symlink_attr(const char* path, const char* target, int /*unused*/,
                    const os_file_attr* a) noexcept {
    const int r = os_symlink(path, target);
    // Once the link exists the call has succeeded, whatever becomes of its attributes. a must not
    // be null, and its type needs OS_ATTR_SYMLINK, or os_path_set_attr would try to set a mode on
    // the link.
    if (r == 0) {
        errno_keep keep;
        os_path_set_attr(path, a);
    }
    return r;
}

int os_create_file_or_dir(const char* path, const os_file_attr* a) noexcept {
    if (a == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const prep p(path);
    // This mask is one bit wider than the 0xff used for links below, so a directory type that also
    // has bit 0x100 set is not handled as a plain directory.
    if ((a->type & 0x1ff) == OS_ATTR_DIR) {
        if (os_mkdirs(p) != 0)
            return -1;
        os_path_set_attr(p, a);
        return 0;
    }
    if ((a->type & OS_ATTR_SYMLINK) != 0) {
        // Refused before anything is removed: a junction cannot be made here.
        if ((a->type & OS_ATTR_JUNCTION) != 0) {
            PAL_ERR("os_create_junction [%s]->[%s] error: not supported", p.p,
                    a->target != nullptr ? a->target : "");
            os_verr_set(VERR_NOT_SUPPORTED);
            return -1;
        }
        // symlink fails on a name that is taken, so the old entry goes first. The result is not
        // tested: with nothing there the removal fails harmlessly, and an entry that could not be
        // removed makes the symlink call fail with EEXIST.
        if ((a->type & 0xff) == OS_ATTR_DIR)
            os_rmdir3(p, 0, 0);
        else
            os_unlink(p);
        return os_symlink_attr(p, a->target != nullptr ? a->target : "", 0, a) == 0 ? 0 : -1;
    }
    os_file* f = os_file_open(p, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC | 0x40000);
    if (f == nullptr)
        return -1;
    // The attributes are set through the open handle, and their failure does not fail the
    // creation. A close that does not answer 1 does.
    os_file_set_attr(f, a);
    if (os_file_close(f) != 1)
        return -1;
    return 0;
}

int os_create_file_or_dir_zz(const char* list, const os_file_attr* a) noexcept {
    if (list == nullptr) {
        os_verr_set(VERR_PARAM);
        return -1;
    }
    const char* items[3] = {};
    const int n = str_split_zz(list, items, 3, nullptr);
    // One item is a path to create from a. The items "/a/f", "X" and "user.k" give /a/f an
    // extended attribute user.k without content, and a is not used.
    if (n == 1)
        return os_create_file_or_dir(items[0], a);
    if (n == 3 && strcmp(items[1], "X") == 0)
        return os_setxattr(items[0], items[2], "", 0, 0);
    // The count is tested first because items[1] is null when there are fewer than two items, and
    // strcmp must not get a null.
    os_verr_set(n >= 2 && strcmp(items[1], "S") == 0 ? VERR_NOT_SUPPORTED : VERR_PARAM);
    return -1;
}
