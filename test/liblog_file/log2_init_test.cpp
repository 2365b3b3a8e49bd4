// The log set-up from ini texts, fixture files and the environment; the settings record
// and its text.
#include "liblog/conf/log2_init.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "liblog/file/log_file.h"
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log2_debug.h"
#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every configuration of these tests gets a context of its own: the default is made and
// marked configured first, as after the command's own set-up.
class LogInit : public ::testing::Test {
protected:
    void SetUp() override {
        log2_ctx_get(nullptr);
        log2_default_mark().store(LOG2_MARK_CONFIGURED);
    }
    void TearDown() override {
        if (ctx_ != nullptr && ctx_ != log2_default_peek())
            log2_exit(ctx_);
        log2_debug_set(false);
        unsetenv("VZDBGLOG");
    }
    log2_ctx* init(const std::string& text, const char* name = nullptr) {
        ctx_ = log2_init_str(text.c_str(), name);
        EXPECT_NE(ctx_, log2_default_peek());
        log2_ioctl_int(ctx_, LOG2_CMD_CONSOLE_ON, 0);
        return ctx_;
    }
    log2_conf_rec rec() {
        log2_conf_rec r{};
        log2_conf_get(ctx_, &r);
        return r;
    }
    temp_dir dir_;
    log2_ctx* ctx_ = nullptr;
};

struct key_case {
    const char* what;
    const char* ini;
    const char* name;  // section suffix, or null
    int level;
    unsigned prefix;
    int file_size;
};

class LogInitKeys : public LogInit, public ::testing::WithParamInterface<key_case> {};

TEST_P(LogInitKeys, AppliesTheSection) {
    const key_case& c = GetParam();
    init(c.ini, c.name);
    const log2_conf_rec r = rec();
    EXPECT_EQ(r.level, c.level) << c.what;
    EXPECT_EQ(r.prefix, c.prefix) << c.what;
    EXPECT_EQ(r.file_size, c.file_size) << c.what;
    EXPECT_EQ(r.console_on, 0) << c.what;
    EXPECT_EQ(r.file_on, 0) << c.what;
}

constexpr int kDef = LOG_FILE_DEFAULT_LIMIT;

INSTANTIATE_TEST_SUITE_P(
    Table, LogInitKeys,
    ::testing::Values(
        key_case{"no log section", "[other]\nlevel=verb\nflags=file\n", nullptr, 7, 0x27, kDef},
        key_case{"empty values", "[log]\nlevel=\nflags=\nfile_size=\n", nullptr, 7, 0x27, kDef},
        key_case{"level", "[log]\nlevel=verb\n", nullptr, 8, 0x27, kDef},
        key_case{"unknown level", "[log]\nlevel=loud\n", nullptr, 7, 0x27, kDef},
        key_case{"flags", "[log]\nflags=time|file\n", nullptr, 7, 0x3a, kDef},
        key_case{"flags without colour", "[log]\nflags=no_colour|tid\n", nullptr, 7, 0x01, kDef},
        key_case{"named section", "[log]\nlevel=crit\n[log_x]\nlevel=err\n", "x", 3, 0x27, kDef},
        key_case{"named section missing", "[log]\nlevel=crit\n", "x", 7, 0x27, kDef},
        key_case{"size 1k refused", "[log]\nfile_size=1k\n", nullptr, 7, 0x27, kDef},
        key_case{"size 4k", "[log]\nfile_size=4k\n", nullptr, 7, 0x27, 4096},
        key_case{"size 2m", "[log]\nfile_size=2m\n", nullptr, 7, 0x27, 2 * 1048576},
        key_case{"size past 32 bits held", "[log]\nfile_size=5g\n", nullptr, 7, 0x27, INT_MAX},
        key_case{"size no number", "[log]\nfile_size=lots\n", nullptr, 7, 0x27, kDef},
        key_case{"comments and blanks", "; c\n[log]\n# s\n  level = info ; why\n", nullptr, 6, 0x27,
                 kDef}),
    [](const ::testing::TestParamInfo<key_case>& p) {
        std::string n = p.param.what;
        for (char& ch : n)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST_F(LogInit, RefusedFileSizeIsLoggedAsAWarning) {
    init("[log]\nfile_size=1k\n");
    EXPECT_NE(std::string(log2_get_recent(ctx_))
                  .find("log2_ioctl log.file_size=1024 (must>=2048 error)\n"),
              std::string::npos);
}

TEST_F(LogInit, FileKeysOpenTheFileInTheDirectoryAndWriteVerbLines) {
    setenv("VZT_RUN", "77", 1);
    init("[log]\nlevel=verb\nfile_dir=" + dir_.path() + "/logs\nfile=run_${VZT_RUN}.log\n" +
         "max_num_file=2\nfile_size=4k\n");
    const log2_conf_rec r = rec();
    const std::string path = dir_.file("logs/run_77.log");
    EXPECT_EQ(r.file_on, 1);
    EXPECT_EQ(std::string(r.file_path), path);
    EXPECT_EQ(r.file_size, 4096);
    log2_printf(ctx_, LOG2_VERB, "t", "f", 1, "fn", "verbose\n");
    EXPECT_NE(slurp(path).find("VERB "), std::string::npos);
}

TEST_F(LogInit, FileModeAppendIsRefusedAndWIsKept) {
    log2_debug_set(true);
    testing::internal::CaptureStderr();
    init("[log]\nfile_mode=append\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mode append err\n"), std::string::npos);
    EXPECT_EQ(std::string(log_file_of(ctx_)->mode), "w");
}

TEST_F(LogInit, FileModeAAppendsToTheFile) {
    const std::string path = dir_.file("a.log");
    std::ofstream(path) << "kept\n";
    init("[log]\nfile_mode=a\nfile=" + path + "\n");
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, nullptr, "added\n");
    const std::string text = slurp(path);
    EXPECT_EQ(text.rfind("kept\n", 0), 0u);
    EXPECT_NE(text.find("added\n"), std::string::npos);
}

