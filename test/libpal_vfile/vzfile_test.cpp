// Streams: mode strings, refused directions, text mode, lines, byte-order marks, driver
// failures, every built-in driver, the standard streams, volume rules, crypt hooks and
// the layer's set-up guard and shut-down.
#include "libpal/vfile/vzfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "libpal/os/pl_init.h"
#include "test_support.h"

namespace {

// A fatal check raises SIGABRT; once the platform has started, its crash handler turns
// that into exit status 254.
bool fatal_end(int status) {
    // The exit status and the signal number have meaning only after the matching WIFEXITED or
    // WIFSIGNALED test, so the order inside each pair matters.
    return (WIFEXITED(status) && WEXITSTATUS(status) == 254) ||
           (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}
// EXPECT_EXIT runs the statement in a child process and matches the pattern against the child's
// stderr, so whatever the statement changes in memory does not reach later tests.
#define EXPECT_FATAL(stmt, regex) EXPECT_EXIT(stmt, fatal_end, regex)

// A file that cannot be opened yields an empty string, so comparing the result with "" does not
// tell a missing file from an empty one.
std::string slurp(const std::string& path) {
    std::string out;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    fclose(fp);
    return out;
}

// Replaces the whole content of the file. ASSERT_NE returns from this helper alone, so after a
// failed open the calling test is marked failed but carries on.
void put(const std::string& path, const std::string& bytes) {
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
}

class Vzfile : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before every test of the fixture, after dir_ has been created, so a test body may
        // open streams straight away.
        pl_init();
    }
    temp_dir dir_;
};

TEST(VzfileMode, Table) {
    // Later letters can be ignored: "rw" parses like "r", "rbt" and "rbb+" like "rb", and "r++"
    // like "r+". The share value matters too: 128 changes the open flags of "r" from 0x1 to 0x101
    // but leaves those of "w" at 0x2A, while 0 and 33 are refused.
    const struct {
        const char* mode;
        int share;
        int ok;
        uint32_t oflags;
        uint32_t sflags;
    } rows[] = {
        {"r", 16, 0, 0x1, 0x4},    {"w", 16, 0, 0x2A, 0x2},     {"a", 16, 0, 0x1A, 0xA},
        {"a+", 32, 0, 0x51C, 0x8}, {"r+", 16, 0, 0x4, 0x0},     {"rb", 16, 0, 0x1, 0x14},
        {"rw", 16, 0, 0x1, 0x4},   {"w+b", 48, 0, 0x62C, 0x10}, {"rt", 64, 0, 0x701, 0x4},
        {"rbt", 16, 0, 0x1, 0x14}, {"r++", 16, 0, 0x4, 0x0},    {"rbb+", 16, 0, 0x1, 0x14},
        {"r", 128, 0, 0x101, 0x4}, {"w", 128, 0, 0x2A, 0x2},    {"x", 16, -1, 0, 0},
        {"r", 0, -1, 0, 0},        {"", 16, -1, 0, 0},          {"r", 33, -1, 0, 0},
    };
    for (const auto& r : rows) {
        // The filler values make a successful parse that leaves an output unset fail the
        // comparison. For refused modes the outputs are not checked.
        uint32_t of = 0xdead;
        uint32_t sf = 0xdead;
        SCOPED_TRACE(std::string(r.mode) + " " + std::to_string(r.share));
        ASSERT_EQ(vzfile_mode_parse(r.mode, r.share, &of, &sf), r.ok);
        if (r.ok == 0) {
            EXPECT_EQ(of, r.oflags);
            EXPECT_EQ(sf, r.sflags);
        }
    }
}

