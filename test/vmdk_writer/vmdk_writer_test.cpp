// The VMDK stream writer: layout and descriptor values, refusals, resuming an unfinished
// image (also after the writing process was killed), and every finished image checked by
// qemu-img (info, check, compare against the padded source, convert back to raw).
#include "vmdk_writer/vmdk_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/mem_endian.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, so callers that index into the result check
// its size first.
bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return {"", -1};
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    const int st = pclose(p);
    // A command ended by a signal gives -1, as does a failed popen, so callers need only compare
    // with 0.
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// Disk contents: random 4 KiB runs, runs of zeros spanning whole grains, and text.
bytes disk_data(size_t n, uint32_t seed) {
    // The generator is seeded here and stepped in index order, so the same size and seed give the
    // same bytes in parent, child and resumed runs.
    bytes b(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) {
        const size_t run = i / 4096;
        // This test comes before the zero test and wins where both hold: in bytes 131072 to 196607
        // the runs 35, 40 and 45 are random and the other runs are zero.
        if (run % 5 == 0)
            b[i] = static_cast<uint8_t>(rng());
        else if ((i / 65536) % 4 == 2)
            b[i] = 0;
        else
            b[i] = static_cast<uint8_t>("disk image text "[i % 16]);
    }
    return b;
}

// The default -100 means that no level is put in the name, which leaves 0 free as a real level. A
// path d.vmdk with size 512 and level 6 becomes d.vmdk?fsize=512&pack_level=6.
std::string name_of(const std::string& path, uint64_t fsize, int level = -100) {
    std::string n = path + "?fsize=" + std::to_string(fsize);
    if (level != -100)
        n += "&pack_level=" + std::to_string(level);
    return n;
}

// No truncation flag: opening an existing file with these flags resumes or refuses it, and a test
// that wants a new image over an old one adds OS_FILE_TRUNC.
constexpr os_file_flags kOut = OS_FILE_WRONLY | OS_FILE_CREAT;

// Writes data[from, to) in chunks of the given size.
void write_range(vmdk_ctx* c, const bytes& data, size_t from, size_t to, size_t chunk) {
    // Offsets only rise, because the writer refuses a position below its write offset. The last
    // chunk is cut to fit: 1000000 bytes in chunks of 33333 end with one of 10 bytes. A failed
    // assertion leaves this helper, not the calling test.
    for (size_t off = from; off < to; off += chunk) {
        const size_t n = std::min(chunk, to - off);
        ASSERT_EQ(vmdk_pwrite(c, data.data() + off, n, off), static_cast<ssize_t>(n)) << off;
    }
}

// The finished image against the data, by qemu-img.
void expect_qemu_agrees(const temp_dir& dir, const std::string& image, const bytes& data) {
    bytes padded = data;
    // The image holds whole sectors, so the expected disk is the data with zeros up to the next
    // multiple of 512: 1000000 bytes become 1954 * 512 = 1000448.
    padded.resize((data.size() + 511) / 512 * 512, 0);
    const std::string raw = dir.file("padded.raw");
    write_file(raw, padded);
    auto [info, irc] = run("qemu-img info --output=human '" + image + "'");
    EXPECT_EQ(irc, 0) << info;
    EXPECT_NE(info.find("file format: vmdk"), std::string::npos) << info;
    EXPECT_NE(info.find("(" + std::to_string(padded.size()) + " bytes)"), std::string::npos)
        << info;
    EXPECT_NE(info.find("create type: streamOptimized"), std::string::npos) << info;
    auto [chk, crc] = run("qemu-img check '" + image + "'");
    EXPECT_EQ(crc, 0) << chk;
    EXPECT_NE(chk.find("No errors"), std::string::npos) << chk;
    // Without its strict option, compare accepts images of different length when the excess is
    // zeros; the conversion and cmp below also catch a wrong length.
    auto [cmp, cmprc] = run("qemu-img compare -f raw -F vmdk '" + raw + "' '" + image + "'");
    EXPECT_EQ(cmprc, 0) << cmp;
    const std::string back = dir.file("back.raw");
    auto [conv, convrc] = run("qemu-img convert -f vmdk -O raw '" + image + "' '" + back + "'");
    ASSERT_EQ(convrc, 0) << conv;
    auto [c2, c2rc] = run("cmp '" + raw + "' '" + back + "'");
    EXPECT_EQ(c2rc, 0) << c2;
}

