// Device names: a table of names and their parts (credentials with ":" and "@", IPv6
// hosts, ports and ports past 65535, "///name", plain paths, queries and fragments), rebuild round
// trips, the length limits of the parser and of the rebuild, part getters, classes,
// name splitting, memory names, the display forms that hide secrets, and the prefix and
// suffix tests.
#include "libpal/string/str_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "libpal/memory/mem_name.h"
#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

struct parts {
    const char* protocol;
    const char* user;
    const char* passwd;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* hash;
};

struct name_row {
    const char* name;
    parts want;
};

// clang-format off
const name_row kNames[] = {
    {"vzp://u:secret@host:9000/a/b?x=1&y=2#f", {"vzp", "u", "secret", "host", 9000, "/a/b", "x=1&y=2", "f"}},
    {"HTTP://H/P", {"HTTP", "", "", "H", 0, "/P", "", ""}},
    {"http://h", {"http", "", "", "h", 0, "/", "", ""}},
    {"https://h", {"https", "", "", "h", 0, "/", "", ""}},
    {"http://[fe80::1]:22", {"http", "", "", "fe80::1", 22, "/", "", ""}},
    {"http://[::1/x?q", {"http", "", "", "::1", 0, "/x", "q", ""}},  // unclosed bracket
    {"ftp://a:b:c@h/p", {"ftp", "a", "b:c", "h", 0, "/p", "", ""}},  // the password keeps ":"
    {"ftp://a:b/c@h/p", {"ftp", "a", "b/c", "h", 0, "/p", "", ""}},  // and "/"
    {"http://h/c@d", {"http", "h/c", "", "d", 0, "/", "", ""}},  // the first "@" counts
    {"http://u@h/p?mail=a@b", {"http", "u", "", "h", 0, "/p", "mail=a@b", ""}},
    {"http://h/p?mail=a@b", {"http", "", "", "h", 0, "/p", "mail=a@b", ""}},  // not credentials
    {"http://h:80abc", {"http", "", "", "h", 80, "abc", "", ""}},
    {"http://h:/p", {"http", "", "", "h", 0, "/p", "", ""}},
    {"http://h:65535/p", {"http", "", "", "h", 65535, "/p", "", ""}},
    {"http://h:000000000080/p", {"http", "", "", "h", 80, "/p", "", ""}},
    {"http://h:0000000000801/p", {"http", "", "", "h", 80, "1/p", "", ""}},  // 12 digits at most
    {"http://h#x/p", {"http", "", "", "h#x", 0, "/p", "", ""}},  // "#" belongs to the host
    {"http://h/p??  q=1#f#g", {"http", "", "", "h", 0, "/p", "q=1", "f#g"}},
    {"http://h/p#f", {"http", "", "", "h", 0, "/p", "", "f"}},
    {"http://h/p#f?q=1", {"http", "", "", "h", 0, "/p", "q=1", "f"}},
    {"http://h/p#f?q=1#g", {"http", "", "", "h", 0, "/p", "q=1#g", "f"}},
    {"http://h  /p", {"http", "", "", "h", 0, "/p", "", ""}},
    {"/dev/sda", {"file", "", "", "", 0, "/dev/sda", "", ""}},
    {"a?b?c", {"file", "", "", "", 0, "a", "b?c", ""}},
    {"/data/f#1?k=v", {"file", "", "", "", 0, "/data/f#1", "k=v", ""}},  // "#" is plain here
    {"", {"file", "", "", "", 0, "", "", ""}},
    {"///name/rest", {"name", "", "", "name", 0, "/rest", "", ""}},
    {"///name", {"name", "", "", "name", 0, "/", "", ""}},
    {"  \"/tmp/x\"  ", {"file", "", "", "", 0, "/tmp/x", "", ""}},
    {"C:\\dir\\f.img?s=1", {"file", "", "", "", 0, "C:/dir/f.img", "s=1", ""}},
    {"file:///tmp/x", {"file", "", "", "", 0, "/tmp/x", "", ""}},
    {"vzps://u:p@[::1]:443/d?alg=x&key=y", {"vzps", "u", "p", "::1", 443, "/d", "alg=x&key=y", ""}},
};
// clang-format on

