// The test server's file requests: open (10, 24, 25), close (11), read (12, 29) and write
// (13, 30) with packed data, fsync (14), seek (15), ftruncate (16), descriptor information
// (19), metadata (6, 7, 21, 26, 28), file-system space (5), and the per-descriptor
// time-outs of request 20 (commands 10100 and 10105, kept and recorded only).
//
// Every path is resolved beneath the server's root with openat2 (RESOLVE_BENEATH): ".."
// past the root, absolute symbolic links and magic links are refused. Failures answer
// with the portable code (verr.h) of the OS error.
//
// Open flags of request 10 (and "flag" of 25) are the portable file flags: 0x1 read,
// 0x2 write, 0x4 read-write, 0x8 create, 0x10 append, 0x20 truncate, 0x40 direct
// (ignored); 0x80000 (a path list) is not served. Metadata "type": 1 regular file,
// 2 directory, 3 block device, 4 character device, 5 symbolic link, 0 other.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "libpal/comm/verr.h"
#include "libpal/string/str_vector.h"
#include "vzsd_server.h"

namespace {

constexpr int64_t kMaxPiece = 64 << 20;  // largest read or write one request may ask for
constexpr int32_t kCmdReadTimeout = 10100;
constexpr int32_t kCmdWriteTimeout = 10105;

struct open_file {
    int fd = -1;
    int32_t read_timeout_ms = 0;   // set by command 10100
    int32_t write_timeout_ms = 0;  // set by command 10105
};

// Descriptors of one connection, closed with it.
struct file_state {
    std::map<int64_t, open_file> files;
    int64_t next = 1;  // 0 names the session itself
    ~file_state() {
        for (auto& [id, f] : files)
            ::close(f.fd);
    }
};

file_state& files_of(vzsd_srv_session& s) {
    auto& p = s.ext["file"];
    if (!p)
        p = std::make_shared<file_state>();
    return *static_cast<file_state*>(p.get());
}

// The open file of the request's "fd", or null with the error set.
open_file* file_of(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int64_t id = 0;
    if (!rq.i64("fd", &id)) {
        out.set_error(VERR_PARAM, "missing field fd");
        return nullptr;
    }
    auto& fs = files_of(s);
    auto it = fs.files.find(id);
    if (it == fs.files.end()) {
        out.set_error(-4, "Invalid handle.");  // portable code "Invalid handle."
        return nullptr;
    }
    return &it->second;
}

bool need_root(vzsd_srv_session& s, vzsd_srv_reply& out) {
    if (s.srv->root_fd() >= 0)
        return true;
    out.set_error(VERR_NOT_SUPPORTED, "no root directory served");
    return false;
}

int posix_flags(int64_t portable) {
    int f = O_RDONLY;
    if ((portable & 0x4) != 0 || ((portable & 0x1) != 0 && (portable & 0x2) != 0))
        f = O_RDWR;
    else if ((portable & 0x2) != 0)
        f = O_WRONLY;
    if ((portable & 0x8) != 0)
        f |= O_CREAT;
    if ((portable & 0x10) != 0)
        f |= O_APPEND;
    if ((portable & 0x20) != 0)
        f |= O_TRUNC;
    return f;
}

void add_file(vzsd_srv_session& s, int fd, vzsd_srv_reply& out) {
    auto& fs = files_of(s);
    const int64_t id = fs.next++;
    fs.files[id].fd = fd;
    out.put_i64("fd", id);
}

void open_path(vzsd_srv_session& s, const std::string& path, int flags, int mode,
               vzsd_srv_reply& out) {
    if (!need_root(s, out))
        return;
    const int fd = vzsd_srv_open_beneath(s.srv, path, flags, mode);
    if (fd < 0) {
        vzsd_srv_os_error(out, "open");
        return;
    }
    add_file(s, fd, out);
}

void srv_open(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    std::string path;
    int64_t mode = 0;
    if (!rq.str("path", &path) || !rq.i64("mode", &mode)) {
        out.set_error(VERR_PARAM, "missing field");
        return;
    }
    if ((mode & 0x80000) != 0) {
        out.set_error(VERR_NOT_SUPPORTED, "path lists are not served");
        return;
    }
    open_path(s, path, posix_flags(mode), 0644, out);
}

void srv_open2(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    std::string path;
    int32_t flag = 0, mode = 0;
    if (!rq.str("path", &path) || !rq.i32("flag", &flag) || !rq.i32("mode", &mode)) {
        out.set_error(VERR_PARAM, "missing field");
        return;
    }
    open_path(s, path, posix_flags(flag), mode != 0 ? (mode & 07777) : 0644, out);
}

// The parameters of a Windows file open, mapped to their POSIX meaning.
void srv_wopen(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    std::string path;
    int32_t access = 0, share = 0, disp = 0, attrib = 0;
    int64_t tmpl = 0;
    if (!rq.str("path", &path) || !rq.i32("desire_access", &access) ||
        !rq.i32("share_mode", &share) || !rq.i32("creat_disp", &disp) ||
        !rq.i32("flag_attrib", &attrib) || !rq.i64("temp_handle", &tmpl)) {
        out.set_error(VERR_PARAM, "missing field");
        return;
    }
    const auto a = static_cast<uint32_t>(access);
    const bool rd = (a & 0x80000000u) != 0 || (a & 0x10000000u) != 0;
    const bool wr = (a & 0x40000000u) != 0 || (a & 0x10000000u) != 0;
    int flags = rd && wr ? O_RDWR : (wr ? O_WRONLY : O_RDONLY);
    switch (disp) {
        case 1:
            flags |= O_CREAT | O_EXCL;
            break;  // CREATE_NEW
        case 2:
            flags |= O_CREAT | O_TRUNC;
            break;  // CREATE_ALWAYS
        case 3:
            break;  // OPEN_EXISTING
        case 4:
            flags |= O_CREAT;
            break;  // OPEN_ALWAYS
        case 5:
            flags |= O_TRUNC;
            break;  // TRUNCATE_EXISTING
        default:
            out.set_error(VERR_PARAM, "creat_disp");
            return;
    }
    open_path(s, path, flags, 0644, out);
}

void srv_close(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int64_t id = 0;
    if (file_of(s, rq, out) == nullptr)
        return;
    rq.i64("fd", &id);
    auto& fs = files_of(s);
    const int fd = fs.files[id].fd;
    fs.files.erase(id);
    if (::close(fd) != 0)
        vzsd_srv_os_error(out, "close");
}

// Reads up to n bytes at off (or at the file position for off -1), short only at the end.
ssize_t read_some(int fd, unsigned char* buf, size_t n, int64_t off) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = off < 0
                              ? ::read(fd, buf + got, n - got)
                              : ::pread(fd, buf + got, n - got, off + static_cast<int64_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// The piece of a read or write: its "len", and its "offset" when the request's code is
// the positioned form's (else *off stays -1). False with the reply's error set.
bool piece_of(const vzsd_srv_req& rq, uint8_t positioned, int32_t* len, int64_t* off,
              vzsd_srv_reply& out) {
    if (!rq.i32("len", len) || (rq.code == positioned && !rq.i64("offset", off))) {
        out.set_error(VERR_PARAM, "missing field");
        return false;
    }
    if (*len < 0 || *len > kMaxPiece || (rq.code == positioned && *off < 0)) {
        out.set_error(VERR_PARAM, "len or offset out of range");
        return false;
    }
    return true;
}

void srv_read(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    open_file* f = file_of(s, rq, out);
    if (f == nullptr)
        return;
    int32_t len = 0;
    int64_t off = -1;
    if (!piece_of(rq, 29, &len, &off, out))
        return;
    std::vector<unsigned char> buf(static_cast<size_t>(len));
    const ssize_t got = read_some(f->fd, buf.data(), buf.size(), off);
    if (got < 0) {
        vzsd_srv_os_error(out, "read");
        return;
    }
    std::vector<unsigned char> packed;
    if (!s.pack_data(buf.data(), static_cast<size_t>(got), &packed)) {
        out.set_error(VERR_GENERAL, "pack failed");
        return;
    }
    out.put_i32("len", static_cast<int32_t>(got));
    out.put_i32("flags", 0);
    out.put_bin("data", packed.data(), packed.size());
}

void srv_write(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    open_file* f = file_of(s, rq, out);
    if (f == nullptr)
        return;
    int32_t len = 0, flags = 0;
    int64_t off = -1;
    const unsigned char* data = nullptr;
    uint32_t n = 0;
    if (!rq.i32("flags", &flags) || !rq.bin("data", &data, &n)) {
        out.set_error(VERR_PARAM, "missing field");
        return;
    }
    if (!piece_of(rq, 30, &len, &off, out))
        return;
    std::vector<unsigned char> plain(static_cast<size_t>(len));
    const int64_t got = s.unpack_data(data, n, plain.data(), plain.size());
    if (got != len) {
        out.set_error(VERR_PROTOCOL, "packed data does not give len bytes");
        return;
    }
    size_t put = 0;
    while (put < plain.size()) {
        const ssize_t w = off < 0 ? ::write(f->fd, plain.data() + put, plain.size() - put)
                                  : ::pwrite(f->fd, plain.data() + put, plain.size() - put,
                                             off + static_cast<int64_t>(put));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        put += static_cast<size_t>(w);
    }
    if (put == 0 && !plain.empty()) {
        vzsd_srv_os_error(out, "write");
        return;
    }
    out.put_i32("len", static_cast<int32_t>(put));
}

void srv_fsync(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    open_file* f = file_of(s, rq, out);
    if (f != nullptr && ::fsync(f->fd) != 0)
        vzsd_srv_os_error(out, "fsync");
}

void srv_seek(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    open_file* f = file_of(s, rq, out);
    if (f == nullptr)
        return;
    int64_t off = 0, mode = 0;
    if (!rq.i64("offset", &off) || !rq.i64("mode", &mode)) {
        out.set_error(VERR_PARAM, "missing field");
        return;
    }
    if (mode < 0 || mode > 2) {
        out.set_error(VERR_PARAM, "seek mode");
        return;
    }
    const int whence = mode == 0 ? SEEK_SET : (mode == 1 ? SEEK_CUR : SEEK_END);
    const off_t r = ::lseek(f->fd, off, whence);
    if (r < 0) {
        vzsd_srv_os_error(out, "lseek");
        return;
    }
    out.put_i64("offset", r);
}

void srv_ftruncate(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    open_file* f = file_of(s, rq, out);
    if (f == nullptr)
        return;
    int64_t len = 0;
    if (!rq.i64("len", &len)) {
        out.set_error(VERR_PARAM, "missing field");
        return;
    }
    if (::ftruncate(f->fd, len) != 0)
        vzsd_srv_os_error(out, "ftruncate");
}

// Size in bytes: the file's length, or a block device's capacity.
int64_t size_of(int fd, const struct stat& st) {
    if (S_ISBLK(st.st_mode)) {
        uint64_t n = 0;
        if (ioctl(fd, BLKGETSIZE64, &n) == 0)
            return static_cast<int64_t>(n);
    }
    return st.st_size;
}

// The open file of the request's "fd" and its status, or null with the error set.
open_file* file_stat_of(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out,
                        struct stat* st) {
    open_file* f = file_of(s, rq, out);
    if (f != nullptr && ::fstat(f->fd, st) != 0) {
        vzsd_srv_os_error(out, "fstat");
        return nullptr;
    }
    return f;
}

void srv_get_info(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    struct stat st {};
    open_file* f = file_stat_of(s, rq, out, &st);
    if (f == nullptr)
        return;
    int sector = 512;
    if (S_ISBLK(st.st_mode))
        ioctl(f->fd, BLKSSZGET, &sector);
    const off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
    out.put_i32("type", vzsd_srv_type_of(st.st_mode));
    out.put_i64("len", size_of(f->fd, st));
    out.put_i64("offset", pos < 0 ? 0 : pos);
    out.put_i32("sector_bytes", sector);
    out.put_str("info", S_ISBLK(st.st_mode) ? "bd_type=disk" : "bd_type=file");
}

// The stat reply; the longer form when the server's version is at least 1.5.3.
void put_stat(vzsd_srv_session& s, int fd, const struct stat& st, vzsd_srv_reply& out) {
    out.put_i32("type", vzsd_srv_type_of(st.st_mode));
    out.put_i32("attrib_mode", static_cast<int32_t>(st.st_mode));
    out.put_i32("uid", static_cast<int32_t>(st.st_uid));
    out.put_i32("gid", static_cast<int32_t>(st.st_gid));
    out.put_i64("len", size_of(fd, st));
    out.put_i64("time_access", st.st_atim.tv_sec);
    out.put_i64("time_write", st.st_mtim.tv_sec);
    out.put_i64("time_create", st.st_ctim.tv_sec);
    if (str_version_cmp(s.srv->version().c_str(), "1.5.3") < 0)
        return;
    out.put_i32("time_access_ns", static_cast<int32_t>(st.st_atim.tv_nsec));
    out.put_i32("time_write_ns", static_cast<int32_t>(st.st_mtim.tv_nsec));
    out.put_i32("time_create_ns", static_cast<int32_t>(st.st_ctim.tv_nsec));
    out.put_i64("st_nlink", static_cast<int64_t>(st.st_nlink));
    out.put_i64("st_dev", static_cast<int64_t>(st.st_dev));
    out.put_i64("st_rdev", static_cast<int64_t>(st.st_rdev));
    out.put_i64("st_ino", static_cast<int64_t>(st.st_ino));
    out.put_i64("st_blksize", static_cast<int64_t>(st.st_blksize));
    out.put_i64("st_blocks", static_cast<int64_t>(st.st_blocks));
}

// The request's "path" opened beneath the root for a look at it (O_PATH): the descriptor,
// or -1 with the reply's error set; what names the call in an OS error.
int path_fd(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out, const char* what,
            std::string* path) {
    if (!rq.str("path", path)) {
        out.set_error(VERR_PARAM, "missing field path");
        return -1;
    }
    if (!need_root(s, out))
        return -1;
    const int fd = vzsd_srv_open_beneath(s.srv, *path, O_PATH, 0);
    if (fd < 0)
        vzsd_srv_os_error(out, what);
    return fd;
}

void srv_stat_path(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    std::string path;
    const int fd = path_fd(s, rq, out, "stat", &path);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        vzsd_srv_os_error(out, "stat");
    } else if (S_ISBLK(st.st_mode)) {
        // A block device's capacity needs a real descriptor.
        const int dfd = vzsd_srv_open_beneath(s.srv, path, O_RDONLY, 0);
        put_stat(s, dfd >= 0 ? dfd : fd, st, out);
        if (dfd >= 0)
            ::close(dfd);
    } else {
        put_stat(s, fd, st, out);
    }
    ::close(fd);
}

void srv_fstat(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    struct stat st {};
    open_file* f = file_stat_of(s, rq, out, &st);
    if (f == nullptr)
        return;
    put_stat(s, f->fd, st, out);
}

const char* fs_name(long type) {
    switch (static_cast<unsigned long>(type)) {
        case 0xEF53:
            return "ext4";
        case 0x01021994:
            return "tmpfs";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        case 0x794c7630:
            return "overlay";
        default:
            return "unknown";
    }
}

void srv_statfs(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    std::string path;
    const int fd = path_fd(s, rq, out, "statfs", &path);
    if (fd < 0)
        return;
    struct statfs sf {};
    const int r = ::fstatfs(fd, &sf);
    ::close(fd);
    if (r != 0) {
        vzsd_srv_os_error(out, "statfs");
        return;
    }
    const auto bs = static_cast<int64_t>(sf.f_bsize);
    out.put_i32("flags", static_cast<int32_t>(sf.f_flags));
    out.put_i32("name_len", static_cast<int32_t>(sf.f_namelen));
    out.put_i64("avail_bytes", static_cast<int64_t>(sf.f_bavail) * bs);
    out.put_i64("free_bytes", static_cast<int64_t>(sf.f_bfree) * bs);
    out.put_i64("total_bytes", static_cast<int64_t>(sf.f_blocks) * bs);
    out.put_str("fs_name", fs_name(sf.f_type));
    out.put_str("vol_name", "");
}

// Commands 10100 and 10105: "%d" milliseconds for the descriptor, kept (this server does
// not time its own transfers out); the recorder keeps what was asked.
void srv_fd_timeout(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    open_file* f = file_of(s, rq, out);
    if (f == nullptr)
        return;
    int32_t cmd = 0;
    rq.i32("cmd", &cmd);
    const unsigned char* p = nullptr;
    uint32_t n = 0;
    if (!rq.bin("data", &p, &n) || n == 0 || n > 16 || p[n - 1] != 0) {
        out.set_error(VERR_PARAM, "time-out text");
        return;
    }
    char* end = nullptr;
    const long ms = strtol(reinterpret_cast<const char*>(p), &end, 10);
    if (end == reinterpret_cast<const char*>(p) || *end != '\0' || ms < 0 || ms > INT32_MAX) {
        out.set_error(VERR_PARAM, "time-out text");
        return;
    }
    (cmd == kCmdReadTimeout ? f->read_timeout_ms : f->write_timeout_ms) = static_cast<int32_t>(ms);
}

}  // namespace

