#include "vzdd_args.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

constexpr char kStatusWords[] = "none\0noxfer\0md5\0sha1\0";
constexpr char kConvWords[] =
    "notrunc\0sync\0noerror\0fsync\0swab\0resume\0bad_read\0off_blocks\0cal_one_task\0"
    "cal_force_local\0";
constexpr char kIflagWords[] = "skip_bytes\0direct\0file\0vss\0";
constexpr char kOflagWords[] = "seek_bytes\0direct\0file\0";

// A size with its unit suffix; false for a refused text. str_to_size gives 0 for both a
// refused text and a zero, so a zero is told apart by its digits.
bool parse_size(const char* text, int64_t* out) {
    uint64_t v = str_to_size(text);
    if (v == 0) {
        const char* p = text;
        while (*p == '0') {
            p++;
        }
        if (p == text) {
            return false;
        }
        if (*p == '.') {
            p++;
            while (*p == '0') {
                p++;
            }
        }
        size_t tail = strlen(p);
        for (size_t i = 0; i < tail; i++) {
            if (!isalpha(static_cast<unsigned char>(p[i]))) {
                return false;
            }
        }
        if (tail > 2) {
            return false;
        }
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

// A size for a 32-bit field: values above INT32_MAX are refused, never cut.
bool parse_size32(const char* text, int32_t* out) {
    int64_t v = 0;
    if (!parse_size(text, &v) || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// A decimal integer with an optional sign and nothing else.
bool parse_int(const char* text, int32_t* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

char* dup_text(const char* value, char** slot) {
    free(*slot);
    *slot = strdup(value);
    return *slot;
}

// cool_down=N-M or N_M: minutes of work and of rest.
bool parse_cool_down(const char* value, dd_options* opts) {
    const char* sep = strpbrk(value, "-_");
    if (sep == nullptr) {
        return false;
    }
    std::string run(value, static_cast<size_t>(sep - value));
    int32_t n = 0;
    int32_t m = 0;
    if (!parse_int(run.c_str(), &n) || !parse_int(sep + 1, &m) || n < 0 || m < 0) {
        return false;
    }
    opts->cool_run_ms = int64_t{n} * 60000;
    opts->cool_rest_ms = int64_t{m} * 60000;
    return true;
}

bool parse_hex_fill(const char* value, int32_t* out) {
    if (*value == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(value, &end, 16);
    if (errno != 0 || *end != '\0' || v > DD_CLEAR_RANDOM) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

int apply_list(dd_options* opts, const char* value, const char* words, const char* key, int shift,
               vzdd_arg_error* err) {
    int64_t bits = parse_comma_flags(value, words, key, err);
    if (bits < 0) {
        return VZDD_ARG_BAD_WORD;
    }
    auto b = static_cast<uint32_t>(bits) << shift;
    if (strcmp(key, "iflag") == 0 && (b & DD_FLAG_IIMAGE) != 0) {
        opts->flags &= ~DD_FLAG_IIMAGE;  // "file": no image probing
        b &= ~DD_FLAG_IIMAGE;
    }
    if (strcmp(key, "oflag") == 0 && (b & DD_FLAG_OIMAGE) != 0) {
        opts->flags &= ~DD_FLAG_OIMAGE;
        b &= ~DD_FLAG_OIMAGE;
    }
    opts->flags |= b;
    return VZDD_ARG_OK;
}

int set_level(const char* value) {
    if (log2_set_level_name(nullptr, value) != 0) {
        return VZDD_ARG_USAGE;
    }
    if (strcmp(value, "dbg") == 0 || strcmp(value, "verb") == 0) {
        log2_ioctl(nullptr, LOG2_CMD_SET_TAGS, VZDD_LOG_TAGS, 0);
    }
    return VZDD_ARG_OK;
}

// The mode keys; each overwrites the fields it sets.
int apply_mode(dd_options* opts, std::string_view key, const char* value) {
    if (key == "clear_mode") {
        if (!parse_hex_fill(value, &opts->clear_fill)) {
            return VZDD_ARG_USAGE;
        }
        opts->mode = DD_MODE_CLEAR;
    } else if (key == "hash_mode") {
        int32_t set = file_hash_mode_parse(value);
        if (set < 0) {
            return VZDD_ARG_USAGE;
        }
        opts->mode = DD_MODE_HASH;
        opts->hash_set = set;
        opts->bs_count = 32;
    } else if (key == "bcount_mode") {
        opts->mode = DD_MODE_BCOUNT;
        opts->bs_count = 32;
    } else if (key == "diff_mode") {
        opts->hash_set = 0;
        if (strcmp(value, "byte") == 0) {
            opts->mode = DD_MODE_DIFF;
            opts->diff_unit = 2;
        } else if (strcmp(value, "bs") == 0) {
            opts->mode = DD_MODE_DIFF;
            opts->diff_unit = 4;
        } else if (strcmp(value, "bin") == 0) {
            opts->mode = DD_MODE_DIFF_BIN;
            opts->diff_unit = 2;
        } else {
            return VZDD_ARG_USAGE;
        }
        opts->diff_max = 8;
        opts->bs_count = 1024;
        opts->hash_bs = 65536;
    } else if (key == "sync_mode") {
        opts->mode = DD_MODE_SYNC;
        opts->bs_count = 1024;
        opts->hash_bs = 65536;
    } else {
        return VZDD_ARG_USAGE;
    }
    return VZDD_ARG_OK;
}

// Keys whose value is one integer field.
int apply_int(dd_options* opts, std::string_view key, const char* value) {
    int32_t v = 0;
    if (!parse_int(value, &v)) {
        return VZDD_ARG_USAGE;
    }
    if (key == "retry_open") {
        opts->retry_open = v;
        opts->retry_mode = 2;
    } else if (key == "bad_skip_sectors") {
        opts->bad_skip_sectors = v;
    } else if (key == "bad_retry_count") {
        opts->bad_retry_count = v;
    } else if (key == "retry_timeout_minutes") {
        opts->retry_timeout_minutes = v;
        opts->retry_mode = 1;
    } else if (key == "retry_delay_seconds") {
        opts->retry_delay_seconds = v;
    } else if (key == "disable_os_hibernate") {
        opts->disable_os_hibernate = static_cast<uint8_t>(v);
    } else if (key == "disable_pack_transport") {
        opts->disable_pack_transport = static_cast<uint8_t>(v);
    } else if (key == "bs_count") {
        if (v < 1) {
            return VZDD_ARG_USAGE;
        }
        opts->bs_count = v;
    } else if (key == "diff_max_count") {
        opts->diff_max = v < 0 ? 0 : v;
    } else {
        return VZDD_ARG_USAGE;
    }
    return VZDD_ARG_OK;
}

// Keys whose value is a size.
int apply_size(dd_options* opts, std::string_view key, const char* value) {
    if (key == "bs") {
        int32_t v = 0;
        if (!parse_size32(value, &v)) {
            return VZDD_ARG_USAGE;
        }
        opts->ibs = opts->obs = v;
        return VZDD_ARG_OK;
    }
    int32_t* field32 = key == "ibs"   ? &opts->ibs
                       : key == "obs" ? &opts->obs
                       : key == "mbs" ? &opts->hash_bs
                                      : nullptr;
    if (field32 != nullptr) {
        return parse_size32(value, field32) ? VZDD_ARG_OK : VZDD_ARG_USAGE;
    }
    int64_t v = 0;
    if (!parse_size(value, &v)) {
        return VZDD_ARG_USAGE;
    }
    if (key == "count") {
        opts->count = v;
        opts->flags |= DD_FLAG_COUNT;
    } else if (key == "seek") {
        opts->seek = v;
    } else if (key == "skip") {
        opts->skip = v;
    } else if (key == "offset") {
        opts->seek = opts->skip = v;
        opts->flags |= DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES;
    } else {
        return VZDD_ARG_USAGE;
    }
    return VZDD_ARG_OK;
}

}  // namespace

int64_t parse_comma_flags(const char* value, const char* words, const char* key,
                          vzdd_arg_error* err) noexcept {
    int64_t bits = 0;
    std::string_view rest(value != nullptr ? value : "");
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view word = rest.substr(0, comma);
        int index = -1;
        int i = 0;
        for (const char* w = words; *w != '\0'; w += strlen(w) + 1, i++) {
            if (word == w) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            if (err != nullptr) {
                std::string w(word);
                str_safecopy_trunc(err->word, sizeof err->word, w.c_str());
                str_safecopy_trunc(err->key, sizeof err->key, key);
            }
            return -1;
        }
        bits |= int64_t{1} << index;
        if (comma == std::string_view::npos) {
            return bits;
        }
        rest.remove_prefix(comma + 1);
    }
}

int dd_parse_operand(dd_options* opts, const char* arg, vzdd_arg_error* err) noexcept {
    if (strcmp(arg, "--") == 0) {
        return VZDD_ARG_OK;
    }
    const char* eq = strchr(arg, '=');
    if (eq == nullptr) {
        return VZDD_ARG_USAGE;
    }
    std::string key_text(arg, static_cast<size_t>(eq - arg));
    std::string_view key(key_text);
    const char* value = eq + 1;
    if (key == "if") {
        return dup_text(value, &opts->if_) ? VZDD_ARG_OK : VZDD_ARG_USAGE;
    }
    if (key == "of") {
        return dup_text(value, &opts->of) ? VZDD_ARG_OK : VZDD_ARG_USAGE;
    }
    if (key == "proxy") {
        return dup_text(value, &opts->proxy) ? VZDD_ARG_OK : VZDD_ARG_USAGE;
    }
    if (key == "proxy_url") {
        return dup_text(value, &opts->proxy_url) ? VZDD_ARG_OK : VZDD_ARG_USAGE;
    }
    if (key == "status") {
        return apply_list(opts, value, kStatusWords, "status", 24, err);
    }
    if (key == "conv") {
        return apply_list(opts, value, kConvWords, "conv", 0, err);
    }
    if (key == "iflag") {
        return apply_list(opts, value, kIflagWords, "iflag", 16, err);
    }
    if (key == "oflag") {
        return apply_list(opts, value, kOflagWords, "oflag", 20, err);
    }
    if (key == "level") {
        return set_level(value);
    }
    if (key == "bad_fill_str") {
        str_safecopy_trunc(opts->bad_fill_str, sizeof opts->bad_fill_str, value);
        return VZDD_ARG_OK;
    }
    if (key == "cool_down") {
        return parse_cool_down(value, opts) ? VZDD_ARG_OK : VZDD_ARG_USAGE;
    }
    if (key == "clear_mode" || key == "hash_mode" || key == "bcount_mode" || key == "diff_mode" ||
        key == "sync_mode") {
        return apply_mode(opts, key, value);
    }
    if (key == "bs" || key == "ibs" || key == "obs" || key == "mbs" || key == "count" ||
        key == "seek" || key == "skip" || key == "offset") {
        return apply_size(opts, key, value);
    }
    return apply_int(opts, key, value);
}

const char* vzdd_usage_text() noexcept {
    static const std::string text = [] {
        std::string t(8192, '\0');
        int n = snprintf(
            t.data(), t.size(),
            "vzdd v1.7.5.0 (2024-5-13) [big] - convert and copy a file [staic]\n"
            "vzdd is free to use for imaging and migrating disks; it comes without warranty.\n"
            "\n"
            "usage: vzdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
            "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
            "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
            "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
            "\tbs=BYTES    read and write BYTES bytes at a time\n"
            "\tibs=N       Read N bytes at a time\n"
            "\tobs=N       Write N bytes at a time\n"
            "\tmbs=N       Sync Diff N bytes at a time\n"
            "\tcount=N     copy only N input blocksn\n"
            "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
            "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
            "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
            "\tif=FILE     read from FILE instead of stdin\n"
            "\tof=FILE     write to FILE instead of stdout\n"
            "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
            "\tconv=notrunc   Don't truncate output file\n"
            "\tconv=noerror   Continue after read errors\n"
            "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
            "\tconv=sync      Pad blocks with zeros\n"
            "\tconv=fsync     Physically write data out before finishing\n"
            "\tconv=swab      Swap every pair of bytes\n"
            "\tconv=resume    Continue writing at the end of the output file\n"
            "\tconv=off_blocks offset=N is in BLOCKS\n"
            "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
            "\tconv=cal_force_local [hash bcount] force local calculation\n"
            "\tiflag=skip_bytes skip=N is in bytes\n"
            "\toflag=seek_bytes seek=N is in bytes\n"
            "\tiflag=direct   use direct I/O for data\n"
            "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
            "\tiflag=vss   use windows shadow copy file\n"
            "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
            "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
            "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
            "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
            "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
            "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
            "\tdisable_pack_transport=[1|0] disable pack transport\n"
            "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
            "\tbs_count=[1-%d] The number of hash blocks is cal each time\n"
            "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
            "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
            "\tbcount_mode=[u8] Calculate the distribution of data\n"
            "\tdiff_mode=[byte|bs|bin] Compare mode\n"
            "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
            "\tsync_mode=[auto] Synchronize file data into an existing output (never created)\n"
            "\tdiff exit status: 0 same data, 5 different data, 6 unequal length\n"
            "\tstatus=noxfer  Suppress rate output\n"
            "\tstatus=none    Suppress all output\n"
            "\tstatus=md5     output MD5 value of copy data\n"
            "\tproxy_name=[name] vz_proxy.ini proxy_name\n"
            "\tproxy_url=[http|sock4|sock5] set proxy url\n"
            "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
            "\n"
            "\n"
            "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n"
            "\n"
            "exit status:\n"
            "\t0   done (diff: both sides hold the same data)\n"
            "\t1   usage or set-up error, fatal error, damaged input, short copy\n"
            "\t2   a device could not be opened\n"
            "\t3   input/output error\n"
            "\t4   write error\n"
            "\t5   diff: the data differ\n"
            "\t6   diff: the lengths differ\n"
            "\t7   nothing to copy, or the end of the device was reached\n"
            "\t8   stopped (SIGINT, SIGPIPE)\n"
            "\t9   copied to the end; unreadable blocks were filled with zeros, see bad_bytes\n"
            "\t253 ended by SIGTERM or SIGQUIT\n"
            "\t254 ended by a crash (a fatal signal or a failed check)\n",
            4096, 8192);
        t.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return t;
    }();
    return text.c_str();
}
