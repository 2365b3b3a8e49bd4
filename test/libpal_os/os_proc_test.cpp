// Processes: output capture of both pipes, exit results, status decoding, descriptors
// the child must not inherit, the write mode, /proc look-ups, the power words through
// an injected runner, and (as root, in forked children) privileges, limits and the
// daemon start.
#include "libpal/os/os_proc.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Copies a string owned by the library and releases it. Null becomes "<null>", so a test can tell
// "no text at all" from an empty string.
std::string take(char* s) {
    std::string r = s != nullptr ? s : "<null>";
    os_free(s);
    return r;
}

struct run_result {
    int code;
    std::string out, err;
};

// Runs either form of the capture call, which share one signature, and takes over both output
// strings.
run_result run(int (*fn)(const char*, const char*, char**, char**), const char* cmd) {
    char *out = nullptr, *err = nullptr;
    const int code = fn(cmd, "", &out, &err);
    return {code, take(out), take(err)};
}

TEST(Proc, ModeMustBeReadOrWrite) {
    // Only the exact words "r" and "w" are accepted; even "rb", which fopen would take, is refused
    // before anything is started.
    for (const char* mode : {"rw", "", "R", "rb"}) {
        errno = 0;
        EXPECT_EQ(os_popen("true", mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
}

TEST(Proc, ShellFormCapturesBothStreamsAndTheExitCode) {
    // The redirection and the exit are shell syntax, so this command works only in the form that
    // goes through a shell.
    const run_result r = run(os_popen_run, "echo hi; echo oops >&2; exit 3");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(run(os_popen_run, "true").out, "<null>");  // nothing written: no text
}

TEST(Proc, WordFormPassesQuotedWordsWhole) {
    // printf reuses its format for each remaining word, so every argument appears once, followed
    // by a bar, and the word boundaries become visible.
    const run_result r = run(os_popen_run2, "printf \"%s|\" \"a b\" c '$HOME'");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "a b|c|'$HOME'|");  // no shell: nothing expanded, no quotes but "
}

TEST(Proc, MissingProgramGivesTheErrnoOfTheStart) {
    // The result is the error number of the failed start, in the same place as an exit code:
    // ENOENT is 2, which a program ending with status 2 would also give.
    EXPECT_EQ(run(os_popen_run2, "vz_no_such_program_here --x").code, ENOENT);
    EXPECT_EQ(run(os_popen_run2, "/nonexistent/dir/tool").code, ENOENT);
    EXPECT_EQ(os_popen2("", "r"), nullptr);  // no program word
}

TEST(Proc, LargeOutputOnBothPipesDoesNotStall) {
    // 300000 bytes exceed the usual 65536-byte capacity of a Linux pipe. A reader that drained
    // standard output to its end first would wait for the shell to exit, while the shell waited
    // for room in the error pipe.
    const run_result r = run(os_popen_run,
                             "head -c 300000 /dev/zero | tr '\\0' a; "
                             "head -c 300000 /dev/zero | tr '\\0' b >&2");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string(300000, 'a'));
    EXPECT_EQ(r.err, std::string(300000, 'b'));
}

TEST(Proc, ChildDoesNotInheritDescriptors) {
    const int fd = open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(fd, 0);
    // dup2 gives a copy without the close-on-exec flag, and the fixed number 57 lets the shell
    // command name the descriptor.
    ASSERT_EQ(dup2(fd, 57), 57);
    const run_result r =
        run(os_popen_run, "if [ -e /proc/self/fd/57 ]; then echo open; else echo closed; fi");
    EXPECT_EQ(r.out, "closed\n");
    close(57);
    close(fd);
}

TEST(Proc, ReadModeChildDoesNotReadOurInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "secret", 6), 6);
    // With the writing end closed, a child that did read this pipe would reach its end, and the
    // test would fail instead of hanging.
    close(fds[1]);
    const int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    const run_result r = run(os_popen_run2, "cat");
    // Standard input is put back before the checks, so a failing one cannot leave later tests
    // reading from the pipe.
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "<null>");  // the child read /dev/null
    char buf[8] = {};
    // All 6 bytes must still be in the pipe, which an empty output from cat alone would not prove.
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 6);  // our input is still all there
    close(fds[0]);
}

TEST(Proc, WriteModeFeedsStandardInput) {
    temp_dir tmp;
    const std::string file = tmp.file("out.txt");
    const std::string cmd = "cat > " + file;  // a test-made path, no outside value
    os_perrno* p = os_popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(write(p->fd, "hello", 5), 5);
    // Closing ends the child's input, so cat finishes. The file may be read only after this call.
    EXPECT_EQ(os_pclose(p), 0);
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "hello");
}

