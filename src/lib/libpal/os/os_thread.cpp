// Threads: the handle with its two flags, the start record, the thread start and the
// owner's wait and release.
#include "libpal/os/os_thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_sched.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_safe.h"

// Shared by the thread and its owner. Each side sets its own bit and reads the other's
// in one fetch-or, so exactly one of them finds the other's bit set and frees the handle.
struct os_thread {
    pthread_t id;                    // written by pthread_create
    std::atomic<uint32_t> flags{0};  // kDetached | kDone
};

namespace {

constexpr uint32_t kDetached = 0x1;  // the owner has released its claim (joined or detached)
constexpr uint32_t kDone = 0x2;      // the thread function has returned

// Handed to the new thread, freed by it before the function runs.
struct os_thread_start_rec {
    char name[256];       // the thread's name
    uint8_t cpuset[8];    // the caller's CPU set, carried along; zero when none
    os_thread_func func;  // the thread function
    void* arg;            // its argument
    os_thread* handle;    // this thread's handle
};

void handle_free(os_thread* h) noexcept {
    h->~os_thread();
    os_aligned_free(h);
}

// The thread's end steps: run when the function returns and also when the stack is
// unwound by os_thread_self_exit (or a cancellation the function enabled itself).
class thread_end {
public:
    explicit thread_end(os_thread* h) noexcept : h_(h) {}
    ~thread_end() {
        os_thread_name_del();
        if (h_->flags.fetch_or(kDone) & kDetached)
            handle_free(h_);
    }
    thread_end(const thread_end&) = delete;
    thread_end& operator=(const thread_end&) = delete;

private:
    os_thread* h_;
};

// Not noexcept: os_thread_self_exit unwinds through this frame.
void* os_thread_entry(void* p) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto* rec = static_cast<os_thread_start_rec*>(p);
    os_thread* h = rec->handle;
    const os_thread_func func = rec->func;
    void* arg = rec->arg;
    os_thread_name_set(rec->name);
    os_free(rec);
    thread_end end(h);
    const int32_t result = func(arg);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

}  // namespace

uint32_t os_thread_default_stack() noexcept {
    const auto env = static_cast<uint32_t>(os_getenv_size("VZ_THREAD_STACK_SIZE"));
    if (env != 0) {
        PAL_VERB("VZ_ENV_STACK_SIZE=%d", static_cast<int>(env));
        return env;
    }
    return OS_THREAD_STACK_DEFAULT;
}

os_thread* os_thread_init2(const char* name, os_thread_func func, void* arg, int32_t stack_size,
                           const void* cpuset) noexcept {
    PAL_CHECK_FATAL(name != nullptr, "name!=NULL");
    PAL_CHECK_FATAL(func != nullptr, "func!=NULL");
    auto* rec = static_cast<os_thread_start_rec*>(os_zalloc(sizeof(os_thread_start_rec)));
    if (rec == nullptr)
        return nullptr;
    str_safecopy(rec->name, name);  // a name too long is logged and left empty
    rec->func = func;
    rec->arg = arg;
    if (cpuset != nullptr)
        memcpy(rec->cpuset, cpuset, sizeof rec->cpuset);
    void* mem = os_aligned_zalloc(sizeof(os_thread), alignof(os_thread));
    if (mem == nullptr) {
        os_free(rec);
        return nullptr;
    }
    auto* h = new (mem) os_thread;
    rec->handle = h;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const uint32_t stack =
        stack_size != 0 ? static_cast<uint32_t>(stack_size) : os_thread_default_stack();
    pthread_attr_setstacksize(&attr, stack);  // refused: the system's default stays
    const int rc = pthread_create(&h->id, &attr, os_thread_entry, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pthread_create name:%s error: ", name);
        handle_free(h);
        os_free(rec);
        return nullptr;
    }
    return h;
}

os_thread* os_thread_init(const char* name, os_thread_func func, void* arg,
                          int32_t stack_size) noexcept {
    return os_thread_init2(name, func, arg, stack_size, nullptr);
}

int os_thread_wait(os_thread* thread, int32_t timeout_ms, int32_t* out) noexcept {
    if (!PAL_CHECK(thread != nullptr, "thread"))
        return -1;
    const uint64_t start = os_time_ms();
    if (thread->flags.load() & kDetached) {
        if (out != nullptr)
            *out = 0;
        return 0;  // joined before
    }
    // A negative time-out other than -1 widens to a limit elapsed time never reaches.
    const auto limit = static_cast<uint64_t>(static_cast<int64_t>(timeout_ms));
    // Without a time-out the join itself waits: no polling delay at the thread's end.
    while (timeout_ms != -1 && !(thread->flags.load() & kDone)) {
        if (os_time_ms() - start >= limit)
            return -2;
        os_msleep(1);
    }
    void* ret = nullptr;
    const int rc = pthread_join(thread->id, &ret);
    if (rc != 0) {
        PAL_WARN("pthread_join ret=%d failed", rc);
        pthread_detach(thread->id);
        thread->flags.fetch_or(kDetached);
        return -1;
    }
    thread->flags.fetch_or(kDetached);
    if (out != nullptr)
        *out = static_cast<int32_t>(reinterpret_cast<intptr_t>(ret));
    return 0;
}

int os_thread_free(os_thread* thread) noexcept {
    if (thread == nullptr)
        return 0;
    uint32_t seen = thread->flags.load();
    if (!(seen & kDetached)) {
        pthread_detach(thread->id);
        seen = thread->flags.fetch_or(kDetached);
    }
    if (!(seen & kDone))
        return -1;  // the thread frees the handle when its function returns
    handle_free(thread);
    return 0;
}

int os_thread_cancel(os_thread* thread) noexcept {
    if (!PAL_CHECK(thread != nullptr, "thread"))
        return -1;
    if (thread->flags.load() & kDetached)
        return -1;  // joined or detached: the id may name no thread any more
    return pthread_cancel(thread->id) == 0 ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread* thread, int32_t timeout_ms, int32_t* out) noexcept {
    const int r = os_thread_wait(thread, timeout_ms, out);
    if (r < 0)
        os_thread_cancel(thread);
    os_thread_free(thread);
    return r;
}

int os_thread_join(os_thread* thread, int32_t timeout_ms, int32_t* out) noexcept {
    return os_thread_wait_kill_exit(thread, timeout_ms, out);
}

void os_thread_self_exit(int32_t result) {
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(result)));
}
