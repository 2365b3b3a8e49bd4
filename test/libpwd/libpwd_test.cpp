// Login routines: the password form and the login key against python3's hashlib, the
// string cipher round trip, the plain and handshake checks, the lockout on an injected
// clock, eviction from a full table, and the audit file.
#include "libpwd/libpwd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// Output of a python3 one-liner (the test's oracle); the arguments are fixed texts of
// this file, passed through the environment, never through the command line.
std::string py(const char* code, const std::string& a = "", const std::string& b = "",
               const std::string& c = "") {
    // All three variables are overwritten on each call, unused ones with an empty string, so no
    // argument of an earlier call lingers in the environment.
    setenv("VZ_PWD_A", a.c_str(), 1);
    setenv("VZ_PWD_B", b.c_str(), 1);
    setenv("VZ_PWD_C", c.c_str(), 1);
    // The script stands between single quotes in the shell, so it must contain no single quote
    // itself; double quotes and newlines pass through as they are.
    const std::string cmd = std::string("python3 -c '") + code + "'";
    std::string out = command_output(cmd);
    // print() ends its output with a newline, which would spoil the exact comparisons of the
    // callers.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// os.environb yields the raw bytes, so a non-ASCII password is hashed over the same bytes as the C
// string.
constexpr const char* py_sha_pwd =
    "import os,hashlib,base64;"
    "print(\"{SHA}\"+base64.b64encode(hashlib.sha1(os.environb[b\"VZ_PWD_A\"]).digest()).decode())";

// The time in milliseconds; it stands still unless a test moves it, so lock times come out the
// same on each run.
uint64_t fake_now = 0;
uint64_t fake_clock() {
    return fake_now;
}

constexpr const char* wrong = "Wrong user or password";

// Each test calls start() itself, since the limits differ from test to test; TearDown undoes it.
class pwd_server : public ::testing::Test {
protected:
    // The ASSERT_EQ in here returns from start() only: after a failed init the test body still
    // goes on.
    void start(int limit, int minutes = 60, int max_ips = 0, const char* audit = nullptr) {
        fake_now = 1000;
        ipcheck_set_clock(fake_clock);
        const libpwd_conf c{"alice", "s3cret!pw", audit, 0, limit, minutes, max_ips};
        ASSERT_EQ(libpwd_init(&c), 0);
    }
    void TearDown() override {
        libpwd_exit();
        // The clock hook is global, so the fake one must not stay behind for later tests.
        ipcheck_set_clock(nullptr);
    }
    int login(const char* ip, const char* user, const char* pwd) {
        // Cleared first, so that a text found in err afterwards comes from this login and not from
        // an earlier one.
        err[0] = '\0';
        return libpwd_check_user_pwd(ip, user, pwd, err);
    }
    char err[LIBPWD_ERR_SIZE] = {};
};

}  // namespace

TEST(libpwd, sha_form_matches_python) {
    for (const char* pwd : {"a", "s3cret!pw", "pässwörd with spaces", "x\ty"}) {
        char buf[64];
        libpwd_sha_pwd(pwd, buf, sizeof buf);
        // The form is "{SHA}" (5 characters) and the base64 of a 20-byte digest (28), 33 in all,
        // so a buffer needs 34 bytes.
        EXPECT_EQ(strlen(buf), LIBPWD_SHA_PWD_LEN);
        EXPECT_EQ(std::string(buf), py(py_sha_pwd, pwd)) << pwd;
        char* dup = libpwd_sha_pwd_dup(pwd);
        ASSERT_NE(dup, nullptr);
        EXPECT_STREQ(dup, buf);
        // The duplicate belongs to the caller and goes back through os_free.
        os_free(dup);
    }
    char buf[64] = "junk";
    EXPECT_STREQ(libpwd_sha_pwd("", buf, sizeof buf), "");
    EXPECT_STREQ(libpwd_sha_pwd(nullptr, buf, sizeof buf), "");
    char small[33] = "junk";
    EXPECT_STREQ(libpwd_sha_pwd("a", small, sizeof small), "");  // one byte short
}

