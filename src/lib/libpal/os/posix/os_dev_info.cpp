// Volumes: the mount point of a path, the volume record (sizes, file-system name,
// label), statvfs figures, the free-space check, and the mount entry of a device.
//
// The mount table is "/etc/mtab", else "/proc/mounts" (both below the info root).
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tool.h"

namespace {

struct mount_row {
    std::string dev;
    std::string dir;
    std::string type;
};

FILE* open_mount_table() noexcept {
    char path[PL_MAX_PATH];
    FILE* fp = setmntent(os_info_path("/etc/mtab", path), "r");
    if (fp == nullptr)
        fp = setmntent(os_info_path("/proc/mounts", path), "r");
    return fp;
}

// Every entry of the mount table in order; false when neither table opens.
bool read_mounts(std::vector<mount_row>* rows) noexcept {
    FILE* fp = open_mount_table();
    if (fp == nullptr)
        return false;
    struct mntent ent {};
    char line[4096];
    try {
        while (getmntent_r(fp, &ent, line, sizeof line) != nullptr)
            rows->push_back({ent.mnt_fsname, ent.mnt_dir, ent.mnt_type});
    } catch (...) {
        endmntent(fp);
        return false;
    }
    endmntent(fp);
    return true;
}

// The mount point of path into out, and the device of that mount entry into dev.
int mount_point_of(const char* path, char* out, std::string* dev) noexcept {
    os_path_existing_parent(path, out);
    struct stat st {};
    if (stat(out, &st) != 0)
        return -1;
    std::vector<mount_row> rows;
    if (!read_mounts(&rows))
        return -1;
    for (const mount_row& r : rows) {
        struct stat ms {};
        if (stat(r.dir.c_str(), &ms) != 0)
            continue;
        if (ms.st_dev == st.st_dev) {
            str_safecopy_trunc(out, PL_MAX_PATH, r.dir.c_str());
            if (dev != nullptr)
                *dev = r.dev;
            return 0;
        }
    }
    return -1;
}

}  // namespace

int os_get_mount_point(const char* path, char* out) noexcept {
    return mount_point_of(path, out, nullptr);
}

int os_dev_get_label(const char* dev, char* out) noexcept {
    out[0] = '\0';
    // Only device paths are asked about, one at a time; the path goes to blkid as one
    // word of an argument vector, never through a shell.
    if (dev == nullptr || dev[0] != '/' || strchr(dev, '"') != nullptr)
        return -1;
    char cmd[PL_MAX_PATH + 32];
    snprintf(cmd, sizeof cmd, "blkid -s LABEL \"%s\"", dev);
    os_perrno* p = os_popen2(cmd, "r");
    if (p == nullptr) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_popen error: ");
        return -1;
    }
    char* text = os_popen_read_out(p);
    os_pclose(p);
    int r = -1;
    char val[512];
    if (text != nullptr && str_kv_find(text, "\n", ':', dev, val, sizeof val) == 0) {
        const char* eq = strchr(val, '=');
        if (eq != nullptr) {
            str_safecopy_trunc(out, 256, eq + 1);
            str_trim_quotes(out);
            r = 0;
        }
    }
    os_free(text);
    return r;
}

int os_get_vol_info(const char* path, os_vol_info* info) noexcept {
    char mdir[PL_MAX_PATH];
    std::string dev;
    mount_point_of(path, mdir, &dev);  // on failure the nearest existing ancestor stands in
    PAL_DBG("path=[%s] mpath=[%s]\n", path, mdir);
    struct statfs sf {};
    if (statfs(mdir, &sf) != 0)
        return -1;
    memset(info, 0, sizeof *info);
    info->reserved = 0;
    info->max_name = sf.f_namelen != 0 ? static_cast<uint32_t>(sf.f_namelen) : 255;
    const auto bsize = static_cast<uint64_t>(sf.f_bsize);
    info->avail_bytes = static_cast<uint64_t>(sf.f_bavail) * bsize;
    info->free_bytes = static_cast<uint64_t>(sf.f_bfree) * bsize;
    info->total_bytes = static_cast<uint64_t>(sf.f_blocks) * bsize;
    str_safecopy_trunc(info->fs_name, os_fs_type(static_cast<uint32_t>(sf.f_type)));
    // The label is looked up by the device of the mount entry, not by its directory.
    if (!dev.empty())
        os_dev_get_label(dev.c_str(), info->label);
    return 0;
}

int os_statvfs(const char* path, os_statvfs_info* info) noexcept {
    char norm[PL_MAX_PATH];
    path_normalize_copy(path, norm, sizeof norm);
    struct statvfs sv {};
    const int r = statvfs(norm, &sv);
    if (r < 0)
        return r;
    info->bsize = sv.f_bsize;
    info->frsize = sv.f_frsize;
    info->blocks = sv.f_blocks;
    info->bfree = sv.f_bfree;
    info->bavail = sv.f_bavail;
    info->files = sv.f_files;
    info->ffree = sv.f_ffree;
    info->favail = sv.f_favail;
    info->fsid = sv.f_fsid;
    info->flag = sv.f_flag;
    info->namemax = sv.f_namemax;
    return 0;
}

int os_vol_space_check(const char* path, uint64_t need, char* msg) noexcept {
    char dir[PL_MAX_PATH];
    str_safecopy_trunc(dir, path);
    path_dirname_sep(dir);
    // A bare file name lies in the working directory.
    const char* where = dir[0] != '\0' ? dir : ".";
    os_vol_info vi{};
    if (os_get_vol_info(where, &vi) != 0)
        return -1;
    if (vi.free_bytes >= need)
        return 0;
    char free_text[32];
    str_safecopy_trunc(free_text, str_size_human(vi.free_bytes));
    snprintf(msg, PL_MAX_PATH, "%.3900s free=[%s]  need=[%s] not enough space", dir, free_text,
             str_size_human(need));
    return 1;
}

int os_dev_get_mount(const char* dev, const char* field, char* out, size_t size) noexcept {
    const bool want_dir = strcmp(field, "mnt_dir") == 0;
    if (!want_dir && strcmp(field, "mnt_type") != 0)
        return -1;
    std::vector<mount_row> rows;
    if (!read_mounts(&rows)) {
        PAL_ERR("setmntent failed\n");
        return -1;
    }
    for (const mount_row& r : rows) {
        if (r.dev == dev) {
            str_safecopy_trunc(out, size, want_dir ? r.dir.c_str() : r.type.c_str());
            return 0;
        }
    }
    return -1;
}
