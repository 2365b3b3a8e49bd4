// Query options of device names: getters (texts, numbers, sizes, presence, the map),
// edit sequences in the four update modes, the refusals and their log line (which hides
// secrets), the setter forms, fragments kept at the end, growth past the URL text size,
// and the path and query appends.
#include "libpal/string/str_url_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_map.h"
#include "test_support.h"

namespace {

std::string get(const char* url, const char* key, const char* def = "<def>") {
    char buf[64];
    return url_get_query_str(url, key, def, buf, sizeof buf);
}

TEST(UrlQueryGet, Values) {
    EXPECT_EQ(get("/dev/sda?k=a%20b&n=1", "k"), "a b");
    EXPECT_EQ(get("/dev/sda?k=a%20b&n=1", "n"), "1");
    EXPECT_EQ(get("/dev/sda?k=a%20b&n=1", "z"), "<def>");
    EXPECT_EQ(get("k=1&j=2", "j"), "2");  // a bare query
    EXPECT_EQ(get("/dev/sda", "k"), "<def>");
    EXPECT_EQ(get(nullptr, "k"), "<def>");
    EXPECT_EQ(get("/x?k=1", "k", nullptr), "1");
    EXPECT_EQ(get("/x?z=1", "k", nullptr), "");
    EXPECT_EQ(get("http://h/p?k=1#frag", "k"), "1");  // the fragment is not the value
    EXPECT_EQ(get("/data/f?k=1#2", "k"), "1#2");      // in a plain path "#" is ordinary
    EXPECT_EQ(get("http://h/p#f?k=1", "k"), "1");
    log_capture cap;
    const std::string long_value = "/x?k=" + std::string(100, 'v');
    EXPECT_EQ(get(long_value.c_str(), "k"), "<def>");  // too long for the buffer: not empty
    char* dup = url_get_query_dup("/x?k=v%26w", "k", "d");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "v&w");
    os_free(dup);
}

TEST(UrlQueryGet, NumbersAndSizes) {
    EXPECT_EQ(url_get_query_int("?n=12", "n", 7), 12);
    EXPECT_EQ(url_get_query_int("?n=", "n", 7), 7);
    EXPECT_EQ(url_get_query_int("?m=1", "n", 7), 7);
    EXPECT_EQ(url_get_query_int64("/x?t=-9000000000", "t", 0), -9000000000LL);
    EXPECT_EQ(url_get_query_size("?s=4k", "s", 1), 4096u);
    EXPECT_EQ(url_get_query_size("?s=1.5M", "s", 1), 1572864u);
    EXPECT_EQ(url_get_query_size("?x=1", "s", 99), 99u);
    EXPECT_EQ(url_has_query("/x?a=1&b=", "b"), 1);
    EXPECT_EQ(url_has_query("/x?a=1", "b"), 0);
    EXPECT_EQ(url_has_query("a=1", "a"), 1);
    EXPECT_EQ(url_query_has_key("a=1", "a"), 0);
    EXPECT_EQ(url_query_has_key("/x?a=1", "a"), 1);
    EXPECT_EQ(url_has_query(nullptr, "a"), 0);
}

TEST(UrlQueryGet, Map) {
    str_map* map = url_get_query_map("vzp://h/d?a=1&b=x%20y&a=3&a=1#f");
    ASSERT_NE(map, nullptr);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(map, "a")), "3");
    EXPECT_STREQ(static_cast<const char*>(str_map_get(map, "b")), "x y");
    EXPECT_EQ(map->count, 2u);
    str_map_free(map);
    EXPECT_EQ(url_get_query_map("/dev/sda"), nullptr);
    log_capture cap;
    map = url_get_query_map("/x?a=1&bare&c=3");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->count, 1u);
    EXPECT_TRUE(cap.contains("str_get_key_and_val [bare] failed"));
    str_map_free(map);
}

// Runs url_set_query over a copy of start and returns the text (or "<refused>").
std::string edit(const char* start, const char* key, const char* value, int escape, int mode) {
    std::vector<char> url(URL_TEXT_SIZE);
    strcpy(url.data(), start);
    const int rc = url_set_query(url.data(), key, value, escape, mode);
    if (rc != 0) {
        EXPECT_STREQ(url.data(), start);  // a refusal leaves the text
        return "<refused>";
    }
    return url.data();
}

