// Proxy configuration: the lookup order (URL, named proxy, http_proxy), the proxy file's
// hexadecimal passwords, saving, listing and renaming.
#include "libvzcli/vz_proxy_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "libpal/string/str_url.h"
#include "libvzcli/vz_client_conf.h"
#include "test_support.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class proxy_conf : public ::testing::Test {
protected:
    void SetUp() override {
        level_ = log2_get_level(nullptr);
        log2_set_level(nullptr, LOG2_VERB);
        for (const char* v : {"VZ_ENV_CONF_DIR", "VZ_PROXY_FILE", "VZ_CACHE", "http_proxy"})
            unsetenv(v);
        write_file(dir_.file("vz_client.ini"), "");
        ASSERT_EQ(vz_conf_try_dir(dir_.path().c_str()), 0);  // sets VZ_PROXY_FILE
        path_ = dir_.file("vz_proxy.ini");
    }
    void TearDown() override {
        log2_set_level(nullptr, level_);
        vz_conf_reset_paths();
        for (const char* v : {"VZ_PROXY_FILE", "VZ_CACHE", "http_proxy"})
            unsetenv(v);
    }
    int level_ = 0;
    temp_dir dir_;
    std::string path_;
};

TEST_F(proxy_conf, nothing_configured_means_a_direct_connection) {
    vz_proxy_conf r{};
    r.type = 99;  // left as it was
    errp e{};
    EXPECT_EQ(conf_proxy_get(nullptr, nullptr, &r, &e), 1);
    EXPECT_EQ(conf_proxy_get("", "", &r, &e), 1);
    EXPECT_EQ(r.type, 99);
}

TEST_F(proxy_conf, urls_from_the_option_or_the_environment) {
    struct row {
        const char* url;
        int rc;
        int type;
        const char* host;
        int port;
        const char* user;
        const char* pwd;
        const char* msg;
    };
    const row rows[] = {
        {"socks5://u:p@10.0.0.1:1080", 0, VZ_PROXY_SOCKS5, "10.0.0.1", 1080, "u", "p", ""},
        {"http://proxy.lan:3128/", 0, VZ_PROXY_HTTP, "proxy.lan", 3128, "", "", ""},
        {"socks4://[::1]:9050", 0, VZ_PROXY_SOCKS4, "::1", 9050, "", "", ""},
        {"https://h:443", -1, 0, "", 0, "", "", "proxy protocol [https] Unsupported\n"},
        {"socks5://h", -1, 0, "", 0, "", "", "proxy port is empty"},
        {"socks5://:1080", -1, 0, "", 0, "", "", "proxy ip is empty"},
        {"socks5://u:hidden@h:99999", -1, 0, "", 0, "", "", "proxy url [socks5://u:"},
    };
    for (const row& r : rows) {
        vz_proxy_conf got{};
        errp e{};
        EXPECT_EQ(conf_proxy_get(r.url, "ignored", &got, &e), r.rc) << r.url;
        if (r.rc != 0) {
            EXPECT_EQ(e.code, -2);
            EXPECT_EQ(std::string(errp_msg(&e)).rfind(r.msg, 0), 0u) << errp_msg(&e);
            EXPECT_EQ(std::string(errp_msg(&e)).find("hidden"), std::string::npos);
            continue;
        }
        EXPECT_EQ(got.type, r.type);
        EXPECT_STREQ(got.host, r.host);
        EXPECT_EQ(got.port, r.port);
        EXPECT_STREQ(got.user, r.user);
        EXPECT_STREQ(got.pwd, r.pwd);
    }

    setenv("http_proxy", "http://u:envsecret@127.0.0.1:8080", 1);
    vz_proxy_conf got{};
    errp e{};
    log_capture log;
    EXPECT_EQ(conf_proxy_get(nullptr, nullptr, &got, &e), 0);
    EXPECT_EQ(got.type, VZ_PROXY_HTTP);
    EXPECT_EQ(got.port, 8080);
    EXPECT_STREQ(got.pwd, "envsecret");
    EXPECT_TRUE(log.contains("use http_proxy="));
    EXPECT_FALSE(log.contains("envsecret"));
    setenv("http_proxy", "ftp://h:1", 1);
    EXPECT_EQ(conf_proxy_get(nullptr, nullptr, &got, &e), -1);
    EXPECT_STREQ(errp_msg(&e), "proxy protocol [ftp] Unsupported\n");
}