TEST(libpwd, login_key_matches_python) {
    const std::string challenge(256, 'c');
    struct row {
        const char* user;
        const char* pwd;
        std::string ch;
    };
    // The second row leaves only the fixed prefix to be hashed; the third has a challenge of 256
    // characters, the longest accepted, as the refusal of 257 below shows.
    for (const row& r :
         {row{"alice", "s3cret!pw", "0123abcd"}, row{"", "", ""}, row{"bob", "pw", challenge}}) {
        // A SHA-1 digest in hex takes 40 digits, and the NUL makes 41.
        char key[41];
        ASSERT_EQ(libpwd_build_key(r.user, r.pwd, 1, r.ch.c_str(), key, sizeof key), 0);
        const std::string expect =
            py("import os,hashlib;e=os.environb;"
               "print(hashlib.sha1(b\"VZDDK\"+e[b\"VZ_PWD_A\"]+e[b\"VZ_PWD_B\"]+e[b\"VZ_PWD_C\"])"
               ".hexdigest())",
               r.user, r.pwd, r.ch);
        EXPECT_EQ(std::string(key), expect);
    }
    char key[41];
    EXPECT_EQ(libpwd_build_key("u", "p", 1, "c", key, 40), -1);  // no room for the NUL
    EXPECT_EQ(libpwd_build_key("u", "p", 1, (challenge + "x").c_str(), key, sizeof key), -1);
    // A null challenge is refused, while the empty one in the rows above is valid.
    EXPECT_EQ(libpwd_build_key("u", "p", 1, nullptr, key, sizeof key), -1);
}

TEST(libpwd, cipher_round_trip_and_python_rc4) {
    const char* key = "0123456789abcdef0123456789abcdef01234567";
    char enc[256];
    ASSERT_EQ(libpwd_encrypt_str("new-user", key, enc, sizeof enc), 0);
    // RC4 written out in python3 as the independent decipher.
    const std::string plain =
        py("import os,base64;e=os.environb;k=e[b\"VZ_PWD_A\"];d=base64.b64decode(e[b\"VZ_PWD_B\"]);"
           "S=list(range(256));j=0\n"
           "for i in range(256):\n j=(j+S[i]+k[i%len(k)])%256;S[i],S[j]=S[j],S[i]\n"
           "i=j=0;o=bytearray()\n"
           "for c in d:\n "
           "i=(i+1)%256;j=(j+S[i])%256;S[i],S[j]=S[j],S[i];o.append(c^S[(S[i]+S[j])%256])\n"
           "print(o.decode())",
           key, enc);
    EXPECT_EQ(plain, "new-user");
    char dec[64];
    ASSERT_EQ(libpwd_decrypt_str(enc, key, dec, sizeof dec), 0);
    EXPECT_STREQ(dec, "new-user");
    // Refusals: not base64, empty, exactly filling the buffer, no key.
    EXPECT_EQ(libpwd_decrypt_str("!!", key, dec, sizeof dec), -1);
    EXPECT_EQ(libpwd_decrypt_str("", key, dec, sizeof dec), -1);
    char eight[8];
    EXPECT_EQ(libpwd_decrypt_str(enc, key, eight, sizeof eight), -1);  // 8 bytes, no NUL room
    // The smallest buffer that works: 8 characters and the NUL.
    char nine[9];
    EXPECT_EQ(libpwd_decrypt_str(enc, key, nine, sizeof nine), 0);
    // RC4 indexes its key modulo the key's length, so an empty key cannot be used.
    EXPECT_EQ(libpwd_encrypt_str("x", "", enc, sizeof enc), -1);
    char tiny[4];
    // 9 bytes become 12 base64 characters, far more than the 4 bytes offered.
    EXPECT_EQ(libpwd_encrypt_str("long text", key, tiny, sizeof tiny), -1);
}