TEST_F(Vzfile, RefusedDirectionsSetTheErrorFlag) {
    const std::string p = dir_.file("a");
    put(p, "abc");
    vzfile* r = vzfile_open2(p.c_str(), "r");
    ASSERT_NE(r, nullptr);
    // A refused transfer returns 0, the same as a transfer of nothing, so the error flag is what
    // tells the two apart.
    EXPECT_EQ(vzfile_write("x", 1, 1, r), 0u);
    EXPECT_EQ(vzfile_error(r), 1);
    EXPECT_EQ(vzfile_putc('x', r), -1);
    vzfile_clearerr(r);
    EXPECT_EQ(vzfile_error(r), 0);
    EXPECT_EQ(vzfile_close(r), 0);
    // Neither mode has a '+', so reading is refused just as writing was on the "r" stream.
    for (const char* mode : {"w", "a"}) {
        vzfile* w = vzfile_open2(p.c_str(), mode);
        ASSERT_NE(w, nullptr);
        char c;
        EXPECT_EQ(vzfile_read(&c, 1, 1, w), 0u);
        EXPECT_EQ(vzfile_error(w), 1);
        EXPECT_EQ(vzfile_close(w), 0);
    }
    // Sizes of 0 and empty texts transfer nothing and succeed.
    vzfile* w = vzfile_open2(p.c_str(), "w");
    // Here 0 is the correct count, not a failure, because the element size is 0.
    EXPECT_EQ(vzfile_write("x", 0, 5, w), 0u);
    EXPECT_EQ(vzfile_puts("", w), 0);
    // The result is the number of characters produced: "42-x" has 4. Note that puts reports
    // success as 0 instead of a count.
    EXPECT_EQ(vzfile_printf(w, "%d-%s", 42, "x"), 4);
    EXPECT_EQ(vzfile_close(w), 0);
    EXPECT_EQ(slurp(p), "42-x");
    // A missing file and a bad mode or share give no stream.
    EXPECT_EQ(vzfile_open2(dir_.file("missing").c_str(), "r"), nullptr);
    // Share 0 is refused for an otherwise valid mode and an existing file, matching the parser
    // table above.
    EXPECT_EQ(vzfile_open(p.c_str(), "r", 0), nullptr);
    EXPECT_EQ(vzfile_open2(p.c_str(), "q"), nullptr);
}

TEST_F(Vzfile, TextModeAndLines) {
    const std::string p = dir_.file("t");
    // The four stored bytes come back from getc as three characters, since "\r\n" is folded into
    // one '\n'.
    put(p, std::string("a\r\nb"));
    vzfile* f = vzfile_open2(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vzfile_getc(f), 'a');
    EXPECT_EQ(vzfile_getc(f), '\n');
    EXPECT_EQ(vzfile_getc(f), 'b');
    EXPECT_EQ(vzfile_getc(f), -1);
    // The flag is set by the read that found no more data, not by the one that returned 'b'.
    EXPECT_EQ(vzfile_eof(f), 1);
    // Until a seek, clearerr or ungetc, end of file stays.
    char c;
    EXPECT_EQ(vzfile_read(&c, 1, 1, f), 0u);
    // Rewinding clears the end-of-file state, which the read just above still ran into.
    vzfile_rewind(f);
    EXPECT_EQ(vzfile_eof(f), 0);
    char line[16];
    // The first byte comes through a refill, the rest from the buffer unchanged.
    ASSERT_NE(vzfile_gets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "a\r\n");
    ASSERT_NE(vzfile_gets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "b");
    // The last line has no newline, so gets had to run into the end to know it was complete; the
    // text is still returned and the flag is already set.
    EXPECT_EQ(vzfile_eof(f), 1);
    EXPECT_EQ(vzfile_gets(line, sizeof line, f), nullptr);
    // A size of 0 leaves no room even for the terminator, so the result is null.
    EXPECT_EQ(vzfile_gets(line, 0, f), nullptr);
    line[0] = 'x';
    // A size of 1 has room for the terminator alone: the buffer becomes an empty string and is
    // returned, even though the stream is at its end.
    EXPECT_EQ(vzfile_gets(line, 1, f), line);
    EXPECT_STREQ(line, "");
    // A short buffer splits a line.
    vzfile_rewind(f);
    // Size 3 means two characters and the terminator, so the '\n' stays unread for the next call.
    ASSERT_NE(vzfile_gets(line, 3, f), nullptr);
    EXPECT_STREQ(line, "a\r");
    EXPECT_EQ(vzfile_ungetc(-1, f), -1);
    // The pushed-back character need not match the file's content, and it is delivered ahead of
    // the '\n' that is still unread.
    EXPECT_EQ(vzfile_ungetc('Q', f), 'Q');
    EXPECT_EQ(vzfile_getc(f), 'Q');
    EXPECT_EQ(vzfile_close(f), 0);
}

