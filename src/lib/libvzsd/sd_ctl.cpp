// Remote-disk client, control commands: the formatting helpers, the version gates, the
// work next to the data (hash, count, fill, chains), settings, login change, disk-health
// queries and the commands whose purpose is the server's.
#include "libvzsd/sd_ctl.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "libpal/comm/verr.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"
#include "libvzsd/sd_cli.h"
#include "libvzsd/sd_file.h"

// Turns each control operation into one request of the session, mostly a tab-separated text
// argument, and turns its outcome into 0, a length or a count, or -1 with the reason in the
// session's error record. Operations come in two layers: the _fd forms take a session and a server
// descriptor and do the work, and the handle forms look both up and forward. Checks of version,
// argument length and reply room come before sending where they can, so a refusal there leaves the
// connection as it was. A failed exchange goes through mapped. Hash and count work has an order:
// set up first, then fetch state or digest.
#define SD_LOG(flags, ...) LOG2_AT("sdcli", (flags), __VA_ARGS__)

namespace {

constexpr const char* kGateText = "not supported, please upgrade vzsd to the latest version";

// Fixed text buffers of the command list.
constexpr size_t kBuf8k = 8192;
constexpr size_t kBuf4k = 4096;
constexpr size_t kSmartDev = 4096;
constexpr size_t kSmartLine = 32768;
// The text is enciphered in place inside this buffer, and base64 is longer than the value it
// replaces, so a text that fits on entry can still be refused after its values have grown.
constexpr size_t kSetUserText = 8182;
constexpr size_t kSetUserValue = 4096;
constexpr int32_t kPwritexRoom = 512;
constexpr int32_t kAlgoRoom = 256;

// Memory from os_malloc must go back through os_free, which the default deleter of unique_ptr
// would not do. A null pointer never reaches the deleter.
struct free_deleter {
    void operator()(char* p) const noexcept {
        os_free(p);
    }
};
using text_ptr = std::unique_ptr<char, free_deleter>;

// A formatted text in a buffer sized from what it needs; null when memory runs out.
text_ptr format_sized(const char* fmt, ...) noexcept LOG2_PRINTF_FMT(1, 2);
text_ptr format_sized(const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    // The first pass writes nothing and only measures: vsnprintf with no buffer returns the length
    // without the closing zero, hence the + 1 in the allocation below.
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // A format failure gives null just as a failed allocation does, and both callers report null
    // as a memory error.
    if (n < 0)
        return nullptr;
    text_ptr out(static_cast<char*>(os_malloc(static_cast<size_t>(n) + 1)));
    if (out == nullptr)
        return nullptr;
    // The measuring pass has used up the argument list, so it must be started again; reusing it
    // would read arguments that are already gone.
    va_start(ap, fmt);
    (void)vsnprintf(out.get(), static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    return out;
}

// Strict format into buf; false when the text does not fit (the command is then refused).
bool format_fits(char* buf, size_t size, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(3, 4);
bool format_fits(char* buf, size_t size, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    const int n = str_vsprintf_s(buf, size, fmt, ap);
    va_end(ap);
    // A length equal to size leaves no room for the closing zero and counts as not fitting: with
    // 8192 bytes, 8191 characters pass and 8192 are refused.
    return n >= 0 && static_cast<size_t>(n) < size;
}

// The status into the session's error record; a failed exchange gives the connection up
// (a late reply must never pass for the answer to the next request).
int mapped(vzsd_cli_ctx* s, int st) noexcept {
    vzsd_cli_status(s, st);
    // Callers see only 0 or -1; which status it was can be read only from the session's error
    // record.
    return st == VZSD_OK ? 0 : -1;
}

// The reply data of the last request 8 at zc, delivered length n, as a text of length
// *tl (trailing zero bytes dropped).
int32_t text_len(const void* zc, int32_t n) noexcept {
    const auto* p = static_cast<const char*>(zc);
    // The text ends at the first zero byte, not just before trailing ones: for the 7 bytes "ab",
    // zero, "cd", zero, zero the result is 2. Without a zero all n bytes count, so the text at zc
    // may be unterminated and must be copied by length.
    const void* z = n > 0 ? memchr(p, '\0', static_cast<size_t>(n)) : nullptr;
    return z != nullptr ? static_cast<int32_t>(static_cast<const char*>(z) - p) : n;
}

// One request-8 command whose reply is a state or counter text of the hash and count
// set-ups: "%lld\t%u" of the range.
int range_text(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, int64_t off, uint32_t n, char* out,
               int32_t size) noexcept {
    // Room for the longest case: 20 characters of a 64-bit offset, a tab, 10 digits and the zero
    // make 32.
    char arg[64];
    (void)str_sprintf_s(arg, sizeof arg, "%lld\t%u", static_cast<long long>(off), n);
    // The whole flag is set because a state or counter text is handed back to a later set-up,
    // where a cut one would be wrong. The text length is dropped; an empty text is still a
    // success.
    return vzsd_ctl_ioctl2_text(s, fd, cmd, arg, -1, out, size, true) < 0 ? -1 : 0;
}

// Runs one command line and takes its output as text. The whole flag is off, so output longer than
// the room is cut to size - 1 characters and still counts as success; a caller that parses it must
// allow for that.
int smart(vzsd_cli_ctx* s, uint64_t fd, const char* line, char* out, int32_t size) noexcept {
    return vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_SMART, line, -1, out, size, false) < 0 ? -1 : 0;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------------

int32_t vzsd_ctl_reply_data_len(const vzsd_cli_ctx* s) noexcept {
    // Parses the reply still in the session's buffer a second time, to learn how long its data is
    // whatever room the caller offered. It must therefore run before the next request replaces
    // that reply.
    static constexpr blobmsg_rule kData[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr* tb[3] = {};
    (void)blobmsg_parse(kData, 3, tb, vzsd_reply_body(s),
                        static_cast<unsigned>(vzsd_reply_body_len(s)));
    // A reply without a data field counts as length 0, the same as an empty one.
    return tb[2] != nullptr ? static_cast<int32_t>(blobmsg_data_size(tb[2])) : 0;
}

// Versions are held as 0xMMmmpp00, so a plain comparison orders them: 1.5.3 is 0x01050300 and lies
// below 1.6.2, 0x01060200. func is the public operation's name, so the error record names what the
// caller called and not this helper.
int vzsd_ctl_gate(vzsd_cli_ctx* s, uint32_t ver, const char* func) noexcept {
    if (s->srv_ver >= ver)
        return 0;
    errp_set(s->err, __FILE__, __LINE__, func, VERR_NOT_IMPLEMENTED, "%s", kGateText);
    return -1;
}

// Nothing has been sent at this point, so the error is written directly and not through mapped:
// the connection is still in step and stays open.
int vzsd_ctl_too_long(vzsd_cli_ctx* s, const char* func) noexcept {
    SD_LOG(LOG2_DBG, "%s: argument text too long, not sent\n", func);
    errp_set(s->err, __FILE__, __LINE__, func, VERR_PARAM, "argument text too long");
    return -1;
}

int vzsd_ctl_fctl_text(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const char* text) noexcept {
    // A null text is sent as an empty one. Length -1 goes with zero-terminated texts throughout
    // these commands, and 0 with no argument at all.
    return mapped(s, cli_file_ioctl(s, fd, cmd, text != nullptr ? text : "", -1));
}

// For commands whose answer is only success or failure: no room is offered for reply data, and the
// length that comes back is dropped.
int vzsd_ctl_ioctl2(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const void* data,
                    int32_t len) noexcept {
    int32_t n = 0;
    return mapped(s, cli_ioctl_imp(s, fd, cmd, data, len, nullptr, 0, &n, nullptr));
}

// Returns the length of the text put into out, or -1. whole chooses what happens to a text that
// does not fit: true fails the call, false cuts it. out is always terminated on success.
int vzsd_ctl_ioctl2_text(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const void* data, int32_t len,
                         char* out, int32_t size, bool whole) noexcept {
    if (out == nullptr || size <= 0) {
        errp_set(s->err, __FILE__, __LINE__, __func__, VERR_PARAM, "no room for the reply");
        return -1;
    }
    // No output buffer is passed on; the data is reached through zc instead, so the text can be
    // measured and judged before it is copied.
    const void* zc = nullptr;
    int32_t n = 0;
    const int st = cli_ioctl_imp(s, fd, cmd, data, len, nullptr, size, &n, &zc);
    if (st != VZSD_OK)
        return mapped(s, st);
    int32_t tl = text_len(zc, n);
    // A text of exactly size characters is already too long, since the zero needs a byte. With
    // size 16 and 16 characters, whole fails the call; otherwise 15 characters and the zero are
    // written.
    if (tl >= size) {
        if (whole) {
            // A state text cut at the room could not be resumed from: fail instead.
            out[0] = '\0';
            // The exchange itself succeeded and the reply was read in full, so only the error
            // record is set and the connection is kept.
            errp_set(s->err, __FILE__, __LINE__, __func__, VERR_PARAM,
                     "reply of command %d does not fit %d bytes", cmd, size);
            return -1;
        }
        tl = size - 1;
    }
    memcpy(out, zc, static_cast<size_t>(tl));
    out[tl] = '\0';
    // Success must clear the record too, or the caller would find the error of an earlier
    // operation in it.
    vzsd_cli_set_last_error(s, VZSD_OK);
    return tl;
}

// ---- work next to the data ------------------------------------------------------------------

namespace {
// Sends a batch of binary requests and returns the byte count of the reply data, not 0, so 0 means
// an empty reply and only negative values are failures.
int chain(vzsd_cli_ctx* s, uint64_t fd, int32_t cmd, const void* req, int32_t len, void* out,
          int32_t size) noexcept {
    if (req == nullptr || len < 0 || size < 0) {
        errp_set(s->err, __FILE__, __LINE__, __func__, VERR_PARAM, "bad chain batch");
        return -1;
    }
    int32_t n = 0;
    // With a null out the room is passed as 0 whatever size says, so a caller may send a batch
    // without taking its reply data.
    const int st = cli_ioctl_imp(s, fd, cmd, req, len, out, out != nullptr ? size : 0, &n, nullptr);
    return mapped(s, st) < 0 ? -1 : n;
}
}  // namespace

int vzsd_cli_chain_read_fd(vzsd_cli_ctx* s, uint64_t fd, const void* req, int32_t len, void* out,
                           int32_t size) noexcept {
    return chain(s, fd, VZSD_IOCTL2_CHAIN_READ, req, len, out, size);
}

int vzsd_cli_chain_write_fd(vzsd_cli_ctx* s, uint64_t fd, const void* req, int32_t len, void* out,
                            int32_t size) noexcept {
    return chain(s, fd, VZSD_IOCTL2_CHAIN_WRITE, req, len, out, size);
}

// Fills n bytes at off and returns a count, or -1. Servers before 1.6.2 get the fill value with
// each write; later ones must have been given it by vzsd_cli_bd_ioctl26_fd beforehand, since fill
// is not used on that path.
int64_t vzsd_cli_pwritex_fd(vzsd_cli_ctx* s, uint64_t fd, int32_t fill, uint32_t n,
                            int64_t off) noexcept {
    if (vzsd_ctl_gate(s, VZSD_VER_1_5_2, "vzsd_cli_pwritex") != 0)
        return -1;
    if (s->srv_ver < VZSD_VER_1_6_2) {
        int32_t written = 0;
        const int st = cli_pwritex(s, fd, fill, static_cast<int32_t>(n), off, &written);
        return mapped(s, st) < 0 ? -1 : written;
    }
    // Newer servers take the fill value from the fill set-up, not from this text.
    char arg[64];
    (void)str_sprintf_s(arg, sizeof arg, "%lld\t%u", static_cast<long long>(off), n);
    char reply[kPwritexRoom];
    // The reply is one number, so it must arrive whole: a cut one would still parse, as a smaller
    // count.
    if (vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_PWRITEX, arg, -1, reply, kPwritexRoom, true) < 0)
        return -1;
    // The count comes as decimal text and is returned in 64 bits, unlike the older path, where it
    // is held in an int32_t.
    return str_atoll(reply);
}

// Sets the fill value ahead of the writes. On servers before 1.6.2 it succeeds without sending
// anything, so a caller can run the same set-up and write sequence against either kind.
int vzsd_cli_bd_ioctl26_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t fill, uint32_t bs) noexcept {
    if (s->srv_ver < VZSD_VER_1_6_2)
        return 0;  // older servers take the fill value with every write
    // The argument repeats the descriptor in hexadecimal. The longest text is 16 + 1 + 10 + 1 + 10
    // characters and the zero, 39 bytes.
    char arg[64];
    (void)str_sprintf_s(arg, sizeof arg, "%llx\t%u\t%u", static_cast<unsigned long long>(fd), fill,
                        bs);
    return vzsd_ctl_ioctl2(s, fd, VZSD_IOCTL2_FILL_INIT, arg, -1);
}

// Starts a hash, or resumes one when state holds a text fetched earlier; a null state is sent as
// an empty last field.
int vzsd_cli_hash_init_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t modes, uint32_t bs,
                          uint8_t use_thread_pool, const char* state) noexcept {
    if (vzsd_ctl_gate(s, VZSD_VER_1_5_9, "vzsd_cli_hash_init") != 0)
        return -1;
    // The low ten bits need only the gate above; any higher bit needs a 1.6.3 server. Modes 0x3ff
    // pass on 1.5.9, while 0x400 is refused there before anything is sent.
    if ((modes & ~uint32_t{0x3ff}) != 0 &&
        vzsd_ctl_gate(s, VZSD_VER_1_6_3, "vzsd_cli_hash_init") != 0)
        return -1;
    // Sized from the state text: a resumed hash must never be sent with its state cut.
    text_ptr arg = format_sized("%llx\t%u\t%u\t%u\t%s", static_cast<unsigned long long>(fd), modes,
                                bs, use_thread_pool != 0 ? 1u : 0u, state != nullptr ? state : "");
    if (arg == nullptr)
        return mapped(s, VZSD_MEMORY_ERROR);
    // The text is copied from state only for this call; arg frees it on return, after the exchange
    // has ended.
    return vzsd_ctl_ioctl2(s, fd, VZSD_IOCTL2_HASH_INIT, arg.get(), -1);
}

// Fetches the state text for the range given by off and n. There is no version gate here: the one
// in vzsd_cli_hash_init_fd comes first in the normal order of calls.
int vzsd_cli_hash_get_fd(vzsd_cli_ctx* s, uint64_t fd, int64_t off, uint32_t n, char* out,
                         int32_t size) noexcept {
    return range_text(s, fd, VZSD_IOCTL2_HASH_GET, off, n, out, size);
}

int vzsd_cli_bd_ioctl22_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t mode, char* out,
                           int32_t size) noexcept {
    if (out == nullptr || size <= 0) {
        errp_set(s->err, __FILE__, __LINE__, __func__, VERR_PARAM, "no room for the digest");
        return -1;
    }
    // Holds the 10 digits of the largest mode and the zero.
    char arg[16];
    (void)str_sprintf_s(arg, sizeof arg, "%u", mode);
    // The digest is binary, as the local hash gives it; a room shorter than it fails
    // rather than hand out a cut digest. One byte more room tells the two apart.
    const void* zc = nullptr;
    int32_t n = 0;
    const int st = cli_ioctl_imp(s, fd, VZSD_IOCTL2_HASH_DIGEST, arg, -1, nullptr, size, &n, &zc);
    if (st != VZSD_OK)
        return mapped(s, st);
    // When n equals size the digest may fit exactly or may have been cut, and the data length in
    // the reply itself decides. With room for 16, a 16-byte digest is accepted and a 20-byte one
    // refused. No data at all is refused as well.
    if (n <= 0 || (n == size && vzsd_ctl_reply_data_len(s) > size)) {
        errp_set(s->err, __FILE__, __LINE__, "vzsd_cli_bd_ioctl22", VERR_PARAM,
                 "digest of mode 0x%x does not fit %d bytes", mode, size);
        return -1;
    }
    // Copies exactly n bytes and adds no zero. The caller is not told n, because the return value
    // is 0, so it must know the digest's length from the mode.
    memcpy(out, zc, static_cast<size_t>(n));
    vzsd_cli_set_last_error(s, VZSD_OK);
    return 0;
}

