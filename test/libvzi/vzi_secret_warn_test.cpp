// A project file that stores a key or password: the user is told at the console's
// default level (err), once per project however often it is written, with the file
// and that it is owner-only, never with the secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "libvzi/vzi.h"
#include "test_support.h"

namespace {

std::vector<captured_line> project_warnings(const log_capture& log) {
    std::vector<captured_line> out;
    for (const captured_line& l : log.lines())
        if (l.text.find("stores a key or password") != std::string::npos)
            out.push_back(l);
    return out;
}

TEST(vzi_secret_warning, at_err_level_once_per_project_without_the_secret) {
    temp_dir dir;
    log2_set_level(nullptr, LOG2_VERB);
    log_capture log;
    const std::string proj = dir.file("w.vzi");
    const char* raw = "/dev/sdz?alg=aes&key=5EC4E7AB&sector_size=512";
    // Written again as a run does when it reopens its devices: one warning.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(vzi_create_wcache_proj(proj.c_str(), raw, dir.file("w.cache").c_str()), 0);
    ASSERT_EQ(vzi_create_wcache_proj(dir.file("v.vzi").c_str(), "vzp://amy:Pw-4Tz@h/d.img", "c"),
              0);
    ASSERT_EQ(vzi_create_wcache_proj(dir.file("plain.vzi").c_str(), "/dev/sdy", "c"), 0);
    const auto w = project_warnings(log);
    ASSERT_EQ(w.size(), 2u) << log.text();
    EXPECT_NE(w[0].text.find("[" + proj + "]"), std::string::npos) << w[0].text;
    EXPECT_NE(w[1].text.find("v.vzi]"), std::string::npos) << w[1].text;
    for (const captured_line& l : w) {
        EXPECT_EQ(l.flags & LOG2_F_LEVEL_MASK, LOG2_ERR);
        EXPECT_NE(l.text.find("owner only"), std::string::npos) << l.text;
    }
    EXPECT_FALSE(log.contains("5EC4E7AB")) << log.text();
    EXPECT_FALSE(log.contains("Pw-4Tz")) << log.text();
    struct stat st {};
    ASSERT_EQ(stat(proj.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
