// Whole-file helpers and the file digests: reads, text reads, writes with their
// directories, copies, creation, removal, the byte-order mark, the space check, and
// MD5 and CRC-32 of whole files against md5sum and Python's zlib.
#include "libpal/os/os_file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_digest.h"
#include "test_support.h"

namespace {

// Forwards to command_output; callers compare the result with its trailing newline included.
std::string run(const std::string& cmd) {
    return command_output(cmd);
}

// Builds n repeatable bytes. By itself i * 7 repeats every 256 bytes, so a lost or swapped
// 4096-byte block would go unseen; adding i / 251 shifts the sequence by one every 251 bytes. Byte
// 250 is 1750 & 0xff = 0xd6, and byte 251 is (1757 + 1) & 0xff = 0xde. Byte 0 is a NUL, so no
// check on this data may rely on strlen.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

TEST(OsFileReadAll, BytesAndText) {
    temp_dir d;
    // The sizes cover an empty file, a single byte, both sides of 4096 and a file many times that
    // long.
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{100000}}) {
        const std::string p = d.file("f" + std::to_string(n));
        const std::string data = pattern(n);
        put_file(p, data);
        // Starts non-zero, so the 0 expected for an empty file must have been stored by the call.
        size_t size = 99;
        void* got = os_file_read_all(p.c_str(), &size);
        EXPECT_EQ(size, n);
        // An empty file gives null from the binary read but an allocated "" from the text read
        // below, so a caller of the binary form cannot take null alone as a failure.
        if (n == 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(static_cast<char*>(got), size), data);
        }
        os_free(got);
        char* s = os_file_read_all_str(p.c_str());
        ASSERT_NE(s, nullptr);
        // Compares n + 1 bytes, so the terminator after the data is checked along with the NULs
        // inside it.
        EXPECT_EQ(std::string(s, n + 1), data + '\0');
        os_free(s);
    }
    size_t size = 7;
    errno = 0;
    // Null and size 0 are also the answer for an empty file; here errno carries the reason.
    EXPECT_EQ(os_file_read_all(d.file("missing").c_str(), &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(errno, ENOENT);
}

TEST(OsFileReadAll, ReadErrorIsAFailureNotPartialData) {
    temp_dir d;
    // A directory opens as a stream but every read fails (EISDIR).
    errno = 0;
    // The size pointer is null, so the failure path must also work when the caller wants no count.
    EXPECT_EQ(os_file_read_all(d.path().c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(os_file_read_all_str(d.path().c_str()), nullptr);
    EXPECT_EQ(os_cat(d.path().c_str()), nullptr);
}

// Positioned whole reads: the bytes asked for, fewer only where the file ends, and a
// failing read reported as a failure with the count before it.
TEST(OsFilePreadFull, WholeShortAtTheEndAndFailure) {
    temp_dir d;
    const std::string p = d.file("f");
    const std::string data = pattern(100000);
    put_file(p, data);
    os_file* f = os_file_open(p.c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    std::string buf(100000, 'x');
    // Preset to 1, a value none of the reads below should leave behind.
    size_t got = 1;
    EXPECT_EQ(os_file_pread_full(f, buf.data(), buf.size(), 0, &got), 0);
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(buf, data);
    // The range 98000 to 103000 passes the end at 100000, so 2000 bytes arrive. The return is
    // still 0: a short read shows only in the count.
    EXPECT_EQ(os_file_pread_full(f, buf.data(), 5000, 98000, &got), 0);
    EXPECT_EQ(got, 2000u);
    EXPECT_EQ(buf.compare(0, 2000, data, 98000, 2000), 0);
    // An offset wholly past the end is no error either, just a count of 0.
    EXPECT_EQ(os_file_pread_full(f, buf.data(), 10, 200000, &got), 0);
    EXPECT_EQ(got, 0u);
    os_file_close(f);

    // A write-only descriptor makes the read itself fail, which gives -1, unlike the short reads
    // above.
    os_file* w = os_file_open(p.c_str(), OS_FILE_WRONLY);
    ASSERT_NE(w, nullptr);
    got = 1;
    EXPECT_EQ(os_file_pread_full(w, buf.data(), 10, 0, &got), -1);
    EXPECT_EQ(got, 0u);
    os_file_close(w);
}

TEST(OsCat, Texts) {
    temp_dir d;
    const std::string text5000(5000, 'z');
    put_file(d.file("t"), text5000);
    char* s = os_cat(d.file("t").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), text5000);
    os_free(s);
    put_file(d.file("e"), "");
    // Null for an empty file, where os_file_read_all_str gives an allocated "".
    EXPECT_EQ(os_cat(d.file("e").c_str()), nullptr);
    // The explicit length 5 keeps the bytes after the NUL in the file; built from the bare
    // literal, the string would stop at "ab".
    put_file(d.file("nul"), std::string("ab\0cd", 5));
    s = os_cat(d.file("nul").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ab");
    os_free(s);
    // The words of the command line are NUL-separated: the first is the program.
    s = os_cat("/proc/self/cmdline");
    ASSERT_NE(s, nullptr);
    char exe[4096] = {};
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // Only the last path component is compared, since the program may have been started by a
    // relative path. Both strings need a slash, because substr throws when rfind finds none.
    EXPECT_EQ(std::string(exe).substr(std::string(exe).rfind('/')),
              std::string(s).substr(std::string(s).rfind('/')));
    os_free(s);
}

TEST(OsFileWriteAll, MakesDirectoriesAndChecksTheWrite) {
    temp_dir d;
    const std::string p = d.file("a/b/c.txt");
    EXPECT_EQ(os_file_write_all(p.c_str(), "hello\n"), 0);
    EXPECT_EQ(get_file(p), "hello\n");
    // Shorter than the first text, so a write that did not cut the old content would leave
    // "xello\n".
    EXPECT_EQ(os_file_write_all(p.c_str(), "x"), 0);
    EXPECT_EQ(get_file(p), "x");
    const std::string data = pattern(10000);
    // The length is passed explicitly because the pattern holds NUL bytes.
    EXPECT_EQ(os_file_write_buf(d.file("bin").c_str(), data.data(), data.size()), 0);
    EXPECT_EQ(get_file(d.file("bin")), data);
    EXPECT_EQ(os_file_write_all(d.path().c_str(), "x"), -1);  // a directory
    // A full device: the data cannot be stored, which the close reveals.
    errno = 0;
    EXPECT_EQ(os_file_write_buf("/dev/full", data.data(), data.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(OsFileCopy, FilesAndDirectoryTargets) {
    temp_dir d;
    const std::string data = pattern(12345);
    put_file(d.file("src.bin"), data);
    EXPECT_EQ(os_file_copy(d.file("src.bin").c_str(), d.file("x/y/dst.bin").c_str()), 0);
    EXPECT_EQ(get_file(d.file("x/y/dst.bin")), data);
    // The trailing slash marks the target as a directory: it is created and the source's own name
    // is appended.
    EXPECT_EQ(os_file_copy(d.file("src.bin").c_str(), (d.path() + "/into/").c_str()), 0);
    EXPECT_EQ(get_file(d.file("into/src.bin")), data);
    // cmp gives a second opinion independent of get_file, and echo runs only if the files are
    // equal.
    EXPECT_EQ(run("cmp '" + d.file("src.bin") + "' '" + d.file("into/src.bin") + "' && echo same"),
              "same\n");
    EXPECT_EQ(os_file_copy(d.file("missing").c_str(), d.file("z").c_str()), -1);
    EXPECT_EQ(os_file_copy(d.path().c_str(), d.file("z").c_str()), -1);  // unreadable source
    EXPECT_EQ(os_file_copy(d.file("src.bin").c_str(), "/dev/full"), -1);
}

TEST(OsFileCreate, Cases) {
    temp_dir d;
    EXPECT_EQ(os_file_create(d.file("n/m/new").c_str()), 0);
    struct stat s {};
    ASSERT_EQ(stat(d.file("n/m/new").c_str(), &s), 0);
    EXPECT_TRUE(S_ISREG(s.st_mode));
    EXPECT_EQ(s.st_size, 0);
    put_file(d.file("keep"), "data");
    EXPECT_EQ(os_file_create(d.file("keep").c_str()), 0);
    EXPECT_EQ(get_file(d.file("keep")), "data");  // an existing file is left alone
    // Cleared first, so that the EACCES below can only come from this call.
    errno = 0;
    EXPECT_EQ(os_file_create(d.path().c_str()), -1);
    EXPECT_EQ(errno, EACCES);
}

// One call serves files and empty directories alike, and a name that does not exist is a failure.
TEST(OsRemove, FileThenDirectory) {
    temp_dir d;
    put_file(d.file("f"), "x");
    ASSERT_EQ(mkdir(d.file("dir").c_str(), 0755), 0);
    EXPECT_EQ(os_remove(d.file("f").c_str()), 0);
    EXPECT_EQ(os_remove(d.file("dir").c_str()), 0);
    EXPECT_EQ(access(d.file("f").c_str(), F_OK), -1);
    EXPECT_EQ(access(d.file("dir").c_str(), F_OK), -1);
    EXPECT_EQ(os_remove(d.file("none").c_str()), -1);
}

TEST(OsSpaceCheck, ReservesAndGivesBack) {
    temp_dir d;
    const std::string p = d.file("space/probe");
    // The directory is made by hand because the check does not create parents, as the last
    // expectation of this test shows.
    ASSERT_EQ(mkdir(d.file("space").c_str(), 0755), 0);
    EXPECT_EQ(os_file_save_space_check(p.c_str(), 1 << 20), 0);
    struct stat s {};
    ASSERT_EQ(stat(p.c_str(), &s), 0);  // a missing file is left behind, empty
    EXPECT_EQ(s.st_size, 0);
    // Both the length and the reserved blocks must be gone; a size of 0 alone could still hide
    // storage kept past the end.
    EXPECT_EQ(s.st_blocks, 0);
    put_file(p, "abc");
    // The file holds 3 bytes, so the requests fall below its size and then above it; neither may
    // change the content.
    EXPECT_EQ(os_file_save_space_check(p.c_str(), 2), 0);
    EXPECT_EQ(os_file_save_space_check(p.c_str(), 4096), 0);
    EXPECT_EQ(get_file(p), "abc");
    // Far more than any disk here: real blocks cannot be had, where a hole could.
    errno = 0;
    EXPECT_EQ(os_file_save_space_check(p.c_str(), int64_t{1} << 60), -1);
    // Which of the two arrives depends on whether the file system first meets its largest file
    // size or its free space.
    EXPECT_TRUE(errno == ENOSPC || errno == EFBIG) << errno;
    EXPECT_EQ(get_file(p), "abc");
    EXPECT_EQ(os_file_save_space_check(d.file("no/dir/x").c_str(), 10), -1);
}

TEST(OsBom, SkipAndWrite) {
    temp_dir d;
    const std::string p = d.file("bom");
    // Opened for update, because the mark is written and read back through one stream.
    FILE* f = fopen(p.c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_fwrite_bom(f), 1);
    fputs("text", f);
    // Going from writing to reading on the same stream needs a reposition in between.
    rewind(f);
    // The return is 0 with or without a mark, so the position tells them apart: 3 once the mark is
    // skipped, 0 when there was none.
    EXPECT_EQ(os_fskip_bom(f), 0);
    EXPECT_EQ(ftell(f), 3);
    fclose(f);
    // Two of the mark's three bytes and then another one: a partial match must be put back whole.
    put_file(p, "\xEF\xBBX");
    f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_fskip_bom(f), 0);
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
}

TEST(OsFileDigest, AgainstMd5sumAndZlib) {
    temp_dir d;
    // Besides the tiny files, one is exactly 0x200000 (2097152) bytes, one is 17 bytes longer, and
    // the 5000000-byte file is two such lengths and 805696 bytes more.
    for (size_t n :
         {size_t{0}, size_t{3}, size_t{0x200000}, size_t{0x200000 + 17}, size_t{5000000}}) {
        const std::string p = d.file("d" + std::to_string(n));
        put_file(p, pattern(n));
        // An MD5 digest in hex is 32 digits, plus the terminator.
        char hex[33];
        ASSERT_EQ(pl_md5_file_str(p.c_str(), hex), 0);
        EXPECT_EQ(std::string(hex) + "\n", run("md5sum < '" + p + "' | cut -c1-32")) << n;
        // The CRC-32 of an empty file is 0, so a start of 1 shows that the result was really
        // stored.
        uint32_t crc = 1;
        ASSERT_EQ(hash_crc32_file(p.c_str(), &crc), 0);
        const std::string want = run(
            "python3 -c 'import sys,zlib; print(zlib.crc32(open(sys.argv[1],\"rb\").read()))' '" +
            p + "'");
        EXPECT_EQ(std::to_string(crc) + "\n", want) << n;
    }
    char hex[33] = "x";
    EXPECT_EQ(pl_md5_file_str(d.file("missing").c_str(), hex), -1);
    // The text is emptied on failure, so the earlier "x" cannot pass for a digest.
    EXPECT_STREQ(hex, "");
    uint8_t dg[16];
    EXPECT_EQ(pl_md5_file(d.path().c_str(), dg), -1);  // a read error
    uint32_t crc = 0;
    EXPECT_EQ(hash_crc32_file(d.file("missing").c_str(), &crc), -1);
}

}  // namespace