TEST(vmdk_writer, geometry_of_a_million_byte_disk) {
    temp_dir dir;
    const std::string path = dir.file("g.vmdk");
    errp err{};
    vmdk_ctx* c = vmdk_open(name_of(path, 1000000).c_str(), kOut, &err);
    ASSERT_NE(c, nullptr) << errp_msg(&err);
    vmdk_layout l{};
    ASSERT_EQ(vmdk_get_layout(c, &l), 0);
    // 1000000 bytes need 1954 sectors, and at 128 sectors a grain that makes 15.3, rounded up to
    // 16 grains. The header takes sector 0, the descriptor 1 to 20, the grain directory 21 and the
    // grain table 22 to 25, so the first grain goes to sector 26.
    EXPECT_EQ(l.capacity, 1954u);
    EXPECT_EQ(l.grains, 16u);
    EXPECT_EQ(l.gts, 1u);
    EXPECT_EQ(l.gd_sector, 21u);
    EXPECT_EQ(l.overhead, 26u);
    EXPECT_EQ(l.next_sector, 26u);
    EXPECT_EQ(vmdk_size_type(c), VMDK_SIZE_GROWING);
    EXPECT_EQ(vmdk_sector_size(c), 512);
    const bytes data = disk_data(1000000, 1);
    write_range(c, data, 0, data.size(), 100000);
    // The size counts the bytes written, not the 1000448 of the padded capacity.
    EXPECT_EQ(vmdk_size(c), 1000000u);
    ASSERT_EQ(vmdk_close(c), 0);

    const bytes f = read_file(path);
    // Guards the fixed offsets read below: 26 sectors of overhead and at least one more must be
    // there.
    ASSERT_GE(f.size(), 27u * 512);
    EXPECT_EQ(memcmp(f.data(), "KDMV", 4), 0);
    EXPECT_EQ(load_le32(f.data() + 4), 3u);
    EXPECT_EQ(load_le32(f.data() + 8), 0x30001u);
    // The header fields must repeat the layout reported above: capacity at 12, grain size at 20,
    // directory sector at 56 and overhead at 64.
    EXPECT_EQ(load_le64(f.data() + 12), 1954u);
    EXPECT_EQ(load_le64(f.data() + 20), 128u);
    EXPECT_EQ(load_le64(f.data() + 56), 21u);
    EXPECT_EQ(load_le64(f.data() + 64), 26u);
    EXPECT_EQ(load_le32(f.data() + 21 * 512), 22u);  // GD[0]
    EXPECT_EQ(load_le32(f.data() + 22 * 512), 26u);  // first grain's record
    EXPECT_EQ(f.size() % 512, 0u);
    // The file ends with the end-of-stream sector.
    EXPECT_TRUE(std::all_of(f.end() - 512, f.end(), [](uint8_t b) { return b == 0; }));
    const std::string desc(reinterpret_cast<const char*>(f.data()) + 512, 20 * 512);
    // A reverse search limited to position 0 is a test for a prefix.
    EXPECT_EQ(desc.rfind("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=", 0), 0u);
    EXPECT_NE(desc.find("\nRW 1954 SPARSE \"g.vmdk\"\n"), std::string::npos);
    EXPECT_NE(desc.find("ddb.geometry.cylinders = \"1\"\n"), std::string::npos);
    EXPECT_NE(desc.find("ddb.toolsVersion = \"2147483647\"\0", 0, 31), std::string::npos);
    expect_qemu_agrees(dir, path, data);
}

TEST(vmdk_writer, cylinders) {
    // The count is rounded up, so one sector more than 16065 starts a second cylinder, and it is
    // capped: 2^40 sectors would give about 68 million but yield 65535.
    EXPECT_EQ(vmdk_cylinders(16065), 1u);
    EXPECT_EQ(vmdk_cylinders(16066), 2u);
    EXPECT_EQ(vmdk_cylinders(uint64_t{1} << 40), 65535u);
}

struct round_trip_case {
    // Becomes the test name suffix, so it must be unique and made of letters, digits and
    // underscores.
    const char* what;
    size_t size;
    int level;
    size_t chunk;
    bool zeros;
};

