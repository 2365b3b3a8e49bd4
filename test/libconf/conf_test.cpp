// Configuration object over ini files: choosing the back end by name, reads with
// defaults, paths, numbered value lists, renames, merge, and saving by rename.
#include "libconf/conf.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libconf/ini_conf.h"
#include "test_support.h"

namespace {

// Runs the configuration calls on ini text held in memory and on files in temporary directories.
// Setters, renames and deletions change the loaded object, and a file changes when conf_save or
// conf_merge writes it, so the tests check the object through getters and the file by its exact
// bytes. Objects and lists returned by the library belong to the caller, and the small deleters
// here release them even when an assertion leaves a test early.
struct conf_del {
    void operator()(conf* c) const {
        conf_free(c);
    }
};
using conf_ptr = std::unique_ptr<conf, conf_del>;

struct vec_del {
    void operator()(str_vector* v) const {
        str_vector_free(v);
    }
};
using vec_ptr = std::unique_ptr<str_vector, vec_del>;

// Takes ownership of the list and frees it on return, after copying the strings. A null list
// becomes the single item "<null>", so a failed call cannot pass for an empty result.
std::vector<std::string> items(str_vector* raw) {
    vec_ptr v(raw);
    std::vector<std::string> out;
    if (v == nullptr)
        return {"<null>"};
    for (uint32_t i = 0; i < v->count; ++i)
        out.emplace_back(v->items[i]);
    return out;
}

using strings = std::vector<std::string>;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary, destroyed at the end of the statement, so the file is complete and
// closed before the caller loads it.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Text has no file name to choose a back end by, so the type is passed in.
conf_ptr from_text(const char* text) {
    return conf_ptr(conf_load_str(text, CONF_TYPE_INI));
}

// The UTF-8 byte order mark. Saving puts it first even when the loaded file had none, so expected
// file contents start with it.
const std::string kBom = "\xEF\xBB\xBF";

TEST(conf_open, back_end_is_chosen_by_file_name) {
    temp_dir dir;
    for (const char* name : {"a.txt", "a.INI", "b.cfg", "c.inf", "d.vzi"})
        write_file(dir.file(name), "[s]\nk=v\n");
    // The content is the same valid ini text as in the other files, so the name alone causes the
    // refusal. The extension is matched in either case, as a.INI shows.
    EXPECT_EQ(conf_ptr(conf_load(dir.file("a.txt").c_str())), nullptr);
    for (const char* name : {"a.INI", "b.cfg", "c.inf", "d.vzi"}) {
        conf_ptr c(conf_load(dir.file(name).c_str()));
        ASSERT_NE(c, nullptr) << name;
        EXPECT_STREQ(conf_get_str(c.get(), "s", "k", nullptr), "v");
    }
    EXPECT_EQ(conf_ptr(conf_load(dir.file("missing.ini").c_str())), nullptr);
    EXPECT_EQ(conf_ptr(conf_load_str("[s]\n", 7)), nullptr);  // no back end of that type
    EXPECT_EQ(conf_free(nullptr), 0);
}

TEST(conf_open, create_load_makes_a_private_empty_file) {
    temp_dir dir;
    const std::string path = dir.file("new.ini");
    conf_ptr c(conf_create_load(path.c_str()));
    ASSERT_NE(c, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Creating writes nothing, not even the byte order mark, which appears with the first save.
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(conf_set_str(c.get(), "net", "port", "80"), 0);
    ASSERT_EQ(conf_save(c.get()), 0);
    EXPECT_EQ(read_file(path), kBom + "[net]\nport=80\n\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Saving replaces the file by rename, so the new file must be given the private mode again.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(conf_read, integers_sizes_and_paths) {
    conf_ptr c = from_text("[net]\nport=80\nempty=\nmixed=12ab\nspaced = \" 42 \"\nsize=4k\n");
    ASSERT_NE(c, nullptr);
    conf* p = c.get();
    EXPECT_EQ(conf_get_int(p, "net", "port", -1), 80);
    // A key that is present but empty reads as 0. The default is for a key that is missing, as on
    // the next line.
    EXPECT_EQ(conf_get_int(p, "net", "empty", -1), 0);
    EXPECT_EQ(conf_get_int(p, "net", "missing", -1), -1);
    // Text after the digits spoils the whole number: the result is 0, neither 12 nor the default.
    EXPECT_EQ(conf_get_int(p, "net", "mixed", -1), 0);
    // The quotes are removed when the text is loaded, and the blanks they kept are skipped by the
    // number reader.
    EXPECT_EQ(conf_get_int(p, "net", "spaced", -1), 42);
    EXPECT_STREQ(conf_get_path(p, "net:port", "def"), "80");
    EXPECT_STREQ(conf_get_path(p, "net\tport", "def"), "80");
    // A colon or a tab separates section from key. A dot does not, so this path finds nothing and
    // gives the default.
    EXPECT_STREQ(conf_get_path(p, "net.port", "def"), "def");
    EXPECT_EQ(conf_get_int_path(p, "net:port", -1), 80);
    EXPECT_EQ(conf_get_int_path(p, "net:nope", -1), -1);
    // The suffix k multiplies by 1024, so 4k is 4096.
    EXPECT_EQ(conf_get_size_path(p, "net:size", 1), 4096u);
    EXPECT_EQ(conf_get_size_path(p, "net:nope", 7), 7u);
    EXPECT_EQ(conf_has_section(p, "net"), 1);
    EXPECT_EQ(conf_has_section(p, "ne"), 0);
    EXPECT_EQ(conf_has_key(p, "net", "empty"), 1);
    EXPECT_EQ(conf_has_key(p, "net", "nope"), 0);
}

TEST(conf_read, a_stored_marker_text_is_still_a_value) {
    conf_ptr c = from_text("[s]\nk=NOT_FOUND\n");
    // Presence must not be judged by comparing the value with a marker text, or this key would
    // look missing.
    EXPECT_EQ(conf_has_key(c.get(), "s", "k"), 1);
    EXPECT_STREQ(conf_get_str(c.get(), "s", "k", "def"), "NOT_FOUND");
}

TEST(conf_write, setters_and_paths) {
    conf_ptr c = from_text("[a]\nx=1\n");
    conf* p = c.get();
    EXPECT_EQ(conf_set_int(p, "a", "x", -5), 0);
    // Section b does not exist yet, and setting a key creates it.
    EXPECT_EQ(conf_set_int_path(p, "b:y", 7), 0);
    EXPECT_EQ(conf_set_path(p, "b\tz", "zz"), 0);
    EXPECT_EQ(conf_set_path(p, "no separator", "v"), -1);
    // A line break inside a value would split it over two lines of the ini text, so it is refused.
    EXPECT_EQ(conf_set_str(p, "c", "k", "a\nb"), -1);
    EXPECT_EQ(conf_has_section(p, "c"), 0);  // a refused key adds no section
    EXPECT_EQ(conf_get_int(p, "a", "x", 0), -5);
    EXPECT_EQ(items(conf_list_sections(p)), (strings{"a", "b"}));
    EXPECT_EQ(items(conf_list_keys(p, "b")), (strings{"y", "z"}));
    // A missing section gives an empty list, not null, which items would have shown as "<null>".
    EXPECT_EQ(items(conf_list_keys(p, "nope")), strings{});
    EXPECT_EQ(conf_save(p), -1);  // a text has no file
}

TEST(conf_list, sections_matching_patterns) {
    conf_ptr c = from_text("[net1]\n[disk]\n[net2]\n[Net3]\n");
    // Matching is case-sensitive, so Net3 is left out. In the next pattern the bar separates
    // alternatives and the question mark stands for one character.
    EXPECT_EQ(items(conf_list_sections_match(c.get(), "net*")), (strings{"net1", "net2"}));
    EXPECT_EQ(items(conf_list_sections_match(c.get(), "disk|Net?")), (strings{"disk", "Net3"}));
    EXPECT_EQ(items(conf_list_sections_match(c.get(), "x*")), strings{});
}

TEST(conf_values, numbered_lists) {
    conf_ptr c = from_text("[l]\n0=a\n1=b\nx=other\n2=c\n");
    conf* p = c.get();
    EXPECT_EQ(items(conf_get_section_values(p, "l")), (strings{"a", "b", "c"}));
    // The value b is already in the list, so the call succeeds and changes nothing.
    EXPECT_EQ(conf_section_values_add(p, "l", "b"), 0);
    EXPECT_EQ(items(conf_list_keys(p, "l")), (strings{"0", "1", "x", "2"}));
    EXPECT_EQ(conf_section_values_add(p, "l", "d"), 0);
    EXPECT_EQ(items(conf_get_section_values(p, "l")), (strings{"a", "b", "c", "d"}));
    // Removal closes the gap: a, c and d are renumbered 0, 1 and 2, and key 3 goes away. The key x
    // keeps its place among them.
    EXPECT_EQ(conf_section_values_del(p, "l", "b"), 0);
    EXPECT_EQ(items(conf_get_section_values(p, "l")), (strings{"a", "c", "d"}));
    EXPECT_EQ(items(conf_list_keys(p, "l")), (strings{"0", "1", "x", "2"}));
    // Only the numbered keys are cleared, so x and the section stay.
    EXPECT_EQ(conf_section_values_clear(p, "l"), 0);
    EXPECT_EQ(items(conf_list_keys(p, "l")), strings{"x"});
    // Adding to a missing section creates it.
    EXPECT_EQ(conf_section_values_add(p, "new", "v"), 0);
    EXPECT_STREQ(conf_get_str(p, "new", "0", nullptr), "v");
}

TEST(conf_values, rewriting_leaves_no_stale_numbered_keys) {
    // Any key made of digits counts as numbered, including one with a leading zero and one too
    // large for 32 bits. Adding a value rewrites them all as 0 to 3 in file order, with none of
    // the old names left over.
    conf_ptr c = from_text("[l]\n5=a\n01=b\n99999999999999=c\n");
    conf* p = c.get();
    ASSERT_EQ(conf_section_values_add(p, "l", "d"), 0);
    EXPECT_EQ(items(conf_list_keys(p, "l")), (strings{"0", "1", "2", "3"}));
    EXPECT_EQ(items(conf_get_section_values(p, "l")), (strings{"a", "b", "c", "d"}));
}

TEST(conf_values, section_map) {
    conf_ptr c = from_text("[m]\na=1\nb=\n");
    str_map* m = conf_get_section_map(c.get(), "m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 2u);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "a")), "1");
    // A key without a value is still in the map, with an empty string.
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "b")), "");
    str_map_free(m);
}

TEST(conf_rename, sections_and_keys) {
    conf_ptr c = from_text("[a]\n# about x\nx=1\ny=2\n[b]\n");
    conf* p = c.get();
    log_capture log;
    // The return codes differ: -1 for a target name that is taken or not allowed, -2 for a source
    // that does not exist.
    EXPECT_EQ(conf_rename_section(p, "a", "b"), -1);
    EXPECT_TRUE(log.contains("nsec=b exist error\n"));
    EXPECT_EQ(conf_rename_section(p, "nope", "c"), -2);
    // A closing bracket in the name would end the section header early when the text is read back.
    EXPECT_EQ(conf_rename_section(p, "a", "bad]name"), -1);
    EXPECT_EQ(conf_rename_key(p, "a", "x", "y"), -1);
    EXPECT_EQ(conf_rename_key(p, "a", "nope", "z"), -2);
    // A key starting with # would be read back as a comment.
    EXPECT_EQ(conf_rename_key(p, "a", "x", "#z"), -1);
    ASSERT_EQ(conf_rename_key(p, "a", "x", "renamed"), 0);
    ASSERT_EQ(conf_rename_section(p, "a", "c"), 0);
    EXPECT_STREQ(conf_get_str(p, "c", "renamed", nullptr), "1");
    EXPECT_EQ(conf_get_str(p, "c", "x", nullptr), nullptr);
    EXPECT_EQ(items(conf_list_keys(p, "c")), (strings{"renamed", "y"}));
    // The comment stays with the renamed key.
    testing::internal::CaptureStdout();
    EXPECT_EQ(conf_dump(p), 0);
    // The dump has the layout of a saved file, with a blank line after each section, but no byte
    // order mark.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[c]\n# about x\nrenamed=1\ny=2\n\n[b]\n\n");
}

TEST(conf_delete, sections_and_keys) {
    conf_ptr c = from_text("[a]\nx=1\ny=2\n[b]\nz=3\n");
    conf* p = c.get();
    EXPECT_EQ(conf_del_key(p, "a", "x"), 0);
    // Deleting twice is an error with its own code: -1 for a key, -2 for a section.
    EXPECT_EQ(conf_del_key(p, "a", "x"), -1);
    EXPECT_EQ(conf_del_section(p, "b"), 0);
    EXPECT_EQ(conf_del_section(p, "b"), -2);
    EXPECT_EQ(items(conf_list_sections(p)), strings{"a"});
    EXPECT_EQ(conf_get_str(p, "b", "z", nullptr), nullptr);
}

TEST(conf_save, keeps_comments_mode_and_links) {
    temp_dir dir;
    const std::string path = dir.file("real.ini");
    write_file(path, "; settings\n[Net]\nPort = 80 ; web\n\n# disks\n[disk]\nsize=4k\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    // Changing the owner to arbitrary ids needs root, so ownership is set and later checked only
    // then.
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    }
    const std::string link = dir.file("link.ini");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);

