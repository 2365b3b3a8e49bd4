// vzi projects: written and read back through the ini back end, relative and absolute
// sources, memory caches, refusals (unknown type, missing file, control characters, a
// foreign file in the way, loops of projects), and secrets kept out of every log line.
#include "libvzi/vzi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_text(const std::string& path, const std::string& s) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << s;
}

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 9));
    return b;
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string project(const std::string& raw, const std::string& cache,
                    const std::string& type = "cache_wfile") {
    return "[base]\ntype=" + type + "\n\n[cache_wfile]\nraw_file=" + raw + "\ncache_file=" + cache +
           "\n";
}

vzi* open_rw(const std::string& name, errp* err) {
    return vzi_open(name.c_str(), OS_FILE_RDWR, nullptr, err, name.c_str());
}

TEST(vzi_project, written_and_read_back_through_the_ini_back_end) {
    temp_dir dir;
    const std::string proj = dir.file("p.vzi");
    ASSERT_EQ(vzi_create_wcache_proj(proj.c_str(), "/data/disk one.img",
                                     dir.file("my cache.bin").c_str()),
              0);
    EXPECT_EQ(read_text(proj), project("\"/data/disk one.img\"", "\"my cache.bin\""));
    EXPECT_EQ(mode_of(proj), 0600u);
    conf* cf = conf_load(proj.c_str());
    ASSERT_NE(cf, nullptr);
    EXPECT_STREQ(conf_get_str(cf, "base", "type", ""), "cache_wfile");
    EXPECT_STREQ(conf_get_str(cf, "cache_wfile", "raw_file", ""), "/data/disk one.img");
    EXPECT_STREQ(conf_get_str(cf, "cache_wfile", "cache_file", ""), "my cache.bin");
    conf_free(cf);
    // Rewritten after a change of mode: private again. An empty value is "".
    chmod(proj.c_str(), 0644);
    ASSERT_EQ(vzi_create_wcache_proj(proj.c_str(), "/x.img", ""), 0);
    EXPECT_EQ(read_text(proj), project("/x.img", "\"\""));
    EXPECT_EQ(mode_of(proj), 0600u);
    // A cache elsewhere keeps its whole path.
    ASSERT_EQ(vzi_create_wcache_proj(proj.c_str(), "/x.img", "/other/c.cache"), 0);
    EXPECT_EQ(read_text(proj), project("/x.img", "/other/c.cache"));
}

TEST(vzi_project, refusals_when_writing) {
    temp_dir dir;
    const std::string proj = dir.file("p.vzi");
    EXPECT_EQ(vzi_create_wcache_proj(proj.c_str(), "/x.img\n[base]\ntype=evil", "c"), -1);
    EXPECT_EQ(vzi_create_wcache_proj(proj.c_str(), "/x.img", "c\rd"), -1);
    write_text(dir.file("notes.vzi"), "my own notes\n");
    EXPECT_EQ(vzi_create_wcache_proj(dir.file("notes.vzi").c_str(), "/x.img", "c"), -1);
    EXPECT_EQ(read_text(dir.file("notes.vzi")), "my own notes\n");
}

TEST(vzi_project, relative_and_absolute_sources) {
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("proj").c_str(), 0700), 0);
    const bytes src = pattern(2 << 20, 1);
    std::ofstream(dir.file("proj/src.img"), std::ios::binary)
        .write(reinterpret_cast<const char*>(src.data()), static_cast<std::streamsize>(src.size()));
    write_text(dir.file("proj/rel.vzi"), project("src.img", "rel.cache"));
    write_text(dir.file("abs.vzi"), project(dir.file("proj/src.img"), "abs.cache"));
    for (const auto& name : {dir.file("proj/rel.vzi"), dir.file("abs.vzi")}) {
        errp err{};
        vzi* v = open_rw(name, &err);
        ASSERT_NE(v, nullptr) << name << ": " << errp_msg(&err);
        EXPECT_EQ(vzi_size(v), src.size());
        bytes w(512, 0x42), got(1024);
        ASSERT_EQ(vzi_pwrite(v, w.data(), 512, 4096), 512);
        ASSERT_EQ(vzi_pread(v, got.data(), 1024, 3584), 1024);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, src.begin() + 3584));
        EXPECT_TRUE(std::all_of(got.begin() + 512, got.end(), [](uint8_t b) { return b == 0x42; }));
        EXPECT_EQ(vzi_close(v), 0);
    }
    // Relative cache names lie beside the project.
    EXPECT_GT(read_text(dir.file("proj/rel.cache")).size(), 1u << 20);
    EXPECT_GT(read_text(dir.file("abs.cache")).size(), 1u << 20);
}

