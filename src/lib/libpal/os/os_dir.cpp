// Directory iterator: open, read with the pattern filter and link handling, seek by
// entry number, single-path entries, and the rotation clean-up.
#include "libpal/os/os_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

// A path copied into PL_MAX_PATH bytes and normalised; false when it does not fit.
bool prepare(const char* path, char* out) noexcept {
    // The length must stay below PL_MAX_PATH to leave a byte for the terminator; errno tells a
    // null path (EINVAL) from one that is too long.
    if (path == nullptr || strlen(path) >= PL_MAX_PATH) {
        errno = path == nullptr ? EINVAL : ENAMETOOLONG;
        return false;
    }
    str_safecopy(out, PL_MAX_PATH, path);
    path_normalize(out);
    return true;
}

// The link target of full into link by the flags: as stored or made absolute.
void read_target(const char* full, uint32_t flags, char* link, size_t size) noexcept {
    // Raw wins when both flags are set; with neither, link keeps the empty text left by the
    // callers' memset.
    if (flags & OS_DIR_LINK_RAW)
        os_readlink2(full, link, size, 0);
    else if (flags & OS_DIR_LINK_ABS)
        os_readlink_abs2(full, link, size, 0);  // a target that cannot be read leaves it empty
}

// Type 1 for a directory, 2 for anything else, from the stream's entry type; an unknown
// type is asked of lstat. Sets is_link for a symbolic link.
uint32_t entry_type(const struct dirent* e, const char* full, bool* is_link) noexcept {
    unsigned char t = e->d_type;
    // Some file systems do not fill in d_type. lstat rather than stat keeps a link visible as one;
    // if it fails too, the entry counts as a file.
    if (t == DT_UNKNOWN) {
        struct stat s;
        if (lstat(full, &s) == 0)
            t = S_ISDIR(s.st_mode) ? DT_DIR : S_ISLNK(s.st_mode) ? DT_LNK : DT_REG;
    }
    *is_link = t == DT_LNK;
    return t == DT_DIR ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE;
}

// Takes up to n more entries from the stream; the position counts each.
void skip_entries(os_dir* dir, uint64_t n) noexcept {
    for (; n > 0 && readdir(dir->stream) != nullptr; n--)
        dir->position++;
}

// Type FILE also covers devices, pipes and sockets, so the mode is checked as well. A link carries
// the LINK bit and fails the equality; an entry whose lstat failed has mode 0 and fails too.
bool is_regular(const os_dir_entry* e) noexcept {
    return e->status.type == OS_FILE_TYPE_FILE && S_ISREG(e->status.mode);
}

}  // namespace

os_dir* os_opendir_ex(const char* path, const char* pattern, uint32_t flags) noexcept {
    char prepped[PL_MAX_PATH], resolved[PL_MAX_PATH];
    if (!prepare(path, prepped))
        return nullptr;
    os_path_resolve_link(prepped, resolved, sizeof resolved);
    auto* dir = static_cast<os_dir*>(os_zalloc(sizeof(os_dir)));
    if (dir == nullptr)
        return nullptr;
    // 0 is a valid descriptor, so the zeroed record needs -1 to mean none for os_dir_close.
    dir->fd = -1;
    dir->stream = opendir(resolved);
    if (dir->stream == nullptr) {
        os_free(dir);
        return nullptr;
    }
    dir->flags = flags;
    dir->fd = open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir->fd < 0) {
        const int err = errno;
        closedir(dir->stream);
        os_free(dir);
        errno = err;
        return nullptr;
    }
    if (pattern != nullptr)
        dir->pattern = safe_strdup(pattern);
    dir->path = safe_strdup(resolved);
    return dir;
}

os_dir* os_opendir(const char* path, const char* pattern) noexcept {
    return os_opendir_ex(path, pattern, OS_DIR_LINK_ABS);
}

os_dir* os_dir_open(const char* path) noexcept {
    return os_opendir_ex(path, nullptr, OS_DIR_LINK_ABS);
}

