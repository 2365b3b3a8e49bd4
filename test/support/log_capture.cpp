// Test support: log capture through the redirect callback and allocation fault injection.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/comm/os_assert.h"
#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {
// The active capture, changed and used under g_active_mu: a thread that logs while a
// capture ends either finishes its line first or finds no capture, so a capture may end
// while other threads of a test still log.
std::mutex g_active_mu;
log_capture* g_active = nullptr;
}  // namespace

log_capture::log_capture() {
    {
        std::lock_guard<std::mutex> lock(g_active_mu);
        g_active = this;
    }
    log2_set_redirect(nullptr, &log_capture::redirect);
}

log_capture::~log_capture() {
    log2_set_redirect(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_active_mu);
    g_active = nullptr;
}

void log_capture::redirect(int flags, const char* tag, const char* file, int line, const char* func,
                           int, const char* fmt, va_list ap) {
    char buf[8192];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> active(g_active_mu);
    log_capture* self = g_active;
    if (self == nullptr)
        return;
    std::lock_guard<std::mutex> lock(self->mu_);
    self->lines_.push_back({flags, tag ? tag : "", file ? file : "", line, func ? func : "", buf});
}

std::vector<captured_line> log_capture::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::string log_capture::text() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    for (const auto& l : lines_)
        s += l.text;
    return s;
}

int log_capture::count(std::string_view needle) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
        n += l.text.find(needle) != std::string::npos;
    return n;
}

void log_capture::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
}

namespace {

std::atomic<int> g_nth{0};
std::atomic<bool> g_persistent{false};
std::atomic<int> g_calls{0};
std::atomic<int> g_failures{0};
std::atomic<bool> g_logs{false};

bool should_fail() {
    const int call = ++g_calls;
    const int nth = g_nth.load();
    if (nth > 0 && (call == nth || (g_persistent.load() && call > nth))) {
        ++g_failures;
        return true;
    }
    return false;
}

void* failing_malloc(uint32_t size) {
    if (!should_fail())
        return malloc(size);
    if (g_logs.load()) {
        log2_printf(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, "_malloc",
                    "size=%u malloc failed\n", size);
        pl_dump_stack();
    }
    return nullptr;
}

void* failing_realloc(void* p, uint32_t size) {
    if (!should_fail())
        return realloc(p, size);
    if (g_logs.load()) {
        log2_printf(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, "_realloc",
                    "ptr=%p size=%u realloc failed\n", p, size);
        pl_dump_stack();
    }
    return nullptr;
}

void plain_free(void* p) {
    free(p);
}

}  // namespace

alloc_fail::alloc_fail(int nth, bool persistent, bool logs) {
    // The default log context allocates its buffers when it is made; make it before
    // counting, so that the first log line of a test does not take the failure.
    log2_ctx_get(nullptr);
    g_nth = nth;
    g_persistent = persistent;
    g_logs = logs;
    g_calls = 0;
    g_failures = 0;
    pl_malloc_init(failing_malloc, failing_realloc, plain_free);
}

alloc_fail::~alloc_fail() {
    pl_malloc_init(_malloc, _realloc, _free);
}

int alloc_fail::calls() const {
    return g_calls.load();
}

int alloc_fail::failures() const {
    return g_failures.load();
}
