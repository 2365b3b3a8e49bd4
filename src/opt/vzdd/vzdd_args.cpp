#include "vzdd_args.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/hash/hash_mode.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

// ---- the word tables -----------------------------------------------------------------------
// Rows in the order of the usage text; a word's line in the usage text is its row's.

constexpr uint8_t kBoth = VZDD_IN_SYNOPSIS | VZDD_IN_LIST;

constexpr vzdd_word kConvWords[] = {
    {"conv", "notrunc", DD_FLAG_NOTRUNC, false, "conv=notrunc   Don't truncate output file", kBoth},
    // Not dd's noerror: without it a read error is filled and the copy goes on; with it the
    // run ends at the first one.
    {"conv", "noerror", DD_FLAG_NOERROR, false,
     "conv=noerror   Stop at the first read error (no fill, no retry)", kBoth},
    {"conv", "bad_read", DD_FLAG_BAD_READ, false,
     "conv=bad_read  Allows damaged sector fills to continue reading"},
    {"conv", "sync", DD_FLAG_SYNC, false, "conv=sync      Pad blocks with zeros", kBoth},
    {"conv", "fsync", DD_FLAG_FSYNC, false,
     "conv=fsync     Physically write data out before finishing", kBoth},
    {"conv", "swab", DD_FLAG_SWAB, false, "conv=swab      Swap every pair of bytes", VZDD_IN_LIST},
    {"conv", "resume", DD_FLAG_RESUME, false,
     "conv=resume    Continue writing at the end of the output file", kBoth},
    {"conv", "off_blocks", DD_FLAG_OFF_BLOCKS, false, "conv=off_blocks offset=N is in BLOCKS"},
    {"conv", "cal_one_task", DD_FLAG_CAL_ONE_TASK, false,
     "conv=cal_one_task [hash bcount] is computed using one thread"},
    {"conv", "cal_force_local", DD_FLAG_CAL_FORCE_LOCAL, false,
     "conv=cal_force_local [hash bcount] force local calculation"},
};

// The open flags of both sides share a table: their usage lines are interleaved. "file"
// turns the image probing of its side off.
constexpr vzdd_word kOpenWords[] = {
    {"iflag", "skip_bytes", DD_FLAG_SKIP_BYTES, false, "iflag=skip_bytes skip=N is in bytes",
     VZDD_IN_SYNOPSIS},
    {"oflag", "seek_bytes", DD_FLAG_SEEK_BYTES, false, "oflag=seek_bytes seek=N is in bytes",
     VZDD_IN_SYNOPSIS},
    {"iflag", "direct", DD_FLAG_IDIRECT, false, "iflag=direct   use direct I/O for data",
     VZDD_IN_SYNOPSIS},
    {"iflag", "file", DD_FLAG_IIMAGE, true,
     "iflag=file Open as a file, otherwise parse as a supported image format", VZDD_IN_SYNOPSIS},
    {"iflag", "vss", DD_FLAG_IVSS, false, "iflag=vss   use windows shadow copy file"},
    {"oflag", "direct", DD_FLAG_ODIRECT, false, nullptr, VZDD_IN_SYNOPSIS},
    {"oflag", "file", DD_FLAG_OIMAGE, true, nullptr, VZDD_IN_SYNOPSIS},
};

constexpr vzdd_word kStatusWords[] = {
    {"status", "noxfer", DD_FLAG_STATUS_NOXFER, false, "status=noxfer  Suppress rate output",
     VZDD_IN_SYNOPSIS},
    {"status", "none", DD_FLAG_STATUS_NONE, false, "status=none    Suppress all output",
     VZDD_IN_SYNOPSIS},
    {"status", "md5", DD_FLAG_STATUS_MD5, false, "status=md5     output MD5 value of copy data",
     VZDD_IN_SYNOPSIS},
    {"status", "sha1", DD_FLAG_STATUS_SHA1, false, nullptr, VZDD_IN_SYNOPSIS},
};

constexpr vzdd_name kDiffNames[] = {
    {"byte", {DD_MODE_DIFF, 2}},
    {"bs", {DD_MODE_DIFF, 4}},
    {"bin", {DD_MODE_DIFF_BIN, 2}},
};

// The one word of keys whose value only names them (their usage lines list it).
constexpr vzdd_name kBcountNames[] = {{"u8", {}}};
constexpr vzdd_name kSyncNames[] = {{"auto", {}}};