int vzsd_cli_hash_get2_fd(vzsd_cli_ctx* s, uint64_t fd, char* out, int32_t size) noexcept {
    if (vzsd_ctl_gate(s, VZSD_VER_1_6_8, "vzsd_cli_hash_get2") != 0)
        return -1;
    // A null out succeeds once the gate has passed, with nothing sent, so such a call only tells
    // whether the server is new enough.
    if (out == nullptr)
        return 0;
    return vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_HASH_GET2, nullptr, 0, out, size, true) < 0 ? -1
                                                                                               : 0;
}

// Delivers the algorithms the server offers as a bit mask. On failure *mask is left as it was, so
// it must not be read after -1.
int vzsd_cli_get_hash_algo_fd(vzsd_cli_ctx* s, uint64_t fd, uint64_t* mask) noexcept {
    // Servers before 1.6.3 are not asked; they get a fixed mask, and this counts as success.
    if (s->srv_ver < VZSD_VER_1_6_3) {
        *mask = VZSD_HASH_ALGO_OLD;
        return 0;
    }
    char reply[kAlgoRoom];
    if (vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_GET_HASH_ALGO, nullptr, 0, reply, kAlgoRoom, true) <
        0)
        return -1;
    *mask = str_ato64x(reply);
    return 0;
}