TEST_F(Vzfile, ByteOrderMark) {
    // A partial mark must be left whole: after EF BB followed by 'x', the next byte is still EF.
    // It is expected as 239, so getc has to return bytes as unsigned values, which keeps them
    // distinct from the -1 for end of file.
    const struct {
        std::string bytes;
        int first;
    } rows[] = {
        {"\xEF\xBB\xBFx", 'x'},
        {"\xEF\xBBx", 0xEF},
        {"ab", 'a'},
        {"", -1},
    };
    for (const auto& r : rows) {
        const std::string p = dir_.file("bom");
        put(p, r.bytes);
        vzfile* f = vzfile_open2(p.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        vzfile_skip_bom(f);
        EXPECT_EQ(vzfile_getc(f), r.first);
        EXPECT_EQ(vzfile_close(f), 0);
    }
}

// ---- a driver that fails on demand ----------------------------------------------------

struct fail_state {
    // Plays the part of the file's content: reads are served from it and writes land in it, so
    // tests can compare it directly.
    std::string data;
    int64_t pos = 0;
    int64_t write_limit = -1;  // bytes taken per call; 0 takes nothing, -1 all
    bool write_fails = false;
    bool read_fails_after_first = false;
    int reads = 0;
};

// Any whence other than 0 or 1 counts from the end. The result is not range-checked, so the
// position may lie beyond the data, which fs_read has to allow for.
int64_t fs_seek(void* h, int64_t off, int whence) {
    auto* s = static_cast<fail_state*>(h);
    const int64_t base = whence == 0   ? 0
                         : whence == 1 ? s->pos
                                       : static_cast<int64_t>(s->data.size());
    s->pos = base + off;
    return s->pos;
}
int64_t fs_read(void* h, void* buf, uint32_t len) {
    auto* s = static_cast<fail_state*>(h);
    // The counter moves only while the flag is set, because && stops early otherwise. The first
    // call sees 0 and succeeds; the second and later ones fail.
    if (s->read_fails_after_first && s->reads++ > 0)
        return -1;
    const auto avail = static_cast<int64_t>(s->data.size()) - s->pos;
    // Clamps to what is left. With 10 bytes of data and position 12, avail is -2 and the read
    // returns 0, which means end of file.
    const int64_t n = avail < len ? (avail < 0 ? 0 : avail) : len;
    memcpy(buf, s->data.data() + s->pos, static_cast<size_t>(n));
    s->pos += n;
    return n;
}
int64_t fs_write(void* h, const void* buf, uint32_t len) {
    auto* s = static_cast<fail_state*>(h);
    if (s->write_fails)
        return -1;
    int64_t n = len;
    // With a limit of 3, a request for 8 bytes takes 3 and reports 3, leaving the caller to offer
    // the other 5 again.
    if (s->write_limit >= 0 && n > s->write_limit)
        n = s->write_limit;
    // The data grows only when the write ends past it; a write inside it overwrites in place and
    // keeps the tail.
    if (static_cast<size_t>(s->pos + n) > s->data.size())
        s->data.resize(static_cast<size_t>(s->pos + n));
    memcpy(s->data.data() + s->pos, buf, static_cast<size_t>(n));
    s->pos += n;
    return n;
}
// The slots follow the order used in kVfs below: mount, umount, open, close, seek, read, write and
// two more. With no open function here, the handle has to be put into the stream by hand.
const vzfile_drv kFailDrv = {nullptr, nullptr,  nullptr, nullptr, fs_seek,
                             fs_read, fs_write, nullptr, nullptr};

// The stream borrows the state, so s must outlive it; each block below declares s first and frees
// the stream before the block ends. The -1 stands where the line-flush case passes '\n', so no
// character triggers a flush.
vzfile* over(fail_state* s, uint32_t flags, uint32_t buf_size) {
    vzfile* f = vzfile_new(flags, buf_size, -1);
    f->drv = &kFailDrv;
    f->handle = s;
    return f;
}

TEST_F(Vzfile, DriverFailures) {
    // Short writes are finished by further passes.
    {
        fail_state s;
        // At 3 bytes a call, 16 bytes need at least 6 driver calls, and none may be skipped or
        // repeated for the data to match.
        s.write_limit = 3;
        vzfile* f = over(&s, VZFILE_F_BINARY, 8);
        EXPECT_EQ(vzfile_write("0123456789abcdef", 1, 16, f), 16u);
        EXPECT_EQ(vzfile_flush(f), 0);
        EXPECT_EQ(s.data, "0123456789abcdef");
        vzfile_free(f);
    }
    // A driver that takes nothing ends the write with an error instead of looping.
    {
        fail_state s;
        s.write_limit = 0;
        vzfile* f = over(&s, VZFILE_F_BINARY, 8);
        EXPECT_EQ(vzfile_write("0123456789", 1, 10, f), 0u);
        EXPECT_EQ(vzfile_error(f), 1);
        vzfile_free(f);
    }
    // A failing write: pending output unwritten gives 0; the flag stays until cleared.
    {
        fail_state s;
        vzfile* f = over(&s, VZFILE_F_BINARY, 8);
        // Three bytes fit into the buffer of 8, so they count as written before the driver has
        // seen them.
        EXPECT_EQ(vzfile_write("abc", 1, 3, f), 3u);
        s.write_fails = true;
        // None of the ten new bytes is accepted, because the pending "abc" could not be written
        // first. Those three bytes are dropped too, which is why only "xy" reaches the data later.
        EXPECT_EQ(vzfile_write("0123456789", 1, 10, f), 0u);
        EXPECT_EQ(vzfile_error(f), 1);
        EXPECT_EQ(vzfile_flush(f), 0);  // nothing pending any more
        s.write_fails = false;
        // A standing error flag does not block later writes; they succeed while vzfile_error still
        // reports 1.
        EXPECT_EQ(vzfile_write("xy", 1, 2, f), 2u);
        EXPECT_EQ(vzfile_flush(f), 0);
        EXPECT_EQ(s.data, "xy");
        EXPECT_EQ(vzfile_error(f), 1);
        vzfile_free(f);
    }
    // A refill that fails after delivering bytes reports those bytes.
    {
        fail_state s;
        s.data = "0123456789";
        s.read_fails_after_first = true;
        vzfile* f = over(&s, VZFILE_F_BINARY, 4);
        char buf[6] = {};
        // Only the first fs_read succeeds, so all five bytes come from that one call. The sixth
        // needs another call, which fails, and the count stops at 5.
        EXPECT_EQ(vzfile_read(buf, 1, 6, f), 5u);
        EXPECT_EQ(std::string(buf, 5), "01234");
        EXPECT_EQ(vzfile_error(f), 1);
        vzfile_free(f);
    }
    // Line-end conversion reports caller bytes.
    {
        fail_state s;
        vzfile* f = over(&s, VZFILE_F_CRLF, 4);
        // Five caller bytes become eight stored ones, since each of the three newlines gains a
        // '\r'. The small buffer makes the converted text span more than one filling.
        EXPECT_EQ(vzfile_write("a\nb\n\n", 1, 5, f), 5u);
        EXPECT_EQ(vzfile_flush(f), 0);
        EXPECT_EQ(s.data, "a\r\nb\r\n\r\n");
        vzfile_free(f);
    }
    // Line flush: output up to the last newline goes out at once.
    {
        fail_state s;
        // The buffer of 64 is far larger than the text, so it is the '\n' trigger and not a full
        // buffer that sends data out.
        vzfile* f = vzfile_new(VZFILE_F_BINARY, 64, '\n');
        f->drv = &kFailDrv;
        f->handle = &s;
        EXPECT_EQ(vzfile_write("ab\ncd", 1, 5, f), 5u);
        // "cd" follows the last newline and stays pending until the putc below completes its line.
        EXPECT_EQ(s.data, "ab\n");
        EXPECT_EQ(vzfile_putc('\n', f), '\n');
        EXPECT_EQ(s.data, "ab\ncd\n");
        vzfile_free(f);
    }
}

TEST_F(Vzfile, FlushAllSkipsReadOnlyAndExitFlushes) {
    const std::string w = dir_.file("w");
    const std::string r = dir_.file("r");
    put(r, "0123456789");
    vzfile* fw = vzfile_open2(w.c_str(), "w");
    vzfile* fr = vzfile_open2(r.c_str(), "rb");
    ASSERT_NE(fw, nullptr);
    ASSERT_NE(fr, nullptr);
    char c;
    // Reading one byte pulls more of the file into the buffer; that read-ahead is what flush-all
    // must leave alone.
    EXPECT_EQ(vzfile_read(&c, 1, 1, fr), 1u);
    EXPECT_EQ(vzfile_write("pending", 1, 7, fw), 7u);
    // The write was accepted but is still in the buffer; the file is empty until flush-all runs.
    EXPECT_EQ(slurp(w), "");
    EXPECT_EQ(vzfile_flush(nullptr), 0);
    EXPECT_EQ(slurp(w), "pending");
    // The read-only stream was not flushed: its read-ahead is still there.
    EXPECT_EQ(vzfile_tell(fr), 1);
    EXPECT_EQ(vzfile_getc(fr), '1');
    EXPECT_EQ(vzfile_close(fr), 0);
    // pl_exit flushes pending output of every writable stream; later closes stay safe.
    EXPECT_EQ(vzfile_write("+more", 1, 5, fw), 5u);
    pl_exit();
    EXPECT_EQ(slurp(w), "pending+more");
    EXPECT_EQ(vzfile_close(fw), 0);
    // Starts the platform again so that the process is left in the state the test found it in.
    pl_init();
}

TEST_F(Vzfile, StringDriver) {
    vzfile* f = vzfile_open_str("");
    ASSERT_NE(f, nullptr);
    char buf[8];
    EXPECT_EQ(vzfile_read(buf, 1, 1, f), 0u);
    EXPECT_EQ(vzfile_eof(f), 1);
    // Seeking past the end of the text is allowed; it is the read from there that returns 0.
    EXPECT_EQ(vzfile_seek(f, 100, 0), 0);
    EXPECT_EQ(vzfile_read(buf, 1, 1, f), 0u);
    EXPECT_EQ(vzfile_close(f), 0);
    static const char text[] = "line one\nline two\n";
    f = vzfile_open_str(text);
    ASSERT_NE(f, nullptr);
    char line[32];
    ASSERT_NE(vzfile_gets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "line one\n");
    // The position counts what the caller consumed, which is the 9 bytes of "line one\n".
    EXPECT_EQ(vzfile_tell(f), 9);
    // The text has 18 bytes, so 4 back from the end is offset 14, the start of "two\n".
    EXPECT_EQ(vzfile_seek(f, -4, 2), 0);
    ASSERT_NE(vzfile_gets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "two\n");
    EXPECT_EQ(vzfile_write("x", 1, 1, f), 0u);  // read-only
    EXPECT_EQ(vzfile_close(f), 0);
}

TEST_F(Vzfile, CommandOutputDriver) {
    vzfile* f = vzfile_popen("printf \"a b\\nc\"", "r");
    ASSERT_NE(f, nullptr);
    char line[32];
    ASSERT_NE(vzfile_gets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "a b\n");
    ASSERT_NE(vzfile_gets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "c");
    EXPECT_EQ(vzfile_close(f), 0);
    // Only error output: the stream delivers it.
    f = vzfile_popen("ls /nonexistent-path-for-vzfile", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(vzfile_gets(line, sizeof line, f), nullptr);
    // The message wording depends on the system, so only part of the path is looked for.
    EXPECT_NE(std::string(line).find("nonexistent"), std::string::npos);
    EXPECT_EQ(vzfile_close(f), 0);
    // A large output on both pipes cannot stall the command.
    f = vzfile_popen(
        "sh -c \"head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero | tr \\\\0 z\"", "r");
    ASSERT_NE(f, nullptr);
    // 300000 bytes on each pipe is more than a Linux pipe holds by default, so a reader draining
    // one pipe to its end first would block the command. The room for 400000 lets stray error
    // output show up as extra bytes.
    std::string all(400000, '\0');
    all.resize(vzfile_read(all.data(), 1, 400000, f));
    // When the command writes normal output, its error output must not be mixed into the stream.
    EXPECT_EQ(all, std::string(300000, 'z'));
    EXPECT_EQ(vzfile_close(f), 0);
}

TEST_F(Vzfile, TmpfileAndDescriptorDrivers) {
    vzfile* t = vzfile_tmpfile();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(vzfile_puts("scratch", t), 0);
    // The seek back to the start separates writing from reading and makes the text just written
    // readable.
    EXPECT_EQ(vzfile_seek(t, 0, 0), 0);
    char buf[16] = {};
    EXPECT_EQ(vzfile_read(buf, 1, 7, t), 7u);
    EXPECT_STREQ(buf, "scratch");
    // This driver has no descriptor to report, and -1 says so.
    EXPECT_EQ(vzfile_get_fd(t), -1);
    EXPECT_EQ(vzfile_close(t), 0);

    const std::string p = dir_.file("fd");
    const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    vzfile* f = vzfile_fdopen(fd, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vzfile_get_fd(f), fd);
    EXPECT_EQ(vzfile_write("kept", 1, 4, f), 4u);
    // Closing flushes; the descriptor stays the caller's.
    EXPECT_EQ(vzfile_close(f), 0);
    EXPECT_EQ(slurp(p), "kept");
    // Succeeds only if the descriptor is still open after the stream was closed. The content was
    // compared before this, so the extra byte does not disturb it.
    EXPECT_EQ(write(fd, "!", 1), 1);
    close(fd);
    EXPECT_EQ(vzfile_fdopen(-1, "r"), nullptr);
    // Descriptor 0 is acceptable, so here it is the mode that causes the refusal.
    EXPECT_EQ(vzfile_fdopen(0, "z"), nullptr);

    vzfile* d = vzfile_open2(p.c_str(), "r");
    ASSERT_NE(d, nullptr);
    // A stream opened by path must not sit on one of the standard descriptors 0 to 2.
    EXPECT_GT(vzfile_get_fd(d), 2);
    EXPECT_EQ(vzfile_close(d), 0);
}

TEST_F(Vzfile, DriverTable) {
    EXPECT_EQ(vzfile_drv_get(0), vzfile_drv_default());
    EXPECT_EQ(vzfile_drv_get(1), &vzfile_drv_str);
    EXPECT_EQ(vzfile_drv_get(2), &vzfile_drv_stdio);
    EXPECT_EQ(vzfile_drv_get(3), &vzfile_drv_popen);
    EXPECT_EQ(vzfile_drv_get(4), &vzfile_drv_fd);
    // The first index past the built-in drivers gives null, and so does one far outside the table.
    EXPECT_EQ(vzfile_drv_get(5), nullptr);
    EXPECT_EQ(vzfile_drv_get(99), nullptr);
    // Replacing the default driver's operations and restoring them.
    const vzfile_drv* d = vzfile_set_default_drv(&vzfile_drv_str);
    EXPECT_EQ(d->open, vzfile_drv_str.open);
    // The string driver takes the path argument as the content itself, so this opens without any
    // such file and reads back "not".
    vzfile* s = vzfile_open2("not a path", "r");
    ASSERT_NE(s, nullptr);
    char buf[8] = {};
    EXPECT_EQ(vzfile_read(buf, 1, 3, s), 3u);
    EXPECT_STREQ(buf, "not");
    EXPECT_EQ(vzfile_close(s), 0);
    // Null brings the file driver back. The default is shared by the whole process, so without
    // this step later tests would read path names instead of files.
    d = vzfile_set_default_drv(nullptr);
    EXPECT_EQ(d->open, vzfile_drv_file.open);
}

TEST_F(Vzfile, Reopen) {
    const std::string a = dir_.file("a");
    const std::string b = dir_.file("b");
    put(b, "from b");
    vzfile* f = vzfile_open2(a.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vzfile_puts("to a", f), 0);
    // Reopening keeps the same stream object, so existing pointers to it stay valid. The pending
    // "to a" must reach the first file before the switch.
    ASSERT_EQ(vzfile_reopen(b.c_str(), "r", f), f);
    EXPECT_EQ(slurp(a), "to a");
    char buf[16] = {};
    EXPECT_EQ(vzfile_read(buf, 1, 6, f), 6u);
    EXPECT_STREQ(buf, "from b");
    EXPECT_EQ(vzfile_close(f), 0);
    f = vzfile_open2(a.c_str(), "r");
    EXPECT_EQ(vzfile_reopen(dir_.file("missing").c_str(), "r", f), nullptr);
}

// ---- standard streams -----------------------------------------------------------------

TEST_F(Vzfile, StandardStreams) {
    ASSERT_NE(vzfile_stdin(), nullptr);
    ASSERT_NE(vzfile_stdout(), nullptr);
    ASSERT_NE(vzfile_stderr(), nullptr);
    EXPECT_EQ(vzfile_get_fd(vzfile_stdout()), 1);
    EXPECT_EQ(vzfile_get_fd(vzfile_stderr()), 2);
    const std::string p = dir_.file("out");
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Keeps a copy of the real standard output, since dup2 below replaces descriptor 1.
    const int saved = dup(1);
    ASSERT_GE(fd, 0);
    // Sends out text the test runner has buffered in C stdio; otherwise it could later be flushed
    // into the file and spoil the comparison.
    fflush(stdout);
    dup2(fd, 1);
    // The stream writes to descriptor 1, whatever that refers to now, so it follows the
    // redirection without being reopened. "to stdout\n" is 10 characters.
    EXPECT_EQ(vzfile_printf(vzfile_stdout(), "to %s\n", "stdout"), 10);
    // Must happen before descriptor 1 is restored, or the buffered text would go to the real
    // output.
    EXPECT_EQ(vzfile_flush(vzfile_stdout()), 0);
    dup2(saved, 1);
    close(saved);
    close(fd);
    EXPECT_EQ(slurp(p), "to stdout\n");
    // Standard input reads from descriptor 0.
    EXPECT_EXIT(
        {
            put(p, "typed\n");
            const int in = open(p.c_str(), O_RDONLY);
            dup2(in, 0);
            char line[16];
            const bool ok = vzfile_gets(line, sizeof line, vzfile_stdin()) != nullptr &&
                            strcmp(line, "typed\n") == 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- layer guard ----------------------------------------------------------------------

TEST(VzfileLayer, OpenBeforeStartUpRunsIt) {
    // The child shuts the platform down first, because earlier tests may have started it. The
    // first open has to log the message and start it; the second finds it running, so the count
    // stays at 1.
    EXPECT_EXIT(
        {
            pl_exit();
            temp_dir d;
            log_capture cap;
            vzfile* f = vzfile_open2(d.file("x").c_str(), "w");
            vzfile* g = vzfile_open2(d.file("y").c_str(), "w");
            const bool ok = f != nullptr && g != nullptr && cap.count("pl_init must call..") == 1 &&
                            pl_started() == 1;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- volumes --------------------------------------------------------------------------

struct fake_vfs {
    std::map<std::string, int> mounted;  // archive path -> times mounted
    int umounts = 0;
    std::string last_inner;
};
fake_vfs g_vfs;
// Only its address matters: it is the volume handle that vfs_mount gives out and vfs_open checks
// for, so a stream opened with the wrong volume fails.
char g_vol_token;

void* vfs_mount(const char* text, errp* err) {
    if (strstr(text, "bad") != nullptr) {
        // A failed mount both fills in the error and returns null.
        errp_set(err, __FILE__, __LINE__, __func__, -1, "cannot mount");
        return nullptr;
    }
    // Keyed by the exact text received, which shows where the layer cut the path between archive
    // and inner file.
    ++g_vfs.mounted[text];
    return &g_vol_token;
}
void vfs_umount(void*) {
    ++g_vfs.umounts;
}
void* vfs_open(void* vol, const char* path, uint32_t) {
    // Recorded before the checks, so failed opens leave their inner path here as well.
    g_vfs.last_inner = path;
    if (vol != &g_vol_token || strcmp(path, "missing") == 0)
        return nullptr;
    // The handle belongs to the string driver, which is why kVfs must pair this open with that
    // driver's close, seek and read.
    return vzfile_drv_str.open(nullptr, "inside", 0);
}
const vzfile_drv kVfs = {
    vfs_mount, vfs_umount, vfs_open, vzfile_drv_str.close, vzfile_drv_str.seek, vzfile_drv_str.read,
    nullptr,   nullptr,    nullptr};

TEST_F(Vzfile, VolumePathsWithoutVfsDriver) {
    log_capture cap;
    // The number before the colon selects a mounted volume. None is mounted, so even index 0 is
    // out of range.
    EXPECT_EQ(vzfile_open2("0:data.bin", "r"), nullptr);
    EXPECT_TRUE(cap.contains("vol_idx=0 > max_vol_count=0"));
    // Archive paths open as plain paths; a "key" query without hooks does nothing.
    const std::string zdir = dir_.file("a.zip");
    // A real directory named like an archive shows that, with no volume driver set, the name is
    // not treated specially.
    ASSERT_EQ(mkdir(zdir.c_str(), 0755), 0);
    put(zdir + "/b", "plain");
    vzfile* f = vzfile_open2((zdir + "/b").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vzfile_close(f), 0);
    f = vzfile_open2((dir_.file("f.log") + "?key=secret").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->crypt, nullptr);
    EXPECT_EQ(vzfile_close(f), 0);
    EXPECT_EQ(slurp(dir_.file("f.log")), "");
}

TEST_F(Vzfile, VolumePathsWithVfsDriver) {
    // The driver setting is process-wide and null is refused, as checked at the end, so it is set
    // in a child process. Failed checks add up in bad, and exit code 0 means none failed. The
    // unmount count goes to 1 when the archive stream closes, 2 after the failed inner open and 3
    // when volume "0" is unmounted.
    EXPECT_EXIT(
        {
            vzfile_vfs_set_drv(&kVfs);
            int bad = 0;
            // Archive path: mounted for the stream's life.
            vzfile* f = vzfile_open2("/x/pack.ZIP/dir/file", "r");
            char buf[16] = {};
            bad += f == nullptr || vzfile_read(buf, 1, 6, f) != 6 || strcmp(buf, "inside") != 0;
            bad += g_vfs.mounted["/x/pack.ZIP"] != 1 || g_vfs.last_inner != "dir/file";
            vzfile_close(f);
            bad += g_vfs.umounts != 1;
            // Only the first ".zip" counts.
            put("/tmp/vzfile-vfs-plain", "p");
            bad += vzfile_open2("a.zipx/b.zip/c", "r") != nullptr;
            // A failed inner open unmounts again.
            bad += vzfile_open2("/y.7z/missing", "r") != nullptr || g_vfs.umounts != 2;
            // Mounted volumes by index.
            char idx[4096];
            bad += vzfile_vfs_mount("/m.zip", idx) != 0 || strcmp(idx, "0") != 0;
            bad += vzfile_vfs_mount("/bad.zip", idx) != -1;
            f = vzfile_open2("0:in/vol", "r");
            bad +=
                f == nullptr || (f->flags & VZFILE_F_VOLPATH) == 0 || g_vfs.last_inner != "in/vol";
            vzfile_close(f);
            bad += g_vfs.umounts != 2;  // closing leaves the volume mounted
            bad += vzfile_open2("1:x", "r") != nullptr;
            bad +=
                vzfile_vfs_umount("3") != -1 || vzfile_vfs_umount("0") != 0 || g_vfs.umounts != 3;
            bad += vzfile_open2("0:x", "r") != nullptr;
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FATAL(vzfile_vfs_set_drv(nullptr), "drv != NULL");
}

// ---- crypt hooks ----------------------------------------------------------------------

struct xor_ctx {
    // Taken from the first character of the key; the rest of the key is ignored.
    uint8_t k;
};
// Lets the test confirm that closing one stream releases its context exactly once.
int g_releases = 0;
void* xor_open(const char* alg, const char* key) {
    // A null context is how the hook refuses a key, and it must make the whole open fail.
    if (strcmp(key, "reject") == 0)
        return nullptr;
    (void)alg;
    // The context is owned by the stream from here on and is deleted in xor_release.
    return new xor_ctx{static_cast<uint8_t>(key[0])};
}
void xor_release(void* c) {
    ++g_releases;
    delete static_cast<xor_ctx*>(c);
}
// The offset makes the stream position matter: byte i of the file is xored with k + i.
void xor_data(void* c, int, uint8_t* data, uint32_t len, int64_t off) {
    // Xor undoes itself, so the same code serves both directions and the direction argument is
    // ignored. The sum wraps to 8 bits: with key 'A' (65), the byte at offset 11 is xored with 76,
    // so 'q' (113) is stored as 61.
    const uint8_t k = static_cast<xor_ctx*>(c)->k;
    for (uint32_t i = 0; i < len; ++i)
        data[i] ^= static_cast<uint8_t>(k + off + i);
}

TEST_F(Vzfile, CryptHooks) {
    // The hooks are process-wide, so they are set in a child. The caller's buffers are compared
    // after writing because encryption must work on a copy, even for the large write. The raw
    // bytes at 0 and 11 show that the offset runs on across both writes, and the read after
    // seeking to 1011 shows that decryption follows the new position.
    EXPECT_EXIT(
        {
            temp_dir d;
            const std::string p = d.file("c") + "?alg=x&key=A";
            vzfile_set_crypt_func(xor_open, xor_release, xor_data);
            int bad = 0;
            vzfile* f = vzfile_open2(p.c_str(), "w");
            bad += f == nullptr || f->crypt == nullptr;
            static const char plain[] = "hello world";
            char big[300000];
            memset(big, 'q', sizeof big);
            vzfile_write(plain, 1, 11, f);
            vzfile_write(big, 1, sizeof big, f);  // bypasses the buffer
            bad += strcmp(plain, "hello world") != 0 || big[0] != 'q' || big[299999] != 'q';
            bad += vzfile_close(f) != 0 || g_releases != 1;
            const std::string raw = slurp(d.file("c"));
            bad += raw.size() != 11 + sizeof big;
            bad += raw[0] != ('h' ^ 'A') ||
                   raw[11] != static_cast<char>('q' ^ static_cast<uint8_t>('A' + 11));
            f = vzfile_open2(p.c_str(), "r");
            char back[12] = {};
            bad += vzfile_read(back, 1, 11, f) != 11 || strcmp(back, "hello world") != 0;
            vzfile_seek(f, 11 + 1000, 0);
            bad += vzfile_getc(f) != 'q';
            vzfile_close(f);
            // A key the hook rejects fails the open.
            bad += vzfile_open2((d.file("c") + "?key=reject").c_str(), "r") != nullptr;
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VzfileLock, BadStreamIsFatal) {
    // This test does not start the platform itself, so the child may end by status 254 or by
    // SIGABRT, depending on what ran before; fatal_end accepts both.
    EXPECT_FATAL(vzfile_eof(nullptr), "f!=NULL");
    // Zeroed memory of the right size and alignment can be read as a stream, so it is the magic
    // value, not a bad access, that ends the process.
    EXPECT_FATAL(
        {
            alignas(vzfile) unsigned char junk[sizeof(vzfile)] = {};
            vzfile_eof(reinterpret_cast<vzfile*>(junk));
        },
        "f->magic==VFILE_MAGIC");
}

}  // namespace
