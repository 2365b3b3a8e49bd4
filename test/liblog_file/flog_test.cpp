// Audit files: time prefix, unbounded growth with limit 0, newest half at the limit,
// owner-only creation, appending to an existing file, refusals.
#include "liblog/file/flog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Flog, TimePrefixAndUnboundedWithLimitZero) {
    temp_dir d;
    const flog_opts o{0, FLOG_F_TIME};
    flog* f = flog_open(d.file("a.log").c_str(), &o);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(flog_printf(f, "addr %d 10.0.0.%d\n", i, i % 250), 0);
    EXPECT_EQ(flog_get_result(f), 0);
    EXPECT_EQ(flog_close(f), 0);
    const std::string text = slurp(d.file("a.log"));
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d addr 0 10.0.0.0\n")));
    EXPECT_NE(text.find(" addr 499 10.0.0.249\n"), std::string::npos);
    EXPECT_GT(text.size(), 500u * 20);
}

TEST(Flog, AtTheLimitKeepsTheNewestHalfFromALineStart) {
    temp_dir d;
    const std::string path = d.file("b.log");
    const flog_opts o{2048, 0};
    flog* f = flog_open(path.c_str(), &o);
    ASSERT_NE(f, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // new audit files are owner-only
    for (int i = 0; i < 400; i++) {
        ASSERT_EQ(flog_printf(f, "entry %04d\n", i), 0);
        ASSERT_LT(fs::file_size(path), 2048u);
    }
    const std::string text = slurp(path);
    EXPECT_LE(text.size(), 2048u);
    EXPECT_EQ(text.rfind("entry ", 0), 0u) << text.substr(0, 40);
    EXPECT_EQ(text.substr(text.size() - 11), "entry 0399\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(flog_close(f), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator{}), 1);
}

TEST(Flog, AnExistingFileIsAppendedTo) {
    temp_dir d;
    const std::string path = d.file("c.log");
    const flog_opts o{0, 0};
    flog* f = flog_open(path.c_str(), &o);
    ASSERT_NE(f, nullptr);
    // An existing file keeps what it holds: the audit file appends.
    flog_write(f, "one\n", -1);
    flog_close(f);
    f = flog_open(path.c_str(), &o);
    ASSERT_NE(f, nullptr);
    flog_write(f, "two\n", 4);
    EXPECT_EQ(slurp(path), "one\ntwo\n");
    flog_close(f);
}

TEST(Flog, Refusals) {
    temp_dir d;
    log_capture cap;
    EXPECT_EQ(flog_open(d.file("no/such/dir.log").c_str(), nullptr), nullptr);
    EXPECT_TRUE(cap.contains("fopen " + d.file("no/such/dir.log") + " error: "));
    EXPECT_EQ(flog_write(nullptr, "x", 1), -1);
    EXPECT_EQ(flog_close(nullptr), -1);
}

}  // namespace