// Works like the hash set-up: counters continues an earlier count and null begins a new one. first
// is signed and printed as such.
int vzsd_cli_bcount_init_fd(vzsd_cli_ctx* s, uint64_t fd, int32_t first, uint32_t bs,
                            uint8_t use_thread_pool, const char* counters) noexcept {
    if (vzsd_ctl_gate(s, VZSD_VER_1_6_2, "vzsd_cli_bcount_init") != 0)
        return -1;
    // Sized from the counters text for the same reason as the hash state: a fixed buffer could cut
    // it, and the count would go on from wrong numbers.
    text_ptr arg =
        format_sized("%llx\t%d\t%u\t%d\t%s", static_cast<unsigned long long>(fd), first, bs,
                     use_thread_pool != 0 ? 1 : 0, counters != nullptr ? counters : "");
    if (arg == nullptr)
        return mapped(s, VZSD_MEMORY_ERROR);
    return vzsd_ctl_ioctl2(s, fd, VZSD_IOCTL2_BCOUNT_INIT, arg.get(), -1);
}

// Returns the counters in the form that vzsd_cli_bcount_init_fd takes back as its last argument; a
// text that does not fit fails with -1 and an empty out.
int vzsd_cli_bcount_get_fd(vzsd_cli_ctx* s, uint64_t fd, int64_t off, uint32_t n, char* out,
                           int32_t size) noexcept {
    return range_text(s, fd, VZSD_IOCTL2_BCOUNT_GET, off, n, out, size);
}

