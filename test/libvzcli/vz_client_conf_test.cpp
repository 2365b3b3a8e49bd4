// Client configuration: finding the directory, time-out defaults, saved sessions, their
// URLs and the resolution of "///session/path" names, against files written by hand.
#include "libvzcli/vz_client_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "libpal/string/str_url.h"
#include "test_support.h"

namespace {

// The stream is a temporary, so it is flushed and closed before the function returns and the code
// under test can open the file at once. A file already there is replaced, and binary mode keeps
// the text byte for byte.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// An unset variable reads as "", because a std::string must not be built from a null pointer.
// Unset and empty therefore look alike here; tests that need the difference call getenv
// themselves.
std::string env_or_empty(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

// Each test starts with no directory found and none of the client's variables set.
class client_conf : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept so that TearDown can put it back and the verbose level does not carry over into
        // later tests.
        level_ = log2_get_level(nullptr);
        log2_set_level(nullptr, LOG2_VERB);
        // The environment belongs to the whole process and may come from the caller's shell. A
        // leftover VZ_ENV_CONF_DIR, for one, would win over the working directory and change what
        // the tests find.
        for (const char* v : {"VZ_ENV_CONF_DIR", "VZ_PROXY_FILE", "VZ_CACHE", "http_proxy"})
            unsetenv(v);
        // The library keeps the paths it found between calls, so without this a test would start
        // with the directory of the one before it.
        vz_conf_reset_paths();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
    }
    void TearDown() override {
        log2_set_level(nullptr, level_);
        // Members are destroyed after TearDown, so the process has left dir_ by the time that
        // object goes away.
        EXPECT_EQ(chdir(cwd_.c_str()), 0);
        vz_conf_reset_paths();
        for (const char* v : {"VZ_ENV_CONF_DIR", "VZ_PROXY_FILE", "VZ_CACHE"})
            unsetenv(v);
    }
    // A directory with a client file holding text, made the configuration directory.
    void use_client_file(const std::string& text) {
        write_file(dir_.file("vz_client.ini"), text);
        ASSERT_EQ(vz_conf_try_dir(dir_.path().c_str()), 0);
    }
    int level_ = 0;
    // GoogleTest builds a new fixture object for each test, so no client file is shared between
    // tests.
    temp_dir dir_;
    std::string cwd_;
};

TEST_F(client_conf, try_dir_needs_the_client_file_and_publishes_proxy_and_cache) {
    EXPECT_EQ(vz_conf_try_dir(dir_.path().c_str()), -1);
    EXPECT_STREQ(vz_conf_client_path(), "");
    EXPECT_EQ(getenv("VZ_PROXY_FILE"), nullptr);
    std::filesystem::create_directory(dir_.file("vz_client.ini"));  // a directory does not count
    EXPECT_EQ(vz_conf_try_dir(dir_.path().c_str()), -1);
    std::filesystem::remove(dir_.file("vz_client.ini"));

    // After C++ escaping the file holds "C:\cache\\dir" in quotes. The value published below is
    // C:/cache/dir: the quotes are dropped, and the single and the double backslash each become
    // one slash.
    use_client_file("[conf]\ncache_dir = \"C:\\cache\\\\dir\"\n");
    EXPECT_EQ(vz_conf_client_path(), dir_.file("vz_client.ini"));
    // No proxy file was written: its path is derived from the directory, and only the client file
    // has to exist.
    EXPECT_EQ(vz_conf_proxy_path(), dir_.file("vz_proxy.ini"));
    EXPECT_EQ(env_or_empty("VZ_PROXY_FILE"), dir_.file("vz_proxy.ini"));
    EXPECT_EQ(env_or_empty("VZ_CACHE"), "C:/cache/dir");
}

TEST_F(client_conf, find_dir_tries_env_then_working_dir_and_keeps_what_it_found) {
    temp_dir empty;
    // An empty file is enough, since the search asks whether the file exists and not what it
    // holds.
    write_file(dir_.file("vz_client.ini"), "");
    setenv("VZ_ENV_CONF_DIR", empty.path().c_str(), 1);  // no client file there
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    EXPECT_EQ(vz_conf_find_dir(), 0);
    EXPECT_EQ(vz_conf_client_path(), dir_.file("vz_client.ini"));

    // Found once: later calls keep it even when the working directory changes.
    ASSERT_EQ(chdir(empty.path().c_str()), 0);
    EXPECT_EQ(vz_conf_find_dir(), 0);
    EXPECT_EQ(vz_conf_client_path(), dir_.file("vz_client.ini"));

    // The variable wins over the working directory when it qualifies.
    vz_conf_reset_paths();
    temp_dir other;
    write_file(other.file("vz_client.ini"), "");
    setenv("VZ_ENV_CONF_DIR", other.path().c_str(), 1);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    EXPECT_EQ(vz_conf_find_dir(), 0);
    EXPECT_EQ(vz_conf_client_path(), other.file("vz_client.ini"));
}

