// Directory iterator and rotation clean-up on a temporary tree: patterns, links, seeking,
// single-path entries, and which files the clean-up removes (never directories, links,
// "." or "..").
#include "libpal/os/os_dir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using names = std::set<std::string>;

// Creates an empty file, or leaves an existing one as it is. A failed ASSERT returns from this
// function only, so the caller carries on.
void touch(const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// log_1 log_2 log_3 a1 b2 c3 files; sub/ and log_dir/ directories; lnk_dir -> sub,
// dangling -> missing, log_link -> log_1.
void make_tree(const temp_dir& t) {
    for (const char* f : {"log_1", "log_2", "log_3", "a1", "b2", "c3"})
        touch(t.file(f));
    ASSERT_EQ(mkdir(t.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(t.file("log_dir").c_str(), 0755), 0);
    // The link targets are relative, so the raw text ("sub") and the absolute form differ and the
    // tests can tell them apart.
    ASSERT_EQ(symlink("sub", t.file("lnk_dir").c_str()), 0);
    ASSERT_EQ(symlink("missing", t.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink("log_1", t.file("log_link").c_str()), 0);
}

// Reads from the current position to the end, not from the start. The names are copied, so the
// result outlives the iterator.
std::vector<std::string> list(os_dir* d) {
    std::vector<std::string> out;
    while (const os_dir_entry* e = os_dir_read(d))
        out.emplace_back(e->name);
    return out;
}

// Returns a set because the order of directory entries is not defined.
names listed(const std::string& path, const char* pattern) {
    os_dir* d = os_opendir(path.c_str(), pattern);
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return {};
    const std::vector<std::string> v = list(d);
    // A null entry means either the end or an error, and errno 0 marks the end. It is checked
    // before the close, which could change it.
    EXPECT_EQ(errno, 0);
    os_dir_close(d);
    return names(v.begin(), v.end());
}

TEST(Dir, PatternsSelectEntries) {
    temp_dir t;
    make_tree(t);
    // '|' separates alternatives. "log_?" takes exactly one more character, so it leaves out
    // log_dir and log_link, which "log_*" includes. A null pattern selects everything, "." and
    // ".." too.
    const struct {
        const char* pattern;
        names want;
    } rows[] = {
        {"a*|b*", {"a1", "b2"}},
        {"log_?", {"log_1", "log_2", "log_3"}},
        {"log_*", {"log_1", "log_2", "log_3", "log_dir", "log_link"}},
        {"*.none", {}},
        {"[ac]?", {"a1", "c3"}},
        {nullptr,
         {".", "..", "log_1", "log_2", "log_3", "a1", "b2", "c3", "sub", "log_dir", "lnk_dir",
          "dangling", "log_link"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(listed(t.path(), r.pattern), r.want) << (r.pattern ? r.pattern : "(none)");
}

TEST(Dir, EntriesCarryStatusAndLinkTargets) {
    temp_dir t;
    make_tree(t);
    struct seen {
        uint32_t type;
        std::string link;
        uint32_t mode;
    };
    // Uses the plain name as the pattern, so the first read gives that one entry.
    auto look = [&](uint32_t flags, const char* name) {
        os_dir* d = os_opendir_ex(t.path().c_str(), name, flags);
        EXPECT_NE(d, nullptr);
        const os_dir_entry* e = os_dir_read(d);
        EXPECT_NE(e, nullptr) << name;
        // Copied out before the close, because the entry must not be used after it. A missing
        // entry gives an empty result instead of a null access.
        seen s = e ? seen{e->status.type, e->link, e->status.mode} : seen{};
        os_dir_close(d);
        return s;
    };
    const std::string sub = t.file("sub");
    // Bit 0x100 marks a link and the low part tells what it leads to: 1 for a directory, so 0x101
    // here. A dangling link counts as 2, the value of a regular file, which gives 0x102.
    EXPECT_EQ(look(OS_DIR_LINK_ABS, "lnk_dir").type, 0x101u);
    EXPECT_EQ(look(OS_DIR_LINK_ABS, "lnk_dir").link, sub);
    EXPECT_TRUE(S_ISLNK(look(OS_DIR_LINK_ABS, "lnk_dir").mode));  // lstat of the link
    // With both flags set, the raw text wins. With neither, the link text stays empty.
    EXPECT_EQ(look(OS_DIR_LINK_RAW | OS_DIR_LINK_ABS, "lnk_dir").link, "sub");
    EXPECT_EQ(look(0, "lnk_dir").link, "");
    EXPECT_EQ(look(OS_DIR_LINK_ABS, "dangling").type, 0x102u);
    EXPECT_EQ(look(OS_DIR_LINK_ABS, "sub").type, 1u);
    const seen file = look(OS_DIR_LINK_ABS, "a1");
    EXPECT_EQ(file.type, 2u);
    EXPECT_TRUE(S_ISREG(file.mode));
    EXPECT_EQ(file.link, "");
}

TEST(Dir, SeekByEntryNumber) {
    temp_dir t;
    make_tree(t);
    os_dir* d = os_dir_open(t.path().c_str());
    ASSERT_NE(d, nullptr);
    // This listing is the reference for the seeks below. It holds because nothing changes the tree
    // in between.
    const std::vector<std::string> all = list(d);
    const uint64_t n = all.size();
    EXPECT_EQ(os_dir_tell(d), n);
    ASSERT_EQ(os_dir_seek(d, 0), 0);
    EXPECT_EQ(list(d), all);  // back to the start: the same listing
    // A backward seek, since the listing has left the position at n.
    ASSERT_EQ(os_dir_seek(d, 2), 0);
    const os_dir_entry* e = os_dir_read(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, all[2]);
    ASSERT_EQ(os_dir_seek(d, 5), 0);  // forward from 3
    ASSERT_NE(e = os_dir_read(d), nullptr);
    EXPECT_EQ(e->name, all[5]);
    // Seeking beyond the end succeeds and the position is kept as given. The next read then
    // reports a plain end, with errno 0.
    ASSERT_EQ(os_dir_seek(d, n + 5), 0);
    EXPECT_EQ(os_dir_tell(d), n + 5);
    EXPECT_EQ(os_dir_read(d), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_STREQ(os_dir_path(d), t.path().c_str());
    EXPECT_EQ(os_dir_close(d), 0);
}

TEST(Dir, OpenFailures) {
    temp_dir t;
    make_tree(t);
    EXPECT_EQ(os_dir_open(t.file("a1").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(os_dir_open(t.file("nope").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A link to a directory opens the directory itself.
    os_dir* d = os_opendir(t.file("lnk_dir").c_str(), nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(os_dir_path(d), t.file("sub").c_str());
    os_dir_close(d);
    EXPECT_EQ(os_dir_close(nullptr), 0);
}

TEST(Dir, SinglePathEntry) {
    temp_dir t;
    make_tree(t);
    os_dir_entry e;
    // With a trailing '/', lstat would follow the link and describe sub, so the slash has to go
    // before the entry can be seen as a link. It must not leave the name empty either.
    ASSERT_EQ(os_path_get_info((t.file("lnk_dir") + "/").c_str(), OS_DIR_LINK_ABS, &e), 0);
    EXPECT_STREQ(e.name, "lnk_dir");
    EXPECT_EQ(e.link, t.file("sub"));
    EXPECT_TRUE(e.status.type & 0x100);
    ASSERT_EQ(os_path_get_info(t.file("lnk_dir").c_str(), OS_DIR_LINK_RAW, &e), 0);
    EXPECT_STREQ(e.link, "sub");
    ASSERT_EQ(os_path_get_info(t.file("sub").c_str(), OS_DIR_LINK_ABS, &e), 0);
    EXPECT_EQ(e.status.type, 1u);
    EXPECT_STREQ(e.link, "");
    EXPECT_EQ(os_path_get_info(t.file("nope").c_str(), 0, &e), -1);
}

TEST(Dir, AttributeTextOnRequest) {
    temp_dir t;
    touch(t.file("x"));
    // The value is one byte without a terminator. Not every file system accepts user attributes,
    // hence the skip.
    if (setxattr(t.file("x").c_str(), "user.vz_test", "v", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    os_dir* d = os_opendir_ex(t.path().c_str(), "x", OS_DIR_XATTR);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(os_dir_read(d), nullptr);
    // The text belongs to the iterator, not to the entry, so it is read before the close.
    ASSERT_NE(d->xattr, nullptr);
    // Only a substring is checked, because the system may add attributes of its own, such as
    // security labels.
    EXPECT_THAT(d->xattr, ::testing::HasSubstr("user.vz_test"));
    os_dir_close(d);
}

TEST(Dir, CleanUpKeepsTheNewestRegularFiles) {
    // make_tree creates log_1, log_2 and log_3 in that order, so order by age and order by name
    // agree, and log_1 is the first to go.
    const struct {
        int keep;
        names left;  // of log_1 log_2 log_3
    } rows[] = {
        {2, {"log_2", "log_3"}},           {3, {"log_1", "log_2", "log_3"}},
        {5, {"log_1", "log_2", "log_3"}},  {0, {}},
        {-1, {"log_1", "log_2", "log_3"}},  // a negative count removes nothing
    };
    for (const auto& r : rows) {
        temp_dir t;
        make_tree(t);
        // Five entries match "log_*", but only the three regular files count towards keep: with 2,
        // log_1 is removed and the directory and the link take up no place.
        EXPECT_EQ(os_dir_glob_del_old_file(t.path().c_str(), "log_*", r.keep), 0);
        EXPECT_EQ(listed(t.path(), "log_?"), r.left) << r.keep;
        // Never a directory or a link, even when they match.
        EXPECT_EQ(listed(t.path(), "log_dir|log_link"), (names{"log_dir", "log_link"}));
        EXPECT_EQ(listed(t.path(), "a1"), names{"a1"});
    }
    temp_dir t;
    make_tree(t);
    // Keeping none with "*" removes all six regular files. Everything that is not a regular file
    // has to remain.
    EXPECT_EQ(os_dir_glob_del_old_file(t.path().c_str(), "*", 0), 0);  // "." and ".." too
    EXPECT_EQ(listed(t.path(), nullptr),
              (names{".", "..", "sub", "log_dir", "lnk_dir", "dangling", "log_link"}));
}

TEST(Dir, CleanUpOfAMissingDirectory) {
    log_capture cap;
    // A directory that cannot be opened is a failure with a log line, unlike a pattern that
    // matches nothing.
    EXPECT_EQ(os_dir_glob_del_old_file("/nonexistent/vz/dir", "*", 1), -1);
    EXPECT_TRUE(cap.contains("os_opendir [/nonexistent/vz/dir] error: "));
}

}  // namespace