// ---- settings, login, server queries --------------------------------------------------------

int vzsd_cli_get_srv_conf_fd(vzsd_cli_ctx* s, uint64_t fd, char* out, int32_t size) noexcept {
    // Returns the text length, not 0, so callers test for a negative value. A longer configuration
    // is cut to size - 1 characters without an error.
    return vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_GET_SRV_CONF, nullptr, 0, out, size, false);
}

// Two results: the return value tells whether the question could be answered, and *refused holds
// the answer. *refused is 0 on failure too, so the return value must be checked first.
int vzsd_cli_readonly_refused_fd(vzsd_cli_ctx* s, uint64_t fd, int32_t* refused) noexcept {
    *refused = 0;
    if (s->srv_ver < VZSD_VER_1_6_1)
        return 0;  // older servers always permit setting read-only
    auto conf = std::unique_ptr<char, free_deleter>(static_cast<char*>(os_malloc(kBuf4k)));
    if (conf == nullptr)
        return mapped(s, VZSD_MEMORY_ERROR);
    if (vzsd_cli_get_srv_conf_fd(s, fd, conf.get(), static_cast<int32_t>(kBuf4k)) < 0)
        return -1;
    char v[32] = "";
    // Only the exact value "0" means refused; a missing key or any other value leaves the answer
    // at permitted.
    if (str_kv_get_line(conf.get(), "allow_set_readonly", v, sizeof v) == 0 && strcmp(v, "0") == 0)
        *refused = 1;
    return 0;
}

namespace {
// Replaces the value of key in the "\n"-joined lines of text with its cipher text.
bool encipher_value(char* text, size_t size, const char* key, const char* value,
                    const char* login_key) noexcept {
    // base64 of as many bytes as the value has characters, and its zero.
    const size_t need = (strlen(value) + 2) / 3 * 4 + 1;
    // For a 5-character value need is (5 + 2) / 3 * 4 + 1 = 9: two groups of four base64
    // characters and the zero.
    text_ptr b64(static_cast<char*>(os_malloc(need)));
    if (b64 == nullptr)
        return false;
    // The line is rewritten only after the encryption worked, so a failed one never puts a
    // half-made value into the text.
    const bool ok = libpwd_encrypt_str(value, login_key, b64.get(), need) == 0 &&
                    str_kv_set(text, size, "\n", URL_QUERY_SET_EXIST, key, b64.get()) == 0;
    // Wiped on both outcomes and before the deleter frees the block, which is why the result is
    // kept in ok instead of being returned at once.
    explicit_bzero(b64.get(), need);
    return ok;
}
}  // namespace