std::string describe(const str_url& u) {
    char buf[512];
    snprintf(buf, sizeof buf, "%s|%s|%s|%s|%d|%s|%s|%s", u.protocol, u.user, u.passwd, u.host,
             u.port, u.path, u.query, u.hash);
    return buf;
}

std::string describe(const parts& p) {
    char buf[512];
    snprintf(buf, sizeof buf, "%s|%s|%s|%s|%d|%s|%s|%s", p.protocol, p.user, p.passwd, p.host,
             p.port, p.path, p.query, p.hash);
    return buf;
}

TEST(UrlParse, NamesAndTheirParts) {
    for (const auto& row : kNames) {
        str_url u{};
        char storage[URL_STORAGE_SIZE];
        ASSERT_EQ(url_parse(&u, storage, row.name), 0) << row.name;
        EXPECT_EQ(describe(u), describe(row.want)) << row.name;
        EXPECT_EQ(u.storage, storage);
        str_url v{};
        char storage2[URL_STORAGE_SIZE];
        ASSERT_EQ(url_parse(row.name, &v, storage2), 0);  // the other argument order
        EXPECT_EQ(describe(v), describe(u));
    }
}

TEST(UrlParse, RebuildRoundTrips) {
    for (const auto& row : kNames) {
        str_url u{};
        char storage[URL_STORAGE_SIZE];
        ASSERT_EQ(url_parse(&u, storage, row.name), 0);
        char built[URL_TEXT_SIZE];
        url_build(&u, built);
        str_url v{};
        char storage2[URL_STORAGE_SIZE];
        ASSERT_EQ(url_parse(&v, storage2, built), 0) << built;
        if (strcmp(u.protocol, "file") == 0) {
            // The file form carries the path only, and reads back only for a path that
            // starts at the root and holds no "#".
            if (u.path[0] == '/' && strchr(u.path, '#') == nullptr) {
                EXPECT_STREQ(v.path, u.path) << row.name << " -> " << built;
            }
            continue;
        }
        // Left out: a query holding "#" (it ends the query once written after "?") and a
        // path not starting with "/" (it joins the host once written after it).
        if (strchr(u.query, '#') != nullptr || u.path[0] != '/')
            continue;
        EXPECT_EQ(describe(v), describe(u)) << row.name << " -> " << built;
    }
}

TEST(UrlBuild, Forms) {
    str_url u{};
    char storage[URL_STORAGE_SIZE];
    char out[URL_TEXT_SIZE];
    url_parse(&u, storage, "vzp://u:p@h:9000/d?x=1#f");
    EXPECT_STREQ(url_build(&u, out), "vzp://u:p@h:9000/d?x=1#f");
    url_parse(&u, storage, "vzp://u@h/d");
    EXPECT_STREQ(url_build(&u, out), "vzp://u@h/d");
    url_parse(&u, storage, "/dev/sda?k=v");
    EXPECT_STREQ(url_build(&u, out), "file:///dev/sda");
    url_parse(&u, storage, "http://[fe80::1]:22/x");
    EXPECT_STREQ(url_build(&u, out), "http://[fe80::1]:22/x");
    url_parse(&u, storage, "///name/rest");
    EXPECT_STREQ(url_build(&u, out), "name://name/rest");
}

