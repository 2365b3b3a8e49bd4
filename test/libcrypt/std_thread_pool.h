// A worker pool on std::thread behind the cipher's pool table, standing in for the task
// framework's pool in tests and benchmarks: one queue per worker, tasks handed out in
// turn, workers that may be told to pause before each task (to make the wait limit pass).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "libcrypt/cipher_pool.h"

class std_thread_pool {
public:
    std_thread_pool(uint32_t workers, std::chrono::microseconds pause) : pause_(pause) {
        for (uint32_t i = 0; i < workers; ++i)
            workers_.push_back(std::make_unique<worker>());
        for (uint32_t i = 0; i < workers; ++i)
            workers_[i]->thread = std::thread([this, i] { run(*workers_[i]); });
    }
    ~std_thread_pool() {
        for (auto& w : workers_) {
            {
                std::lock_guard<std::mutex> lock(w->mu);
                w->stop = true;
                w->queue.clear();  // dropped unrun
            }
            w->cv.notify_all();
            w->thread.join();
        }
    }
    void submit(cipher_task_fn fn, void* arg) {
        worker& w = *workers_[next_++ % workers_.size()];
        {
            std::lock_guard<std::mutex> lock(w.mu);
            w.queue.emplace_back(fn, arg);
        }
        w.cv.notify_one();
    }

    // The pool table; pause_us is read at init.
    static const cipher_pool_ops* ops() {
        static const cipher_pool_ops table = {
            .init = [](const char*, uint32_t workers) -> void* {
                return new std_thread_pool(workers, std::chrono::microseconds(pause_us()));
            },
            .submit = [](void* pool, cipher_task_fn fn, void* arg) -> int {
                static_cast<std_thread_pool*>(pool)->submit(fn, arg);
                return 0;
            },
            .exit = [](void* pool) { delete static_cast<std_thread_pool*>(pool); },
        };
        return &table;
    }
    static std::atomic<int>& pause_us() {
        static std::atomic<int> us{0};
        return us;
    }

private:
    struct worker {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<cipher_task_fn, void*>> queue;
        bool stop = false;
        std::thread thread;
    };
    void run(worker& w) {
        for (;;) {
            std::pair<cipher_task_fn, void*> task;
            {
                std::unique_lock<std::mutex> lock(w.mu);
                w.cv.wait(lock, [&w] { return w.stop || !w.queue.empty(); });
                if (w.stop)
                    return;
                task = w.queue.front();
                w.queue.pop_front();
            }
            if (pause_.count() > 0)
                std::this_thread::sleep_for(pause_);
            task.first(task.second);
        }
    }
    std::vector<std::unique_ptr<worker>> workers_;
    size_t next_ = 0;
    std::chrono::microseconds pause_;
};
