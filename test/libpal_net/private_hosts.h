// Name resolution without DNS: a child process gets its own mount namespace in which
// /etc/hosts and /etc/nsswitch.conf ("hosts: files") are files of the test.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support.h"

// The hosts file of the tests.
inline constexpr const char* kPrivateHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost ip6-localhost\n"
    "192.0.2.10 vz-a.test vz-a\n"
    "2001:db8::10 vz-b.test\n"
    "192.0.2.11 vz-c.test\n"
    "2001:db8::11 vz-c.test\n";

// In the child: true once the two files are in place.
inline bool use_private_hosts(const std::string& dir) {
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const std::string hosts = dir + "/hosts", nss = dir + "/nsswitch.conf";
    std::ofstream(hosts) << kPrivateHosts;
    std::ofstream(nss) << "hosts: files\n";
    return mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
           mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Runs body(dir) in a child: it returns 0, 77 when it could not set up the namespace,
// else the number of the check that failed.
#define RUN_WITH_PRIVATE_HOSTS(body)                                        \
    do {                                                                    \
        temp_dir dir_;                                                      \
        fflush(nullptr);                                                    \
        const pid_t pid_ = fork();                                          \
        ASSERT_GE(pid_, 0);                                                 \
        if (pid_ == 0)                                                      \
            _exit(body(dir_.path()));                                       \
        int status_ = 0;                                                    \
        ASSERT_EQ(waitpid(pid_, &status_, 0), pid_);                        \
        ASSERT_TRUE(WIFEXITED(status_));                                    \
        if (WEXITSTATUS(status_) == 77)                                     \
            GTEST_SKIP() << "no private mount namespace here";              \
        EXPECT_EQ(WEXITSTATUS(status_), 0) << "number of the failed check"; \
    } while (0)