    // Loading goes through the link, so the save has to rename over the file it points to.
    // Renaming over the link's own path would replace the link with a regular file.
    conf_ptr c(conf_load(link.c_str()));
    ASSERT_NE(c, nullptr);
    // An unquoted semicolon would start a comment and outer blanks would be trimmed, so the save
    // must put both of these values in quotes.
    ASSERT_EQ(conf_set_str(c.get(), "Net", "Host", "a;b"), 0);
    ASSERT_EQ(conf_set_str(c.get(), "new", "k", " v "), 0);
    ASSERT_EQ(conf_save(c.get()), 0);
    // Whole-line comments survive, but the trailing "; web" and the blanks around the equals sign
    // do not. Host joins the end of its section, ahead of the comment that belongs to disk.
    EXPECT_EQ(read_file(path), kBom +
                                   "; settings\n[Net]\nPort=80\nHost=\"a;b\"\n\n# disks\n[disk]\n"
                                   "size=4k\n\n[new]\nk=\" v \"\n\n");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    // Nothing but the file and the link is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    conf_ptr back(conf_load(path.c_str()));
    EXPECT_STREQ(conf_get_str(back.get(), "new", "k", nullptr), " v ");
    EXPECT_STREQ(conf_get_str(back.get(), "Net", "Host", nullptr), "a;b");
}