TEST(vzi_project, memory_cache) {
    temp_dir dir;
    std::ofstream(dir.file("src.img"), std::ios::binary) << std::string(1 << 20, 'a');
    write_text(dir.file("m.vzi"), project("src.img", "memory"));
    errp err{};
    vzi* v = open_rw(dir.file("m.vzi"), &err);
    ASSERT_NE(v, nullptr) << errp_msg(&err);
    bytes w(512, 'b'), got(512);
    ASSERT_EQ(vzi_pwrite(v, w.data(), 512, 0), 512);
    ASSERT_EQ(vzi_pread(v, got.data(), 512, 0), 512);
    EXPECT_EQ(got, w);
    EXPECT_EQ(vzi_close(v), 0);
    struct stat st {};
    EXPECT_NE(stat(dir.file("memory").c_str(), &st), 0);
}

// The read limit of a cache named in the query is a size: a text the size parser refuses
// (which it would read as 0, no limit) refuses the open and names the key; sizes, zero
// among them, are taken.
TEST(vzi_wcache, read_limit_must_be_a_size) {
    temp_dir dir;
    std::ofstream(dir.file("src.img"), std::ios::binary) << std::string(1 << 20, 'a');
    const struct {
        const char* limit;
        bool taken;
    } rows[] = {{"-1", false}, {"abc", false}, {"1x", false},  {"+5", false},
                {"1M", true},  {"0", true},    {"4096", true}, {"0k", true}};
    for (const auto& [limit, taken] : rows) {
        SCOPED_TRACE(limit);
        const std::string name =
            dir.file("src.img") + "?wcache=memory&wcache_read=1" + "&wcache_max_size=" + limit;
        errp err{};
        vzi* v = open_rw(name, &err);
        if (taken) {
            EXPECT_NE(v, nullptr) << errp_msg(&err);
            if (v != nullptr) {
                EXPECT_EQ(vzi_close(v), 0);
            }
            continue;
        }
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(err.code, VERR_PARAM);
        EXPECT_NE(std::string(errp_msg(&err)).find(std::string("wcache_max_size=") + limit),
                  std::string::npos)
            << errp_msg(&err);
    }
}

TEST(vzi_project, unknown_type_and_missing_file) {
    temp_dir dir;
    write_text(dir.file("t.vzi"), project("src.img", "c", "snapshot"));
    errp err{};
    EXPECT_EQ(open_rw(dir.file("t.vzi"), &err), nullptr);
    EXPECT_EQ(err.code, VERR_PARAM);
    EXPECT_STREQ(errp_msg(&err), "Unsupported type=[snapshot]");
    err = {};
    log_capture log;
    EXPECT_EQ(open_rw(dir.file("none.vzi"), &err), nullptr);
    EXPECT_NE(err.code, 0);
    EXPECT_TRUE(log.contains("conf_load [" + dir.file("none.vzi") + "] failed"));
}

TEST(vzi_project, loops_of_projects_end_with_a_message) {
    temp_dir dir;
    write_text(dir.file("self.vzi"), project("self.vzi", "c"));
    errp err{};
    EXPECT_EQ(open_rw(dir.file("self.vzi"), &err), nullptr);
    EXPECT_NE(std::string(errp_msg(&err)).find("names itself"), std::string::npos)
        << errp_msg(&err);
    // a.vzi -> b.vzi -> a.vzi: the nesting limit stops it.
    write_text(dir.file("a.vzi"), project("b.vzi", "a.cache"));
    write_text(dir.file("b.vzi"), project("a.vzi", "b.cache"));
    err = {};
    EXPECT_EQ(open_rw(dir.file("a.vzi"), &err), nullptr);
    EXPECT_NE(std::string(errp_msg(&err)).find("nest deeper"), std::string::npos) << errp_msg(&err);
    // A chain within the limit opens (caches in memory: a project read without its cache
    // file is refused).
    std::ofstream(dir.file("base.img"), std::ios::binary) << std::string(1 << 20, 'z');
    write_text(dir.file("c1.vzi"), project("base.img", "memory"));
    write_text(dir.file("c2.vzi"), project("c1.vzi", "memory"));
    err = {};
    vzi* v = vzi_open(dir.file("c2.vzi").c_str(), OS_FILE_RDONLY, nullptr, &err, nullptr);
    ASSERT_NE(v, nullptr) << errp_msg(&err);
    EXPECT_EQ(vzi_size(v), 1u << 20);
    vzi_close(v);
}

