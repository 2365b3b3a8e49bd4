// Opening a device by name: resolving the name, the device options of its query
// (cipher, open-flag words, sector size, partition, sector offset, time-outs), choosing
// and opening the driver, settling the sector size and installing the volume window.
// bd_open2s is the one open; the other forms wrap it.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "libblock/block.h"
#include "libblock/block_client.h"
#include "libblock/block_int.h"
#include "libblock/block_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

constexpr size_t kKeyBufSize = 64;
constexpr size_t kKeyBytes = 32;

// The time-outs a name gets when neither it nor the client configuration gives them.
void default_timeouts(char* url) {
    url_set_query_int(url, "connect_timeout", 6, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "read_timeout", 15, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "write_timeout", 8, URL_QUERY_SET_NOT_EXIST);
}

// True the first time this process meets the device (the name up to its query) with a
// key of this length: a run opens its devices again for retries and partition lookups,
// and the warning is said once. Only a digest of the name is kept.
bool first_key_warning(const char* url, int len) {
    static std::mutex mu;
    static std::array<size_t, 64> seen{};
    static size_t used = 0;
    const char* q = std::strchr(url, '?');
    const std::string_view head(url,
                                q != nullptr ? static_cast<size_t>(q - url) : std::strlen(url));
    const size_t h = std::hash<std::string_view>{}(head) ^ (static_cast<size_t>(len) << 1U);
    std::lock_guard<std::mutex> lock(mu);
    if (std::find(seen.begin(), seen.begin() + static_cast<ptrdiff_t>(used), h) !=
        seen.begin() + static_cast<ptrdiff_t>(used))
        return false;
    if (used < seen.size())
        seen[used++] = h;
    return true;
}

// A key that is not 32 bytes, said at the console's default level (without the key):
// the device name with its secrets hidden, the length and what is done with it.
void warn_key_length(const char* url, int len) {
    if (!first_key_warning(url, len))
        return;
    // The name without its query (which holds the key), its password hidden.
    auto head = std::make_unique<char[]>(URL_TEXT_SIZE);
    auto shown = std::make_unique<char[]>(URL_TEXT_SIZE);
    str_safecopy_trunc(head.get(), URL_TEXT_SIZE, url);
    if (char* q = std::strchr(head.get(), '?'))
        *q = '\0';
    str_hide_secrets(head.get(), shown.get(), URL_TEXT_SIZE);
    if (len > static_cast<int>(kKeyBytes))
        BLK_LOG(LOG2_ERR,
                "warning: [%s] encryption key (key=) has %d bytes (%d hex digits): cut to its "
                "first 32 bytes (64 hex digits)\n",
                shown.get(), len, 2 * len);
    else
        BLK_LOG(LOG2_ERR,
                "warning: [%s] encryption key (key=) has %d bytes (%d hex digits): padded with "
                "zero bytes to 32 bytes (64 hex digits)\n",
                shown.get(), len, 2 * len);
}

// Opens and keys the sector cipher of the options alg and key: 0, or -1 with e filled
// (the cipher opened before a bad key is closed again).
int open_cipher(bd_dev* dev, const char* url, const char* alg, errp* e) {
    // The algorithm is one of the values the device name hides: the messages show it as
    // the name does.
    char item[64];
    char shown[64];
    str_sprintf_s2(item, sizeof item, "alg=%s", alg);
    str_hide_secrets(item, shown, sizeof shown);
    const bd_cipher_ops* ops = bd_cipher_hook();
    if (ops == nullptr) {
        ERRP_SET(e, VERR_NOT_SUPPORTED,
                 "Not supported: the sector cipher is not part of this build (%s)", shown);
        return -1;
    }
    void* ctx = ops->open(alg);
    if (ctx == nullptr) {
        ERRP_SET(e, VERR_PARAM, "Unsupported encryption algorithm (%s)", shown);
        return -1;
    }
    char text[2 * kKeyBufSize + 2];
    url_get_query_str(url, "key", "", text, sizeof text);
    unsigned char key[kKeyBufSize] = {};
    const ptrdiff_t n = text[0] != '\0' ? str_hex_decode_bin(text, 0, key, sizeof key) : -1;
    int r = -1;
    if (n <= 0) {
        ERRP_SET(e, VERR_PARAM, "Invalid parameter: the encryption key is invalid");
    } else {
        // Data encrypted with keys of other lengths must stay readable: such a key is
        // used as it always was, and the user is told how.
        if (n != static_cast<ptrdiff_t>(kKeyBytes))
            warn_key_length(url, static_cast<int>(n));
        if (ops->setkey(ctx, key) < 0)
            ERRP_SET(e, VERR_PARAM, "Invalid parameter: the encryption key was refused");
        else
            r = 0;
    }
    explicit_bzero(key, sizeof key);
    explicit_bzero(text, sizeof text);
    if (r < 0) {
        ops->close(ctx);
        return -1;
    }
    dev->cipher = ctx;
    return 0;
}