TEST(UrlParse, Limits) {
    str_url u{};
    char storage[URL_STORAGE_SIZE];
    log_capture cap;
    // The longest plain path that fits: "file", four empty parts, path and query.
    for (size_t len : {8179u, 8180u, 8181u}) {
        const std::string name = "/" + std::string(len - 1, 'p');
        EXPECT_EQ(url_parse(&u, storage, name.c_str()), 0) << len;
        EXPECT_EQ(strlen(u.path), len);
    }
    // 8182 to 8191 characters: held by the work copy, but the parts overflow the storage.
    for (size_t len : {8182u, 8191u}) {
        const std::string name = "/" + std::string(len - 1, 'p');
        EXPECT_EQ(url_parse(&u, storage, name.c_str()), -1) << len;
        EXPECT_STREQ(u.path, "");
        EXPECT_STREQ(u.protocol, "");
    }
    // 8192 and more: refused, never parsed as an empty path.
    for (size_t len : {8192u, 8193u, 20000u}) {
        const std::string name = "/" + std::string(len - 1, 'p');
        EXPECT_EQ(url_parse(&u, storage, name.c_str()), -1) << len;
        EXPECT_STREQ(u.path, "");
    }
    // URL form close to the limit: an empty path becomes "/" and must still fit.
    const std::string host = "http://" + std::string(8184, 'h');
    EXPECT_EQ(url_parse(&u, storage, host.c_str()), -1);
    EXPECT_TRUE(cap.contains("error: url parts do not fit"));
    EXPECT_EQ(url_parse(&u, nullptr, "x"), -1);
    EXPECT_EQ(url_parse(&u, storage, nullptr), -1);
}

// A port above 65535 is refused: kept in 16 bits it would name another port.
TEST(UrlParse, PortAboveTheRangeFails) {
    for (const char* name :
         {"http://h:65536/x", "http://h:99999/x", "vzp://u:p@h:70000", "http://h:123456789012/p"}) {
        str_url u{};
        char storage[URL_STORAGE_SIZE];
        log_capture cap;
        EXPECT_EQ(url_parse(&u, storage, name), -1) << name;
        EXPECT_EQ(u.port, 0) << name;
        EXPECT_STREQ(u.host, "") << name;
        EXPECT_TRUE(cap.contains("error: port out of range 0..65535")) << name;
        EXPECT_EQ(url_get_type(name), URL_TYPE_UNKNOWN);
    }
}

// A name too long for the parser is refused by its length, before any copy: the line
// shows the length only, never the credentials at its start.
TEST(UrlParse, OverlongNameNeverLogsItsPassword) {
    const std::string name = "vzp://user:S3cr3tPw@host/" + std::string(9000, 'd') + "?key=K3y";
    log_capture cap;
    str_url u{};
    char storage[URL_STORAGE_SIZE];
    EXPECT_EQ(url_parse(&u, storage, name.c_str()), -1);
    char part[URL_PART_SIZE];
    EXPECT_EQ(url_get_host(name.c_str(), part), -1);
    EXPECT_EQ(url_is_plain_path(name.c_str()), 0);
    char out[URL_TEXT_SIZE];
    EXPECT_STREQ(url_safe_hide_fmt(name.c_str(), out), "url parser error");
    char name_out[URL_TEXT_SIZE], rest[URL_TEXT_SIZE];
    url_split_name(name.c_str(), name_out, rest, 1);
    EXPECT_TRUE(cap.contains("error: device name longer than 8191 bytes"));
    EXPECT_FALSE(cap.contains("S3cr3tPw")) << cap.text();
    EXPECT_FALSE(cap.contains("user")) << cap.text();
}

// Values of secret keys never reach an overflow line of the query reader or editor.
TEST(UrlQuery, SecretValuesNeverLogged) {
    const std::string secret(100, 'Z');
    const std::string name = "vzp://h/d?key=" + secret;
    log_capture cap;
    char small[16];
    EXPECT_STREQ(url_get_query_str(name.c_str(), "key", "dflt", small, sizeof small), "dflt");
    EXPECT_TRUE(cap.contains("key=[key] need_size=101 buf_size=16"));
    char url[URL_TEXT_SIZE] = "/dev/x";
    const std::string huge(URL_TEXT_SIZE, 'Z');
    EXPECT_EQ(url_set_query(url, "key", huge.c_str(), 0, URL_QUERY_SET_ALWAYS), -1);
    EXPECT_FALSE(cap.contains("ZZZZ")) << cap.text();
}

