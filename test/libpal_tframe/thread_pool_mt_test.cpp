/*
 * Runs small jobs on thread pools and checks worker count and names, order, idle waits, shutdown
 * and processor binding. Jobs reach the pool through thead_ctx_create as a function and a raw
 * pointer, mostly to locals of the test. The test therefore has to wait for idle or exit the pool
 * before those locals go away. Recorder collects what ran and where, while Gate holds workers busy
 * until the test lets them go.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/tframe/thread_pool.h"

namespace {

// mu guards order and names while workers run; the tests read both without it, but only once the
// pool is idle.
struct Recorder {
    std::mutex mu;
    std::vector<int> order;
    std::set<std::string> names;
    std::atomic<int> runs{0};
};

struct Job {
    Recorder* rec;
    int id;
};

void record_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    // Linux limits a thread name to 16 bytes with its terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(job->rec->mu);
    job->rec->order.push_back(job->id);
    job->rec->names.insert(name);
    job->rec->runs++;
}

// Repeats 1 ms waits until one returns 0 or limit_ms has passed, and returns the last result. The
// pool is asked at least once, even with a limit of 0.
int wait_idle(thread_pool* pool, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int rc;
    while ((rc = thread_pool_wait_idle(pool, 1)) != 0 && std::chrono::steady_clock::now() < end) {
    }
    return rc;
}

TEST(ThreadPool, ZeroCountMeansOneWorkerPerProcessorAndNamesAreIndexed) {
    thread_pool_cfg cfg{0, "tp", nullptr};
    thread_pool* pool = thread_pool_init(&cfg);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(cfg.count, static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_EQ(pool->count, cfg.count);

    Recorder rec;
    // Sized once up front: the pool holds pointers to the elements, which a growing vector would
    // move.
    std::vector<Job> jobs(static_cast<size_t>(cfg.count) * 50);
    for (size_t i = 0; i < jobs.size(); i++) {
        jobs[i] = {&rec, static_cast<int>(i)};
        ASSERT_EQ(thead_ctx_create(pool, record_job, &jobs[i]), 0);
    }
    ASSERT_EQ(wait_idle(pool, 10000), 0);
    EXPECT_EQ(thread_pool_pending(pool), 0);
    EXPECT_EQ(rec.runs.load(), static_cast<int>(jobs.size()));
    // Cyclic placement with equal counts reaches every worker.
    EXPECT_EQ(rec.names.size(), static_cast<size_t>(cfg.count));
    EXPECT_TRUE(rec.names.count("tp_0"));
    EXPECT_TRUE(rec.names.count("tp_" + std::to_string(cfg.count - 1)));
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

// Only a single worker makes the order predictable; several would race for the recorder's lock.
TEST(ThreadPool, OneWorkerRunsInSubmissionOrder) {
    thread_pool_cfg cfg{1, "one", nullptr};
    thread_pool* pool = thread_pool_init(&cfg);
    ASSERT_NE(pool, nullptr);
    Recorder rec;
    std::vector<Job> jobs(200);
    for (int i = 0; i < 200; i++) {
        jobs[static_cast<size_t>(i)] = {&rec, i};
        ASSERT_EQ(thead_ctx_create(pool, record_job, &jobs[static_cast<size_t>(i)]), 0);
    }
    ASSERT_EQ(wait_idle(pool, 10000), 0);
    ASSERT_EQ(rec.order.size(), 200u);
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(rec.order[static_cast<size_t>(i)], i);
    }
    EXPECT_EQ(rec.names, std::set<std::string>{"one_0"});
    thread_ctx_exit(pool);
}

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

void gated_job(void* arg) {
    auto* g = static_cast<Gate*>(arg);
    g->started++;
    std::unique_lock<std::mutex> lock(g->mu);
    // The predicate covers a gate opened before the wait as well as spurious wake-ups.
    g->cv.wait(lock, [g] { return g->open; });
    g->finished++;
}

void open_gate(Gate& g) {
    // Setting open under the lock keeps a job from missing the notify between its check and its
    // sleep.
    std::lock_guard<std::mutex> lock(g.mu);
    g.open = true;
    g.cv.notify_all();
}

TEST(ThreadPool, IdleWaitTimesOutWhileBusyAndSucceedsLater) {
    thread_pool_cfg cfg{2, "busy", nullptr};
    thread_pool* pool = thread_pool_init(&cfg);
    ASSERT_NE(pool, nullptr);
    Gate g;
    ASSERT_EQ(thead_ctx_create(pool, gated_job, &g), 0);
    ASSERT_EQ(thead_ctx_create(pool, gated_job, &g), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool, 20), -2);
    // Neither job can finish while the gate is shut, so both count, whether started or still
    // queued.
    EXPECT_EQ(thread_pool_pending(pool), 2);
    open_gate(g);
    EXPECT_EQ(thread_pool_wait_idle(pool, 10000), 0);
    EXPECT_EQ(g.finished.load(), 2);
    // An idle pool answers at once, also with a zero time-out.
    EXPECT_EQ(thread_pool_wait_idle(pool, 0), 0);
    thread_ctx_exit(pool);
}

TEST(ThreadPool, ExitLetsRunningTaskFinishAndDropsQueuedOnes) {
    thread_pool_cfg cfg{1, "stop", nullptr};
    thread_pool* pool = thread_pool_init(&cfg);
    ASSERT_NE(pool, nullptr);
    Gate g;
    Recorder rec;
    std::vector<Job> jobs(20);
    ASSERT_EQ(thead_ctx_create(pool, gated_job, &g), 0);
    for (int i = 0; i < 20; i++) {
        jobs[static_cast<size_t>(i)] = {&rec, i};
        ASSERT_EQ(thead_ctx_create(pool, record_job, &jobs[static_cast<size_t>(i)]), 0);
    }
    // The gated job must be running before the exit; if still queued, it could be dropped with the
    // others and finished would stay 0.
    while (g.started.load() == 0) {
        std::this_thread::yield();
    }
    // The exit blocks this thread until the gated job ends, so another thread has to open the
    // gate. The 50 ms let the exit begin first; otherwise the freed worker could start on the
    // queued jobs and runs would not be 0.
    std::thread opener([&g] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open_gate(g);
    });
    EXPECT_EQ(thread_ctx_exit(pool), 0);  // joins: the gated task is not cancelled
    opener.join();
    EXPECT_EQ(g.finished.load(), 1);
    EXPECT_EQ(rec.runs.load(), 0);
}

TEST(ThreadPool, CpuSetIsApplied) {
    uint64_t mask = 1;  // processor 0 only
    thread_pool_cfg cfg{2, "aff", &mask};
    thread_pool* pool = thread_pool_init(&cfg);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> on_cpu0{0};
    // The lambda captures nothing, so it converts to a plain function pointer; the counter comes
    // in through arg.
    auto job = [](void* arg) {
        cpu_set_t set;
        CPU_ZERO(&set);
        pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
        // Both tests are needed: a worker allowed on processors 0 and 1 has bit 0 set, but a count
        // of 2.
        if (CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set)) {
            ++*static_cast<std::atomic<int>*>(arg);
        }
    };
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(thead_ctx_create(pool, job, &on_cpu0), 0);
    }
    ASSERT_EQ(wait_idle(pool, 10000), 0);
    EXPECT_EQ(on_cpu0.load(), 4);
    thread_ctx_exit(pool);
}

}  // namespace