// The partition of vol_idx: its byte start and size; 0 or -1 with e filled.
int lookup_volume(char* url, int vol_idx, int64_t* start, int64_t* size, errp* e) {
    const bd_volume_fn fn = bd_volume_hook();
    if (fn == nullptr) {
        ERRP_SET(e, VERR_NOT_SUPPORTED,
                 "Not supported: partition selection (vol_idx=%d) is not part of this build",
                 vol_idx);
        return -1;
    }
    // The partition reader opens the same name again: without a partition there.
    url_set_query_int(url, "vol_idx", 0, URL_QUERY_SET_EXIST);
    errp pe{};
    const int r = fn(url, vol_idx, start, size, &pe);
    url_set_query_int(url, "vol_idx", vol_idx, URL_QUERY_SET_EXIST);
    if (r < 0 || *start < 0 || *size < 0) {
        ERRP_SET(e, VERR_PARAM, "%s", errp_msg(&pe));
        return -1;
    }
    return 0;
}

struct options {
    uint32_t flags;  // the caller's flags with the "flags" words
    int vol_idx;
    int64_t part_start;
    int64_t part_size;
    int64_t sector_off;
};

// The numeric device options and the values each may take. A value that is not a plain
// decimal number, or lies outside its range, fails the open: it is never taken as 0 or
// cut to fit, so that a mistyped partition or offset cannot select the whole device.
struct num_option {
    const char* key;
    int64_t min;
    int64_t max;
};
constexpr num_option kSectorSizeOpt{"sector_size", 512, 65536};
constexpr num_option kVolIdxOpt{"vol_idx", 0, INT32_MAX};
constexpr num_option kSectorOffOpt{"sector_off", 0, INT64_MAX};
constexpr num_option kTimeoutOpts[] = {
    {"connect_timeout", 0, INT32_MAX},
    {"read_timeout", 0, INT32_MAX},
    {"write_timeout", 0, INT32_MAX},
};

// The value of a numeric option: def when the key is absent or empty, else the value
// when it is a decimal number (an optional sign, digits, nothing else) inside the
// option's range. 0, or -1 with e filled.
int num_option_get(const char* url, const num_option& o, int64_t def, int64_t* out, errp* e) {
    char text[64];
    url_get_query_str(url, o.key, "", text, sizeof text);
    *out = def;
    if (text[0] == '\0') {
        // Absent or empty: the default. A value too long for the buffer reads as empty
        // too; a longer look tells the two apart.
        if (!url_query_has_key(url, o.key))
            return 0;
        std::unique_ptr<char[]> whole(new (std::nothrow) char[URL_PART_SIZE]);
        if (!whole) {
            ERRP_SET(e, VERR_NO_MEMORY, nullptr);
            return -1;
        }
        url_get_query_str(url, o.key, "", whole.get(), URL_PART_SIZE);
        if (whole[0] == '\0')
            return 0;
        ERRP_SET(e, VERR_PARAM,
                 "Invalid parameter: %s is too long to be a number (valid values: %lld-%lld)",
                 o.key, static_cast<long long>(o.min), static_cast<long long>(o.max));
        return -1;
    }
    const char* p = text;
    const bool neg = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    bool ok = *p >= '0' && *p <= '9';
    uint64_t v = 0;
    for (; ok && *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) {
            ok = false;
            break;
        }
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    int64_t value = 0;
    if (ok) {
        if (neg)
            ok = v <= static_cast<uint64_t>(INT64_MAX) + 1;
        else
            ok = v <= static_cast<uint64_t>(INT64_MAX);
        if (ok)
            value = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    }
    if (!ok || value < o.min || value > o.max) {
        ERRP_SET(e, VERR_PARAM, "Invalid parameter: %s=%s (valid values: %lld-%lld)", o.key, text,
                 static_cast<long long>(o.min), static_cast<long long>(o.max));
        return -1;
    }
    *out = value;
    return 0;
}