TEST(UrlBuild, RebuildThatNoLongerFits) {
    // Parts gathered from several places may add up to more than a URL text holds.
    std::string user(4000, 'u');
    std::string pass(4000, 'p');
    std::string host(200, 'h');
    char path[] = "/d";
    char empty[] = "";
    char scheme[] = "vzp";
    str_url u{scheme, user.data(), pass.data(), host.data(), 9000, path, empty, empty, nullptr};
    log_capture cap;
    char out[URL_TEXT_SIZE];
    memset(out, 'z', sizeof out);
    EXPECT_STREQ(url_build(&u, out), "");
    EXPECT_TRUE(cap.contains("need_size="));
    host.resize(80);
    u.host = host.data();
    EXPECT_EQ(strlen(url_build(&u, out)), 6u + 4000 + 1 + 4000 + 1 + 80 + 5 + 2);
}

TEST(UrlParts, Getters) {
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_get_type("vzp://h/x"), URL_TYPE_VZP);
    EXPECT_EQ(url_get_type("HTTP://H/P"), URL_TYPE_HTTP);
    EXPECT_EQ(url_get_type("FtPs://h"), URL_TYPE_FTP);
    EXPECT_EQ(url_get_type("/dev/sda"), URL_TYPE_FILE);
    EXPECT_EQ(url_get_type("dev://sda"), URL_TYPE_DEV);
    EXPECT_EQ(url_get_type("net://x"), URL_TYPE_NET);
    EXPECT_EQ(url_get_type("///n/x"), URL_TYPE_NAME);
    EXPECT_EQ(url_get_type("mem://0x1_2"), URL_TYPE_UNKNOWN);
    EXPECT_EQ(url_get_protocol("vzps://h", out), 0);
    EXPECT_STREQ(out, "vzps");
    EXPECT_STREQ(url_get_scheme_fmt("ftp://h", out), "ftp://...");
    EXPECT_STREQ(url_get_scheme_fmt("/x", out), "file://...");
    EXPECT_EQ(url_get_host("http://h:1/x", out), 0);
    EXPECT_STREQ(out, "h");
    EXPECT_EQ(url_get_host("/dev/sda", out), -1);
    EXPECT_EQ(url_get_path("http://h/a/b?q", out), 0);
    EXPECT_STREQ(out, "/a/b");
    EXPECT_EQ(url_get_path("?q", out), -1);
    EXPECT_STREQ(url_get_basename("http://h/a/b.img?q", out), "b.img");
    EXPECT_STREQ(url_get_basename("?q", out), "");

    str_url u{};
    char storage[URL_STORAGE_SIZE];
    url_parse(&u, storage, "http://h");
    EXPECT_EQ(url_get_port(&u), 80);
    EXPECT_EQ(url_is_net(&u), 1);
    EXPECT_EQ(url_is_tls(&u), 0);
    url_parse(&u, storage, "HTTPS://h");
    EXPECT_EQ(url_get_port(&u), 443);
    EXPECT_EQ(url_is_net(&u), 0);  // exact list
    url_parse(&u, storage, "vzps://h:9");
    EXPECT_EQ(url_get_port(&u), 9);
    EXPECT_EQ(url_is_tls(&u), 1);
    url_parse(&u, storage, "ftp://h");
    EXPECT_EQ(url_get_port(&u), 0);
}

TEST(UrlParts, Tests) {
    EXPECT_EQ(url_is_plain_path("/dev/sda"), 1);
    EXPECT_EQ(url_is_plain_path("http://h"), 0);
    EXPECT_EQ(url_is_plain_path("x:\\\\y"), 0);  // backslashes read as slashes
    EXPECT_EQ(url_is_absolute("http://h"), 1);
    EXPECT_EQ(url_is_absolute(" '/x' "), 1);
    EXPECT_EQ(url_is_absolute("c:x"), 1);
    EXPECT_EQ(url_is_absolute("x/y"), 0);
    EXPECT_EQ(str_is_drive("0:/x"), 1);
    EXPECT_EQ(str_is_drive("c:/x"), 0);
    char text[URL_TEXT_SIZE] = " \"a\\b\" ";
    EXPECT_STREQ(url_clean(text), "a/b");
    char q[URL_TEXT_SIZE] = "a b";
    EXPECT_STREQ(url_quote_dq(q), "\"a b\"");
    char s[URL_TEXT_SIZE] = "a;b";
    EXPECT_STREQ(url_quote_sq(s), "'a;b'");
}