TEST(Proc, KilledChildGivesItsSignal) {
    os_perrno* p = os_popen2("sleep 30", "r");
    ASSERT_NE(p, nullptr);
    log_capture cap;
    // A running child also answers 0, so this value alone does not tell it from one that ended
    // successfully.
    EXPECT_EQ(os_perrno_get(p), 0);  // still running
    // A wait limit of 0 ms looks once and gives up with -1, leaving the child running.
    EXPECT_EQ(os_perrno_wait(p, 0), -1);
    EXPECT_TRUE(cap.contains("timeout_ms=0..."));
    EXPECT_EQ(os_proc_kill(static_cast<uint32_t>(p->pid)), 1);
    // The bare signal number, 9, and not the shell's 128 + 9. It therefore looks like an exit
    // status of 9; the log line makes the difference.
    EXPECT_EQ(os_perrno_wait(p, 10000), SIGKILL);
    EXPECT_TRUE(cap.contains("killed by the 9 signal"));
    EXPECT_EQ(os_perrno_wait(p, 0), SIGKILL);  // kept once done
    EXPECT_EQ(os_pclose(p), 0);
}

TEST(Proc, StatusDecoding) {
    struct row {
        int status;
        int want;
        const char* log;
    };
    // Raw Linux wait statuses. An exit code sits in the second byte, so 0x0300 is 3; a killing
    // signal sits in the low bits. A low byte of 0x7f means stopped, with the signal above it:
    // 0x137f gives 0x13, which is 19. The last row, 0xffff, is the status of a continued child,
    // which is neither and gives -1.
    const row rows[] = {
        {0x0300, 3, nullptr},
        {0x0000, 0, nullptr},
        {SIGTERM, SIGTERM, "[cmd] pid=7 killed by the 15 signal"},
        {0x137f, 0x13, "[cmd] pid=7 stop by the 19 signal"},
        {0xffff, -1, "[cmd] pid=7 wait_ret status=0xffff"},
    };
    for (const auto& r : rows) {
        // A new capture for each row, so that text from an earlier row cannot satisfy this one.
        log_capture cap;
        EXPECT_EQ(os_waitpid_status_2_eno(7, r.status, "cmd"), r.want) << r.status;
        if (r.log != nullptr)
            EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        else
            EXPECT_EQ(cap.text(), "");
    }
    log_capture cap;
    // A null command name is allowed and is logged as empty brackets.
    os_waitpid_status_2_eno(1, SIGKILL, nullptr);
    EXPECT_TRUE(cap.contains("[] pid=1 killed by the 9 signal"));
}

TEST(Proc, SystemRunsTheShell) {
    // Already decoded: the C library's system would return the raw status 0x0500.
    EXPECT_EQ(os_system("exit 5"), 5);
    EXPECT_EQ(os_system("true"), 0);
}

TEST(Proc, ReadAllStopsEachChunkAtANul) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "ab\0cd", 5), 5);
    // The read goes on until the end of the pipe, which comes only when no writing end is open.
    close(fds[1]);
    EXPECT_EQ(take(os_fd_read_all(fds[0])), "ab");
    close(fds[0]);
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    // Nothing written gives null rather than an empty string.
    EXPECT_EQ(os_fd_read_all(fds[0]), nullptr);
    close(fds[0]);
}

// The runner is a plain function pointer and can carry no state of its own, so the words it
// receives are collected here.
std::vector<std::string> g_power_words;
int record_power(const char* cmd) {
    g_power_words.emplace_back(cmd);
    return 0;
}

TEST(Proc, PowerWordsGoThroughTheRunner) {
    // Must come before the first os_power call: with the normal runner in place, the words would
    // really halt or restart the machine. Only EXPECT checks stand before the runner is put back,
    // because an ASSERT would leave the test early and skip that step.
    const os_power_runner before = os_power_set_runner(record_power);
    // Numbers outside 0 to 2 return 0 and reach no runner.
    EXPECT_EQ(os_power(3), 0);
    EXPECT_EQ(os_power(-1), 0);
    EXPECT_TRUE(g_power_words.empty());
    EXPECT_EQ(os_power(0), 1);
    EXPECT_EQ(os_power(1), 1);
    EXPECT_EQ(os_power(2), 1);
    EXPECT_EQ(g_power_words, (std::vector<std::string>{"halt", "poweroff", "reboot"}));
    os_power_set_runner(before);
    EXPECT_EQ(os_hibernate_disable(), 0);
    EXPECT_EQ(os_hibernate_restore(), 0);
}

