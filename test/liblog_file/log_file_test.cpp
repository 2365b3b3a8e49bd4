// The log file of a context: line form, size limit and newest-half rewrite, reopen after
// the file disappears, pruning of older files, modes, the key and the refusals.
#include "liblog/file/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_debug.h"
#include "libpal/os/os_exe.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void touch(const std::string& path) {
    std::ofstream(path) << "old\n";
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// A context of its own, console off, writing into a file of the test's directory.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        log_file_output_init();
        ctx_ = log2_ctx_new();
        log2_ioctl_int(ctx_, LOG2_CMD_CONSOLE_ON, 0);
        log2_ioctl_int(ctx_, LOG2_CMD_SET_PREFIX, LOG2_P_DEFAULT);
        log2_set_level(ctx_, LOG2_VERB);
    }
    void TearDown() override {
        log2_exit(ctx_);
    }
    int open_file(const std::string& path) {
        const int r = log2_ioctl(ctx_, LOG2_CMD_FILE_PATH, path.c_str(), 0);
        log2_ioctl_int(ctx_, LOG2_CMD_FILE_ON, 1);
        return r;
    }
    log_file* state() {
        return static_cast<log_file*>(log2_get_file(ctx_));
    }
    temp_dir dir_;
    log2_ctx* ctx_ = nullptr;
};

TEST_F(LogFile, LineHasTimeLevelPidThreadTagAndFileText) {
    const std::string path = dir_.file("a.log");
    ASSERT_EQ(open_file(path), 0);
    log2_printf(ctx_, LOG2_WARN, "dd_a", "src/x.cpp", 12, "work", "copied %d\n", 7);
    log2_printf(ctx_, LOG2_ERR | LOG2_F_ERRNO, "", "x.cpp", 1, nullptr, "open: ");
    const std::string text = slurp(path);
    const std::regex first("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} WARN  " +
                           std::to_string(getpid()) +
                           " --- \\[[^\\]]+\\] dd_a work\\(\\): copied 7\n");
    EXPECT_TRUE(std::regex_search(text, first)) << text;
    // No function given: no function part; the tag "tag" stands for an empty one.
    EXPECT_NE(text.find("ERROR " + std::to_string(getpid()) + " --- "), std::string::npos);
    EXPECT_NE(text.find("] tag open: "), std::string::npos) << text;
    // The console prefixes (time, thread id) are not repeated in the file text.
    EXPECT_EQ(text.find("] [" + std::to_string(gettid()) + "] "), std::string::npos);
}

TEST_F(LogFile, GrowsToTheLimitThenKeepsTheNewestHalfFromALineStart) {
    const std::string path = dir_.file("grow.log");
    ASSERT_EQ(open_file(path), 0);
    log2_ioctl_int(ctx_, LOG2_CMD_FILE_SIZE, 4096);
    chmod(path.c_str(), 0640);
    size_t largest = 0;
    bool halved = false;
    for (int i = 0; i < 200; i++) {
        log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "line %03d %s\n", i,
                    std::string(static_cast<size_t>(i % 37), 'x').c_str());
        const auto size = fs::file_size(path);
        largest = std::max<size_t>(largest, size);
        ASSERT_LT(size, 4096u);
        if (i > 0 && size < 2100)
            halved = halved || size < largest;
    }
    EXPECT_TRUE(halved);
    const std::string text = slurp(path);
    EXPECT_LE(text.size(), 4096u);
    // Starts at a line and every line is whole; the newest line is last.
    EXPECT_TRUE(std::regex_search(text, std::regex("^\\d{4}-\\d\\d-\\d\\d ")));
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        EXPECT_TRUE(std::regex_search(l, std::regex("^\\d{4}-.* INFO .* line \\d{3} x*$"))) << l;
    EXPECT_NE(text.find("line 199 "), std::string::npos);
    EXPECT_EQ(text.find("line 000 "), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the rewrite kept the mode
    // No temporary file is left beside it.
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"grow.log"});
}

TEST_F(LogFile, AKeptHalfWithoutLineFeedIsCutAfterItsFirstByte) {
    const std::string path = dir_.file("long.log");
    ASSERT_EQ(open_file(path), 0);
    log2_ioctl_int(ctx_, LOG2_CMD_FILE_SIZE, 1024);
    const std::string body(3000, 'y');
    ASSERT_EQ(log_file_write(state(), LOG2_INFO, "t", body.c_str(), 3000), 0);
    EXPECT_EQ(slurp(path), std::string(511, 'y'));  // 512 bytes read back, the first dropped
}