// ---- the operand table ---------------------------------------------------------------------

using K = vzdd_kind;
using O = dd_options;

constexpr vzdd_operand kOperands[] = {
    {.name = "bs",
     .kind = K::size32,
     .i32 = {&O::ibs, &O::obs},
     .usage = "bs=BYTES    read and write BYTES bytes at a time"},
    {.name = "ibs",
     .kind = K::size32,
     .i32 = {&O::ibs},
     .usage = "ibs=N       Read N bytes at a time"},
    {.name = "obs",
     .kind = K::size32,
     .i32 = {&O::obs},
     .usage = "obs=N       Write N bytes at a time"},
    {.name = "mbs",
     .kind = K::size32,
     .i32 = {&O::hash_bs},
     .usage = "mbs=N       Sync Diff N bytes at a time"},
    {.name = "count",
     .kind = K::size64,
     .i64 = {&O::count},
     .flags = DD_FLAG_COUNT,
     .usage = "count=N     copy only N input blocksn"},
    {.name = "seek",
     .kind = K::size64,
     .i64 = {&O::seek},
     .usage = "seek=BLOCKS skip BLOCKS obs-sized blocks at start of output"},
    {.name = "skip",
     .kind = K::size64,
     .i64 = {&O::skip},
     .usage = "skip=BLOCKS skip BLOCKS ibs-sized blocks at start of input"},
    {.name = "offset",
     .kind = K::size64,
     .i64 = {&O::seek, &O::skip},
     .flags = DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES,
     .usage = "offset=BLOCKS offset BLOCKS at input and output default is bytes"},
    {.name = "if",
     .kind = K::text,
     .text = &O::if_,
     .usage = "if=FILE     read from FILE instead of stdin"},
    {.name = "of",
     .kind = K::text,
     .text = &O::of,
     .usage = "of=FILE     write to FILE instead of stdout"},
    {.name = "conv", .kind = K::words, .words = kConvWords, .usage = "conv=CONVS  [{,}]"},
    {.name = "iflag", .kind = K::words, .words = kOpenWords},
    {.name = "oflag", .kind = K::words, .words = kOpenWords},
    {.name = "retry_timeout_minutes",
     .kind = K::integer,
     .i32 = {&O::retry_timeout_minutes},
     .min = 0,
     .presets = {{&O::retry_mode, 1}},
     .usage = "retry_timeout_minutes=NUM  Retry limit time minutes"},
    {.name = "retry_delay_seconds",
     .kind = K::integer,
     .i32 = {&O::retry_delay_seconds},
     .min = 0,
     .usage = "retry_delay_seconds=NUM  Retry delay interval seconds"},
    {.name = "bad_fill_str",
     .kind = K::fixed_text,
     .chars = &O::bad_fill_str,
     .usage = "bad_fill_str=STR Write Pattern dor damaged source sectors"},
    {.name = "bad_skip_sectors",
     .kind = K::integer,
     .i32 = {&O::bad_skip_sectors},
     .min = 0,
     .usage = "bad_skip_sectors=NUM Avoid damaged areas, skip sectors"},
    {.name = "bad_retry_count",
     .kind = K::integer,
     .i32 = {&O::bad_retry_count},
     .min = 0,
     .usage = "bad_retry_count=NUM maximum number of retries for a sector read error"},
    {.name = "disable_os_hibernate",
     .kind = K::on_off,
     .u8 = &O::disable_os_hibernate,
     .usage = "disable_os_hibernate=[1|0] Prohibit os hibernate during operation"},
    {.name = "disable_pack_transport",
     .kind = K::on_off,
     .u8 = &O::disable_pack_transport,
     .usage = "disable_pack_transport=[1|0] disable pack transport"},
    {.name = "cool_down",
     .kind = K::minutes,
     .i64 = {&O::cool_run_ms, &O::cool_rest_ms},
     .usage = "cool_down=[N-N] specify the duty-cycle for cooling down the device"},
    {.name = "bs_count",
     .kind = K::integer,
     .i32 = {&O::bs_count},
     .min = 1,
     .usage = "bs_count=[1-4096] The number of hash blocks is cal each time"},
    // The mode keys overwrite the fields they set, so bs_count= and mbs= take effect after them.
    {.name = "clear_mode",
     .kind = K::hex_fill,
     .i32 = {&O::clear_fill},
     .presets = {{&O::mode, DD_MODE_CLEAR}},
     .usage = "clear_mode=[00-100] 00-FF [100] clear characters for random"},
    {.name = "hash_mode",
     .kind = K::hash_set,
     .i32 = {&O::hash_set},
     .presets = {{&O::mode, DD_MODE_HASH}, {&O::bs_count, 32}},
     .usage = "hash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]"},
    {.name = "bcount_mode",
     .kind = K::keyword,
     .names = kBcountNames,
     .presets = {{&O::mode, DD_MODE_BCOUNT}, {&O::bs_count, 32}},
     .usage = "bcount_mode=[u8] Calculate the distribution of data"},
    {.name = "diff_mode",
     .kind = K::name,
     .i32 = {&O::mode, &O::diff_unit},
     .names = kDiffNames,
     .presets = {{&O::hash_set, 0}, {&O::diff_max, 8}, {&O::bs_count, 1024}, {&O::hash_bs, 65536}},
     .usage = "diff_mode=[byte|bs|bin] Compare mode"},
    {.name = "diff_max_count",
     .kind = K::integer,
     .i32 = {&O::diff_max},
     .min = 0,
     .clamp = true,
     .usage = "diff_max_count=[1-8192] Record the maximum number of different positions"},
    // The diff exit statuses are told after the last mode.
    {.name = "sync_mode",
     .kind = K::keyword,
     .names = kSyncNames,
     .presets = {{&O::mode, DD_MODE_SYNC}, {&O::bs_count, 1024}, {&O::hash_bs, 65536}},
     .takes_digest = true,
     .usage = "sync_mode=[auto] Synchronize file data into an existing output (never created)\n"
              "diff exit status: 0 same data, 5 different data, 6 unequal length"},
    {.name = "status", .kind = K::words, .words = kStatusWords},
    {.name = "proxy",
     .kind = K::text,
     .text = &O::proxy,
     .usage = "proxy_name=[name] vz_proxy.ini proxy_name"},
    {.name = "proxy_url",
     .kind = K::text,
     .text = &O::proxy_url,
     .usage = "proxy_url=[http|sock4|sock5] set proxy url"},
    {.name = "level",
     .kind = K::level,
     .usage = "level=LEVEL    set log level: [verb, dbg, info, warn, err]"},
    {.name = "retry_open",
     .kind = K::integer,
     .i32 = {&O::retry_open},
     .min = 0,
     .presets = {{&O::retry_mode, 2}}},
};