TEST_F(LogInit, WithVzdbglogEveryKeyIsEchoedButTheKeyAndPasswordsAreNot) {
    setenv("VZDBGLOG", "", 1);
    testing::internal::CaptureStderr();
    init(
        "[log]\nlevel=info\nflags=time\nsyslog=udp://admin:hunter2@10.0.0.1:514\n"
        "bsvlog=udps://ops:pa55@10.0.0.2\nfile=" +
        dir_.file("k.log") + "\nkey=T0PS3CRET\nmax_num_file=3\n");
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, nullptr, "goes on\n");
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* want :
         {"conf=[<ini text, ", "log.level=info\n", "log.flags=time\n",
          "log_flags_2_int=time 0x22\n", "log.syslog=udp://admin:", "log.bsvlog=udps://ops:",
          "log.file=", "log_file_path=", "log.max_num_file=3\n",
          "syslog output is not available in this build\n",
          "network log is not available in this build\n"})
        EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
    for (const char* secret : {"T0PS3CRET", "hunter2", "pa55"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;
    // Logging goes on into the file.
    EXPECT_NE(slurp(dir_.file("k.log")).find("goes on\n"), std::string::npos);
    EXPECT_EQ(rec().syslog_on, 0);
}

TEST_F(LogInit, SetUpPrintsAreOffWithoutVzdbglogOrDebug) {
    testing::internal::CaptureStderr();
    init("[log]\nlevel=info\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    log2_exit(ctx_);
    log2_default_mark().store(LOG2_MARK_CONFIGURED);
    testing::internal::CaptureStderr();
    init("[log]\ndebug=1\nlevel=info\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("log.debug=1\n"), std::string::npos);
    EXPECT_NE(err.find("log.level=info\n"), std::string::npos);
}

TEST_F(LogInit, FixtureFilesAndMissingFiles) {
    const std::string ini = dir_.file("vzdd.ini");
    std::ofstream(ini) << "; vzdd log settings\n[log]\nlevel=noti\nflags=time|tid|func|file\n"
                          "file="
                       << dir_.file("vzdd.log") << "\nfile_size=8k\n";
    ctx_ = log2_init_file(ini.c_str(), nullptr);
    log2_ioctl_int(ctx_, LOG2_CMD_CONSOLE_ON, 0);
    log2_conf_rec r = rec();
    EXPECT_EQ(r.level, 5);
    EXPECT_EQ(r.prefix, 0x3fu);
    EXPECT_EQ(r.file_size, 8192);
    EXPECT_TRUE(fs::exists(dir_.file("vzdd.log")));
    log2_exit(ctx_);

    log2_debug_set(true);
    log2_default_mark().store(LOG2_MARK_CONFIGURED);
    testing::internal::CaptureStderr();
    ctx_ = log2_init_file(dir_.file("none.ini").c_str(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("conf_load [" + dir_.file("none.ini") + "] failed\n"), std::string::npos);
    r = rec();
    EXPECT_EQ(r.level, 7);
    EXPECT_EQ(r.file_on, 0);
    testing::internal::CaptureStderr();
    log2_ctx* other = log2_init_imp("json_str", "{}", nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("type [json_str] error\n"),
              std::string::npos);
    log2_exit(other);
}

const char* syslog_url(log2_ctx*) {
    return "tcp://admin:hunter2@10.0.0.1:601";
}

TEST_F(LogInit, DumpListsTheSettingsQuotedAndHidden) {
    const std::string path = dir_.file("my log.txt");
    init("[log]\nlevel=warn\nfile=" + path + "\nfile_size=64k\n");
    static const log2_conf_url_ops ops{syslog_url, nullptr};
    log2_conf_set_url_ops(&ops);
    char* text = log2_conf_dump(ctx_);
    log2_conf_set_url_ops(nullptr);
    ASSERT_NE(text, nullptr);
    const std::string want =
        "log_level=warn\nlog_shell_enale_out=0\nlog_file_enale_out=1\n"
        "log_file_name='" +
        path +
        "'\nlog_file_max_size=65536\nlog_syslog_enale_out=0\n"
        "log_syslog_url=tcp://admin:_@10.0.0.1:601\nlog_bsvlog_url=''\n";
    EXPECT_EQ(std::string(text), want);
    os_free(text);
}

// The choice of context in a fresh process each: the first configuration takes the
// default context, made now or earlier by a log call; the next one a new context.
TEST(LogInitContext, FirstTakesTheDefaultSecondANewOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log2_ctx* a = log2_init_str("[log]\nlevel=info\n", nullptr);
            log2_ctx* b = log2_init_str("[log]\nlevel=err\n", nullptr);
            const bool ok = a == log2_default_peek() && b != a && log2_get_level(a) == 6 &&
                            log2_get_level(b) == 3;
            exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            log2_printf(nullptr, LOG2_VERB, "t", "f", 1, nullptr, "made lazily\n");
            log2_ctx* made = log2_default_peek();
            log2_ctx* a = log2_init_str(nullptr, nullptr);
            exit(made != nullptr && a == made ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
