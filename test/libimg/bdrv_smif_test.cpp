// The image-library driver through the block layer: images made by independent tools
// (qemu-img, split, ewfacquire) read back to what those tools' own extractors give, EWF
// images written and checked with ewfverify, ewfinfo and ewfexport, and the refusals.
#include "libimg/bdrv_smif.h"

#include <fstream>

#include "img_test_util.h"
#include "libblock/bdrv_pending.h"
#include "libimg/libyal_backend.h"
#include "libpal/string/str_url.h"

using namespace img_test;

namespace {

class SmifEnv : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bdrv_smif_register(), 0);
    }
};

struct read_case {
    const char* name;
    const char* file;  // fixture name
    const char* make;  // shell command in the directory; $S is the source
    bool exact;        // the image holds the source unchanged
};

void PrintTo(const read_case& c, std::ostream* os) {
    *os << c.name;
}

class SmifRead : public SmifEnv, public ::testing::WithParamInterface<read_case> {};

TEST_P(SmifRead, ReadsLikeTheToolsOwnExtractor) {
    const read_case& c = GetParam();
    const bool ewf = std::string(c.make).find("ewfacquire") != std::string::npos;
    if (!have(ewf ? "ewfacquire" : "qemu-img"))
        GTEST_SKIP() << "tool missing";
    temp_dir t;
    const std::string src = t.file("src.raw");
    make_source(src, 3, 1);
    ASSERT_EQ(sh("cd '" + t.path() + "' && S=src.raw && " + c.make), 0) << c.make;
    const std::string img = t.file(c.file);
    // The independent extraction of the same image.
    std::string want;
    if (ewf) {
        ASSERT_EQ(sh("ewfexport -q -u -t '" + t.file("x") + "' -f raw '" + img + "'"), 0);
        want = md5sum(t.file("x.raw"));
    } else if (std::string(c.file).find(".00") != std::string::npos) {
        want = md5sum(src);
    } else {
        // The format named: qemu-img would take a fixed VHD for a raw file.
        const std::string f = img.substr(img.rfind('.') + 1);
        const std::string fmt = f == "vhd" ? "vpc" : f;
        ASSERT_EQ(
            sh("qemu-img convert -f " + fmt + " -O raw '" + img + "' '" + t.file("x.raw") + "'"),
            0);
        want = md5sum(t.file("x.raw"));
    }
    if (c.exact) {
        EXPECT_EQ(want, md5sum(src));
    }
    device d(img, kIn);
    ASSERT_NE(d.d, nullptr) << d.msg();
    EXPECT_STREQ(bd_dev_drv_name(d.d), "smif");
    int64_t total = 0;
    EXPECT_EQ(md5_of_dev(d.d, &total), want);
    EXPECT_EQ(total, bd_size(d.d));
    // A read at the size gives 0; one reaching past it is cut.
    std::vector<char> buf(4096);
    EXPECT_EQ(bd_pread(d.d, buf.data(), 4096, total), 0);
    EXPECT_EQ(bd_pread(d.d, buf.data(), 4096, total - 512), 512);
    bd_dev_info info{};
    ASSERT_EQ(bd_ioctl(d.d, GET_DEV_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(info.size, total);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SmifRead,
    ::testing::Values(
        read_case{"vmdk_sparse", "a.vmdk",
                  "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse $S a.vmdk", true},
        read_case{"vmdk_stream", "a.vmdk",
                  "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized $S a.vmdk", true},
        read_case{"vpc_dynamic", "a.vhd",
                  "qemu-img convert -f raw -O vpc -o subformat=dynamic $S a.vhd", false},
        read_case{"vpc_fixed", "a.vhd",
                  "qemu-img convert -f raw -O vpc -o subformat=fixed $S a.vhd", false},
        read_case{"vhdx", "a.vhdx", "qemu-img convert -f raw -O vhdx $S a.vhdx", true},
        read_case{"qcow2_compat010", "a.qcow2",
                  "qemu-img convert -f raw -O qcow2 -o compat=0.10 $S a.qcow2", true},
        read_case{"qcow2_compat11", "a.qcow2",
                  "qemu-img convert -f raw -O qcow2 -o compat=1.1 $S a.qcow2", true},
        // Every kind these writers make passes the header checks.
        read_case{"vmdk_zeroed_grain", "a.vmdk",
                  "qemu-img convert -f raw -O vmdk -o zeroed_grain=on $S a.vmdk", true},
        read_case{"vmdk_stream_zeroed_grain", "a.vmdk",
                  "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized,zeroed_grain=on "
                  "$S a.vmdk",
                  true},
        read_case{"vmdk_odd_size", "a.vmdk",
                  "head -c 1000001 $S > o.raw && qemu-img convert -f raw -O vmdk o.raw a.vmdk",
                  false},
        read_case{"vpc_force_size", "a.vhd",
                  "qemu-img convert -f raw -O vpc -o force_size=on $S a.vhd", false},
        read_case{"qcow2_compressed", "a.qcow2",
                  "tr -c 'a-z\\n' 'a-z' < $S | fold -w 80 > t.raw && "
                  "qemu-img convert -c -f raw -O qcow2 t.raw a.qcow2",
                  false},
        read_case{"qcow2_small_clusters", "a.qcow2",
                  "qemu-img convert -f raw -O qcow2 -o cluster_size=512,refcount_bits=1 $S a.qcow2",
                  true},
        read_case{"qcow2_lazy_refcounts_metadata", "a.qcow2",
                  "qemu-img convert -f raw -O qcow2 -o lazy_refcounts=on,preallocation=metadata "
                  "$S a.qcow2",
                  true},
        read_case{"qcow2_grown_with_snapshot", "a.qcow2",
                  "qemu-img convert -f raw -O qcow2 $S a.qcow2 && qemu-img snapshot -c s a.qcow2 "
                  "&& qemu-img resize -q a.qcow2 +60M",
                  false},
        read_case{"qcow2_shrunk", "a.qcow2",
                  "qemu-img convert -f raw -O qcow2 $S a.qcow2 && "
                  "qemu-img resize -q --shrink a.qcow2 1M",
                  false},
        read_case{"split_raw", "sp.000", "split -b 1M -d -a 3 $S sp.", true},
        read_case{"e01_capitals", "ev.E01",
                  "ewfacquire -q -u -t ev -f encase6 -c deflate:fast -S 1MiB $S", true},
        read_case{"s01", "ev.s01", "ewfacquire -q -u -t ev -f smart -c none $S", true}),
    [](const ::testing::TestParamInfo<read_case>& i) { return std::string(i.param.name); });

// Each image library is loaded by the back end that uses it, and every call the back end
// names is found in it (a misspelt or forgotten call fails here, naming the library).
TEST_F(SmifEnv, EveryBackEndLoadsItsLibraryWithEveryCall) {
    for (const char* path : {"a.E01", "a.vmdk", "a.vhdx", "a.qcow2", "a.001"}) {
        const libyal_backend* be = libyal_backend_find(path);
        ASSERT_NE(be, nullptr) << path;
        char why[256] = "";
        ASSERT_EQ(be->load(why, sizeof why), 0) << path << ": " << why;
        EXPECT_NE(std::string(be->soname).find(std::string("lib") + be->name + ".so."),
                  std::string::npos)
            << be->soname;
        EXPECT_NE(be->get_version(), nullptr) << path;
    }
}

TEST_F(SmifEnv, BackEndChosenByFileName) {
    struct {
        const char* path;
        const char* backend;  // null: none
    } cases[] = {
        {"/x/CASE.E01", "ewf"}, {"/x/a.Ex01", "ewf"},  {"/x/a.l01", "ewf"},
        {"/x/a.vhdx", "vhdi"},  {"/x/a.VHD", "vhdi"},  {"/x/a.vmdk", "vmdk"},
        {"/x/a.qcow3", "qcow"}, {"/x/a.000", "smraw"}, {"/x/a.001", "smraw"},
        {"/x/a.002", nullptr},  {"/x/a.E02", nullptr}, {"/x/a.raw", nullptr},
    };
    for (const auto& c : cases) {
        const libyal_backend* be = libyal_backend_find(c.path);
        if (c.backend == nullptr) {
            EXPECT_EQ(be, nullptr) << c.path;
        } else {
            EXPECT_STREQ(be != nullptr ? be->name : "", c.backend) << c.path;
        }
    }
    char buf[512];
    EXPECT_STREQ(libyal_backend_patterns(buf, sizeof buf),
                 ";*.vmdk;*.vhd;*.vhdx;*.s01;*.e01;*.ex01;*.l01;*.lx01;*.000;*.001;*.qcow;*.qcow2;"
                 "*.qcow3");
    // The driver's probe: local image names only; a lone later split segment is left to
    // the file driver.
    EXPECT_STREQ(bd_drv_name_of("/x/EVIDENCE.E01"), "smif");
    EXPECT_STREQ(bd_drv_name_of("file:///x/a.vhdx"), "smif");
    EXPECT_STREQ(bd_drv_name_of("/x/a.002"), "file");
    EXPECT_STREQ(bd_drv_name_of("http://h/a.E01"), "curl");
}

// The back ends' patterns are the one list of image names: a back end registered with
// names of its own is chosen by them in the driver's probe and in the block layer's
// placeholder of the driver, and a name no back end has goes to the file driver.
TEST_F(SmifEnv, ImageNamesComeFromTheBackEnds) {
    static libyal_backend probe_only{};
    probe_only.id = 99;
    probe_only.name = "probe_only";
    probe_only.patterns = "*.tstimg;*.tstimg2";
    static const bool registered = libyal_backend_register(&probe_only) == 0;
    ASSERT_TRUE(registered);
    for (const char* name : {"/x/a.tstimg", "file:///x/A.TSTIMG2"}) {
        EXPECT_STREQ(bd_drv_name_of(name), "smif") << name;
        EXPECT_EQ(bdrv_pending_smif.bdrv_probe(name, 0x1, nullptr), 0) << name;
    }
    for (const char* name : {"/x/a.tstimg3", "/x/a.raw"}) {
        EXPECT_STREQ(bd_drv_name_of(name), "file") << name;
        EXPECT_NE(bdrv_pending_smif.bdrv_probe(name, 0x1, nullptr), 0) << name;
    }
    // The placeholder takes what the driver takes.
    for (const char* name : {"/x/CASE.E01", "/x/a.vmdk", "/x/a.qcow3", "/x/a.000", "/x/a.vhd"})
        EXPECT_EQ(bdrv_pending_smif.bdrv_probe(name, 0x1, nullptr), 0) << name;
}

// Writes the whole source through the device in blocks of bs; the bytes written.
int64_t write_all(bd_dev* d, const std::string& src, uint32_t bs) {
    std::ifstream in(src, std::ios::binary);
    std::vector<char> buf(bs);
    int64_t off = 0;
    for (;;) {
        in.read(buf.data(), bs);
        const auto n = static_cast<uint32_t>(in.gcount());
        if (n == 0)
            break;
        if (bd_pwrite(d, buf.data(), n, off) != n)
            return -1;
        off += n;
    }
    return off;
}

std::string ewf_name(const std::string& path, const std::string& query, int64_t fsize) {
    return path + "?fsize=" + std::to_string(fsize) + "&" + query;
}

TEST_F(SmifEnv, WritesAnEwfImageThatVerifies) {
    if (!have("ewfverify"))
        GTEST_SKIP() << "ewf-tools missing";
    for (const int64_t size : {int64_t{4} << 20, (int64_t{4} << 20) + 1000}) {
        temp_dir t;
        const std::string src = t.file("src.raw");
        make_source(src, 3, 1);
        if (size % 512 != 0) {
            ASSERT_EQ(sh("head -c 1000 /dev/urandom >> '" + src + "'"), 0);
        }
        const std::string img = t.file("case.E01");
        {
            device d(ewf_name(img,
                              "case_number=C-17&evidence_number=EV%202&examiner=Jo%20Smith&"
                              "description=disk&ewf_notes=n1&acquiry_os_ver=Debian&"
                              "acquiry_soft_ver=vzdd%201.7.5.0&pack_level=1",
                              size),
                     kOut);
            ASSERT_NE(d.d, nullptr) << d.msg();
            EXPECT_STREQ(bd_dev_drv_name(d.d), "smif");
            bd_dev_info info{};
            ASSERT_EQ(bd_ioctl(d.d, GET_DEV_INFO, &info, sizeof info), 0);
            EXPECT_STREQ(info.type_name, "ewf");
            EXPECT_EQ(write_all(d.d, src, 1 << 20), size);
            ASSERT_EQ(bd_ioctl(d.d, BLOCK_COMPLETE, nullptr, 0), 0);
            EXPECT_EQ(d.close(), 0);
        }
        EXPECT_EQ(sh("ewfverify -q '" + img + "'"), 0);
        const std::string info = out_of("ewfinfo '" + img + "'");
        for (const char* s : {"C-17", "EV 2", "Jo Smith", "disk", "n1", "Debian", "vzdd 1.7.5.0",
                              "Bytes per sector:\t512"})
            EXPECT_NE(info.find(s), std::string::npos) << s << "\n" << info;
        // The stored digests are those of the source, its last sector completed with
        // zeros.
        const int64_t padded = (size + 511) / 512 * 512;
        ASSERT_EQ(sh("head -c " + std::to_string(padded - size) + " /dev/zero >> '" + src + "'"),
                  0);
        EXPECT_NE(info.find(md5sum(src)), std::string::npos) << info;
        EXPECT_NE(info.find(out_of("sha1sum '" + src + "'").substr(0, 40)), std::string::npos);
        ASSERT_EQ(sh("ewfexport -q -u -t '" + t.file("x") + "' -f raw '" + img + "'"), 0);
        EXPECT_EQ(sh("cmp '" + t.file("x.raw") + "' '" + src + "'"), 0);
        // Reading it back through the driver gives the same bytes.
        device r(img, kIn);
        ASSERT_NE(r.d, nullptr) << r.msg();
        int64_t total = 0;
        EXPECT_EQ(md5_of_dev(r.d, &total), md5sum(src));
    }
}

// Writes below the library's chunk size (32 KiB) and an image whose size is not known
// in advance (a pipe): every write follows on from the last, whatever its length.
TEST_F(SmifEnv, SmallWritesOfUnknownTotalVerify) {
    if (!have("ewfverify"))
        GTEST_SKIP() << "ewf-tools missing";
    for (const uint32_t bs : {4096u, 512u * 3, 65536u + 4096u}) {
        SCOPED_TRACE(bs);
        temp_dir t;
        const std::string src = t.file("src.raw");
        make_source(src, 1, 1);
        const std::string img = t.file("small.E01");
        {
            device d(img, kOut);
            ASSERT_NE(d.d, nullptr) << d.msg();
            EXPECT_EQ(write_all(d.d, src, bs), int64_t{2} << 20) << bd_errstr(d.d);
            EXPECT_EQ(d.close(), 0);
        }
        EXPECT_EQ(sh("ewfverify -q '" + img + "'"), 0);
        ASSERT_EQ(sh("ewfexport -q -u -t '" + t.file("x") + "' -f raw '" + img + "'"), 0);
        EXPECT_EQ(sh("cmp '" + t.file("x.raw") + "' '" + src + "'"), 0);
    }
}

// The damage libewf reports: a chunk whose checksum fails is a format error at its
// offset, naming the image, and the chunks before it read; an image cut short is refused
// at open. The library's zero-filled chunks are never handed out.
TEST_F(SmifEnv, DamagedEwfChunksAreFormatErrors) {
    if (!have("ewfacquire"))
        GTEST_SKIP() << "ewf-tools missing";
    temp_dir t;
    const std::string src = t.file("src.raw");
    make_source(src, 2, 0);
    ASSERT_EQ(sh("cd '" + t.path() + "' && ewfacquire -q -u -t ev -c none src.raw"), 0);
    const std::string img = t.file("ev.E01");
    const int64_t size = std::stoll(out_of("stat -c %s '" + img + "'"));
    const std::string cut = t.file("cut.E01");
    ASSERT_EQ(sh("head -c " + std::to_string(size / 2) + " '" + img + "' > '" + cut + "'"), 0);
    // Three bytes of chunk data in the middle of the image flipped.
    ASSERT_EQ(sh("printf '\\377\\376\\375' | dd of='" + img +
                 "' bs=1 seek=" + std::to_string(size / 2) + " conv=notrunc status=none"),
              0);
    device d(img, kIn);
    ASSERT_NE(d.d, nullptr) << d.msg();
    std::vector<char> buf(32768);
    int64_t off = 0;
    int64_t n = 0;
    while ((n = bd_pread(d.d, buf.data(), static_cast<uint32_t>(buf.size()), off)) > 0)
        off += n;
    ASSERT_LT(n, 0) << "read to " << off << " without an error";
    EXPECT_EQ(bd_last_errcode(d.d), VERR_BAD_FILE_BODY);
    const std::string msg = bd_errstr(d.d);
    EXPECT_NE(msg.find(img), std::string::npos) << msg;
    EXPECT_NE(msg.find("damaged chunk at offset " + std::to_string(off)), std::string::npos) << msg;
    EXPECT_GT(off, 0);
    // The chunk stays damaged when read again (the handle is opened anew).
    EXPECT_LT(bd_pread(d.d, buf.data(), static_cast<uint32_t>(buf.size()), off), 0);
    EXPECT_EQ(bd_pread(d.d, buf.data(), 512, 0), 512);
    device c(cut, kIn);
    EXPECT_EQ(c.d, nullptr);
    EXPECT_EQ(c.e.code, VERR_BAD_FILE_HEAD);
    EXPECT_NE(c.msg().find("damaged or unfinished"), std::string::npos) << c.msg();
}

TEST_F(SmifEnv, OlderImageRemovedWithItsLaterSegments) {
    if (!have("ewfacquire"))
        GTEST_SKIP() << "ewf-tools missing";
    temp_dir t;
    const std::string src = t.file("src.raw");
    make_source(src, 3, 0);
    ASSERT_EQ(sh("cd '" + t.path() + "' && ewfacquire -q -u -t case -c none -S 1MiB src.raw"), 0);
    ASSERT_EQ(sh("test -f '" + t.file("case.E03") + "'"), 0);
    const std::string small = t.file("small.raw");
    make_source(small, 1, 0);
    {
        device d(ewf_name(t.file("case.E01"), "", 1 << 20), kOut);
        ASSERT_NE(d.d, nullptr) << d.msg();
        EXPECT_EQ(write_all(d.d, small, 65536), 1 << 20);
    }
    for (const char* gone : {"case.E02", "case.E03", "case.E04"})
        EXPECT_NE(sh("test -e '" + t.file(gone) + "'"), 0) << gone;
    EXPECT_EQ(sh("ewfverify -q '" + t.file("case.E01") + "'"), 0);
    ASSERT_EQ(sh("ewfexport -q -u -t '" + t.file("x") + "' -f raw '" + t.file("case.E01") + "'"),
              0);
    EXPECT_EQ(sh("cmp '" + t.file("x.raw") + "' '" + small + "'"), 0);
}

// An older image is removed only when the first block of the new one is written: an
// open closed without a write leaves every segment as it was; a cut to nothing (a run
// that copies no block) makes the new, empty image.
TEST_F(SmifEnv, OlderImageKeptUntilTheFirstWrite) {
    if (!have("ewfacquire"))
        GTEST_SKIP() << "ewf-tools missing";
    temp_dir t;
    const std::string src = t.file("src.raw");
    make_source(src, 3, 0);
    ASSERT_EQ(sh("cd '" + t.path() + "' && ewfacquire -q -u -t case -c none -S 1MiB src.raw"), 0);
    ASSERT_EQ(sh("cd '" + t.path() + "' && md5sum case.E0* >sums"), 0);
    {
        device d(ewf_name(t.file("case.E01"), "", 1 << 20), kOut);
        ASSERT_NE(d.d, nullptr) << d.msg();
    }
    EXPECT_EQ(sh("cd '" + t.path() + "' && md5sum --quiet -c sums"), 0);
    {
        device d(ewf_name(t.file("case.E01"), "", 0), kOut);
        ASSERT_NE(d.d, nullptr) << d.msg();
        EXPECT_EQ(bd_set_size(d.d, 0), 0) << d.msg();
    }
    EXPECT_NE(sh("test -e '" + t.file("case.E02") + "'"), 0);
    EXPECT_EQ(sh("ewfverify -q '" + t.file("case.E01") + "'"), 0);
}

TEST_F(SmifEnv, WritesOutOfOrderAndSyncRefused) {
    temp_dir t;
    device d(ewf_name(t.file("o.E01"), "", 1 << 20), kOut);
    ASSERT_NE(d.d, nullptr) << d.msg();
    std::vector<char> buf(65536, 'a');
    EXPECT_EQ(bd_pwrite(d.d, buf.data(), 65536, 0), 65536);
    EXPECT_LT(bd_pwrite(d.d, buf.data(), 65536, 131072), 0);
    EXPECT_NE(std::string(bd_errstr(d.d)).find("in order"), std::string::npos);
    EXPECT_LT(bd_pwrite(d.d, buf.data(), 65536, 0), 0);
    EXPECT_LT(bd_sync(d.d), 0);
    EXPECT_EQ(bd_last_errcode(d.d), -37);
    EXPECT_LT(bd_set_size(d.d, 0), 0);
}

TEST_F(SmifEnv, OpenRefusals) {
    temp_dir t;
    const std::string e01 = t.file("r.E01");
    struct {
        std::string name;
        uint32_t flags;
        const char* msg;
    } cases[] = {
        {e01, OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_APPEND | BD_OPEN_PROBE,
         "This format does not support resume"},
        {e01, OS_FILE_WRONLY | BD_OPEN_PROBE, "Only supports creating and writing files"},
        {t.file("p3.E01?pack_level=3"), kOut, "url param pack_level=3 invalid"},
        {t.file("p4.E01?pack_level=-1"), kOut, "url param pack_level=-1 invalid"},
        {t.file("p5.E01?pack_level=one"), kOut, "url param pack_level=one invalid"},
        {t.file("w.vhd"), kOut, "Only read-only operations are supported"},
        {t.file("w.qcow2"), kOut, "Only read-only operations are supported"},
        {t.file("missing.E01"), kIn, ""},
        {t.file("missing.vhdx"), kIn, ""},
    };
    for (const auto& c : cases) {
        device d(c.name, c.flags);
        EXPECT_EQ(d.d, nullptr) << c.name;
        EXPECT_NE(d.msg().find(c.msg), std::string::npos) << c.name << ": " << d.msg();
        EXPECT_NE(d.msg(), "") << c.name;
    }
    // A file that is no image: the library's error comes back as text.
    std::ofstream(t.file("junk.vmdk")) << "not an image";
    device j(t.file("junk.vmdk"), kIn);
    EXPECT_EQ(j.d, nullptr);
    EXPECT_NE(j.msg(), "");
}

TEST_F(SmifEnv, AnImageRefusedForResumeIsNeverStartedOver) {
    temp_dir t;
    const std::string img = t.file("keep.E01");
    {
        device d(ewf_name(img, "", 65536), kOut);
        ASSERT_NE(d.d, nullptr) << d.msg();
        std::vector<char> buf(65536, 'k');
        ASSERT_EQ(bd_pwrite(d.d, buf.data(), 65536, 0), 65536);
    }
    const std::string before = md5sum(img);
    // Continuing (no truncation) is refused, and so is the retry that would start over.
    device cont(img, OS_FILE_RDWR | OS_FILE_CREAT | BD_OPEN_PROBE);
    EXPECT_EQ(cont.d, nullptr);
    EXPECT_NE(cont.msg().find("This format does not support resume"), std::string::npos);
    device again(img, kOut);
    EXPECT_EQ(again.d, nullptr);
    EXPECT_EQ(md5sum(img), before);
}

}  // namespace

// Intact images of kinds this reader cannot give the disk of are refused at open as
// format errors naming the header field, never read as something else: an encrypted
// QCOW (its clusters are cipher text), one with a backing file (its unallocated clusters
// are the backing file's), 16-byte L2 entries and zstd clusters, which libqcow misreads
// or cannot inflate.
TEST_F(SmifEnv, UnreadableKindsRefusedNamingTheField) {
    if (!have("qemu-img"))
        GTEST_SKIP() << "qemu-img missing";
    temp_dir t;
    make_source(t.file("src.raw"), 1, 1);
    const struct {
        const char* make;  // shell command in the directory, making a.qcow2
        const char* says;
    } cases[] = {
        // AES, the method qemu-img still writes quickly (LUKS takes seconds to set up).
        {"qemu-img create -q --object secret,id=s,data=123456 -f qcow2 -o "
         "encrypt.format=aes,encrypt.key-secret=s a.qcow2 1M",
         "crypt_method 1: the image is encrypted"},
        {"qemu-img convert -f raw -O qcow2 src.raw b.qcow2 && "
         "qemu-img create -q -f qcow2 -b b.qcow2 -F qcow2 a.qcow2",
         "holds only the changes to a backing file"},
        {"qemu-img convert -f raw -O qcow2 -o extended_l2=on src.raw a.qcow2",
         "extended L2 entries"},
        {"qemu-img convert -c -f raw -O qcow2 -o compression_type=zstd src.raw a.qcow2",
         "compression_type 1 (zstd)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        ASSERT_EQ(sh("cd '" + t.path() + "' && rm -f a.qcow2 && " + c.make), 0);
        device d(t.file("a.qcow2"), kIn);
        EXPECT_EQ(d.d, nullptr);
        EXPECT_EQ(d.e.code, VERR_BAD_FILE_HEAD);
        EXPECT_NE(d.msg().find(c.says), std::string::npos) << d.msg();
    }
}
