// Path operations: status, directories and their chains, rename with and without
// overwrite, removal (attribute lists too), links, times, path calculations and
// creation from an attribute record.
#include "libpal/os/os_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "libpal/comm/verr.h"
#include "libpal/string/str_path.h"
#include "test_support.h"

namespace {

// stat follows links, so a link to a directory counts as one, and a path that cannot be resolved
// gives false.
bool is_dir(const std::string& p) {
    struct stat s {};
    return stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// Keeps the process's file-creation mask at 0 for a test, so that modes are exact.
struct umask_zero {
    // umask both sets the new mask and returns the old one, so this initializer does the whole
    // setup. The mask belongs to the process; the destructor puts it back even when an ASSERT
    // leaves the test early, so later tests do not inherit 0.
    mode_t old = umask(0);
    ~umask_zero() {
        umask(old);
    }
};

TEST(OsPathStatus, FileDirLinkAndMissing) {
    temp_dir d;
    put_file(d.file("f"), "12345");
    // The target "f" is relative and resolves against the directory holding the link, not the
    // working directory.
    ASSERT_EQ(symlink("f", d.file("l").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", d.file("dangling").c_str()), 0);
    // The answers have three values: 1 for yes, 0 for something that exists but is of another
    // kind, and -1 when the path leads nowhere. Testing them as plain booleans would take -1 for
    // yes. Links are followed, so the dangling one counts as missing in both columns.
    const struct {
        std::string path;
        int is_file, is_dir;
    } rows[] = {
        {d.file("f"), 1, 0},          {d.path(), 0, 1},
        {d.file("l"), 1, 0},          {d.file("no"), -1, -1},
        {d.file("dangling"), -1, -1}, {"\"" + d.file("f") + "\"", 1, 0},  // quotes are stripped
    };
    for (const auto& r : rows) {
        EXPECT_EQ(os_path_is_file(r.path.c_str()), r.is_file) << r.path;
        EXPECT_EQ(os_path_is_dir(r.path.c_str()), r.is_dir) << r.path;
    }
    os_file_stat_rec st{};
    ASSERT_EQ(os_stat(d.file("l").c_str(), &st), 0);
    EXPECT_EQ(st.type, OS_FILE_TYPE_FILE);
    // The 5 bytes of "12345": the link was followed to the file.
    EXPECT_EQ(st.size, 5u);
    // Same path, but now the record describes the link itself.
    ASSERT_EQ(os_lstat(d.file("l").c_str(), &st), 0);
    EXPECT_EQ(st.type, 0x102u);
    // A plain stat would fail here with ENOENT. os_stat answers with the link's own record
    // instead, so its success does not prove that the target exists.
    ASSERT_EQ(os_stat(d.file("dangling").c_str(), &st), 0);  // the link still answers
    EXPECT_EQ(st.type, 0x102u);
    ASSERT_EQ(os_stat(d.path().c_str(), &st), 0);
    EXPECT_EQ(st.type, OS_FILE_TYPE_DIR);
    // With neither a link nor a file at the path, nothing is left to answer for it, and the call
    // fails.
    errno = 0;
    EXPECT_EQ(os_stat(d.file("no").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_access(d.file("f").c_str(), R_OK), 0);
    log_capture cap;  // the too-long copy is logged
    // A name of 5000 letters exceeds what Linux accepts, and the answer is the same -1 as for a
    // missing path.
    EXPECT_EQ(os_path_is_file((d.path() + "/" + std::string(5000, 'a')).c_str()), -1);
}

// Converts a real stat result to the library's record and back; the fields compared must survive
// both steps, nanoseconds included.
TEST(OsPathStatus, StatRecordRoundTrip) {
    temp_dir d;
    put_file(d.file("f"), "abc");
    struct stat s {};
    ASSERT_EQ(stat(d.file("f").c_str(), &s), 0);
    os_file_stat_rec st{};
    os_stat_to_info(&s, &st);
    struct stat back {};
    os_info_to_stat(&st, &back);
    EXPECT_EQ(back.st_mode, s.st_mode);
    EXPECT_EQ(back.st_size, s.st_size);
    EXPECT_EQ(back.st_ino, s.st_ino);
    EXPECT_EQ(back.st_mtim.tv_nsec, s.st_mtim.tv_nsec);
    EXPECT_EQ(back.st_blocks, s.st_blocks);
    // With bit 0x800 in the type, the resulting mode follows the type and not the mode stored from
    // the file above: a directory gives 040775 and a file 0100775, both with permissions 0775.
    st.type = 0x800 | OS_FILE_TYPE_DIR;
    os_info_to_stat(&st, &back);
    EXPECT_EQ(back.st_mode, 040775u);
    st.type = 0x800 | OS_FILE_TYPE_FILE;
    os_info_to_stat(&st, &back);
    EXPECT_EQ(back.st_mode, 0100775u);
}

TEST(OsMkdirs, Chains) {
    temp_dir d;
    // mkdir applies the process's mask, so under a mask of 077 a requested 0755 would come out as
    // 0700.
    umask_zero um;
    EXPECT_EQ(os_mkdirs(d.file("a/b/c").c_str()), 0);
    // Each level is checked, since the parents made on the way must get the same mode as the last
    // directory.
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        struct stat s {};
        ASSERT_EQ(stat(d.file(p).c_str(), &s), 0) << p;
        // The mask 07777 drops the file-type bits and keeps the permission, set-id and sticky
        // bits.
        EXPECT_EQ(s.st_mode & 07777, 0755u) << p;
    }
    EXPECT_EQ(os_mkdirs(d.file("a/b/c").c_str()), 0);  // already there
    EXPECT_EQ(os_mkdir_p(d.file("x/y/").c_str()), 0);  // trailing separator
    EXPECT_TRUE(is_dir(d.file("x/y")));
    EXPECT_EQ(os_mkdirs((d.path() + "\\w\\v").c_str()), 0);  // either separator
    EXPECT_TRUE(is_dir(d.file("w/v")));
    put_file(d.file("a/file"), "");
    errno = 0;
    // A regular file stands in the middle of the chain. The error is EACCES, where the system's
    // own mkdir would report ENOTDIR.
    EXPECT_EQ(os_mkdirs(d.file("a/file/c").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    // Here too EACCES replaces the system's answer, which would be EEXIST, so callers cannot look
    // for EEXIST to learn that a file is in the way.
    EXPECT_EQ(os_mkdir(d.file("a/file").c_str(), 0700), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(os_mkdir_default(d.file("a/new").c_str()), 0);
}

TEST(OsMkdirParent, Cases) {
    temp_dir d;
    // Only the part before the last separator is created; the last component is taken as a file
    // name, whatever it looks like.
    EXPECT_EQ(os_mkdir_parent(d.file("x/y/file.txt").c_str()), 0);
    EXPECT_TRUE(is_dir(d.file("x/y")));
    EXPECT_FALSE(is_dir(d.file("x/y/file.txt")));
    // Without a separator, or with the root as the parent, there is no directory to make, and both
    // are reported as -1 rather than as success.
    EXPECT_EQ(os_mkdir_parent("bare-name"), -1);
    EXPECT_EQ(os_mkdir_parent("/under-root"), -1);
}

TEST(OsRename, OverwriteRules) {
    temp_dir d;
    put_file(d.file("a"), "A");
    put_file(d.file("b"), "B");
    errno = 0;
    // With a last argument of 0 an existing target is an error and both files keep their content;
    // the plain system rename would replace b silently.
    EXPECT_EQ(os_rename(d.file("a").c_str(), d.file("b").c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(get_file(d.file("a")), "A");
    EXPECT_EQ(get_file(d.file("b")), "B");

    // The target's times become now after a rename.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // A rename by itself keeps the modification time. Setting it back to 2001 makes the later
    // check meaningful, since a file written moments ago would look new anyway.
    ASSERT_EQ(utimensat(AT_FDCWD, d.file("a").c_str(), old, 0), 0);
    // Taken before the call and in whole seconds, so the comparison below is "not earlier than"
    // instead of an exact match.
    const time_t before = time(nullptr);
    EXPECT_EQ(os_rename(d.file("a").c_str(), d.file("b").c_str(), 1), 0);
    EXPECT_EQ(get_file(d.file("b")), "A");
    EXPECT_EQ(get_file(d.file("a")), "<missing>");
    struct stat s {};
    ASSERT_EQ(stat(d.file("b").c_str(), &s), 0);
    EXPECT_GE(s.st_mtim.tv_sec, before);

    // The same 0 is harmless when the target does not exist, for a file here and for a directory
    // below.
    EXPECT_EQ(os_rename(d.file("b").c_str(), d.file("c").c_str(), 0), 0);
    EXPECT_EQ(get_file(d.file("c")), "A");
    ASSERT_EQ(mkdir(d.file("dir").c_str(), 0755), 0);
    EXPECT_EQ(os_rename(d.file("dir").c_str(), d.file("dir2").c_str(), 0), 0);
    EXPECT_TRUE(is_dir(d.file("dir2")));
    EXPECT_EQ(os_rename(d.file("none").c_str(), d.file("z").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(OsUnlink, FilesDirectoriesAndLists) {
    temp_dir d;
    put_file(d.file("f"), "x");
    ASSERT_EQ(mkdir(d.file("e").c_str(), 0755), 0);
    EXPECT_EQ(os_unlink(d.file("f").c_str()), 0);
    EXPECT_EQ(os_unlink(d.file("e").c_str()), 0);  // an empty directory goes too
    put_file(d.file("g"), "x");
    EXPECT_EQ(os_rmdir(d.file("g").c_str()), 0);  // not a directory: removed all the same
    EXPECT_EQ(os_rmdir(d.file("g").c_str()), -1);

    put_file(d.file("h"), "x");
    // The list form is a path followed by attribute strings, each ended by a NUL, with an empty
    // string closing the list. A plain path therefore needs two NULs after it.
    const std::string plain = d.file("h") + std::string(1, '\0') + '\0';
    EXPECT_EQ(os_unlink_zz(plain.c_str()), 0);
    EXPECT_EQ(get_file(d.file("h")), "<missing>");

    // The list reads: path, "A", "n", end. The length 6 is spelled out because the NULs would
    // otherwise cut the literal at its first byte. The file h is already gone, yet the error is
    // about the attribute and not about a missing file.
    const std::string bad = d.file("h") + std::string("\0A\0n\0\0", 6);
    EXPECT_EQ(os_unlink_zz(bad.c_str()), -1);
    // The library packs its own codes into errno, and os_verr_get takes them out again, so errno
    // must be read before another call can change it.
    EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);
    // Two NULs make an empty path with no attributes, which is a parameter error in both list
    // forms.
    EXPECT_EQ(os_unlink_zz(std::string(2, '\0').c_str()), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_PARAM);
    EXPECT_EQ(os_unlink_zz2(std::string(2, '\0').c_str()), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_PARAM);
}

TEST(OsLinks, ReadlinkAndAbsoluteTargets) {
    temp_dir d;
    ASSERT_EQ(mkdir(d.file("e").c_str(), 0755), 0);
    // The link comes first and its target second, the reverse of the system's symlink used in
    // other tests here. os_link below keeps the same order.
    ASSERT_EQ(os_symlink(d.file("e/l").c_str(), "../t"), 0);
    char out[PL_MAX_PATH];
    // Returns the length without the terminator: 4 for "../t".
    EXPECT_EQ(os_readlink(d.file("e/l").c_str(), out, sizeof out), 4);
    EXPECT_STREQ(out, "../t");
    char small[3];
    // A short buffer is not an error: 3 bytes hold 2 characters and the terminator, and the return
    // is the 2 that were stored. A caller has to compare the result with its buffer size to notice
    // the cut.
    EXPECT_EQ(os_readlink(d.file("e/l").c_str(), small, sizeof small), 2);
    EXPECT_STREQ(small, "..");
    // Returns 0 on success, not a length. A relative target is joined to the link's directory as
    // text, so the ".." stays in the result.
    EXPECT_EQ(os_readlink_abs(d.file("e/l").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), d.path() + "/e/../t");
    ASSERT_EQ(os_symlink(d.file("abs").c_str(), "/etc/hostname"), 0);
    EXPECT_EQ(os_readlink_abs(d.file("abs").c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "/etc/hostname");
    EXPECT_EQ(os_readlink_abs(d.file("missing").c_str(), out, sizeof out), -1);
    // A path that is not a link comes back unchanged with 0, even if nothing exists there, whereas
    // os_readlink_abs fails for it.
    EXPECT_EQ(os_path_resolve_link(d.file("missing").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), d.file("missing"));
    put_file(d.file("target"), "T");
    EXPECT_EQ(os_link(d.file("hard").c_str(), d.file("target").c_str()), 0);
    EXPECT_EQ(get_file(d.file("hard")), "T");
}

TEST(OsPathTimes, SetAndKeep) {
    temp_dir d;
    put_file(d.file("f"), "x");
    os_file_times t{};
    t.atime = {1000000000, 123};
    t.mtime = {1100000000, 456};
    ASSERT_EQ(os_path_set_times(d.file("f").c_str(), &t), 0);
    // A time left at zero means "keep": only the access time changes, and the modification time
    // must still be 1100000000 s and 456 ns from the call before.
    os_file_times only_a{};
    only_a.atime = {1200000000, 0};
    ASSERT_EQ(os_path_set_times(d.file("f").c_str(), &only_a), 0);
    struct stat s {};
    ASSERT_EQ(stat(d.file("f").c_str(), &s), 0);
    EXPECT_EQ(s.st_atim.tv_sec, 1200000000);
    EXPECT_EQ(s.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(s.st_mtim.tv_nsec, 456);
    // On a link: the link's own times, the target's stay.
    ASSERT_EQ(symlink("f", d.file("l").c_str()), 0);
    ASSERT_EQ(os_path_lset_times(d.file("l").c_str(), &t), 0);
    struct stat ls {};
    ASSERT_EQ(lstat(d.file("l").c_str(), &ls), 0);
    EXPECT_EQ(ls.st_mtim.tv_sec, 1100000000);
    ASSERT_EQ(stat(d.file("f").c_str(), &s), 0);
    // The link was given an access time of 1000000000, so 1200000000 here shows that the file was
    // not touched through it.
    EXPECT_EQ(s.st_atim.tv_sec, 1200000000);
    const time_t before = time(nullptr);
    EXPECT_EQ(os_touch(d.file("f").c_str()), 0);
    ASSERT_EQ(stat(d.file("f").c_str(), &s), 0);
    EXPECT_GE(s.st_mtim.tv_sec, before);
    // Unlike the shell command of that name, os_touch does not create a missing file.
    EXPECT_EQ(os_touch(d.file("missing").c_str()), -1);
}

TEST(OsPathCalc, JoinCd) {
    // Pure text work, with no look at the disk. ".." leaves the parent with its trailing slash
    // ("/a/b" gives "/a/"), while an appended name loses its own ("/a/" and "c/" give "/a/c"). An
    // absolute argument replaces the current path, the root is its own parent, and backslashes
    // come out as slashes.
    const struct {
        const char* cur;
        const char* arg;
        const char* want;
    } rows[] = {
        {"/a/b", "..", "/a/"},   {"/", "..", "/"},    {"/a", "/x/y", "/x/y"},
        {"/a/b", ".", "/a/b"},   {"/a", "c", "/a/c"}, {"/a/", "c/", "/a/c"},
        {"\\a\\b", "..", "/a/"},
    };
    for (const auto& r : rows) {
        char out[PL_MAX_PATH];
        EXPECT_STREQ(os_path_join_cd(r.cur, r.arg, out, sizeof out), r.want)
            << r.cur << " " << r.arg;
    }
    temp_dir d;
    put_file(d.file("file"), "");
    ASSERT_EQ(mkdir(d.file("sub").c_str(), 0755), 0);
    // os_path_cd rewrites this buffer in place, so each call below starts from the result of the
    // one before.
    char cur[PL_MAX_PATH];
    snprintf(cur, sizeof cur, "%s", d.path().c_str());
    EXPECT_EQ(os_path_cd(cur, 0, "sub"), 0);
    EXPECT_EQ(std::string(cur), d.file("sub"));
    EXPECT_EQ(os_path_cd(cur, 0, ".."), 0);
    EXPECT_EQ(std::string(cur), d.path() + "/");
    errno = 0;
    // Unlike the join, the change of directory requires the result to be an existing directory; on
    // failure the buffer keeps its old path, which the last check confirms after two failures.
    EXPECT_EQ(os_path_cd(cur, 0, "file"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(os_path_cd(cur, 0, "none"), -1);
    EXPECT_EQ(std::string(cur), d.path() + "/");
}

TEST(OsPathCalc, ExistingParent) {
    temp_dir d;
    ASSERT_EQ(mkdir(d.file("a").c_str(), 0755), 0);
    char out[PL_MAX_PATH];
    // The walk goes up to the deepest directory that exists: "a/b/c/d" ends at "a" and a trailing
    // slash is dropped. With nothing found, an absolute path ends at "/" and a relative one at
    // ".".
    const struct {
        std::string in, want;
    } rows[] = {
        {d.file("a/b/c/d"), d.file("a")}, {d.file("a/"), d.file("a")}, {d.file("a"), d.file("a")},
        {"/nonexistent-top/x", "/"},      {"relative-missing/x", "."},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(os_path_existing_parent(r.in.c_str(), out), 0);
        EXPECT_EQ(std::string(out), r.want) << r.in;
    }
}

TEST(OsCreate, FilesDirectoriesLinks) {
    temp_dir d;
    umask_zero um;
    // The parent n does not exist yet and is made on the way. Of the two times, the second is the
    // modification time checked below.
    os_file_attr dir{nullptr, OS_ATTR_DIR, 0750, 0, getuid(), getgid(), 1000000000, 1100000000, 0};
    EXPECT_EQ(os_create_file_or_dir(d.file("n/dir").c_str(), &dir), 0);
    struct stat s {};
    ASSERT_EQ(stat(d.file("n/dir").c_str(), &s), 0);
    EXPECT_TRUE(S_ISDIR(s.st_mode));
    EXPECT_EQ(s.st_mode & 07777, 0750u);
    EXPECT_EQ(s.st_mtim.tv_sec, 1100000000);

    os_file_attr file{nullptr, 0, 0600, 0640, 0, 0, 1000000000, 1050000000, 0};
    file.type = OS_ATTR_MODE2;  // mode2, and the current user for ids 0
    // The old content must be gone afterwards, so the size expected below is 0 and not 3.
    put_file(d.file("n/f"), "old");
    EXPECT_EQ(os_create_file_or_dir(d.file("n/f").c_str(), &file), 0);
    ASSERT_EQ(stat(d.file("n/f").c_str(), &s), 0);
    // 0640 comes from the second mode field; 0600 in the first would have been used without the
    // flag.
    EXPECT_EQ(s.st_mode & 07777, 0640u);
    EXPECT_EQ(s.st_size, 0);
    EXPECT_EQ(s.st_uid, getuid());
    EXPECT_EQ(s.st_mtim.tv_sec, 1050000000);

    // A regular file sits where the link should go and must be replaced by it.
    put_file(d.file("n/l"), "in the way");
    os_file_attr link{"f", OS_ATTR_SYMLINK, 0, 0, getuid(), getgid(), 1000000000, 1000000000, 0};
    EXPECT_EQ(os_create_file_or_dir(d.file("n/l").c_str(), &link), 0);
    char out[PL_MAX_PATH];
    EXPECT_EQ(os_readlink(d.file("n/l").c_str(), out, sizeof out), 1);
    EXPECT_STREQ(out, "f");

    put_file(d.file("n/j"), "kept");
    os_file_attr junction{"f", 0x300, 0, 0, 0, 0, 0, 0, 0};
    log_capture cap;
    EXPECT_EQ(os_create_file_or_dir(d.file("n/j").c_str(), &junction), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);
    EXPECT_TRUE(
        cap.contains("os_create_junction [" + d.file("n/j") + "]->[f] error: not supported"));
    EXPECT_EQ(get_file(d.file("n/j")), "kept");  // refused before anything was removed
}

TEST(OsCreate, ListForms) {
    temp_dir d;
    os_file_attr file{nullptr, 0, 0644, 0, getuid(), getgid(), 1000000000, 1000000000, 0};
    // The same list layout as for os_unlink_zz: two NULs after the path mean that no attributes
    // follow.
    const std::string one = d.file("one") + std::string(2, '\0');
    EXPECT_EQ(os_create_file_or_dir_zz(one.c_str(), &file), 0);
    EXPECT_EQ(get_file(d.file("one")), "");
    const std::string s = d.file("one") + std::string("\0S\0n\0\0", 6);
    EXPECT_EQ(os_create_file_or_dir_zz(s.c_str(), &file), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);
    // An "X" with no name after it is malformed, hence the parameter error instead of "not
    // supported".
    const std::string two = d.file("one") + std::string("\0X\0\0", 4);
    EXPECT_EQ(os_create_file_or_dir_zz(two.c_str(), &file), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_PARAM);
    // The 14 bytes are the NUL ending the path, "X" and its NUL, the nine letters of "user.made"
    // and its NUL, and the closing NUL.
    const std::string x = d.file("one") + std::string("\0X\0user.made\0\0", 14);
    if (os_create_file_or_dir_zz(x.c_str(), &file) != 0) {
        ASSERT_EQ(errno, ENOTSUP);
        GTEST_SKIP() << "no user attributes on this file system";
    }
    // With a null buffer of size 0, lgetxattr returns the length of the value. So 0 means that the
    // attribute exists and is empty; a missing one would give -1.
    EXPECT_EQ(lgetxattr(d.file("one").c_str(), "user.made", nullptr, 0), 0);
}

TEST(OsPathSimple, Wrappers) {
    temp_dir d;
    put_file(d.file("f"), "0123456789");
    EXPECT_EQ(os_truncate(d.file("f").c_str(), 4), 0);
    EXPECT_EQ(get_file(d.file("f")), "0123");
    EXPECT_EQ(os_chmod(d.file("f").c_str(), 0600), 0);
    // Uses a different mode from the call above, so the check below sees the effect of this one.
    EXPECT_EQ(os_lchmod(d.file("f").c_str(), 0640), 0);
    struct stat s {};
    ASSERT_EQ(stat(d.file("f").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0640u);
    // Giving a file to its present owner and group needs no privilege, so this also works without
    // root.
    EXPECT_EQ(os_chown(d.file("f").c_str(), getuid(), getgid()), 0);
    EXPECT_EQ(os_mkfifo(d.file("p").c_str(), 0600), 0);
    ASSERT_EQ(stat(d.file("p").c_str(), &s), 0);
    EXPECT_TRUE(S_ISFIFO(s.st_mode));
    FILE* f = os_fopen((d.path() + "//f").c_str(), "rb", 0);
    ASSERT_NE(f, nullptr);
    fclose(f);
    char out[PL_MAX_PATH];
    EXPECT_STREQ(os_realpath((d.path() + "/./f").c_str(), out, sizeof out),
                 os_realpath(d.file("f").c_str(), out));
    // Failure is an empty string, never a null pointer in the cases here, so callers must test the
    // first character.
    EXPECT_STREQ(os_realpath(d.file("none").c_str(), out, sizeof out), "");
    char tiny[4];
    log_capture cap;  // the result that does not fit is logged
    EXPECT_STREQ(os_realpath(d.file("f").c_str(), tiny, sizeof tiny), "");
    // Setting a mask returns the one before it, so the next call both proves that 027 was in force
    // and puts the old mask back.
    const uint32_t old = os_umask(027);
    EXPECT_EQ(os_umask(old), 027u);
}

}  // namespace