// The project's own query reaches the source's name.
TEST(vzi_project, parameter_text_reaches_the_source) {
    temp_dir dir;
    std::ofstream(dir.file("src.img"), std::ios::binary) << std::string(1 << 20, 'q');
    write_text(dir.file("q.vzi"), project("src.img", "memory"));
    static std::string seen;
    static const vzi_raw_ops* base = vzi_get_raw_ops();
    vzi_raw_ops ops = *base;
    ops.open = [](const char* name, os_file_flags flags, void* cancel, errp* e) -> void* {
        seen = name;
        return base->open(name, flags, cancel, e);
    };
    vzi_set_raw_ops(&ops);
    errp err{};
    vzi* v = open_rw(dir.file("q.vzi") + "?sector_size=4096&flags=x&vol_idx=2", &err);
    vzi_set_raw_ops(nullptr);
    ASSERT_NE(v, nullptr) << errp_msg(&err);
    EXPECT_EQ(seen, dir.file("src.img") + "?sector_size=4096");
    vzi_close(v);
}

// A source name with credentials: the project beside the cache must keep them to reopen
// the source, so it is private and a warning says so; no log line shows the secret.
TEST(vzi_project, secrets_warned_about_and_never_logged) {
    temp_dir dir;
    std::ofstream(dir.file("src.img"), std::ios::binary) << std::string(1 << 20, 's');
    log2_set_level(nullptr, 8);
    log_capture log;
    const std::string name =
        dir.file("src.img") + "?key=S3CRETKEY42&password=PW-77XY&wcache=" + dir.file("s.cache");
    errp err{};
    vzi* v = open_rw(name, &err);
    ASSERT_NE(v, nullptr) << errp_msg(&err);
    vzi_close(v);
    const std::string proj = dir.file("s.vzi");
    EXPECT_EQ(mode_of(proj), 0600u);
    EXPECT_NE(read_text(proj).find("key=S3CRETKEY42"), std::string::npos);
    EXPECT_TRUE(log.contains("secret in the clear"));
    EXPECT_TRUE(log.contains("saved session"));
    EXPECT_FALSE(log.contains("S3CRETKEY42")) << log.text();
    EXPECT_FALSE(log.contains("PW-77XY")) << log.text();
    log.clear();
    ASSERT_EQ(vzi_create_wcache_proj(dir.file("u.vzi").c_str(), "vzp://bob:hunter2@host/disk", "c"),
              0);
    EXPECT_TRUE(log.contains("secret in the clear"));
    EXPECT_FALSE(log.contains("hunter2")) << log.text();
    EXPECT_EQ(mode_of(dir.file("u.vzi")), 0600u);
    log.clear();
    ASSERT_EQ(vzi_create_wcache_proj(dir.file("plain.vzi").c_str(), "/dev/sdz", "c"), 0);
    EXPECT_FALSE(log.contains("secret in the clear"));
}

TEST(vzi_project, names_the_driver_takes) {
    EXPECT_TRUE(vzi_is_vzi_name("/x/p.vzi"));
    EXPECT_TRUE(vzi_is_vzi_name("/x/P.VZI?sector_size=4096"));
    EXPECT_TRUE(vzi_is_vzi_name("/dev/sda?wcache="));
    EXPECT_FALSE(vzi_is_vzi_name("/x/p.vzi.img"));
    EXPECT_FALSE(vzi_is_vzi_name("/dev/sda?wcache_read=1"));
}

}  // namespace