// ---- what the compiler checks of the tables ------------------------------------------------

constexpr bool same(const char* a, const char* b) {
    return std::string_view(a) == std::string_view(b);
}

// No word twice for a key, no bit twice in a table, one bit per word, and a usage line
// that begins "key=word ".
constexpr bool words_well_formed(std::span<const vzdd_word> t) {
    for (size_t i = 0; i < t.size(); i++) {
        if (!std::has_single_bit(t[i].bit)) {
            return false;
        }
        if (t[i].usage != nullptr) {
            std::string_view line(t[i].usage);
            std::string_view key(t[i].key);
            std::string_view word(t[i].word);
            if (!line.starts_with(key) || line.substr(key.size(), 1) != "=" ||
                line.substr(key.size() + 1, word.size()) != word ||
                line.substr(key.size() + 1 + word.size(), 1) != " ") {
                return false;
            }
        }
        for (size_t j = i + 1; j < t.size(); j++) {
            if ((same(t[i].key, t[j].key) && same(t[i].word, t[j].word)) || t[i].bit == t[j].bit) {
                return false;
            }
        }
    }
    return true;
}

constexpr size_t count_words(std::span<const vzdd_word> t, const char* key) {
    size_t n = 0;
    for (const vzdd_word& w : t) {
        n += same(w.key, key) ? size_t{1} : size_t{0};
    }
    return n;
}