TEST(libpwd, set_user_refuses_forbidden_characters) {
    char err[LIBPWD_ERR_SIZE] = {};
    EXPECT_EQ(libpwd_set_user("a:b", "pw", err), -1);
    EXPECT_STREQ(err, "user is invalid, Cannot use [;/\\\"'?:@# ]");
    // The message is compared only up to its bracket, so the set it lists for passwords is not
    // fixed here.
    for (const char* bad : {"p w", "p;w", "p/w", "p\\w", "p\"w", "p'w", "p?w", "p@w", "p#w"}) {
        EXPECT_EQ(libpwd_set_user("ok", bad, err), -1) << bad;
        EXPECT_NE(strstr(err, "passwd is invalid, Cannot use ["), nullptr);
    }
    EXPECT_EQ(libpwd_set_user("ok", nullptr, err), 0);
    EXPECT_EQ(libpwd_set_user(std::string(LIBPWD_STORE_SIZE, 'u').c_str(), "p", err), -1);
    // There is no fixture here to clean up, so the test drops the stored user itself.
    libpwd_exit();
}

TEST_F(pwd_server, plain_login_password_and_sha_form) {
    // The four failures below must stay under the limit, or the later ones would return 2 instead
    // of 1.
    start(10);
    EXPECT_EQ(login("10.0.0.1", "alice", "s3cret!pw"), 0);
    char sha[64];
    EXPECT_EQ(login("10.0.0.1", "alice", libpwd_sha_pwd("s3cret!pw", sha, sizeof sha)), 0);
    EXPECT_EQ(login("10.0.0.1", "alice", "s3cret!pX"), 1);
    EXPECT_STREQ(err, wrong);
    // An unknown user and a wrong password give the same code and text, so the reply does not tell
    // which of them was wrong.
    EXPECT_EQ(login("10.0.0.1", "bob", "s3cret!pw"), 1);
    EXPECT_STREQ(err, wrong);
    EXPECT_EQ(login("10.0.0.1", "alice", "s3cret!pw!"), 1);  // longer, same prefix
    EXPECT_EQ(login("10.0.0.1", "alice", nullptr), 1);
}

TEST_F(pwd_server, probe_user_is_neither_logged_nor_counted) {
    // With a limit of 1 a single counted failure would lock the address, so the successful login
    // at the end proves that the probe did not count.
    start(1);
    log_capture cap;
    EXPECT_EQ(login("10.0.0.2", ":", ""), 1);
    EXPECT_STREQ(err, wrong);
    EXPECT_EQ(cap.text(), "");
    ipcheck_entry e{};
    // The probe does leave an entry for the address, but with a count of zero.
    ASSERT_TRUE(ipcheck_get_entry("10.0.0.2", &e));
    EXPECT_EQ(e.count, 0);
    EXPECT_EQ(login("10.0.0.2", "alice", "s3cret!pw"), 0);  // not locked by the probe
}

TEST_F(pwd_server, lockout_with_injected_clock) {
    start(3, 60);
    // The failures fall at 1000, 2000 and 3000 ms, and the next login comes at 4000.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(login("10.0.0.3", "alice", "bad"), 1);
        fake_now += 1000;
    }
    EXPECT_EQ(login("10.0.0.3", "alice", "s3cret!pw"), 2);  // even the right password
    EXPECT_NE(strstr(err, "Login failed 3 times, Please try again in "), nullptr) << err;
    double minutes = 0;
    // The 9 skips "again in ". Only 1 to 3 seconds have passed since the failures, so the rest
    // lies just under 60 minutes; the lower bound of 59.9 leaves 6 seconds of play.
    ASSERT_EQ(sscanf(strstr(err, "again in ") + 9, "%lf", &minutes), 1);
    EXPECT_LE(minutes, 60.0);
    EXPECT_GT(minutes, 59.9);
    // Another address is not affected.
    EXPECT_EQ(login("10.0.0.4", "alice", "s3cret!pw"), 0);
    // The handshake login is locked as well.
    char ch[257], key[41];
    int ver = 0;
    EXPECT_EQ(
        libpwd_user_get_cert("10.0.0.3", 1, &ver, "alice", ch, sizeof ch, key, sizeof key, err), 2);
    // 60 * 60000 ms is the full 60 minutes, counted from 4000 and so past the end of a lock begun
    // at the last failure, at 3000.
    fake_now += 60 * 60000;
    EXPECT_EQ(login("10.0.0.3", "alice", "s3cret!pw"), 0);
    EXPECT_FALSE(ipcheck_get_entry("10.0.0.3", nullptr));  // success removes the entry
}