TEST(UrlQuerySet, SequenceInTheFourModes) {
    char url[URL_TEXT_SIZE] = "/dev/sda";
    ASSERT_EQ(url_set_query_str(url, "k", "a b"), 0);
    EXPECT_STREQ(url, "/dev/sda?k=a%20b");
    ASSERT_EQ(url_set_query_str(url, "k", "c"), 0);
    EXPECT_STREQ(url, "/dev/sda?k=c");
    ASSERT_EQ(url_set_query(url, "k", "d", 1, URL_QUERY_SET_NOT_EXIST), 0);
    EXPECT_STREQ(url, "/dev/sda?k=c");
    ASSERT_EQ(url_set_query(url, "j", "e", 1, URL_QUERY_SET_NOT_EXIST), 0);
    EXPECT_STREQ(url, "/dev/sda?k=c&j=e");
    ASSERT_EQ(url_set_query(url, "j", "f", 1, URL_QUERY_SET_EXIST), 0);
    EXPECT_STREQ(url, "/dev/sda?k=c&j=f");
    ASSERT_EQ(url_set_query(url, "z", "g", 1, URL_QUERY_SET_EXIST), 0);
    EXPECT_STREQ(url, "/dev/sda?k=c&j=f");
    ASSERT_EQ(url_del_query(url, "k"), 0);
    EXPECT_STREQ(url, "/dev/sda?j=f");
    ASSERT_EQ(url_set_query_flag(url, "j"), 0);
    EXPECT_STREQ(url, "/dev/sda");
    ASSERT_EQ(url_del_query(url, "j"), 0);
    EXPECT_STREQ(url, "/dev/sda");
}

TEST(UrlQuerySet, Table) {
    const int A = URL_QUERY_SET_ALWAYS, N = URL_QUERY_SET_NOT_EXIST, E = URL_QUERY_SET_EXIST,
              D = URL_QUERY_DEL_EXIST;
    struct row {
        const char* start;
        const char* key;
        const char* value;
        int escape;
        int mode;
        const char* want;
    };
    const row rows[] = {
        {"/x", "k", "1", 1, E, "/x"},  // set_exist without a query
        {"/x", "k", "", 1, D, "/x"},
        {"/x?", "k", "1", 1, A, "/x?k=1"},  // a lone "?" goes
        {"/x?", "k", "1", 1, E, "/x"},
        {"/x?k=1&k=2&kk=3&k", "k", "9", 1, A, "/x?k=9&k=9&kk=3&k"},  // "k" alone never matches
        {"/x?a=1&a=1&b=2", "c", "3", 1, N, "/x?a=1&b=2&c=3"},        // identical items once
        {"/x?k=1&b=2&k=3", "k", "", 1, D, "/x?b=2"},
        {"/x?&&a=1", "b", "2", 1, A, "/x?&a=1&b=2"},
        {"/x?a=1", "v", "a+b;c?d#e%f", 1, A, "/x?a=1&v=a%2Bb%3Bc%3Fd%23e%25f"},
        {"/x?a=1", "v", "a+b=c", 0, A, "/x?a=1&v=a+b=c"},  // raw
        {"http://h/p?a=1#frag", "b", "2", 1, A, "http://h/p?a=1&b=2#frag"},
        {"http://h/p?a=1#frag", "a", "", 1, D, "http://h/p#frag"},
        {"http://h/p?#frag", "b", "2", 1, A, "http://h/p?b=2#frag"},
        {"http://h/p#frag", "b", "2", 1, A, "http://h/p#frag?b=2"},  // read back as query b=2
        {"/data/f#1?a=1", "b", "2", 1, A, "/data/f#1?a=1&b=2"},
        {"/x?a=1#2", "b", "3", 1, A, "/x?a=1#2&b=3"},  // a plain path has no fragment
    };
    for (const auto& r : rows)
        EXPECT_EQ(edit(r.start, r.key, r.value, r.escape, r.mode), r.want)
            << r.start << " " << r.key << "=" << r.value << " mode " << r.mode;
}