TEST(conf_save, a_failed_write_keeps_the_old_file) {
    temp_dir dir;
    const std::string path = dir.file("keep.ini");
    const std::string old = "[s]\nk=" + std::string(200, 'o') + "\n";
    write_file(path, old);
    // A child limited to small files: the write of the temporary file fails.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process. Ignored, it lets the oversized write return an
        // error that conf_save can report.
        signal(SIGXFSZ, SIG_IGN);
        conf* c = conf_load(path.c_str());
        if (c == nullptr)
            _exit(2);
        conf_set_str(c, "s", "k", "new");
        // The 300 letters push the new text well past the 100-byte limit set below.
        conf_set_str(c, "s", "pad", std::string(300, 'p').c_str());
        rlimit lim{100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        // _exit keeps the child from returning into the test framework and from removing the
        // directory that the parent still uses.
        _exit(conf_save(c) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 1 would mean that the save reported success, and 2 that the file did not load.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), old);
    // One entry means that the failed save also removed its temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(conf_file, one_shot_reads) {
    temp_dir dir;
    const std::string path = dir.file("one.ini");
    write_file(path, "[net]\nport=8080\nhost=example\n");
    char buf[16];
    EXPECT_STREQ(conf_file_get_path(path.c_str(), "net:host", "def", buf, sizeof buf), "example");
    EXPECT_STREQ(conf_file_get_path(path.c_str(), "net:nope", "def", buf, sizeof buf), "def");
    EXPECT_STREQ(conf_file_get_path(dir.file("no.ini").c_str(), "net:host", "def", buf, sizeof buf),
                 "def");
    char tiny[4];
    // "example" needs 8 bytes with its NUL. A buffer that is too small gives an empty string,
    // neither a cut value nor the default.
    EXPECT_STREQ(conf_file_get_path(path.c_str(), "net:host", "def", tiny, sizeof tiny), "");
    EXPECT_EQ(conf_file_get_int_path(path.c_str(), "net:port", -1), 8080);
    EXPECT_EQ(conf_file_get_int_path(dir.file("no.ini").c_str(), "net:port", -1), -1);
}