TEST_F(pwd_server, success_clears_earlier_failures) {
    // Four failures in all exceed the limit of 3, but a success after each pair starts the count
    // again.
    start(3);
    EXPECT_EQ(login("10.0.0.5", "alice", "bad"), 1);
    EXPECT_EQ(login("10.0.0.5", "alice", "bad"), 1);
    EXPECT_EQ(login("10.0.0.5", "alice", "s3cret!pw"), 0);
    EXPECT_EQ(login("10.0.0.5", "alice", "bad"), 1);
    EXPECT_EQ(login("10.0.0.5", "alice", "bad"), 1);
    EXPECT_EQ(login("10.0.0.5", "alice", "s3cret!pw"), 0);
}

TEST_F(pwd_server, limit_zero_never_locks_but_audits) {
    temp_dir d;
    const std::string audit = d.file("audit.log");
    start(0, 60, 0, audit.c_str());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(login("10.0.0.6", "alice", "bad"), 1);
    EXPECT_EQ(login("10.0.0.6", "alice", "s3cret!pw"), 0);
    // The fixture's TearDown calls this again, so libpwd_exit has to bear being called twice.
    libpwd_exit();
    std::ifstream in(audit);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The word "form" is part of the expected text; the test and the library must change together.
    EXPECT_NE(text.find("\twarn\talice\tlogin\tlogin failed form 10.0.0.6\n"), std::string::npos);
    EXPECT_NE(text.find("\tinfo\talice\tlogin\tlogin from 10.0.0.6\n"), std::string::npos);
    EXPECT_EQ(text.find("bad"), std::string::npos);
}

TEST_F(pwd_server, eviction_prefers_unlocked_oldest_failure) {
    // Two failures lock, and the table holds three addresses.
    start(2, 60, 3);
    // A: locked; B: one failure at t=2000; C: one failure at t=3000.
    EXPECT_EQ(login("A", "alice", "x"), 1);
    EXPECT_EQ(login("A", "alice", "x"), 1);
    fake_now = 2000;
    EXPECT_EQ(login("B", "alice", "x"), 1);
    fake_now = 3000;
    EXPECT_EQ(login("C", "alice", "x"), 1);
    EXPECT_EQ(login("D", "alice", "x"), 1);  // full: B goes (A is locked and older)
    EXPECT_TRUE(ipcheck_get_entry("A", nullptr));
    EXPECT_FALSE(ipcheck_get_entry("B", nullptr));
    EXPECT_TRUE(ipcheck_get_entry("C", nullptr));
    EXPECT_TRUE(ipcheck_get_entry("D", nullptr));
    // The right password still gets 2, so A kept its lock and not merely its place in the table.
    EXPECT_EQ(login("A", "alice", "s3cret!pw"), 2);  // still locked
}

TEST_F(pwd_server, eviction_of_two_removes_oldest) {
    // Nobody reaches the limit of 5, so age alone decides: A failed at 1000, B at 5000, and C
    // takes the place of A.
    start(5, 60, 2);
    EXPECT_EQ(login("A", "alice", "x"), 1);
    fake_now = 5000;
    EXPECT_EQ(login("B", "alice", "x"), 1);
    EXPECT_EQ(login("C", "alice", "x"), 1);
    EXPECT_FALSE(ipcheck_get_entry("A", nullptr));
    EXPECT_TRUE(ipcheck_get_entry("B", nullptr));
    EXPECT_TRUE(ipcheck_get_entry("C", nullptr));
}