// Step 4 of the open: the options of the query. 0, or -1 with e filled.
int read_options(bd_dev* dev, char* url, options* o, errp* e) {
    if (std::strchr(url, '?') == nullptr)
        return 0;
    char text[256];
    url_get_query_str(url, "alg", "", text, sizeof text);
    if (text[0] != '\0' && open_cipher(dev, url, text, e) < 0)
        return -1;
    url_get_query_str(url, "flags", "", text, sizeof text);
    if (text[0] != '\0') {
        // A word the table does not hold would otherwise be dropped, and the device opened
        // without what was asked for: refused with the words there are.
        char why[160];
        if (os_sflag_check(text, why, sizeof why) < 0) {
            ERRP_SET(e, VERR_PARAM, "Invalid parameter: flags=%s (%s)", text, why);
            return -1;
        }
        o->flags |= os_sflag2pf(text);
    }
    int64_t v = 0;
    if (num_option_get(url, kSectorSizeOpt, 0, &v, e) < 0)
        return -1;
    dev->sector_size = static_cast<int32_t>(v);
    if (num_option_get(url, kVolIdxOpt, 0, &v, e) < 0)
        return -1;
    o->vol_idx = static_cast<int>(v);
    if (num_option_get(url, kSectorOffOpt, 0, &o->sector_off, e) < 0)
        return -1;
    for (const num_option& t : kTimeoutOpts) {
        if (num_option_get(url, t, 0, &v, e) < 0)
            return -1;
    }
    if (o->vol_idx != 0 && lookup_volume(url, o->vol_idx, &o->part_start, &o->part_size, e) < 0)
        return -1;
    return 0;
}

// Steps 9 to 12: sector size, sector offset and window of an opened device. 0, or -1
// with e filled (the caller closes the device).
int settle_window(bd_dev* dev, const options& o, errp* e) {
    int32_t ss = 0;
    if (bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof ss) < 0) {
        errp_copy(e, &dev->err);
        return -1;
    }
    dev->sector_size = ss;
    BLK_DBG("fsize=%lld sector_size=%d\n", static_cast<long long>(dev->size), ss);
    const int64_t sector_off = o.sector_off;
    BLK_DBG("sector_offset=%lld\n", static_cast<long long>(sector_off));
    if (sector_off < 0 || sector_off > INT64_MAX / ss) {
        ERRP_SET(e, VERR_PARAM, "Invalid parameter: sector_off=%lld",
                 static_cast<long long>(sector_off));
        return -1;
    }
    const int64_t dev_off = sector_off * ss;
    if (dev_off != 0 && dev_off >= dev->size) {
        ERRP_SET(e, VERR_GENERAL, "dev_offset=%llu >= %llu",
                 static_cast<unsigned long long>(dev_off),
                 static_cast<unsigned long long>(dev->size));
        return -1;
    }
    if (bd_seek(dev, dev_off) < 0) {
        errp_copy(e, &dev->err);
        return -1;
    }
    // The position now is the window start, which is device offset 0 once the window is
    // in place (the seek above counted it from the old, empty window).
    if (o.part_size == 0) {
        dev->vol_start = dev_off;
        dev->vol_size = dev->size - dev_off;
        dev->offset = 0;
        BLK_DBG("2_vol_start=%lld vol_size=%lld\n", static_cast<long long>(dev->vol_start),
                static_cast<long long>(dev->vol_size));
        return 0;
    }
    const int64_t start = o.part_start + dev_off;
    if (start < o.part_start || start >= dev->size) {
        ERRP_SET(e, VERR_GENERAL, "volume size error [start=%llu size=%llu]",
                 static_cast<unsigned long long>(start), 0ULL);
        return -1;
    }
    // A partition reaching past the end of the device is cut at its end.
    const int64_t size = std::min(o.part_size, dev->size - start);
    BLK_DBG("1_vol_start=%lld vol_size=%lld\n", static_cast<long long>(start),
            static_cast<long long>(size));
    if (bd_seek(dev, start) < 0) {
        errp_copy(e, &dev->err);
        return -1;
    }
    dev->vol_start = start;
    dev->vol_size = size;
    dev->offset = 0;
    return 0;
}

