// Console helpers: the colour table, colour only on a terminal (a pseudo-terminal here),
// the 8191-character cut of the formatted form, and the key wait without a terminal.
#include "libpal/env/os_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

// What a stream writes, read back from a temporary file.
std::string written(void (*write)(FILE*)) {
    // A temporary file is not a terminal, so text written through this helper has to arrive
    // without colour codes.
    FILE* f = tmpfile();
    EXPECT_NE(f, nullptr);
    write(f);
    fflush(f);
    // A stream has to be repositioned between writing and reading, and the text starts at the
    // beginning.
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Codes 1 and 42 get the same escape as code 4, so a code without its own colour still yields a
// usable string.
TEST(Console, EscapeTable) {
    const struct {
        int code;
        const char* escape;
    } rows[] = {{0, ""},         {2, "\033[07;37m"}, {3, "\033[32m"},    {4, "\033[37m"},
                {5, "\033[36m"}, {7, "\033[01;33m"}, {8, "\033[01;31m"}, {9, "\033[01;07;31m"},
                {1, "\033[37m"}, {42, "\033[37m"}};
    for (const auto& r : rows)
        EXPECT_STREQ(os_color_escape(r.code), r.escape) << r.code;
}

TEST(Console, NoColourOffATerminal) {
    EXPECT_EQ(written([](FILE* f) { os_color_fputs(f, 0, "plain"); }), "plain");
    EXPECT_EQ(written([](FILE* f) { os_color_fputs(f, 8, "red"); }), "red");
}

TEST(Console, ColourOnATerminal) {
    // The test holds the master side and reads there what is written to the slave, which counts as
    // a terminal. O_NOCTTY keeps it from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    FILE* tty = fdopen(slave, "w");
    ASSERT_NE(tty, nullptr);
    os_color_fputs(tty, 4, "hi");
    // Colour 0 adds neither an escape nor a reset, so "|x" follows the first reset directly.
    os_color_fputs(tty, 0, "|x");
    // Without the flush the text could stay in the stream's buffer and the read below would block.
    fflush(tty);
    const std::string want = "\033[37mhi\033[0m|x";
    std::string got;
    char buf[256];
    // A read may return only part of the text, and one more read after the full length would
    // block.
    while (got.size() < want.size()) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, want);
    // Closes the slave descriptor too, as fdopen handed it to the stream.
    fclose(tty);
    close(master);
}

TEST(Console, PrintfCutsAt8191) {
    // The string is built inside the lambda because only a lambda without captures converts to the
    // function pointer that written takes.
    const std::string out = written([](FILE* f) {
        const std::string big(10000, 'z');
        os_console_printf(f, 0, "%s", big.c_str());
    });
    EXPECT_EQ(out, std::string(8191, 'z'));
    EXPECT_EQ(written([](FILE* f) { os_console_printf(f, 3, "n=%d", 5); }), "n=5");
}

TEST(Console, KeyWaitNeedsATerminal) {
    // Keeps the real standard input so that it can be put back after the test.
    const int saved = dup(STDIN_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    dup2(devnull, STDIN_FILENO);
    EXPECT_EQ(os_wait_key(), -1);
    char line[16];
    EXPECT_EQ(os_gets(line, sizeof line), nullptr);  // end of input
    dup2(saved, STDIN_FILENO);
    close(devnull);
    close(saved);
    // Clears the end-of-file state that os_gets left on stdin, which would otherwise outlast the
    // restored descriptor.
    clearerr(stdin);
}

}  // namespace
