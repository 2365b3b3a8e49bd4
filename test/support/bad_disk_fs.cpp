// A FUSE file system with one read-only file, "disk": the bytes of an image, except that
// every read touching one of the given sectors fails with EIO, as a damaged disk does.
// Reads bypass the page cache (direct_io), so each read the test makes reaches it.
// Usage: bad_disk_fs <image> <mount point> <sector,sector,...> [sector size]
// It runs in the foreground until the mount point is unmounted (fusermount3 -u).
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<char> g_data;
std::set<long long> g_bad;
long long g_sector = 512;

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/disk") != 0)
        return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(g_data.size());
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "disk", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    if (strcmp(path, "/disk") != 0)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EACCES;
    fi->direct_io = 1;
    return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info*) {
    const auto total = static_cast<long long>(g_data.size());
    if (off >= total)
        return 0;
    const long long n = std::min<long long>(static_cast<long long>(size), total - off);
    const long long first = off / g_sector;
    const long long last = (off + n - 1) / g_sector;
    auto it = g_bad.lower_bound(first);
    if (it != g_bad.end() && *it <= last)
        return -EIO;
    memcpy(buf, g_data.data() + off, static_cast<size_t>(n));
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    std::ifstream f(argv[1], std::ios::binary);
    g_data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty())
            g_bad.insert(atoll(item.c_str()));
    if (argc > 4)
        g_sector = atoll(argv[4]);
    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    char arg0[] = "bad_disk_fs";
    char fg[] = "-f";
    char single[] = "-s";
    char* args[] = {arg0, fg, single, argv[2], nullptr};
    return fuse_main(4, args, &ops, nullptr);
}
