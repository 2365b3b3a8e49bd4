// The set-up of a copy where the command cannot reach it: an input that claims a size
// near 2^63 (no file system here holds one), and an output whose driver refuses to
// continue it under conv=resume, for a format that cannot be continued (started over,
// and the console says so) and for a damaged image (left as it is).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dd_test_util.h"
#include "libblock/block.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

// ---- "huge://<size>": a read-only disk of any size that reads as zeros ------------------

int huge_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    return path != nullptr && str_istarts_with(path, "huge://") != 0 ? 0 : 1;
}

void* huge_open(const char* name, bd_open_args* args) {
    char host[URL_PART_SIZE];
    if (url_get_host(name, host) != 0) {
        ERRP_SET(&args->dev->err, VERR_PARAM, "size missing");
        return nullptr;
    }
    args->dev->size = strtoll(host, nullptr, 10);
    return args->dev;
}

int huge_close(void* /*handle*/) {
    return 0;
}

int64_t huge_read(bd_dev* dev, void* /*handle*/, int64_t off, void* buf, uint32_t len) {
    if (off < 0 || off >= dev->size)
        return 0;
    const int64_t n = dev->size - off < len ? dev->size - off : len;
    memset(buf, 0, static_cast<size_t>(n));
    return n;
}

int64_t huge_size(bd_dev* dev, void* /*handle*/) {
    return dev->size;
}

int huge_ioctl(bd_dev* dev, void* /*handle*/, int code, void* arg, uint32_t /*len*/) {
    switch (code) {
        case BLOCK_GET_PACK_TYPE:
            *static_cast<int32_t*>(arg) = 0;
            return 0;
        case BLOCK_GET_RAW_INFO: {
            auto* raw = static_cast<bd_raw_info*>(arg);
            raw->kind = BD_KIND_DISK;
            str_safecopy_trunc(raw->text, "bd_type=huge");
            return 0;
        }
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "Not supported: huge code %d", code);
            return -1;
    }
}

const bd_drv huge_drv = {
    .type = BD_DRV_MEM,
    .user = nullptr,
    .name = "huge",
    .exts = nullptr,
    .support_open = 0,
    .bdrv_probe = huge_probe,
    .bdrv_open = huge_open,
    .bdrv_close = huge_close,
    .bdrv_read = huge_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = huge_size,
    .bdrv_ioctl = huge_ioctl,
    .caps = 0,
};

// ---- "<file>.keep": an image writer over a local file that cannot continue it --------
// A writable open without truncation is refused with g_keep_code (as a writer does for
// an image it cannot continue); every other open and transfer is the file driver's.

int g_keep_code = VERR_NOT_SUPPORTED;
int g_keep_refusals = 0;

int keep_probe(const char* path, uint32_t /*flags*/, void* /*user*/) {
    if (path == nullptr || strstr(path, "://") != nullptr)
        return 1;
    const char* q = strchr(path, '?');
    const size_t n = q != nullptr ? static_cast<size_t>(q - path) : strlen(path);
    return n > 5 && strncmp(path + n - 5, ".keep", 5) == 0 ? 0 : 1;
}

void* keep_open(const char* name, bd_open_args* args) {
    const auto flags = static_cast<uint32_t>(args->flags);
    if ((flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0 && (flags & OS_FILE_TRUNC) == 0) {
        g_keep_refusals++;
        ERRP_SET(&args->dev->err, g_keep_code, "this image cannot be continued");
        return nullptr;
    }
    return bd_drv_default()->bdrv_open(name, args);
}

const bd_drv* keep_drv() {
    static const bd_drv d = [] {
        bd_drv t = *bd_drv_default();
        t.type = BD_DRV_PLUGIN;
        t.name = "keep";
        t.bdrv_probe = keep_probe;
        t.bdrv_open = keep_open;
        return t;
    }();
    return &d;
}

// ---- helpers ------------------------------------------------------------------------------

bytes pattern(size_t n, unsigned seed) {
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return b;
}

// One run of the engine; the exit status and what it printed.
struct run {
    dd_options o{};
    std::string err;
    run(const std::string& in, const std::string& out) {
        dd_opts_default(&o);
        o.if_ = strdup(in.c_str());
        o.of = strdup(out.c_str());
    }
    ~run() {
        dd_opts_free(&o);
    }
    int go() {
        return dd_run_job(&o, nullptr, nullptr, &err);
    }
};

class dd_setup_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        bd_drv_register(&huge_drv);
        bd_drv_register(keep_drv());
        g_keep_code = VERR_NOT_SUPPORTED;
        g_keep_refusals = 0;
    }
    temp_dir tmp;
};

// ---- an input near 2^63 bytes -------------------------------------------------------------

struct huge_case {
    const char* what;
    int64_t size;       // of the input
    int32_t bs;         //
    int64_t skip;       // bytes
    int64_t seek;       // bytes
    int64_t count;      // -1: none
    int rc;             // exit status
    int64_t out_bytes;  // the output's size after the run (-1: left as it was)
};

class dd_setup_huge : public dd_setup_fixture, public ::testing::WithParamInterface<huge_case> {};

