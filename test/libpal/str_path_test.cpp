// Path strings: cleaning, drive mapping, splitting, tests, joining with its overflow,
// the escaped-name join, and lexical resolution, checked against coreutils
// "realpath -m -s" where the two agree (absolute paths without a trailing slash).
#include "libpal/string/str_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "test_support.h"

namespace {

using inplace_fn = char* (*)(char*);

// The buffer has the full PL_MAX_PATH size because these functions take no size and may lengthen
// the text. The result is copied into a std::string before the buffer goes out of scope.
std::string in_place(inplace_fn fn, const std::string& in) {
    char buf[PL_MAX_PATH];
    snprintf(buf, sizeof buf, "%s", in.c_str());
    return fn(buf);
}

TEST(PathClean, Normalize) {
    EXPECT_EQ(in_place(path_normalize, "\"D:\\dir\\\\file\""), "D:/dir/file");
    EXPECT_EQ(in_place(path_normalize, "///"), "/");
    EXPECT_EQ(in_place(path_normalize, "\\\\"), "/");
    EXPECT_EQ(in_place(path_normalize, "file:///tmp//a/"), "/tmp/a/");
    EXPECT_EQ(in_place(path_normalize, "file://x"), "x");
    EXPECT_EQ(in_place(path_normalize, " 'a b' "), "a b");
    EXPECT_EQ(in_place(path_normalize, ""), "");
    EXPECT_EQ(in_place(path_normalize, "FILE://x"), "FILE:/x");  // the prefix is case-sensitive
    char buf[8];
    EXPECT_STREQ(path_normalize_copy("a//b", buf, sizeof buf), "a/b");
    log_capture cap;
    // Ten characters and the NUL need 11 bytes, and the result is empty rather than the first
    // seven characters.
    EXPECT_STREQ(path_normalize_copy("abcdefghij", buf, sizeof buf), "");
}

// A drive counts only at the start, with or without a slash before it: "D:\dir\" becomes
// "/D_/dir", but the colon in "a/b:c" stays. Mapping "D:" to "/D_" adds one character; "/d:" to
// "/d_" adds none.
TEST(PathClean, Tidy) {
    EXPECT_EQ(in_place(path_tidy, "D:\\dir\\"), "/D_/dir");
    EXPECT_EQ(in_place(path_tidy, "//"), "/");
    EXPECT_EQ(in_place(path_tidy, "/d:/x"), "/d_/x");
    EXPECT_EQ(in_place(path_tidy, "/D:"), "/D_");
    EXPECT_EQ(in_place(path_tidy, "dir/sub/"), "dir/sub");
    EXPECT_EQ(in_place(path_tidy, "c:"), "/c_");
    EXPECT_EQ(in_place(path_tidy, "a/b:c"), "a/b:c");
    char buf[PL_MAX_PATH];
    EXPECT_STREQ(path_tidy_copy("x:\\y", buf, sizeof buf), "/x_/y");
    EXPECT_EQ(in_place(path_drive_to_dir, "D:rest"), "/D_rest");
    EXPECT_EQ(in_place(path_tidy_slash, "a\\\\b//c"), "a/b/c");
    // An array and not a pointer to the literal, since the function writes into its argument.
    char sep[] = "a//b\\c";
    EXPECT_STREQ(path_tidy_sep(sep, '\\'), "a\\b\\c");
    wchar_t wide[] = L"a//b\\\\c/";
    EXPECT_STREQ(wpath_tidy_bslash(wide), L"a\\b\\c\\");
}

// A tidy copy into a small buffer never writes past it, also when the drive mapping
// makes the path one longer (exact-size heap buffers, so that ASan sees any overrun).
TEST(PathClean, TidyCopyStaysInASmallBuffer) {
    log_capture cap;
    // Three cases: at 4 even "D:ab" with its NUL does not fit, at 5 it fits but the mapped form
    // does not, and at 6 both do.
    for (size_t size : {4u, 5u, 6u}) {
        auto buf = std::make_unique<char[]>(size);
        path_tidy_copy("D:ab", buf.get(), size);  // "/D_ab" needs 6 bytes
        EXPECT_STREQ(buf.get(), size >= 6 ? "/D_ab" : "") << size;
    }
    EXPECT_TRUE(cap.contains("need_size=6 buf_size=5"));
}

// The text and its NUL fill the buffer exactly, so the one character that the mapping adds has no
// room.
TEST(PathClean, DriveMappingOfAFullBufferIsEmptyNotCut) {
    log_capture cap;
    std::string full = "D:" + std::string(PL_MAX_PATH - 3, 'x');  // 4095 characters
    EXPECT_EQ(in_place(path_drive_to_dir, full), "");
    EXPECT_TRUE(cap.contains("need_size="));
}

// Without a separator path_dirname leaves the name alone while path_dirname_sep gives an empty
// text. path_del_ext looks for the last dot in the last part only, so "dir.d/file" is untouched
// and ".profile" becomes empty. path_del_sep_tail takes off a single slash, never the root and
// never a backslash.
TEST(PathSplit, Parts) {
    EXPECT_STREQ(path_basename("a/b\\c"), "c");
    EXPECT_STREQ(path_basename("abc"), "abc");
    EXPECT_STREQ(path_basename("a/"), "");
    EXPECT_EQ(in_place(path_dirname, "a/b"), "a");
    EXPECT_EQ(in_place(path_dirname, "b"), "b");
    EXPECT_EQ(in_place(path_dirname, "/x"), "");
    EXPECT_EQ(in_place(path_dirname_sep, "a/b"), "a/");
    EXPECT_EQ(in_place(path_dirname_sep, "b"), "");
    EXPECT_EQ(in_place(path_del_ext, "file.tar.gz"), "file.tar");
    EXPECT_EQ(in_place(path_del_ext, ".profile"), "");
    EXPECT_EQ(in_place(path_del_ext, "dir.d/file"), "dir.d/file");
    EXPECT_EQ(in_place(path_del_sep_tail, "a/"), "a");
    EXPECT_EQ(in_place(path_del_sep_tail, "a//"), "a/");
    EXPECT_EQ(in_place(path_del_sep_tail, "/"), "/");
    EXPECT_EQ(in_place(path_del_sep_tail, "a\\"), "a\\");
    EXPECT_EQ(in_place(path_del_sep_tail, ""), "");
}

// One letter and a colon are enough for an absolute path, as in "d:x". A longer prefix needs two
// separators after the colon, so ab:\\c passes and ab:\c does not.
TEST(PathTests, Predicates) {
    for (const char* p : {"/x", "\\x", "d:x", "x://y", "a:\\\\b", "ab:\\\\c"})
        EXPECT_TRUE(path_is_absolute(p)) << p;
    for (const char* p : {"x/y", "./x", "", "1:x", "ab:\\c"})
        EXPECT_FALSE(path_is_absolute(p)) << p;
    {
        log_capture cap;
        // Null is logged and answered with false; the process goes on, unlike with path_build.
        EXPECT_FALSE(path_is_absolute(nullptr));
        EXPECT_TRUE(cap.contains("expr[path]: assert failed"));
    }
    for (const char* p : {"\\\\.\\", "//?/", "\\\\\\", "//", "/"})
        EXPECT_TRUE(path_is_win_root(p)) << p;
    for (const char* p : {"\\\\x", "", "/a", "////"})
        EXPECT_FALSE(path_is_win_root(p)) << p;
    EXPECT_TRUE(path_has_sep_tail("a\\"));
    EXPECT_FALSE(path_has_sep_tail(""));
    EXPECT_TRUE(path_has_sep_head("\\a"));
    EXPECT_FALSE(path_has_sep_head(""));
    EXPECT_TRUE(path_is_bare_name("a.txt"));
    EXPECT_FALSE(path_is_bare_name("a\\b"));
    // Quotes, doubled separators and the kind of slash are evened out before comparing, but a
    // trailing slash still makes a difference.
    EXPECT_TRUE(path_equal("\"/a//b\"", "\\a\\b"));
    EXPECT_FALSE(path_equal("/a/b", "/a/b/"));
    EXPECT_TRUE(path_same_dir("/a/b/x", "/a/b//y"));
    EXPECT_FALSE(path_same_dir("/a/x", "/a/b/y"));
    EXPECT_TRUE(path_same_dir("x", "y"));  // both bare names: the same (empty) directory
}

// path_normalize_copy gives an empty text when the path does not fit, so a comparison of such
// copies would call any two long paths equal.
TEST(PathTests, LongPathsAreNotAllEqual) {
    log_capture cap;
    const std::string a(5000, 'a');
    const std::string b(5000, 'b');
    EXPECT_FALSE(path_equal(a.c_str(), b.c_str()));
    EXPECT_TRUE(path_equal(a.c_str(), a.c_str()));
    // The final names are the same and only the short directories differ, so the answer must come
    // from the directory even though the whole path is over the limit.
    EXPECT_FALSE(path_same_dir(("/d/" + a).c_str(), ("/e/" + a).c_str()));
}

TEST(PathJoin, CountAndSeparators) {
    EXPECT_EQ(path_count_sep("/a\\b/c"), 3);
    EXPECT_EQ(path_count_sep(""), 0);
    EXPECT_EQ(in_place(path_add_sep_not_exist_tail, ""), "/");
    EXPECT_EQ(in_place(path_add_sep_not_exist_tail, "a"), "a/");
    EXPECT_EQ(in_place(path_add_sep_not_exist_tail, "a\\"), "a\\");
    log_capture cap;
    // Adding a separator needs len + 2 bytes, here 4095 + 2 = 4097, more than the 4096 there are,
    // so the text stays as it is and the check is logged.
    const std::string full(PL_MAX_PATH - 1, 'x');
    EXPECT_EQ(in_place(path_add_sep_not_exist_tail, full), full);
    EXPECT_TRUE(cap.contains("expr[len+2<=PL_MAX_PATH]"));
}

// Exactly one separator ends up at the joint: the directory's own is kept, the one at the front of
// the file is dropped, and a slash is added if neither has one. An empty directory therefore gives
// an absolute path, "/file".
TEST(PathJoin, Build) {
    char out[PL_MAX_PATH];
    EXPECT_STREQ(path_build(out, "/dir/", "/file"), "/dir/file");
    EXPECT_STREQ(path_build(out, "dir", "file"), "dir/file");
    EXPECT_STREQ(path_build(out, "dir\\", "\\file"), "dir\\file");
    EXPECT_STREQ(path_build(out, "", "file"), "/file");
    EXPECT_STREQ(path_build(out, "dir", ""), "dir/");

    log_capture cap;
    char small[8];
    EXPECT_STREQ(path_build2(small, sizeof small, "dir", "file"), "");  // needs 9
    // Here the directory alone fails to fit; in the next case it fits with its NUL but leaves no
    // room for a separator. "dir/fil" then fills all 8 bytes.
    EXPECT_STREQ(path_build2(small, sizeof small, "abcdefgh", "x"), "");
    EXPECT_STREQ(path_build2(small, sizeof small, "abcdefg", "x"), "");
    EXPECT_STREQ(path_build2(small, sizeof small, "dir", "fil"), "dir/fil");
}

TEST(PathJoinDeath, NullArgumentsAreFatal) {
    char out[PL_MAX_PATH];
    EXPECT_FATAL_ASSERT(path_build(nullptr, "a", "b"), "opath!=NULL");
    EXPECT_FATAL_ASSERT(path_build(out, nullptr, "b"), "path!=NULL");
    EXPECT_FATAL_ASSERT(path_build(out, "a", nullptr), "file!=NULL");
}

// The name arrives with its escapes as plain characters, a backslash and a 't', and is decoded
// while joining.
TEST(PathJoin, BuildUnescapeName) {
    char out[PL_MAX_PATH];
    EXPECT_STREQ(path_build_unescape_name(out, "/d", "a\\tb"), "/d/a\tb");
    EXPECT_STREQ(path_build_unescape_name(out, "/d/", "x\\x41"), "/d/xA");
    log_capture cap;
    // The directory has 4092 characters. With the slash, "ab" and the NUL the sum is 4096, which
    // is refused; with "a" it is 4095, which is accepted.
    const std::string dir(PL_MAX_PATH - 4, 'd');
    EXPECT_STREQ(path_build_unescape_name(out, dir.c_str(), "ab"), "");
    EXPECT_TRUE(cap.contains("error: too long!!"));
    EXPECT_STREQ(path_build_unescape_name(out, dir.c_str(), "a"), (dir + "/a").c_str());
}

std::string resolve(const char* path, const char* base) {
    char out[PL_MAX_PATH];
    return path_resolve(path, base, out);
}

// Resolution is by text alone. "../../y" on base "x" is x/../../y: the first ".." cancels x, the
// second has nothing to cancel and stays, giving "../y". Above a root ".." is dropped, and when
// nothing is left the result is "./". "..." and ".x" are ordinary names.
TEST(PathResolve, Table) {
    EXPECT_EQ(resolve("/a/b/../c", nullptr), "/a/c");
    EXPECT_EQ(resolve("/..", nullptr), "/");
    EXPECT_EQ(resolve("/./.", nullptr), "/");
    EXPECT_EQ(resolve("../../y", "x"), "../y");
    EXPECT_EQ(resolve("a/./b/", "/r"), "/r/a/b/");
    EXPECT_EQ(resolve(".", "."), "./");
    EXPECT_EQ(resolve("D:\\dir\\..\\f", nullptr), "D:/f");
    EXPECT_EQ(resolve("D:\\..", nullptr), "D:/");
    EXPECT_EQ(resolve("/a/.../.x/..", nullptr), "/a/.../");
    EXPECT_EQ(resolve("../..", "a/b"), "./");
    char cwd[PL_MAX_PATH];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A relative path with a null base is resolved against the current directory.
    EXPECT_EQ(resolve("x/../y", nullptr), std::string(cwd) + "/y");
}

TEST(PathResolve, OutputNeverPassesTheBuffer) {
    log_capture cap;
    // 4095 characters of "../" that resolve to more "../" than they hold.
    std::string many;
    while (many.size() + 3 <= PL_MAX_PATH - 1)
        many += "../";
    many += "..";
    // The loop already ends on 1365 * 3 = 4095 characters, so this cuts the two dots off again;
    // with a limit that is not such a multiple they would fill the rest.
    many.resize(PL_MAX_PATH - 1);
    std::string out = resolve(many.c_str(), "");
    EXPECT_LT(out.size(), PL_MAX_PATH);
}

// A path too long for the work text gives an empty result with ERANGE and one line,
// never "./" (the current directory).
TEST(PathResolve, OverflowGivesAnEmptyResult) {
    const std::string long_abs = "/" + std::string(PL_MAX_PATH, 'a');
    // 4092 characters fit, but "/base/" in front makes 4098. In the third row the base fits as
    // well, and the short "x/y" takes it over the limit.
    const std::string long_rel(PL_MAX_PATH - 4, 'r');  // fits alone, not behind /base/
    const std::string long_base = "/" + std::string(PL_MAX_PATH - 5, 'b');
    struct row {
        const char* path;
        const char* base;
    };
    const row rows[] = {
        {long_abs.c_str(), nullptr},
        {long_rel.c_str(), "/base"},
        {"x/y", long_base.c_str()},
    };
    for (const auto& r : rows) {
        log_capture cap;
        char out[PL_MAX_PATH];
        // Copies the NUL too, so the buffer starts as a valid non-empty text and an output left
        // unwritten shows up as length 2.
        memcpy(out, "##", 3);
        // Cleared for each row, so that the ERANGE checked below cannot be left over from the row
        // before.
        errno = 0;
        EXPECT_EQ(strlen(path_resolve(r.path, r.base, out)), 0u) << strlen(r.path);
        EXPECT_EQ(errno, ERANGE);
        EXPECT_TRUE(cap.contains("error: too long!!"));
    }
}

// With -m the parts need not exist and with -s links are not followed, so the tool works on the
// text alone. The path stands in single quotes and must not contain one itself.
std::string realpath_tool(const std::string& path) {
    const std::string out = command_output("realpath -m -s -- '" + path + "'");
    return out.substr(0, out.find('\n'));
}

TEST(PathResolve, AgreesWithRealpathOnAbsolutePaths) {
    std::mt19937 rng(5);
    // The empty part produces doubled slashes. The 8 in the draw below must match the number of
    // entries.
    const char* parts[] = {"a", "b", ".", "..", "...", ".x", "", "c.d"};
    for (int i = 0; i < 60; i++) {
        std::string path;
        const int n = 1 + static_cast<int>(rng() % 7);
        for (int k = 0; k < n; k++)
            path += std::string("/") + parts[rng() % 8];
        // Adding a name keeps the input within the paths on which the two agree, since
        // path_resolve keeps a trailing slash and realpath does not.
        if (path.size() > 1 && path.back() == '/')
            path += "z";
        std::string want = realpath_tool(path);
        std::string got = resolve(path.c_str(), nullptr);
        // realpath drops a trailing slash that "/x/.." style endings leave here.
        if (got.size() > 1 && got.back() == '/')
            got.pop_back();
        EXPECT_EQ(got, want) << path;
    }
}

// A space or a semicolon brings quotes, a plain path is returned without them. The in-place form
// grows by two characters, so its buffer needs that much room.
TEST(PathQuote, Forms) {
    char p[PL_MAX_PATH] = "/a b/c";
    EXPECT_STREQ(path_quote_inplace(p), "\"/a b/c\"");
    char out[PL_MAX_PATH];
    EXPECT_STREQ(path_quote("/a;b", out), "\"/a;b\"");
    EXPECT_STREQ(path_quote("/ab", out), "/ab");
    char real[PATH_MAX];
    EXPECT_STREQ(path_realpath("/", real), "/");
}

}  // namespace