// The words of key in t are exactly want.
constexpr bool words_are(std::span<const vzdd_word> t, const char* key,
                         std::initializer_list<const char*> want) {
    if (count_words(t, key) != want.size()) {
        return false;
    }
    for (const char* word : want) {
        bool found = false;
        for (const vzdd_word& w : t) {
            found = found || (same(w.key, key) && same(w.word, word));
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// No flag bit belongs to two words of different tables, and no word sets a bit of the
// engine's own.
constexpr bool bits_apart(std::initializer_list<std::span<const vzdd_word>> tables) {
    uint32_t seen = 0;
    for (auto t : tables) {
        uint32_t mine = 0;
        for (const vzdd_word& w : t) {
            mine |= w.bit;
        }
        if ((seen & mine) != 0 ||
            (mine & (DD_FLAG_SPLIT_OBUF | DD_FLAG_COUNT | DD_FLAG_STOP)) != 0) {
            return false;
        }
        seen |= mine;
    }
    return true;
}

static_assert(words_well_formed(kConvWords) && words_well_formed(kOpenWords) &&
              words_well_formed(kStatusWords));
static_assert(bits_apart({kConvWords, kOpenWords, kStatusWords}));
static_assert(words_are(kConvWords, "conv",
                        {"notrunc", "sync", "noerror", "fsync", "swab", "resume", "bad_read",
                         "off_blocks", "cal_one_task", "cal_force_local"}));
static_assert(words_are(kOpenWords, "iflag", {"skip_bytes", "direct", "file", "vss"}));
static_assert(words_are(kOpenWords, "oflag", {"seek_bytes", "direct", "file"}));
static_assert(words_are(kStatusWords, "status", {"none", "noxfer", "md5", "sha1"}));

// The fields a kind stores into are given, and no others of those slots.
constexpr bool targets_fit(const vzdd_operand& op) {
    const bool i64 = op.i64[0] != nullptr;
    const bool i32 = op.i32[0] != nullptr;
    const bool two64 = op.i64[1] != nullptr;
    const bool two32 = op.i32[1] != nullptr;
    const bool u8 = op.u8 != nullptr;
    const bool text = op.text != nullptr;
    const bool chars = op.chars != nullptr;
    const bool words = !op.words.empty();
    const bool names = !op.names.empty();
    const int slots =
        int{i64} + int{i32} + int{u8} + int{text} + int{chars} + int{words} + int{names};
    switch (op.kind) {
        case vzdd_kind::text:
            return text && slots == 1;
        case vzdd_kind::fixed_text:
            return chars && slots == 1;
        case vzdd_kind::size32:
            return i32 && slots == 1;
        case vzdd_kind::size64:
            return i64 && slots == 1;
        case vzdd_kind::integer:
        case vzdd_kind::hex_fill:
        case vzdd_kind::hash_set:
            return i32 && !two32 && slots == 1;
        case vzdd_kind::on_off:
            return u8 && slots == 1;
        case vzdd_kind::words:
            return words && slots == 1;
        case vzdd_kind::minutes:
            return i64 && two64 && slots == 1;
        case vzdd_kind::name:
            return i32 && two32 && names && slots == 2;
        case vzdd_kind::keyword:
            return names && slots == 1;
        case vzdd_kind::level:
        case vzdd_kind::any:
            return slots == 0;
    }
    return false;
}

// Unique keys; each row stores where its kind says; a preset never overwrites the key's
// own value; a words key has words of its own in its table; min and clamp only for
// integers.
constexpr bool operands_well_formed(std::span<const vzdd_operand> ops) {
    for (size_t i = 0; i < ops.size(); i++) {
        const vzdd_operand& op = ops[i];
        if (!targets_fit(op)) {
            return false;
        }
        for (size_t j = i + 1; j < ops.size(); j++) {
            if (same(op.name, ops[j].name)) {
                return false;
            }
        }
        for (const vzdd_preset& p : op.presets) {
            if (p.field != nullptr && (p.field == op.i32[0] || p.field == op.i32[1])) {
                return false;
            }
        }
        if (op.kind == vzdd_kind::words && count_words(op.words, op.name) == 0) {
            return false;
        }
        if (op.kind != vzdd_kind::integer && (op.min != INT32_MIN || op.clamp)) {
            return false;
        }
        if (op.usage != nullptr &&
            std::string_view(op.usage).find("{,}") != std::string_view::npos &&
            op.kind != vzdd_kind::words) {
            return false;
        }
    }
    return true;
}

// Every word belongs to a words key whose table it is in.
constexpr bool words_have_keys(std::span<const vzdd_operand> ops,
                               std::initializer_list<std::span<const vzdd_word>> tables) {
    for (auto t : tables) {
        for (const vzdd_word& w : t) {
            bool found = false;
            for (const vzdd_operand& op : ops) {
                found = found || (same(op.name, w.key) && op.kind == vzdd_kind::words &&
                                  op.words.data() == t.data());
            }
            if (!found) {
                return false;
            }
        }
    }
    return true;
}

static_assert(operands_well_formed(kOperands));
static_assert(words_have_keys(kOperands, {kConvWords, kOpenWords, kStatusWords}));

// A mode key sets mode: by a preset, or its value goes to mode (each of its names a mode).
constexpr bool is_mode_key(const vzdd_operand& op) {
    for (const vzdd_preset& p : op.presets) {
        if (p.field == &dd_options::mode) {
            return true;
        }
    }
    return op.i32[0] == &dd_options::mode;
}

// Whether one of the values of op sets mode to m.
constexpr bool sets_mode(const vzdd_operand& op, int32_t m) {
    for (const vzdd_preset& p : op.presets) {
        if (p.field == &dd_options::mode && p.value == m) {
            return true;
        }
    }
    if (op.i32[0] == &dd_options::mode) {
        for (const vzdd_name& n : op.names) {
            if (n.value[0] == m) {
                return true;
            }
        }
    }
    return false;
}

// The key that sets mode m, or null (the copy mode has none).
constexpr const vzdd_operand* mode_key(std::span<const vzdd_operand> ops, int32_t m) {
    for (const vzdd_operand& op : ops) {
        if (sets_mode(op, m)) {
            return &op;
        }
    }
    return nullptr;
}

// Every mode but the copy has exactly one key, which sets only modes; only a mode key
// takes a digest, and it keeps the hash set hash_mode= left (it presets no hash_set).
constexpr bool modes_well_formed(std::span<const vzdd_operand> ops) {
    for (int32_t m : {DD_MODE_CLEAR, DD_MODE_HASH, DD_MODE_DIFF, DD_MODE_DIFF_BIN, DD_MODE_SYNC,
                      DD_MODE_BCOUNT}) {
        int keys = 0;
        for (const vzdd_operand& op : ops) {
            keys += sets_mode(op, m) ? 1 : 0;
        }
        if (keys != 1) {
            return false;
        }
    }
    for (const vzdd_operand& op : ops) {
        if (sets_mode(op, DD_MODE_COPY) || (op.takes_digest && !is_mode_key(op))) {
            return false;
        }
        for (const vzdd_preset& p : op.presets) {
            if (op.takes_digest && p.field == &dd_options::hash_set) {
                return false;
            }
        }
    }
    return mode_key(ops, DD_MODE_HASH)->kind == vzdd_kind::hash_set;
}

static_assert(modes_well_formed(kOperands));

// ---- values --------------------------------------------------------------------------------

// The unit suffixes of a size operand, spelt as GNU dd spells them: the forms dd and
// str_to_size read as the same number of bytes. The size parser also takes fractions
// (1.5M), exponents (1e3), chained suffixes (1kk), a lone "B" (512 there, a byte for dd),
// and ignores text inside the number (2x3 is 2, dd's product is 6); dd refuses the rest
// of those, and spellings such as 1m or 1kb. An operand that one of the two would read
// otherwise is refused, never guessed.
constexpr const char* kSizeSuffixes[] = {"",  "c",  "w",  "b", "k",  "K",  "kB", "KB", "kD", "KD",
                                         "M", "MB", "MD", "G", "GB", "GD", "T",  "TB", "P",  "PB"};

// Decimal digits followed by one suffix of kSizeSuffixes.
bool size_form(const char* text) {
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
        p++;
    }
    if (p == text) {
        return false;
    }
    for (const char* suffix : kSizeSuffixes) {
        if (strcmp(p, suffix) == 0) {
            return true;
        }
    }
    return false;
}

// A size with its unit suffix; false for a refused text. str_to_size gives 0 for both a
// refused text and a zero: once the form is known, only a count of zero has no digit
// other than 0.
bool parse_size(const char* text, int64_t* out) {
    if (text == nullptr || !size_form(text)) {
        return false;
    }
    const uint64_t v = str_to_size(text);
    if (v == 0 && text[strspn(text, "0")] >= '1' && text[strspn(text, "0")] <= '9') {
        return false;  // past 2^64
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

// N-M or N_M (the first "-" or "_" parts them): two counts of minutes, in milliseconds.
bool parse_minutes(const char* value, int64_t* run_ms, int64_t* rest_ms) {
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
    *run_ms = int64_t{n} * 60000;
    *rest_ms = int64_t{m} * 60000;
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

int set_level(const char* value) {
    if (log2_set_level_name(nullptr, value) != 0) {
        return VZDD_ARG_USAGE;
    }
    if (strcmp(value, "dbg") == 0 || strcmp(value, "verb") == 0) {
        log2_ioctl(nullptr, LOG2_CMD_SET_TAGS, VZDD_LOG_TAGS, 0);
    }
    return VZDD_ARG_OK;
}

// Calls take(word) for every word of a comma list, the empty ones included; false at the
// first word it refuses, with that word and the key in err (when given).
template <class Take>
bool each_word(const char* value, const char* key, vzdd_arg_error* err, Take take) {
    std::string_view rest(value != nullptr ? value : "");
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view word = rest.substr(0, comma);
        if (!take(word)) {
            if (err != nullptr) {
                std::string w(word);
                str_safecopy_trunc(err->word, sizeof err->word, w.c_str());
                str_safecopy_trunc(err->key, sizeof err->key, key);
            }
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(comma + 1);
    }
}

// The bits a comma list of op's words sets and clears.
bool parse_words(const vzdd_operand& op, const char* value, uint32_t* set, uint32_t* clear,
                 vzdd_arg_error* err) {
    return each_word(value, op.name, err, [&](std::string_view word) {
        for (const vzdd_word& w : op.words) {
            if (word == w.word && same(w.key, op.name)) {
                (w.clears ? *clear : *set) |= w.bit;
                return true;
            }
        }
        return false;
    });
}

const vzdd_name* find_name(const vzdd_operand& op, const char* value) {
    for (const vzdd_name& n : op.names) {
        if (strcmp(value, n.word) == 0) {
            return &n;
        }
    }
    return nullptr;
}

int apply(const vzdd_operand& op, dd_options* o, const char* value, vzdd_arg_error* err) {
    switch (op.kind) {
        case vzdd_kind::text: {
            char* copy = strdup(value);
            if (copy == nullptr) {
                return VZDD_ARG_USAGE;
            }
            free(o->*op.text);
            o->*op.text = copy;
            break;
        }
        case vzdd_kind::fixed_text:
            str_safecopy_trunc(o->*op.chars, sizeof(o->*op.chars), value);
            break;
        case vzdd_kind::size32: {
            int32_t v = 0;
            if (!parse_size32(value, &v)) {
                return VZDD_ARG_USAGE;
            }
            for (auto field : op.i32) {
                if (field != nullptr) {
                    o->*field = v;
                }
            }
            break;
        }
        case vzdd_kind::size64: {
            int64_t v = 0;
            if (!parse_size(value, &v)) {
                return VZDD_ARG_USAGE;
            }
            for (auto field : op.i64) {
                if (field != nullptr) {
                    o->*field = v;
                }
            }
            break;
        }
        case vzdd_kind::integer: {
            int32_t v = 0;
            if (!parse_int(value, &v)) {
                return VZDD_ARG_USAGE;
            }
            if (v < op.min) {
                if (!op.clamp) {
                    return VZDD_ARG_USAGE;
                }
                v = op.min;
            }
            o->*op.i32[0] = v;
            break;
        }
        case vzdd_kind::on_off: {
            // The key's two values ([1|0]); another is named with its key, as a word that is
            // not in a key's list is, rather than kept as some other switch state.
            const bool on = strcmp(value, "1") == 0;
            if (!on && strcmp(value, "0") != 0) {
                if (err != nullptr) {
                    str_safecopy_trunc(err->word, sizeof err->word, value);
                    str_safecopy_trunc(err->key, sizeof err->key, op.name);
                }
                return VZDD_ARG_BAD_WORD;
            }
            o->*op.u8 = on ? 1 : 0;
            break;
        }
        case vzdd_kind::words: {
            uint32_t set = 0;
            uint32_t clear = 0;
            if (!parse_words(op, value, &set, &clear, err)) {
                return VZDD_ARG_BAD_WORD;
            }
            o->flags = (o->flags & ~clear) | set;
            break;
        }
        case vzdd_kind::level:
            if (set_level(value) != VZDD_ARG_OK) {
                return VZDD_ARG_USAGE;
            }
            break;
        case vzdd_kind::minutes: {
            int64_t run = 0;
            int64_t rest = 0;
            if (!parse_minutes(value, &run, &rest)) {
                return VZDD_ARG_USAGE;
            }
            o->*op.i64[0] = run;
            o->*op.i64[1] = rest;
            break;
        }
        case vzdd_kind::hex_fill: {
            int32_t v = 0;
            if (!parse_hex_fill(value, &v)) {
                return VZDD_ARG_USAGE;
            }
            o->*op.i32[0] = v;
            break;
        }
        case vzdd_kind::hash_set: {
            int32_t set = file_hash_mode_parse(value);
            if (set < 0) {
                return VZDD_ARG_USAGE;
            }
            o->*op.i32[0] = set;
            break;
        }
        case vzdd_kind::name: {
            const vzdd_name* found = find_name(op, value);
            if (found == nullptr) {
                return VZDD_ARG_USAGE;
            }
            o->*op.i32[0] = found->value[0];
            o->*op.i32[1] = found->value[1];
            break;
        }
        case vzdd_kind::keyword:
            if (find_name(op, value) == nullptr) {
                return VZDD_ARG_USAGE;
            }
            break;
        case vzdd_kind::any:
            break;
    }
    o->flags |= op.flags;
    for (const vzdd_preset& p : op.presets) {
        if (p.field != nullptr) {
            o->*p.field = p.value;
        }
    }
    return VZDD_ARG_OK;
}

// ---- operands that contradict each other ---------------------------------------------------

// How a mode key meets the mode the operands before it chose: a run has one mode, so
// another mode's key is refused (a diff never turns into the sync or the hash that came
// with it). hash_mode= and a mode that takes a digest join in either order.
enum class mode_meet { apply, digest_only, conflict };

mode_meet meet_mode(const vzdd_operand& op, int32_t current) {
    if (!is_mode_key(op) || current == DD_MODE_COPY || sets_mode(op, current)) {
        return mode_meet::apply;
    }
    const vzdd_operand* before = mode_key(kOperands, current);
    if (before != nullptr && op.kind == vzdd_kind::hash_set && before->takes_digest) {
        return mode_meet::digest_only;
    }
    if (before != nullptr && op.takes_digest && before->kind == vzdd_kind::hash_set) {
        return mode_meet::apply;  // its hash set stays, the mode's own fields are set
    }
    return mode_meet::conflict;
}

// What status=none would keep back although the options ask for it: a digest line or
// the result of a hash or count run. Null when nothing.
const char* dropped_by_none(const dd_options& o) {
    if ((o.flags & DD_FLAG_STATUS_NONE) == 0) {
        return nullptr;
    }
    if ((o.flags & DD_FLAG_STATUS_MD5) != 0) {
        return "status=md5";
    }
    if ((o.flags & DD_FLAG_STATUS_SHA1) != 0) {
        return "status=sha1";
    }
    if (o.mode == DD_MODE_HASH || o.mode == DD_MODE_BCOUNT) {
        return mode_key(kOperands, o.mode)->name;
    }
    return nullptr;
}

// The conflict result, with the key refused and the reason in err (when given).
__attribute__((format(printf, 3, 4))) int conflict(vzdd_arg_error* err, const char* key,
                                                   const char* format, ...) {
    if (err != nullptr) {
        err->word[0] = '\0';
        str_safecopy_trunc(err->key, sizeof err->key, key);
        va_list ap;
        va_start(ap, format);
        vsnprintf(err->reason, sizeof err->reason, format, ap);
        va_end(ap);
    }
    return VZDD_ARG_CONFLICT;
}

// ---- the usage text ------------------------------------------------------------------------

// The words of key marked with listing, each followed by sep (the last one too when
// trailing).
std::string word_list(const char* key, uint8_t listing, const char* sep, bool trailing) {
    std::string out;
    const vzdd_operand* op = vzdd_find_operand(key, strlen(key));
    if (op == nullptr) {
        return out;
    }
    for (const vzdd_word& w : op->words) {
        if (same(w.key, key) && (w.listing & listing) != 0) {
            if (!out.empty() && !trailing) {
                out += sep;
            }
            out += w.word;
            if (trailing) {
                out += sep;
            }
        }
    }
    return out;
}

// The lines of a usage entry, each after a tab; "{,}" stands for key's words of its list.
void add_lines(std::string* out, const char* usage, const char* key) {
    std::string_view rest(usage);
    for (;;) {
        size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        size_t mark = line.find("{,}");
        if (mark != std::string::npos) {
            line.replace(mark, 3, word_list(key, VZDD_IN_LIST, ",", true));
        }
        *out += '\t';
        *out += line;
        *out += '\n';
        if (nl == std::string_view::npos) {
            return;
        }
        rest.remove_prefix(nl + 1);
    }
}

std::string build_usage() {
    std::string t =
        "vzdd v1.7.5.0 (2024-5-13) [big] - convert and copy a file [staic]\n"
        "vzdd is free to use for imaging and migrating disks; it comes without warranty.\n"
        "\n"
        "usage: vzdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n";
    t += "[seek=N] conv=[" + word_list("conv", VZDD_IN_SYNOPSIS, "|", false) + "]\n";
    t += "iflag=[" + word_list("iflag", VZDD_IN_SYNOPSIS, "|", false) + "] oflag=[" +
         word_list("oflag", VZDD_IN_SYNOPSIS, "|", false) + "]\n";
    t += "status=[" + word_list("status", VZDD_IN_SYNOPSIS, "|", false) +
         "] retry=NUM level=[LEVEL]\n";
    const vzdd_word* done = nullptr;  // the word table whose lines are out (tables are shared)
    for (const vzdd_operand& op : kOperands) {
        if (op.usage != nullptr) {
            add_lines(&t, op.usage, op.name);
        }
        if (!op.words.empty() && op.words.data() != done) {
            for (const vzdd_word& w : op.words) {
                if (w.usage != nullptr) {
                    add_lines(&t, w.usage, w.key);
                }
            }
            done = op.words.data();
        }
    }
    t += "\n"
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
         "\t254 ended by a crash (a fatal signal or a failed check)\n";
    return t;
}

}  // namespace

int64_t parse_comma_flags(const char* value, const char* words, const char* key,
                          vzdd_arg_error* err) noexcept {
    int64_t bits = 0;
    bool ok = each_word(value, key, err, [&](std::string_view word) {
        int i = 0;
        for (const char* w = words; *w != '\0'; w += strlen(w) + 1, i++) {
            if (word == w) {
                bits |= int64_t{1} << i;
                return true;
            }
        }
        return false;
    });
    return ok ? bits : -1;
}

std::span<const vzdd_operand> vzdd_operands() noexcept {
    return kOperands;
}

const vzdd_operand* vzdd_find_operand(const char* key, size_t len) noexcept {
    std::string_view k(key, len);
    for (const vzdd_operand& op : kOperands) {
        if (k == op.name) {
            return &op;
        }
    }
    return nullptr;
}

int dd_parse_operand(dd_options* opts, const char* arg, vzdd_arg_error* err) noexcept {
    if (strcmp(arg, "--") == 0) {
        return VZDD_ARG_OK;
    }
    const char* eq = strchr(arg, '=');
    if (eq == nullptr) {
        return VZDD_ARG_USAGE;
    }
    const vzdd_operand* op = vzdd_find_operand(arg, static_cast<size_t>(eq - arg));
    if (op == nullptr) {
        return VZDD_ARG_USAGE;
    }
    const char* value = eq + 1;
    if (op->kind == vzdd_kind::text) {
        return apply(*op, opts, value, err);  // a name contradicts nothing
    }
    const mode_meet meet = meet_mode(*op, opts->mode);
    if (meet == mode_meet::conflict) {
        const vzdd_operand* before = mode_key(kOperands, opts->mode);
        return conflict(err, op->name, "[%s] and [%s] are two modes; a run has one",
                        before != nullptr ? before->name : "mode", op->name);
    }
    // The other kinds own no text, so a copy of the options is a trial that can be
    // dropped: the operand is taken only when the result contradicts nothing.
    dd_options trial = *opts;
    const int rc = apply(*op, &trial, value, err);
    if (rc != VZDD_ARG_OK) {
        return rc;
    }
    if (meet == mode_meet::digest_only) {
        opts->hash_set = trial.hash_set;
        return VZDD_ARG_OK;
    }
    if (const char* what = dropped_by_none(trial)) {
        return conflict(err, op->name,
                        "[status=none] would drop what [%s] prints; status=noxfer drops the "
                        "progress lines and keeps it",
                        what);
    }
    *opts = trial;
    return VZDD_ARG_OK;
}

const char* vzdd_usage_text() noexcept {
    static const std::string text = build_usage();
    return text.c_str();
}