TEST(Proc, ProcLookups) {
    const auto self = static_cast<uint32_t>(getpid());
    EXPECT_EQ(os_proc_getpid(), static_cast<int32_t>(self));
    EXPECT_EQ(os_proc_exists(self), 1);
    // 2147483632 is far above the largest process id Linux hands out, so no process can have it.
    EXPECT_EQ(os_proc_exists(0x7ffffff0u), 0);
    char exe[4096];
    ASSERT_EQ(os_proc_exe(self, exe), 0);
    char link[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    ASSERT_GT(n, 0);
    link[n] = '\0';
    EXPECT_STREQ(exe, link);
    EXPECT_EQ(os_proc_exe(0x7ffffff0u, exe), -1);

    // The look-up is by bare program name, without the directory. The list belongs to the caller,
    // and it is searched rather than compared because other processes may run the same program.
    vector_u32* found = os_proc_find(strrchr(link, '/') + 1);
    ASSERT_NE(found, nullptr);
    EXPECT_GE(vector_u32_find(found, self), 0);
    vector_u32_free(found);

    // tail -f never ends by itself, so the child stays alive for the look-ups and has to be killed
    // below.
    os_perrno* p = os_popen2("tail -f /dev/null \"two words\"", "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    const auto child = static_cast<uint32_t>(p->pid);
    // The child may not have reached exec yet: wait for its new command line.
    for (int i = 0; i < 5000; i++) {
        if (os_proc_cmdline(child, line, sizeof line) == 0 && strncmp(line, "tail", 4) == 0)
            break;
        usleep(1000);
    }
    // The words are joined by blanks and the quotes are gone, so the original word boundaries
    // cannot be recovered from this text.
    EXPECT_STREQ(line, "tail -f /dev/null two words");
    char tiny[8];
    log_capture cap;
    // A line that does not fit is a failure with an empty result, not a shortened line.
    EXPECT_EQ(os_proc_cmdline(child, tiny, sizeof tiny), -1);
    EXPECT_STREQ(tiny, "");
    os_proc_kill(child);
    os_pclose(p);
}

TEST(Proc, ForkedReporter) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(STDERR_FILENO);
    fflush(stderr);
    // The child inherits the pipe as its error stream; the parent's own stream comes back right
    // after the fork.
    dup2(fds[1], STDERR_FILENO);
    const int r = os_fork_child();
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The parent's last writing end must go, or the loop below would never see the end of the
    // pipe.
    close(fds[1]);
    ASSERT_EQ(r, 0);
    char buf[256] = {};
    std::string text;
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_THAT(text, StartsWith("execl failed: "));
    int status = 0;
    // Waits for any child, so this relies on earlier tests having collected theirs.
    ASSERT_GT(waitpid(-1, &status, 0), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST(Proc, UserDatabase) {
    EXPECT_EQ(os_user_uid("root"), 0);
    EXPECT_EQ(os_user_uid("vz_no_such_user"), -1);
    EXPECT_EQ(os_is_root(), geteuid() == 0 ? 1 : 0);
    const int admin = os_admin_gid();
    // Not every system has such a group, so -1 is as valid as a real id.
    EXPECT_TRUE(admin == -1 || admin >= 0);
}

// Checks a condition in a forked child; a failure exits with the line number.
#define CHILD_CHECK(cond)                \
    do {                                 \
        if (!(cond))                     \
            _exit(100 + __LINE__ % 100); \
    } while (0)

// Skips its tests unless they run as root. The "threadsafe" style starts the test program anew for
// each child instead of only forking, so code before the EXPECT_EXIT runs again there.
class ProcRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

constexpr uid_t kNobody = 65534;

TEST_F(ProcRoot, TemporaryDropAndRestore) {
    // The ids change only in the child, so the test program itself stays root. The saved id of
    // root is what allows the way back, and the supplementary groups must return in the same
    // number and order. A failed check exits with 100 to 199, which cannot be taken for the
    // expected 0.
    EXPECT_EXIT(
        {
            // Real ids nobody, effective and saved ids root: the set-id program's state.
            CHILD_CHECK(setresgid(kNobody, 0, 0) == 0 && setresuid(kNobody, 0, 0) == 0);
            gid_t before[64];
            const int nbefore = getgroups(64, before);
            os_drop_privileges(0);
            CHILD_CHECK(geteuid() == kNobody && getegid() == kNobody);
            CHILD_CHECK(getuid() == kNobody);
            os_restore_privileges();
            CHILD_CHECK(geteuid() == 0 && getegid() == 0);
            gid_t after[64];
            CHILD_CHECK(getgroups(64, after) == nbefore);
            CHILD_CHECK(memcmp(before, after, sizeof(gid_t) * static_cast<size_t>(nbefore)) == 0);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcRoot, PermanentDropCannotBeUndone) {
    // The last check is the real proof: seteuid(0) would still succeed if the saved id were root,
    // even with the real and effective ids gone.
    EXPECT_EXIT(
        {
            CHILD_CHECK(setresgid(kNobody, 0, 0) == 0 && setresuid(kNobody, 0, 0) == 0);
            os_drop_privileges(1);
            CHILD_CHECK(geteuid() == kNobody && getuid() == kNobody);
            CHILD_CHECK(getegid() == kNobody && getgid() == kNobody);
            CHILD_CHECK(seteuid(0) != 0);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcRoot, FailedRestoreStopsTheProcess) {
    // Carrying on with the wrong ids is not allowed, so a failed restore ends in abort. The exit
    // with 0 is reached only if the call returns, and then the test fails.
    EXPECT_EXIT(
        {
            CHILD_CHECK(setresgid(kNobody, 0, 0) == 0 && setresuid(kNobody, 0, 0) == 0);
            os_drop_privileges(0);
            CHILD_CHECK(setresuid(kNobody, kNobody, kNobody) == 0);  // root is gone for good
            os_restore_privileges();
            _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "seteuid failed");
}

// Runs in a child because limits and the file mask hold for the whole process, and a lowered hard
// limit would stay for later tests.
void limits_child() {
    // Open files cannot be unlimited even for root: the hard limit is the answer.
    const struct rlimit low = {100, 200};
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
    CHILD_CHECK(os_ulimit(RLIMIT_NOFILE) == 0);
    struct rlimit now;
    CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &now) == 0);
    // The soft limit went from 100 up to the hard limit of 200, which itself did not move.
    CHILD_CHECK(now.rlim_cur == 200 && now.rlim_max == 200);
    CHILD_CHECK(os_ulimit(RLIMIT_FSIZE) == 0);
    CHILD_CHECK(getrlimit(RLIMIT_FSIZE, &now) == 0 && now.rlim_cur == RLIM_INFINITY);
    // A strict mask first, so that the 022 found afterwards must have been set by os_set_limits.
    umask(077);
    CHILD_CHECK(os_set_limits() == 0);
    CHILD_CHECK(umask(0) == 022);
    _exit(0);
}

TEST_F(ProcRoot, LimitsRaisedToTheHardLimit) {
    EXPECT_EXIT(limits_child(), ::testing::ExitedWithCode(0), "");
}

// Daemonizes and, in the daemon, reports on fd whether it is in a new session (not a
// session leader, so it cannot gain a terminal) with its standard streams on /dev/null.
void daemon_child(int fd) {
    // Read before the call, as the daemon has to be compared with the session it came from.
    const pid_t old_sid = getsid(0);
    // Only the daemon gets 0 back here. The calling process ends inside the call, and the exit
    // with 9 is left for a failure.
    if (os_daemonize() == 0) {
        struct stat null_st, in_st;
        stat("/dev/null", &null_st);
        fstat(0, &in_st);
        const bool ok = getsid(0) != old_sid && getsid(0) != getpid() &&
                        in_st.st_rdev == null_st.st_rdev && umask(0) == 0;
        const char c = ok ? 'Y' : 'N';
        (void)!write(fd, &c, 1);
        _exit(0);
    }
    _exit(9);
}

TEST(ProcDaemon, DetachesIntoANewSession) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share the pipe made here
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The exit status seen here is that of the first process, not of the daemon, whose verdict
    // arrives through the pipe.
    EXPECT_EXIT(daemon_child(fds[1]), ::testing::ExitedWithCode(0), "");
    // Without this the read below would hang if the daemon ended without a report; now it returns
    // 0 and the check fails.
    close(fds[1]);
    char seen = 0;
    EXPECT_EQ(read(fds[0], &seen, 1), 1);  // waits for the daemon's report
    EXPECT_EQ(seen, 'Y');
    close(fds[0]);
}

}  // namespace