TEST(UrlParts, SplitName) {
    char name[URL_TEXT_SIZE];
    char rest[URL_TEXT_SIZE];
    EXPECT_EQ(url_split_name("///name/rest", name, rest, 1), 0);
    EXPECT_STREQ(name, "name");
    EXPECT_STREQ(rest, "/rest");
    url_split_name("///name/rest", name, rest, 0);
    EXPECT_STREQ(rest, "rest");
    url_split_name("///name", name, rest, 1);
    EXPECT_STREQ(name, "name");
    EXPECT_STREQ(rest, "");
    url_split_name("///name", name, rest, 0);
    EXPECT_STREQ(rest, "/");
    url_split_name(" /dev/x ", name, rest, 1);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(rest, "/dev/x");
}

TEST(UrlParts, MemoryNames) {
    char buf[URL_TEXT_SIZE];
    void* block = os_malloc(4096);
    ASSERT_NE(block, nullptr);
    url_mem_fmt(buf, block, 4096);
    void* addr = nullptr;
    size_t size = 0;
    EXPECT_EQ(url_mem_parse(buf, &addr, &size), 0) << buf;
    EXPECT_EQ(addr, block);
    EXPECT_EQ(size, 4096u);
    log_capture cap;
    // Only blocks this process named: a typed address, another size, a freed block.
    char typed[64];
    int local = 0;
    snprintf(typed, sizeof typed, "mem://%p_%zu", static_cast<void*>(&local), sizeof local);
    char other_size[64];
    snprintf(other_size, sizeof other_size, "mem://%p_%d", block, 4097);
    const char* refused[] = {
        typed,
        other_size,
        "mem://0x10",
        "mem://0x10_1",
        "file://x",
        "mem://0x_1",
        "mem://0x1_",
        "mem://0x1_2x",
        "mem://0x1_99999999999999999999999",
        "mem://0x11111111111111111_1",
        "mem://0x1_-1",
        "mem:// 0x1_1",
    };
    for (const char* text : refused) {
        addr = nullptr;
        EXPECT_EQ(url_mem_parse(text, &addr, &size), -1) << text;
        EXPECT_EQ(addr, nullptr) << text;
    }
    EXPECT_EQ(cap.count("error: not a memory block named by this process"),
              static_cast<int>(std::size(refused)));
    os_free(block);
    EXPECT_EQ(url_mem_parse(buf, &addr, &size), -1) << "freed";
    // The set is small and refuses more names rather than growing.
    std::vector<std::unique_ptr<char[]>> many;
    int named = 0;
    for (size_t i = 0; i <= MEM_NAME_MAX; i++) {
        many.push_back(std::make_unique<char[]>(8));
        named += url_mem_fmt(buf, many.back().get(), 8)[0] != '\0' ? 1 : 0;
    }
    EXPECT_EQ(named, static_cast<int>(MEM_NAME_MAX));
    EXPECT_TRUE(cap.contains("error: cannot name the block"));
    for (auto& b : many)
        mem_name_forget(b.get());
    EXPECT_STREQ(url_mem_fmt(buf, nullptr, 1), "");
}

TEST(UrlHide, ShapesOfNames) {
    char out[URL_TEXT_SIZE];
    EXPECT_STREQ(url_safe_hide_fmt("vzp://u:pw@h:9000/disk?x=1#frag", out),
                 "vzp://user:pwd@host:port/disk?x=1#hash");
    EXPECT_STREQ(url_safe_hide_fmt("vzp://u@h/disk", out), "vzp://user@host/disk");
    EXPECT_STREQ(url_safe_hide_fmt("/dev/sda?key=k1&sector_size=512", out),
                 "/dev/sda?key=_&sector_size=512");
    EXPECT_STREQ(url_safe_hide_fmt("///sess/d", out), "///host/d");
    EXPECT_STREQ(url_safe_hide_fmt(nullptr, out), "");
    const std::string huge(9000, 'x');
    log_capture cap;
    EXPECT_STREQ(url_safe_hide_fmt(huge.c_str(), out), "url parser error");
    EXPECT_STREQ(url_hide_cipher_fmt(huge.c_str(), out), "url parser error");
    EXPECT_STREQ(url_hide_cipher_fmt("vzp://u:pw@h:9000/disk?alg=aes&n=1#f", out),
                 "vzp://u@h:9000/disk?alg=_&n=1#f");
    EXPECT_STREQ(url_hide_cipher_fmt("///sess/d", out), "///sess/d");
    EXPECT_STREQ(url_safe_hide("http://a:b@c/"), "http://user:pwd@host/");
}

