// The test server's directories and path commands: directory listings (requests 41, 42
// and 44, 43; request 8 command 10050 moves a listing) in batches of entry lines, the
// removal commands (request 20, 10036 and 10037), the path times (10029, 10030) and the
// other path commands, which are recorded and answered without effect. Every path is
// resolved beneath the server's root.
//
// An entry line: type, attrib_mode, uid, gid, time_access, time_write, time_create, len,
// then (servers from 1.5.3) time_access_ns, time_write_ns, time_create_ns, st_nlink,
// st_dev, st_rdev, st_ino, st_blksize, st_blocks, then the name and a second text (the
// target of a symbolic link), tab-separated. Names are written with backslash escapes for
// the backslash, tab, newline, carriage return, double quote and other control bytes, so
// no name can split a line or a field.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_vector.h"
#include "vzsd_server.h"

namespace {

// One directory entry as it was when the directory was opened. link stays empty unless the entry
// is a symbolic link whose target could be read.
struct entry {
    std::string name;
    std::string link;
    struct stat st {};
};

// A snapshot of a directory; pos is the index of the next entry to send. Changes on disk after the
// open do not show up in it.
struct listing {
    std::vector<entry> entries;
    size_t pos = 0;
};

struct dir_state {
    std::map<int64_t, listing> dirs;
    // Ids start at 1 and are not reused after a close, so an old id cannot reach a newer listing.
    int64_t next = 1;
};
dir_state& dirs_of(vzsd_srv_session& s) {
    auto& p = s.ext["dir"];
    if (!p)
        p = std::make_shared<dir_state>();
    return *static_cast<dir_state*>(p.get());
}

void os_error(vzsd_srv_reply& out, const char* what) {
    // Saved first, because the calls that build the text may change errno.
    const int eno = errno;
    out.set_error(vzsd_srv_errcode(eno), std::string(what) + ": " + strerror(eno));
}

// The backslash is escaped as well, so a name holding a real backslash and "t" stays distinct from
// one holding a tab. Byte 0x01 becomes \x01 and 0x7f becomes \x7f; bytes from 0x80 up pass
// unchanged, so UTF-8 names stay readable.
std::string escaped(const std::string& text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and pass the
    // c < 0x20 test.
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\x22";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// The wire's type number. Kinds without one, such as FIFOs and sockets, give 0.
int type_of(mode_t m) {
    if (S_ISREG(m))
        return 1;
    if (S_ISDIR(m))
        return 2;
    if (S_ISBLK(m))
        return 3;
    if (S_ISCHR(m))
        return 4;
    if (S_ISLNK(m))
        return 5;
    return 0;
}

// Numbers are decimal, the mode included: a regular file with mode 0644 starts with "1", then
// 33188 (octal 100644). The time_create field carries st_ctim, the inode change time. With newer
// set, nine more fields precede the name, which moves from the 9th to the 18th field.
std::string line_of(const entry& e, bool newer) {
    const struct stat& st = e.st;
    std::string l = std::to_string(type_of(st.st_mode)) + "\t" + std::to_string(st.st_mode) + "\t" +
                    std::to_string(st.st_uid) + "\t" + std::to_string(st.st_gid) + "\t" +
                    std::to_string(st.st_atim.tv_sec) + "\t" + std::to_string(st.st_mtim.tv_sec) +
                    "\t" + std::to_string(st.st_ctim.tv_sec) + "\t" + std::to_string(st.st_size);
    if (newer)
        l += "\t" + std::to_string(st.st_atim.tv_nsec) + "\t" + std::to_string(st.st_mtim.tv_nsec) +
             "\t" + std::to_string(st.st_ctim.tv_nsec) + "\t" + std::to_string(st.st_nlink) + "\t" +
             std::to_string(st.st_dev) + "\t" + std::to_string(st.st_rdev) + "\t" +
             std::to_string(st.st_ino) + "\t" + std::to_string(st.st_blksize) + "\t" +
             std::to_string(st.st_blocks);
    return l + "\t" + escaped(e.name) + "\t" + escaped(e.link) + "\n";
}

// Reads the whole directory at once and keeps it under a new id; later requests work on that copy.
// Entries stay in readdir order. The listing is stored only when complete, so a failed open leaves
// no id behind.
void srv_opendir(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    std::string path, pattern;
    if (!rq.str("path", &path) || !rq.str("pattern", &pattern))
        return out.set_error(VERR_PARAM, "missing field");
    const int fd = vzsd_srv_open_beneath(s.srv, path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return os_error(out, "opendir");
    // On success d owns fd and closedir closes both; only on failure is fd still ours to close.
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return os_error(out, "opendir");
    }
    listing l;
    while (const dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        entry e;
        e.name = de->d_name;
        // Relative to the open directory and without following links, so a link is listed as
        // itself. An entry that cannot be examined, for instance because it was just removed, is
        // left out.
        if (fstatat(dirfd(d), de->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(e.st.st_mode)) {
            char t[4096];
            const ssize_t n = readlinkat(dirfd(d), de->d_name, t, sizeof t);
            if (n > 0)
                e.link.assign(t, static_cast<size_t>(n));
        }
        l.entries.push_back(std::move(e));
    }
    closedir(d);
    // pattern: not served (the listing is whole); recorded by the recorder.
    auto& ds = dirs_of(s);
    const int64_t id = ds.next++;
    ds.dirs[id] = std::move(l);
    out.put_i64("fd", id);
}

// The pointer stays valid until this listing is erased; adding others to the map does not move it.
// *id is filled for srv_closedir, which erases by it.
listing* listing_of(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out, int64_t* id) {
    if (!rq.i64("fd", id)) {
        out.set_error(VERR_PARAM, "missing field fd");
        return nullptr;
    }
    auto& ds = dirs_of(s);
    const auto it = ds.dirs.find(*id);
    if (it == ds.dirs.end()) {
        out.set_error(-4, "Invalid handle.");
        return nullptr;
    }
    return &it->second;
}

// Sends as many whole entry lines as fit in "len" bytes, counted before packing, and moves pos
// past them. With a capacity of 100 and lines of 60 and 50 bytes, the first batch holds only the
// first line.
void srv_readdir(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int64_t id = 0;
    int32_t cap = 0;
    listing* l = listing_of(s, rq, out, &id);
    if (l == nullptr)
        return;
    // Rejecting values below 2 also keeps negative ones out of the casts to size_t below.
    if (!rq.i32("len", &cap) || cap <= 1)
        return out.set_error(VERR_PARAM, "bad batch capacity");
    const bool newer = rq.code == 44;  // the request names the entry form it reads
    std::string text;
    while (l->pos < l->entries.size()) {
        const std::string line = line_of(l->entries[l->pos], newer);
        if (text.size() + line.size() > static_cast<size_t>(cap))
            break;
        text += line;
        l->pos++;
    }
    // An empty line marks the end, if a byte is left for it. Lines of 60 and 40 bytes fill a
    // capacity of 100 exactly, so the mark then comes alone in the next batch. Reading on past the
    // end gives the mark again.
    if (l->pos == l->entries.size() && text.size() < static_cast<size_t>(cap))
        text += "\n";  // the end of the listing
    // Empty here means that the next entry alone exceeds the capacity. pos has not moved, so a
    // request with a larger "len" can still get it.
    if (text.empty())
        return out.set_error(VERR_PARAM, "an entry does not fit the batch");
    std::vector<unsigned char> packed;
    if (!s.pack_data(text.data(), text.size(), &packed))
        return out.set_error(VERR_GENERAL, "packing failed");
    // "len" is the size before packing, which differs from the size of "data" when the codec
    // shrinks it.
    out.put_i32("len", static_cast<int32_t>(text.size()));
    out.put_bin("data", packed.data(), packed.size());
}

void srv_closedir(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int64_t id = 0;
    if (listing_of(s, rq, out, &id) != nullptr)
        dirs_of(s).dirs.erase(id);
}

std::string text_of(const vzsd_srv_req& rq) {
    const unsigned char* p = nullptr;
    uint32_t n = 0;
    if (!rq.bin("data", &p, &n))
        return {};
    const std::string d(reinterpret_cast<const char*>(p), n);
    return d.substr(0, d.find('\0'));
}

void srv_seekdir(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int64_t id = 0;
    listing* l = listing_of(s, rq, out, &id);
    if (l == nullptr)
        return;
    const uint64_t i = str_ato64u(text_of(rq).c_str());
    // An index past the end is clamped to it, so the next read returns just the end mark. The
    // comparison is done in 64 bits, before the cast.
    l->pos = i < l->entries.size() ? static_cast<size_t>(i) : l->entries.size();
    out.put_bin("data", "", 0);
}

// "path\tflag": removes a file (10037) or a directory (10036) beneath the root.
void srv_remove(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int32_t cmd = 0;
    rq.i32("cmd", &cmd);
    const std::string t = text_of(rq);
    // The last tab separates the flag, so tabs within the path are kept. The flag's value is not
    // used.
    const size_t tab = t.rfind('\t');
    if (tab == std::string::npos)
        return out.set_error(VERR_PARAM, "bad argument");
    const std::string path = t.substr(0, tab);
    const size_t slash = path.find_last_of('/');
    // "a/b" splits into "a" and "b"; "b" and "/b" both give an empty parent, opened below as "/".
    // A path ending in a slash leaves an empty name and is refused.
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // unlinkat gets this name without the beneath-root lookup, so it must be a plain entry of the
    // opened parent; ".." would name a directory above it.
    if (name.empty() || name == "." || name == "..")
        return out.set_error(VERR_PARAM, "bad path");
    const int dfd =
        vzsd_srv_open_beneath(s.srv, parent.empty() ? "/" : parent, O_RDONLY | O_DIRECTORY, 0);
    if (dfd < 0)
        return os_error(out, "remove");
    const int r = unlinkat(dfd, name.c_str(), cmd == 10036 ? AT_REMOVEDIR : 0);
    // Reported before the close below, which could change errno.
    if (r != 0)
        os_error(out, "remove");
    ::close(dfd);
}

// "path\tatime\tmtime\tctime\tans\tmns\tcns": the access and write times of a path.
void srv_path_times(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    str_vector v{};
    const std::string t = text_of(rq);
    // Exactly seven fields are required, so a path that contains a tab is refused.
    if (str_vector_split(t.c_str(), "\t", &v) != 0 || v.count != 7) {
        str_vector_destroy(&v);
        return out.set_error(VERR_PARAM, "bad argument");
    }
    const int fd = vzsd_srv_open_beneath(s.srv, v.items[0], O_PATH, 0);
    // Access time from fields 1 and 4, write time from 2 and 5. Fields 3 and 6, the change time,
    // are not read: utimensat has no way to set it.
    timespec ts[2] = {
        {static_cast<time_t>(str_ato64u(v.items[1])), static_cast<long>(str_ato32u(v.items[4]))},
        {static_cast<time_t>(str_ato64u(v.items[2])), static_cast<long>(str_ato32u(v.items[5]))}};
    str_vector_destroy(&v);
    if (fd < 0)
        return os_error(out, "times");
    char proc[64];
    // futimens does not accept an O_PATH descriptor, so the times are set through its /proc link.
    // That reaches the very file opened beneath the root, without looking the path up again.
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (utimensat(AT_FDCWD, proc, ts, 0) != 0)
        os_error(out, "times");
    ::close(fd);
}

// Path commands whose purpose is a real server host's: recorded, answered without effect.
void srv_path_other(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    (void)s;
    (void)rq;
    (void)out;
}

// Request 9: data under a name of a path; unpacked and checked, kept nowhere.
void srv_set_path_data(vzsd_srv_session& s, const vzsd_srv_req& rq, vzsd_srv_reply& out) {
    int32_t len = 0;
    const unsigned char* p = nullptr;
    uint32_t n = 0;
    std::string path;
    if (!rq.str("path", &path) || !rq.i32("len", &len) || !rq.bin("data", &p, &n) || len < 0)
        return out.set_error(VERR_PARAM, "missing field");
    // The extra byte keeps the buffer non-empty when len is 0 and leaves room for a result longer
    // than len to show as a mismatch.
    std::vector<unsigned char> plain(static_cast<size_t>(len) + 1);
    if (s.unpack_data(p, n, plain.data(), plain.size()) != len)
        return out.set_error(VERR_PARAM, "data does not unpack to its length");
    out.put_i32("len", len);
}

}  // namespace

void vzsd_srv_add_dir(vzsd_srv_table& t) {
    t.req[41] = srv_opendir;
    // 42 and 44 share a handler, which picks the short or the long entry line by rq.code; likewise
    // srv_remove tells 10036 from 10037 by the request's "cmd".
    t.req[42] = srv_readdir;
    t.req[44] = srv_readdir;
    t.req[43] = srv_closedir;
    t.req[9] = srv_set_path_data;
    t.cmd8[10050] = srv_seekdir;
    t.cmd20[10036] = srv_remove;
    t.cmd20[10037] = srv_remove;
    t.cmd20[10029] = srv_path_times;
    t.cmd20[10030] = srv_path_times;
    for (int32_t cmd : {10016, 10018, 10019, 10020, 10021, 10022, 10023, 10024, 10025, 10026, 10027,
                        10028, 10035})
        t.cmd20[cmd] = srv_path_other;
}