TEST_F(client_conf, find_dir_fails_with_empty_paths_when_nothing_qualifies) {
    // The directory is empty and SetUp has cleared the variable, so neither of the first two
    // places qualifies.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // The test executable's directory holds no client file either.
    EXPECT_EQ(vz_conf_find_dir(), -1);
    EXPECT_STREQ(vz_conf_client_path(), "");
    EXPECT_STREQ(vz_conf_proxy_path(), "");
    // The URL is extended in place, so the buffer needs the full URL size and not just room for
    // this text.
    char url[URL_TEXT_SIZE] = "vzp://h:1/d";
    EXPECT_EQ(vz_conf_get_timeouts(url), 0);  // the built-in defaults still apply
    EXPECT_STREQ(url, "vzp://h:1/d?connect_timeout=6&read_timeout=15&write_timeout=8");
    // Reading falls back to defaults, but storing needs a file path, and none was found.
    EXPECT_EQ(vz_conf_set_int("read_timeout", 3), -1);
    errp e{};
    char out[URL_TEXT_SIZE];
    EXPECT_EQ(vz_client_resolve_loc("///lab/x", out, &e), -1);
    // The failure is about loading the configuration, not about an unknown session "lab". The
    // comparison is exact, including the two spaces.
    EXPECT_STREQ(errp_msg(&e), "conf_load  failed");
}

TEST_F(client_conf, set_path_prefers_the_gui_file_and_the_env_dir) {
    // Unlike vz_conf_try_dir, this accepts a directory that has no client file yet; the paths are
    // set all the same.
    EXPECT_EQ(vz_conf_set_path(dir_.path().c_str()), 0);
    EXPECT_EQ(vz_conf_client_path(), dir_.file("vz_client.ini"));
    EXPECT_EQ(vz_conf_proxy_path(), dir_.file("vz_proxy.ini"));
    EXPECT_EQ(env_or_empty("VZ_PROXY_FILE"), dir_.file("vz_proxy.ini"));
    EXPECT_NE(getenv("VZ_CACHE"), nullptr);  // set even when empty
    EXPECT_EQ(env_or_empty("VZ_CACHE"), "");

    write_file(dir_.file("vzdk-gui-user.ini"), "");
    // The trailing slash must not be doubled in the resulting path. The GUI file now exists, so it
    // is chosen over vz_client.ini.
    EXPECT_EQ(vz_conf_set_path((dir_.path() + "/").c_str()), 0);
    EXPECT_EQ(vz_conf_client_path(), dir_.file("vzdk-gui-user.ini"));

    temp_dir other;
    setenv("VZ_ENV_CONF_DIR", other.path().c_str(), 1);
    // The variable's directory replaces the argument even though it is empty and the argument's
    // directory holds the GUI file. With no GUI file there, the name falls back to vz_client.ini.
    EXPECT_EQ(vz_conf_set_path(dir_.path().c_str()), 0);
    EXPECT_EQ(vz_conf_client_path(), other.file("vz_client.ini"));
}

TEST_F(client_conf, timeouts_url_wins_over_file_and_file_over_defaults) {
    // Each time-out below is settled by a different source: read is 30 from the URL although the
    // file says 40, connect is 9 from the file, and write is in neither, so it is the default 8.
    use_client_file("[conf]\nconnect_timeout = 9\nread_timeout = 40\n");
    char url[URL_TEXT_SIZE] = "vzp://h:6688/dev/sda?read_timeout=30";
    EXPECT_EQ(vz_conf_get_timeouts(url), 0);
    EXPECT_EQ(url_get_query_int(url, "read_timeout", -1), 30);
    EXPECT_EQ(url_get_query_int(url, "connect_timeout", -1), 9);
    EXPECT_EQ(url_get_query_int(url, "write_timeout", -1), 8);

    EXPECT_EQ(vz_conf_get_int("connect_timeout"), 9);
    EXPECT_EQ(vz_conf_get_int("write_timeout"), 8);
    EXPECT_EQ(vz_conf_get_int("cache_dir"), 0);  // not a time-out key
    EXPECT_EQ(vz_conf_set_int("write_timeout", 21), 0);
    EXPECT_EQ(vz_conf_get_int("write_timeout"), 21);
}