// Changes the server's login. Works on a copy, so the caller's text is not altered, and sends it
// only after each value found in it has been replaced by its cipher text.
int vzsd_cli_set_user_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text,
                         const char* login_key) noexcept {
    if (login_key == nullptr || login_key[0] == '\0') {
        // The values travel enciphered under the login key; a plain login made none, and
        // sending them in the clear is not an option.
        errp_set(s->err, __FILE__, __LINE__, "vzsd_cli_set_user", VERR_PARAM,
                 "no login key: the server's login can only be changed after a handshake "
                 "login");
        return -1;
    }
    // The text and both values share one block, so a single wipe at the end covers them all, on
    // every return path.
    struct work {
        char text[kSetUserText];
        char user[kSetUserValue];
        char passwd[kSetUserValue];
    };
    // The clear values never outlive the call.
    std::unique_ptr<work, void (*)(work*)> w(static_cast<work*>(os_calloc(1, sizeof(work))),
                                             [](work* p) {
                                                 // explicit_bzero is not optimised away, as a memset
                                                 // just before a free may be. It has to run before
                                                 // os_free, since the block must not be touched
                                                 // afterwards.
                                                 if (p != nullptr)
                                                     explicit_bzero(p, sizeof *p);
                                                 os_free(p);
                                             });
    if (w == nullptr)
        return mapped(s, VZSD_MEMORY_ERROR);
    // The whole text must fit. Cutting it could drop the passwd line or shorten a value, and the
    // server would be given a login nobody asked for.
    if (str_safecopy(w->text, text != nullptr ? text : "") != 0)
        return vzsd_ctl_too_long(s, "vzsd_cli_set_user");
    (void)str_kv_get_line(w->text, "user", w->user, sizeof w->user);
    (void)str_kv_get_line(w->text, "passwd", w->passwd, sizeof w->passwd);
    // Each value present is enciphered, also when the other is missing: a password alone
    // must not travel in the clear either.
    if ((w->user[0] != '\0' &&
         !encipher_value(w->text, sizeof w->text, "user", w->user, login_key)) ||
        (w->passwd[0] != '\0' &&
         !encipher_value(w->text, sizeof w->text, "passwd", w->passwd, login_key)))
        return vzsd_ctl_too_long(s, "vzsd_cli_set_user");
    return vzsd_ctl_ioctl2(s, fd, VZSD_IOCTL2_SET_USER, w->text, -1);
}

// There is no size parameter: out must have room for 4096 bytes. A longer reply is cut to 4095
// characters and a zero.
int vzsd_cli_vss_mount_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, char* out) noexcept {
    if (vzsd_ctl_gate(s, VZSD_VER_1_6_7, "vzsd_cli_vss_mount") != 0)
        return -1;
    return vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_VSS_MOUNT, text != nullptr ? text : "", -1, out,
                                static_cast<int32_t>(kBuf4k), false) < 0
               ? -1
               : 0;
}

// Names no device, so it needs none of the buffers and checks of smart_line_run.
int vzsd_cli_smart_scan_fd(vzsd_cli_ctx* s, uint64_t fd, char* out, int32_t size) noexcept {
    return smart(s, fd, "--scan", out, size);
}

namespace {
// The device text (4096) and the line (32768) are copied strictly: a cut device name
// would query another disk, so what does not fit is refused.
struct smart_line {
    char dev[kSmartDev];
    char line[kSmartLine];
};
using smart_ptr = std::unique_ptr<smart_line, void (*)(smart_line*)>;
// About 36 KB, so it goes on the heap. The block is not cleared; smart_line_run writes both parts
// before reading them.
smart_ptr new_smart_line() noexcept {
    return smart_ptr(static_cast<smart_line*>(os_malloc(sizeof(smart_line))),
                     [](smart_line* p) { os_free(p); });
}

// One smartctl run on the server: the device name is copied (bounded) and make writes
// the command line around it; a name or line too long is refused for who.
template <typename Make>
int smart_line_run(vzsd_cli_ctx* s, uint64_t fd, const char* dev, char* out, int32_t size,
                   const char* who, Make make) noexcept {
    smart_ptr w = new_smart_line();
    if (w == nullptr)
        return mapped(s, VZSD_MEMORY_ERROR);
    // The order matters: make reads the device name from w->dev, so it may run only after the copy
    // succeeded, which the short circuit ensures.
    if (str_safecopy(w->dev, dev != nullptr ? dev : "") != 0 ||
        !make(w->line, sizeof w->line, w->dev))
        return vzsd_ctl_too_long(s, who);
    return smart(s, fd, w->line, out, size);
}
}  // namespace

int vzsd_cli_smart_info_fd(vzsd_cli_ctx* s, uint64_t fd, const char* dev, char* out,
                           int32_t size) noexcept {
    return smart_line_run(s, fd, dev, out, size, "vzsd_cli_smart_info",
                          [](char* line, size_t n, const char* d) {
                              // In smartctl terms this turns SMART on for the device, asks for
                              // JSON and prints everything known, so the query can change a
                              // setting of the disk.
                              return format_fits(line, n, "--smart=on -j -a %s", d);
                          });
}

int vzsd_cli_smart_test_fd(vzsd_cli_ctx* s, uint64_t fd, const char* kind, const char* dev,
                           char* out, int32_t size) noexcept {
    // The lambda keeps only the pointer. That is enough because smart_line_run calls it before
    // returning, while kind is still valid.
    const char* k = kind != nullptr ? kind : "";
    return smart_line_run(s, fd, dev, out, size, "vzsd_cli_smart_test",
                          [k](char* line, size_t n, const char* d) {
                              // The first -t force lets the test start even when another is
                              // running; the second names the kind. An overlong kind is caught
                              // here by the line limit, as only dev is copied beforehand.
                              return format_fits(line, n, "-t force -t %s %s", k, d);
                          });
}