class vmdk_round_trip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(vmdk_round_trip, qemu_reads_what_was_written) {
    const auto& p = GetParam();
    temp_dir dir;
    const std::string path = dir.file("d.vmdk");
    const bytes data = p.zeros ? bytes(p.size, 0) : disk_data(p.size, 7);
    errp err{};
    vmdk_ctx* c = vmdk_open(name_of(path, p.size, p.level).c_str(), kOut, &err);
    ASSERT_NE(c, nullptr) << errp_msg(&err);
    write_range(c, data, 0, data.size(), p.chunk);
    ASSERT_EQ(vmdk_close(c), 0);
    if (p.zeros) {
        // Header, descriptor, tables and the end-of-stream sector only.
        vmdk_layout l{};
        const bytes f = read_file(path);
        // A grain of zeros takes no space in the file, so the 16 grains of this disk add nothing
        // to the 26 sectors of overhead and the closing sector: 27 * 512 = 13824 bytes.
        EXPECT_EQ(f.size(), (26u + 1u) * 512) << "zero disk of " << p.size;
        // Sectors 22 to 25 are the grain table. A zero entry marks a grain that is not stored,
        // which qemu-img then reads as zeros.
        for (size_t i = 22 * 512; i < 26 * 512; ++i)
            ASSERT_EQ(f[i], 0) << i;
        (void)l;
    }
    expect_qemu_agrees(dir, path, data);
}

// The sizes and chunks cover different grain boundaries: level6 ends in a grain of only 1000
// bytes, level0 fills its grains exactly from 16 small writes apiece, odd_chunks has writes that
// straddle two grains, one_sector never fills a grain, and zeros passes two grains in one write.
INSTANTIATE_TEST_SUITE_P(cases, vmdk_round_trip,
                         ::testing::Values(round_trip_case{"level6", 3 * 1048576 + 1000, 6, 65536,
                                                           false},
                                           round_trip_case{"level0", 2 * 1048576, 0, 4096, false},
                                           round_trip_case{"odd_chunks", 1000000, 1, 33333, false},
                                           round_trip_case{"one_sector", 512, 6, 512, false},
                                           round_trip_case{"zeros", 1048576, 6, 131072, true}),
                         [](const auto& tp) { return std::string(tp.param.what); });

TEST(vmdk_writer, refusals) {
    temp_dir dir;
    const std::string path = dir.file("r.vmdk");
    errp err{};
    // The name has no fsize, and without a disk size the writer cannot lay out a new image.
    EXPECT_EQ(vmdk_open((path + "?sector_size=512").c_str(), kOut, &err), nullptr);
    EXPECT_EQ(err.code, VERR_PARAM);
    EXPECT_STREQ(errp_msg(&err), "Only supports read-only");

    err = {};
    // A level out of range is reported as VERR_NO_MEMORY, not as a parameter error. The refused
    // opens must also leave nothing at this path that would stop the untruncated open further
    // down.
    EXPECT_EQ(vmdk_open(name_of(path, 1048576, 12).c_str(), kOut, &err), nullptr);
    EXPECT_EQ(err.code, VERR_NO_MEMORY);

    // Too short to hold a 512-byte header; the next file is long enough but does not start with
    // the signature.
    write_file(dir.file("short.vmdk"), bytes(100, 1));
    err = {};
    EXPECT_EQ(vmdk_open(name_of(dir.file("short.vmdk"), 1048576).c_str(), kOut, &err), nullptr);
    EXPECT_EQ(err.code, VERR_BAD_FILE_HEAD);

    write_file(dir.file("foreign.vmdk"), bytes(4096, 'x'));
    err = {};
    EXPECT_EQ(vmdk_open(name_of(dir.file("foreign.vmdk"), 1048576).c_str(), kOut, &err), nullptr);
    EXPECT_EQ(err.code, VERR_BAD_FILE_HEAD);

    {
        // Installed before the open, since the sector size message is logged during it. An
        // unsupported sector size is only logged and the open succeeds.
        log_capture log;
        err = {};
        vmdk_ctx* c = vmdk_open((name_of(path, 1048576) + "&sector_size=4096").c_str(), kOut, &err);
        ASSERT_NE(c, nullptr) << errp_msg(&err);
        EXPECT_TRUE(log.contains("sector_size=4096 vmdk Only supports 512\n"));
        const bytes d = disk_data(200000, 3);
        ASSERT_EQ(vmdk_pwrite(c, d.data(), d.size(), 0), 200000);
        EXPECT_EQ(vmdk_pwrite(c, d.data(), 512, 1000), -1);
        // vmdk_pwrite takes no errp and reports through the one given to vmdk_open, so err must
        // outlive the context.
        EXPECT_EQ(err.code, VERR_PARAM);
        EXPECT_STREQ(errp_msg(&err), "Only supports tail write data");
        EXPECT_TRUE(log.contains("pos=1000 < w_offset=200000\n"));
        // A position at or past the end of the disk writes 0 bytes and is not an error, unlike the
        // backward write above, which returns -1.
        EXPECT_EQ(vmdk_pwrite(c, d.data(), 512, 2000000), 0);
        EXPECT_TRUE(log.contains("pos=2000000 > fsize=1048576\n"));
        EXPECT_EQ(vmdk_pwrite(c, d.data(), 512, 1048576), 0);
        ASSERT_EQ(vmdk_close(c), 0);
    }
}