// Returns a pointer into dir: the entry and its xattr last only until the next read or the close.
os_dir_entry* os_dir_read(os_dir* dir) noexcept {
    if (!PAL_CHECK(dir != nullptr, "dir"))
        return nullptr;
    errno = 0;
    os_free(dir->xattr);
    dir->xattr = nullptr;
    dir->entry.link[0] = '\0';
    const struct dirent* e;
    do {
        e = readdir(dir->stream);
        if (e == nullptr)
            return nullptr;  // errno 0 at the end, set by a read error
        // Entries the pattern rejects count too, so a position from os_dir_tell finds the same
        // place again in os_dir_seek. With "*.log" and the entries ., .., a.txt, b.log in that
        // order, the first read returns b.log at position 4.
        dir->position++;
    } while (dir->pattern != nullptr && !str_glob_list_match(e->d_name, dir->pattern));

    os_dir_entry* out = &dir->entry;
    memset(out, 0, sizeof *out);
    if (strlen(e->d_name) < sizeof out->name)
        str_safecopy(out->name, e->d_name);
    char full[PL_MAX_PATH];
    path_build2(full, sizeof full, dir->path, e->d_name);
    bool is_link = false;
    out->status.type = entry_type(e, full, &is_link);
    if (is_link) {
        read_target(full, dir->flags, out->link, sizeof out->link);
        struct stat s;
        // stat follows the link: one to a directory becomes DIR plus LINK, while a dangling one
        // keeps the FILE that entry_type gave it.
        if (stat(full, &s) == 0)
            out->status.type = S_ISDIR(s.st_mode) ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE;
        out->status.type |= OS_FILE_TYPE_LINK;
    }
    if (dir->flags & OS_DIR_XATTR)
        dir->xattr = os_get_file_xattr_info(full);
    struct stat s;
    if (lstat(full, &s) == 0) {
        // The lstat data describe the link itself, so the type worked out above from its target is
        // saved and put back.
        const uint32_t type = out->status.type;
        os_stat_to_info(&s, &out->status);
        out->status.type = type;
    }
    errno = 0;
    return out;
}

int os_dir_seek(os_dir* dir, uint64_t pos) noexcept {
    if (!PAL_CHECK(dir != nullptr, "dir"))
        return -1;
    errno = 0;
    if (pos < dir->position) {
        // Going back means starting a new stream. Opening it before closing the old one leaves the
        // iterator as it was when the open fails.
        DIR* fresh = opendir(dir->path);
        if (fresh == nullptr)
            return -1;
        closedir(dir->stream);
        dir->stream = fresh;
        dir->position = 0;
    }
    // From position 5, a seek to 8 skips 3 entries; a seek to 2 reopens, starts at 0 and skips 2.
    skip_entries(dir, pos - dir->position);
    dir->position = pos;  // also when the stream ended before
    return 0;
}

uint64_t os_dir_tell(const os_dir* dir) noexcept {
    return dir != nullptr ? dir->position : 0;
}

const char* os_dir_path(const os_dir* dir) noexcept {
    return dir != nullptr ? dir->path : nullptr;
}

int os_dir_close(os_dir* dir) noexcept {
    if (dir == nullptr)
        return 0;
    os_free(dir->xattr);
    if (dir->fd >= 0)
        close(dir->fd);
    if (dir->stream != nullptr)
        closedir(dir->stream);
    os_free(dir->pattern);
    os_free(dir->path);
    os_free(dir);
    return 0;
}

int os_path_get_info(const char* path, uint32_t flags, os_dir_entry* entry) noexcept {
    if (!PAL_CHECK(entry != nullptr, "entry"))
        return -1;
    char p[PL_MAX_PATH];
    if (!prepare(path, p))
        return -1;
    // With a separator left at the end, lstat would follow a link to a directory instead of
    // describing the link.
    path_del_sep_tail(p);
    memset(entry, 0, sizeof *entry);
    if (os_lstat(p, &entry->status) != 0)
        return -1;
    const char* base = path_basename(p);
    if (strlen(base) < sizeof entry->name)
        str_safecopy(entry->name, base);
    if (entry->status.type & OS_FILE_TYPE_LINK)
        read_target(p, flags, entry->link, sizeof entry->link);
    return 0;
}

int os_dir_glob_del_old_file(const char* directory, const char* pattern, int keep) noexcept {
    os_dir* dir = os_opendir(directory, pattern);
    if (dir == nullptr) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_opendir [%s] error: ", directory);
        return -1;
    }
    str_vector* names = str_vector_new(STR_VECTOR_OWN);
    if (names == nullptr) {
        os_dir_close(dir);
        return -1;
    }
    while (const os_dir_entry* e = os_dir_read(dir)) {
        if (is_regular(e) && e->name[0] != '\0')
            str_vector_push_back(names, e->name);
    }
    // Deletion starts only after the listing is complete and closed, so it cannot disturb the
    // iteration.
    os_dir_close(dir);
    if (keep >= 0 && names->count > static_cast<uint32_t>(keep)) {
        // Age is judged by name alone, not by file time: names must sort oldest first, as with
        // zero-padded numbers or year-first dates. With 5 names and keep 2, the first 3 go; keep 0
        // selects them all and a negative keep none.
        str_vector_sort(names);
        const uint32_t drop = names->count - static_cast<uint32_t>(keep);
        for (uint32_t i = 0; i < drop; i++) {
            char full[PL_MAX_PATH];
            path_build2(full, sizeof full, directory, names->items[i]);
            // The result is not looked at: a file that cannot be removed does not stop the rest,
            // and the function still returns 0.
            os_unlink2(full, 0);
        }
    }
    str_vector_free(names);
    return 0;
}