TEST_F(LogFile, SizeLimitBelow1024Becomes1024) {
    log2_ioctl_int(ctx_, LOG2_CMD_FILE_SIZE, 100);
    ASSERT_NE(state(), nullptr);
    EXPECT_EQ(state()->size_limit, 1024);
    log2_ioctl_int(ctx_, LOG2_CMD_FILE_SIZE, 5000);
    EXPECT_EQ(state()->size_limit, 5000);
}

TEST_F(LogFile, DeletedOrMovedFileIsCreatedAgainByTheNextLine) {
    const std::string path = dir_.file("gone.log");
    ASSERT_EQ(open_file(path), 0);
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, nullptr, "first\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, nullptr, "second\n");
    std::string text = slurp(path);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("second\n"), std::string::npos);
    fs::rename(path, dir_.file("moved.log"));
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, nullptr, "third\n");
    text = slurp(path);
    EXPECT_NE(text.find("third\n"), std::string::npos);
    EXPECT_EQ(text.find("second"), std::string::npos);
    EXPECT_EQ(slurp(dir_.file("moved.log")).find("third"), std::string::npos);
}

TEST_F(LogFile, ModeWTruncatesAndModeAAppends) {
    const std::string path = dir_.file("m.log");
    touch(path);
    ASSERT_EQ(open_file(path), 0);
    EXPECT_EQ(slurp(path), "");
    touch(path);
    ASSERT_EQ(log_file_set_mode(state(), "a"), 0);
    ASSERT_EQ(open_file(path), 0);
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, nullptr, "more\n");
    const std::string text = slurp(path);
    EXPECT_EQ(text.rfind("old\n", 0), 0u) << text;
    EXPECT_NE(text.find("more\n"), std::string::npos);
}

TEST_F(LogFile, ModeOtherThanAOrWIsRefusedAndSaysSo) {
    log2_debug_set(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_file_set_mode(log_file_of(ctx_), "append"), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    log2_debug_set(false);
    EXPECT_NE(err.find("mode append err\n"), std::string::npos);
    EXPECT_EQ(std::string(state()->mode), "w");
}

TEST_F(LogFile, VariablesInTheNameAreExpandedAndRelativeNamesLandInTheDirectory) {
    setenv("VZT_RUN", "r42", 1);
    log2_ioctl(ctx_, LOG2_CMD_FILE_DIR, (dir_.path() + "/logs/deep").c_str(), 0);
    ASSERT_EQ(open_file("run_${VZT_RUN}.log"), 0);
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, nullptr, "hello\n");
    EXPECT_NE(slurp(dir_.file("logs/deep/run_r42.log")).find("hello"), std::string::npos);
    EXPECT_EQ(std::string(state()->pattern), "run_?*.log");
    EXPECT_EQ(log2_get_file_fd(ctx_) >= 0, true);
}

TEST_F(LogFile, RelativeDirectoryIsBesideTheExecutable) {
    char exe[4096];
    ASSERT_EQ(os_exe_get_dir(exe, sizeof exe), 0);
    const std::string name = "vzt_logs_" + std::to_string(getpid());
    log2_ioctl(ctx_, LOG2_CMD_FILE_DIR, name.c_str(), 0);
    const std::string made = (fs::path(exe) / name).lexically_normal().string();
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(std::string(state()->dir), made);
    fs::remove_all(made);
}

// Older files of the same name pattern are pruned to the count, the open file among
// those kept whatever its name sorts as.
struct prune_case {
    const char* run;                  // value of the variable in the name
    std::set<std::string> remaining;  // files of the directory afterwards
};

class LogFilePrune : public LogFile, public ::testing::WithParamInterface<prune_case> {};

