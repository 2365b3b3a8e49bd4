// The log context record and the output slots that the log file, syslog and network
// log modules fill. For liblog's own modules; everyone else uses log2.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/env/os_sched.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_line_ring.h"

// Outputs that live in modules of their own. Each slot may be null: the context then
// has no such output, and the control commands that configure it return -1.
struct log2_output_hooks {
    int (*file_ioctl)(log2_ctx* ctx, int cmd, const void* arg, int len);  // commands 20..24
    void (*file_write)(log2_ctx* ctx, int level, const char* tag, const char* text, int len);
    void (*file_close)(log2_ctx* ctx);
    int (*file_fd)(log2_ctx* ctx);  // descriptor of the open text log file, or -1
    int (*syslog_open)(log2_ctx* ctx, const char* url);  // command 31
    void (*syslog_write)(log2_ctx* ctx, int level, const char* tag, const char* line, int len);
    void (*syslog_close)(log2_ctx* ctx);
    int (*net_open)(log2_ctx* ctx, const char* url);  // command 30
    void (*net_record)(log2_ctx* ctx, int flags, const char* tag, const char* file, int line,
                       const char* func, const char* msg);  // every accepted message
    void (*net_close)(log2_ctx* ctx);
    void (*net_exit)();  // drops every record channel; on exit of the default context
};

// Installs the non-null slots of hooks into the process-wide table, keeping the slots other
// modules installed (null empties the table). At start-up, before other threads log.
void log2_set_output_hooks(const log2_output_hooks* hooks) noexcept;
// The slots installed now (null when none), so that a module can add its own to them.
const log2_output_hooks* log2_get_output_hooks() noexcept;

struct log2_ctx {
    log2_ctx() noexcept;
    ~log2_ctx();
    log2_ctx(const log2_ctx&) = delete;
    log2_ctx& operator=(const log2_ctx&) = delete;

    std::atomic<int> depth{0};      // log2_printf nesting, atomic read-modify-write only
    std::atomic<int> owner_tid{0};  // thread inside the call, 0 when none
    std::mutex mutex;               // held for the whole call, outputs included
    std::atomic<unsigned> prefix{LOG2_P_DEFAULT};
    std::atomic<int> level{LOG2_DBG};
    std::atomic<bool> console_on{true};
    std::atomic<int> console_level{LOG2_DBG};
    std::atomic<bool> file_on{false};
    std::atomic<bool> syslog_on{false};
    std::atomic<log2_output_cb> cb_high{nullptr};  // levels 5..8
    std::atomic<log2_output_cb> cb_low{nullptr};   // levels up to 4
    std::atomic<log2_redirect_cb> redirect{nullptr};
    char recent_buf[1024];         // last 1024 bytes of output lines ...
    str_line_ring recent;          // ... as whole lines, oldest dropped first
    sbuf* file_text = nullptr;     // message in progress for the log file, reused; null
                                   // when it could not be allocated (the line stands in)
    void* file_state = nullptr;    // log file output
    void* syslog_state = nullptr;  // syslog output
    void* net_state = nullptr;     // network log
};

// The default context's configuration marker.
enum log2_mark : int {
    LOG2_MARK_NONE = 0,
    LOG2_MARK_CREATED = 1,     // made by a log call or log2_ctx_new
    LOG2_MARK_CONFIGURED = 2,  // configured by the log set-up
};
std::atomic<int>& log2_default_mark() noexcept;
// The default context when it has been made, else nullptr (makes nothing).
log2_ctx* log2_default_peek() noexcept;

// Holds a context's lock while an output changes its state, marked as a log call, so that
// a line logged meanwhile by this thread is dropped instead of waiting for itself. A thread
// already inside a log call of the context (an output that configures) holds the lock
// already and takes nothing.
class log2_ctx_hold {
public:
    explicit log2_ctx_hold(log2_ctx* c) : c_(c) {
        if (c->depth.load() != 0 && c->owner_tid.load() == os_gettid())
            return;
        c->mutex.lock();
        c->depth.fetch_add(1);
        c->owner_tid.store(os_gettid());
        held_ = true;
    }
    ~log2_ctx_hold() {
        if (!held_)
            return;
        c_->owner_tid.store(0);
        c_->depth.fetch_sub(1);
        c_->mutex.unlock();
    }
    log2_ctx_hold(const log2_ctx_hold&) = delete;
    log2_ctx_hold& operator=(const log2_ctx_hold&) = delete;

private:
    log2_ctx* c_;
    bool held_ = false;
};