TEST_F(client_conf, cache_dir_prefers_the_variable_and_the_setter_publishes_it) {
    use_client_file("[conf]\ncache_dir = /var/x\\y\n");
    char buf[4096];
    // Making the directory current has already published the file's value in VZ_CACHE, so this
    // read cannot tell the two sources apart. The next one, with a different value in the
    // variable, does.
    EXPECT_EQ(vz_conf_get_path("cache_dir", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/var/x/y");
    setenv("VZ_CACHE", "/elsewhere", 1);
    EXPECT_EQ(vz_conf_get_path("cache_dir", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/elsewhere");
    // An unknown key is not an error: the call returns 0 and clears the buffer, which still held
    // "/elsewhere".
    EXPECT_EQ(vz_conf_get_path("other", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(vz_conf_set_str("cache_dir", "/new"), 0);
    EXPECT_EQ(env_or_empty("VZ_CACHE"), "/new");
    // With the variable gone the value can only come from the file, which shows that the setter
    // stored it there as well as publishing it.
    unsetenv("VZ_CACHE");
    EXPECT_EQ(vz_conf_get_path("cache_dir", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/new");
}

TEST_F(client_conf, session_round_trip_and_errors) {
    // Session "old" has no bs, fmod, dmod or SSL key, so the values checked below for those are
    // defaults. The other two sections each fail at a different step.
    use_client_file(
        "[session/old]\nprot = vzp\nip = 10.0.0.1\npwd = plain text\n"
        "[session/odd]\nprot = ftp\n[session/noip]\nprot = vzp\n");
    vz_client_session s{};
    errp e{};
    ASSERT_EQ(conf_client_get_info("old", &s, &e), 0);
    EXPECT_EQ(s.prot, VZ_CLIENT_PROT_VZP);
    EXPECT_STREQ(s.pwd, "plain text");  // earlier writers stored the password as text
    EXPECT_STREQ(s.bs, "2M");
    EXPECT_STREQ(s.fmod, "644");
    EXPECT_STREQ(s.dmod, "755");
    EXPECT_EQ(s.use_ssl, 0);

    struct bad {
        const char* name;
        const char* msg;
    };
    for (const bad& b :
         {bad{"nobody", "'nobody' does not exist"}, bad{"odd", "Unsupported protocol [ftp]"},
          bad{"noip", "Failed to get ip"}}) {
        // Cleared on each pass, so that the message and code of the previous case cannot satisfy
        // the checks.
        e = errp{};
        EXPECT_EQ(conf_client_get_info(b.name, &s, &e), -1) << b.name;
        EXPECT_STREQ(errp_msg(&e), b.msg);
        EXPECT_EQ(e.code, -1);
    }

    vz_client_session w{};
    w.prot = VZ_CLIENT_PROT_VZP;
    strcpy(w.name, "lab");
    w.use_ssl = 1;
    // The address is stored and read back in this form; the underscores become colons only when a
    // URL is built. The port likewise stays a symbolic name.
    strcpy(w.ip, "fe80__1");
    strcpy(w.port, "VZPS_DEF_PORT");
    strcpy(w.user, "alice");
    strcpy(w.pwd, "s3cret");
    strcpy(w.bs, "4M");
    strcpy(w.fmod, "600");
    strcpy(w.dmod, "700");
    strcpy(w.proxy, "p1");
    ASSERT_EQ(conf_client_set_info(&w), 0);
    vz_client_session r{};
    ASSERT_EQ(conf_client_get_info("lab", &r, nullptr), 0);
    // Comparing whole structs works because both start zeroed and strcpy leaves the unused tails
    // of the arrays alone. It also requires the reader to fill in the name from its argument.
    // Later reads reuse r, so they check single fields.
    EXPECT_EQ(memcmp(&r, &w, sizeof r), 0);

    vz_client_session n{};
    n.prot = VZ_CLIENT_PROT_NET;
    strcpy(n.name, "netview");
    ASSERT_EQ(conf_client_set_info(&n), 0);
    ASSERT_EQ(conf_client_get_info("netview", &r, nullptr), 0);
    EXPECT_EQ(r.prot, VZ_CLIENT_PROT_NET);

    log_capture log;
    // An unknown protocol is logged and no section is written, yet the call returns 0. A caller
    // cannot take that 0 as proof that the session was stored.
    n.prot = 7;
    strcpy(n.name, "weird");
    EXPECT_EQ(conf_client_set_info(&n), 0);
    EXPECT_TRUE(log.contains("cc->prot=7 error"));
    EXPECT_EQ(conf_client_is_exist("weird"), 0);
}

TEST_F(client_conf, a_password_narrows_the_file_to_its_owner_and_a_shared_one_is_named) {
    use_client_file("[session/a]\nprot = vzp\nip = h\npwd = x\n");
    // Set explicitly, because the mode of a newly created file depends on the umask.
    ASSERT_EQ(chmod(dir_.file("vz_client.ini").c_str(), 0644), 0);
    vz_client_session s{};
    {
        log_capture log;
        ASSERT_EQ(conf_client_get_info("a", &s, nullptr), 0);
        EXPECT_TRUE(log.contains("holds passwords and others may read it"));
        EXPECT_TRUE(log.contains(dir_.file("vz_client.ini")));
    }
    // s still holds everything read from session "a", password included, so the two writes below
    // store a password under new names.
    strcpy(s.name, "b");
    {
        // Writing the password is said once, at the console's default level, without it.
        log_capture log;
        ASSERT_EQ(conf_client_set_info(&s), 0);
        strcpy(s.name, "c");
        ASSERT_EQ(conf_client_set_info(&s), 0);
        EXPECT_EQ(log.count("stores a password; it is kept readable by its owner only"), 1);
        for (const captured_line& l : log.lines()) {
            if (l.text.find("stores a password") != std::string::npos) {
                // The low four bits of the flags carry the level.
                EXPECT_EQ(l.flags & 0xf, LOG2_ERR);
            }
            // Checked on every captured line, not just on the notice.
            EXPECT_EQ(l.text.find("pwd = x"), std::string::npos);
        }
    }
    struct stat st {};
    ASSERT_EQ(stat(dir_.file("vz_client.ini").c_str(), &st), 0);
    // The mask removes the file type bits. The file was 0644 before, so the writes above narrowed
    // an existing file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A missing file is created owner-only by the writers.
    std::filesystem::remove(dir_.file("vz_client.ini"));
    // The path is still known after the file is removed, so the setter creates the file again.
    EXPECT_EQ(vz_conf_set_int("read_timeout", 5), 0);
    ASSERT_EQ(stat(dir_.file("vz_client.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(client_conf, exist_delete_and_rename) {
    use_client_file("[session/a]\nprot = net\n[session/b]\nprot = loc\n");
    EXPECT_EQ(conf_client_is_exist("a"), 1);
    EXPECT_EQ(conf_client_is_exist("zz"), 0);
    EXPECT_EQ(conf_client_copy_move("a", "c"), 0);
    EXPECT_EQ(conf_client_is_exist("a"), 0);
    EXPECT_EQ(conf_client_is_exist("c"), 1);
    EXPECT_EQ(conf_client_copy_move("nobody", "d"), -1);
    EXPECT_EQ(conf_client_del("c"), 0);
    EXPECT_EQ(conf_client_is_exist("c"), 0);
    // Session "b" is the control: renaming and deleting its neighbour must leave it in place.
    EXPECT_EQ(conf_client_is_exist("b"), 1);
}

TEST_F(client_conf, walk_adds_the_fixed_sessions_and_skips_the_hidden_ones) {
    // Only "lab" should be reported from this text: the first name is hidden although its section
    // is valid, "broken" has an unknown protocol, and the last section lacks the session/ prefix.
    use_client_file(
        "[session/_Quick_Connection]\nprot = vzp\nip = q\n"
        "[session/lab]\nprot = vzp\nip = h\n[session/broken]\nprot = xyz\n"
        "[other]\nprot = vzp\n");
    std::set<std::pair<std::string, int>> seen;
    // The lambda captures nothing, so it can serve as a plain function pointer; the set reaches it
    // through the user argument.
    auto cb = [](void* user, const char* name, int prot) {
        static_cast<std::set<std::pair<std::string, int>>*>(user)->emplace(name, prot);
    };
    ASSERT_EQ(conf_walk_item(cb, &seen), 0);
    const std::set<std::pair<std::string, int>> want{{"lab", VZ_CLIENT_PROT_VZP},
                                                     {"localhost", VZ_CLIENT_PROT_LOC}};
    EXPECT_EQ(seen, want);
    // Neither the text above nor the walk's results contain this name, yet it counts as existing.
    EXPECT_EQ(conf_client_is_exist("network"), 1);
}

TEST_F(client_conf, session_urls) {
    struct row {
        uint8_t ssl;
        const char* ip;
        const char* port;
        const char* user;
        const char* pwd;
        const char* proxy;
        const char* url;
    };
    const row rows[] = {
        {1, "fe80__1", "VZPS_DEF_PORT", "alice", "", "", "vzps://alice@[fe80::1]"},
        {0, "10.1.2.3", "VZP_DEF_PORT", "", "", "", "vzp://10.1.2.3"},
        {0, "h", "", "u", "p", "", "vzp://u:p@h"},
        {0, "h", "7000", "", "pw", "", "vzp://h:7000"},  // a password without user adds nothing
        {1, "h", "VZP_DEF_PORT", "", "", "", "vzps://h:6688"},  // the other scheme's default
        {0, "h", "VZPS_DEF_PORT", "", "", "", "vzp://h:6686"},
        {0, "h", "1", "", "", "my proxy", "vzp://h:1?proxy=my%20proxy"},
    };
    for (const row& r : rows) {
        vz_client_session s{};
        s.prot = VZ_CLIENT_PROT_VZP;
        s.use_ssl = r.ssl;
        strcpy(s.ip, r.ip);
        strcpy(s.port, r.port);
        strcpy(s.user, r.user);
        strcpy(s.pwd, r.pwd);
        strcpy(s.proxy, r.proxy);
        char buf[URL_TEXT_SIZE];
        EXPECT_EQ(vz_client_session_url(&s, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, r.url);
    }
    vz_client_session s{};
    s.prot = VZ_CLIENT_PROT_NET;
    strcpy(s.name, "nv");
    char buf[URL_TEXT_SIZE];
    EXPECT_EQ(vz_client_session_url(&s, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "net://nv");
    // The name "nv" is still set, but a local session's URL ignores it.
    s.prot = VZ_CLIENT_PROT_LOC;
    EXPECT_EQ(vz_client_session_url(&s, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "loc://");
    char small[9];
    s.prot = VZ_CLIENT_PROT_NET;
    EXPECT_EQ(vz_client_session_url(&s, small, sizeof small), 0);
    strcpy(s.name, "a-longer-name");
    EXPECT_EQ(vz_client_session_url(&s, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST_F(client_conf, resolve_names) {
    use_client_file(
        "[session/lab]\nprot = vzp\nip = 10.0.0.9\nport = 7000\nuser = bob\n"
        "pwd = pw\nproxy = p1\n[session/here]\nprot = loc\n");
    struct row {
        const char* in;
        const char* out;
    };
    // In the first row the path goes after the session's address, and the session's proxy comes
    // before the query given in the name, joined by &. Surrounding blanks and quotes are stripped.
    // A local session leaves just the path and query, and backslashes become slashes even when no
    // session is named.
    const row rows[] = {
        {"///lab/dev/sda?read_timeout=30",
         "vzp://bob:pw@10.0.0.9:7000/dev/sda?proxy=p1&read_timeout=30"},
        {" \"///lab/dev/sdb\" ", "vzp://bob:pw@10.0.0.9:7000/dev/sdb?proxy=p1"},
        {"///lab", "vzp://bob:pw@10.0.0.9:7000?proxy=p1"},
        {"///here/dev/sda?read_timeout=30", "/dev/sda?read_timeout=30"},
        {"///HERE/dev/sda", nullptr},  // session names are exact
        {"  C:\\img\\a.E01 ", "C:/img/a.E01"},
        {"vzp://h:1/x", "vzp://h:1/x"},
        {"////dev/sda", "/dev/sda"},  // no session name: an empty URL, the path stays
    };
    for (const row& r : rows) {
        char out[URL_TEXT_SIZE];
        errp e{};
        const int rc = vz_client_resolve_loc(r.in, out, &e);
        // A null result marks a name that must be refused, so the in-place variant is not tried on
        // it.
        if (r.out == nullptr) {
            EXPECT_EQ(rc, -1) << r.in;
            EXPECT_STREQ(errp_msg(&e), "'HERE' does not exist");
            continue;
        }
        EXPECT_EQ(rc, 0) << r.in;
        EXPECT_STREQ(out, r.out) << r.in;
        // The resolved text can be longer than the name, as in the first row, so the in-place
        // buffer needs the full URL size too.
        char inplace[URL_TEXT_SIZE];
        strcpy(inplace, r.in);
        EXPECT_EQ(vz_client_resolve_loc_inplace(inplace, nullptr), 0);
        EXPECT_STREQ(inplace, r.out);
    }
}

}  // namespace
