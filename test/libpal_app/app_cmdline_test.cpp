// The command line the frame keeps and logs: cipher keys and passwords typed in operands
// are hidden before the line is stored, so no log ever shows them.
#include <gtest/gtest.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/app/app.h"
#include "test_support.h"

namespace {

// Secrets as a user types them: a device key in a query, a password in a remote URL, a
// key inside a quoted operand with a blank, a key given as its own operand.
char a0[] = "vzdd";
char a1[] = "if=/dev/sdz?alg=aes&key=00112233445566778899aabbccddeeff";
char a2[] = "of=vzp://alice:Pw-77xQ@10.0.0.9:7000/disk.img";
char a3[] = "of=/tmp/my disk.img?key=C0FFEE42&sector_size=4096";
char a4[] = "password=Hunter2Z";
char a5[] = "bs=1M";
char* g_argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
constexpr int kArgc = 6;

const char* const kSecrets[] = {"00112233445566778899aabbccddeeff", "Pw-77xQ", "C0FFEE42",
                                "Hunter2Z"};

TEST(app_cmdline, typed_keys_and_passwords_are_hidden) {
    char out[APP_CMDLINE_SIZE];
    app_join_cmdline(kArgc, g_argv, out, sizeof out);
    const std::string line(out);
    for (const char* s : kSecrets)
        EXPECT_EQ(line.find(s), std::string::npos) << s << " in " << line;
    // What is not secret stays readable: the operands, the user, the host, the options.
    for (const char* keep : {"vzdd ", "if=/dev/sdz?", "of=vzp://alice:", "@10.0.0.9:7000/disk.img",
                             "\"of=/tmp/my disk.img?", "sector_size=4096", " bs=1M"})
        EXPECT_NE(line.find(keep), std::string::npos) << keep << " not in " << line;
}

TEST(app_cmdline, the_logged_line_hides_them) {
    char saved[APP_CMDLINE_SIZE];
    std::copy(std::begin(g_app.cmdline), std::end(g_app.cmdline), saved);
    const uint8_t vb = g_app.verbose_banner, sc = g_app.show_cmdline, q = g_app.quiet;
    app_join_cmdline(kArgc, g_argv, g_app.cmdline, APP_CMDLINE_SIZE);
    g_app.verbose_banner = 1;
    g_app.show_cmdline = 1;
    g_app.quiet = 1;
    log2_set_level(nullptr, LOG2_VERB);
    {
        log_capture log;
        app_baner();
        ASSERT_TRUE(log.contains("cmdline=[vzdd ")) << log.text();
        for (const char* s : kSecrets)
            EXPECT_FALSE(log.contains(s)) << s << " logged: " << log.text();
    }
    g_app.verbose_banner = vb;
    g_app.show_cmdline = sc;
    g_app.quiet = q;
    std::copy(std::begin(saved), std::end(saved), g_app.cmdline);
}

TEST(app_cmdline, a_line_without_secrets_is_unchanged) {
    char b0[] = "vzdd", b1[] = "if=a.img", b2[] = "of=b c.img", b3[] = "bs=4k";
    char* argv[] = {b0, b1, b2, b3};
    char out[64];
    app_join_cmdline(4, argv, out, sizeof out);
    EXPECT_STREQ(out, "vzdd if=a.img \"of=b c.img\" bs=4k");
    char tiny[10];
    app_join_cmdline(4, argv, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "vzdd if=a");
}

}  // namespace