const bd_drv* choose_driver(const char* url, uint32_t flags, errp* e) {
    const bd_drv* drv = std::strstr(url, "://") == nullptr && (flags & BD_OPEN_PROBE) == 0
                            ? bd_drv_default()
                            : bd_drv_select(url, flags);
    if (drv == nullptr) {
        ERRP_SET(e, VERR_NOT_SUPPORTED, "Not supported: no driver takes this name");
        return nullptr;
    }
    if (drv->bdrv_open == nullptr) {
        ERRP_SET(e, VERR_NOT_SUPPORTED, "Not supported: the %s driver is not part of this build",
                 drv->name);
        return nullptr;
    }
    return drv;
}

char* dup_text(const char* s) {
    const size_t n = std::strlen(s) + 1;
    auto* p = static_cast<char*>(os_malloc(n));
    if (p != nullptr)
        std::memcpy(p, s, n);
    return p;
}

}  // namespace

bd_dev* bd_open2s(const char* name, uint32_t flags, net_cancel* cancel, errp* e) noexcept {
    if (name == nullptr) {
        ERRP_SET(e, VERR_PARAM, nullptr);
        return nullptr;
    }
    std::unique_ptr<char[]> url(new (std::nothrow) char[URL_TEXT_SIZE]);
    if (!url) {
        ERRP_SET(e, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    if (bd_client_resolve(name, url.get(), URL_TEXT_SIZE, e) < 0)
        return nullptr;
    bd_client_timeouts(url.get());
    bd_dev* dev = bd_dev_alloc();
    if (dev == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    options o{flags, 0, 0, 0, 0};
    if (read_options(dev, url.get(), &o, e) < 0) {
        bd_dev_free(dev);
        return nullptr;
    }
    default_timeouts(url.get());
    const bd_drv* drv = choose_driver(url.get(), flags, e);
    if (drv == nullptr) {
        bd_dev_free(dev);
        return nullptr;
    }
    {
        char shown[URL_TEXT_SIZE];
        BLK_DBG("open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n",
                url_hide_cipher_fmt(url.get(), shown), o.flags, o.vol_idx,
                static_cast<long long>(o.part_start), static_cast<long long>(o.part_size),
                drv->name);
    }
    bd_open_args args{cancel, static_cast<int32_t>(o.flags), o.vol_idx, dev, drv->user, name};
    dev->drv = drv;
    dev->handle = drv->bdrv_open(url.get(), &args);
    if (dev->handle == nullptr) {
        if (dev->err.code == 0)
            ERRP_SET(&dev->err, VERR_GENERAL, "driver [%s] open failed", drv->name);
        errp_copy(e, &dev->err);
        bd_dev_free(dev);
        return nullptr;
    }
    dev->path = dup_text(name);
    if (dev->path == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, nullptr);
        bd_close(dev);
        return nullptr;
    }
    if (settle_window(dev, o, e) < 0) {
        bd_close(dev);
        return nullptr;
    }
    return dev;
}

bd_dev* bd_open2(const char* name, uint32_t flags, errp* e) noexcept {
    return bd_open2s(name, flags, nullptr, e);
}

bd_dev* bd_open_errbuf2(const char* name, uint32_t flags, net_cancel* cancel,
                        char* errbuf) noexcept {
    std::unique_ptr<errp> e(new (std::nothrow) errp{});  // 4 KiB: off the caller's stack
    if (!e) {
        if (errbuf != nullptr)
            str_safecopy_trunc(errbuf, BD_ERRBUF_SIZE, verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    bd_dev* dev = bd_open2s(name, flags, cancel, e.get());
    if (errbuf != nullptr)
        str_safecopy_trunc(errbuf, BD_ERRBUF_SIZE, dev == nullptr ? errp_msg(e.get()) : "");
    return dev;
}

bd_dev* bd_open_errbuf(const char* name, uint32_t flags, char* errbuf) noexcept {
    return bd_open_errbuf2(name, flags, nullptr, errbuf);
}
