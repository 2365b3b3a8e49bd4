// Continuing an interrupted image: a writer killed with SIGKILL part-way, then resumed
// from the image's stored length; orphan records, a trailing table and side-file entries
// beyond file_len are cut off, and the finished image reads back as the source (cmp) and
// decodes record by record with the lz4 command.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "libpal/memory/mem_endian.h"
#include "vzz_test_util.h"

using namespace vzz_test;

namespace {

constexpr uint32_t kMiB = 1 << 20;

// Child: writes src into a new image at p and keeps going; after `signal_at` bytes it
// writes one byte into the pipe (and with hold, writes nothing more, so that a loaded
// machine cannot let it run to the end before the kill). Never returns.
[[noreturn]] void writer(const std::string& p, const bytes& src, size_t signal_at, int fd,
                         bool hold) {
    image im(p, kCreate);
    if (!im || vzz_set_block_len(im.h, kMiB) != 0)
        _exit(2);
    bool told = false;
    for (size_t pos = 0; pos < src.size(); pos += kMiB) {
        const size_t n = std::min<size_t>(kMiB, src.size() - pos);
        if (vzz_pwrite(im.h, -1, src.data() + pos, static_cast<int32_t>(n)) != static_cast<int>(n))
            _exit(3);
        if (!told && pos >= signal_at) {
            told = write(fd, "x", 1) == 1;
            if (hold)
                break;
        }
    }
    // Not reached when the parent is quick; then the child waits for its end.
    for (;;)
        pause();
}

// Starts the writer and kills it once it has passed signal_at bytes.
void write_and_kill(const std::string& p, const bytes& src, size_t signal_at, bool hold = false) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        writer(p, src, signal_at, fds[1], hold);
    }
    close(fds[1]);
    char c = 0;
    const ssize_t n = read(fds[0], &c, 1);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    close(fds[0]);
    ASSERT_EQ(n, 1) << "the writer ended before it got there";
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

class VzzResume : public ::testing::TestWithParam<bool> {};

// The writer is killed after 261 MiB: the image's stored length is that of the last
// stride boundary it passed (257 MiB), the records behind it are left-overs; the resumed
// copy completes the image.
TEST_P(VzzResume, KilledWriterIsContinued) {
    const bool keep_side_file = GetParam();
    temp_dir dir;
    const std::string p = dir.file("r.vzz"), srcp = dir.file("src"), out = dir.file("out");
    const bytes src = pattern(300 * size_t{kMiB} + 100, 21);
    write_file(srcp, src);
    write_and_kill(p, src, 260 * size_t{kMiB}, true);
    const size_t killed_size = read_file(p).size();
    {
        // Read-only, the interrupted image shows its stored length and finds blocks
        // through the side file (whose entries may run past that length).
        image ro(p, kRead);
        ASSERT_TRUE(ro) << errp_msg(&ro.e);
        const int64_t len = vzz_size(ro.h);
        ASSERT_GE(len, 257 * int64_t{kMiB});
        bytes buf(100);
        const long before = read_calls();
        ASSERT_EQ(vzz_pread(ro.h, len - 100, buf.data(), 100), 100) << errp_msg(&ro.e);
        EXPECT_LE(read_calls() - before, 128 + 4);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), src.begin() + len - 100));
    }
    {
        image im(p, keep_side_file ? kResume : kCreate & ~OS_FILE_TRUNC);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        const int64_t len = vzz_size(im.h);
        EXPECT_EQ(len, 257 * int64_t{kMiB});
        EXPECT_EQ(vzz_get_new_flag(im.h), 0);
        EXPECT_EQ(vzz_get_size_type(im.h), VZZ_SIZE_GROWING);
        // Opening changes nothing; the first write cuts the records beyond file_len and
        // the side file holds the boundaries below it (two, also after the last block).
        EXPECT_EQ(read_file(p).size(), killed_size);
        const auto entries = static_cast<size_t>((len - 1) / (128 * int64_t{kMiB}));
        ASSERT_TRUE(append(im.h, src)) << errp_msg(&im.e);
        EXPECT_EQ(read_file(p + "_off").size(), 16u + 8 * entries);
        EXPECT_EQ(vzz_get_size_type(im.h), VZZ_SIZE_FIXED);
        ASSERT_EQ(vzz_woff_cache_write_to_file(im.h), 0);
        ASSERT_EQ(im.close(), 0);
    }
    {
        image im(p, kRead);
        ASSERT_TRUE(im);
        write_file(out, read_all(im.h));
    }
    std::string line;
    EXPECT_EQ(run("cmp '" + srcp + "' '" + out + "' 2>&1", &line), 0) << line;
    std::string info;
    EXPECT_EQ(lz4_restores(dir, p, srcp, &info), "");
    EXPECT_EQ(info, "order=le records=301 file_len=314572900 table=2");
}