TEST_F(proxy_conf, named_proxies_from_the_file) {
    write_file(path_,
               "[p1]\nproto = socks5\nip = 10.9.9.9\nport = 1080\nuser = bob\n"
               "pwd = 7365637265745f70\n"
               "[odd]\nproto = http\nip = h\nport = 1\npwd = 736\n"
               "[nonhex]\nproto = http\nip = h\nport = 1\npwd = zz\n"
               "[big]\nproto = http\nip = h\nport = 70000\n"
               "[bad]\nproto = ftp\nip = h\nport = 1\n");
    vz_proxy_conf r{};
    errp e{};
    log_capture log;
    ASSERT_EQ(conf_proxy_get(nullptr, "p1", &r, &e), 0) << errp_msg(&e);
    EXPECT_EQ(r.type, VZ_PROXY_SOCKS5);
    EXPECT_STREQ(r.proto, "socks5");
    EXPECT_STREQ(r.host, "10.9.9.9");
    EXPECT_EQ(r.port, 1080);
    EXPECT_STREQ(r.user, "bob");
    EXPECT_STREQ(r.pwd, "secret_p");
    EXPECT_TRUE(log.contains("use proxy=p1 [socks5://bob@10.9.9.9:1080")) << log.text();
    EXPECT_FALSE(log.contains("secret_p"));

    struct bad {
        const char* name;
        const char* msg;
    };
    for (const bad& b :
         {bad{"odd", "proxy pwd [odd] invalid"}, bad{"nonhex", "proxy pwd [nonhex] invalid"},
          bad{"nobody", "proxy name [nobody] does not exist"},
          bad{"big", "proxy port 70000 out of range"},
          bad{"bad", "proxy protocol [ftp] Unsupported\n"}}) {
        e = errp{};
        EXPECT_EQ(conf_proxy_get(nullptr, b.name, &r, &e), -1) << b.name;
        EXPECT_STREQ(errp_msg(&e), b.msg);
        EXPECT_EQ(e.code, -2);
    }

    char url[URL_TEXT_SIZE];
    ASSERT_EQ(conf_proxy_load(path_.c_str(), "p1", &r, url, nullptr), 0);
    EXPECT_STREQ(url, "socks5://bob:secret_p@10.9.9.9:1080");
    EXPECT_EQ(conf_proxy_load_by_name("p1", url), 0);
    EXPECT_EQ(conf_proxy_load_by_name("nobody", url), -1);

    unsetenv("VZ_PROXY_FILE");
    e = errp{};
    EXPECT_EQ(conf_proxy_get(nullptr, "p1", &r, &e), -1);
    EXPECT_STREQ(errp_msg(&e), "%VZ_ENV_PROXY_FILE% Is NULL");
    setenv("VZ_PROXY_FILE", dir_.file("missing.ini").c_str(), 1);
    EXPECT_EQ(conf_proxy_get(nullptr, "p1", &r, &e), -1);
    EXPECT_EQ(std::string(errp_msg(&e)).rfind("conf_load [", 0), 0u);
}

TEST_F(proxy_conf, save_writes_lower_case_hex_owner_only_and_loads_back) {
    vz_proxy_conf w{};
    w.type = VZ_PROXY_SOCKS4;
    strcpy(w.host, "fd00::5");
    w.port = 1081;
    strcpy(w.user, "id");
    strcpy(w.pwd, "\xAB\x01Z");
    ASSERT_EQ(conf_proxy_save(path_.c_str(), "s4", &w), 0);
    const std::string text = read_file(path_);
    EXPECT_NE(text.find("socks4"), std::string::npos);
    EXPECT_NE(text.find("ab015a"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    vz_proxy_conf r{};
    char url[URL_TEXT_SIZE];
    ASSERT_EQ(conf_proxy_load(path_.c_str(), "s4", &r, url, nullptr), 0);
    EXPECT_STREQ(r.proto, "socks4");
    strcpy(w.proto, "socks4");
    EXPECT_EQ(memcmp(&r, &w, sizeof r), 0);
    EXPECT_STREQ(url, "socks4://id:\xAB\x01Z@[fd00::5]:1081");

    // 128 bytes of password need 256 digits: more than the key holds.
    memset(w.pwd, 'a', 128);
    w.pwd[128] = '\0';
    log_capture log;
    EXPECT_EQ(conf_proxy_save(path_.c_str(), "long", &w), -1);
    EXPECT_TRUE(log.contains("encode data failed"));
    memset(w.pwd, 'a', 127);
    w.pwd[127] = '\0';
    EXPECT_EQ(conf_proxy_save(path_.c_str(), "long", &w), 0);
    w.type = 9;
    EXPECT_EQ(conf_proxy_save(path_.c_str(), "unk", &w), 0);
    EXPECT_NE(read_file(path_).find("unkown"), std::string::npos);
}

TEST_F(proxy_conf, list_positions_and_rename) {
    EXPECT_EQ(conf_proxy_list(), nullptr);  // no proxy file yet
    vz_proxy_conf w{};
    w.type = VZ_PROXY_HTTP;
    strcpy(w.host, "h");
    w.port = 3128;
    ASSERT_EQ(conf_proxy_save(path_.c_str(), "first", &w), 0);
    w.port = 3129;
    ASSERT_EQ(conf_proxy_save(path_.c_str(), "second", &w), 0);
    str_vector* names = conf_proxy_list();
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 2u);
    str_vector_free(names);

    char name[VZ_PROXY_NAME_SIZE];
    EXPECT_STREQ(conf_proxy_name_at(0, name), "");
    EXPECT_STREQ(conf_proxy_name_at(1, name), "first");
    EXPECT_STREQ(conf_proxy_name_at(2, name), "second");
    EXPECT_STREQ(conf_proxy_name_at(3, name), "");
    vz_proxy_conf r{};
    EXPECT_EQ(conf_proxy_load_at(2, name, &r), 0);
    EXPECT_STREQ(name, "second");
    EXPECT_EQ(r.port, 3129);
    EXPECT_EQ(conf_proxy_load_at(5, name, &r), 0);
    EXPECT_STREQ(name, "");

    w.port = 4000;
    ASSERT_EQ(conf_proxy_rename_save("first", "renamed", &w), 0);
    EXPECT_STREQ(conf_proxy_name_at(1, name), "renamed");
    char url[URL_TEXT_SIZE];
    ASSERT_EQ(conf_proxy_load_by_name("renamed", url), 0);
    EXPECT_STREQ(url, "http://h:4000");
    EXPECT_EQ(conf_proxy_load_by_name("first", url), -1);
}

}  // namespace
