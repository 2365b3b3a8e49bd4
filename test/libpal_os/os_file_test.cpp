// File object: kind choice and path preparation, the opens and their flags, the local
// kind's transfers, size and information (regular files, directories, FIFOs, loop
// devices), the stream-like kinds, dispatch of empty entries, controls, providers and
// the error helpers.
#include "libpal/os/os_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/os_file_local.h"
#include "libpal/string/str_path.h"
#include "test_support.h"

namespace {

// The result becomes a std::string while the local buffer still exists, so callers do not hold a
// pointer into it.
std::string prepared(const char* path) {
    char out[PL_MAX_PATH];
    return os_file_path_prepare(path, out);
}

// An open object released at the end of the scope.
struct file_guard {
    os_file* f;
    explicit file_guard(os_file* file) : f(file) {}
    // A failed open leaves null here, so a test can put the open straight into the guard and
    // assert on f afterwards. Locals end in reverse order, so a guard declared after a temp_dir
    // closes its file before the directory object goes.
    ~file_guard() {
        if (f != nullptr)
            os_file_close(f);
    }
};

// Names match as a whole and by case: "/dev/Null" and the relative "dev/null" fall to the file
// kind. "/dev//null" and the backslash form match only because the path is prepared first.
TEST(OsFileKind, ChosenFromThePreparedPath) {
    const struct {
        const char* path;
        const char* kind;
    } rows[] = {
        {"/dev/null", "null"},     {"/dev/zero", "zero"},   {"\\dev\\zero", "zero"},
        {"/dev/random", "random"}, {"/dev/stdin", "stdin"}, {"/dev/stdout", "stdout"},
        {"/dev/stderr", "stderr"}, {"/dev/file", "file"},   {"/dev/sda", "file"},
        {"/dev/pmem", "file"},     {"/dev/Null", "file"},   {"/tmp/x", "file"},
        {"dev/null", "file"},      {"/dev//null", "null"},  {"file:///dev/zero", "zero"},
    };
    for (const auto& r : rows)
        EXPECT_STREQ(os_file_kind_find(prepared(r.path).c_str())->name, r.kind) << r.path;
}

TEST(OsFilePath, Preparation) {
    const struct {
        const char* in;
        const char* want;
    } rows[] = {
        {"\\dev\\zero", "/dev/zero"}, {"\"/tmp/a b\"", "/tmp/a b"},
        {"file:///tmp/x", "/tmp/x"},  {"\\\\.\\PhysicalMemory", "/dev/pmem"},
        {"a//b///c", "a/b/c"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(prepared(r.in), r.want) << r.in;
    log_capture cap;  // the too-long copy is logged
    // 5000 characters do not fit in the output, and the result is then empty. A cut path would
    // name some other file.
    EXPECT_EQ(prepared(std::string(5000, 'a').c_str()), "");
}

TEST(OsFilePath, FromUrl) {
    const struct {
        const char* in;
        const char* want;
    } rows[] = {
        {"file:///tmp/x", "/tmp/x"},  // three slashes before an absolute path
        {"file:///?/c/x", "c/x"},     // the long-path prefix goes too
        {"a\\b/c", "a/b/c"},          // separators unified
        {"file:/x", "file:/x"},       // no prefix
        {"file://", ""},
    };
    for (const auto& r : rows) {
        char out[64];
        EXPECT_STREQ(os_path_from_url(r.in, out, sizeof out), r.want) << r.in;
    }
    // Unlike the preparation above, this conversion cuts to the room given: four bytes hold "/ab"
    // and the terminator.
    char small[4];
    EXPECT_STREQ(os_path_from_url("/abcdef", small, sizeof small), "/ab");
}

TEST(OsFileOpen, PhysicalMemoryNameOpensPmemKeepingThePathAsGiven) {
    // Cleared first, so that the ENOENT expected below can come only from this open.
    errno = 0;
    os_file* f = os_file_open("\\\\.\\PhysicalMemory", OS_FILE_RDONLY);
    if (f != nullptr) {  // this host has /dev/pmem
        EXPECT_STREQ(os_file_path(f), "\\\\.\\PhysicalMemory");
        // Kinds are compared by the address of their operations table, which identifies the kind
        // without relying on its name.
        EXPECT_EQ(f->ops, &os_local_file_ops);
        os_file_close(f);
    } else {
        EXPECT_EQ(errno, ENOENT);  // the local kind tried /dev/pmem
    }
}

// The lowest set access bit decides: 0x3 reads only because 0x1 comes before 0x2, and 0x6 writes
// only because 0x2 comes before 0x4. With no bit set the file is opened for reading.
TEST(OsFileOpen, AccessBits) {
    temp_dir d;
    const std::string p = d.file("f");
    put_file(p, "abc");
    const struct {
        os_file_flags flags;
        bool can_read, can_write;
    } rows[] = {
        {0x0, true, false}, {0x1, true, false}, {0x3, true, false},
        {0x2, false, true}, {0x4, true, true},  {0x6, false, true},
    };
    for (const auto& r : rows) {
        file_guard g(os_file_open(p.c_str(), r.flags));
        ASSERT_NE(g.f, nullptr) << r.flags;
        char c;
        EXPECT_EQ(os_file_pread(g.f, &c, 1, 0) == 1, r.can_read) << r.flags;
        // The byte written is the one already at offset 0, so each row starts from the same file
        // contents.
        EXPECT_EQ(os_file_pwrit(g.f, "a", 1, 0) == 1, r.can_write) << r.flags;
        // Descriptors are blocking after the open and not inherited.
        const int fl = fcntl(os_file_fd(g.f), F_GETFL);
        EXPECT_EQ(fl & O_NONBLOCK, 0);
        // Close-on-exec is a descriptor flag and comes from F_GETFD, whereas the blocking mode
        // above is a status flag from F_GETFL.
        EXPECT_NE(fcntl(os_file_fd(g.f), F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST(OsFileOpen, CreateMakesMode0644AndMissingDirectories) {
    temp_dir d;
    // With the process mask at 0 the mode passed to the open is seen unchanged. Under a mask of
    // 022 a file made with 0666 would also end up as 0644, and the check would prove nothing.
    const mode_t old = umask(0);
    const std::string p = d.file("x/y/new");
    {
        // Without the create flag the missing directories are an error. This has to run before the
        // creating open below, which makes x and y.
        file_guard g(os_file_open(p.c_str(), OS_FILE_WRONLY));
        EXPECT_EQ(g.f, nullptr);
        EXPECT_EQ(errno, ENOENT);
    }
    {
        file_guard g(os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_CREAT));
        ASSERT_NE(g.f, nullptr);
    }
    // The mask belongs to the whole process, so the old one is put back before other tests create
    // files.
    umask(old);
    struct stat s {};
    ASSERT_EQ(stat(p.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(d.file("x/y").c_str(), &s), 0);
    EXPECT_TRUE(S_ISDIR(s.st_mode));
}

TEST(OsFileOpen, TruncateAndAppend) {
    temp_dir d;
    const std::string p = d.file("f");
    put_file(p, "hello");
    {
        file_guard g(os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_APPEND));
        ASSERT_NE(g.f, nullptr);
        // No seek comes first: append mode alone puts the two bytes after "hello".
        EXPECT_EQ(os_file_write(g.f, "!!", 2), 2);
    }
    EXPECT_EQ(get_file(p), "hello!!");
    {
        // Nothing is written here, so the empty file found afterwards is the work of the open
        // itself.
        file_guard g(os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_TRUNC));
        ASSERT_NE(g.f, nullptr);
    }
    EXPECT_EQ(get_file(p), "");
}

TEST(OsFileOpen, MissingFileKeepsErrno) {
    errno = 0;
    EXPECT_EQ(os_file_open("/nonexistent/dir/file", OS_FILE_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // The library's own error code is expected to match the errno that the failed open left
    // behind, so no call that may change errno should come in between.
    EXPECT_EQ(os_file_last_verr(), os_verr_get(ENOENT));
}

TEST(OsFileOpen, ExAndPosixForms) {
    temp_dir d;
    const std::string p = d.file("ex");
    {
        // OS_CREATE_NEW works only while the name is free. This open creates the file, and the
        // same disposition must fail below with EEXIST.
        file_guard g(os_file_open_ex(p.c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, nullptr,
                                     OS_CREATE_NEW, 0));
        ASSERT_NE(g.f, nullptr);
        EXPECT_EQ(os_file_write(g.f, "xy", 2), 2);
    }
    errno = 0;
    EXPECT_EQ(os_file_open_ex(p.c_str(), OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_NEW, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);
    {
        // The open-call form passes the system flags as they are.
        file_guard g(os_file_open_posix(p.c_str(), OS_O_RDWR | OS_O_APPEND, 0));
        ASSERT_NE(g.f, nullptr);
        EXPECT_NE(fcntl(os_file_fd(g.f), F_GETFL) & O_APPEND, 0);
        // The block above left "xy" in the file. The append flag puts z behind it, giving "xyz".
        EXPECT_EQ(os_file_write(g.f, "z", 1), 1);
    }
    EXPECT_EQ(get_file(p), "xyz");
    // A kind without open_posix gets its init with the converted flags.
    file_guard z(os_file_open_posix("/dev/zero", OS_O_RDONLY, 0));
    ASSERT_NE(z.f, nullptr);
    EXPECT_EQ(z.f->ops, &os_zero_file_ops);
}

TEST(OsFileLocal, TransfersAndPosition) {
    temp_dir d;
    const std::string p = d.file("f");
    put_file(p, "0123456789");
    file_guard g(os_file_open(p.c_str(), OS_FILE_RDWR));
    ASSERT_NE(g.f, nullptr);
    char buf[16] = {};
    EXPECT_EQ(os_file_read(g.f, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(os_file_offset(g.f), 3);
    // Four bytes from offset 6 are "6789", although the position stands at 3.
    EXPECT_EQ(os_file_pread(g.f, buf, 4, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(os_file_offset(g.f), 3);  // positioned reads leave the position
    EXPECT_EQ(os_file_size(g.f), 10);
    EXPECT_EQ(os_file_offset(g.f), 3);  // and so does the size
    // Two back from the end of ten bytes is 8, so the write that follows replaces the last two
    // digits.
    EXPECT_EQ(os_file_seek(g.f, -2, SEEK_END), 8);
    EXPECT_EQ(os_file_write(g.f, "AB", 2), 2);
    // Writing at 12 leaves a gap at 10 and 11, and the size becomes 13.
    EXPECT_EQ(os_file_pwrit(g.f, "C", 1, 12), 1);
    EXPECT_EQ(os_file_size(g.f), 13);
    // Cutting to 5 removes all the bytes changed above, which is why the original "01234" is left.
    EXPECT_EQ(os_file_ftruncate(g.f, 5), 1);
    EXPECT_EQ(os_file_fsync(g.f), 1);
    EXPECT_EQ(get_file(p), "01234");
    // A read past the end gives 0, the end of the data, and not the -1 of an error.
    EXPECT_EQ(os_file_pread(g.f, buf, 4, 100), 0);  // past the end
}

TEST(OsFileLocal, VectorTransfers) {
    temp_dir d;
    const std::string p = d.file("f");
    put_file(p, "abcdefghij");
    file_guard g(os_file_open(p.c_str(), OS_FILE_RDWR));
    ASSERT_NE(g.f, nullptr);
    char a[3], b[4];
    // The segments are filled in order, three bytes and then four, so a full transfer is 7 bytes.
    struct iovec v[2] = {{a, sizeof a}, {b, sizeof b}};
    ASSERT_EQ(os_file_seek(g.f, 1, SEEK_SET), 1);
    EXPECT_EQ(os_file_preadv(g.f, v, 2, 2), 7);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4), "cdefghi");
    EXPECT_EQ(os_file_offset(g.f), 1);  // the position stays where it was
    // This read starts at position 1, so it gives "bcdefgh" and moves the position to 8.
    EXPECT_EQ(os_file_readv(g.f, v, 2), 7);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4), "bcdefgh");
    EXPECT_EQ(os_file_offset(g.f), 8);
    // iovec has no const form. The cast is sound because writing only reads the segments.
    struct iovec w[2] = {{const_cast<char*>("XY"), 2}, {const_cast<char*>("Z"), 1}};
    EXPECT_EQ(os_file_pwritv(g.f, w, 2, 0), 3);
    EXPECT_EQ(os_file_offset(g.f), 8);
    // The positioned write has already put XYZ over the first three bytes. This one goes to
    // position 8, replaces "ij" and adds one byte, so the file ends with 11 bytes.
    EXPECT_EQ(os_file_writv(g.f, w, 2), 3);
    EXPECT_EQ(get_file(p), "XYZdefghXYZ");
    log_capture cap;
    EXPECT_EQ(os_file_readv(g.f, v, 0), -1);  // an empty vector is a programming error
    EXPECT_TRUE(cap.contains("expr[file && list && size]: assert failed"));
}

TEST(OsFileLocal, InfoOfFilesAndDirectories) {
    temp_dir d;
    put_file(d.file("f100"), std::string(100, 'x'));
    put_file(d.file("f10000"), std::string(10000, 'x'));
    put_file(d.file("empty"), "");
    const struct {
        std::string path;
        uint32_t type;
        uint64_t size;
        uint32_t sector;
    } rows[] = {
        {d.path(), OS_FILE_TYPE_DIR, 0, 512},
        {d.file("f100"), OS_FILE_TYPE_FILE, 100, 512},
        {d.file("f10000"), OS_FILE_TYPE_FILE, 10000, 512},
        {d.file("empty"), OS_FILE_TYPE_FILE, 0, 512},
        {"/dev/null", OS_FILE_TYPE_STREAM, 0, 512},
        {"/dev/zero", OS_FILE_TYPE_STREAM, 0, 512},
    };
    for (const auto& r : rows) {
        // A fresh zeroed record for each row keeps one path's values from passing for the next
        // one's.
        os_file_info info{};
        ASSERT_EQ(os_file_get_info(r.path.c_str(), &info), 1) << r.path;
        EXPECT_EQ(info.type, r.type) << r.path;
        // The size a directory reports depends on the file system, so it is not compared.
        if (r.type != OS_FILE_TYPE_DIR) {
            EXPECT_EQ(info.size, r.size) << r.path;
        }
        EXPECT_EQ(info.sector_size, r.sector) << r.path;
        EXPECT_STREQ(info.model, "") << r.path;  // no model for files: never the host's disks
    }
    os_file_info info{};
    // Failure is 0 here and success is 1, unlike the transfers, which use -1.
    EXPECT_EQ(os_file_get_info("/nonexistent", &info), 0);
}

TEST(OsFileLocal, InfoReportsThePosition) {
    temp_dir d;
    put_file(d.file("f"), std::string(5000, 'x'));
    file_guard g(os_file_open(d.file("f").c_str(), OS_FILE_RDONLY));
    ASSERT_NE(g.f, nullptr);
    ASSERT_EQ(os_file_seek(g.f, 1234, SEEK_SET), 1234);
    os_file_info info{};
    ASSERT_EQ(os_file_ioctl(g.f, OS_FILE_GET_INFO, &info, sizeof info), 1);
    EXPECT_EQ(info.offset, 1234u);
    // The position is asked for again after the information call, which shows that the call left
    // it where the seek put it.
    EXPECT_EQ(os_file_offset(g.f), 1234);
}

TEST(OsFileLocal, ProbesOnADeviceThatNeverEnds) {
    // /dev/zero through the local kind: seekable, no size recorded, every read full.
    const os_handle_t h = os_local_file_init("/dev/zero", OS_FILE_RDONLY);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(os_local_file_size(h), 0);  // the doubling stops before it overflows
    EXPECT_EQ(os_local_file_probe_sector(os_handle_to_fd(h)), 512u);
    os_local_file_exit(h);
}

// The probe counts whole blocks of 4096 bytes and drops the rest: 4097 bytes give 4096, and
// 1000000 bytes give 244 blocks, which is 999424. Anything shorter than one block gives 0.
TEST(OsFileLocal, SizeProbeFindsWholeBlocks) {
    temp_dir d;
    const struct {
        size_t bytes;
        int64_t want;
    } rows[] = {{0, 0}, {100, 0}, {4096, 4096}, {4097, 4096}, {40960, 40960}, {1000000, 999424}};
    for (const auto& r : rows) {
        const std::string p = d.file("p" + std::to_string(r.bytes));
        put_file(p, std::string(r.bytes, 'q'));
        const int fd = open(p.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // An odd starting position makes it visible below whether the probe puts the position
        // back.
        ASSERT_EQ(lseek(fd, 77, SEEK_SET), 77);
        EXPECT_EQ(os_local_file_size_probe(fd), r.want) << r.bytes;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 77);
        close(fd);
    }
}

TEST(OsFileLocal, FifoByPathOpensAndKeepsItsData) {
    temp_dir d;
    const std::string p = d.file("fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // No writer yet: the open must not wait for one.
    file_guard g(os_file_open(p.c_str(), OS_FILE_RDONLY));
    ASSERT_NE(g.f, nullptr);
    // The read end is already open, so this open for writing does not block.
    const int w = open(p.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // The bytes are in the FIFO before the probes run. A probe that read from it to find a size or
    // a sector would take them away from the reader.
    ASSERT_EQ(write(w, "hello", 5), 5);
    os_file_info info{};
    ASSERT_EQ(os_file_ioctl(g.f, OS_FILE_GET_INFO, &info, sizeof info), 1);
    // A FIFO is reported with the plain file type and size 0, not with the stream type that
    // /dev/null gets.
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(os_file_size(g.f), 0);
    char buf[8] = {};
    EXPECT_EQ(os_file_read(g.f, buf, sizeof buf), 5);  // the probes consumed nothing
    EXPECT_EQ(std::string(buf, 5), "hello");
    close(w);
    // With the writer closed and the data used up, the read returns 0 instead of waiting.
    EXPECT_EQ(os_file_read(g.f, buf, sizeof buf), 0);
}

// Opened by path before its writer, a FIFO's first read waits for the writer instead of
// taking the FIFO with no writer yet for the end of the data; a writer that comes and goes
// without a byte is the end.
TEST(OsFileLocal, FifoReadBeforeItsWriterWaitsForIt) {
    temp_dir d;
    const std::string p = d.file("fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // The first turn expects the writer's nine bytes. In the second the writer opens and closes
    // without writing, and the same first read must return 0.
    for (const std::string data : {"late data", ""}) {
        SCOPED_TRACE(data);
        file_guard g(os_file_open(p.c_str(), OS_FILE_RDONLY));
        ASSERT_NE(g.f, nullptr);
        // The lambda uses locals of this loop turn by reference, so it must be joined before the
        // turn ends.
        std::thread writer([&] {
            // The pause lets the read below start while there is no writer. If the writer came
            // first, the test would still pass but would not exercise the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int w = open(p.c_str(), O_WRONLY);
            if (w >= 0) {
                if (!data.empty() && write(w, data.data(), data.size()) < 0)
                    ADD_FAILURE() << "write";
                close(w);
            }
        });
        char buf[32] = {};
        EXPECT_EQ(os_file_read(g.f, buf, sizeof buf), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(std::string(buf, data.size()), data);
        // Joining first makes sure that the writer has closed its end, so the next read meets the
        // end of the data and not a writer still open.
        writer.join();
        EXPECT_EQ(os_file_read(g.f, buf, sizeof buf), 0);
    }
}

TEST(OsFileLocal, Controls) {
    temp_dir d;
    const std::string p = d.file("f");
    put_file(p, "x");
    file_guard g(os_file_open(p.c_str(), OS_FILE_RDWR));
    ASSERT_NE(g.f, nullptr);

    EXPECT_EQ(os_file_chmod(g.f, 0600), 1);
    os_file_stat_rec st{};
    ASSERT_EQ(os_file_fstat(g.f, &st), 1);
    // The mask leaves the permission bits and drops any file type bits in the mode.
    EXPECT_EQ(st.mode & 07777, 0600u);
    EXPECT_EQ(st.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(st.size, 1u);
    // Setting the owner and group that the process already has needs no special rights, so this
    // works for an ordinary user.
    EXPECT_EQ(os_file_chown(g.f, getuid(), getgid()), 1);

    // Seconds 0 leave a time as it is.
    os_file_times t{};
    t.atime = {1000000000, 5};
    t.mtime = {1100000000, 7};
    ASSERT_EQ(os_file_set_times(g.f, &t), 1);
    // Only the access time is filled in. The modification time has 0 seconds and must keep both
    // parts of its earlier value, 1100000000 and 7.
    os_file_times keep_m{};
    keep_m.atime = {1200000000, 0};
    ASSERT_EQ(os_file_set_times(g.f, &keep_m), 1);
    ASSERT_EQ(os_file_fstat(g.f, &st), 1);
    EXPECT_EQ(st.atime.sec, 1200000000);
    EXPECT_EQ(st.mtime.sec, 1100000000);
    EXPECT_EQ(st.mtime.nsec, 7u);

    int32_t cls = -1;
    // The class is worked out from errno at the time of the call, so it is set by hand. EIO
    // belongs to class 1, as in the map tested in TypePairMap.
    errno = EIO;
    ASSERT_EQ(os_file_ioctl(g.f, OS_FILE_GET_ERR_CLASS, &cls, sizeof cls), 1);
    EXPECT_EQ(cls, 1);

    // Unsupported codes return 0 with EPERM. Clearing errno on each turn shows that each code sets
    // it.
    for (int code : {7, 8, 11, -1}) {
        errno = 0;
        EXPECT_EQ(os_file_ioctl(g.f, code, nullptr, 0), 0) << code;
        EXPECT_EQ(errno, EPERM) << code;
    }
}

// The limits are 1000 and 600000 milliseconds and both ends are allowed, so those two rows log
// nothing. The message shows whole seconds: 500 is printed as 0s, and 600001 as 600s although it
// is over the limit.
TEST(OsFileLocal, TimeoutsAreClamped) {
    temp_dir d;
    put_file(d.file("f"), "");
    file_guard g(os_file_open(d.file("f").c_str(), OS_FILE_RDONLY));
    ASSERT_NE(g.f, nullptr);
    const struct {
        int ms;
        const char* logged;
    } rows[] = {
        {500, "timeout=0s fix=1s error: too short\n"},
        {600001, "timeout=600s fix=600s error: too long\n"},
        {600000, nullptr},
        {1000, nullptr},
    };
    for (const auto& r : rows) {
        log_capture cap;
        EXPECT_EQ(os_file_set_read_timeout(g.f, r.ms), 1);
        EXPECT_EQ(os_file_set_write_timeout(g.f, r.ms), 1);
        if (r.logged == nullptr) {
            EXPECT_TRUE(cap.lines().empty()) << r.ms;
        } else {
            // The read and the write timeout log one line each.
            ASSERT_EQ(cap.lines().size(), 2u) << r.ms;
            EXPECT_EQ(cap.lines()[0].text, r.logged);
            EXPECT_EQ(cap.lines()[0].flags & LOG2_F_LEVEL_MASK, LOG2_WARN);
        }
    }
}

// The clamped value is what reaches the kind.
uint32_t g_seen_timeout;
// Stands in for a kind's ioctl entry and keeps the timeout it is handed. The entry is a plain
// function pointer with no room for test state, hence the global.
int timeout_probe_ioctl(os_handle_t, int code, void* buf, size_t) {
    if (code == OS_FILE_READ_TIMEOUT || code == OS_FILE_WRITE_TIMEOUT)
        g_seen_timeout = *static_cast<uint32_t*>(buf);
    return 1;
}

TEST(OsFileLocal, TimeoutValuePassed) {
    // The table is copied before its ioctl entry is replaced, so the shared null kind stays as it
    // is for other tests.
    os_file_ops ops = os_null_file_ops;
    ops.ioctl = timeout_probe_ioctl;
    // The object is built by hand on the stack, so it must not be given to os_file_close.
    os_file f{1, &ops, nullptr, 0};
    log_capture cap;
    const struct {
        int ms;
        uint32_t want;
    } rows[] = {{500, 1000}, {600001, 600000}, {600000, 600000}, {-5, 1000}, {2500, 2500}};
    // A negative time is raised to the lower limit like any other short one. 2500 passes through
    // unchanged, so values within the limits are not rounded to whole seconds.
    for (const auto& r : rows) {
        os_file_read_write_timeout(&f, 1, r.ms);
        EXPECT_EQ(g_seen_timeout, r.want) << r.ms;
    }
}

TEST(OsFileLocal, RangeLockNoWaitFailsAtOnceAgainstAnotherProcess) {
    temp_dir d;
    const std::string p = d.file("lock");
    put_file(p, std::string(100, 'x'));
    file_guard g(os_file_open(p.c_str(), OS_FILE_RDWR));
    ASSERT_NE(g.f, nullptr);
    // The parent holds bytes 10 to 29 until the child has ended. The child's byte 15 lies inside
    // that range, its bytes 40 to 49 outside.
    ASSERT_EQ(os_file_range_lock(g.f, OS_FILE_LOCK_EXCLUSIVE, 10, 20), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        os_file* c = os_file_open(p.c_str(), OS_FILE_RDWR);
        // Test assertions made in the child would not reach the parent's results, so the exit code
        // reports the first step that failed: 10 for the open, 11 to 13 for the three locks, 0 for
        // none.
        int code = 0;
        if (c == nullptr)
            code = 10;
        else if (os_file_range_lock(c, 0x12, 15, 1) != -1 || (errno != EAGAIN && errno != EACCES))
            code = 11;
        else if (os_file_range_lock(c, 0x11, 15, 1) != -1)  // shared, no wait: refused too
            code = 12;
        else if (os_file_range_lock(c, 0x12, 40, 10) != 0)  // a free range
            code = 13;
        // _exit skips the exit handlers and the flushing of stdio buffers copied by the fork, so
        // the child does not repeat the parent's output.
        _exit(code);
    }
    int status = 0;
    // Waiting here keeps the parent's lock in place during all of the child's attempts. Only then
    // is it released.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(os_file_range_lock(g.f, OS_FILE_UNLOCK, 10, 20), 0);
}

TEST(OsFileSpecial, NullZeroRandom) {
    file_guard n(os_file_open("/dev/null", OS_FILE_WRONLY));
    ASSERT_NE(n.f, nullptr);
    EXPECT_EQ(os_file_write(n.f, "abc", 3), 3);
    EXPECT_EQ(os_file_pwrit(n.f, "abc", 3, 99), 3);
    char buf[64];
    EXPECT_EQ(os_file_read(n.f, buf, sizeof buf), 0);  // the end at once, as /dev/null
    // The null, zero and random kinds have no system descriptor to give out, so -1 is the normal
    // answer for them.
    EXPECT_EQ(os_file_fd(n.f), -1);
    EXPECT_EQ(os_file_size(n.f), 0);
    EXPECT_EQ(os_file_fsync(n.f), 1);

    file_guard z(os_file_open("\\dev\\zero", OS_FILE_RDONLY));
    ASSERT_NE(z.f, nullptr);
    // The buffer is filled with another value first, so the zeros found below must come from the
    // read.
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(os_file_read(z.f, buf, sizeof buf), 64);
    EXPECT_EQ(std::string(buf, 64), std::string(64, '\0'));
    EXPECT_EQ(os_file_pread(z.f, buf, 0, 5), 0);
    EXPECT_EQ(os_file_fd(z.f), -1);

    file_guard r(os_file_open("/dev/random", OS_FILE_RDONLY));
    ASSERT_NE(r.f, nullptr);
    std::vector<unsigned char> a(4096), b(4096);
    EXPECT_EQ(os_file_read(r.f, a.data(), a.size()), 4096);
    EXPECT_EQ(os_file_pread(r.f, b.data(), b.size(), 0), 4096);
    // Two independent random blocks of 4096 bytes are practically never equal, so a match would
    // mean repeated output.
    EXPECT_NE(a, b);
    int counts[256] = {};
    for (unsigned char c : a)
        counts[c]++;
    for (int c : counts)
        EXPECT_LT(c, 64);  // 16 expected per value: nothing like a constant fill
    EXPECT_EQ(os_file_fd(r.f), -1);
}

// The zero kind leaves some entries of its table empty. Calling one logs the failed check and
// returns that call's own failure value: -1 for the transfers, 0 for sync and truncate. Each block
// has its own capture, so an earlier message cannot satisfy a later check.
TEST(OsFileSpecial, EmptyEntriesAreCheckedAndLeaveTheObjectUsable) {
    file_guard z(os_file_open("/dev/zero", OS_FILE_RDONLY));
    ASSERT_NE(z.f, nullptr);
    {
        log_capture cap;
        EXPECT_EQ(os_file_write(z.f, "a", 1), -1);
        EXPECT_TRUE(cap.contains("expr[ctx->ops->writ]: assert failed"));
    }
    {
        log_capture cap;
        EXPECT_EQ(os_file_fsync(z.f), 0);
        EXPECT_TRUE(cap.contains("expr[ctx->ops->sync]: assert failed"));
    }
    {
        log_capture cap;
        EXPECT_EQ(os_file_ftruncate(z.f, 0), 0);
        EXPECT_TRUE(cap.contains("expr[ctx->ops->truncate]: assert failed"));
    }
    {
        log_capture cap;
        EXPECT_EQ(os_file_preadv(z.f, nullptr, 0, 0), -1);
        EXPECT_TRUE(cap.contains("expr[ctx->ops->preadv]: assert failed"));
    }
    // Starting from 1 shows that the read still stores a zero after the refused calls.
    char c = 1;
    EXPECT_EQ(os_file_read(z.f, &c, 1), 1);
    EXPECT_EQ(c, 0);
    log_capture cap;
    // A null object is refused by this call with 0 and without a log line, unlike the empty
    // entries above.
    EXPECT_EQ(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0), 0);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(OsFileSpecial, StandardStreams) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Standard input is swapped for the read end of a pipe. The saved copy is needed to put the
    // real one back for the rest of the process.
    const int saved_in = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(p[0], STDIN_FILENO), STDIN_FILENO);
    // All six bytes are in the pipe before the reads, so neither read has to wait.
    ASSERT_EQ(write(p[1], "abcdef", 6), 6);
    {
        file_guard in(os_file_open("/dev/stdin", OS_FILE_RDONLY));
        ASSERT_NE(in.f, nullptr);
        EXPECT_EQ(os_file_fd(in.f), 0);
        char buf[3];
        // The positioned read takes the next bytes of the stream, so the plain read after it goes
        // on with "def".
        EXPECT_EQ(os_file_pread(in.f, buf, 3, 1000), 3);  // the offset means nothing here
        EXPECT_EQ(std::string(buf, 3), "abc");
        EXPECT_EQ(os_file_read(in.f, buf, 3), 3);
        EXPECT_EQ(std::string(buf, 3), "def");
        os_file_info info{};
        ASSERT_EQ(os_file_ioctl(in.f, OS_FILE_GET_INFO, &info, sizeof info), 1);
        EXPECT_EQ(info.type, OS_FILE_TYPE_STREAM);
        EXPECT_STREQ(info.model, "");  // no model lookup on standard input
    }
    // Closing the kind left descriptor 0 open.
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    // Restored only after the guard above has closed its object and descriptor 0 has been checked,
    // since this call would hide a descriptor closed by mistake.
    ASSERT_EQ(dup2(saved_in, STDIN_FILENO), STDIN_FILENO);
    close(saved_in);
    close(p[0]);
    close(p[1]);

    file_guard out(os_file_open("/dev/stdout", OS_FILE_WRONLY));
    ASSERT_NE(out.f, nullptr);
    EXPECT_EQ(os_file_fd(out.f), 1);
    EXPECT_STREQ(out.f->ops->name, "stdout");
    file_guard err(os_file_open("/dev/stderr", OS_FILE_WRONLY));
    ASSERT_NE(err.f, nullptr);
    EXPECT_EQ(os_file_fd(err.f), 2);
}

TEST(OsFileClose, DeleteOnClose) {
    temp_dir d;
    const std::string p = d.file("gone");
    put_file(p, "x");
    os_file* f = os_file_open(p.c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    // The mark is set on an object opened for reading only. The file must be gone once the close
    // returns, so the path is looked up after it.
    EXPECT_EQ(os_file_set_delete_on_close(f, 1), 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_NE(access(p.c_str(), F_OK), 0);
}

TEST(OsFileZz, ListForms) {
    temp_dir d;
    const std::string p = d.file("f");
    put_file(p, "plain");
    // Builds the list form: each text ends with a zero byte, and one more ends the list. With no
    // texts, that byte and the string's own terminator make the empty list.
    const auto list = [](std::initializer_list<std::string> items) {
        std::string s;
        for (const auto& i : items)
            s += i + '\0';
        return s + '\0';
    };
    {
        const std::string l = list({p});
        // A list with one text opens like a plain path and gets the local kind.
        file_guard g(os_file_open(l.c_str(), OS_FILE_RDONLY | OS_FILE_ZZ_PATH));
        ASSERT_NE(g.f, nullptr);
        EXPECT_EQ(g.f->ops, &os_local_file_ops);
        char buf[5];
        EXPECT_EQ(os_file_read(g.f, buf, 5), 5);
    }
    {
        // The S form is a recognised type, so the open fails as not supported. The empty and
        // overlong lists below fail as bad parameters instead.
        const std::string l = list({p, "S", "x"});
        errno = 0;
        EXPECT_EQ(os_file_open(l.c_str(), OS_FILE_RDONLY | OS_FILE_ZZ_PATH), nullptr);
        EXPECT_EQ(os_file_last_verr(), VERR_NOT_SUPPORTED);
    }
    {
        const std::string l = list({});
        EXPECT_EQ(os_file_open(l.c_str(), OS_FILE_RDONLY | OS_FILE_ZZ_PATH), nullptr);
        EXPECT_EQ(os_file_last_verr(), VERR_PARAM);
    }
    {
        log_capture cap;  // too many texts is logged by the splitter
        // Four texts are one more than the longest form, which is a path, a type letter and a
        // name.
        const std::string l = list({p, "X", "user.a", "more"});
        EXPECT_EQ(os_file_open(l.c_str(), OS_FILE_RDONLY | OS_FILE_ZZ_PATH), nullptr);
        EXPECT_EQ(os_file_last_verr(), VERR_PARAM);
    }
}

// The lengths are written out because the texts contain zero bytes, and a plain literal would stop
// at the first. The second text selects the type: none gives 0, S 1, A 2 and X 3. An unknown
// letter or an empty list gives -1.
TEST(OsFileZz, PathType) {
    const struct {
        std::string list;
        int want;
    } rows[] = {
        {std::string("a\0\0", 3), 0},       {std::string("a\0S\0\0", 5), 1},
        {std::string("a\0A\0n\0\0", 7), 2}, {std::string("a\0X\0n\0\0", 7), 3},
        {std::string("a\0Q\0\0", 5), -1},   {std::string("\0\0", 2), -1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(os_path_zz_type(r.list.c_str()), r.want);
}

// The source says which set of codes applies: 1117 is class 1 under source 1 but falls to class 3
// under source 2. Code 0 maps to 0 in both, and codes that are not listed give 3.
TEST(OsFileErrors, TypePairMap) {
    const struct {
        int source, code, want;
    } rows[] = {
        {1, 0, 0}, {1, 23, 1},  {1, 1117, 1},  {1, 2, 2},      {1, 55, 2},  {1, 5, 3},
        {2, 0, 0}, {2, EIO, 1}, {2, ENXIO, 2}, {2, ENOENT, 3}, {0, EIO, 1}, {2, 1117, 3},
    };
    for (const auto& r : rows)
        EXPECT_EQ(os_type_pair_map(r.source, r.code), r.want) << r.source << "/" << r.code;
}

TEST(OsFileErrors, LastVperrorFillsTheRecord) {
    errp e{};
    errno = ENOENT;
    // The record is filled from the current errno and carries the name of the called function. The
    // check at the end shows that errno itself survives the call.
    EXPECT_EQ(os_file_last_vperror(nullptr, &e), 0);
    EXPECT_EQ(e.code, os_verr_get(ENOENT));
    EXPECT_STREQ(e.func, "os_file_last_vperror");
    EXPECT_STREQ(e.msg, os_errno_str(ENOENT));
    EXPECT_EQ(errno, ENOENT);
}

// Providers: process-wide and never emptied, so this test owns all four slots.
const os_file_ops* probe_none(const char*) {
    return nullptr;
}
// A provider claims a path by returning an operations table and declines with null. The nine
// characters compared are the whole prefix including its last slash, so "/claimed" alone is not
// claimed.
const os_file_ops* probe_claims(const char* path) {
    return strncmp(path, "/claimed/", 9) == 0 ? &os_zero_file_ops : nullptr;
}

TEST(OsFileProvider, FourSlotsThenFull) {
    // Static storage keeps both records valid after the test ends, because registration lasts as
    // long as the process.
    static const os_file_provider none{nullptr, probe_none};
    static const os_file_provider claims{nullptr, probe_claims};
    // The declining provider goes in first, so the lookup of "/claimed/x" must go past a null
    // answer to reach the one that claims it.
    EXPECT_EQ(os_file_provider_add(&none), 0);
    EXPECT_EQ(os_file_provider_add(&claims), 0);
    EXPECT_EQ(os_file_provider_add(&none), 0);
    EXPECT_EQ(os_file_provider_add(&none), 0);
    EXPECT_EQ(os_file_provider_add(&none), -1);
    EXPECT_EQ(os_file_kind_find("/claimed/x"), &os_zero_file_ops);
    // No provider claims this path, so the built-in kind is still found with all slots taken.
    EXPECT_EQ(os_file_kind_find("/dev/null"), &os_null_file_ops);
    // Providers see the prepared path: the backslashes have become slashes by the time the prefix
    // is compared.
    file_guard g(os_file_open("\\claimed\\y", OS_FILE_RDONLY));
    ASSERT_NE(g.f, nullptr);
    EXPECT_EQ(g.f->ops, &os_zero_file_ops);
}

}  // namespace
