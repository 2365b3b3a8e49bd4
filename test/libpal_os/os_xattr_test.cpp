// Extended attributes: the path operations against getfattr/setfattr, the file kind
// (read, write, positions, information, delete-on-close) and the information text.
// Skipped where the test directory's file system takes no user attributes.
#include "libpal/os/os_xattr.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/comm/verr.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "test_support.h"

namespace {

// The fixture gives a test one small file and readers that bypass the library: value() uses the
// system call and run() a shell command. What the library writes is therefore checked by something
// other than its own read path.
class XattrTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.file("f");
        FILE* f = fopen(file_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("content", f);
        fclose(f);
        // The probe tries a real attribute, because support depends on the file system behind the
        // directory. A refusal skips the test body instead of failing it.
        if (setxattr(file_.c_str(), "user.probe", "", 0, 0) != 0)
            GTEST_SKIP() << "no user attributes here: " << strerror(errno);
        // The probe must go again: InformationText expects a null result from a file that has no
        // attributes yet.
        removexattr(file_.c_str(), "user.probe");
    }
    // Builds the path list that selects the file kind: path, mode and name, each ended by a NUL,
    // then one more NUL to end the list. For user.five that is path\0X\0user.five\0\0. An empty
    // name adds no element, so the list ends right after the mode.
    std::string list(const std::string& mode, const std::string& name) const {
        std::string l = file_ + '\0' + mode + '\0';
        if (!name.empty())
            l += name + '\0';
        return l + '\0';
    }
    std::string value(const char* name) const {
        char buf[256];
        const ssize_t n = getxattr(file_.c_str(), name, buf, sizeof buf);
        return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
    }
    std::string run(const std::string& cmd) const {
        return command_output(cmd);
    }
    temp_dir dir_;
    std::string file_;
};