int vzsd_cli_smart_abort_fd(vzsd_cli_ctx* s, uint64_t fd, const char* dev, char* out,
                            int32_t size) noexcept {
    return smart_line_run(
        s, fd, dev, out, size, "vzsd_cli_smart_abort",
        [](char* line, size_t n, const char* d) { return format_fits(line, n, "-X %s", d); });
}

// ---- commands whose purpose is the server's -----------------------------------------------

int vzsd_cli_fctl10013_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text) noexcept {
    // This group forwards its text unchanged through cli_file_ioctl, a different request path from
    // the ioctl2 commands below. No version gate and no length limit is applied here.
    return vzsd_ctl_fctl_text(s, fd, VZSD_FCTL_10013, text);
}
int vzsd_cli_fctl10014_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text) noexcept {
    return vzsd_ctl_fctl_text(s, fd, VZSD_FCTL_10014, text);
}
int vzsd_cli_fctl10015_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text) noexcept {
    return vzsd_ctl_fctl_text(s, fd, VZSD_FCTL_10015, text);
}
int vzsd_cli_fctl10042_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text) noexcept {
    return vzsd_ctl_fctl_text(s, fd, VZSD_FCTL_10042, text);
}

int vzsd_cli_fctl10101_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, uint32_t v) noexcept {
    char buf[kBuf8k];
    // The limit covers the joined text: with a 10-digit v, text may have up to 8180 characters,
    // leaving room for the tab, the digits and the zero.
    if (!format_fits(buf, sizeof buf, "%s\t%u", text != nullptr ? text : "", v))
        return vzsd_ctl_too_long(s, __func__);
    return vzsd_ctl_fctl_text(s, fd, VZSD_FCTL_10101, buf);
}

int vzsd_cli_fctl10102_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t v) noexcept {
    char buf[16];
    (void)str_sprintf_s(buf, sizeof buf, "%u", v);
    return vzsd_ctl_fctl_text(s, fd, VZSD_FCTL_10102, buf);
}

int vzsd_cli_fctl10103_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t a, uint32_t b) noexcept {
    // Two numbers of 10 digits, the tab and the zero take 22 bytes.
    char buf[32];
    (void)str_sprintf_s(buf, sizeof buf, "%u\t%u", a, b);
    return vzsd_ctl_fctl_text(s, fd, VZSD_FCTL_10103, buf);
}

int vzsd_cli_fctl10104_fd(vzsd_cli_ctx* s, uint64_t fd, uint32_t v) noexcept {
    char buf[16];
    (void)str_sprintf_s(buf, sizeof buf, "%u", v);
    return vzsd_ctl_fctl_text(s, fd, VZSD_FCTL_10104, buf);
}

int vzsd_cli_fctl10200_fd(vzsd_cli_ctx* s, uint64_t fd) noexcept {
    // Calls cli_file_ioctl directly because vzsd_ctl_fctl_text would turn the null into an empty
    // text; here no argument is meant.
    return mapped(s, cli_file_ioctl(s, fd, VZSD_FCTL_10200, nullptr, 0));
}

int vzsd_cli_ioctl2_10001_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text,
                             vzsd_cli_u64x11* out) noexcept {
    char reply[kBuf4k];
    // The reply must be whole, because a list cut inside a number would still parse and give a
    // wrong last value. *out is touched only after this succeeded.
    if (vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_10001, text != nullptr ? text : "", -1, reply,
                             sizeof reply, true) < 0)
        return -1;
    *out = {};
    // The record was cleared just above and the scan's result is not checked, so slots for which
    // the reply has no number read as 0.
    uint64_t* v = out->v;
    (void)str_scanf_sep_val(reply, "\t", 0, "u64|u64|u64|u64|u64|u64|u64|u64|u64|u64|u64", &v[0],
                            &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
    return 0;
}

// Returns the length of the reply text, which is cut if it does not fit, whereas
// vzsd_cli_ioctl2_10101_fd reduces the same kind of result to 0.
int vzsd_cli_ioctl2_10002_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, char* out,
                             int32_t size) noexcept {
    return vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_10002, text != nullptr ? text : "", -1, out,
                                size, false);
}

int vzsd_cli_ioctl2_10003_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, char* out,
                             int32_t size) noexcept {
    char buf[kBuf8k];
    // The copy is there to enforce the limit: texts above 8191 characters are refused before
    // sending. The "%s" keeps percent signs in the text from being taken as format codes.
    if (!format_fits(buf, sizeof buf, "%s", text != nullptr ? text : ""))
        return vzsd_ctl_too_long(s, __func__);
    return vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_10003, buf, -1, out, size, false);
}

int vzsd_cli_ioctl2_10004_fd(vzsd_cli_ctx* s, uint64_t fd, const char* a, const char* b, char* out,
                             int32_t size) noexcept {
    char buf[kBuf8k];
    // Both parts share one buffer, so together they may have at most 8190 characters beside the
    // tab and the zero. A null part becomes empty but the tab stays, which keeps the field
    // positions.
    if (!format_fits(buf, sizeof buf, "%s\t%s", a != nullptr ? a : "", b != nullptr ? b : ""))
        return vzsd_ctl_too_long(s, __func__);
    return vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_10004, buf, -1, out, size, false);
}

int vzsd_cli_ioctl2_10005_fd(vzsd_cli_ctx* s, uint64_t fd, const char* a, const char* b) noexcept {
    char buf[kBuf8k];
    if (!format_fits(buf, sizeof buf, "%s\t%s", a != nullptr ? a : "", b != nullptr ? b : ""))
        return vzsd_ctl_too_long(s, __func__);
    return vzsd_ctl_ioctl2(s, fd, VZSD_IOCTL2_10005, buf, -1);
}