TEST(UrlQuerySet, Refusals) {
    log_capture cap;
    EXPECT_EQ(edit("/x", "a=b", "1", 1, URL_QUERY_SET_ALWAYS), "<refused>");
    EXPECT_TRUE(cap.contains(
        "url=[/x] key=[a=b] val=[1] escape=[1] mode=[set_always] error: key cannot contain "
        "[;/\\\"'?:@# &=]"));
    for (const char* key :
         {"a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a:b", "a@b", "a#b", "a b", "a&b"})
        EXPECT_EQ(edit("/x", key, "1", 1, URL_QUERY_SET_ALWAYS), "<refused>") << key;
    EXPECT_EQ(edit("/x", "", "1", 1, URL_QUERY_SET_ALWAYS), "<refused>");
    EXPECT_TRUE(cap.contains("error: key cannot be empty"));
    EXPECT_EQ(edit("/x", "k", "", 1, URL_QUERY_SET_ALWAYS), "<refused>");
    EXPECT_TRUE(cap.contains("error: val cannot be empty"));
    EXPECT_EQ(edit("/x", "k", "a&b", 0, URL_QUERY_SET_ALWAYS), "<refused>");
    EXPECT_TRUE(cap.contains("error: escape_val cannot contain [&]"));
    EXPECT_EQ(edit("/x", "k", "1", 1, 9), "<refused>");
    EXPECT_TRUE(cap.contains("mode=[unkown(9)]"));
    char url[URL_TEXT_SIZE] = "/x";
    EXPECT_EQ(url_set_query(url, nullptr, "1", 1, URL_QUERY_SET_ALWAYS), -1);
    EXPECT_TRUE(cap.contains("error: key or val cannot be null"));
}

