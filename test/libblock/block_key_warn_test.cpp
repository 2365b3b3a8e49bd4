// A device key (key=) that is not 32 bytes is used as it always was, and the user is told
// at the console's default level (err): once per device and length however often a run
// opens the device, with the name but never the key.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "bd_test_cipher.h"
#include "libblock/block.h"
#include "test_support.h"

namespace {

struct key_warn : ::testing::Test {
    temp_dir dir;
    void SetUp() override {
        bd_set_cipher_ops(&bd_test_cipher_aes);
        log2_set_level(nullptr, LOG2_VERB);
        for (const char* n : {"a.img", "b.img"})
            std::ofstream(dir.file(n), std::ios::binary) << std::string(8192, 'd');
    }
    void TearDown() override {
        bd_set_cipher_ops(nullptr);
    }
    // Opens and closes name; true when it opened.
    bool open_close(const std::string& name) {
        errp e{};
        bd_dev* dev = bd_open2(name.c_str(), 0x1, &e);
        if (dev == nullptr)
            return false;
        bd_close(dev);
        return true;
    }
};

// The warnings among the captured lines: (level, text).
std::vector<std::pair<int, std::string>> warnings(const log_capture& log) {
    std::vector<std::pair<int, std::string>> out;
    for (const captured_line& l : log.lines())
        if (l.text.find("encryption key (key=)") != std::string::npos)
            out.emplace_back(l.flags & LOG2_F_LEVEL_MASK, l.text);
    return out;
}

TEST_F(key_warn, said_at_err_level_once_per_device_and_length_without_the_key) {
    log_capture log;
    const std::string a = dir.file("a.img");
    // Opened three times, as a run does for retries: one warning.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(open_close(a + "?alg=aes&key=0a1b2c&sector_size=512"));
    auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u) << log.text();
    EXPECT_EQ(w[0].first, LOG2_ERR);  // shown by the console at its default level
    EXPECT_NE(w[0].second.find("[" + a + "]"), std::string::npos) << w[0].second;
    EXPECT_NE(w[0].second.find("has 3 bytes (6 hex digits): padded with zero bytes to 32 bytes"),
              std::string::npos)
        << w[0].second;
    // Another device, and another length on the first one: one each.
    ASSERT_TRUE(open_close(dir.file("b.img") + "?alg=aes&key=0a1b2c"));
    const std::string long_key = std::string(64, '7') + "0a1b2c0d";
    ASSERT_TRUE(open_close(a + "?alg=aes&key=" + long_key));
    ASSERT_TRUE(open_close(a + "?key=" + long_key + "&alg=aes"));
    w = warnings(log);
    ASSERT_EQ(w.size(), 3u) << log.text();
    EXPECT_NE(w[2].second.find("has 36 bytes (72 hex digits): cut to its first 32 bytes"),
              std::string::npos)
        << w[2].second;
    for (const auto& [level, text] : w) {
        EXPECT_EQ(level, LOG2_ERR);
        EXPECT_EQ(text.find("0a1b2c"), std::string::npos) << text;
        EXPECT_EQ(text.find("7777"), std::string::npos) << text;
    }
    EXPECT_FALSE(log.contains("0a1b2c")) << log.text();
}

TEST_F(key_warn, a_key_of_32_bytes_is_not_warned_about) {
    log_capture log;
    ASSERT_TRUE(open_close(dir.file("a.img") + "?alg=aes&key=" + std::string(64, 'e')));
    EXPECT_TRUE(warnings(log).empty()) << log.text();
}

TEST_F(key_warn, a_password_in_the_name_is_hidden) {
    // The warning comes before the driver opens: a remote name that cannot connect
    // still shows how the name is written into it.
    log_capture log;
    open_close("vzp://bob:Pw-9Zq@127.0.0.1:1/disk.img?alg=aes&key=0102&connect_timeout=1");
    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u) << log.text();
    EXPECT_EQ(w[0].second.find("Pw-9Zq"), std::string::npos) << w[0].second;
    EXPECT_NE(w[0].second.find("vzp://bob:"), std::string::npos) << w[0].second;
}

}  // namespace
