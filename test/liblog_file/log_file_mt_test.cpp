// The log file under many threads: whole lines through the newest-half rewrites, and the
// file's control commands racing the writers.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/file/log_file.h"
#include "liblog/log2.h"
#include "test_support.h"

namespace {

TEST(LogFileConcurrency, WholeLinesThroughRewrites) {
    temp_dir d;
    log_file_output_init();
    log2_ctx* ctx = log2_ctx_new();
    log2_ioctl_int(ctx, LOG2_CMD_CONSOLE_ON, 0);
    const std::string path = d.file("mt.log");
    ASSERT_EQ(log2_ioctl(ctx, LOG2_CMD_FILE_PATH, path.c_str(), 0), 0);
    log2_ioctl_int(ctx, LOG2_CMD_FILE_ON, 1);
    log2_ioctl_int(ctx, LOG2_CMD_FILE_SIZE, 8192);
    constexpr int kThreads = 6, kLines = 400;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([ctx, t] {
            for (int i = 0; i < kLines; i++) {
                log2_printf(ctx, LOG2_INFO, "mt", "f", 1, "fn", "thread %d line %d %s\n", t, i,
                            std::string(40, static_cast<char>('a' + t)).c_str());
                if (i % 50 == 0) {
                    log2_ioctl_int(ctx, LOG2_CMD_FILE_SIZE, 8192);
                    (void)log2_get_file_fd(ctx);
                }
            }
        });
    }
    for (auto& th : ts)
        th.join();
    std::ifstream in(path);
    const std::regex line(
        "^\\d{4}-.* INFO  \\d+ --- \\[[^\\]]+\\] mt fn\\(\\): thread (\\d) line "
        "\\d+ ([a-f])\\2{39}$");
    int n = 0;
    for (std::string l; std::getline(in, l); n++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
    }
    EXPECT_GT(n, 10);
    EXPECT_LT(std::filesystem::file_size(path), 8192u);
    log2_exit(ctx);
}

}  // namespace