int vzsd_cli_ioctl2_10101_fd(vzsd_cli_ctx* s, uint64_t fd, const char* text, char* out,
                             int32_t size) noexcept {
    return vzsd_ctl_ioctl2_text(s, fd, VZSD_IOCTL2_10101, text != nullptr ? text : "", -1, out,
                                size, false) < 0
               ? -1
               : 0;
}

int vzsd_cli_ioctl2_10112_fd(vzsd_cli_ctx* s, uint64_t fd) noexcept {
    // Null with length 0 sends the command without an argument.
    return vzsd_ctl_ioctl2(s, fd, VZSD_IOCTL2_10112, nullptr, 0);
}

// ---- the handle forms -------------------------------------------------------------------------

namespace {
// The session and descriptor behind a handle; null for an invalid one (logged).
vzsd_cli_ctx* target(void* h, uint64_t* fd) noexcept {
    *fd = 0;
    return cli_get_ctx(h, fd);
}

// Runs the session-and-descriptor form of an operation for a handle: -1 when the handle
// names no session.
template <typename... Args, typename... Given>
int on_handle(void* h, int (*op)(vzsd_cli_ctx*, uint64_t, Args...), Given&&... given) noexcept {
    // The parameter types come from op and the given values are converted to them at the call, so
    // a wrong argument list fails to compile. The result is an int, so an operation with a 64-bit
    // result cannot go through here.
    uint64_t fd = 0;
    vzsd_cli_ctx* s = target(h, &fd);
    return s != nullptr ? op(s, fd, std::forward<Given>(given)...) : -1;
}
}  // namespace

// This and the next two pass a fixed-size record to vzsd_cli_ioctl with its size, and do not use
// the session forms above.
int vzsd_cli_fstat(void* h, vzsd_cli_stat* st) noexcept {
    return vzsd_cli_ioctl(h, VZSD_IOCTL_FSTAT, st, static_cast<int32_t>(sizeof *st));
}

int vzsd_cli_set_times(void* h, const vzsd_cli_times* t) noexcept {
    return vzsd_cli_ioctl(h, VZSD_IOCTL_SET_TIMES, const_cast<vzsd_cli_times*>(t),
                          static_cast<int32_t>(sizeof *t));
}

int vzsd_cli_range_op(void* h, int32_t type, int64_t offset, int64_t len) noexcept {
    // Offset and length travel as unsigned 64-bit values and are not checked here; an offset of -1
    // would go out as 2^64 - 1.
    vzsd_cli_range r{type, static_cast<uint64_t>(offset), static_cast<uint64_t>(len)};
    return vzsd_cli_ioctl(h, VZSD_IOCTL_RANGE_OP, &r, static_cast<int32_t>(sizeof r));
}

int32_t vzsd_cli_get_pack_type(vzsd_cli_file* h) noexcept {
    // Answered from the session record without a request. A null handle, or one without a session,
    // gives -1.
    return h != nullptr && h->ctx != nullptr ? h->ctx->pack.id : -1;
}

int vzsd_cli_chain_read(void* h, const void* req, int32_t len, void* rep, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_chain_read_fd, req, len, rep, size);
}

int vzsd_cli_chain_write(void* h, const void* req, int32_t len, void* rep, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_chain_write_fd, req, len, rep, size);
}

// Written out instead of using on_handle, because the result is 64 bits wide and the handle's own
// wr_timeout is needed.
int64_t vzsd_cli_pwritex(vzsd_cli_file* h, int32_t fill, uint32_t len, int64_t offset) noexcept {
    uint64_t fd = 0;
    vzsd_cli_ctx* s = target(h, &fd);
    if (s == nullptr)
        return -1;
    // vzsd_cli_pwritex_fd makes the same check again, but it has to come first here too, or a
    // server that is too old would be sent the time-out before the refusal.
    if (vzsd_ctl_gate(s, VZSD_VER_1_5_2, "vzsd_cli_pwritex") != 0)
        return -1;
    if (h->wr_timeout != 0) {
        // As for every write: the server's write time-out goes first, once.
        (void)vzsd_cli_set_fd_write_timeout(h, s->write_timeout);
        // Cleared whatever the outcome of the call above, so a failed attempt does not stop this
        // write and is not repeated before the next one.
        h->wr_timeout = 0;
    }
    return vzsd_cli_pwritex_fd(s, fd, fill, len, offset);
}

int vzsd_cli_bd_ioctl26(vzsd_cli_file* h, uint32_t fill, uint32_t bs) noexcept {
    return on_handle(h, vzsd_cli_bd_ioctl26_fd, fill, bs);
}

int vzsd_cli_hash_init(vzsd_cli_file* h, uint32_t modes, uint32_t bs, uint8_t use_thread_pool,
                       const char* state) noexcept {
    return on_handle(h, vzsd_cli_hash_init_fd, modes, bs, use_thread_pool, state);
}

int vzsd_cli_hash_get(vzsd_cli_file* h, int64_t off, uint32_t len, char* out,
                      int32_t size) noexcept {
    return on_handle(h, vzsd_cli_hash_get_fd, off, len, out, size);
}

int vzsd_cli_bd_ioctl22(vzsd_cli_file* h, uint32_t mode, void* out, int32_t size) noexcept {
    // out is void* because the digest is raw bytes; the cast only matches the session form, and no
    // closing zero is written.
    return on_handle(h, vzsd_cli_bd_ioctl22_fd, mode, static_cast<char*>(out), size);
}