TEST_P(dd_setup_huge, sizes_and_offsets_near_the_top_stay_in_range) {
    const huge_case& c = GetParam();
    const std::string out = tmp.file("out");
    const bytes old = pattern(10000, 3);
    put_bytes(out, old);
    run r("huge://" + std::to_string(c.size), out);
    r.o.ibs = r.o.obs = c.bs;
    r.o.skip = c.skip;
    r.o.seek = c.seek;
    r.o.flags |= DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES;
    if (c.count >= 0) {
        r.o.count = c.count;
        r.o.flags |= DD_FLAG_COUNT;
    }
    EXPECT_EQ(r.go(), c.rc) << c.what << "\n" << r.err;
    if (c.out_bytes < 0) {
        EXPECT_EQ(get_bytes(out), old) << c.what << ": a refused run changed the output";
    } else {
        EXPECT_EQ(static_cast<int64_t>(get_bytes(out).size()), c.out_bytes) << c.what;
    }
    if (c.rc == 1) {
        EXPECT_NE(r.err.find("out of range"), std::string::npos) << c.what << "\n" << r.err;
    }
}

constexpr int64_t kMax = INT64_MAX;

INSTANTIATE_TEST_SUITE_P(
    table, dd_setup_huge,
    ::testing::Values(
        // The block count of the whole input (a rounded-up division of 2^63 - 1).
        huge_case{"2^63-1 bytes, count=1", kMax, 4096, 0, 0, 1, 0, 4096},
        huge_case{"2^63-1 bytes, count=3 bs=1", kMax, 1, 0, 0, 3, 0, 3},
        // The last bytes of the input, one byte a block.
        huge_case{"skip to 10 bytes before the end, bs=1", kMax, 1, kMax - 10, 0, -1, 0, 10},
        huge_case{"skip to the last byte, bs=1", kMax, 1, kMax - 1, 0, -1, 0, 1},
        // A start whose next block would pass 2^63.
        huge_case{"skip to 10 bytes before the end, bs=4096", kMax, 4096, kMax - 10, 0, -1, 1, -1},
        // The whole input written at an offset: its end passes 2^63.
        huge_case{"seek=1 byte with 2^63-1 bytes to copy", kMax, 4096, 0, 1, -1, 1, -1},
        huge_case{"seek=1 byte, count=1", kMax, 4096, 0, 1, 1, 0, 4097},
        // count x bs past 2^63 on an input of that size.
        huge_case{"count=2^62 bs=2", kMax, 2, kMax - 10, 0, int64_t{1} << 62, 1, -1},
        huge_case{"count=2^62-1 bs=2", kMax, 2, kMax - 10, 0, (int64_t{1} << 62) - 1, 0, 10}),
    [](const ::testing::TestParamInfo<huge_case>& p) { return "case" + std::to_string(p.index); });

// ---- conv=resume onto an output that cannot be reopened ---------------------------------

TEST_F(dd_setup_fixture, resume_of_a_format_that_cannot_continue_starts_over_and_says_so) {
    const std::string in = tmp.file("in");
    const std::string out = tmp.file("img.keep");
    const bytes data = pattern(300000, 1);
    put_bytes(in, data);
    put_bytes(out, pattern(120000, 2));
    run r(in, out);
    r.o.ibs = r.o.obs = 65536;
    r.o.flags |= DD_FLAG_RESUME;
    EXPECT_EQ(r.go(), 0) << r.err;
    EXPECT_EQ(g_keep_refusals, 1);
    EXPECT_NE(r.err.find("cannot be continued"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("starting it over"), std::string::npos) << r.err;
    EXPECT_EQ(get_bytes(out), data);
}

TEST_F(dd_setup_fixture, resume_of_a_damaged_image_stops_and_leaves_it) {
    const std::string in = tmp.file("in");
    const std::string out = tmp.file("img.keep");
    put_bytes(in, pattern(300000, 1));
    const bytes partial = pattern(120000, 2);
    for (const int code : {VERR_BAD_FILE_HEAD, VERR_BAD_FILE_BODY, VERR_DEV_IO, VERR_GENERAL}) {
        g_keep_code = code;
        put_bytes(out, partial);
        run r(in, out);
        r.o.flags |= DD_FLAG_RESUME;
        EXPECT_EQ(r.go(), 1) << code << "\n" << r.err;
        EXPECT_EQ(get_bytes(out), partial) << code << ": the partial image was changed";
        EXPECT_NE(r.err.find("this image cannot be continued"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("run without conv=resume"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("starting it over"), std::string::npos) << r.err;
    }
}

// An image writer starts its image at its open, so the output is opened only after the
// checks of the input: a start past the input's end leaves it as it was.
TEST_F(dd_setup_fixture, an_image_output_is_opened_after_the_input_checks) {
    const std::string in = tmp.file("in");
    const std::string out = tmp.file("img.keep");
    put_bytes(in, pattern(100000, 1));
    const bytes old = pattern(50000, 2);
    put_bytes(out, old);
    {
        run r(in, out);
        r.o.skip = 200000;
        r.o.flags |= DD_FLAG_SKIP_BYTES;
        EXPECT_EQ(r.go(), 7) << r.err;
        EXPECT_EQ(get_bytes(out), old);
    }
    {
        run r(in, out);
        r.o.count = int64_t{1} << 62;
        r.o.ibs = r.o.obs = 4;
        r.o.flags |= DD_FLAG_COUNT;
        EXPECT_EQ(r.go(), 1) << r.err;
        EXPECT_EQ(get_bytes(out), old);
    }
    {
        run r(in, out);  // and a run that passes makes the new image
        EXPECT_EQ(r.go(), 0) << r.err;
        EXPECT_EQ(get_bytes(out), get_bytes(in));
    }
}

}  // namespace