TEST(UrlHideDeath, NullOutIsAProgrammingError) {
    EXPECT_FATAL_ASSERT(url_safe_hide_fmt("x", nullptr), "out!=NULL");
}

TEST(UrlHide, SecretsNeverShow) {
    const char* kSecret = "S3cr3tV4lue";
    const char* forms[] = {
        "vzp://user:@@h/d",      "/dev/sda?alg=@",          "/dev/sda?key=@",
        "http://h/x?password=@", "http://h/x?passwd=@",     "http://h/x?cookie=@",
        "vzp://h/d?proxy_url=@", "vzp://h/d?a=1&KEY=@&b=2", "vzp://h/d?a=1& key =@",
        "vzp://h/d?key=1&key=@", "vzp://h/d#f?alg=@",       "///sess/d?Cookie=@",
    };
    for (const char* form : forms) {
        std::string text = form;  // "@" after "=" or ":" marks where the secret goes
        const size_t at = text.find(text.find(":@") != std::string::npos ? ":@" : "=@");
        text.replace(at + 1, 1, kSecret);
        const char* name = text.c_str();
        char out[URL_TEXT_SIZE];
        EXPECT_EQ(strstr(url_safe_hide_fmt(name, out), kSecret), nullptr) << name << " " << out;
        EXPECT_EQ(strstr(url_hide_cipher_fmt(name, out), kSecret), nullptr) << name << " " << out;
        str_url u{};
        char storage[URL_STORAGE_SIZE];
        ASSERT_EQ(url_parse(&u, storage, name), 0);
        testing::internal::CaptureStdout();
        url_dump(&u);
        const std::string dumped = testing::internal::GetCapturedStdout();
        EXPECT_EQ(dumped.find(kSecret), std::string::npos) << dumped;
    }
    EXPECT_TRUE(url_is_secret_key("Proxy_URL"));
    EXPECT_FALSE(url_is_secret_key("proxy"));
}

TEST(UrlDump, Lines) {
    str_url u{};
    char storage[URL_STORAGE_SIZE];
    url_parse(&u, storage, "vzp://u:pw@h:9/d?x=1#f");
    testing::internal::CaptureStdout();
    url_dump(&u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "protocol=vzp\nuser=u\nhost=h\nport=9\npath=/d\nquery=x=1\nhash=f\n");
}

TEST(StrPrefix, Tests) {
    EXPECT_EQ(str_starts_with("abc", "ab"), 1);
    EXPECT_EQ(str_starts_with("abc", ""), 1);
    EXPECT_EQ(str_starts_with("ab", "abc"), 0);
    EXPECT_EQ(str_istarts_with("a b", "A B"), 1);
    EXPECT_EQ(str_istarts_with("\xe9x", "\xc9"), 0);
    EXPECT_EQ(str_ends_with("x.img", ".img"), 1);
    EXPECT_EQ(str_ends_with("g", ".img"), 0);
    EXPECT_EQ(str_ends_with("x", ""), 1);
    EXPECT_EQ(str_iends_with("x.E01", ".e01"), 1);
    EXPECT_EQ(str_is_enclosed("[x]", '[', ']'), 1);
    EXPECT_EQ(str_is_enclosed("[", '[', '['), 0);
    EXPECT_EQ(str_is_enclosed("\"\"", '"', '"'), 1);
    EXPECT_EQ(str_is_all_chr("///", '/'), 1);
    EXPECT_EQ(str_is_all_chr("", '/'), 0);
    EXPECT_EQ(str_is_all_chr("//a", '/'), 0);
}

}  // namespace
