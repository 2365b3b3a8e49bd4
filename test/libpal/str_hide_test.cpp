// The redaction helper: credentials and secret values hidden in whole texts and in the
// heads of cut texts, everything else kept as it was.
#include "libpal/string/str_hide.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StrHide, WholeTexts) {
    struct row {
        const char* text;
        const char* want;
    };
    const row rows[] = {
        {"vzp://u:pw@h:9000/d?x=1", "vzp://u:_@h:9000/d?x=1"},
        {"ftp://a:b:c@h/p", "ftp://a:_@h/p"},                  // the password keeps ":"
        {"ftp://a:b/c@h/p", "ftp://a:_@h/p"},                  // and "/"
        {"http://u@h/p", "http://u@h/p"},                      // a user alone stays
        {"http://h:80/p?mail=a@b", "http://h:80/p?mail=a@b"},  // "@" in the query: no user
        {"http://h:80abc", "http://h:80abc"},  // whole text without "@": host and port
        {"/dev/sda?key=k1&sector_size=512", "/dev/sda?key=_&sector_size=512"},
        {"if=/x?ALG=aes&Password=p w", "if=/x?ALG=_&Password=_ w"},
        {"passwd=a;pwd=b cookie=c proxy_url=d", "passwd=_;pwd=_ cookie=_ proxy_url=_"},
        {"monkey=1 keys=2 key_x=3 x-key=4", "monkey=1 keys=2 key_x=3 x-key=_"},
        {"key", "key"},
        {"key=", "key=_"},
        {"if=vzp://a:b@h/d of=vzps://c:d@[::1]:1/e", "if=vzp://a:_@h/d of=vzps://c:_@[::1]:1/e"},
        {"", ""},
    };
    for (const auto& r : rows) {
        char out[256];
        EXPECT_STREQ(str_hide_secrets(r.text, out, sizeof out), r.want) << r.text;
    }
    char out[8];
    EXPECT_STREQ(str_hide_secrets("vzp://u:pw@h/long", out, sizeof out), "vzp://u");
    EXPECT_STREQ(str_hide_secrets(nullptr, out, sizeof out), "");
}

// Heads of long texts: cut inside the credentials, a ":" of the authority may start a
// password, so what follows it is hidden unless it is a port.
TEST(StrHide, HeadsOfCutTexts) {
    const std::string tail(2000, 'x');
    struct row {
        std::string text;
        const char* want;
    };
    const row rows[] = {
        {"vzp://u:S3cr3t" + tail, "vzp://u:_"},
        {"vzp://u:12345" + tail, "vzp://u:_"},  // digits that run into the cut
        {"vzp://host:9000/" + tail, "vzp://host:9000/xxxxxxxxxxxxxxx"},
        {"vzp://[fe80::1]:22/" + tail, "vzp://[fe80::1]:22/xxxxxxxxxxxx"},
        {"vzp://u:S3cr3t@h/" + tail, "vzp://u:_@h/xxxxxxxxxxxxxxxxxxx"},
        {"a\r\nb?key=S3cr3t" + tail, "ab?key=_"},
        {"short", "short"},
    };
    for (const auto& r : rows) {
        char head[32];
        EXPECT_STREQ(str_hide_head(r.text.c_str(), head, sizeof head), r.want) << r.text;
    }
    char head[32];
    EXPECT_STREQ(str_hide_head(nullptr, head, sizeof head), "(null)");
    // The "@" beyond the head still marks the user part of a long user name.
    const std::string long_user = "vzp://" + std::string(40, 'u') + ":S3cr3t@h/" + tail;
    EXPECT_EQ(std::string(str_hide_head(long_user.c_str(), head, sizeof head)),
              "vzp://" + std::string(25, 'u'));
    const std::string long_pw = "vzp://u:" + std::string(40, 'p') + "@h/" + tail;
    EXPECT_STREQ(str_hide_head(long_pw.c_str(), head, sizeof head),
                 "vzp://u:_@h/xxxxxxxxxxxxxxxxxxx");
}

TEST(StrHide, SecretKeys) {
    for (const char* k : {"alg", "KEY", "password", "passwd", "pwd", "Cookie", "proxy_url"})
        EXPECT_TRUE(str_is_secret_key(k)) << k;
    for (const char* k : {"", "keys", "proxy", "user", "size"})
        EXPECT_FALSE(str_is_secret_key(k)) << k;
    EXPECT_TRUE(str_is_secret_key("keyx", 3));
    EXPECT_FALSE(str_is_secret_key(nullptr));
}

}  // namespace