TEST(vmdk_writer, unfinished_image_resumes_at_its_last_whole_grain) {
    temp_dir dir;
    const std::string path = dir.file("u.vmdk");
    bytes data = disk_data(1000000, 9);
    std::fill(data.begin(), data.begin() + 65536, 'A');  // compresses into one sector
    errp err{};
    vmdk_ctx* c = vmdk_open(name_of(path, 1000000, 6).c_str(), kOut, &err);
    ASSERT_NE(c, nullptr);
    // 100000 bytes are one whole grain of 65536 and 34464 bytes of a second one, which the close
    // drops.
    write_range(c, data, 0, 100000, 100000);
    ASSERT_EQ(vmdk_close(c), 0);
    bytes f = read_file(path);
    // The lower-case signature marks an unfinished image. Its header also keeps where to go on:
    // the disk offset at 79, the next free sector at 87 and the pack level at 91. The first grain
    // fills sector 26 alone, hence 27.
    EXPECT_EQ(memcmp(f.data(), "kdmv", 4), 0);
    EXPECT_EQ(load_le64(f.data() + 79), 65536u);
    EXPECT_EQ(load_le32(f.data() + 87), 27u);
    EXPECT_EQ(f[91], 6);
    EXPECT_EQ(f.size(), 27u * 512);

    {
        log_capture log;
        // The old size is computed from the stored capacity, 1954 * 512 = 1000448. A different
        // disk size is refused, while a different pack level, tried next, is only logged.
        EXPECT_EQ(vmdk_open(name_of(path, 2000000).c_str(), kOut, &err), nullptr);
        EXPECT_TRUE(log.contains("n_fize=2000000 != o_fize=1000448\n"));
    }
    {
        log_capture log;
        c = vmdk_open(name_of(path, 1000000, 1).c_str(), kOut, &err);
        ASSERT_NE(c, nullptr) << errp_msg(&err);
        EXPECT_TRUE(log.contains("zflag=1 !=old_zflag=6\n"));
    }
    // Resuming starts here and not at 100000: the caller has to send the dropped 34464 bytes
    // again.
    EXPECT_EQ(vmdk_size(c), 65536u);
    EXPECT_EQ(vmdk_size_type(c), VMDK_SIZE_GROWING);
    write_range(c, data, 65536, data.size(), 65536);
    ASSERT_EQ(vmdk_close(c), 0);
    expect_qemu_agrees(dir, path, data);

    // Complete now: full size, fixed, writes refused, and close leaves the file as it is.
    f = read_file(path);
    c = vmdk_open(name_of(path, 1000000).c_str(), kOut, &err);
    ASSERT_NE(c, nullptr) << errp_msg(&err);
    EXPECT_EQ(vmdk_size(c), 1000000u);
    EXPECT_EQ(vmdk_size_type(c), VMDK_SIZE_FIXED);
    EXPECT_EQ(vmdk_pwrite(c, data.data(), 512, 1000000 - 512), -1);
    EXPECT_EQ(err.code, VERR_WRITE_PROTECT);
    // Reading through a context opened for writing gives 0 bytes, not an error.
    EXPECT_EQ(vmdk_pread(c, data.data(), 512, 0), 0);
    ASSERT_EQ(vmdk_close(c), 0);
    EXPECT_EQ(read_file(path), f);
}

