// Crash handling and start-up: children that get stop and fatal signals show the
// handler's lines and exit statuses; core dumps land in the chosen directory by the
// pattern written (the system's pattern is put back); pl_init / pl_exit and the platform
// record.
#include "libpal/os/os_panic.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "libpal/os/os_exe.h"
#include "libpal/os/os_mac.h"
#include "libpal/os/pl_init.h"
#include "libpal/os/pl_sysinfo.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_safe.h"
#include "libpal/vfile/vzfile.h"
#include "test_support.h"

namespace {

// A file that cannot be opened gives an empty string, which the tests below read as "nothing was
// written".
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool action_is_default(int sig) {
    struct sigaction sa {};
    // A null new action makes this a pure query, so the check does not disturb the handler it
    // looks at.
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}

// A real fault: a store into a read-only page (not a null store, which the undefined
// behaviour checker would report before the fault).
void fault() {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
}

int g_callback_runs = 0;
// The callback runs in a death test's child, whose memory the parent cannot see; the line on
// stderr is what the parent matches.
void panic_callback() {
    ++g_callback_runs;
    fprintf(stderr, "panic callback ran\n");
}

// ready is cleared because an earlier test may have started the platform in this process. The
// handler then returns without logging, so the process survives the first SIGTERM and can check
// that the default action is back; a second SIGTERM would kill it.
TEST(Panic, StopSignalBeforeStartUpOnlyRestoresTheDefault) {
    EXPECT_EXIT(
        {
            pl_sysinfo.ready = 0;
            os_init();
            log_capture cap;
            raise(SIGTERM);
            _exit(cap.lines().empty() && action_is_default(SIGTERM) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// _exit(0) is reached only if the handler returns, so status 253 shows that the handler ended the
// process itself.
TEST(Panic, StopSignalAfterStartUpExits253) {
    EXPECT_EXIT(
        {
            pl_init();
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::ExitedWithCode(253), "signo=15 \\[Terminated\\] now exit!!");
}

// The version is set before start-up and must appear in the report. The pattern also fixes the
// order: signal line, then platform line, then callback output.
TEST(Panic, FaultWithoutCoreDumpsExits254) {
    EXPECT_EXIT(
        {
            str_safecopy(pl_sysinfo.version, "1.2.3");
            pl_init();
            os_panic_set_callback(panic_callback);
            fault();
        },
        ::testing::ExitedWithCode(254),
        "signo=11 \\[Segmentation fault\\].*info: os=linux arch=x64 ver=1.2.3.*panic "
        "callback ran");
    // abort() arrives as SIGABRT and ends with the same status 254 as a memory fault, so the
    // status alone does not tell the two apart; the signal line does.
    EXPECT_EXIT(
        {
            pl_init();
            abort();
        },
        ::testing::ExitedWithCode(254), "signo=6 \\[Aborted\\]");
}

// The child's exit status is the number of signals in the wrong state, so 0 means the eight listed
// ones are handled and SIGHUP still has its default action.
TEST(Panic, InstallsOneHandlerForEightSignals) {
    EXPECT_EXIT(
        {
            os_panic_init();
            int bad = 0;
            for (int sig : {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
                bad += action_is_default(sig) ? 1 : 0;
            bad += action_is_default(SIGHUP) ? 0 : 1;
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

// An ordinary temporary file takes the place of the system's pattern file. For root an empty
// directory counts as success yet sets nothing, while a relative path or one starting with a pipe
// sign is refused; after these calls both the pattern file and the dump directory must still be
// empty.
TEST(Panic, DumpDirRules) {
    temp_dir d;
    const std::string pattern = d.file("core_pattern");
    // In a child: core dumps once set up stay set up for the process.
    EXPECT_EXIT(
        {
            os_panic_set_core_pattern_path(pattern.c_str());
            int bad = 0;
            bad += os_painc_set_dump_dir("", "x") != (geteuid() == 0 ? 0 : -1);
            bad += os_panic_init_core_dump("relative/dir") != -1;
            bad += os_panic_init_core_dump("|/bin/sh") != -1;
            bad += !slurp(pattern).empty() || os_panic_dump_dir()[0] != '\0';
            if (geteuid() == 0) {
                bad += os_painc_set_dump_dir(d.path().c_str(), "test") != 0;
                // The kernel fills in program name, process id, time and core size limit. The
                // second argument, "test", does not show up in the pattern.
                bad += slurp(pattern) != d.path() + "/%e-%p-%t-%c.core";
                bad += std::string(os_panic_dump_dir()) != d.path();
                struct rlimit rl {};
                getrlimit(RLIMIT_CORE, &rl);
                // The soft limit must be lifted too: with a limit of 0 the kernel writes no core
                // file, whatever the pattern says.
                bad += rl.rlim_cur != RLIM_INFINITY;
            }
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
    // An ordinary user changes nothing.
    const std::string pattern2 = d.file("core_pattern2");
    // Root gives up its effective user id inside the child, so the refusal is exercised whoever
    // runs the test and the parent keeps its rights.
    EXPECT_EXIT(
        {
            os_panic_set_core_pattern_path(pattern2.c_str());
            if (geteuid() == 0 && seteuid(65534) != 0)
                _exit(1);
            _exit(os_painc_set_dump_dir(d.path().c_str(), "user") == -1 &&
                          os_panic_dump_dir()[0] == '\0' && slurp(pattern2).empty()
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The real pattern file: a faulting child leaves its core file in the directory. The
// system's pattern is written back whatever happens.
TEST(Panic, CoreFileLandsInTheDumpDir) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds map terabytes of shadow memory: no core files";
#endif
    const std::string kPattern = "/proc/sys/kernel/core_pattern";
    // Read before the fork, because the child changes a setting shared by the whole system.
    const std::string saved = slurp(kPattern);
    // Being root is not enough: /proc/sys can be mounted read-only, as in many containers, hence
    // the separate write check.
    if (geteuid() != 0 || saved.empty() || access(kPattern.c_str(), W_OK) != 0)
        GTEST_SKIP() << "the core pattern cannot be changed here";
    temp_dir d;
    // Neither dumps nor dumps/sub exists yet, so both levels have to be made along the way.
    const std::string dumps = d.file("dumps/sub");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pl_init();
        os_painc_set_dump_dir(dumps.c_str(), "test");
        // With core dumps set up, the process must die of the signal itself instead of exiting
        // with 254, since the kernel writes a core only for a fatal signal. The _exit(1) after it
        // would show up as a normal exit and fail the check.
        fault();
        _exit(1);
    }
    int status = 0;
    // The child must be dead before the pattern is put back, or its core could be written by the
    // old pattern.
    waitpid(pid, &status, 0);
    {
        // Restoring comes before the assertions because a failed ASSERT leaves the test at once
        // and would keep the changed pattern in the system. The inner block closes the stream, so
        // the text is flushed before it is read back.
        std::ofstream out(kPattern);
        out << saved;
    }
    EXPECT_EQ(slurp(kPattern), saved);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    struct stat st {};
    ASSERT_EQ(stat(dumps.c_str(), &st), 0) << "the handler makes the directory";
    bool found = false;
    // Polls up to 50 times, 100 ms apart, so about five seconds at most.
    for (int i = 0; i < 50 && !found; ++i) {
        const std::string listing = command_output("ls " + dumps);
        // The pattern puts the process id between dashes, so for process 1234 the search is for
        // "-1234-", which a core from another process would not match.
        found = listing.find("-" + std::to_string(pid) + "-") != std::string::npos &&
                listing.find(".core") != std::string::npos;
        if (!found)
            usleep(100000);
    }
    EXPECT_TRUE(found);
}

TEST(ConfPath, NextToTheExecutable) {
    char dir[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof dir), 0);
    char out[4096];
    const std::string conf = std::string(dir) + "/conf";
    // Clears an empty conf directory left by an interrupted run. The first expectation needs it
    // gone.
    rmdir(conf.c_str());
    EXPECT_EQ(std::string(os_conf_path(out, "a.ini")), std::string(dir) + "/a.ini");
    if (mkdir(conf.c_str(), 0755) != 0)
        GTEST_SKIP() << "cannot make " << conf;
    // The same call now gives the conf path, so the directory is looked for on each call and not
    // remembered. a.ini itself does not exist in either case.
    EXPECT_EQ(std::string(os_conf_path(out, "a.ini")), std::string(dir) + "/conf/a.ini");
    rmdir(conf.c_str());
}

// ---- platform start-up ----------------------------------------------------------------

TEST(PlInit, RunsOnceAndStopsOnce) {
    // The first pl_exit brings the child to a known stopped state, whatever earlier tests did. A
    // repeated pl_init just logs "==>" and keeps the same stdout object. Starts are not counted:
    // after two pl_init calls a single pl_exit stops the platform.
    EXPECT_EXIT(
        {
            int bad = 0;
            pl_exit();
            bad += pl_exit() != 0 || vzfile_stdout() != nullptr;
            bad += pl_init() != 0 || vzfile_stdout() == nullptr;
            vzfile* out = vzfile_stdout();
            {
                log_capture cap;
                bad += pl_init() != 0;
                bad += cap.lines().size() != 1 || cap.lines()[0].text != "==>\n" ||
                       cap.lines()[0].flags != LOG2_VERB || cap.lines()[0].tag != "pal";
            }
            bad += vzfile_stdout() != out;
            bad += pl_exit() != 0 || pl_started() != 0;
            bad += pl_init() != 0 || pl_started() != 1 || vzfile_stdout() == nullptr;
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

// The pl_exit between the two halves is needed, since pl_init on a started platform does not set
// up again and would ignore the variable. Without the variable, the level set beforehand stays.
// Environment and level change in the child alone.
TEST(PlInit, LogLevelFromTheEnvironment) {
    EXPECT_EXIT(
        {
            pl_exit();
            log2_set_level(nullptr, LOG2_INFO);
            unsetenv("VZ_ENV_LOG_LEVEL");
            pl_init();
            int bad = log2_get_level(nullptr) != LOG2_INFO;
            pl_exit();
            setenv("VZ_ENV_LOG_LEVEL", "dbg", 1);
            pl_init();
            bad += log2_get_level(nullptr) != LOG2_DBG;
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PlInit, PlatformRecord) {
    pl_init();
    EXPECT_STREQ(pl_sysinfo.os, "linux");
    EXPECT_EQ(pl_sysinfo.os_id, 2);
    EXPECT_STREQ(pl_sysinfo.arch, "x64");
    EXPECT_EQ(pl_sysinfo.arch_id, 2);
    EXPECT_EQ(pl_sysinfo.sid, os_get_mac_id());
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname
    // truncates it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_STREQ(pl_sysinfo.hostname, host[0] != '\0' ? host : "none");
    struct sysinfo si {};
    ASSERT_EQ(sysinfo(&si), 0);
    const int64_t boot = static_cast<int64_t>(time(nullptr)) - si.uptime;
    // Both sides come from clocks in whole seconds read at different moments, so they may differ
    // slightly.
    EXPECT_NEAR(static_cast<double>(pl_sysinfo.bid), static_cast<double>(boot), 3.0);
    // An earlier test may have started the platform, so the recorded time can lie well before this
    // point; the margin is an hour.
    EXPECT_NEAR(static_cast<double>(pl_sysinfo.stime), static_cast<double>(time(nullptr)), 3600.0);
    EXPECT_EQ(pl_sysinfo.ready, 1);
}

// A death test fails if its statement returns, so this also checks that pl_quit does not come
// back.
TEST(PlInit, QuitExitsWithTheStatus) {
    EXPECT_EXIT(
        {
            pl_init();
            pl_quit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
