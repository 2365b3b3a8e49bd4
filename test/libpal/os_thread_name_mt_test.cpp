// Thread-name table under concurrency: many threads registering, reading and removing
// their names at once, each seeing only its own; and releases of the table racing with
// all of that (ThreadSanitizer and AddressSanitizer watch for unlocked or freed access).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libpal/env/os_sched.h"
#include "libpal/env/os_thread_name.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 300;

// What a thread may see for itself: its own name with a stamp and its id, or its bare
// id. (Matched by hand: std::regex shares a locale cache between threads.)
struct own_names {
    std::string prefix, suffix, bare;
    explicit own_names(const std::string& name)
        : prefix(name + "_"),
          suffix("_" + std::to_string(os_gettid())),
          bare(std::to_string(os_gettid())) {}
    bool named(std::string_view seen) const {
        if (seen.size() != prefix.size() + 4 + suffix.size() || !seen.starts_with(prefix) ||
            !seen.ends_with(suffix))
            return false;
        const std::string_view stamp = seen.substr(prefix.size(), 4);
        return stamp.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    }
};

TEST(ThreadNameThreads, EachThreadSeesItsOwnName) {
    os_thread_name_exit();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([i, &wrong] {
            const std::string name = "t" + std::to_string(i);
            const own_names mine(name);
            char buf[96];
            for (int r = 0; r < kRounds; r++) {
                if (os_thread_name_set(name.c_str()) != 0)
                    wrong++;
                if (!mine.named(os_thread_name_get(buf, sizeof buf)))
                    wrong++;
                os_thread_name_del();
                if (mine.bare != os_thread_name_get(buf, sizeof buf))
                    wrong++;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    os_thread_name_exit();
}

TEST(ThreadNameThreads, ReleaseRacesWithUse) {
    os_thread_name_exit();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([i, &wrong, &stop] {
            const std::string name = "r" + std::to_string(i);
            const own_names mine(name);
            char buf[96];
            while (!stop.load()) {
                os_thread_name_set(name.c_str());  // may land in a table about to go
                const std::string seen = os_thread_name_get(buf, sizeof buf);
                if (seen != mine.bare && !mine.named(seen))
                    wrong++;
                os_thread_name_del();
            }
        });
    }
    for (int r = 0; r < kRounds; r++) {
        os_thread_name_exit();
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    os_thread_name_exit();
}

}  // namespace