// The writing process is killed between two opens: the header of the earlier close stays
// in force and the resumed run writes the rest.
TEST(vmdk_writer, killed_writer_resumes) {
    temp_dir dir;
    const std::string path = dir.file("k.vmdk");
    const size_t size = 5 * 1048576 + 3000;
    const bytes data = disk_data(size, 11);
    const std::string name = name_of(path, size, 6);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only by signal or _exit. A normal return would run the destructor of its
    // copy of dir and delete the directory the parent still needs. The exit codes tell which step
    // failed.
    if (pid == 0) {
        errp e{};
        vmdk_ctx* c = vmdk_open(name.c_str(), kOut, &e);
        if (c == nullptr || vmdk_pwrite(c, data.data(), 1500000, 0) != 1500000 ||
            vmdk_close(c) != 0)
            _exit(2);
        c = vmdk_open(name.c_str(), kOut, &e);
        // 1500000 bytes hold 22 whole grains, and 22 * 65536 = 1441792.
        if (c == nullptr || vmdk_size(c) != 1441792)
            _exit(3);
        if (vmdk_pwrite(c, data.data() + 1441792, 2000000, 1441792) != 2000000)
            _exit(4);
        // Killed before the close, so the 2000000 bytes just written are not recorded in the
        // header and the parent finds 1441792 again.
        raise(SIGKILL);
        _exit(5);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;

    errp err{};
    vmdk_ctx* c = vmdk_open(name.c_str(), kOut, &err);
    ASSERT_NE(c, nullptr) << errp_msg(&err);
    ASSERT_EQ(vmdk_size(c), 1441792u);
    write_range(c, data, 1441792, size, 1 << 20);
    ASSERT_EQ(vmdk_close(c), 0);
    expect_qemu_agrees(dir, path, data);
}

// A run killed before its first close leaves a zero header: never taken for an image.
TEST(vmdk_writer, killed_first_run_leaves_nothing_trusted) {
    temp_dir dir;
    const std::string path = dir.file("k0.vmdk");
    const bytes data = disk_data(1048576, 2);
    const std::string name = name_of(path, data.size(), 6);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        errp e{};
        vmdk_ctx* c = vmdk_open(name.c_str(), kOut, &e);
        if (c == nullptr || vmdk_pwrite(c, data.data(), 300000, 0) != 300000)
            _exit(2);
        raise(SIGKILL);
        _exit(5);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    errp err{};
    // A file that has content but no valid header is refused, not quietly started over as a new
    // image.
    EXPECT_EQ(vmdk_open(name.c_str(), kOut, &err), nullptr);
    EXPECT_EQ(err.code, VERR_BAD_FILE_HEAD);
}

// Damaged resume information is refused before anything is read from it.
TEST(vmdk_writer, damaged_header_is_refused) {
    temp_dir dir;
    const std::string path = dir.file("h.vmdk");
    const bytes data = disk_data(1048576, 4);
    errp err{};
    vmdk_ctx* c = vmdk_open(name_of(path, data.size(), 6).c_str(), kOut, &err);
    ASSERT_NE(c, nullptr);
    write_range(c, data, 0, 300000, 300000);
    ASSERT_EQ(vmdk_close(c), 0);
    const bytes good = read_file(path);
    struct patch {
        size_t off;
        int width;
        uint64_t value;
    };
    // Each entry is applied alone to a fresh copy of the good file, so a refusal can come only
    // from that field. The intact values are 26 for the overhead, 21 for the directory sector, 22
    // for the directory entry and 262144 for the resume offset, four whole grains of the 300000
    // bytes.
    const patch patches[] = {
        {87, 4, 10},                 // next grain sector inside the tables
        {56, 8, 30},                 // GD offset moved
        {64, 8, 1000},               // overhead inconsistent
        {79, 8, 1000},               // resume offset not on a grain
        {79, 8, 2000000},            // resume offset past the disk
        {44, 4, 1u << 31},           // huge grain tables
        {20, 8, 256},                // grain too large
        {20, 8, 0},                  // no grain size
        {20, 8, uint64_t{1} << 55},  // a grain size whose byte count wraps to 0
        {4, 4, 4},                   // version
        {21 * 512, 4, 99},           // GD entry
        {22 * 512, 4, 0xFFFFFF00u},  // GT entry past the written grains
    };
    for (const auto& p : patches) {
        bytes b = good;
        if (p.width == 4)
            store_le32(b.data() + p.off, static_cast<uint32_t>(p.value));
        else
            store_le64(b.data() + p.off, p.value);
        write_file(path, b);
        err = {};
        EXPECT_EQ(vmdk_open(name_of(path, data.size()).c_str(), kOut, &err), nullptr) << p.off;
        EXPECT_EQ(err.code, VERR_BAD_FILE_HEAD) << p.off;
    }
}

// A grain whose record would lie past sector 2^32 fails cleanly and sets no entry.
TEST(vmdk_writer, grain_past_the_sector_limit_fails) {
    temp_dir dir;
    const std::string path = dir.file("l.vmdk");
    const bytes data = disk_data(1048576, 5);
    errp err{};
    vmdk_ctx* c = vmdk_open(name_of(path, data.size(), 6).c_str(), kOut, &err);
    ASSERT_NE(c, nullptr);
    write_range(c, data, 0, 65536, 65536);
    ASSERT_EQ(vmdk_close(c), 0);
    bytes b = read_file(path);
    // Moves the next free sector to 2^32 - 2. The next grain has three random 4 KiB runs, about 24
    // sectors that hardly compress, so its record would cross the limit.
    store_le32(b.data() + 87, 0xFFFFFFFEu);
    write_file(path, b);
    c = vmdk_open(name_of(path, data.size()).c_str(), kOut, &err);
    ASSERT_NE(c, nullptr) << errp_msg(&err);
    write_range(c, data, 65536, 131072, 65536);
    // The write before this one succeeds because a full grain is kept in memory until more data
    // arrives; these 512 bytes force it out, and the failure shows here.
    EXPECT_EQ(vmdk_pwrite(c, data.data() + 131072, 512, 131072), -1);
    EXPECT_EQ(err.code, VERR_DISK_FULL);
    // The grain still cannot be stored, so the close must report failure too.
    EXPECT_EQ(vmdk_close(c), -1);
    // A write at the patched sector would have stretched the file to about 2 TiB, so a small file
    // shows that nothing was written there.
    EXPECT_LT(read_file(path).size(), size_t{1} << 30);
}

}  // namespace