INSTANTIATE_TEST_SUITE_P(SideFile, VzzResume, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "kept" : "afresh"; });

// Killed before any length was stored: the image continues from nothing.
TEST(VzzResumeSmall, NothingStoredStartsAgain) {
    temp_dir dir;
    const std::string p = dir.file("s.vzz");
    const bytes src = pattern(20 * size_t{kMiB} + 7, 22);
    write_and_kill(p, src, 5 * size_t{kMiB}, true);
    const size_t killed_size = read_file(p).size();
    image im(p, kResume);
    ASSERT_TRUE(im) << errp_msg(&im.e);
    EXPECT_EQ(vzz_size(im.h), 0);
    EXPECT_EQ(read_file(p).size(), killed_size);  // cut at the first write, not at open
    ASSERT_TRUE(append(im.h, src));
    im.close();
    image ro(p, kRead);
    EXPECT_EQ(read_all(ro.h), src);
}

// A completed image that is still an exact multiple of block_len carries a table; going
// on writing removes the table first and writes a new one at the next completion.
TEST(VzzResumeSmall, AppendAfterCompletionReplacesTheTable) {
    temp_dir dir;
    const std::string p = dir.file("t.vzz"), srcp = dir.file("src");
    const bytes src = pattern(130 * size_t{kMiB} + 9, 23);
    write_file(srcp, src);
    const bytes first(src.begin(), src.begin() + 129 * kMiB);
    ASSERT_TRUE(make_image(p, first, kMiB));
    ASSERT_NE(load_le64(read_head(p).data() + 40), 0u);  // a table with one entry
    for (os_file_flags fl : {kResume, kCreate & ~OS_FILE_TRUNC}) {
        // The same handle twice: completion, then more blocks, then completion again.
        // Opening and completing without a write leave the image byte for byte as it was
        // and make no side file.
        const bytes before = read_file(p);
        image im(p, fl);
        ASSERT_TRUE(im) << errp_msg(&im.e);
        ASSERT_EQ(vzz_woff_cache_write_to_file(im.h), 0);
        EXPECT_EQ(read_file(p), before);
        EXPECT_FALSE(exists(p + "_off"));
        if (fl == kResume) {
            // The first write removes the table; its entry comes back into the side file.
            const bytes one(src.begin() + 129 * kMiB, src.begin() + 130 * kMiB);
            ASSERT_EQ(vzz_pwrite(im.h, -1, one.data(), kMiB), static_cast<int>(kMiB))
                << errp_msg(&im.e);
            EXPECT_EQ(read_file(p + "_off").size(), 24u);
            ASSERT_EQ(vzz_woff_cache_write_to_file(im.h), 0);
            ASSERT_NE(load_le64(read_head(p).data() + 40), 0u);
        }
    }
    {
        image im(p, kResume);
        ASSERT_TRUE(append(im.h, src)) << errp_msg(&im.e);
        ASSERT_EQ(vzz_woff_cache_write_to_file(im.h), 0);
    }
    std::string info;
    EXPECT_EQ(lz4_restores(dir, p, srcp, &info), "");
    EXPECT_EQ(info, "order=le records=131 file_len=136314889 table=1");
}

// Records that do not reach file_len cannot be continued: the writable open fails and
// the image is left alone.
TEST(VzzResumeSmall, DamagedChainIsNotContinued) {
    temp_dir dir;
    const std::string p = dir.file("d.vzz");
    {
        image im(p, kCreate);
        ASSERT_EQ(vzz_set_block_len(im.h, 4096), 0);
        ASSERT_TRUE(append(im.h, pattern(8 * 4096, 24)));
    }
    bytes img = read_file(p);
    img.resize(img.size() - 3);
    write_file(p, img);
    image im(p, kResume);
    EXPECT_FALSE(im);
    EXPECT_EQ(im.e.code, VERR_BAD_FILE_BODY);
    EXPECT_EQ(read_file(p), img);
}

}  // namespace
