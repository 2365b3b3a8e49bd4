// The options of one vzdd run: the command fills them from its operands, the copy engine
// reads them when the run starts (dd_work) and keeps its own copy of what it needs.
#pragma once

#include <cstdint>

// Run modes.
enum dd_mode : int32_t {
    DD_MODE_COPY = 0,
    DD_MODE_CLEAR = 1,
    DD_MODE_HASH = 2,
    DD_MODE_DIFF = 3,  // turned into DD_MODE_DIFF_HASH when the run starts
    DD_MODE_DIFF_HASH = 4,
    DD_MODE_DIFF_BIN = 5,
    DD_MODE_SYNC = 6,
    DD_MODE_BCOUNT = 7,
};

// Flag word: the operand words, then the engine's own bits above 0x8000000.
enum dd_flags : uint32_t {
    DD_FLAG_NOTRUNC = 0x1,
    DD_FLAG_SYNC = 0x2,
    DD_FLAG_NOERROR = 0x4,
    DD_FLAG_FSYNC = 0x8,
    DD_FLAG_SWAB = 0x10,
    DD_FLAG_RESUME = 0x20,
    DD_FLAG_BAD_READ = 0x40,
    DD_FLAG_OFF_BLOCKS = 0x80,
    DD_FLAG_CAL_ONE_TASK = 0x100,
    DD_FLAG_CAL_FORCE_LOCAL = 0x200,
    DD_FLAG_SKIP_BYTES = 0x10000,
    DD_FLAG_IDIRECT = 0x20000,
    DD_FLAG_IIMAGE = 0x40000,  // probe the input as an image (iflag=file clears it)
    DD_FLAG_IVSS = 0x80000,
    DD_FLAG_SEEK_BYTES = 0x100000,
    DD_FLAG_ODIRECT = 0x200000,
    DD_FLAG_OIMAGE = 0x400000,  // probe the output as an image (oflag=file clears it)
    DD_FLAG_STATUS_NONE = 0x1000000,
    DD_FLAG_STATUS_NOXFER = 0x2000000,
    DD_FLAG_STATUS_MD5 = 0x4000000,
    DD_FLAG_STATUS_SHA1 = 0x8000000,
    DD_FLAG_SPLIT_OBUF = 0x10000000,  // ibs != obs: a separate output buffer
    DD_FLAG_COUNT = 0x20000000,       // count= was given
    DD_FLAG_STOP = 0x40000000,        // stop requested
};

inline constexpr int32_t DD_DEFAULT_BS = 2097152;
inline constexpr uint32_t DD_DEFAULT_FLAGS = DD_FLAG_IIMAGE | DD_FLAG_OIMAGE;
inline constexpr int32_t DD_CLEAR_RANDOM = 0x100;
inline constexpr int DD_BAD_FILL_MAX = 32;

struct dd_options {
    int32_t mode;
    uint32_t flags;
    char* if_;  // input path or URL (owned); null: "/dev/stdin"
    char* of;   // output path or URL (owned); null: "/dev/stdout"
    char* proxy;
    char* proxy_url;
    int64_t count;  // input blocks, when DD_FLAG_COUNT is set
    int64_t seek;
    int64_t skip;
    int32_t ibs;
    int32_t obs;
    int32_t hash_bs;
    int32_t bs_count;
    int32_t bad_retry_count;
    int32_t bad_skip_sectors;
    char bad_fill_str[DD_BAD_FILL_MAX + 1];
    int32_t retry_mode;  // 1 by time, 2 by count
    int32_t retry_delay_seconds;
    int32_t retry_timeout_minutes;
    int32_t retry_open;
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_run_ms;
    int64_t cool_rest_ms;
    int32_t clear_fill;
    int32_t hash_set;
    int32_t bcount_param;
    int32_t diff_unit;
    int32_t diff_max;
    const uint64_t* thread_attr;  // CPU set of the work thread and the diff pool, or null
};

// Zeroes the record and sets the defaults (2 MiB blocks, image probing on both sides,
// retry by time every 5 s for 1 minute, hibernation kept off).
void dd_opts_default(dd_options* opts) noexcept;
// Frees the owned texts and nulls them.
void dd_opts_free(dd_options* opts) noexcept;