int vzsd_cli_hash_get2(vzsd_cli_file* h, char* out, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_hash_get2_fd, out, size);
}

int vzsd_cli_get_hash_algo(vzsd_cli_file* h, uint64_t* mask) noexcept {
    return on_handle(h, vzsd_cli_get_hash_algo_fd, mask);
}

int vzsd_cli_bcount_init(vzsd_cli_file* h, int32_t first, uint32_t bs, uint8_t use_thread_pool,
                         const char* counters) noexcept {
    return on_handle(h, vzsd_cli_bcount_init_fd, first, bs, use_thread_pool, counters);
}

int vzsd_cli_bcount_get(vzsd_cli_file* h, int64_t off, uint32_t len, char* out,
                        int32_t size) noexcept {
    return on_handle(h, vzsd_cli_bcount_get_fd, off, len, out, size);
}

int vzsd_cli_get_srv_conf(void* h, char* out, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_get_srv_conf_fd, out, size);
}

int vzsd_cli_readonly_refused(void* h, int32_t* refused) noexcept {
    return on_handle(h, vzsd_cli_readonly_refused_fd, refused);
}

int vzsd_cli_set_user(void* h, const char* text) noexcept {
    uint64_t fd = 0;
    vzsd_cli_ctx* s = target(h, &fd);
    // The key comes from the session, which on_handle could not pass along, so the lookup is done
    // here. After a plain login the key is empty and the session form refuses the call.
    return s != nullptr ? vzsd_cli_set_user_fd(s, fd, text, s->login_key) : -1;
}

int vzsd_cli_lsblk(vzsd_cli_ctx* s, char* out, int32_t size) noexcept {
    // Takes the session itself, so no handle needs to be open. Bad arguments give -1 without a
    // word in the error record, since there may be no session to hold one.
    if (s == nullptr || out == nullptr || size <= 0)
        return -1;
    return mapped(s, cli_lsblk(s, out, size));
}

int vzsd_cli_vss_mount(void* h, const char* text, char* out) noexcept {
    // As in the session form, out must have room for 4096 bytes, because no size is passed.
    return on_handle(h, vzsd_cli_vss_mount_fd, text, out);
}

int vzsd_cli_smart_scan(void* h, char* out, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_smart_scan_fd, out, size);
}

int vzsd_cli_smart_info(void* h, const char* dev, char* out, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_smart_info_fd, dev, out, size);
}

int vzsd_cli_smart_test(void* h, const char* kind, const char* dev, char* out,
                        int32_t size) noexcept {
    return on_handle(h, vzsd_cli_smart_test_fd, kind, dev, out, size);
}

int vzsd_cli_smart_abort(void* h, const char* dev, char* out, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_smart_abort_fd, dev, out, size);
}

// From here on each handle form only looks up the session and forwards. A handle without a session
// gives -1 with nothing sent and no error record written, as there is no session to write it to.
int vzsd_cli_fctl10013(void* h, const char* text) noexcept {
    return on_handle(h, vzsd_cli_fctl10013_fd, text);
}
int vzsd_cli_fctl10014(void* h, const char* text) noexcept {
    return on_handle(h, vzsd_cli_fctl10014_fd, text);
}
int vzsd_cli_fctl10015(void* h, const char* text) noexcept {
    return on_handle(h, vzsd_cli_fctl10015_fd, text);
}
int vzsd_cli_fctl10042(void* h, const char* text) noexcept {
    return on_handle(h, vzsd_cli_fctl10042_fd, text);
}
int vzsd_cli_fctl10101(void* h, const char* text, uint32_t v) noexcept {
    return on_handle(h, vzsd_cli_fctl10101_fd, text, v);
}
int vzsd_cli_fctl10102(void* h, uint32_t v) noexcept {
    return on_handle(h, vzsd_cli_fctl10102_fd, v);
}
int vzsd_cli_fctl10103(void* h, uint32_t a, uint32_t b) noexcept {
    return on_handle(h, vzsd_cli_fctl10103_fd, a, b);
}
int vzsd_cli_fctl10104(void* h, uint32_t v) noexcept {
    return on_handle(h, vzsd_cli_fctl10104_fd, v);
}
int vzsd_cli_fctl10200(void* h) noexcept {
    return on_handle(h, vzsd_cli_fctl10200_fd);
}
int vzsd_cli_ioctl2_10001(void* h, const char* text, vzsd_cli_u64x11* out) noexcept {
    return on_handle(h, vzsd_cli_ioctl2_10001_fd, text, out);
}
int vzsd_cli_ioctl2_10002(void* h, const char* text, char* out, int32_t size) noexcept {
    // The result is passed through unchanged, so a success returns the text length and must be
    // tested as not negative, not as equal to 0.
    return on_handle(h, vzsd_cli_ioctl2_10002_fd, text, out, size);
}
int vzsd_cli_ioctl2_10003(void* h, const char* text, char* out, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_ioctl2_10003_fd, text, out, size);
}
int vzsd_cli_ioctl2_10004(void* h, const char* a, const char* b, char* out, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_ioctl2_10004_fd, a, b, out, size);
}
int vzsd_cli_ioctl2_10005(void* h, const char* a, const char* b) noexcept {
    return on_handle(h, vzsd_cli_ioctl2_10005_fd, a, b);
}
int vzsd_cli_ioctl2_10101(void* h, const char* text, char* out, int32_t size) noexcept {
    return on_handle(h, vzsd_cli_ioctl2_10101_fd, text, out, size);
}
int vzsd_cli_ioctl2_10112(void* h) noexcept {
    return on_handle(h, vzsd_cli_ioctl2_10112_fd);
}