TEST_F(XattrTest, PathOperationsAgreeWithAttr) {
    EXPECT_EQ(os_setxattr(file_.c_str(), "user.a", "abcd", 4, 0), 0);
    EXPECT_EQ(run("getfattr --only-values -n user.a '" + file_ + "' 2>/dev/null"), "abcd");
    ASSERT_EQ(system(("setfattr -n user.b -v 0x00ff10 '" + file_ + "'").c_str()), 0);
    char buf[16];
    // A zero size asks only for the length: 0x00ff10 is three bytes, and no buffer is needed.
    EXPECT_EQ(os_lgetxattr(file_.c_str(), "user.b", nullptr, 0), 3);
    ASSERT_EQ(os_lgetxattr(file_.c_str(), "user.b", buf, sizeof buf), 3);
    // The explicit length matters, because the value begins with a NUL byte and a plain C string
    // would end there.
    EXPECT_EQ(std::string(buf, 3), std::string("\x00\xff\x10", 3));
    errno = 0;
    EXPECT_EQ(os_setxattr(file_.c_str(), "user.a", "x", 1, OS_XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    // The two flags are opposites: create fails with EEXIST on an attribute that is there, replace
    // with ENODATA on one that is not.
    EXPECT_EQ(os_setxattr(file_.c_str(), "user.new", "x", 1, OS_XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    {
        log_capture cap;  // an unknown flag is logged and means create or replace
        EXPECT_EQ(os_setxattr(file_.c_str(), "user.a", "z", 1, 3), 0);
        EXPECT_TRUE(cap.contains("flag=3 error: unspport"));
    }
    EXPECT_EQ(value("user.a"), "z");
    char names[256];
    const ssize_t n = os_llistxattr(file_.c_str(), names, sizeof names);
    ASSERT_GT(n, 0);
    // The names come back separated by NULs, so the search covers all n bytes; as a C string the
    // buffer would show only the first name.
    EXPECT_NE(std::string(names, static_cast<size_t>(n)).find("user.b"), std::string::npos);
    EXPECT_EQ(os_removexattr(file_.c_str(), "user.b"), 0);
    EXPECT_EQ(value("user.b"), "<none>");
    EXPECT_EQ(os_removexattr(file_.c_str(), "user.b"), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(XattrTest, FlagMaps) {
    // The three accepted values map to themselves in both directions. Any other value becomes 0
    // and logs one line, so the two bad calls below give a count of 2.
    for (int f : {0, 1, 2}) {
        EXPECT_EQ(pl_setxattr_flag_2_os(f), f);
        EXPECT_EQ(os_setxattr_flag_2_pl(f), f);
    }
    log_capture cap;
    EXPECT_EQ(pl_setxattr_flag_2_os(7), 0);
    EXPECT_EQ(os_setxattr_flag_2_pl(-1), 0);
    EXPECT_EQ(cap.count("error: unspport"), 2);
}

TEST_F(XattrTest, FileKindReads) {
    ASSERT_EQ(setxattr(file_.c_str(), "user.five", "12345", 5, 0), 0);
    const std::string l = list("X", "user.five");
    // The list holds NULs and is passed without a length, so its closing empty element is what
    // marks the end.
    os_file* f = os_file_open(l.c_str(), OS_FILE_RDONLY | OS_FILE_ZZ_PATH);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "xattr");
    EXPECT_EQ(os_file_fd(f), -1);
    // A string comparison would stop after the path and miss a lost mode or name, hence memcmp
    // over the full list.
    EXPECT_EQ(memcmp(os_file_path(f), l.data(), l.size()), 0);  // the whole list is kept
    char buf[8] = {};
    EXPECT_EQ(os_file_read(f, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "123");
    EXPECT_EQ(os_file_offset(f), 3);
    EXPECT_EQ(os_file_size(f), 5);
    // Seeking is refused and must not move the position: the information below still reports
    // offset 3.
    EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), -1);
    os_file_info info{};
    ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info), 1);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.offset, 3u);
    EXPECT_EQ(info.sector_size, 512u);
    // Sequential reads go on from the position: 3 of 5 bytes are consumed, so a request for 8
    // gives the remaining 2, and the next one gives 0 for the end.
    EXPECT_EQ(os_file_read(f, buf, 8), 2);
    EXPECT_EQ(os_file_read(f, buf, 8), 0);
    // A positioned read takes its own offset, so it works although the sequential position is at
    // the end: 5 - 1 leaves 4 bytes.
    EXPECT_EQ(os_file_pread(f, buf, 8, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "2345");
    // Cut to 32 bits this offset would be 0 and the read would return the value again.
    EXPECT_EQ(os_file_pread(f, buf, 8, int64_t{1} << 33), 0);  // never wraps to the start
    // An unknown request answers 0, where the handled one above answered 1.
    EXPECT_EQ(os_file_ioctl(f, 99, nullptr, 0), 0);
    EXPECT_EQ(os_file_close(f), 1);

    // Mode "X" without a name asks the attribute with the empty name, which is refused.
    const std::string noname = list("X", "");
    EXPECT_EQ(os_file_open(noname.c_str(), OS_FILE_RDONLY | OS_FILE_ZZ_PATH), nullptr);
    const std::string missing = list("X", "user.missing");
    errno = 0;
    EXPECT_EQ(os_file_open(missing.c_str(), OS_FILE_RDONLY | OS_FILE_ZZ_PATH), nullptr);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(XattrTest, FileKindWrites) {
    const std::string l = list("X", "user.w");
    os_file* f = os_file_open(l.c_str(), OS_FILE_WRONLY | OS_FILE_ZZ_PATH);
    ASSERT_NE(f, nullptr);
    char buf[4];
    EXPECT_EQ(os_file_read(f, buf, sizeof buf), 0);  // write-only: the value starts empty
    EXPECT_EQ(os_file_write(f, "ab", 2), 2);
    // The value is already visible to the system call here, before fsync or close.
    EXPECT_EQ(value("user.w"), "ab");
    EXPECT_EQ(os_file_pwrit(f, "c", 1, 10), 1);  // every write replaces the whole value
    EXPECT_EQ(value("user.w"), "c");
    // A write of no bytes is the exception to replacement: it leaves the old value instead of
    // storing an empty one.
    EXPECT_EQ(os_file_write(f, "zz", 0), 0);
    EXPECT_EQ(value("user.w"), "c");
    EXPECT_EQ(os_file_fsync(f), 1);
    {
        log_capture cap;
        // A null buffer is reported through the log and a -1 result; the process goes on and the
        // handle can still be closed.
        EXPECT_EQ(os_file_write(f, nullptr, 1), -1);
        EXPECT_TRUE(cap.contains("expr[h && buf]: assert failed"));
    }
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(value("user.w"), "c");
}

TEST_F(XattrTest, ReadWriteOpenSeesTheValue) {
    ASSERT_EQ(setxattr(file_.c_str(), "user.rw", "old", 3, 0), 0);
    const std::string l = list("X", "user.rw");
    os_file* f = os_file_open(l.c_str(), OS_FILE_RDWR | OS_FILE_ZZ_PATH);
    ASSERT_NE(f, nullptr);
    char buf[8];
    EXPECT_EQ(os_file_read(f, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "old");
    EXPECT_EQ(os_file_close(f), 1);
    // A missing attribute opened for reading and writing starts empty.
    const std::string fresh = list("X", "user.fresh");
    f = os_file_open(fresh.c_str(), OS_FILE_RDWR | OS_FILE_ZZ_PATH);
    ASSERT_NE(f, nullptr);
    // Unlike a read-only open, which fails with ENODATA on a missing attribute, this open succeeds
    // with size 0.
    EXPECT_EQ(os_file_size(f), 0);
    EXPECT_EQ(os_file_write(f, "new", 3), 3);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(value("user.fresh"), "new");
}

TEST_F(XattrTest, DeleteOnCloseRemovesTheAttributeNotTheFile) {
    ASSERT_EQ(setxattr(file_.c_str(), "user.tmp", "v", 1, 0), 0);
    const std::string l = list("X", "user.tmp");
    os_file* f = os_file_open(l.c_str(), OS_FILE_RDONLY | OS_FILE_ZZ_PATH);
    ASSERT_NE(f, nullptr);
    os_file_set_delete_on_close(f, 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(value("user.tmp"), "<none>");
    EXPECT_EQ(access(file_.c_str(), F_OK), 0);
}

TEST_F(XattrTest, UnlinkListRemovesTheAttribute) {
    ASSERT_EQ(setxattr(file_.c_str(), "user.test", "v", 1, 0), 0);
    const std::string l = list("X", "user.test");
    EXPECT_EQ(os_unlink_zz(l.c_str()), 0);
    EXPECT_EQ(value("user.test"), "<none>");
    EXPECT_EQ(access(file_.c_str(), F_OK), 0);
    // ENODATA shows that this call also aims at the attribute. Unlinking the path itself would
    // have succeeded, since the file still exists.
    EXPECT_EQ(os_unlink_ex(l.c_str(), 0), -1);  // gone already
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(XattrTest, InformationText) {
    EXPECT_EQ(os_get_file_xattr_info(file_.c_str()), nullptr);
    ASSERT_EQ(setxattr(file_.c_str(), "user.a", "1234", 4, 0), 0);
    char* text = os_get_file_xattr_info(file_.c_str());
    ASSERT_NE(text, nullptr);
    // One line for each attribute: name, mode X and the length of the value, not the value itself;
    // "1234" gives 4. The caller releases the text with os_free.
    EXPECT_STREQ(text, "user.a\tX\t4\n");
    os_free(text);
    ASSERT_EQ(setxattr(file_.c_str(), "user.b", "", 0, 0), 0);
    text = os_get_file_xattr_info(file_.c_str());
    ASSERT_NE(text, nullptr);
    // With two attributes the test searches for the line instead of comparing the whole text, so
    // it does not depend on the order in which the system lists them.
    EXPECT_NE(std::string(text).find("user.b\tX\t0\n"), std::string::npos);
    os_free(text);
    EXPECT_EQ(os_get_file_xattr_info(dir_.file("none").c_str()), nullptr);
}

TEST_F(XattrTest, PrintedList) {
    ASSERT_EQ(setxattr(file_.c_str(), "user.p", "val", 3, 0), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(os_llistxattr2(file_.c_str()), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "user.p: val");
    EXPECT_EQ(os_llistxattr2(dir_.file("none").c_str()), -1);
}

}  // namespace
