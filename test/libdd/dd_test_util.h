// Helpers of the copy-engine tests: the block layer with the fault-injecting test disk
// (set up once per test program), a context with a clock the test moves by hand, and a
// job runner that runs one options record through the engine and keeps what it printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bd_fault_drv.h"
#include "libdd/dd_int.h"
#include "libpal/hash/hash_mode.h"

struct dd_block_env : ::testing::Environment {
    void SetUp() override {
        bd_init();
        bd_fault_register();
    }
    void TearDown() override {
        bd_fini();
    }
};
inline const auto* g_dd_block_env = ::testing::AddGlobalTestEnvironment(new dd_block_env);

// A clock that stands still until a sleep or the test moves it.
struct fake_clock {
    int64_t now = 1000000;
    int64_t tick = 0;  // added at every reading
    int sleeps = 0;
    int stop_after_sleeps = -1;  // raises the stop flag of ctx after that many sleeps
    dd_ctx* ctx = nullptr;

    static int64_t now_ms(void* user) {
        auto* c = static_cast<fake_clock*>(user);
        return c->now += c->tick;
    }
    static void sleep_s(void* user, int seconds) {
        auto* c = static_cast<fake_clock*>(user);
        c->now += int64_t{seconds} * 1000;
        if (++c->sleeps == c->stop_after_sleeps && c->ctx != nullptr)
            dd_request_stop(c->ctx);
    }
    void attach(dd_ctx* c) {
        ctx = c;
        c->clock = dd_clock{now_ms, sleep_s, this};
    }
};

// Owns a context made by dd_open.
struct ctx_guard {
    dd_ctx* ctx = dd_open();
    ~ctx_guard() {
        dd_close(ctx);
    }
    dd_ctx* operator->() const {
        return ctx;
    }
};

// Runs one options record through the engine as the command would and gives its exit
// status; what it printed goes to *err and, when out is given, *out. With a clock, the
// context runs on it.
inline int dd_run_job(dd_options* o, fake_clock* clock, std::string* out, std::string* err) {
    dd_ctx* ctx = dd_open();
    if (clock != nullptr)
        clock->attach(ctx);
    if (out != nullptr)
        ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int rc = dd_work(ctx, o);
    if (rc == 0)
        rc = dd_wait_stop(ctx);
    dd_close(ctx);
    *err = ::testing::internal::GetCapturedStderr();
    if (out != nullptr)
        *out = ::testing::internal::GetCapturedStdout();
    return rc;
}

// Whole files as bytes, for the engine tests' inputs and outputs.
using dd_bytes = std::vector<unsigned char>;

inline void put_bytes(const std::string& path, const dd_bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline dd_bytes get_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return dd_bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// n random bytes, the same for the same seed.
inline dd_bytes dd_random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    dd_bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(gen());
    return b;
}

// The MD5 of bytes as the summary prints it (lower-case hex).
inline std::string dd_md5_hex(const dd_bytes& b) {
    uint8_t d[16];
    hash_mode_digest(HASH_MODE_MD5, b.data(), b.size(), d, sizeof(d));
    char hex[40];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}