TEST(conf_merge, copies_shared_keys_and_leaves_an_unchanged_target_alone) {
    temp_dir dir;
    const std::string target = dir.file("t.ini");
    const std::string source = dir.file("s.ini");
    const std::string target_text = "# mine\n[a]\nx=1\ny=2\n[b]\nz=3\n";
    write_file(target, target_text);
    // The source shares the section a with the target but none of its keys, so nothing is to be
    // copied.
    write_file(source, "[a]\nother=9\n[c]\nz=4\n");
    EXPECT_EQ(conf_merge(target.c_str(), source.c_str()), 0);
    // Equal bytes, with no byte order mark added, show that the target was not rewritten at all.
    EXPECT_EQ(read_file(target), target_text);

    // Only y is copied: new has no counterpart in the target, and z already has the same value.
    write_file(source, "[a]\ny=20\nnew=5\n[b]\nz=3\n");
    EXPECT_EQ(conf_merge(target.c_str(), source.c_str()), 0);
    EXPECT_EQ(read_file(target), kBom + "# mine\n[a]\nx=1\ny=20\n\n[b]\nz=3\n\n");

    EXPECT_EQ(conf_merge(target.c_str(), dir.file("none.ini").c_str()), -1);
    EXPECT_EQ(conf_merge(dir.file("none.ini").c_str(), source.c_str()), -1);
}

}  // namespace
