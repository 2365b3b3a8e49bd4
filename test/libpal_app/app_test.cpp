// The application frame: the plain start of a program without callbacks, and the
// option-driven start with its log settings, configuration file, modes and refusals.
// Each case runs in a fresh process: the frame and the platform are process-wide.
#include "libpal/app/app.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "liblog/conf/log2_init.h"
#include "liblog/log2.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_proc.h"
#include "test_support.h"

namespace {

using ::testing::ExitedWithCode;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int g_main_calls = 0;
std::string g_conf_seen;

int main_cb(int, char**) {
    g_main_calls++;
    return 0;
}

int conf_cb(const char* path) {
    g_conf_seen = path;
    return 0;
}

char* dump_cb() {
    return log2_conf_dump(nullptr);
}

void identity() {
    g_app.app_name = "apptest";
    g_app.app_ver = "1.0";
    g_app.app_ver_date = "2024-5-13";
    g_app.app_desc = "frame test";
    g_app.app_conf_file = "apptest_none.ini";
    g_app.main_proc = main_cb;
    g_app.conf_proc = conf_cb;
    g_app.log_init_file = log2_init_file;
    g_app.quiet = 1;
}

// A fatal assertion raises SIGABRT; once the platform has started, its crash handler
// takes the signal and ends the process with status 254.
bool aborted(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 254);
}

class AppFrame : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

void plain_start() {
    g_app.quiet = 0;
    char a0[] = "prog";
    char a1[] = "if=a b";
    char a2[] = "of=c";
    char* argv[] = {a0, a1, a2, nullptr};
    app_main(3, argv);
    char name[128];
    os_thread_name_get(name, sizeof name);
    const char* start = getenv("proc_start_time");
    const char* pid = getenv("pid");
    const bool ok = strcmp(g_app.cmdline, "prog \"if=a b\" of=c") == 0 && start != nullptr &&
                    strlen(start) == 14 && pid != nullptr && std::to_string(getpid()) == pid &&
                    strncmp(name, "main_", 5) == 0;
    app_exit();
    exit(ok ? 0 : 2);
}

TEST_F(AppFrame, WithoutCallbacksOnlyThePlatformAndTheStartValues) {
    EXPECT_EXIT(plain_start(), ExitedWithCode(0), "^$");  // no banner without the option start
}

TEST_F(AppFrame, MissingConfigurationFileLoadsTheDefaultName) {
    EXPECT_EXIT(
        {
            identity();
            log_capture cap;
            app_main(0, nullptr);
            const bool ok = g_main_calls == 1 && g_conf_seen == "apptest_none.ini" &&
                            cap.contains("Load default apptest_none.ini\n") &&
                            log2_get_level(nullptr) == LOG2_INFO &&
                            log2_ioctl(nullptr, LOG2_CMD_GET_LEVEL, nullptr, 0) == -1;
            exit(ok ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

TEST_F(AppFrame, ConfigurationFileThenTheLogOptions) {
    temp_dir d;
    const std::string ini = d.file("app.ini");
    std::ofstream(ini) << "[log]\nlevel=verb\nfile=" << d.file("app.log") << "\n";
    EXPECT_EXIT(
        {
            identity();
            g_app.conf_path = strdup(ini.c_str());
            g_app.log_level = strdup("noti");
            g_app.log_file = strdup(d.file("other.log").c_str());
            app_main(0, nullptr);
            log2_ioctl_int(nullptr, LOG2_CMD_CONSOLE_ON, 0);
            log2_printf(nullptr, LOG2_NOTI, "t", "f", 1, nullptr, "into the option's file\n");
            const bool ok =
                g_conf_seen == ini && log2_get_level(nullptr) == LOG2_NOTI &&
                slurp(d.file("other.log")).find("into the option's file") != std::string::npos &&
                slurp(d.file("app.log")).find("into") == std::string::npos;
            app_exit();
            exit(ok ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

TEST_F(AppFrame, BannerUnlessQuiet) {
    EXPECT_EXIT(
        {
            identity();
            g_app.quiet = 0;
            g_app.os_name = "linux";
            g_app.cpu_name = "mips";
            g_app.app_banner_extra = "extra line";
            app_main(0, nullptr);
            exit(0);
        },
        ExitedWithCode(0), "apptest-linux-mips v1.0 \\(2024-5-13\\) - frame test\nextra line\n");
}

TEST_F(AppFrame, DumpModePrintsTheSettingsAndEndsWithZero) {
    EXPECT_EXIT(
        {
            identity();
            g_app.dump_conf = 1;
            g_app.conf_dump_proc = dump_cb;
            // Standard output into standard error, where the death test can see it.
            dup2(2, 1);
            app_main(0, nullptr);
            exit(3);
        },
        ExitedWithCode(0), "log_level=info\nlog_shell_enale_out=1\n");
    EXPECT_EXIT(
        {
            identity();
            g_app.dump_conf = 1;
            app_main(0, nullptr);
            exit(3);
        },
        ExitedWithCode(0), "g_app.conf_dump_proc = NULL!");
}

TEST_F(AppFrame, ShellModesAndStartResults) {
    EXPECT_EXIT(
        {
            identity();
            g_app.shell_stdio = 5;
            g_app.shell_stdio_loop = [](int v) {
                fprintf(stderr, "loop %d\n", v);
                return 0;
            };
            app_main(0, nullptr);
            exit(3);
        },
        ExitedWithCode(0), "loop 5");
    // The console is off in this mode (VZ_SH_DBG unset), so the line goes unseen.
    EXPECT_EXIT(
        {
            identity();
            g_app.shell_connect = 1;
            app_main(0, nullptr);
        },
        aborted, "");
    EXPECT_EXIT(
        {
            identity();
            g_app.start_proc = [] { return -4; };
            app_main(0, nullptr);
            exit(3);
        },
        ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            identity();
            g_app.start_proc = [] { return 0; };
            app_main(0, nullptr);
            exit(4);
        },
        ExitedWithCode(4), "");
}

TEST_F(AppFrame, MissingIdentityIsFatal) {
    EXPECT_EXIT(
        {
            identity();
            g_app.app_ver_date = nullptr;
            app_main(0, nullptr);
        },
        aborted, "expr\\[g_app.app_ver_date!=NULL\\]: assert failed");
    EXPECT_EXIT(
        {
            identity();
            g_app.app_conf_file = nullptr;
            app_main(0, nullptr);
        },
        aborted, "g_app.app_conf_file!=NULL");
}

TEST_F(AppFrame, RelativeCrashDumpDirectoryIsBesideTheExecutable) {
    if (os_is_root() != 1)
        GTEST_SKIP() << "crash dumps are set up for the superuser only";
    temp_dir d;
    EXPECT_EXIT(
        {
            identity();
            os_panic_set_core_pattern_path(d.file("core_pattern").c_str());
            g_app.dump_dir = strdup("dumps");
            app_main(0, nullptr);
            char exe[4096];
            os_exe_get_dir(exe, sizeof exe);
            std::string want = std::string(exe);
            if (want.back() != '/')
                want += '/';
            want += "dumps";
            exit(want == os_panic_dump_dir() ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

}  // namespace