TEST_F(pwd_server, handshake_login) {
    start(2);
    char ch[257], ch2[257], key[41], key2[41];
    // A value no reply would have, so the check below shows that the call wrote the version.
    int ver = -5;
    // The client offers version 7 and gets 1; the later offer of 0 is answered with 0. The reply
    // is thus the lower of the offer and 1.
    ASSERT_EQ(
        libpwd_user_get_cert("10.0.1.1", 7, &ver, "alice", ch, sizeof ch, key, sizeof key, err), 0);
    EXPECT_EQ(ver, 1);
    EXPECT_EQ(strlen(ch), 256u);
    EXPECT_EQ(strspn(ch, "0123456789abcdef"), 256u);
    EXPECT_EQ(strspn(key, "0123456789abcdef"), 40u);
    EXPECT_EQ(strlen(key), 40u);
    char client[41];
    // The client derives the key from its own password and the challenge, and must arrive at the
    // key the server kept.
    ASSERT_EQ(libpwd_build_key("alice", "s3cret!pw", 1, ch, client, sizeof client), 0);
    EXPECT_STREQ(client, key);
    EXPECT_EQ(libpwd_check_key("10.0.1.1", client, key, err), 0);
    ASSERT_EQ(
        libpwd_user_get_cert("10.0.1.1", 0, &ver, "alice", ch2, sizeof ch2, key2, sizeof key2, err),
        0);
    EXPECT_EQ(ver, 0);
    EXPECT_STRNE(ch, ch2);
    EXPECT_STRNE(key, key2);
    EXPECT_EQ(libpwd_check_key("10.0.1.1", key, key2, err), 1);  // an old key
    EXPECT_STREQ(err, wrong);
    // Two empty keys are equal as strings, yet they are refused and counted as the second failure.
    EXPECT_EQ(libpwd_check_key("10.0.1.1", "", "", err), 1);
    EXPECT_EQ(
        libpwd_user_get_cert("10.0.1.1", 1, &ver, "alice", ch, sizeof ch, key, sizeof key, err),
        2);  // two failed keys lock
    EXPECT_EQ(
        libpwd_user_get_cert("10.0.1.2", 1, &ver, "mallory", ch, sizeof ch, key, sizeof key, err),
        1);
    // 256 bytes hold the digits but not the NUL; a buffer too small gives -1, apart from the codes
    // for refused and locked.
    EXPECT_EQ(libpwd_user_get_cert("10.0.1.2", 1, &ver, "alice", ch, 256, key, sizeof key, err),
              -1);
    EXPECT_EQ(libpwd_user_get_cert("10.0.1.2", 1, &ver, "alice", ch, sizeof ch, key, 40, err), -1);
}

TEST_F(pwd_server, secrets_never_logged) {
    temp_dir d;
    const std::string audit = d.file("audit.log");
    // Capturing begins before start(), so that messages from the initialisation are searched as
    // well.
    log_capture cap;
    start(2, 60, 0, audit.c_str());
    char sha[64];
    libpwd_sha_pwd("s3cret!pw", sha, sizeof sha);
    EXPECT_EQ(login("10.0.2.1", "alice", "s3cret!pw"), 0);
    EXPECT_EQ(login("10.0.2.1", "alice", "wrongpass99"), 1);
    EXPECT_EQ(login("10.0.2.1", "alice", sha), 0);
    char ch[257], key[41];
    int ver = 0;
    ASSERT_EQ(
        libpwd_user_get_cert("10.0.2.1", 1, &ver, "alice", ch, sizeof ch, key, sizeof key, err), 0);
    // The success just before cleared the earlier failure, so this one stays below the limit of 2
    // and the next check can pass.
    EXPECT_EQ(libpwd_check_key("10.0.2.1", "f00d", key, err), 1);
    EXPECT_EQ(libpwd_check_key("10.0.2.1", key, key, err), 0);
    libpwd_exit();
    std::ifstream in(audit);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = cap.text() + ss.str();
    // With nothing captured, the search below would prove nothing about the log.
    EXPECT_NE(cap.text(), "");
    // sha + 5 skips "{SHA}", so the digest is found even if it was logged without its prefix.
    for (const std::string& secret :
         {std::string("s3cret!pw"), std::string("wrongpass99"), std::string(sha + 5),
          std::string(ch), std::string(key), std::string("f00d")})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}