int vzsd_srv_open_beneath(const vzsd_server* srv, const std::string& path, int flags, int mode) {
    if (srv->root_fd() < 0 || path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    size_t i = 0;
    while (i < path.size() && path[i] == '/')
        ++i;
    const std::string rel = i < path.size() ? path.substr(i) : ".";
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? static_cast<uint64_t>(mode) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, srv->root_fd(), rel.c_str(), &how, sizeof how);
        if (fd < 0 && errno == EINTR)
            continue;
        return static_cast<int>(fd);
    }
}

void vzsd_srv_add_file(vzsd_srv_table& t) {
    t.req[5] = srv_statfs;
    t.req[6] = srv_stat_path;
    t.req[7] = srv_stat_path;
    t.req[10] = srv_open;
    t.req[11] = srv_close;
    t.req[12] = srv_read;
    t.req[13] = srv_write;
    t.req[14] = srv_fsync;
    t.req[15] = srv_seek;
    t.req[16] = srv_ftruncate;
    t.req[19] = srv_get_info;
    t.req[21] = srv_fstat;
    t.req[24] = srv_wopen;
    t.req[25] = srv_open2;
    t.req[26] = srv_fstat;
    t.req[28] = srv_stat_path;
    t.req[29] = srv_read;
    t.req[30] = srv_write;
    t.cmd20[kCmdReadTimeout] = srv_fd_timeout;
    t.cmd20[kCmdWriteTimeout] = srv_fd_timeout;
}

int vzsd_srv_file_fd(vzsd_srv_session& s, int64_t id) {
    auto& fs = files_of(s);
    const auto it = fs.files.find(id);
    return it != fs.files.end() ? it->second.fd : -1;
}
