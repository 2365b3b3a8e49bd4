// Test server, control side: the commands on one open file (see srv_ctl.h).
#include "srv_ctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "libpal/comm/errp.h"
#include "libpal/comm/verr.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/string/str_num.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"

namespace {

// Room for state texts: every mode's state line, and the P lists of a long range.
constexpr size_t kStateRoom = 64 * 1024;
constexpr size_t kListRoom = 16 * 1024 * 1024;

// Also drops data already put in the reply, so an error goes out with its text alone.
void fail(srv_ctl_reply* r, int32_t eno, const std::string& text) {
    r->eno = eno;
    r->text = text;
    r->data.clear();
}
// Falls back to VERR_GENERAL when the engine failed without setting a code, because
// srv_ctl_ioctl2() takes an eno of 0 for success.
void fail_errp(srv_ctl_reply* r, const errp& e, const char* what) {
    fail(r, e.code != 0 ? e.code : VERR_GENERAL,
         std::string(what) + ": " + (e.msg[0] != '\0' ? e.msg : verr2str(e.code)));
}

// Transfers on the file of a srv_ctl_file (the handle of every engine below).
int64_t fd_pread(void* h, void* buf, size_t len, int64_t off) {
    int64_t done = 0;
    while (static_cast<size_t>(done) < len) {
        const ssize_t r = ::pread(static_cast<srv_ctl_file*>(h)->fd, static_cast<char*>(buf) + done,
                                  len - static_cast<size_t>(done), off + done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += r;
    }
    return done;
}
// Unlike the read, an error after a part was written returns the count so far; -1 means nothing
// was written.
int64_t fd_pwrite(void* h, const void* buf, size_t len, int64_t off) {
    int64_t done = 0;
    while (static_cast<size_t>(done) < len) {
        const ssize_t r =
            ::pwrite(static_cast<srv_ctl_file*>(h)->fd, static_cast<const char*>(buf) + done,
                     len - static_cast<size_t>(done), off + done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return done > 0 ? done : -1;
        done += r;
    }
    return done;
}
// Turns the errno of the last failed transfer into a portable code and text. It must run before
// another call changes errno, hence the copy on entry.
int fd_vperror(void* h, errp* e) {
    (void)h;
    const int eno = errno;
    ERRP_SET(e, os_verr_get(eno) != 0 ? os_verr_get(eno) : VERR_GENERAL, "%s", strerror(eno));
    return 0;
}

// Splits data at its first n tabs: n + 1 fields, the last holding the rest (state texts
// are free text). False when there are fewer tabs.
bool split_tabs(std::string_view data, size_t n, std::vector<std::string>* out) {
    out->clear();
    while (out->size() < n) {
        const size_t t = data.find('\t');
        if (t == std::string_view::npos)
            return false;
        out->emplace_back(data.substr(0, t));
        data.remove_prefix(t + 1);
    }
    out->emplace_back(data);
    return true;
}
// The text of a request's data: up to its first zero byte.
std::string text_of(std::string_view data) {
    const size_t z = data.find('\0');
    return std::string(data.substr(0, z));
}

// The argument has five tab-separated fields, of which the second to fifth are used: mode, block
// size, "1" for the thread pool, and a saved state to go on from, which may hold tabs itself. An
// empty state is passed as null.
void hash_init(srv_ctl_file* f, const std::string& arg, srv_ctl_reply* r) {
    std::vector<std::string> v;
    if (!split_tabs(arg, 4, &v))
        return fail(r, VERR_PARAM, "hash set-up: bad argument");
    // The old hash is freed before the new one is opened, so after a failed set-up there is none
    // and hash_get() refuses until a set-up succeeds.
    if (f->hash != nullptr) {
        file_hash_free(f->hash);
        f->hash = nullptr;
    }
    file_hash_param p{};
    p.mode = str_ato32u(v[1].c_str());
    p.handle = f;
    p.read = fd_pread;
    p.vperror = fd_vperror;
    p.block_size = str_ato32u(v[2].c_str());
    p.use_thread_pool = v[3] == "1" ? 1 : 0;
    p.one_task = p.use_thread_pool == 0 ? 1 : 0;
    p.ctx_str = v[4].empty() ? nullptr : v[4].c_str();
    struct stat st {};
    // The size at set-up time; 0 when the file is empty or its size can't be read.
    p.size_limit = ::fstat(f->fd, &st) == 0 && st.st_size > 0 ? st.st_size : 0;
    errp e{};
    f->hash = file_hash_open(&p, &e);
    if (f->hash == nullptr)
        fail_errp(r, e, "hash set-up");
}

// A hash or count range must lie inside the file as it is now: one that passes its end is
// answered with a clear refusal at once (what = "hash" or "count"). True when it fits.
bool range_fits(srv_ctl_file* f, const char* what, int64_t off, uint32_t len, srv_ctl_reply* r) {
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) {
        fail(r, VERR_DEV_IO, std::string(what) + " range: fstat: " + strerror(errno));
        return false;
    }
    // Only a regular file has a size to compare with. For other types, such as a block device,
    // size is -1 and just a negative offset is refused.
    const int64_t size = S_ISREG(st.st_mode) ? st.st_size : -1;
    // Compares len with the room left instead of adding off and len, which could overflow. For a
    // file of 100 bytes, offset 90 with len 10 fits and len 11 doesn't; offset 100 is refused even
    // with len 0.
    if (off < 0 || (size >= 0 && (off >= size || static_cast<int64_t>(len) > size - off))) {
        char text[160];
        snprintf(text, sizeof text,
                 "%s range offset=%" PRId64 " len=%u passes the end of the file (%" PRId64
                 " bytes)",
                 what, off, len, size);
        fail(r, VERR_EOF, text);
        return false;
    }
    return true;
}

// Feeds one range, given as offset and length, to the hash made by hash_init() and answers with
// the state text after it. The state is kept in f, so successive ranges build on each other.
void hash_get(srv_ctl_file* f, const std::string& arg, srv_ctl_reply* r) {
    std::vector<std::string> v;
    if (f->hash == nullptr || !split_tabs(arg, 1, &v))
        return fail(r, VERR_PARAM, "hash range: no hash set up or bad argument");
    const int64_t off = str_atoll(v[0].c_str());
    const uint32_t len = str_ato32u(v[1].c_str());
    if (!range_fits(f, "hash", off, len, r))
        return;
    // The cast to unsigned is sound because range_fits() has already turned down negative offsets.
    if (file_hash_cal(f->hash, static_cast<uint64_t>(off), len) < 0)
        return fail(r, VERR_DEV_IO, "hash range failed");
    std::vector<char> out(kStateRoom);
    if (file_hash_get_str(f->hash, out.data(), out.size()) < 0)
        return fail(r, VERR_PARAM, "state text too long");
    r->data = out.data();
}

// Answers with the raw digest bytes of one mode. Since they may include zero bytes, they are
// copied by length and not as text.
void hash_digest(srv_ctl_file* f, const std::string& arg, srv_ctl_reply* r) {
    unsigned char out[HASH_MODE_LINE_MAX];
    if (f->hash == nullptr)
        return fail(r, VERR_PARAM, "no hash set up");
    const int n = file_hash_get_digest(f->hash, str_ato32u(arg.c_str()), out, sizeof out);
    const hash_mode_info* m = nullptr;
    // Takes the first entry of the mode table whose bit is set in the argument; its digest_len
    // decides how many bytes go out. When no bit fits, m stays null and the request is refused.
    for (size_t i = 0; i < HASH_MODE_COUNT; i++)
        if ((hash_mode_at(i)->bit & str_ato32u(arg.c_str())) != 0) {
            m = hash_mode_at(i);
            break;
        }
    if (n < 0 || m == nullptr)
        return fail(r, VERR_PARAM, "no digest for that mode");
    r->data.assign(reinterpret_cast<const char*>(out), m->digest_len);
}

void hash_lists(srv_ctl_file* f, srv_ctl_reply* r) {
    if (f->hash == nullptr)
        return fail(r, VERR_PARAM, "no hash set up");
    std::vector<char> out(kListRoom);
    if (file_hash_get_pstr(f->hash, out.data(), out.size()) < 0)
        return fail(r, VERR_PARAM, "block digest lists too long");
    r->data = out.data();
}

// Takes the same five fields as hash_init(), but counting has no mode, so the second is passed
// over. Here too the old counter is freed first, and a failed set-up leaves none behind.
void bcount_init(srv_ctl_file* f, const std::string& arg, srv_ctl_reply* r) {
    std::vector<std::string> v;
    if (!split_tabs(arg, 4, &v))
        return fail(r, VERR_PARAM, "count set-up: bad argument");
    if (f->bcount != nullptr) {
        file_bcount_free(f->bcount);
        f->bcount = nullptr;
    }
    file_bcount_param p{};
    p.handle = f;
    p.read = fd_pread;
    p.vperror = fd_vperror;
    p.block_size = str_ato32u(v[2].c_str());
    p.use_thread_pool = v[3] == "1" ? 1 : 0;
    p.ctx_str = v[4].empty() ? nullptr : v[4].c_str();
    errp e{};
    f->bcount = file_bcount_open(&p, &e);
    if (f->bcount == nullptr)
        fail_errp(r, e, "count set-up");
}

// The counting twin of hash_get(): the counter in f carries on from range to range, and the answer
// is its text after this one.
void bcount_get(srv_ctl_file* f, const std::string& arg, srv_ctl_reply* r) {
    std::vector<std::string> v;
    if (f->bcount == nullptr || !split_tabs(arg, 1, &v))
        return fail(r, VERR_PARAM, "count range: no count set up or bad argument");
    const int64_t off = str_atoll(v[0].c_str());
    const uint32_t len = str_ato32u(v[1].c_str());
    if (!range_fits(f, "count", off, len, r))
        return;
    if (file_bcount_cal(f->bcount, static_cast<uint64_t>(off), len) < 0)
        return fail(r, VERR_DEV_IO, "count range failed");
    std::vector<char> out(kStateRoom);
    if (file_bcount_get_str(f->bcount, out.data(), out.size()) < 0)
        return fail(r, VERR_PARAM, "counter text too long");
    r->data = out.data();
}

// Uses the second and third fields of the argument. The result is kept in fill_ready, which
// fill_write() checks, so a write after a failed set-up is refused.
void fill_init(srv_ctl_file* f, const std::string& arg, srv_ctl_reply* r) {
    std::vector<std::string> v;
    if (!split_tabs(arg, 2, &v))
        return fail(r, VERR_PARAM, "fill set-up: bad argument");
    errp e{};
    f->fill.e = &e;
    f->fill.write = fd_pwrite;
    f->fill.vperror = fd_vperror;
    const int rc = pwritex_init(&f->fill, f, static_cast<int32_t>(str_ato32u(v[1].c_str())),
                                str_ato32u(v[2].c_str()));
    // The error record is a local variable, so the pointer to it is cleared before this function
    // returns; fill_write() sets its own for each call.
    f->fill.e = nullptr;
    f->fill_ready = rc == 0;
    if (rc != 0)
        fail_errp(r, e, "fill set-up");
}

// Takes offset and length from the argument and writes through the fill state, which calls
// fd_pwrite() with f as its handle. The answer is the returned count as decimal text.
void fill_write(srv_ctl_file* f, const std::string& arg, srv_ctl_reply* r) {
    std::vector<std::string> v;
    if (!f->fill_ready || !split_tabs(arg, 1, &v))
        return fail(r, VERR_PARAM, "fill write: no fill set up or bad argument");
    errp e{};
    f->fill.e = &e;
    const int64_t n = pwritex_exec(&f->fill, str_atoll(v[0].c_str()), str_ato32u(v[1].c_str()));
    f->fill.e = nullptr;
    if (n < 0)
        return fail_errp(r, e, "fill write");
    r->data = std::to_string(n);
}

constexpr file_chain_ops kChainOps = {fd_pread, fd_pwrite, fd_vperror};

// The batch is passed on as raw bytes with its full length, not cut at the first zero as the text
// arguments are. olen sets the size of the reply buffer, and a negative one gives no room at all.
// The reply is exactly the n bytes reported.
void chain(srv_ctl_file* f, bool write, std::string_view batch, int32_t olen, srv_ctl_reply* r) {
    std::vector<char> rep(static_cast<size_t>(olen > 0 ? olen : 0));
    errp e{};
    const int n = write ? file_chain_cpwrite_buf(f, &kChainOps, batch.data(),
                                                 static_cast<uint32_t>(batch.size()), rep.data(),
                                                 static_cast<uint32_t>(rep.size()), &e)
                        : file_chain_cpread_buf(f, &kChainOps, batch.data(),
                                                static_cast<uint32_t>(batch.size()), rep.data(),
                                                static_cast<uint32_t>(rep.size()), &e);
    if (n < 0)
        return fail_errp(r, e, write ? "chain write" : "chain read");
    r->data.assign(rep.data(), static_cast<size_t>(n));
}

// Commands whose purpose is a real server host's: the text is kept for the tests and
// answered with a canned text. Nothing received is ever handed to a shell.
void canned(srv_ctl_file* f, int32_t cmd, std::string_view data, srv_ctl_reply* r) {
    f->last_cmd = cmd;
    f->last_text = text_of(data);
    r->data = SRV_CTL_CANNED;
}

}  // namespace

// Frees the engines but doesn't close fd, which they use for their transfers.
srv_ctl_file::~srv_ctl_file() {
    if (hash != nullptr)
        file_hash_free(hash);
    if (bcount != nullptr)
        file_bcount_free(bcount);
    pwritex_destroy(&fill);
}

// Entry point for commands that return data. Each helper fills r or calls fail(); the end of this
// function then fits the data to what the client can take. Which command must come first is kept
// in f: 10103 before 10104, 10105 and 10113, 10106 before 10107, and 10109 before 10108.
void srv_ctl_ioctl2(srv_ctl_file* f, int32_t cmd, std::string_view data, int32_t olen,
                    srv_ctl_reply* r) {
    *r = {};
    const std::string arg = text_of(data);
    switch (cmd) {
        case 10103:
            hash_init(f, arg, r);
            break;
        case 10104:
            hash_get(f, arg, r);
            break;
        case 10105:
            hash_digest(f, arg, r);
            break;
        case 10113:
            hash_lists(f, r);
            break;
        case 10106:
            bcount_init(f, arg, r);
            break;
        case 10107:
            bcount_get(f, arg, r);
            break;
        case 10109:
            fill_init(f, arg, r);
            break;
        case 10108:
            fill_write(f, arg, r);
            break;
        case 10110: {
            // Lower-case hex without a 0x prefix. A 64-bit value needs at most 16 digits and the
            // closing zero, so 32 bytes are enough.
            char hex[32];
            snprintf(hex, sizeof hex, "%" PRIx64, SRV_CTL_HASH_ALGO);
            r->data = hex;
            break;
        }
        case 10114:
        case 10115:
            // Both commands share one function; 10115 is the writing one. It gets data and not
            // arg, because the batch may contain zero bytes.
            chain(f, cmd == 10115, data, olen, r);
            break;
        case 10001:
            f->last_cmd = cmd;
            f->last_text = arg;
            // Eleven zeros separated by tabs, a fixed answer that doesn't depend on the request.
            r->data = "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0";
            break;
        case 10002:
        case 10003:
        case 10004:
        case 10005:
        case 10100:
        case 10101:
        case 10111:
        case 10112:
            canned(f, cmd, data, r);
            break;
        default:
            fail(r, VERR_NOT_SUPPORTED, "unknown command " + std::to_string(cmd));
            break;
    }
    // A longer answer is cut without an error: with olen 5, "hello world" goes out as "hello". A
    // negative olen means no limit here.
    if (r->eno == 0 && olen >= 0 && r->data.size() > static_cast<size_t>(olen))
        r->data.resize(static_cast<size_t>(olen));  // the client's room
    if (r->eno != 0)
        r->data.clear();
}

// Known commands are just noted in last_cmd and last_text and succeed without data; nothing is
// done to the open file. A number may mean something else here than in srv_ctl_ioctl2(): 10103
// sets up a hash there and is merely noted here.
void srv_ctl_fctl(srv_ctl_file* f, int32_t cmd, std::string_view data, srv_ctl_reply* r) {
    *r = {};
    switch (cmd) {
        case 10013:
        case 10014:
        case 10015:
        case 10042:
        case 10101:
        case 10102:
        case 10103:
        case 10104:
        case 10200:
            f->last_cmd = cmd;
            f->last_text = text_of(data);
            break;
        default:
            fail(r, VERR_NOT_SUPPORTED, "unknown command " + std::to_string(cmd));
            break;
    }
}
