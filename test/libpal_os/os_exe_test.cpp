// Executable path, command-line text and the dynamic loader.
#include "libpal/os/os_exe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

std::string self_exe() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(Exe, NameAndDirectory) {
    char buf[4096];
    ASSERT_EQ(os_exe_get_name(buf, sizeof buf), 0);
    EXPECT_EQ(buf, self_exe());
    ASSERT_EQ(os_exe_get_dir(buf, sizeof buf), 0);
    const std::string exe = self_exe();
    // For "/a/b/test" this is "/a/b/": the + 1 keeps the slash.
    EXPECT_EQ(buf, exe.substr(0, exe.rfind('/') + 1));  // with the trailing separator
}

// Restores the working directory on destruction.
class cwd_guard {
public:
    // The working directory belongs to the whole process, so a test that changes it must put it
    // back for the tests that follow.
    cwd_guard() {
        EXPECT_NE(getcwd(saved_, sizeof saved_), nullptr);
    }
    ~cwd_guard() {
        EXPECT_EQ(chdir(saved_), 0);
    }

private:
    char saved_[PATH_MAX];
};

TEST(Exe, StartedPathMadeAbsolute) {
    temp_dir tmp;
    // Only the directory is created, never a file named tool: the path's directory must exist, the
    // program itself need not. That is why "missing/tool" fails below.
    ASSERT_EQ(mkdir(tmp.file("bin").c_str(), 0755), 0);
    char real[PATH_MAX];
    // The results are resolved paths, so the expected ones must be too, in case the temporary path
    // runs through a link.
    ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
    // Declared after tmp and so destroyed before it: the process has left the directory by the
    // time tmp is destroyed.
    cwd_guard g;
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    char buf[4096];
    const struct {
        const char* started;
        std::string want;
    } rows[] = {
        {"./tool", std::string(real) + "/tool"},
        {"tool", std::string(real) + "/tool"},
        {"bin/../bin/tool", std::string(real) + "/bin/tool"},
        {"/opt/x/tool", "/opt/x/tool"},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(os_exe_name_from_started(r.started, buf, sizeof buf), 0) << r.started;
        EXPECT_EQ(buf, r.want) << r.started;
    }
    log_capture cap;
    EXPECT_EQ(os_exe_name_from_started("missing/tool", buf, sizeof buf), -1);
    EXPECT_TRUE(cap.contains("realpath ["));
}

TEST(Exe, ChdirToTheExecutableDirectory) {
    cwd_guard g;
    ASSERT_EQ(os_chdir_exe_dir(), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string exe = self_exe();
    // getcwd gives no trailing slash, so the one before the file name is cut off here.
    EXPECT_EQ(std::string(cwd), exe.substr(0, exe.rfind('/')));
}

TEST(Exe, ArgumentsAsOneLine) {
    const char* argv[] = {"a", "b c"};
    char out[64];
    // A blank follows every argument, the last one included, and an argument that contains a blank
    // is quoted.
    EXPECT_STREQ(os_args_to_cmdline(2, argv, out, sizeof out), "a \"b c\" ");
    char small[4];
    log_capture cap;
    // "a " alone would fit into 4 bytes, but a line that does not fit as a whole gives an empty
    // text, not a part of it.
    EXPECT_STREQ(os_args_to_cmdline(2, argv, small, sizeof small), "");
}

TEST(Exe, LoaderOpensFindsAndCloses) {
    void* h = os_dlopen2("libm.so.6");
    ASSERT_NE(h, nullptr);
    auto* cosine = reinterpret_cast<double (*)(double)>(os_dlsym(h, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(os_dlsym(h, "no_such_symbol_here"), nullptr);
    // Asked right after the failed lookup, while the loader still holds its message.
    EXPECT_NE(os_dlerror(), nullptr);
    os_dlclose(h);
}

TEST(Exe, LoaderFailuresAreLogged) {
    log_capture cap;
    EXPECT_EQ(os_dlopen2("libvz_no_such_library.so"), nullptr);
    EXPECT_TRUE(cap.contains("dll=libvz_no_such_library.so"));
    EXPECT_TRUE(cap.contains("os_dlopen libvz_no_such_library.so error: "));
    for (const auto& l : cap.lines())
        EXPECT_EQ(l.flags & 0xff, 8);
    // Never from the working directory.
    EXPECT_EQ(os_dlopen("./libm.so.6"), nullptr);
    // dlopen takes a name with a slash as a path, relative to the working directory, so a slash
    // further in must be refused just like a leading "./".
    EXPECT_EQ(os_dlopen("lib/libm.so.6"), nullptr);
    // Null arguments are failed checks.
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
    // Closing null must return normally and leave only a log line.
    os_dlclose(nullptr);
    EXPECT_TRUE(cap.contains("expr[h && name]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[h]: assert failed"));
}

}  // namespace