TEST_P(LogFilePrune, KeepsTheOpenFileAndTheNewestOthers) {
    const prune_case& c = GetParam();
    for (const char* n : {"run_1.log", "run_2.log", "run_3.log", "run_4.log", "other.txt"})
        touch(dir_.file(n));
    fs::create_directory(dir_.file("run_5.log"));  // not a file: never removed
    setenv("VZT_RUN", c.run, 1);
    log2_ioctl(ctx_, LOG2_CMD_FILE_DIR, dir_.path().c_str(), 0);
    ASSERT_EQ(open_file("run_${VZT_RUN}.log"), 0);
    log2_ioctl_int(ctx_, LOG2_CMD_FILE_COUNT, 3);
    EXPECT_EQ(names_in(dir_.path()), c.remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LogFilePrune,
    ::testing::Values(
        prune_case{"9", {"run_9.log", "run_4.log", "run_3.log", "other.txt", "run_5.log"}},
        // Sorts first (as a process id of fewer digits does): still kept.
        prune_case{"0", {"run_0.log", "run_4.log", "run_3.log", "other.txt", "run_5.log"}}));

TEST_F(LogFile, NoPruningWithoutDirectoryOrFixedPartOrCountAboveOne) {
    for (const char* n : {"a.log", "b.log", "c.log"})
        touch(dir_.file(n));
    setenv("VZT_RUN", "z.log", 1);
    // A name made only of a variable would match every file of the directory.
    log2_ioctl(ctx_, LOG2_CMD_FILE_DIR, dir_.path().c_str(), 0);
    ASSERT_EQ(open_file("${VZT_RUN}"), 0);
    log2_ioctl_int(ctx_, LOG2_CMD_FILE_COUNT, 2);
    EXPECT_EQ(names_in(dir_.path()).size(), 4u);
    // A count of 1 prunes nothing either.
    ASSERT_EQ(open_file("${VZT_RUN}.log"), 0);
    log2_ioctl_int(ctx_, LOG2_CMD_FILE_COUNT, 1);
    EXPECT_EQ(names_in(dir_.path()).size(), 5u);
}

TEST_F(LogFile, NoPruningWithoutADirectory) {
    for (const char* n : {"p_1.log", "p_2.log", "p_3.log"})
        touch(dir_.file(n));
    setenv("VZT_RUN", "9", 1);
    ASSERT_EQ(open_file(dir_.path() + "/p_${VZT_RUN}.log"), 0);
    log2_ioctl_int(ctx_, LOG2_CMD_FILE_COUNT, 2);
    EXPECT_EQ(names_in(dir_.path()).size(), 4u);
}

TEST_F(LogFile, KeyIsNotAppliedSaidOnceAndNeverShown) {
    const std::string path = dir_.file("k.log");
    ASSERT_EQ(open_file(path), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_CMD_FILE_KEY, "s3cr3t-value", 0), -1);
    log2_ioctl(ctx_, LOG2_CMD_FILE_KEY, "s3cr3t-value", 0);
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, nullptr, "clear\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos);
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1);  // once per process
    EXPECT_NE(slurp(path).find("clear\n"), std::string::npos);
    // Too long: refused, no key kept.
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_CMD_FILE_KEY, std::string(128, 'k').c_str(), 0), -1);
    EXPECT_EQ(state()->key[0], '\0');
}

TEST_F(LogFile, RefusalsLeaveNoFile) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_file(dir_.file("cap.pcap")), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not available in this build"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.file("cap.pcap")));
    touch(dir_.file("plain"));
    EXPECT_EQ(open_file(dir_.file("plain/x.log")), -1);  // under a file: cannot be made
    EXPECT_EQ(open_file(""), -1);
    EXPECT_EQ(state()->path[0], '\0');
    // With no file the lines go nowhere and nothing fails.
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, nullptr, "dropped\n");
    EXPECT_EQ(log_file_write(state(), LOG2_INFO, "t", "x\n", 2), 0);
    EXPECT_EQ(log2_get_file_fd(ctx_), -1);
}

TEST_F(LogFile, AFailingWriteIsRetriedOnceThenReported) {
    ASSERT_EQ(open_file("/dev/full"), 0);
    log2_debug_set(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_file_write(state(), LOG2_INFO, "t", "x\n", 2), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    log2_debug_set(false);
    EXPECT_NE(err.find("log_file_write: fwrite error\n"), std::string::npos);
    EXPECT_EQ(state()->stream, nullptr);  // the next line opens it again
    EXPECT_EQ(log_file_write(state(), LOG2_INFO, "t", "x\n", 2), -1);
}

TEST_F(LogFile, ExitClosesTheFile) {
    ASSERT_EQ(open_file(dir_.file("e.log")), 0);
    log2_ctx* other = log2_ctx_new();
    log2_ioctl(other, LOG2_CMD_FILE_PATH, dir_.file("e2.log").c_str(), 0);
    EXPECT_GE(log2_get_file_fd(other), 0);
    EXPECT_EQ(log2_exit(other), 0);
    EXPECT_TRUE(fs::exists(dir_.file("e2.log")));
}

}  // namespace