TEST(UrlQuerySet, RefusalLineHidesSecrets) {
    log_capture cap;
    char url[URL_TEXT_SIZE] = "vzp://u:Pw0rdX@h/d?cookie=C00kieX";
    EXPECT_EQ(url_set_query(url, "key", "K3yX&", 0, URL_QUERY_SET_ALWAYS), -1);
    const std::string text = cap.text();
    EXPECT_NE(text.find("escape_val cannot contain"), std::string::npos);
    for (const char* secret : {"Pw0rdX", "C00kieX", "K3yX"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

TEST(UrlQuerySet, GrowthPastTheTextSizeIsRefused) {
    std::vector<char> url(URL_TEXT_SIZE);
    std::string start = "/x?a=" + std::string(8000, 'v');
    strcpy(url.data(), start.c_str());
    log_capture cap;
    const std::string value(200, 'w');
    EXPECT_EQ(url_set_query_str(url.data(), "b", value.c_str()), -1);
    EXPECT_STREQ(url.data(), start.c_str());
    EXPECT_TRUE(cap.contains("error: url too long")) << cap.text().substr(0, 300);
    // Replacing with a shorter value still works, and so does filling up exactly.
    EXPECT_EQ(url_set_query_str(url.data(), "a", "1"), 0);
    EXPECT_STREQ(url.data(), "/x?a=1");
    std::string exact = "/x?a=1&b=" + std::string(URL_TEXT_SIZE - 1 - 9, 'e');
    EXPECT_EQ(url_set_query_str(url.data(), "b", exact.c_str() + 9), 0);
    EXPECT_EQ(strlen(url.data()), URL_TEXT_SIZE - 1);
    EXPECT_EQ(url_set_query_str(url.data(), "c", "1"), -1);
    // A value whose escaped form passes the work size.
    const std::string blanks(3000, ' ');
    EXPECT_EQ(url_set_query_str(url.data(), "a", blanks.c_str()), -1);
    EXPECT_TRUE(cap.contains("error: val too long"));
}

TEST(UrlQuerySet, Forms) {
    char url[URL_TEXT_SIZE] = "/x";
    EXPECT_EQ(url_set_query_int(url, "n", -5, URL_QUERY_SET_ALWAYS), 0);
    EXPECT_EQ(url_set_query_int2(url, "m", 7), 0);
    EXPECT_EQ(url_set_query_int64(url, "t", 9000000000LL), 0);
    EXPECT_EQ(url_set_query_int64_mode(url, "t", 1, URL_QUERY_SET_NOT_EXIST), 0);
    EXPECT_EQ(url_set_query_str2(url, "s", "a b"), 0);
    EXPECT_EQ(url_set_query_raw(url, "r", "a%20b"), 0);
    EXPECT_EQ(url_set_query_esc(url, "e", "x", URL_QUERY_SET_ALWAYS), 0);
    EXPECT_STREQ(url, "/x?n=-5&m=7&t=9000000000&s=a%20b&r=a%20b&e=x");
    EXPECT_EQ(url_set_query_kv(url, "kv=1=2 3"), 0);
    EXPECT_EQ(url_set_query_kv_raw(url, "kr=a+b"), 0);
    EXPECT_STREQ(url, "/x?n=-5&m=7&t=9000000000&s=a%20b&r=a%20b&e=x&kv=1%3D2%203&kr=a+b");
    EXPECT_EQ(url_set_query_kv(url, "novalue"), -1);
}

TEST(UrlQuerySet, Base64Forms) {
    char url[URL_TEXT_SIZE] = "vzp://h/d";
    const char* proxy = "http://u:p@proxy:3128";
    EXPECT_EQ(url_set_query_base64_2(url, "proxy_url", proxy), 0);
    char value[256];
    url_get_query_str(url, "proxy_url", "", value, sizeof value);
    EXPECT_EQ(strpbrk(value, "+/="), nullptr);  // URL-safe, "," padding
    char decoded[256];
    str_base64_decode_buf(value, decoded, sizeof decoded);
    EXPECT_STREQ(decoded, proxy);
    EXPECT_EQ(url_set_query_base64(url, "b", "ab?"), 0);
    url_get_query_str(url, "b", "", value, sizeof value);
    EXPECT_STREQ(value, "YWI/AA==");  // the terminator is encoded too
    EXPECT_NE(strstr(url, "b=YWI/AA%3D%3D"), nullptr);
    log_capture cap;
    EXPECT_EQ(url_set_query_base64(url, "b", nullptr), -1);
}

TEST(UrlAppend, PathAndQuery) {
    struct row {
        const char* start;
        const char* part;
        const char* want;
    };
    const row paths[] = {
        {"/dir?q=1", "f", "/dir/f?q=1"},
        {"/dir?q=1", "/f", "/dir/f?q=1"},
        {"/dir/?q=1", "f", "/dir/f?q=1"},
        {"/dir", "f", "/dir/f"},
        {"/dir", "\\f", "/dir\\f"},
        {"", "f", "f"},
        {"http://h/d?q=1#x", "f", "http://h/d/f?q=1#x"},
        {"http://h/d#x", "f", "http://h/d/f#x"},
    };
    for (const auto& r : paths) {
        char url[URL_TEXT_SIZE];
        strcpy(url, r.start);
        EXPECT_EQ(url_append_path(url, r.part), 0);
        EXPECT_STREQ(url, r.want) << r.start << " + " << r.part;
    }
    const row queries[] = {
        {"/x", "a=1", "/x?a=1"},
        {"/x?b=2", "a=1", "/x?b=2&a=1"},
        {"http://h/p?b=2#f", "a=1", "http://h/p?b=2&a=1#f"},
        {"/x?b=2#f", "a=1", "/x?b=2#f&a=1"},
    };
    for (const auto& r : queries) {
        char url[URL_TEXT_SIZE];
        strcpy(url, r.start);
        EXPECT_EQ(url_append_query(url, r.part), 0);
        EXPECT_STREQ(url, r.want) << r.start << " + " << r.part;
    }
    std::vector<char> big(URL_TEXT_SIZE);
    const std::string start = "/x?" + std::string(URL_TEXT_SIZE - 5, 'a');
    strcpy(big.data(), start.c_str());
    log_capture cap;
    EXPECT_EQ(url_append_query(big.data(), "b=1"), -1);
    EXPECT_EQ(url_append_path(big.data(), "sub"), -1);
    EXPECT_STREQ(big.data(), start.c_str());
    EXPECT_TRUE(cap.contains("need_size="));
}

}  // namespace