namespace {

// Made anew (truncation asked for) over an existing image: an open closed without a
// write leaves every byte of the older image; the first write cuts it and the new image
// is whole.
TEST(vmdk_writer, image_made_anew_is_cut_only_by_its_first_write) {
    temp_dir dir;
    const std::string path = dir.file("n.vmdk");
    const bytes old_data = disk_data(300000, 3);
    errp err{};
    vmdk_ctx* c = vmdk_open(name_of(path, old_data.size()).c_str(), kOut, &err);
    ASSERT_NE(c, nullptr) << errp_msg(&err);
    write_range(c, old_data, 0, old_data.size(), 65536);
    ASSERT_EQ(vmdk_close(c), 0);
    const bytes before = read_file(path);

    // Smaller than the old disk, so bytes of the old image left behind the new one would show up
    // in the final check.
    const bytes data = disk_data(200000, 5);
    c = vmdk_open(name_of(path, data.size()).c_str(), kOut | OS_FILE_TRUNC, &err);
    ASSERT_NE(c, nullptr) << errp_msg(&err);
    // The complete old image is ignored: the context starts empty and growing, although the file
    // is still untouched.
    EXPECT_EQ(vmdk_size(c), 0u);
    EXPECT_EQ(vmdk_size_type(c), VMDK_SIZE_GROWING);
    ASSERT_EQ(vmdk_close(c), 0);
    EXPECT_EQ(read_file(path), before);

    c = vmdk_open(name_of(path, data.size()).c_str(), kOut | OS_FILE_TRUNC, &err);
    ASSERT_NE(c, nullptr) << errp_msg(&err);
    write_range(c, data, 0, data.size(), 65536);
    ASSERT_EQ(vmdk_close(c), 0);
    expect_qemu_agrees(dir, path, data);
}

}  // namespace
